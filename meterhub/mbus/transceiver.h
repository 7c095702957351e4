#ifndef TRANSCEIVER_H
#define TRANSCEIVER_H

/*
 * The transceiver of the M-Bus line: start and end of the bus, the bus path of counter.conf
 * (bus_0), the process-wide bus semaphore that serialises every use of the line (M-Bus jobs and
 * Modbus gateway exchanges), the exchanges of one telegram (send and receive, send only, receive
 * only), the receive framing and the answer time-outs.
 *
 * A job runs: mbus_waitSemaphore(), then any number of mbus_rxtx(), mbus_tx() or mbus_rx() (each
 * after an encoder call that filled tx, len_tx and answerType of the block's telegram), then
 * mbus_postSemaphore(). The caller checks the error of the job record after the semaphore was
 * taken and after each exchange, and len_rx and rx of the telegram for the answer.
 *
 * The link of a job (mbus_link.h) follows bus_0 and the router prefix of the command: with no
 * router port and no prefix the serial line when the bus path contains "ttymxc", else the bus
 * file; otherwise TCP, to the gateway address (prefix empty, ":port" or "RS485") or to a router.
 *
 * Threads: bus path, tty number, router port and the serial descriptor are written at start-up
 * only. Everything else is per control block or runs under the bus semaphore.
 */

#include "mbus_common.h"

struct MbusLink;

constexpr int MBUS_BUS_PATH_TEXT_SIZE = 4096;
/* A reception reads at most this many bytes in all (kept or dropped) before it gives up. */
constexpr int MBUS_RECEIVE_BYTE_BUDGET = 2048;

/* "MBusAnswerNone" ... "MBusAnswerMultiACK"; "<unknown type" for other values. */
const char *getMBusAnswerTypeName(int type);

/* The answer time-out in ms for byteCount bytes at the baud rate: n * 46 / 10 + 687 at 2400 and
 * 4800 Bd, n * 12 / 10 + 385 at 9600 to 38400 Bd, n * 366 / 10 + 2150 at any other rate. */
int calculateTimeout(int baudrate, int byteCount);
/* Sleeps calculateTimeout(baudrate, byteCount) ms (the transmit time of a telegram). */
void mbus_waitTimeout(int baudrate, int byteCount);

/* Creates the bus semaphore and, unless a router port is configured, opens the line of the bus
 * path (the tty, or a bus file). 0, or -1 when the line cannot be opened (exchanges then end at
 * once as timed out). */
int initMbusCommunication(void);
/* Restores the line's settings, closes it and destroys the bus semaphore; no job may run any more. */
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

/*
 * Takes the bus semaphore for the block's job (waits without time limit; every holder's waits are
 * bounded). For an M-Bus job over TCP it also opens the job's link into the job record's fd and,
 * on a gateway link, exchanges the lock telegram FC 64 64 FC. A link that cannot be made leaves
 * fd -1 and error RET_ERROR_RECEIVE_MESSAGE (the semaphore stays taken); a failed lock telegram
 * closes the link and leaves error as it was (the exchanges then open links of their own). Without
 * a block only the semaphore is taken.
 */
void mbus_waitSemaphore(TCPIoCtrl *block);
/* Closes the job's TCP link (M-Bus jobs) and releases the bus semaphore. */
void mbus_postSemaphore(TCPIoCtrl *block);

/*
 * Sends tx of the block's telegram and receives the answer the answerType expects into rx and
 * len_rx (cleared first); MBusAnswerNone waits the transmit time only. error of the job record:
 * 0, or RET_ERROR_SEND_MESSAGE when no TCP link could be made or the telegram was not sent whole
 * (nothing is read then). A test receive that got nothing leaves "<no answer>" in rx. Blocks for
 * the answer time-out at most (a data answer's time-out restarts with every chunk, within an
 * overall budget).
 */
void mbus_rxtx(TCPIoCtrl *block);
/* Sends tx without waiting for an answer (the gateway frames it). error 0, or
 * RET_ERROR_SEND_MESSAGE when nothing was to be sent, no TCP link could be made or the telegram
 * was not sent whole. */
void mbus_tx(TCPIoCtrl *block);
/* Receives an answer without sending a telegram (the gateway is told first). Input that the serial
 * line received before is dropped, unless tx holds a telegram (the one mbus_tx() just sent, whose
 * answer may be there already). error 0, or RET_ERROR_RECEIVE_MESSAGE when no TCP link could be
 * made, RET_ERROR_SEND_MESSAGE when the gateway could not be told. */
void mbus_rx(TCPIoCtrl *block);

/*
 * Receives one answer of the block's telegram's answerType from the link into rx and len_rx
 * (len_rx counts every byte from the telegram start, at most MBUS_TELEGRAM_RX_STORED are stored).
 * RET_OK or RET_ERROR_RECEIVE_MESSAGE:
 * - short answers: a lone E5 ends at once with 0; other bytes end with -40 at the next quiet wait
 *   (a collision for a multi-acknowledgement);
 * - data answers: only bytes from a frame start 68 L L 68 are kept; 0 once byte L + 5 arrived and
 *   is 16, -40 when it is something else; an incomplete telegram at the time-out gives 0;
 * - nothing within timeoutMs (one second more on TCP) gives -40; a set abortRequested ends a wait
 *   with 0 while at least a second remains; a line that is not open gives -40 at once;
 * - at most MBUS_RECEIVE_BYTE_BUDGET bytes, and twice timeoutMs plus the time of a whole stored
 *   telegram at the line's rate (a second more on TCP) in all, then as at a time-out;
 * - the bus file: its content, 0, or len_rx 0 and -40 when it cannot be read.
 */
int mbus_read(TCPIoCtrl *block, MbusLink *link, int timeoutMs);

/* Sets the transceiver's debug flag (initially false) and logs its new value. */
void mbus_transceiver_setDebug(bool flag);
/* The transceiver's debug flag. */
bool mbus_transceiver_getDebug(void);

#endif // TRANSCEIVER_H
