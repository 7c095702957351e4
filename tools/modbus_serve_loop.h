#ifndef MODBUS_SERVE_LOOP_H
#define MODBUS_SERVE_LOOP_H

/*
 * The connection loop that the Modbus test peers share: one thread, select() over the listening
 * socket and every open connection, one request of one connection at a time.
 */

/* The port a listening socket is bound to, -1 when it cannot be read. */
int boundPort(int listener);

/* Accepts new connections and calls handle(fd, context) for every readable connection; a false
 * result closes that connection. Returns only when select() fails. */
void serveConnections(int listener, bool (*handle)(int fd, void *context), void *context);

#endif // MODBUS_SERVE_LOOP_H
