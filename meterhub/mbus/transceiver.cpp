#include "transceiver.h"

#include "mbus_config.h"
#include "mbus_helpers.h"
#include "mbus_link.h"
#include "mbus_log.h"
#include "mbus_parser.h"
#include "serial.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <semaphore.h>
#include <unistd.h>

namespace {

constexpr uint64_t kDomain = LogDomain::TRANSCEIVER;
constexpr uint64_t kLinkDomains = LogDomain::MBUS | LogDomain::TRANSCEIVER;
constexpr const char *kTtyStem = "ttymxc";
constexpr int kChunkSize = MBUS_TELEGRAM_BUFFER_SIZE;
constexpr uint8_t kAck = 0xE5;
/* TCP exchanges start with a wait of their own before the answer time-out. */
constexpr int kTcpStartWaitMs = 100;
/* The one gateway port whose status bytes also end a data answer. */
constexpr int kStatusDataPort = 5023;

/* Written by main while it reads counter.conf and starts the line, before any other thread
 * starts; read-only later. */
char sBusPath[MBUS_BUS_PATH_TEXT_SIZE];
int sTtyNumber = 5;
int sRouterPort = 0;
int sSerialFd = -1;

sem_t sBusSemaphore;
std::atomic<bool> sDebug{false};

/* One log line of a client-side routine under the name of the operation the caller runs. */
#define LINE_LOG(block, domains, level, function, format, ...)                                               \
    mbusServerLogD((domains), (level), "%s->%s(%d): " format, logThreadName(block), (function),              \
                   logClientIndex(block), ##__VA_ARGS__)

/* The first run of decimal digits of the text, or the given fallback when it has none. */
int firstNumber(const char *text, int fallback)
{
    const char *digit = text;
    while (*digit && !isdigit(static_cast<unsigned char>(*digit)))
        ++digit;
    int32_t number = fallback;
    if (*digit)
        parseInteger(nullptr, &number, digit, 10);
    return number;
}

bool usesTcp(const TCPIoCtrl *block)
{
    return sRouterPort > 0 || block->routerPrefix[0] != '\0';
}

/* The link of the block's job for one exchange. A TCP exchange uses the job's socket or opens
 * one of its own; false after the log line when that cannot be made. */
bool openJobLink(TCPIoCtrl *block, MbusLink *link, const char *function)
{
    *link = MbusLink{&mbusSerialLinkOps, sSerialFd, false, sBusPath, sTtyNumber};
    if (!usesTcp(block)) {
        if (!strstr(block->telegram.bus, kTtyStem))
            *link = MbusLink{&mbusFileLinkOps, -1, false, block->telegram.bus, sTtyNumber};
        return true;
    }
    link->ops = mbusLinkUsesGatewayFraming(block->routerPrefix) ? &mbusGatewayLinkOps : &mbusRouterLinkOps;
    link->path = block->routerPrefix;
    link->fd = block->mbusParameter.fd;
    if (link->fd < 0) {
        link->fd = mbus_connect(block->routerPrefix, block->telegram.baudrate, block->telegram.answerType);
        link->ownsFd = true;
    }
    if (link->fd >= 0)
        return true;
    LINE_LOG(block, kLinkDomains, INFO, function, "could not connect to M-Bus router (port %d)\n",
             sRouterPort);
    return false;
}

/* The C-field line and a dump of tx, when INFO lines are written. */
void logRequest(TCPIoCtrl *block, const char *function)
{
    if (!isLogEnabled(kDomain, INFO))
        return;
    const MbusTelegram &telegram = block->telegram;
    uint8_t c = 0;
    if (telegram.len_tx > 1 && telegram.tx[0] == 0x10)
        c = telegram.tx[1];
    else if (telegram.len_tx > 4 && telegram.tx[0] == 0x68)
        c = telegram.tx[4];
    LINE_LOG(block, kDomain, INFO, function,
             "C-Feld = 0x%02X, Datenflussrichtung = %d (%s), Function = 0x%02X, FCB = %d, FCV = %d...\n", c,
             (c & 0x40) ? 1 : 0, (c & 0x40) ? "Senden" : "Antworten", c & 0x0F, (c & 0x20) ? 1 : 0,
             (c & 0x10) ? 1 : 0);
    if (telegram.len_tx > 0)
        dumpBytes(telegram.tx, telegram.len_tx);
}

/* Adds the answer time-out of the telegram's answer type to the start wait; false for
 * MBusAnswerNone, after waiting the transmit time. */
bool answerWait(TCPIoCtrl *block, const char *function, int *waitMs)
{
    const MbusTelegram &telegram = block->telegram;
    switch (telegram.answerType) {
    case MBusAnswerNone:
        LINE_LOG(block, kDomain, INFO, function, "TELEGRAM TYPE - MBusAnswerNone\n");
        mbus_waitTimeout(telegram.baudrate, telegram.len_tx);
        return false;
    case MBusAnswerData:
        LINE_LOG(block, kDomain, INFO, function, "calculating timeout for TELEGRAM TYPE - MBusAnswerData\n");
        *waitMs += calculateTimeout(telegram.baudrate, telegram.len_tx + 261);
        return true;
    case MBusAnswerTest:
        LINE_LOG(block, kDomain, INFO, function, "setting timeout for TEST RECEIVE function to 1 minute.\n");
        *waitMs += mbusServerMBusTestCommandTimeout;
        return true;
    case MBusAnswerACK:
    case MBusAnswerMultiACK:
        LINE_LOG(block, kDomain, INFO, function, "calculating timeout for TELEGRAM TYPE - MBusAnswerACK\n");
        *waitMs += calculateTimeout(telegram.baudrate, telegram.len_tx + 1);
        return true;
    default:
        return true;
    }
}

/* A serial line that could not be opened is never waited on: the exchange fails at once as timed
 * out, with nothing sent and nothing received. */
bool lineIsOpen(TCPIoCtrl *block, const MbusLink *link, const char *function)
{
    if (link->ops->wholeAnswer || link->fd >= 0)
        return true;
    LINE_LOG(block, kDomain, INFO, function, "Leitung \"%s\" ist nicht geöffnet - Timeout beim Lesen.\n",
             link->path);
    block->telegram.len_rx = 0;
    block->mbusParameter.error = RET_ERROR_RECEIVE_MESSAGE;
    return false;
}

/* A telegram that was not sent whole (or was empty) fails the exchange with the send error. */
bool sentWhole(TCPIoCtrl *block, int sent, const char *function)
{
    const int length = block->telegram.len_tx;
    if (length > 0 && sent == length) {
        LINE_LOG(block, kDomain, INFO, function, "TX: %d Bytes written\n", length);
        return true;
    }
    LINE_LOG(block, kDomain, ERROR, function, "could not send telegram\n");
    block->mbusParameter.error = RET_ERROR_SEND_MESSAGE;
    return false;
}

void clearReceived(TCPIoCtrl *block)
{
    memset(block->telegram.rx, 0, sizeof block->telegram.rx);
    block->telegram.len_rx = 0;
}

/* Clears the job's error and opens the link of an exchange; false when the exchange ends here:
 * no TCP link (error connectError) or a line that is not open. */
bool beginExchange(TCPIoCtrl *block, MbusLink *link, const char *function, int connectError)
{
    block->mbusParameter.error = RET_OK;
    if (openJobLink(block, link, function))
        return lineIsOpen(block, link, function);
    block->mbusParameter.error = connectError;
    return false;
}

/* A test receive that got nothing answers with this text. */
void noAnswerText(TCPIoCtrl *block, const char *function)
{
    static const char kNoAnswer[] = "<no answer>";
    LINE_LOG(block, kDomain, INFO, function, "keine Antwort auf Testfunktion erhalten.\n");
    memcpy(block->telegram.rx, kNoAnswer, sizeof kNoAnswer);
    block->telegram.len_rx = static_cast<int32_t>(sizeof kNoAnswer - 1);
}

/* ---- Reception ---------------------------------------------------------------------------------- */

/* The pass timing of a reception: whole seconds left, the rest below a second, and the wait of the
 * next pass. A serial wait lasts timeoutMs in all, a TCP wait one second longer. */
struct PassTimer
{
    int timeoutMs;
    bool stream;
    int wholeSeconds;
    int restMs;
    int sliceMs;
};

void restartTimer(PassTimer *timer)
{
    timer->wholeSeconds = timer->timeoutMs / 1000;
    timer->restMs = timer->timeoutMs % 1000;
    timer->sliceMs = timer->timeoutMs >= 1000 ? 1000 : timer->restMs;
}

enum QuietEnd { QUIET_GO_ON, QUIET_EXPIRED, QUIET_ABORTED };

/* What a pass without data means: go on with the next wait, the time-out, or an abort (seen only
 * while at least two whole seconds are left). */
QuietEnd quietPass(TCPIoCtrl *block, PassTimer *timer)
{
    if (timer->wholeSeconds >= 2) {
        if (block->abortRequested) {
            LINE_LOG(block, kDomain, INFO, "mbus_read", "Abbruch wurde angefordert.\n");
            return QUIET_ABORTED;
        }
        timer->wholeSeconds--;
        LINE_LOG(block, kDomain, FINE, "mbus_read", "Timeout in %d Sekunden...\n", timer->wholeSeconds);
        return QUIET_GO_ON;
    }
    if (timer->wholeSeconds == 1 && timer->restMs > 0) {
        timer->sliceMs = timer->restMs;
        timer->wholeSeconds = 0;
        LINE_LOG(block, kDomain, FINE, "mbus_read", "letzte ganze Sekunde Wartezeit abgelaufen...\n");
        LINE_LOG(block, kDomain, FINE, "mbus_read", "Timeout in %ld Mikrosekunden...\n",
                 static_cast<long>(timer->restMs) * 1000);
        return QUIET_GO_ON;
    }
    if (timer->wholeSeconds < 0 || !timer->stream) {
        LINE_LOG(block, kDomain, INFO, "mbus_read", "Timeout beim Lesen.\n");
        return QUIET_EXPIRED;
    }
    timer->sliceMs = 1000;
    timer->wholeSeconds = -1;
    return QUIET_GO_ON;
}

/* The overall bounds of one reception, so that a babbling line cannot keep it going. */
struct Budget
{
    std::chrono::steady_clock::time_point deadline;
    int bytesLeft;
};

bool budgetSpent(TCPIoCtrl *block, const Budget &budget)
{
    if (budget.bytesLeft > 0 && std::chrono::steady_clock::now() < budget.deadline)
        return false;
    LINE_LOG(block, kDomain, WARNING, "mbus_read",
             "RX: Zeit- oder Byte-Budget der Leitung erschöpft - Abbruch.\n");
    return true;
}

/* Appends count bytes to rx as far as it stores them; len_rx counts them all. */
void appendReceived(TCPIoCtrl *block, const uint8_t *bytes, int count)
{
    MbusTelegram &telegram = block->telegram;
    const int room = MBUS_TELEGRAM_RX_STORED - telegram.len_rx;
    if (room > 0)
        memcpy(telegram.rx + telegram.len_rx, bytes, static_cast<size_t>(count < room ? count : room));
    telegram.len_rx += count;
}

/* Some lines send the master's telegram back ahead of the answer. While a reception begins with
 * the telegram just sent, those bytes are dropped; bytes that turn out to be no echo are kept. */
struct EchoFilter
{
    const uint8_t *telegram;
    int length; /* 0: nothing (more) to filter */
    int matched;
};

/* A read that brought only echo bytes. */
constexpr int kEchoOnly = -2;

/* Drops the echo from the n new bytes at chunk, which has room for echo->length bytes more; the
 * number of bytes left there. */
int dropEcho(EchoFilter *echo, uint8_t *chunk, int n)
{
    int i = 0;
    while (i < n && echo->matched < echo->length && chunk[i] == echo->telegram[echo->matched]) {
        ++i;
        ++echo->matched;
    }
    if (echo->matched < echo->length && i == n)
        return 0;
    const int kept = echo->matched < echo->length ? echo->matched : 0;
    echo->length = 0;
    memmove(chunk + kept, chunk + i, static_cast<size_t>(n - i));
    memcpy(chunk, echo->telegram, static_cast<size_t>(kept));
    return kept + n - i;
}

/* One read of the reception into buffer (capacity bytes): the bytes that count, MBUS_LINK_QUIET,
 * MBUS_LINK_CLOSED or kEchoOnly. */
int receiveChunk(MbusLink *link, EchoFilter *echo, uint8_t *buffer, int capacity, int sliceMs, Budget *budget)
{
    const int n = link->ops->receive(link, buffer, capacity - echo->length, sliceMs);
    if (n <= 0)
        return n;
    budget->bytesLeft -= n;
    if (echo->length == 0)
        return n;
    const int kept = dropEcho(echo, buffer, n);
    return kept > 0 ? kept : kEchoOnly;
}

bool isStatusByte(const MbusLink *link, const uint8_t *chunk, int count)
{
    return link->ops->stream && count == 1 && (chunk[0] == 0x01 || chunk[0] == 0x02);
}

int endOnStatusByte(TCPIoCtrl *block)
{
    return block->telegram.len_rx == 0 ? RET_ERROR_RECEIVE_MESSAGE : RET_OK;
}

/* Every answer but a data answer: a lone E5, or whatever comes until the line falls quiet. */
int receiveShort(TCPIoCtrl *block, MbusLink *link, PassTimer *timer, Budget *budget, EchoFilter *echo)
{
    uint8_t chunk[kChunkSize];
    bool started = false;
    for (;;) {
        if (budgetSpent(block, *budget))
            return RET_ERROR_RECEIVE_MESSAGE;
        LINE_LOG(block, kDomain, FINE, "mbus_read", "Warte auf Telegramm...\n");
        const int n = receiveChunk(link, echo, chunk, kChunkSize, timer->sliceMs, budget);
        if (n == kEchoOnly)
            continue;
        if (n == MBUS_LINK_CLOSED) {
            LINE_LOG(block, kDomain, ERROR, "mbus_read", "Fehler beim Lesen.\n");
            return endOnStatusByte(block);
        }
        if (n > 0) {
            if (isStatusByte(link, chunk, n))
                return endOnStatusByte(block);
            appendReceived(block, chunk, n);
            if (isLogEnabled(kDomain, FINE))
                dumpBytes(chunk, n);
            if (block->telegram.len_rx == 1 && block->telegram.rx[0] == kAck) {
                LINE_LOG(block, kDomain, INFO, "mbus_read", "RX: ACK (0xE5) wurde empfangen...\n");
                return RET_OK;
            }
            started = true;
            LINE_LOG(block, kDomain, FINE, "mbus_read", "waiting for rest of telegram...\n");
            continue;
        }
        if (started) {
            LINE_LOG(block, kDomain, INFO, "mbus_read",
                     "RX: Keine weiteren Bytes mehr gelesen - Abbruch...\n");
            return RET_ERROR_RECEIVE_MESSAGE;
        }
        const QuietEnd end = quietPass(block, timer);
        if (end == QUIET_ABORTED)
            return RET_OK;
        if (end == QUIET_EXPIRED)
            return RET_ERROR_RECEIVE_MESSAGE;
    }
}

/* Looks for a frame start 68 L L 68 in the chunk. Returns its position; otherwise -1, and the chunk
 * keeps only the bytes from a 68 too near its end to be judged (fill 0 when there is none). */
int findFrameStart(uint8_t *chunk, int *fill)
{
    for (int i = 0; i < *fill; ++i) {
        if (chunk[i] != 0x68)
            continue;
        if (i + 3 >= *fill) {
            memmove(chunk, chunk + i, static_cast<size_t>(*fill - i));
            *fill -= i;
            return -1;
        }
        if (chunk[i + 3] == 0x68 && chunk[i + 1] == chunk[i + 2])
            return i;
    }
    *fill = 0;
    return -1;
}

/* After bytes were appended: the result once the telegram's end position has arrived, else 1. */
int checkTelegramEnd(TCPIoCtrl *block, bool *warned)
{
    const MbusTelegram &telegram = block->telegram;
    if (telegram.len_rx >= MBUS_TELEGRAM_RX_STORED && !*warned) {
        *warned = true;
        LINE_LOG(block, kDomain, WARNING, "mbus_read",
                 "RX: max. Anzahl der Bytes (%d) erreicht - verwerfe den Rest.\n", MBUS_TELEGRAM_RX_STORED);
    }
    const int endAt = telegram.rx[1] + 5;
    if (telegram.len_rx <= endAt) {
        LINE_LOG(block, kDomain, FINE, "mbus_read", "waiting for rest of MBusAnswerData...\n");
        return 1;
    }
    const bool match = telegram.rx[endAt] == 0x16;
    LINE_LOG(block, kDomain, FINE, "mbus_read",
             "match = %d, nBytes = %d, vergleiche Stelle %d (%02X) mit 0x16: %s\n", match ? 1 : 0,
             telegram.len_rx, endAt, telegram.rx[endAt], match ? "true" : "false");
    if (match) {
        LINE_LOG(block, kDomain, FINE, "mbus_read", "Telegramm-Ende gefunden...\n");
        return RET_OK;
    }
    LINE_LOG(block, kDomain, INFO, "mbus_read", "erwartetes Telegramm-Ende nicht gefunden...\n");
    return RET_ERROR_RECEIVE_MESSAGE;
}

/* A data answer: a long frame, found behind any noise; its time-out counts from the last chunk. */
int receiveData(TCPIoCtrl *block, MbusLink *link, PassTimer *timer, Budget *budget, EchoFilter *echo)
{
    LINE_LOG(block, kDomain, FINE, "mbus_read", "Antwort-Typ = 0x%02X (%s)\n", block->telegram.answerType,
             getMBusAnswerTypeName(block->telegram.answerType));
    uint8_t chunk[kChunkSize];
    int fill = 0;
    bool inTelegram = false;
    bool warned = false;
    const int expired = RET_ERROR_RECEIVE_MESSAGE;
    for (;;) {
        if (budgetSpent(block, *budget))
            return block->telegram.len_rx > 0 ? RET_OK : expired;
        if (fill == 0)
            LINE_LOG(block, kDomain, FINE, "mbus_read", "Warte auf Telegramm...\n");
        const int n = receiveChunk(link, echo, chunk + fill, kChunkSize - fill, timer->sliceMs, budget);
        if (n == kEchoOnly)
            continue;
        if (n == MBUS_LINK_CLOSED) {
            LINE_LOG(block, kDomain, ERROR, "mbus_read", "Fehler beim Lesen.\n");
            return endOnStatusByte(block);
        }
        if (n <= 0) {
            const QuietEnd end = quietPass(block, timer);
            if (end == QUIET_ABORTED)
                return RET_OK;
            if (end == QUIET_EXPIRED)
                return block->telegram.len_rx > 0 ? RET_OK : expired;
            continue;
        }
        if (fill == 0 && mbusLinkLastRouterPort() == kStatusDataPort && isStatusByte(link, chunk, n))
            return endOnStatusByte(block);
        restartTimer(timer);
        LINE_LOG(block, kDomain, FINE, "mbus_read", "%d Bytes read for MBusAnswerData.\n", n);
        if (isLogEnabled(kDomain, FINE))
            dumpBytes(chunk + fill, n);
        fill += n;
        if (!inTelegram) {
            const int start = findFrameStart(chunk, &fill);
            if (start < 0)
                continue;
            LINE_LOG(block, kDomain, FINE, "mbus_read", "Telegram-Anfang gefunden an Stelle %d\n", start);
            memmove(chunk, chunk + start, static_cast<size_t>(fill - start));
            fill -= start;
            inTelegram = true;
        }
        appendReceived(block, chunk, fill);
        fill = 0;
        const int result = checkTelegramEnd(block, &warned);
        if (result <= 0)
            return result;
    }
}

/* The bus file: whatever it holds is the answer. */
int receiveFromFile(TCPIoCtrl *block, MbusLink *link)
{
    MbusTelegram &telegram = block->telegram;
    LINE_LOG(block, kDomain, INFO, "mbus_read", "RX: reading from file...\n");
    const int n = link->ops->receive(link, telegram.rx, sizeof telegram.rx, 0);
    telegram.len_rx = n > 0 ? n : 0;
    LINE_LOG(block, kDomain, INFO, "mbus_read", "RX: %d Bytes read from File-IO\n", telegram.len_rx);
    if (telegram.len_rx > 0 && isLogEnabled(kDomain, INFO))
        dumpBytes(telegram.rx, telegram.len_rx);
    return n < 0 ? RET_ERROR_RECEIVE_MESSAGE : RET_OK;
}

/* mbus_read(), dropping the echo the filter expects. */
int receiveAnswer(TCPIoCtrl *block, MbusLink *link, int timeoutMs, EchoFilter echo);

/* Waits for the answer the telegram's answer type expects (after the start wait of a TCP link);
 * MBusAnswerNone waits the transmit time only. Right after sending, the echo of the telegram sent
 * is no part of an acknowledgement or a data answer. */
void awaitAnswer(TCPIoCtrl *block, MbusLink *link, const char *function, const char *noAnswerLine,
                 bool afterSending)
{
    MbusTelegram &telegram = block->telegram;
    int waitMs = link->ops->stream ? kTcpStartWaitMs : 0;
    if (!answerWait(block, function, &waitMs))
        return;
    const bool echoPossible = afterSending && telegram.answerType != MBusAnswerTest;
    const EchoFilter echo{telegram.tx, echoPossible ? telegram.len_tx : 0, 0};
    if (receiveAnswer(block, link, waitMs, echo) != RET_OK)
        LINE_LOG(block, kDomain, INFO, function, "%s", noAnswerLine);
    else if (telegram.len_rx == 0 && telegram.answerType == MBusAnswerTest)
        noAnswerText(block, function);
}

} // namespace

const char *getMBusAnswerTypeName(int type)
{
    switch (type) {
    case MBusAnswerNone:
        return "MBusAnswerNone";
    case MBusAnswerACK:
        return "MBusAnswerACK";
    case MBusAnswerData:
        return "MBusAnswerData";
    case MBusAnswerTest:
        return "MBusAnswerTest";
    case MBusAnswerMultiACK:
        return "MBusAnswerMultiACK";
    default:
        return "<unknown type";
    }
}

int calculateTimeout(int baudrate, int byteCount)
{
    int timeout;
    if (baudrate == 2400 || baudrate == 4800)
        timeout = byteCount * 46 / 10 + 687;
    else if (baudrate == 9600 || baudrate == 19200 || baudrate == 38400)
        timeout = byteCount * 12 / 10 + 385;
    else
        timeout = byteCount * 366 / 10 + 2150;
    mbusServerLogD(kDomain, FINE, "%s: timeout = %d ms\n", __func__, timeout);
    return timeout;
}

void mbus_waitTimeout(int baudrate, int byteCount)
{
    longSleep(static_cast<uint64_t>(calculateTimeout(baudrate, byteCount)) * 1000);
}

int initMbusCommunication(void)
{
    mbusServerLogD(LogDomain::MBUS, INFO, "%s: initialisiere MBUS-Kommunikation.\n", __func__);
    sem_init(&sBusSemaphore, 0, 1);
    if (sRouterPort > 0)
        return 0;
    sSerialFd = serial_open_tty(sBusPath, sTtyNumber);
    return sSerialFd < 0 ? -1 : 0;
}

void closeMbusCommunication(void)
{
    serial_close_tty(sSerialFd, sBusPath, sTtyNumber);
    sSerialFd = -1;
    sem_destroy(&sBusSemaphore);
}

void tty_setBusPath(const char *text)
{
    if (!text)
        return;
    if (text[0] == ':') {
        int32_t port = sRouterPort;
        parseInteger(nullptr, &port, text + 1, 10);
        sRouterPort = port;
    } else {
        snprintf(sBusPath, sizeof sBusPath, "%s", text);
        sTtyNumber = firstNumber(sBusPath, sTtyNumber);
    }
    mbusServerLogD(kDomain, FINE, "%s: ***** \"%s\"   %d\n", __func__, text, sTtyNumber);
}

const char *tty_getBusPath(void)
{
    return sBusPath;
}

int tty_getTtyNumber(void)
{
    return sTtyNumber;
}

int tty_getRouterPort(void)
{
    return sRouterPort;
}

void mbus_waitSemaphore(TCPIoCtrl *block)
{
    MBUS_LOG_BLOCK(block, kLinkDomains, INFO, "Warte auf Semaphore...\n");
    while (sem_wait(&sBusSemaphore) != 0 && errno == EINTR) {
    }
    MBUS_LOG_BLOCK(block, kLinkDomains, INFO, "erhalten...\n");
    if (!block || block->targetBus != BusTypeMBus || !usesTcp(block))
        return;
    MbusParameter &job = block->mbusParameter;
    if (job.fd < 0) {
        MBUS_LOG_BLOCK(block, kLinkDomains, FINE, "Verbinde mit M-Bus-Router...\n");
        job.fd = mbus_connect(block->routerPrefix, block->telegram.baudrate, block->telegram.answerType);
        if (job.fd < 0) {
            MBUS_LOG_BLOCK(block, kLinkDomains, INFO, "could not connect to M-Bus router (port %d)\n",
                           sRouterPort);
            job.error = RET_ERROR_RECEIVE_MESSAGE;
            return;
        }
        MBUS_LOG_BLOCK(block, kLinkDomains, FINE, "verbunden...\n");
    }
    if (!mbusLinkUsesGatewayFraming(block->routerPrefix))
        return;
    static const uint8_t kLock[4] = {0xFC, 0x64, 0x64, 0xFC};
    MBUS_LOG_BLOCK(block, kLinkDomains, FINE, "Sende Lock-Telegramm %02X %02X %02X %02X...\n", kLock[0],
                   kLock[1], kLock[2], kLock[3]);
    const int exchanged = mbusLinkExchangeFourBytes(job.fd, kLock);
    if (exchanged == -1)
        MBUS_LOG_BLOCK(block, kLinkDomains, ERROR, "could not send lock telegram\n");
    else if (exchanged != 0)
        MBUS_LOG_BLOCK(block, kLinkDomains, ERROR, "could not read back lock telegram\n");
    if (exchanged != 0) {
        close(job.fd);
        job.fd = -1;
        return;
    }
    MBUS_LOG_BLOCK(block, kLinkDomains, FINE, "erhalten...\n");
}

void mbus_postSemaphore(TCPIoCtrl *block)
{
    MBUS_LOG_BLOCK(block, kLinkDomains, INFO, "Gebe Semaphore wieder frei...\n");
    if (block && block->targetBus == BusTypeMBus && usesTcp(block)) {
        if (block->mbusParameter.fd >= 0)
            close(block->mbusParameter.fd);
        block->mbusParameter.fd = -1;
    }
    sem_post(&sBusSemaphore);
}

void mbus_rxtx(TCPIoCtrl *block)
{
    MbusTelegram &telegram = block->telegram;
    MBUS_LOG_BLOCK(block, kDomain, INFO, "Sende Anfrage auf M-BUS\n");
    MbusLink link;
    if (!beginExchange(block, &link, __func__, RET_ERROR_SEND_MESSAGE))
        return;
    link.ops->prepare(&link, telegram.baudrate);
    clearReceived(block);
    const int sent = telegram.len_tx > 0 ? link.ops->send(&link, telegram.tx, telegram.len_tx) : 0;
    MBUS_LOG_BLOCK(block, kDomain, INFO, "writing telegram to %s (%d bytes)\n",
                   link.ops->wholeAnswer ? "file" : "M-Bus", sent);
    if (sentWhole(block, sent, __func__)) {
        logRequest(block, __func__);
        awaitAnswer(block, &link, __func__, "NO ANSWER\n", true);
    }
    mbusLinkClose(&link);
}

void mbus_tx(TCPIoCtrl *block)
{
    MbusTelegram &telegram = block->telegram;
    MbusLink link;
    if (!beginExchange(block, &link, __func__, RET_ERROR_SEND_MESSAGE))
        return;
    link.ops->prepare(&link, telegram.baudrate);
    const int sent =
        telegram.len_tx > 0 ? link.ops->sendTransmitOnly(&link, telegram.tx, telegram.len_tx) : 0;
    MBUS_LOG_BLOCK(block, kDomain, INFO, "writing %stelegram to M-Bus (%d bytes)\n",
                   link.ops == &mbusGatewayLinkOps ? "raw " : "", sent);
    if (sentWhole(block, sent, __func__))
        logRequest(block, __func__);
    mbusLinkClose(&link);
}

void mbus_rx(TCPIoCtrl *block)
{
    MbusTelegram &telegram = block->telegram;
    MbusLink link;
    if (!beginExchange(block, &link, __func__, RET_ERROR_RECEIVE_MESSAGE))
        return;
    /* Right after a telegram was sent (a TELEGRAM job) its answer may be waiting on the line. */
    if (link.ops->startListening(&link, telegram.baudrate, telegram.len_tx > 0) != 0) {
        MBUS_LOG_BLOCK(block, kDomain, ERROR, "could not send raw data telegram\n");
        block->mbusParameter.error = RET_ERROR_SEND_MESSAGE;
    } else {
        clearReceived(block);
        awaitAnswer(block, &link, __func__, "ERROR - NO ANSWER\n", false);
    }
    mbusLinkClose(&link);
}

namespace {

int receiveAnswer(TCPIoCtrl *block, MbusLink *link, int timeoutMs, EchoFilter echo)
{
    MbusTelegram &telegram = block->telegram;
    MBUS_LOG_BLOCK(block, kDomain, FINE, "tele->bus = \"%s\"\n", telegram.bus);
    MBUS_LOG_BLOCK(block, kDomain, FINE, "TTYS_DEF_NAME = \"%s\"\n", kTtyStem);
    if (link->ops->wholeAnswer)
        return receiveFromFile(block, link);
    telegram.len_rx = 0;
    if (link->fd < 0) {
        MBUS_LOG_BLOCK(block, kDomain, INFO, "Timeout beim Lesen.\n");
        return RET_ERROR_RECEIVE_MESSAGE;
    }
    PassTimer timer{timeoutMs < 0 ? 0 : timeoutMs, link->ops->stream, 0, 0, 0};
    restartTimer(&timer);
    /* Twice the wait, plus the time a whole stored telegram takes at the line's rate: a slow but
     * steady answer is never cut off, a line that never stops is. */
    const int budgetMs = 2 * timer.timeoutMs + calculateTimeout(telegram.baudrate, MBUS_TELEGRAM_RX_STORED) +
                         (timer.stream ? 1000 : 0);
    Budget budget{std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs),
                  MBUS_RECEIVE_BYTE_BUDGET};
    const int result = telegram.answerType == MBusAnswerData
                           ? receiveData(block, link, &timer, &budget, &echo)
                           : receiveShort(block, link, &timer, &budget, &echo);
    MBUS_LOG_BLOCK(block, kDomain, INFO, "RX: %d Bytes read in total from MBus: tele:\n", telegram.len_rx);
    const int stored = telegram.len_rx < MBUS_TELEGRAM_RX_STORED ? telegram.len_rx : MBUS_TELEGRAM_RX_STORED;
    if (stored > 0 && isLogEnabled(kDomain, INFO))
        dumpBytes(telegram.rx, stored);
    return result;
}

} // namespace

int mbus_read(TCPIoCtrl *block, MbusLink *link, int timeoutMs)
{
    return receiveAnswer(block, link, timeoutMs, EchoFilter{nullptr, 0, 0});
}

void mbus_transceiver_setDebug(bool flag)
{
    sDebug.store(flag);
    mbusServerLogD(kDomain, FINE, "%s: MBUS_DEBUG_TRANSCEIVER = \"%s\"\n", __func__, flag ? "true" : "false");
}

bool mbus_transceiver_getDebug(void)
{
    return sDebug.load();
}
