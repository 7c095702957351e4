#ifndef MODBUS_SERVE_LOOP_H
#define MODBUS_SERVE_LOOP_H

/*
 * The connection loop that the Modbus test peers share: one thread, select() over the listening
 * socket and every open connection, one request of one connection at a time.
 */

#include <modbus/modbus.h>

/* Listens on the context's port and prints "port N" (the port bound, also for port 0) on standard
 * output; the listening socket, or -1 after an error message on standard error. */
int listenAndAnnounce(modbus_t *ctx, int port);

/* Accepts new connections and calls handle(fd, context) for every readable connection; a false
 * result closes that connection. Returns only when select() fails. */
void serveConnections(int listener, bool (*handle)(int fd, void *context), void *context);

#endif // MODBUS_SERVE_LOOP_H
