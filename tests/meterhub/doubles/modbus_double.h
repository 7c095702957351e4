#ifndef MODBUS_DOUBLE_H
#define MODBUS_DOUBLE_H

/*
 * A test double of the Modbus gateway client (modbus_client_communication.h): the Modbus datapoint
 * table of a control block, and gateway operations that record their calls and run what the test
 * scripted for them. An operation without a script fails as an unanswered request
 * (RET_ERROR_NO_ANSWER with the reason "NO_ANSWER"). Scripts follow the client's contract: a
 * failure adds its "<REASON>" argument, an exception answer leaves its code in the block.
 * sendModbusRequest empties the block's table before its script runs, as the client does.
 * getModbusRequestUnitID reads the unit of an "ip:port:unit" text without checking the text.
 */

#include "mbus_common.h"

#include <functional>
#include <string>
#include <vector>

namespace modbusdouble {

using Script = std::function<int(TCPIoCtrl *block)>;

void reset();
/* operation: "sendModbusRequest", "sendModbusLiveCheckRequest",
 * "sendModbusGetCommEventCounterRequest" or "sendModbusRawTelegram". */
void on(const std::string &operation, Script script);
std::vector<std::string> calls();

/* A value in the block's Modbus datapoint table, as a gateway read stores it. */
void addValue(TCPIoCtrl *block, int unit, int registerNumber, const char *value);

} // namespace modbusdouble

#endif // MODBUS_DOUBLE_H
