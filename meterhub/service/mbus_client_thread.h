#ifndef MBUS_CLIENT_THREAD_H
#define MBUS_CLIENT_THREAD_H

/*
 * The client side of the server: the client communication thread that serves one connection, the
 * background communication thread that goes on reading client messages while a SEARCH runs, the
 * line framing of the client messages (waitClientMessage) and the writing of answers.
 *
 * Ownership: the client thread owns its block and the connection socket; it closes the socket
 * exactly once, when it ends, and releases the block's tables and answer arguments. The background
 * thread works on its own heap copy of the block, made before it starts; it receives the block's
 * receive state (partial line, surplus bytes) with the copy and hands it back when it ends. While
 * it runs, the client thread reads no messages. A reader that finds the peer gone closes its own
 * socket, or, in the background copy, shuts the connection down for the client thread to close.
 *
 * Locks: one process-wide socket lock serialises every write to the client socket and its close
 * and shutdown, since the client and the background thread both answer. No other lock is taken.
 *
 * Shutdown: a stop request (stopRequested, backgroundStopRequested) ends a thread at its next idle
 * loop test; a running command is always finished first. Threads are joined, never cancelled.
 */

#include "mbus_common.h"

#include <cstddef>

/* Puts the block into its empty state: everything zero, no sockets (-1), no links. Only while no
 * thread works on it. */
void clearTCPIoCtrl(TCPIoCtrl *block);
/* A heap copy of the block (allocation tracker), or null without memory. */
TCPIoCtrl *newTCPIoCtrlCopy(const TCPIoCtrl *block, const char *function);
/* Releases a copy of newTCPIoCtrlCopy(); its tables and arguments must be released before. */
void deleteTCPIoCtrlCopy(TCPIoCtrl *copy, const char *function);

/* The name of a client thread state, "<UNKNOWN STATE>" for any other value. */
const char *getClientThreadStateName(int state);

/*
 * Writes all length bytes to the block's client socket, continuing partial writes; waits up to
 * 5000 ms for the socket to take more. Serialised with every other write, close and shutdown of
 * the client socket. Returns 0, or RET_ERROR_SEND_MESSAGE (logged) when the socket is closed or
 * the write fails.
 */
int writeClientSocket(TCPIoCtrl *block, const char *data, size_t length);

/* Closes the block's connection socket once: newSocket -1, clientConnected 0. Returns 1 when it
 * closed one, 0 when none was open. */
int closeClientSocket(TCPIoCtrl *block);

/* Shuts the block's connection down, so its reader sees the end; the socket stays open for its
 * owner to close. */
void shutdownClientSocket(TCPIoCtrl *block);

/*
 * Receives and parses at most one client message of the block. In the states up to
 * CTH_ST_WAIT_CLIENT_MESSAGE it waits up to 100 ms for data, otherwise not at all. Bytes behind a
 * line end are kept and handled first on the next call; a line of 20479 bytes or more without a
 * line end is answered "NACK" and dropped up to its line end. A parsed message is answered ACK
 * when its command has one, BUSY when it is refused. Returns 0 (receiveSize > 0 when a message was
 * parsed), the parser's result code, or RET_ERROR_TCP_CONNECTION when the peer has closed.
 */
int waitClientMessage(TCPIoCtrl *block);

/*
 * Starts the client communication thread on the block (stack 262144 bytes); the block must hold a
 * connection (newSocket, clientConnected, clientIndex 1). A thread that ended before on the block
 * is joined first. Returns 0, RET_ERROR_THREAD_RUNNING when a thread still runs on the block, or
 * RET_ERROR when the thread cannot be started (logged; the caller closes the connection).
 */
int startClientCommunicationThread(TCPIoCtrl *block);
/* Asks the block's client thread (and its background thread) to end; does not wait. */
void stopClientCommunicationThread(TCPIoCtrl *block);
/* Waits for the end of a client thread started on the block and joins it; returns at once when
 * none was started. */
void awaitClientCommunicationThread(TCPIoCtrl *block);

/*
 * Starts the background communication thread for the client block: makes its heap copy, hands it
 * the receive state and starts it (stack 262144 bytes). Called by the client thread. Nothing
 * happens when one runs already. Returns 0, or RET_ERROR_INSUFFICIENT_MEM / RET_ERROR (logged)
 * when it cannot be started; the receive state then stays with the block.
 */
int startClientBackgroundCommunicationThread(TCPIoCtrl *block);
/* Asks the block's background thread to end once its own command is done; does not wait. */
void stopClientBackgroundCommunicationThread(TCPIoCtrl *block);
/* Waits for the end of a background thread started for the block and joins it; returns at once
 * when none was started. */
void awaitClientBackgroundCommunicationThread(TCPIoCtrl *block);

#endif // MBUS_CLIENT_THREAD_H
