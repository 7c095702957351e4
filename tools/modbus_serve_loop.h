#ifndef MODBUS_SERVE_LOOP_H
#define MODBUS_SERVE_LOOP_H

/*
 * What the Modbus test peers share: listening, the connection loop (one thread, select() over the
 * listening socket and every open connection, one request of one connection at a time), receiving
 * a request whole and the line that reports it.
 */

#include <modbus/modbus.h>

#include <cstdint>

/* Listens on the context's port and prints "port N" (the port bound, also for port 0) on standard
 * output; the listening socket, or -1 after an error message on standard error. */
int listenAndAnnounce(modbus_t *ctx, int port);

/* Accepts new connections, numbering them 1, 2, ... in the order they came, and calls
 * handle(fd, connection, context) for every readable connection; a false result closes that
 * connection. Returns only when select() fails. */
void serveConnections(int listener, bool (*handle)(int fd, int connection, void *context), void *context);

/* Receives one request of the connection into request (MODBUS_TCP_MAX_ADU_LENGTH bytes) whole, as
 * long as its MBAP header announces (libmodbus stops behind the function code of a function it
 * does not know). Returns its length, 0 for nothing usable, -1 when the connection has ended. */
int receiveRequest(modbus_t *ctx, int fd, uint8_t *request);

/* Prints "request unit=U function=F conn=C tid=T at=MICROSECONDS frame=HEX" for a received
 * request (at least 8 bytes): the connection's number, the transaction id, the time of the
 * monotonic clock and every byte of the frame. */
void printRequest(const uint8_t *request, int length, int connection);

#endif // MODBUS_SERVE_LOOP_H
