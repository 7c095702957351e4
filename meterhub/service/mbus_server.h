#ifndef MBUS_SERVER_H
#define MBUS_SERVER_H

/*
 * The server of meterhub: the server main thread, which starts the server thread and carries out
 * EXIT and RESTART, and the server thread, which owns the listening socket on 127.0.0.1:15010 and
 * hands each accepted connection to the one client block of the process. Only one client is
 * served at a time; a further connection is closed at once.
 *
 * Requests: a client thread that ends after EXIT or RESTART records the request here
 * (noteClientRequests); the record stays until the server main thread has acted on it, so clearing
 * the client block cannot lose it.
 *
 * Threads: all waiting is polling every 100 ms. The server main thread joins the server thread
 * before it starts a new one or ends; the server thread awaits the client thread before it clears
 * the client block. Nothing is cancelled.
 */

#include "mbus_common.h"

#include <pthread.h>

/* Opens the log file when file logging is on and starts the server main thread (stack 262144
 * bytes). Returns 0 and its id in *threadId, or -1 when the thread was not started. */
int startServerMainThread(pthread_t *threadId);

/* 1 when a client asked for EXIT (RESTART) and the server has not yet acted on it, else 0. */
int serverShutdownPending(void);
int serverRestartPending(void);
/* Records the EXIT and RESTART requests of the block. */
void noteClientRequests(const TCPIoCtrl *block);

/* Open client connections, 0 or 1: the client block is in use while it has a client index, its
 * thread runs or a client is connected. Logs a change once. */
int noClientsConnected(void);
/* 1 while the client communication thread runs, else 0. */
int clientsConnected(void);

/* The listening socket: IPv4, 127.0.0.1 port 15010, backlog 1, non-blocking. 0, or
 * RET_ERROR_TCP_OPEN / RET_ERROR_TCP_NO_PORT (a failed attempt leaves no socket open). */
int openTCPListenerSocket(TCPIoCtrl *block);
/* Accepts one pending connection without waiting into newSocket (non-blocking, clientConnected
 * set). 0 whether or not one was pending; RET_ERROR_TCP_NO_SOCK without a listening socket. */
int waitTCPSocketClientConnection(TCPIoCtrl *block);
/* Closes the connection socket of the block (-1 afterwards, clientConnected 0). 0, or a warning
 * when none is open. */
int closeTCPConnectionSocket(TCPIoCtrl *block);
/* Closes the listening socket of the block (-1 afterwards). 0, or a warning when none is open. */
int closeTCPListenerSocket(TCPIoCtrl *block);

#endif // MBUS_SERVER_H
