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

#endif // MODBUS_CLIENT_COMMUNICATION_H
