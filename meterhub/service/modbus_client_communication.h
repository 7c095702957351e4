#ifndef MODBUS_CLIENT_COMMUNICATION_H
#define MODBUS_CLIENT_COMMUNICATION_H

/*
 * The Modbus-TCP gateway client: its start-up defaults and the Modbus datapoint table of a control
 * block. The table is used only by the thread that works on the block.
 */

#include "mbus_common.h"

/* Sets the default gateway address "127.0.0.1" and template folder
 * "/var/opt/etc/modbus/templates/"; called once at start, before counter.conf is read. */
void initModbusCommunication(void);

/* Clears the block's Modbus datapoint table and marks its unit id as not yet set; releases
 * nothing, so it runs only on a table without stored texts (a fresh block or a fresh copy). */
void initModbusDatapointInfo(TCPIoCtrl *block);

/* Releases every stored text, sets the count to 0 and marks the unit id as not yet set; nothing to
 * do when the unit id is not set. */
void eraseModbusDatapointInfo(TCPIoCtrl *block);

/*
 * 0 and the block's Modbus datapoint table in *info when it belongs to that unit id;
 * RET_ERROR_INV_PRIMADDR for another unit id or a table without unit id, RET_ERROR_NULL_POINTER
 * without an out place.
 */
int getDatapointInfoByUnitID(TCPIoCtrl *block, int unitId, ModbusDatapointInfo **info);

/*
 * The gateway exchanges; each takes the bus semaphore around every exchange and returns 0 or a
 * result code, and on failure adds one "<REASON>" answer argument. The exception code of an
 * exception answer stays in the block's modbusExceptionCode.
 *   sendModbusRequest: GETVALS on the Modbus; the values go to the block's Modbus datapoint table.
 *   sendModbusLiveCheckRequest, sendModbusGetCommEventCounterRequest: live checks of TESTALIVE.
 *   sendModbusRawTelegram: TELEGRAM on the Modbus; the answer goes to telegram.rx / len_rx.
 */
int sendModbusRequest(TCPIoCtrl *block);
int sendModbusLiveCheckRequest(TCPIoCtrl *block);
int sendModbusGetCommEventCounterRequest(TCPIoCtrl *block);
int sendModbusRawTelegram(TCPIoCtrl *block);

#endif // MODBUS_CLIENT_COMMUNICATION_H
