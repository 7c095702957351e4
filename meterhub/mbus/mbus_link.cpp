/*
 * Opens and drives the byte links to the M-Bus: a serial port, a file, a TCP router and a TCP
 * gateway with its own framing. Each link kind is a table of operations (prepare, send,
 * transmit-only send, listen, receive), and callers reach the kind through its MbusLinkOps. The
 * descriptor paths share one poll-based wait and one write-all loop. mbus_connect turns the bus
 * text into an address and port and connects with a bounded wait; for a gateway it then exchanges
 * the four-byte command code telegram FF c c FF, naming baud rate and answer type, before handing
 * the socket back. The last port taken from a bus text is kept in an atomic.
 */
#include "mbus_link.h"

#include "fileio.h"
#include "mbus_common.h"
#include "mbus_config.h"
#include "serial.h"
#include "transceiver.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint64_t kDomains = LogDomain::MBUS | LogDomain::TRANSCEIVER;
/* The longest telegram the gateway takes in its raw framing: n is one byte. */
constexpr int kLongestRawTelegram = 255;

/* Written by mbus_connect() while its caller holds the bus semaphore, read during receptions. */
std::atomic<int> sLastRouterPort{0};

// Where mbus_connect connects to: the IPv4 text for inet_pton, the port, and whether the gateway
// command-code exchange follows.
struct Peer
{
    char ip[MBUS_ADDRESS_TEXT_SIZE];
    int port;
    bool gateway;
};

/* A whole decimal number from 1 to 65535, else -1. */
int portNumber(const char *text)
{
    // Five digits at most keep the sum far below int overflow: "99999" reaches 99999, which the
    // range check then rejects. An empty text fails here too.
    if (!*text || strlen(text) > 5)
        return -1;
    int port = 0;
    for (const char *c = text; *c; ++c) {
        if (!isdigit(static_cast<unsigned char>(*c)))
            return -1;
        port = port * 10 + (*c - '0');
    }
    // For example, "0" gives 0 and "70000" gives 70000, and both come back as -1.
    return port >= 1 && port <= 65535 ? port : -1;
}

/* Takes the port behind a colon when it is valid; otherwise the port stays as it was. */
void takePort(const char *text, Peer *peer)
{
    const int port = portNumber(text);
    if (port < 0)
        return;
    peer->port = port;
    // Only a valid port reaches the atomic, so mbusLinkLastRouterPort gives the last port a bus
    // text named, not the default.
    sLastRouterPort.store(port);
}

/* Address and port of the link for the bus text, by the link-kind rules. */
void resolvePeer(const char *busText, Peer *peer)
{
    peer->gateway = mbusLinkUsesGatewayFraming(busText);
    // The router port is the default for every kind; gateway "RS485" replaces it by the configured
    // gateway port, and ":n" by n when n is valid.
    peer->port = tty_getRouterPort();
    if (peer->gateway) {
        snprintf(peer->ip, sizeof peer->ip, "%s", mbusServerMODBUSGatewayIp);
        if (strcmp(busText, "RS485") == 0)
            peer->port = mbusServerMODBUSGatewayPort;
        else if (busText[0] == ':')
            takePort(busText + 1, peer);
        return;
    }
    // A router text is "ip" or "ip:port": "a.b.c.d:1234" gives ip "a.b.c.d" and port 1234, while
    // an invalid port after the colon keeps the default.
    const char *colon = strchr(busText, ':');
    const int ipLength = colon ? static_cast<int>(colon - busText) : static_cast<int>(strlen(busText));
    // %.*s copies only the part before the colon, cut to the buffer when longer.
    snprintf(peer->ip, sizeof peer->ip, "%.*s", ipLength, busText);
    if (colon)
        takePort(colon + 1, peer);
}

int elapsedSince(std::chrono::steady_clock::time_point start)
{
    // The monotonic clock, so wall-clock changes neither shorten nor stretch a wait.
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
}

/* Waits up to timeoutMs for the events; true when one came. */
bool waitFor(int fd, short events, int timeoutMs)
{
    struct pollfd entry
    {
        fd, events, 0
    };
    int ready;
    do {
        // A negative remaining time becomes a zero wait, a single check without blocking; after
        // EINTR the poll starts again with the whole timeout.
        ready = poll(&entry, 1, timeoutMs < 0 ? 0 : timeoutMs);
    } while (ready < 0 && errno == EINTR);
    // A time-out and a poll error both come back false.
    return ready > 0;
}

/* connect() that gives up after MBUS_LINK_SOCKET_WAIT_MS; the socket is blocking again after it. */
bool connectBounded(int fd, const struct sockaddr_in &address)
{
    // The socket is non-blocking only for the connect, so that the poll bounds the wait; the old
    // flags come back afterwards.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    int result = connect(fd, reinterpret_cast<const struct sockaddr *>(&address), sizeof address);
    // After EINPROGRESS, a writable socket means the connect finished, and SO_ERROR tells whether
    // it worked. A poll time-out leaves result nonzero, so the call fails. An immediate success
    // skips the wait.
    if (result != 0 && errno == EINPROGRESS && waitFor(fd, POLLOUT, MBUS_LINK_SOCKET_WAIT_MS)) {
        int error = 0;
        socklen_t length = sizeof error;
        result = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 ? 0 : -1;
    }
    return result == 0 && fcntl(fd, F_SETFL, flags) == 0;
}

/* A TCP socket with the options of the M-Bus links; -1 after closing it when an option fails. */
int newSocket()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    const int lowDelay = IPTOS_LOWDELAY;
    // The send time-out makes a stalled peer end send with an error instead of blocking; 2500 ms
    // would become 2 s and 500000 µs.
    const struct timeval sendWait
    {
        MBUS_LINK_SOCKET_WAIT_MS / 1000, (MBUS_LINK_SOCKET_WAIT_MS % 1000) * 1000
    };
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_TOS, &lowDelay, sizeof lowDelay) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendWait, sizeof sendWait) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Writes all bytes (a socket without SIGPIPE); the number written before an error or a send
 * time-out. */
int writeAll(int fd, const uint8_t *bytes, int count, bool socket)
{
    int written = 0;
    // Partial writes loop on; EINTR retries, while 0 or any other error stops and returns the
    // partial count, so callers compare it with count.
    while (written < count) {
        const size_t left = static_cast<size_t>(count - written);
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
        const ssize_t n =
            socket ? send(fd, bytes + written, left, MSG_NOSIGNAL) : write(fd, bytes + written, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<int>(n);
    }
    return written;
}

int sendAll(int fd, const uint8_t *bytes, int count)
{
    return writeAll(fd, bytes, count, true);
}

/* ---- The operations of the four links ------------------------------------------------------- */

void prepareSerial(MbusLink *link, int baudrate)
{
    serial_changeBaudrate(link->fd, link->path, link->ttyNum, baudrate);
}

void prepareNothing(MbusLink *, int) {}

int sendSerial(MbusLink *link, const uint8_t *bytes, int count)
{
    return link->fd < 0 ? -1 : writeAll(link->fd, bytes, count, false);
}

int sendFile(MbusLink *link, const uint8_t *bytes, int count)
{
    return writeFile(link->path, bytes, count);
}

int sendSocket(MbusLink *link, const uint8_t *bytes, int count)
{
    return sendAll(link->fd, bytes, count);
}

/* The gateway takes a transmit-only telegram framed FD n n FD; a longer one goes unframed. */
int sendGatewayTransmitOnly(MbusLink *link, const uint8_t *bytes, int count)
{
    if (count > kLongestRawTelegram)
        return sendSocket(link, bytes, count);
    // Header plus the longest body: a count up to 255 fits the one-byte n.
    uint8_t framed[4 + kLongestRawTelegram];
    framed[0] = 0xFD;
    framed[1] = static_cast<uint8_t>(count);
    framed[2] = static_cast<uint8_t>(count);
    framed[3] = 0xFD;
    memcpy(framed + 4, bytes, static_cast<size_t>(count));
    const int sent = sendAll(link->fd, framed, count + 4);
    // The four header bytes are not counted: 10 bytes framed write 14 and return 10, and fewer
    // than 4 written give -1.
    return sent < 4 ? -1 : sent - 4;
}

int listenSerial(MbusLink *link, int baudrate, bool keepInput)
{
    // keepInput picks the serial call that keeps bytes already received; otherwise the rate
    // changes plainly.
    if (keepInput)
        serial_setBaudrateKeepingInput(link->fd, link->path, link->ttyNum, baudrate);
    else
        serial_changeBaudrate(link->fd, link->path, link->ttyNum, baudrate);
    return 0;
}

int listenAsItIs(MbusLink *, int, bool)
{
    return 0;
}

int listenGateway(MbusLink *link, int, bool)
{
    // The empty raw header FD 00 00 FD is written before listening; the result is 0 only when all
    // four bytes went out.
    static const uint8_t kEmptyRawHeader[4] = {0xFD, 0x00, 0x00, 0xFD};
    return sendAll(link->fd, kEmptyRawHeader, 4) == 4 ? 0 : -1;
}

int receiveDescriptor(MbusLink *link, uint8_t *buffer, int size, int timeoutMs)
{
    // A closed descriptor, an empty buffer or no data within the time-out all read as quiet.
    if (link->fd < 0 || size <= 0 || !waitFor(link->fd, POLLIN, timeoutMs))
        return MBUS_LINK_QUIET;
    ssize_t n;
    do {
        n = read(link->fd, buffer, static_cast<size_t>(size));
    } while (n < 0 && errno == EINTR);
    // Zero bytes mean closed only when the link's ops mark it a stream; otherwise they count as
    // quiet.
    if (n == 0 && link->ops->stream)
        return MBUS_LINK_CLOSED;
    return n > 0 ? static_cast<int>(n) : MBUS_LINK_QUIET;
}

int receiveFile(MbusLink *link, uint8_t *buffer, int size, int)
{
    // A negative readFile result ends the link as closed; zero bytes return 0.
    const int n = readFile(link->path, buffer, size);
    return n < 0 ? MBUS_LINK_CLOSED : n;
}

} // namespace

// The two send operations differ only for the gateway, which frames its transmit-only telegrams.
const MbusLinkOps mbusSerialLinkOps = {"serial",   false,      false,        prepareSerial,
                                       sendSerial, sendSerial, listenSerial, receiveDescriptor};
const MbusLinkOps mbusFileLinkOps = {"file",   false,    true,         prepareNothing,
                                     sendFile, sendFile, listenAsItIs, receiveFile};
const MbusLinkOps mbusGatewayLinkOps = {
    "gateway",        true, false, prepareNothing, sendSocket, sendGatewayTransmitOnly, listenGateway,
    receiveDescriptor};
const MbusLinkOps mbusRouterLinkOps = {"router",   true,       false,        prepareNothing,
                                       sendSocket, sendSocket, listenAsItIs, receiveDescriptor};

bool mbusLinkUsesGatewayFraming(const char *busText)
{
    // Null, empty, ":port" and "RS485" go to the configured gateway; any other text is taken as a
    // router address.
    return !busText || busText[0] == '\0' || busText[0] == ':' || strcmp(busText, "RS485") == 0;
}

int mbusLinkCommandCode(int baudrate, int answerType)
{
    // The code is the index of the rate: 2400 gives 3, and a rate not in the list gives -1.
    static const int kRates[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400};
    int code = -1;
    for (int i = 0; i < 8; ++i) {
        if (kRates[i] == baudrate)
            code = i;
    }
    if (code < 0)
        return -1;
    // The answer type adds its bits: 2400 with a data answer gives 3 | 0xA8 = 0xAB, and 9600 gives
    // 5 | 0x88 = 0x8D.
    switch (answerType) {
    case MBusAnswerNone:
        return code;
    case MBusAnswerACK:
        return code | 0x10;
    case MBusAnswerData:
        /* The gateway's data bits depend on the rate group. */
        return code | (code <= 2 ? 0xE8 : code <= 4 ? 0xA8 : 0x88);
    case MBusAnswerTest:
        return code | 0xF8;
    case MBusAnswerMultiACK:
        return code | 0x18;
    default:
        return -1;
    }
}

int mbusLinkExchangeFourBytes(int fd, const uint8_t request[4])
{
    // -1 means the request did not go out whole; -2 means no full reply came in time or the peer
    // closed. mbus_connect logs the two apart.
    if (sendAll(fd, request, 4) < 4)
        return -1;
    uint8_t reply[4];
    int got = 0;
    const auto start = std::chrono::steady_clock::now();
    while (got < 4) {
        // One deadline covers all partial reads: each poll waits only what is left of
        // MBUS_LINK_SOCKET_WAIT_MS.
        if (!waitFor(fd, POLLIN, MBUS_LINK_SOCKET_WAIT_MS - elapsedSince(start)))
            return -2;
        const ssize_t n = recv(fd, reply + got, static_cast<size_t>(4 - got), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -2;
        got += static_cast<int>(n);
    }
    return 0;
}

int mbus_connect(const char *busText, int baudrate, int answerType)
{
    // With MBusAnswerNone only an unknown rate fails here; the answer type is checked next.
    const int code = mbusLinkCommandCode(baudrate, MBusAnswerNone);
    if (code < 0) {
        mbusServerLogD(kDomains, ERROR, "%s: invalid baud rate %d\n", __func__, baudrate);
        return -1;
    }
    if (answerType < 0 || answerType > MBusAnswerMultiACK) {
        mbusServerLogD(kDomains, ERROR, "%s: invalid telegram type %d\n", __func__, answerType);
        return -1;
    }
    Peer peer{};
    // A null bus text becomes empty, which counts as gateway.
    resolvePeer(busText ? busText : "", &peer);
    struct sockaddr_in address
    {
    };
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(peer.port));
    // inet_pton takes only a dotted IPv4 text, so host names fail here.
    if (inet_pton(AF_INET, peer.ip, &address.sin_addr) != 1) {
        mbusServerLogD(kDomains, ERROR, "%s: invalid IP address\n", __func__);
        return -1;
    }
    const int fd = newSocket();
    if (fd < 0) {
        mbusServerLogD(kDomains, ERROR, "%s: could not create socket\n", __func__);
        return -1;
    }
    /* A configured port outside the range would be cut to 16 bits: it is never tried. */
    const bool validPort = peer.port >= 1 && peer.port <= 65535;
    if (!validPort || !connectBounded(fd, address)) {
        close(fd);
        mbusServerLogD(kDomains, ERROR, "%s: could not connect socket to %s:%d\n", __func__, peer.ip,
                       peer.port);
        return -1;
    }
    // A router socket is ready as it is; only the gateway needs the command code.
    if (!peer.gateway) {
        mbusServerLogD(kDomains, FINE, "%s: connected socket to %s:%d\n", __func__, peer.ip, peer.port);
        return fd;
    }
    // Both inputs passed the checks, so the code is valid: 9600 with an ACK answer gives 0x15,
    // sent as FF 15 15 FF.
    const uint8_t c = static_cast<uint8_t>(mbusLinkCommandCode(baudrate, answerType));
    const uint8_t commandCode[4] = {0xFF, c, c, 0xFF};
    mbusServerLogD(
        kDomains, FINE, "%s: connected socket to %s:%d, write command code telegram %02X %02X %02X %02X...\n",
        __func__, peer.ip, peer.port, commandCode[0], commandCode[1], commandCode[2], commandCode[3]);
    const int exchanged = mbusLinkExchangeFourBytes(fd, commandCode);
    if (exchanged == -1)
        mbusServerLogD(kDomains, ERROR, "%s: could not send command code telegram\n", __func__);
    else if (exchanged != 0)
        mbusServerLogD(kDomains, ERROR, "%s: could not read back command code telegram\n", __func__);
    // Either failure closes the socket before -1 goes back.
    if (exchanged != 0) {
        close(fd);
        return -1;
    }
    mbusServerLogD(kDomains, FINE, "%s: received...\n", __func__);
    return fd;
}

int mbusLinkLastRouterPort(void)
{
    return sLastRouterPort.load();
}

void mbusLinkClose(MbusLink *link)
{
    // Only an owned descriptor is closed. Afterwards fd is -1, so a serial send returns -1, a
    // descriptor receive reads as quiet, and a second call does nothing.
    if (link->ownsFd && link->fd >= 0)
        close(link->fd);
    link->fd = -1;
    link->ownsFd = false;
}
