#ifndef TRANSCEIVER_H
#define TRANSCEIVER_H

/*
 * The transceiver of the M-Bus line: start and end of the bus, the bus path of counter.conf
 * (bus_0), the process-wide bus semaphore that serialises every use of the line (M-Bus jobs and
 * Modbus gateway exchanges) and the module's debug flag.
 *
 * The bus path is kept as configured; it is resolved with mbusDevicePath() when the line is opened.
 */

#include "mbus_common.h"

constexpr int MBUS_BUS_PATH_TEXT_SIZE = 4096;

/* Logs the start of the M-Bus communication and creates the bus semaphore with the value 1.
 * Result 0, or -1 when the semaphore cannot be created. */
int initMbusCommunication(void);
/* Destroys the bus semaphore; no job may run any more. */
void closeMbusCommunication(void);

/* Takes the value of bus_0: ":" and a number sets the M-Bus router port (the bus path stays); any
 * other text becomes the bus path (at most 4095 characters) and its first run of digits the tty
 * number (initially 5). */
void tty_setBusPath(const char *text);
/* The bus path held by tty_setBusPath(). */
const char *tty_getBusPath(void);
/* The tty number of the bus path. */
int tty_getTtyNumber(void);
/* The M-Bus router port; 0 when none is configured. */
int tty_getRouterPort(void);

/* Takes the bus semaphore for the block's job; waits without time limit. */
void mbus_waitSemaphore(TCPIoCtrl *block);
/* Releases the bus semaphore. */
void mbus_postSemaphore(TCPIoCtrl *block);

/* Sets the transceiver's debug flag (initially false) and logs its new value. */
void mbus_transceiver_setDebug(bool flag);
/* The transceiver's debug flag. */
bool mbus_transceiver_getDebug(void);

#endif // TRANSCEIVER_H
