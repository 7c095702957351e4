#include "modbus_serve_loop.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int boundPort(int listener)
{
    struct sockaddr_in address
    {
    };
    socklen_t length = sizeof address;
    if (getsockname(listener, reinterpret_cast<struct sockaddr *>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}
} // namespace

int listenAndAnnounce(modbus_t *ctx, int port)
{
    const int listener = modbus_tcp_listen(ctx, 16);
    if (listener < 0) {
        fprintf(stderr, "cannot listen on port %d: %s\n", port, modbus_strerror(errno));
        return -1;
    }
    printf("port %d\n", boundPort(listener));
    fflush(stdout);
    return listener;
}

void serveConnections(int listener, bool (*handle)(int fd, void *context), void *context)
{
    fd_set connections;
    FD_ZERO(&connections);
    FD_SET(listener, &connections);
    int highest = listener;
    for (;;) {
        fd_set readable = connections;
        if (select(highest + 1, &readable, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            perror("select");
            return;
        }
        for (int fd = 0; fd <= highest; ++fd) {
            if (!FD_ISSET(fd, &readable))
                continue;
            if (fd != listener) {
                if (!handle(fd, context)) {
                    close(fd);
                    FD_CLR(fd, &connections);
                }
                continue;
            }
            const int connection = accept(listener, nullptr, nullptr);
            if (connection >= FD_SETSIZE) {
                close(connection);
            } else if (connection >= 0) {
                FD_SET(connection, &connections);
                highest = connection > highest ? connection : highest;
            }
        }
    }
}
