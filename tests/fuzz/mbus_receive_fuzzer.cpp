/*
 * The M-Bus reception (mbus_read) on a scripted line. The first byte picks the link (serial line,
 * router, gateway, gateway on port 5023 whose status bytes also end a data answer), the expected
 * answer type and whether an abort is pending; the second the answer time-out. The rest is the
 * line's script, played while the reception reads:
 *   00-7F  n + 1 bytes follow and arrive as one chunk (a read may take only part of it)
 *   80-BF  nothing arrives for n + 1 waits
 *   C0-DF  the peer closes the line
 *   E0-FF  the rest of the input arrives again and again, without end
 * After the script the line stays silent. Pauses take no time: each wait of the reception comes
 * back at once, so a time-out of seconds passes in a few calls. The bytes travel through the
 * link's own descriptor operations on a socket pair.
 *
 * Checked beyond the sanitizers: the reception ends (a bounded number of reads), with one of its
 * two results, within its byte budget; a kept data answer begins with a frame start, and once its
 * end position came the end byte decided the result. The
 * answer then goes through the REQ_UD2 check, the address reading and the acknowledgement check.
 */

#include "mbus_client_thread.h"
#include "mbus_encode.h"
#include "mbus_link.h"
#include "mbus_log.h"
#include "transceiver.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum LinkKind { LINK_SERIAL, LINK_ROUTER, LINK_GATEWAY, LINK_GATEWAY_5023 };

/* Answer time-outs the callers use (ms), short and long. */
constexpr int kTimeouts[] = {0, 100, 392, 704, 999, 1000, 1910, 2369};
/* More reads than any bounded reception needs: the byte budget, each chunk at least one byte,
 * plus the waits of the longest time-out. */
constexpr int kReadLimit = 20000;
constexpr int kEndlessPiece = 64;

struct Line
{
    const uint8_t *script;
    size_t left;
    const uint8_t *endless; /* the bytes sent again and again, once the script reached E0-FF */
    size_t endlessSize;
    int pauses;
    int reads;
    int peer; /* the meter's end of the socket pair */
    const MbusLinkOps *ops;
};

Line sLine;
MbusLinkOps sScriptedOps;

void put(const uint8_t *bytes, size_t count)
{
    while (count > 0) {
        const ssize_t n = send(sLine.peer, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            return;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
}

/* Plays the next step of the script, then lets the link read what is there without waiting. */
int scriptedReceive(MbusLink *link, uint8_t *buffer, int size, int)
{
    if (++sLine.reads > kReadLimit)
        abort(); /* the reception does not end */
    if (sLine.endless) {
        size_t sent = 0;
        while (sent < kEndlessPiece) {
            put(sLine.endless, sLine.endlessSize);
            sent += sLine.endlessSize;
        }
    } else if (sLine.pauses > 0) {
        --sLine.pauses;
    } else if (sLine.left > 0) {
        const uint8_t op = *sLine.script++;
        --sLine.left;
        if (op < 0x80) {
            const size_t count = op + 1u < sLine.left ? op + 1u : sLine.left;
            put(sLine.script, count);
            sLine.script += count;
            sLine.left -= count;
        } else if (op < 0xC0) {
            sLine.pauses = op & 0x3F;
        } else if (op < 0xE0) {
            shutdown(sLine.peer, SHUT_WR);
            sLine.left = 0;
        } else if (sLine.left > 0) {
            sLine.endless = sLine.script;
            sLine.endlessSize = sLine.left;
            sLine.left = 0;
            put(sLine.endless, sLine.endlessSize);
        }
    }
    return sLine.ops->receive(link, buffer, size, 0);
}

/* The port the last bus text named decides whether status bytes end a data answer; an address
 * that is none makes mbus_connect() take the port and give up before any socket. */
void nameGatewayPort(bool statusPort)
{
    static int named = -1;
    if (named == static_cast<int>(statusPort))
        return;
    mbus_connect(statusPort ? "-:5023" : "-:5022", 2400, MBusAnswerData);
    named = statusPort;
}

void check(bool condition)
{
    if (!condition)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 4096)
        return 0;
    static std::unique_ptr<TCPIoCtrl> block(new TCPIoCtrl());
    static const bool silenced = (setLogDomainFlags(nullptr, LogDomain::ALL, 0), true);
    (void)silenced;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;

    const LinkKind kind = static_cast<LinkKind>(data[0] & 3);
    static const MbusLinkOps *const kOps[] = {&mbusSerialLinkOps, &mbusRouterLinkOps, &mbusGatewayLinkOps,
                                              &mbusGatewayLinkOps};
    nameGatewayPort(kind == LINK_GATEWAY_5023);
    sLine = Line{data + 2, size - 2, nullptr, 0, 0, 0, fds[1], kOps[kind]};
    sScriptedOps = *sLine.ops;
    sScriptedOps.receive = scriptedReceive;

    clearTCPIoCtrl(block.get());
    MbusTelegram &telegram = block->telegram;
    telegram.answerType = ((data[0] >> 2) & 7) % 5;
    telegram.baudrate = 2400;
    block->abortRequested = (data[0] & 0x80) != 0;
    MbusLink link{&sScriptedOps, fds[0], false, "fuzz", 0};
    if (kind >= LINK_GATEWAY)
        sScriptedOps.startListening(&link, telegram.baudrate, false);

    const int result = mbus_read(block.get(), &link, kTimeouts[data[1] & 7]);
    check(result == RET_OK || result == RET_ERROR_RECEIVE_MESSAGE);
    check(telegram.len_rx >= 0 && telegram.len_rx <= MBUS_RECEIVE_BYTE_BUDGET + MBUS_TELEGRAM_BUFFER_SIZE);
    if (telegram.answerType == MBusAnswerData && telegram.len_rx > 0) {
        check(telegram.len_rx >= 4 && telegram.rx[0] == 0x68 && telegram.rx[3] == 0x68 &&
              telegram.rx[1] == telegram.rx[2]);
        /* Once the end position of the frame came, it alone decided the result. */
        const int end = telegram.rx[1] + 5;
        if (telegram.len_rx > end && end < MBUS_TELEGRAM_RX_STORED)
            check((result == RET_OK) == (telegram.rx[end] == 0x16));
    }

    mbus_checkTelegramm_UD2(block.get(), data[1] >> 3);
    char secondary[32];
    char primary[8];
    mbus_getIdFromTelegram(block.get(), secondary, sizeof secondary, primary, sizeof primary);
    mbus_checkACK(block.get());
    close(fds[0]);
    close(fds[1]);
    return 0;
}
