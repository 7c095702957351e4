#ifndef MBUS_LINK_H
#define MBUS_LINK_H

/*
 * The links of the M-Bus line behind one small interface: the serial line (a tty), the bus file
 * that stands in for the line, a TCP link to the gateway address with its framing, and a TCP link
 * to an M-Bus router that carries telegrams as they are. The transceiver picks the link of a job
 * and drives every link through the same operations; tests plug in a pseudo-terminal or a
 * loopback socket the same way.
 *
 * Gateway framing (bytes in hex): FF c c FF right after connecting, c being the baud code ORed
 * with the bits of the expected answer; FC 64 64 FC after the bus semaphore was taken; FD n n FD
 * before a transmit-only telegram of at most 255 bytes; FD 00 00 FD before listening. Each of the
 * first two is answered with 4 bytes whose content is not examined.
 *
 * Every socket wait is bounded: connecting, each send and each 4-byte reply take at most
 * MBUS_LINK_SOCKET_WAIT_MS, so a silent router or gateway cannot hold the bus semaphore for ever.
 */

#include <cstdint>

constexpr int MBUS_LINK_SOCKET_WAIT_MS = 3000;

/* receive(): nothing came within the wait (also a read error, or a serial read of 0 bytes). */
constexpr int MBUS_LINK_QUIET = 0;
/* receive(): the TCP peer closed the link (a read of 0 bytes), or the bus file cannot be read. */
constexpr int MBUS_LINK_CLOSED = -1;

struct MbusLink;

struct MbusLinkOps
{
    const char *name;
    /* A TCP link: a lone status byte 01 or 02 ends a reception, a read of 0 bytes is the peer's
     * close, and a wait lasts one second longer. */
    bool stream;
    /* The bus file: the answer is what the file holds, read once without waiting. */
    bool wholeAnswer;
    /* Sets the line to the job's baud rate before a transmission (the serial line only). */
    void (*prepare)(MbusLink *link, int baudrate);
    /* Sends the bytes as they are: the number sent, -1 on an error. */
    int (*send)(MbusLink *link, const uint8_t *bytes, int count);
    /* Sends a telegram no answer is read for (the gateway frames it): the number of telegram
     * bytes sent, -1 on an error. */
    int (*sendTransmitOnly)(MbusLink *link, const uint8_t *bytes, int count);
    /* Gets the line ready for an answer without a request of its own: the serial line takes the
     * baud rate, dropping what it received before unless keepInput is set (the answer to a
     * telegram just sent may be there already); the gateway gets its empty raw header. 0, or -1
     * when the header could not be sent. */
    int (*startListening)(MbusLink *link, int baudrate, bool keepInput);
    /* Waits up to timeoutMs for bytes and reads up to size of them: their number,
     * MBUS_LINK_QUIET or MBUS_LINK_CLOSED. */
    int (*receive)(MbusLink *link, uint8_t *buffer, int size, int timeoutMs);
};

extern const MbusLinkOps mbusSerialLinkOps;
extern const MbusLinkOps mbusFileLinkOps;
extern const MbusLinkOps mbusGatewayLinkOps;
extern const MbusLinkOps mbusRouterLinkOps;

struct MbusLink
{
    const MbusLinkOps *ops;
    int fd;           /* the tty or the socket; -1 when the line is not open */
    bool ownsFd;      /* opened for one exchange: mbusLinkClose() closes it */
    const char *path; /* the tty or the bus file as configured */
    int ttyNum;
};

/* True when the bus text (the router prefix of a command) calls for the gateway framing: empty,
 * beginning with ':' or "RS485". */
bool mbusLinkUsesGatewayFraming(const char *busText);

/*
 * Opens a TCP link for the bus text (empty with a configured router port, ":port" and "RS485"
 * reach the gateway address, "a.b.c.d" and "a.b.c.d:port" a router) and, on a gateway link, exchanges the
 * command-code telegram for the baud rate and answer type. A port after ':' counts only when the whole rest
 * is a number from 1 to 65535; it is then also kept as the last router port. The socket, or -1 after an ERROR
 * line (invalid baud rate, answer type or address; no socket; connect, send or reply failed or timed out).
 * Blocks at most a few times MBUS_LINK_SOCKET_WAIT_MS.
 */
int mbus_connect(const char *busText, int baudrate, int answerType);

/* The command code of the gateway for a baud rate and answer type, -1 when either is invalid. */
int mbusLinkCommandCode(int baudrate, int answerType);

/* Sends the 4 bytes and reads 4 bytes back, in one read or several, each wait bounded: 0, -1 when
 * fewer than 4 were sent, -2 when the reply did not come whole. */
int mbusLinkExchangeFourBytes(int fd, const uint8_t request[4]);

/* The port last named in a bus text of the form address:port or :port (0 when none); never reset. */
int mbusLinkLastRouterPort(void);

/* Closes the link's socket when it was opened for one exchange. */
void mbusLinkClose(MbusLink *link);

#endif // MBUS_LINK_H
