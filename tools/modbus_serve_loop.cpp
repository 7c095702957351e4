/*
 * Shared socket layer of the Modbus test peers: listenAndAnnounce() opens the listener and reports
 * its port, serveConnections() loops on select(), accepting connections and passing each readable
 * one to a callback, receiveRequest() lets libmodbus read a frame and then tops it up with recv()
 * to the length the MBAP header declares, and printRequest() logs it.
 */
#include "modbus_serve_loop.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// These are the transaction id, protocol id, length and unit id; a usable request also needs the
// function code that follows them.
constexpr int MBAP_HEADER_LENGTH = 7;
/* How long the rest of a request may take once its first bytes are there. */
constexpr int REST_OF_REQUEST_MS = 1000;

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

void serveConnections(int listener, bool (*handle)(int fd, int connection, void *context), void *context)
{
    fd_set connections;
    FD_ZERO(&connections);
    FD_SET(listener, &connections);
    // Holds the connection number for each descriptor; a later accept() that reuses a closed
    // descriptor overwrites its slot.
    int numbers[FD_SETSIZE] = {};
    int accepted = 0;
    int highest = listener;
    for (;;) {
        fd_set readable = connections;
        // There is no timeout, so this blocks until the listener or a connection is readable; an
        // EINTR restarts the wait.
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
                if (!handle(fd, numbers[fd], context)) {
                    close(fd);
                    FD_CLR(fd, &connections);
                }
                continue;
            }
            const int connection = accept(listener, nullptr, nullptr);
            // A descriptor at or above FD_SETSIZE cannot be stored in an fd_set, so it is closed
            // at once and never given a number.
            if (connection >= FD_SETSIZE) {
                close(connection);
            } else if (connection >= 0) {
                FD_SET(connection, &connections);
                numbers[connection] = ++accepted;
                highest = connection > highest ? connection : highest;
            }
        }
    }
}

int receiveRequest(modbus_t *ctx, int fd, uint8_t *request)
{
    modbus_set_socket(ctx, fd);
    int length = modbus_receive(ctx, request);
    if (length < MBAP_HEADER_LENGTH + 1)
        return length < 0 ? -1 : 0;
    // The MBAP length field counts the unit id and the PDU, so the whole frame is the 6 bytes
    // before the field plus its value; for example, bytes 4 and 5 of 00 06 give 12.
    const int announced = 6 + ((request[4] << 8) | request[5]);
    // The cap at the buffer size keeps a large announced length from running past the end of
    // request.
    const int whole = announced < MODBUS_TCP_MAX_ADU_LENGTH ? announced : MODBUS_TCP_MAX_ADU_LENGTH;
    while (length < whole) {
        struct pollfd readable
        {
            fd, POLLIN, 0
        };
        // A timeout or a poll error stops the wait, and the bytes received so far are returned.
        if (poll(&readable, 1, REST_OF_REQUEST_MS) <= 0)
            break;
        const ssize_t n = recv(fd, request + length, static_cast<size_t>(whole - length), 0);
        if (n <= 0)
            return -1;
        length += static_cast<int>(n);
    }
    return length;
}

void printRequest(const uint8_t *request, int length, int connection)
{
    struct timespec now
    {
    };
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long micros = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    printf("request unit=%d function=%d conn=%d tid=%d at=%lld frame=", request[6], request[7], connection,
           (request[0] << 8) | request[1], micros);
    for (int i = 0; i < length; ++i)
        printf("%02X", request[i]);
    printf("\n");
    fflush(stdout);
}
