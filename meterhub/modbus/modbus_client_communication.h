#ifndef MODBUS_CLIENT_COMMUNICATION_H
#define MODBUS_CLIENT_COMMUNICATION_H

/*
 * The Modbus-TCP gateway client: GETVALS, the live checks of TESTALIVE and raw TELEGRAMs on the
 * Modbus, the JSON register templates and the Modbus datapoint table of a control block.
 *
 * Gateway: the configured mbus_server_modbus_gateway_ip and _port, or the block's routerPrefix
 * read as ip[:port[:unit]] (port 502 unless it names one from 1 to 65535). One command (a GETVALS,
 * a live check, a raw telegram) talks over one TCP connection: its first request opens it and it
 * is closed when the command ends, after a failed exchange, or when bytes came behind an answer.
 * Each request sends one frame and reads one answer whole (the 7-byte MBAP header, then the length
 * it announces) within mbus_server_modbus_gateway_receive_timeout seconds. When the gateway has
 * closed the kept connection before answering, the request is sent once more on a new connection.
 * An exchange that got no answer is repeated up to mbus_server_modbus_gateway_send_retries times,
 * mbus_server_modbus_gateway_send_retry_delay ms apart; an answer that is wrong is never repeated.
 *
 * Unit id of a request: the unit of routerPrefix when it names one, else primAdr, else (an IP
 * address without unit, primAdr -1) 255; the same value keys the saved datapoint table.
 *
 * Templates: templateName is a plain file name (no "/", no "..", not starting with ".") in
 * mbus_server_modbus_template_root; only a regular file of at most 1 MiB is read, and it is read
 * and parsed before the bus semaphore is taken.
 *
 * Threads: the operations work on one control block and are called by the thread that works on
 * it. Each request holds the process-wide bus semaphore (transceiver.h) around its gateway
 * exchanges and retry delays, so Modbus requests never overlap M-Bus jobs or each other; it blocks
 * while another thread holds it. The transaction-id counter is the only other shared state; it is
 * atomic.
 *
 * The templates are read by modbus_template.h, the value texts made by modbus_value_format.h
 * (getNoBitsPerItem, reFormatValue).
 *
 * Results: every send operation returns a result code (RET_*); a failure also leaves exactly one
 * "<REASON>" answer argument in the block, and an exception answer leaves its code in
 * modbusExceptionCode.
 */

#include "mbus_common.h"
#include "modbus_value_format.h"

#include <cstdint>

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
 * Appends one datapoint (own copies of at most 253 characters of each text). The first datapoint
 * after a reset fixes the table's unit id. Returns 0, RET_ERROR_INV_PRIMADDR for another unit id,
 * RET_ERROR_TOO_MANY_DP for a 501st datapoint, RET_ERROR_INSUFFICIENT_MEM when a copy fails.
 */
int saveDatapointInfoByUnitID(TCPIoCtrl *block, int unitId, int registerNumber, const char *descriptor,
                              const char *value, const char *unit);

/* Hands out the block's table in *info when it belongs to unitId: 0, RET_ERROR_INV_PRIMADDR for
 * another or no unit id, RET_ERROR_NULL_POINTER without info. */
int getDatapointInfoByUnitID(TCPIoCtrl *block, int unitId, ModbusDatapointInfo **info);

/* The unit id that a request of the block uses and its table is saved under (see above); -1 when
 * routerPrefix is not a valid ip[:port[:unit]] text. */
int getModbusRequestUnitID(const TCPIoCtrl *block);

/*
 * GETVALS on the Modbus: loads the template, reads every register of registerList (single
 * requests, or whole TX groups when mbus_server_modbus_read_complete_register_interval is on),
 * turns the bytes into value texts by the RX formats and saves them in the block's table, which
 * it empties first. The first failing register ends the request; the values saved before stay.
 * Blocks for the exchanges, at most (retries + 1) x (time-out + retry delay) per request.
 */
int sendModbusRequest(TCPIoCtrl *block);

/*
 * TESTALIVE on the Modbus: with a template that has an "LC" group, reads one item at the first
 * group's "start" with its function; without a template name or "LC" group it runs
 * sendModbusEncapsulatedInterfaceTransportRequest. RET_ERROR_FROM_BUS means the unit answered with
 * an exception (code in modbusExceptionCode).
 */
int sendModbusLiveCheckRequest(TCPIoCtrl *block);
/* Function 11 (get comm event counter) as a live check; results as above. */
int sendModbusGetCommEventCounterRequest(TCPIoCtrl *block);
/* Function 43 with MEI type 14 (read device identification, code 1, object 0) as a live check. */
int sendModbusEncapsulatedInterfaceTransportRequest(TCPIoCtrl *block);

/*
 * TELEGRAM on the Modbus: sends byteList (at least the MBAP header and a function code, values 0
 * to 255) unchanged, except that for telegramType BusTelegramTypeModbus the unit id byte becomes
 * the request's unit id. One exchange without retries; the answer (at most 262 bytes) goes to
 * telegram.rx and telegram.len_rx (0 on failure). The answer itself is not checked.
 */
int sendModbusRawTelegram(TCPIoCtrl *block);

/* The name of an exception code for log lines ("MODBUS_ERR_SLAVE_BUSY"), "<undefined>" for a code
 * outside the table. */
const char *getModbusExceptionCodeText(int code);
/* The reason word of an exception code for NACK answers ("SLAVE_BUSY"), "COMMON_ERROR" for a code
 * outside the table. */
const char *getModbusExceptionInfo(int code);
/* Hands out the next transaction id: 0, 1, ... 65535, 0, ... for the whole process; atomic. */
uint16_t getTransactionID(void);

#endif // MODBUS_CLIENT_COMMUNICATION_H
