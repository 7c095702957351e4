#include "modbus_client_communication.h"
#include "modbus_template.h"
#include "modbus_value_format.h"

#include "mbus_alloc.h"
#include "mbus_client_communication.h"
#include "mbus_client_response.h"
#include "mbus_config.h"
#include "transceiver.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/*
 * Contents:
 *   1. tables: exception codes, reasons of the result codes
 *   2. the Modbus datapoint table of a block
 *   3. gateway target and unit id
 *   4. frames, the exchange with its attempts, the answer check
 *   5. GETVALS, live checks, raw telegrams
 * The register templates are read by modbus_template.cpp, the value texts made by
 * modbus_value_format.cpp.
 */

namespace {

const char *const kModule = "modbus_client_communication";

constexpr int MODBUS_DEFAULT_TCP_PORT = 502;
/* Unit id of a request whose address is an IP text without unit. */
constexpr int MODBUS_UNIT_ID_WITHOUT_UNIT = 255;
constexpr int MBAP_HEADER_LENGTH = 7;
/* Every answer that a request may take: MBAP header, function code and one more byte. */
constexpr int MODBUS_MIN_ANSWER_LENGTH = 9;
/* The data of a read answer start behind its byte count. */
constexpr int MODBUS_DATA_OFFSET = 9;
constexpr int MODBUS_ANSWER_SIZE = 1024;
constexpr int MODBUS_REQUEST_SIZE = 12;
constexpr int MODBUS_FC_GET_COMM_EVENT_COUNTER = 11;
constexpr int MODBUS_FC_ENCAPSULATED_INTERFACE = 43;
constexpr int MODBUS_MEI_READ_DEVICE_ID = 14;
constexpr int MODBUS_READ_DEVICE_ID_BASIC = 1;
constexpr uint8_t MODBUS_EXCEPTION_BIT = 0x80;
constexpr int MODBUS_MAX_GROUPS = 1024;
constexpr size_t MODBUS_DP_TEXT_MAX = 253;

/* The one process-wide transaction-id counter; its values wrap at 65536. */
std::atomic<uint16_t> sTransactionId{0};

using Clock = std::chrono::steady_clock;

/* ---- 1. Tables ------------------------------------------------------------------------------- */

struct ExceptionInfo
{
    int code;
    const char *name;   /* for log lines */
    const char *reason; /* for NACK answers */
    const char *answer; /* what the unit answered, for the log line of the request */
    const char *effect;
};

const ExceptionInfo kExceptions[] = {
    {0x01, "MODBUS_ERR_INV_FUNCTION", "ILLEGAL_FUNCTION", "ILLEGAL FUNCTION", "Funktion nicht unterstützt"},
    {0x02, "MODBUS_ERR_INV_DATA_ADDRESS", "ILLEGAL_DATA_ADDRESS", "ILLEGAL DATA ADDRESS",
     "Register nicht vorhanden"},
    {0x03, "MODBUS_ERR_INV_DATA_VALUE", "ILLEGAL_DATA_VALUE", "ILLEGAL DATA VALUE", "Anfrage ungültig"},
    {0x04, "MODBUS_ERR_SLAVE_DEV_FAIL", "SLAVE_DEVICE_FAILURE", "SLAVE DEVICE FAILURE",
     "Verarbeitung fehlgeschlagen"},
    {0x05, "MODBUS_ERR_SLAVE_ACK", "SLAVE_ACK", "ACK", "Verarbeitung dauert länger"},
    {0x06, "MODBUS_ERR_SLAVE_BUSY", "SLAVE_BUSY", "BUSY", "Verarbeitung abgelehnt"},
    {0x07, "MODBUS_ERR_SLAVE_NACK", "SLAVE_NACK", "NACK", "Verarbeitung nicht möglich"},
    {0x08, "MODBUS_ERR_MEMORY_PARITY", "MEMORY_PARITY", "MEMORY PARITY ERROR", "Speicher fehlerhaft"},
    {0x0A, "MODBUS_ERR_NO_GATEWAY_PATH", "NO_GATEWAY_PATH", "GATEWAY PATH UNAVAILABLE",
     "kein Pfad zum Zähler"},
    {0x0B, "MODBUS_ERR_GATEWAY_TARGET_RESP", "NO_GATEWAY_TARGET_RESP", "GATEWAY TARGET FAILED",
     "Zähler antwortet nicht"},
};

const ExceptionInfo *findException(int code)
{
    for (const ExceptionInfo &info : kExceptions) {
        if (info.code == code)
            return &info;
    }
    return nullptr;
}

struct ResultReason
{
    int result;
    const char *reason;
};

const ResultReason kReasons[] = {
    {RET_ERROR_DATALEN_MISMATCH, "DATA_LENGTH_MISMATCH"},
    {RET_ERROR_INSUFFICIENT_RESP, "INSUFFICIENT_RESPONSE_LENGTH"},
    {RET_ERROR_UNKNOWN_REGADDR, "ILLEGAL_DATA_ADDRESS"},
    {RET_ERROR_INV_FUNCTION_CODE, "ILLEGAL_FUNCTION"},
    {RET_ERROR_INV_TID, "TRANSACTION_ID_MISMATCH"},
    {RET_ERROR_INV_PROTOCOL_ID, "PROTOCOL_ID_MISMATCH"},
    {RET_ERROR_TOO_MANY_DP_GROUPS, "TOO_MANY_DATAPOINT_GROUPS"},
    {RET_ERROR_TOO_MANY_DP, "TOO_MANY_DATAPOINTS"},
    {RET_ERROR_INV_PRIMADDR, "AMBIGUOUS_PRIMARY_ADDRESS"},
    {RET_ERROR_INV_ARG, "SYNTAX_ERROR"},
    {RET_ERROR_TCP_CONNECTION, "NO_TCP_CONNECTION"},
    {RET_ERROR_TCP_SOCK_OPTIONS, "APPLY_SOCKET_OPTIONS_FAILED"},
    {RET_ERROR_TCP_NO_SOCK, "TCP_CREATE_SOCKET_FAILED"},
    {RET_ERROR_INV_IP_ADDRESS, "INVALID_IP_ADDRESS"},
    {RET_ERROR_FILE_NOT_FOUND, "FILE_NOT_FOUND"},
    {RET_ERROR_NULL_POINTER, "NULL_POINTER"},
    {RET_ERROR_POINTER_EXCEEDS_MEM, "POINTER_EXCEEDS_MEMORY"},
    {RET_ERROR_INSUFFICIENT_MEM, "INSUFFICIENT_MEMORY"},
    /* A refused template name names no file; the word is the parser's for a bad template name. */
    {RET_ERROR_INV_TEMPLATENAME, "TEMPLATE_NAME_AMBIGUOUS_OR_MISSING"},
};

const char *reasonOf(int result)
{
    for (const ResultReason &entry : kReasons) {
        if (entry.result == result)
            return entry.reason;
    }
    return "NO_ANSWER";
}

int clientIndex(const TCPIoCtrl *block)
{
    return block->clientIndex.load();
}

/* ---- 2. The Modbus datapoint table of a block --------------------------------------------------- */

char *copyDatapointText(TCPIoCtrl *block, const char *text)
{
    const char *source = text ? text : "";
    const size_t length = strnlen(source, MODBUS_DP_TEXT_MAX);
    char *copy = static_cast<char *>(
        myAlloc(length + 1, kModule, __LINE__, blockThreadName(block), "saveDatapointInfoByUnitID"));
    if (!copy)
        return nullptr;
    memcpy(copy, source, length);
    copy[length] = '\0';
    return copy;
}

void releaseText(TCPIoCtrl *block, char **text, const char *function)
{
    myFree(*text, kModule, __LINE__, blockThreadName(block), function);
    *text = nullptr;
}

/* ---- 3. Gateway target and unit id --------------------------------------------------------------- */

struct GatewayTarget
{
    char ip[MBUS_ADDRESS_TEXT_SIZE];
    int port;
    int unitId; /* -1 when the address text names none */
    struct sockaddr_in address;
};

/* A text of at most nine decimal digits and nothing else, or -1. */
int strictNumber(const char *text, size_t length)
{
    if (length == 0 || length > 9)
        return -1;
    int value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (!isdigit(static_cast<unsigned char>(text[i])))
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

/*
 * The gateway of the block's request: the configured one, or routerPrefix as ip[:port[:unit]]. A
 * port of 1 to 65535 is taken, any other number gives 502; a port or unit part that is not a
 * number, or a unit above 255, is refused with RET_ERROR_INV_IP_ADDRESS.
 */
int parseAddressText(const TCPIoCtrl *block, GatewayTarget *target)
{
    target->unitId = -1;
    const char *text = block->routerPrefix;
    const size_t length = strnlen(text, sizeof block->routerPrefix);
    if (length == 0) {
        snprintf(target->ip, sizeof target->ip, "%s", mbusServerMODBUSGatewayIp);
        target->port = mbusServerMODBUSGatewayPort;
        return target->port >= 1 && target->port <= 65535 ? RET_OK : RET_ERROR_INV_IP_PORT;
    }
    const char *colon = static_cast<const char *>(memchr(text, ':', length));
    const size_t ipLength = colon ? static_cast<size_t>(colon - text) : length;
    snprintf(target->ip, sizeof target->ip, "%.*s", static_cast<int>(ipLength), text);
    target->port = MODBUS_DEFAULT_TCP_PORT;
    if (!colon)
        return RET_OK;
    const char *portText = colon + 1;
    const size_t rest = length - ipLength - 1;
    const char *second = static_cast<const char *>(memchr(portText, ':', rest));
    const size_t portLength = second ? static_cast<size_t>(second - portText) : rest;
    const int port = strictNumber(portText, portLength);
    if (port < 0)
        return RET_ERROR_INV_IP_ADDRESS;
    target->port = port >= 1 && port <= 65535 ? port : MODBUS_DEFAULT_TCP_PORT;
    if (!second)
        return RET_OK;
    const int unit = strictNumber(second + 1, rest - portLength - 1);
    if (unit < 0 || unit > 255)
        return RET_ERROR_INV_IP_ADDRESS;
    target->unitId = unit;
    return RET_OK;
}

/* The target with its socket address; an address that is no dotted IPv4 address is refused with
 * RET_ERROR_INV_IP_ADDRESS, a configured port outside 1 to 65535 with RET_ERROR_INV_IP_PORT. */
int parseGatewayTarget(const TCPIoCtrl *block, GatewayTarget *target)
{
    const int result = parseAddressText(block, target);
    if (result != RET_OK)
        return result;
    memset(&target->address, 0, sizeof target->address);
    target->address.sin_family = AF_INET;
    target->address.sin_port = htons(static_cast<uint16_t>(target->port));
    return inet_pton(AF_INET, target->ip, &target->address.sin_addr) == 1 ? RET_OK : RET_ERROR_INV_IP_ADDRESS;
}

int requestUnitId(const TCPIoCtrl *block, const GatewayTarget &target)
{
    if (target.unitId >= 0)
        return target.unitId;
    if (block->primAdr >= 0 && block->primAdr <= 255)
        return block->primAdr;
    return MODBUS_UNIT_ID_WITHOUT_UNIT;
}

int parseTarget(TCPIoCtrl *block, GatewayTarget *target)
{
    const int result = parseGatewayTarget(block, target);
    if (result == RET_ERROR_INV_IP_PORT)
        mbusServerLogD(LogDomain::MODBUS, ERROR, "%s: Ungültiger Port %d des Modbus-Gateways.\n", __func__,
                       target->port);
    else if (result != RET_OK)
        mbusServerLogD(LogDomain::MODBUS, ERROR, "%s: Ungültige IP-Adresse %.32s.\n", __func__,
                       block->routerPrefix[0] ? block->routerPrefix : target->ip);
    return result;
}

/* ---- 4. Frames, the exchange, the answer check ------------------------------------------------- */

void putWord(uint8_t *at, int value)
{
    at[0] = static_cast<uint8_t>((value >> 8) & 0xFF);
    at[1] = static_cast<uint8_t>(value & 0xFF);
}

int wordAt(const uint8_t *at)
{
    return (at[0] << 8) | at[1];
}

/*
 * Writes the request frame (MBAP header, then the PDU) into frame (MODBUS_REQUEST_SIZE bytes) and
 * returns its length: functions 1 to 4 with first item address and item count, 11 alone, 43 with
 * MEI type and read device id code. Other functions and fields outside 16 bits give
 * RET_ERROR_INV_ARG. The address comes from template numbers and may lie far outside 16 bits.
 */
int prepareModbusTelegram(uint8_t *frame, uint16_t transactionId, int unitId, int function, int64_t first,
                          int second)
{
    putWord(frame, transactionId);
    putWord(frame + 2, 0);
    frame[6] = static_cast<uint8_t>(unitId);
    frame[7] = static_cast<uint8_t>(function);
    if (function >= 1 && function <= 4) {
        if (first < 0 || first > 0xFFFF || second < 1 || second > 0xFFFF) {
            mbusServerLogD(LogDomain::MODBUS, ERROR,
                           "%s: FEHLER: Adresse %" PRId64
                           " oder Anzahl %d liegt außerhalb des Modbus-Bereichs.\n",
                           __func__, first, second);
            return RET_ERROR_INV_ARG;
        }
        putWord(frame + 4, 6);
        putWord(frame + 8, static_cast<int>(first));
        putWord(frame + 10, second);
        return 12;
    }
    if (function == MODBUS_FC_GET_COMM_EVENT_COUNTER) {
        putWord(frame + 4, 2);
        return 8;
    }
    if (function == MODBUS_FC_ENCAPSULATED_INTERFACE) {
        putWord(frame + 4, 5);
        frame[8] = static_cast<uint8_t>(first & 0xFF);
        frame[9] = static_cast<uint8_t>(second);
        frame[10] = 0;
        return 11;
    }
    mbusServerLogD(LogDomain::MODBUS, ERROR, "%s: FEHLER: Modbus-Funktions-Code %d wird nicht unterstützt.\n",
                   __func__, function);
    return RET_ERROR_INV_ARG;
}

/* One request and the room for its answer; received, answered, closedByPeer and surplus are
 * results of the exchange. */
struct Exchange
{
    const uint8_t *request;
    int requestLength;
    uint8_t *answer;
    int capacity;
    int received = 0;
    bool answered = false;     /* at least one answer byte came: the exchange is not repeated */
    bool closedByPeer = false; /* the gateway closed or reset the connection before the answer was whole */
    bool surplus = false;      /* bytes came behind the answer: the connection is not used again */
};

/*
 * The gateway connection of one command: its first exchange opens it, the exchanges after it use
 * it again, and it is closed after a failed exchange (a late answer must never meet the next
 * request) and when the command ends. Owned by the thread that runs the command.
 */
struct GatewayLink
{
    int fd = -1;
};

void closeLink(GatewayLink *link)
{
    if (link->fd < 0)
        return;
    close(link->fd);
    link->fd = -1;
}

int receiveTimeoutSeconds()
{
    return mbusServerMODBUSGatewayReceiveTimeout > 0 ? mbusServerMODBUSGatewayReceiveTimeout : 1;
}

/* Reads what comes into buffer (capacity bytes) until it holds at least want bytes, the peer closes
 * or fails (*closed set), or the deadline passes; returns the bytes it holds. */
int receiveUntil(int fd, uint8_t *buffer, int have, int want, int capacity, Clock::time_point deadline,
                 bool *closed)
{
    while (have < want) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        struct pollfd readable
        {
            fd, POLLIN, 0
        };
        const int ready = poll(&readable, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const ssize_t n = recv(fd, buffer + have, static_cast<size_t>(capacity - have), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            *closed = true;
            break;
        }
        have += static_cast<int>(n);
    }
    return have;
}

bool sendAll(int fd, const uint8_t *data, int length)
{
    int sent = 0;
    while (sent < length) {
        const ssize_t n = send(fd, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<int>(n);
    }
    return true;
}

/* Reads the answer whole: the MBAP header, then the length it announces. Only one request is
 * outstanding, so whatever arrives belongs to its answer or to nothing. */
int receiveAnswer(int fd, Exchange *exchange, Clock::time_point deadline)
{
    uint8_t *answer = exchange->answer;
    const int capacity = exchange->capacity;
    int have = receiveUntil(fd, answer, 0, MBAP_HEADER_LENGTH, capacity, deadline, &exchange->closedByPeer);
    exchange->answered = have > 0;
    if (have == 0) {
        mbusServerLogD(LogDomain::MODBUS, WARNING, "%s: Keine Antwort von Modbus erhalten.\n", __func__);
        return RET_ERROR_RECEIVE_MESSAGE;
    }
    int expected = MBAP_HEADER_LENGTH;
    if (have >= MBAP_HEADER_LENGTH) {
        /* The MBAP length counts the unit id and the PDU: the frame has 6 bytes more. */
        expected = 6 + wordAt(answer + 4);
        if (expected > capacity) {
            mbusServerLogD(LogDomain::MODBUS, ERROR,
                           "%s: Modbus kündigt %d Bytes an, höchstens %d erlaubt.\n", __func__, expected,
                           capacity);
            return RET_ERROR_DATALEN_MISMATCH;
        }
        have = receiveUntil(fd, answer, have, expected, capacity, deadline, &exchange->closedByPeer);
    }
    exchange->received = have < expected ? have : expected;
    exchange->surplus = have > expected;
    if (have < expected || have < MODBUS_MIN_ANSWER_LENGTH) {
        mbusServerLogD(LogDomain::MODBUS, ERROR, "%s: Zu wenige Bytes von Modbus empfangen: %d.\n", __func__,
                       have);
        return RET_ERROR_DATALEN_MISMATCH;
    }
    if (exchange->surplus)
        mbusServerLogD(
            LogDomain::MODBUS, WARNING,
            "%s: %d Bytes hinter der Antwort von Modbus empfangen - Verbindung wird geschlossen.\n", __func__,
            have - expected);
    return RET_OK;
}

/* A connection to the target with the gateway time-out as send and receive time-out. */
int openLink(GatewayLink *link, const GatewayTarget &target)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        mbusServerLogD(LogDomain::MODBUS, ERROR, "%s: Konnte Socket nicht öffnen.\n", __func__);
        return RET_ERROR_TCP_NO_SOCK;
    }
    const struct timeval timeout = {receiveTimeoutSeconds(), 0};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        close(fd);
        mbusServerLogD(LogDomain::MODBUS, ERROR, "%s: Konnte Socket-Optionen nicht setzen.\n", __func__);
        return RET_ERROR_TCP_SOCK_OPTIONS;
    }
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(&target.address), sizeof target.address) != 0) {
        close(fd);
        mbusServerLogD(LogDomain::MODBUS, ERROR, "%s: Konnte Verbindung zum Modbus-Router nicht aufbauen.\n",
                       __func__);
        return RET_ERROR_TCP_CONNECTION;
    }
    link->fd = fd;
    return RET_OK;
}

/* Sends the request on the open link and reads its answer, within the gateway time-out. */
int talkToGateway(const GatewayLink &link, Exchange *exchange)
{
    exchange->received = 0;
    exchange->answered = false;
    exchange->closedByPeer = false;
    exchange->surplus = false;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(receiveTimeoutSeconds());
    if (!sendAll(link.fd, exchange->request, exchange->requestLength)) {
        exchange->closedByPeer = errno == EPIPE || errno == ECONNRESET;
        mbusServerLogD(LogDomain::MODBUS, ERROR, "%s: Konnte Anfrage nicht an Modbus senden.\n", __func__);
        return RET_ERROR_SEND_MESSAGE;
    }
    return receiveAnswer(link.fd, exchange, deadline);
}

/*
 * One request on the command's link, opened when it is not. A gateway may close a kept connection
 * at any time; when it had done so before answering, the request is sent once more on a new
 * connection, without counting as an attempt. After a failure the link is closed.
 */
int getModbusCounterDataViaIP(GatewayLink *link, const GatewayTarget &target, Exchange *exchange)
{
    const bool kept = link->fd >= 0;
    int result = kept ? RET_OK : openLink(link, target);
    if (result == RET_OK)
        result = talkToGateway(*link, exchange);
    if (result != RET_OK && kept && exchange->closedByPeer && !exchange->answered) {
        mbusServerLogD(LogDomain::MODBUS, INFO,
                       "%s: Modbus-Router hat die Verbindung geschlossen - wiederhole die Anfrage über eine "
                       "neue Verbindung.\n",
                       __func__);
        closeLink(link);
        result = openLink(link, target);
        if (result == RET_OK)
            result = talkToGateway(*link, exchange);
    }
    if (result != RET_OK || exchange->surplus)
        closeLink(link);
    return result;
}

void sleepMilliseconds(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    struct timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int64_t configuredAttempts()
{
    return mbusServerMODBUSGatewaySendRetries > 0 ? int64_t{mbusServerMODBUSGatewaySendRetries} + 1 : 1;
}

/* The exchange, repeated while it got no answer at all, attempts times in all, the retry delay
 * apart. */
int exchangeWithAttempts(TCPIoCtrl *block, GatewayLink *link, const GatewayTarget &target, Exchange *exchange,
                         int64_t attempts)
{
    int result = RET_ERROR_NO_ANSWER;
    for (int64_t attempt = 1; attempt <= attempts; ++attempt) {
        result = getModbusCounterDataViaIP(link, target, exchange);
        mbusServerLogD(LogDomain::MODBUS, result == RET_OK ? FINE : WARNING,
                       "%s->%s(%d): Kommunikationsversuch %" PRId64 " war %s.\n", blockThreadName(block),
                       __func__, clientIndex(block), attempt,
                       result == RET_OK ? "erfolgreich" : "NICHT erfolgreich");
        if (result == RET_OK || exchange->answered)
            return result;
        if (attempt < attempts) {
            mbusServerLogD(
                LogDomain::MODBUS, NOTICE, "%s->%s(%d): Führe erneuten Sendeversuch nach %d ms durch...\n",
                blockThreadName(block), __func__, clientIndex(block), mbusServerMODBUSGatewaySendRetryDelay);
            sleepMilliseconds(mbusServerMODBUSGatewaySendRetryDelay);
        }
    }
    return result;
}

/*
 * Checks a whole answer (at least MODBUS_MIN_ANSWER_LENGTH bytes) against its request: ids, unit,
 * function code, exception, MBAP length and, for functions 1 to 4, that the byte count stays
 * within the bytes received. An exception leaves its code in the block.
 */
int decodeCounterResponse(TCPIoCtrl *block, const uint8_t *request, const uint8_t *answer, int received)
{
    if (wordAt(answer) != wordAt(request)) {
        mbusServerLogD(LogDomain::MODBUS, ERROR,
                       "%s: Transaktions-ID 0x%04X passt nicht zur Anfrage (0x%04X).\n", __func__,
                       wordAt(answer), wordAt(request));
        return RET_ERROR_INV_TID;
    }
    if (wordAt(answer + 2) != wordAt(request + 2)) {
        mbusServerLogD(LogDomain::MODBUS, ERROR, "%s: Protokoll-ID 0x%04X passt nicht zur Anfrage.\n",
                       __func__, wordAt(answer + 2));
        return RET_ERROR_INV_PROTOCOL_ID;
    }
    if (answer[6] != request[6]) {
        mbusServerLogD(LogDomain::MODBUS, ERROR, "%s: Unit-ID %d passt nicht zur Anfrage (%d).\n", __func__,
                       answer[6], request[6]);
        return RET_ERROR_INV_PRIMADDR;
    }
    const uint8_t function = request[7];
    if (answer[7] == (function | MODBUS_EXCEPTION_BIT)) {
        block->modbusExceptionCode = answer[8];
        mbusServerLogD(LogDomain::MODBUS, WARNING, "%s: Ausnahme-Code 0x%02X (%s) vom Modbus erhalten.\n",
                       __func__, answer[8], getModbusExceptionCodeText(answer[8]));
        return RET_ERROR_FROM_BUS;
    }
    if (answer[7] != function) {
        mbusServerLogD(LogDomain::MODBUS, ERROR, "%s: Funktions-Code %d passt nicht zur Anfrage (%d).\n",
                       __func__, answer[7], function);
        return RET_ERROR_INV_FUNCTION_CODE;
    }
    if (wordAt(answer + 4) < 4) {
        mbusServerLogD(LogDomain::MODBUS, ERROR, "%s: Antwortlänge %d ist zu kurz.\n", __func__,
                       wordAt(answer + 4));
        return RET_ERROR_INSUFFICIENT_RESP;
    }
    if (function >= 1 && function <= 4 && MODBUS_DATA_OFFSET + answer[8] > received) {
        mbusServerLogD(LogDomain::MODBUS, ERROR,
                       "%s: Zu wenige Bytes von Modbus empfangen: %d (angekündigt %d).\n", __func__, received,
                       MODBUS_DATA_OFFSET + answer[8]);
        return RET_ERROR_DATALEN_MISMATCH;
    }
    return RET_OK;
}

/* One request on the command's link with the configured attempts and its checked answer in answer
 * (MODBUS_ANSWER_SIZE bytes). Called with the bus semaphore held. */
int requestItems(TCPIoCtrl *block, GatewayLink *link, const GatewayTarget &target, int function,
                 int64_t first, int second, uint8_t *answer, int *received)
{
    uint8_t request[MODBUS_REQUEST_SIZE];
    const int length = prepareModbusTelegram(request, getTransactionID(), requestUnitId(block, target),
                                             function, first, second);
    *received = 0;
    if (length < 0)
        return length;
    Exchange exchange{request, length, answer, MODBUS_ANSWER_SIZE};
    int result = exchangeWithAttempts(block, link, target, &exchange, configuredAttempts());
    *received = exchange.received;
    if (result == RET_OK)
        result = decodeCounterResponse(block, request, answer, exchange.received);
    return result;
}

/* One request under the bus semaphore to the block's gateway, on a connection of its own. */
int requestUnderSemaphore(TCPIoCtrl *block, int function, int first, int second)
{
    GatewayTarget target{};
    int result = parseTarget(block, &target);
    if (result != RET_OK)
        return result;
    uint8_t answer[MODBUS_ANSWER_SIZE];
    int received = 0;
    GatewayLink link;
    mbus_waitSemaphore(block);
    result = requestItems(block, &link, target, function, first, second, answer, &received);
    closeLink(&link);
    mbus_postSemaphore(block);
    return result;
}

/* ---- 5. GETVALS, live checks, raw telegrams ------------------------------------------------------ */

/* How many requested registers each TX group holds (by group index), for the interval mode. */
struct GroupCounts
{
    int used;
    int index[MODBUS_MAX_GROUPS];
    int count[MODBUS_MAX_GROUPS];
};

int countOf(const GroupCounts &counts, int index)
{
    for (int i = 0; i < counts.used; ++i) {
        if (counts.index[i] == index)
            return counts.count[i];
    }
    return 0;
}

/* Registers without a group are passed over here; the read in order reports them. */
int countGroupMembers(TCPIoCtrl *block, const ModbusTemplate &tpl, int registers, GroupCounts *counts)
{
    counts->used = 0;
    for (int r = 0; r < registers; ++r) {
        int index = 0;
        ModbusRequestGroup group{};
        if (findModbusTxGroup(tpl, block->registerList[r], false, &index, &group) != RET_OK)
            continue;
        int i = 0;
        while (i < counts->used && counts->index[i] != index)
            ++i;
        if (i == counts->used) {
            if (counts->used == MODBUS_MAX_GROUPS) {
                mbusServerLogD(LogDomain::MODBUS, ERROR,
                               "%s->%s(%d): FEHLER: Mehr als %d Datenpunkt-Gruppen angefragt.\n",
                               blockThreadName(block), __func__, clientIndex(block), MODBUS_MAX_GROUPS);
                return RET_ERROR_TOO_MANY_DP_GROUPS;
            }
            counts->index[i] = index;
            counts->count[i] = 0;
            counts->used++;
        }
        counts->count[i]++;
    }
    return RET_OK;
}

/* The answer of the group read last; index -1 when there is none. */
struct GroupAnswer
{
    int index;
    int received;
    uint8_t bytes[MODBUS_ANSWER_SIZE];
};

/* One GETVALS: template, gateway and its link, unit id, interval counts and the answer buffers
 * (about 10 KB on the stack of the client thread, which has 256 KB). */
struct RegisterRead
{
    const ModbusTemplate *tpl;
    GatewayTarget target;
    GatewayLink link;
    int unitId;
    bool intervals;
    GroupCounts counts;
    GroupAnswer group;
    uint8_t single[MODBUS_ANSWER_SIZE];
};

/* Items of a single-datapoint request: registers by the format's width for functions 3 and 4,
 * bits for functions 1 and 2. */
int itemCount(int function, int width)
{
    if (function >= 3)
        return width < 16 ? 1 : width / 16;
    return width > 0 ? width : 1;
}

/* The datapoint's bytes from the answer of its whole group; the group is read when it is not the
 * one read last. */
int readFromGroup(TCPIoCtrl *block, RegisterRead *read, int index, const ModbusRequestGroup &group,
                  int registerNumber, int width, const uint8_t **data, int *length)
{
    GroupAnswer &answer = read->group;
    if (answer.index != index) {
        answer.index = -1;
        const int result = requestItems(block, &read->link, read->target, group.function,
                                        modbusProtocolAddress(*read->tpl, group.start), group.length,
                                        answer.bytes, &answer.received);
        if (result != RET_OK)
            return result;
        answer.index = index;
    }
    const int64_t offset = 2 * (int64_t{registerNumber} - group.start);
    const int size = width >= 17 ? width / 8 : 2;
    if (offset + size > answer.bytes[8]) {
        mbusServerLogD(LogDomain::MODBUS, ERROR,
                       "%s: FEHLER: Register-%d liegt außerhalb der %d Datenbytes der Antwort.\n", __func__,
                       registerNumber, answer.bytes[8]);
        return RET_ERROR_DATALEN_MISMATCH;
    }
    *data = answer.bytes + MODBUS_DATA_OFFSET + offset;
    *length = size;
    return RET_OK;
}

int readSingle(TCPIoCtrl *block, RegisterRead *read, int function, int registerNumber, int width,
               const uint8_t **data, int *length)
{
    int received = 0;
    const int result = requestItems(block, &read->link, read->target, function,
                                    modbusProtocolAddress(*read->tpl, registerNumber),
                                    itemCount(function, width), read->single, &received);
    if (result != RET_OK)
        return result;
    *data = read->single + MODBUS_DATA_OFFSET;
    *length = read->single[8];
    return RET_OK;
}

int readRegister(TCPIoCtrl *block, RegisterRead *read, int registerNumber)
{
    int index = 0;
    ModbusRequestGroup group{};
    ModbusRxEntry entry{};
    int result = findModbusTxGroup(*read->tpl, registerNumber, true, &index, &group);
    if (result == RET_OK)
        result = findModbusRxEntry(*read->tpl, registerNumber, &entry);
    if (result != RET_OK)
        return result;
    const int width = getNoBitsPerItem(entry.format);
    const uint8_t *data = nullptr;
    int length = 0;
    if (read->intervals && countOf(read->counts, index) > 1)
        result = readFromGroup(block, read, index, group, registerNumber, width, &data, &length);
    else
        result = readSingle(block, read, group.function, registerNumber, width, &data, &length);
    if (result != RET_OK)
        return result;
    char value[MODBUS_VALUE_TEXT_SIZE];
    result = reFormatValue(data, length, entry.format, value, sizeof value);
    if (result != RET_OK)
        return result;
    return saveDatapointInfoByUnitID(block, read->unitId, registerNumber, entry.description, value,
                                     entry.unit);
}

/* Reads the requested registers in order; the first fault ends the request. */
int readRegisters(TCPIoCtrl *block, RegisterRead *read)
{
    const int registers = block->registerCount < 0                         ? 0
                          : block->registerCount > MBUS_REGISTER_LIST_SIZE ? MBUS_REGISTER_LIST_SIZE
                                                                           : block->registerCount;
    mbusServerLogD(LogDomain::MODBUS, INFO, "%s->%s(%d): Frage %d Datenpunkte ab...\n",
                   blockThreadName(block), __func__, clientIndex(block), registers);
    read->group.index = -1;
    if (read->intervals) {
        const int result = countGroupMembers(block, *read->tpl, registers, &read->counts);
        if (result != RET_OK)
            return result;
    }
    for (int r = 0; r < registers; ++r) {
        const int result = readRegister(block, read, block->registerList[r]);
        if (result == RET_ERROR_FROM_BUS)
            mbusServerLogD(LogDomain::MODBUS, WARNING, "%s->%s(%d): Behandle Ausnahme vom Bus: 0x%02X.\n",
                           blockThreadName(block), __func__, clientIndex(block), block->modbusExceptionCode);
        if (result != RET_OK)
            return result;
    }
    return RET_OK;
}

/* Adds the one "<REASON>" answer argument of a failed request. */
void handleModbusException(TCPIoCtrl *block, int result)
{
    char reason[96];
    snprintf(reason, sizeof reason, "%s", reasonOf(result));
    if (result == RET_ERROR_FROM_BUS) {
        const int code = block->modbusExceptionCode;
        const ExceptionInfo *info = findException(code);
        if (info) {
            snprintf(reason, sizeof reason, "%s", info->reason);
            mbusServerLogD(LogDomain::MODBUS, WARNING,
                           "%s->%s(%d): %s vom Slave-Device mit Unit-ID %d erhalten - %s.\n",
                           blockThreadName(block), __func__, clientIndex(block), info->answer,
                           getModbusRequestUnitID(block), info->effect);
        } else {
            snprintf(reason, sizeof reason, "%s - unbekannter Ausnahme-Code 0x%02X vom Modbus erhalten.",
                     "COMMON_ERROR", code);
            mbusServerLogD(
                LogDomain::MODBUS, WARNING,
                "%s->%s(%d): Unbekannter Ausnahme-Code 0x%02X vom Slave-Device mit Unit-ID %d erhalten.\n",
                blockThreadName(block), __func__, clientIndex(block), code, getModbusRequestUnitID(block));
        }
    }
    addClientResponseArg(block, "<REASON>", reason, BusDataTypeString);
}

int finishRequest(TCPIoCtrl *block, int result)
{
    if (result != RET_OK)
        handleModbusException(block, result);
    return result;
}

/* Copies the command's byte list into the transmit buffer. */
int prepareRawTelegram(TCPIoCtrl *block)
{
    if (block->telegramType != BusTelegramTypeRaw && block->telegramType != BusTelegramTypeModbus) {
        mbusServerLogD(LogDomain::MODBUS, ERROR,
                       "%s->%s(%d): FEHLER: Telegrammtyp %d wird für Modbus nicht unterstützt.\n",
                       blockThreadName(block), __func__, clientIndex(block),
                       static_cast<int>(block->telegramType));
        return RET_ERROR_INV_ARG;
    }
    const int count = block->byteCount;
    if (count < MBAP_HEADER_LENGTH + 1 || count > MBUS_BYTE_LIST_SIZE) {
        mbusServerLogD(
            LogDomain::MODBUS, ERROR,
            "%s->%s(%d): FEHLER: Roh-Telegramm mit %d Bytes ist kein vollständiges Modbus-Telegramm.\n",
            blockThreadName(block), __func__, clientIndex(block), count);
        return RET_ERROR_INV_ARG;
    }
    for (int i = 0; i < count; ++i) {
        const int value = block->byteList[i];
        if (value < 0 || value > 0xFF) {
            mbusServerLogD(LogDomain::MODBUS, ERROR,
                           "%s->%s(%d): FEHLER: Byte %d des Roh-Telegramms ist ungültig: %d.\n",
                           blockThreadName(block), __func__, clientIndex(block), i, value);
            return RET_ERROR_INV_ARG;
        }
        block->telegram.tx[i] = static_cast<uint8_t>(value);
    }
    block->telegram.len_tx = count;
    return RET_OK;
}

} // namespace

/* ---- Interfaces ------------------------------------------------------------------------------------ */

void initModbusCommunication(void)
{
    snprintf(mbusServerMODBUSGatewayIp, sizeof mbusServerMODBUSGatewayIp, "%s", "127.0.0.1");
    snprintf(mbusServerMODBUSTemplateRoot, sizeof mbusServerMODBUSTemplateRoot, "%s",
             "/var/opt/etc/modbus/templates/");
}

void initModbusDatapointInfo(TCPIoCtrl *block)
{
    memset(&block->modbusDatapointInfo, 0, sizeof block->modbusDatapointInfo);
    block->modbusDatapointInfo.unitIdNotSet = 1;
}

void eraseModbusDatapointInfo(TCPIoCtrl *block)
{
    ModbusDatapointInfo &table = block->modbusDatapointInfo;
    if (table.unitIdNotSet)
        return;
    for (int i = 0; i < table.count && i < MODBUS_DATAPOINT_PLACES; ++i) {
        releaseText(block, &table.descriptor[i], __func__);
        releaseText(block, &table.value[i], __func__);
        releaseText(block, &table.unit[i], __func__);
    }
    table.count = 0;
    table.unitIdNotSet = 1;
}

int saveDatapointInfoByUnitID(TCPIoCtrl *block, int unitId, int registerNumber, const char *descriptor,
                              const char *value, const char *unit)
{
    ModbusDatapointInfo &table = block->modbusDatapointInfo;
    const bool otherUnit = unitId < 0 || unitId > 255 || (!table.unitIdNotSet && table.unitId != unitId);
    if (otherUnit) {
        mbusServerLogD(LogDomain::MODBUS, ERROR,
                       "%s->%s(%d): Unpassende Unit-ID %d für neuen Datenpunkt (aktuell gespeichert: %d).\n",
                       blockThreadName(block), __func__, clientIndex(block), unitId, table.unitId);
        return RET_ERROR_INV_PRIMADDR;
    }
    if (table.unitIdNotSet) {
        table.unitIdNotSet = 0;
        table.unitId = static_cast<uint8_t>(unitId);
        table.count = 0;
        mbusServerLogD(LogDomain::MODBUS, INFO, "%s->%s(%d): NEUE Unit-ID: %d.\n", blockThreadName(block),
                       __func__, clientIndex(block), unitId);
    }
    if (table.count >= MODBUS_MAX_DATAPOINTS) {
        mbusServerLogD(LogDomain::MODBUS, ERROR, "%s->%s(%d): Zu viele Datenpunkte für Unit-ID %d.\n",
                       blockThreadName(block), __func__, clientIndex(block), unitId);
        return RET_ERROR_TOO_MANY_DP;
    }
    const int place = table.count;
    table.descriptor[place] = copyDatapointText(block, descriptor);
    table.value[place] = copyDatapointText(block, value);
    table.unit[place] = copyDatapointText(block, unit);
    if (!table.descriptor[place] || !table.value[place] || !table.unit[place]) {
        releaseText(block, &table.descriptor[place], __func__);
        releaseText(block, &table.value[place], __func__);
        releaseText(block, &table.unit[place], __func__);
        mbusServerLogD(LogDomain::MODBUS, ERROR, "%s->%s(%d): Ungenügend Speicher für Datenpunkt.\n",
                       blockThreadName(block), __func__, clientIndex(block));
        return RET_ERROR_INSUFFICIENT_MEM;
    }
    table.registerNumber[place] = registerNumber;
    table.count++;
    mbusServerLogD(LogDomain::MODBUS, FINE, "%s->%s(%d): Register %d = \"%s\" %s (%s).\n",
                   blockThreadName(block), __func__, clientIndex(block), registerNumber, table.value[place],
                   table.unit[place], table.descriptor[place]);
    return RET_OK;
}

int getDatapointInfoByUnitID(TCPIoCtrl *block, int unitId, ModbusDatapointInfo **info)
{
    if (!info)
        return RET_ERROR_NULL_POINTER;
    ModbusDatapointInfo &table = block->modbusDatapointInfo;
    if (table.unitIdNotSet || table.unitId != unitId)
        return RET_ERROR_INV_PRIMADDR;
    *info = &table;
    return RET_OK;
}

int getModbusRequestUnitID(const TCPIoCtrl *block)
{
    GatewayTarget target{};
    if (parseAddressText(block, &target) == RET_ERROR_INV_IP_ADDRESS)
        return -1;
    return requestUnitId(block, target);
}

int sendModbusRequest(TCPIoCtrl *block)
{
    block->modbusExceptionCode = 0;
    eraseModbusDatapointInfo(block);
    ModbusTemplate tpl{};
    RegisterRead read{};
    int result = loadModbusTemplate(block, true, &tpl);
    if (result == RET_OK)
        result = parseTarget(block, &read.target);
    if (result == RET_OK) {
        read.tpl = &tpl;
        read.unitId = requestUnitId(block, read.target);
        read.intervals = mbusServerMODBUSReadCompleteRegisterInterval;
        mbus_waitSemaphore(block);
        result = readRegisters(block, &read);
        closeLink(&read.link);
        mbus_postSemaphore(block);
    }
    releaseModbusTemplate(&tpl);
    return finishRequest(block, result);
}

int sendModbusLiveCheckRequest(TCPIoCtrl *block)
{
    block->modbusExceptionCode = 0;
    if (block->templateName[0] == '\0') {
        mbusServerLogD(LogDomain::MODBUS, INFO,
                       "%s->%s(%d): Kein Template angegeben - Lebenszeichen über Geräte-Identifikation.\n",
                       blockThreadName(block), __func__, clientIndex(block));
        return sendModbusEncapsulatedInterfaceTransportRequest(block);
    }
    ModbusTemplate tpl{};
    ModbusRequestGroup group{};
    bool found = false;
    int result = loadModbusTemplate(block, false, &tpl);
    if (result == RET_OK)
        result = findModbusLiveCheckGroup(block, tpl, &found, &group);
    releaseModbusTemplate(&tpl);
    if (result != RET_OK)
        return finishRequest(block, result);
    if (!found) {
        mbusServerLogD(LogDomain::MODBUS, INFO,
                       "%s->%s(%d): Template ohne LC-Parameter - Lebenszeichen über Geräte-Identifikation.\n",
                       blockThreadName(block), __func__, clientIndex(block));
        return sendModbusEncapsulatedInterfaceTransportRequest(block);
    }
    /* The live-check register is sent as written, not reduced by "AddressBase". */
    return finishRequest(block, requestUnderSemaphore(block, group.function, group.start, 1));
}

int sendModbusGetCommEventCounterRequest(TCPIoCtrl *block)
{
    block->modbusExceptionCode = 0;
    return finishRequest(block, requestUnderSemaphore(block, MODBUS_FC_GET_COMM_EVENT_COUNTER, 0, 0));
}

int sendModbusEncapsulatedInterfaceTransportRequest(TCPIoCtrl *block)
{
    block->modbusExceptionCode = 0;
    return finishRequest(block,
                         requestUnderSemaphore(block, MODBUS_FC_ENCAPSULATED_INTERFACE,
                                               MODBUS_MEI_READ_DEVICE_ID, MODBUS_READ_DEVICE_ID_BASIC));
}

int sendModbusRawTelegram(TCPIoCtrl *block)
{
    block->telegram.len_rx = 0;
    GatewayTarget target{};
    int result = prepareRawTelegram(block);
    if (result == RET_OK)
        result = parseTarget(block, &target);
    if (result == RET_OK) {
        if (block->telegramType == BusTelegramTypeModbus)
            block->telegram.tx[6] = static_cast<uint8_t>(requestUnitId(block, target));
        Exchange exchange{block->telegram.tx, block->telegram.len_tx, block->telegram.rx,
                          MBUS_TELEGRAM_RX_STORED};
        GatewayLink link;
        mbus_waitSemaphore(block);
        result = exchangeWithAttempts(block, &link, target, &exchange, 1);
        closeLink(&link);
        mbus_postSemaphore(block);
        if (result == RET_OK)
            block->telegram.len_rx = exchange.received;
    }
    return finishRequest(block, result);
}

const char *getModbusExceptionCodeText(int code)
{
    const ExceptionInfo *info = findException(code);
    return info ? info->name : "<undefined>";
}

const char *getModbusExceptionInfo(int code)
{
    const ExceptionInfo *info = findException(code);
    return info ? info->reason : "COMMON_ERROR";
}

uint16_t getTransactionID(void)
{
    return sTransactionId.fetch_add(1);
}
