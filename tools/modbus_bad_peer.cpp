/*
 * A misbehaving Modbus-TCP peer on 127.0.0.1 for the error paths of the gateway client. It
 * receives every request whole, prints "request unit=U function=F conn=C tid=T at=MICROSECONDS
 * frame=HEX" (modbus_serve_loop.h) and then answers the way its mode says:
 *
 *   modbus_bad_peer MODE [--port N] [--code C]
 *
 *   silent     never answers; the connection stays open until the client closes it
 *   exception  answers with exception code C (default 6, any value 0 to 255)
 *   truncated  sends the MBAP header of a whole answer but only part of its body, then closes
 *   bytecount  sends a whole frame whose byte count announces more data than it carries
 *   wrongtid   sends a well-formed answer with another transaction id
 *   protocolid sends a well-formed answer with protocol id 1
 *   unitid     sends a well-formed answer from another unit id
 *   function   sends a well-formed answer for another function code (not an exception)
 *   shortlength sends a whole frame whose MBAP length field is 3 (unit id, function, byte count)
 *   trailing   sends a well-formed answer (zero data) followed by three bytes that belong to nothing
 *
 * Port 0 (the default) takes a free port; once listening, the peer prints "port N". It serves any
 * number of connections until it is killed.
 */

#include "modbus_serve_loop.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

enum Mode {
    SILENT,
    EXCEPTION,
    TRUNCATED,
    BYTECOUNT,
    WRONGTID,
    PROTOCOLID,
    UNITID,
    FUNCTION,
    SHORTLENGTH,
    TRAILING
};

const char *const kModeNames[] = {"silent",     "exception", "truncated", "bytecount",   "wrongtid",
                                  "protocolid", "unitid",    "function",  "shortlength", "trailing"};

struct Config
{
    Mode mode = SILENT;
    int port = 0;
    int code = 6;
};

bool parseMode(const std::string &name, Mode *mode)
{
    for (size_t i = 0; i < sizeof kModeNames / sizeof kModeNames[0]; ++i) {
        if (name == kModeNames[i]) {
            *mode = static_cast<Mode>(i);
            return true;
        }
    }
    return false;
}

bool parseNumber(const char *text, int max, int *value)
{
    char *end = nullptr;
    errno = 0;
    const long number = strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || number < 0 || number > max)
        return false;
    *value = static_cast<int>(number);
    return true;
}

bool parseArguments(int argc, char **argv, Config *config)
{
    if (argc < 2 || !parseMode(argv[1], &config->mode))
        return false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return false;
        if (arg == "--port" && parseNumber(argv[i + 1], 65535, &config->port))
            ++i;
        else if (arg == "--code" && parseNumber(argv[i + 1], 255, &config->code))
            ++i;
        else
            return false;
    }
    return true;
}

bool sendBytes(int fd, const std::vector<uint8_t> &bytes)
{
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

/* The MBAP header of an answer to request with a PDU of pduLength bytes behind the unit id. */
std::vector<uint8_t> answerHeader(const uint8_t *request, int pduLength)
{
    const int length = pduLength + 1;
    return {request[0],
            request[1],
            request[2],
            request[3],
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length & 0xFF),
            request[6]};
}

/* The data bytes a well-formed answer to the request would carry. */
int answerDataLength(const uint8_t *request)
{
    const int count = (request[10] << 8) | request[11];
    if (request[7] == 1 || request[7] == 2)
        return (count + 7) / 8;
    return 2 * count;
}

/* A well-formed answer to the request: its header, function code, byte count and zero data. */
std::vector<uint8_t> regularAnswer(const uint8_t *request)
{
    const int dataLength = answerDataLength(request);
    std::vector<uint8_t> answer = answerHeader(request, 2 + dataLength);
    answer.insert(answer.end(), {request[7], static_cast<uint8_t>(dataLength)});
    answer.insert(answer.end(), static_cast<size_t>(dataLength), 0);
    return answer;
}

/* Answers one request by the mode; false when the connection is to be closed. */
bool misbehave(const Config &config, int fd, const uint8_t *request)
{
    const uint8_t function = request[7];
    const int dataLength = answerDataLength(request);
    std::vector<uint8_t> answer;
    switch (config.mode) {
    case SILENT:
        return true;
    case EXCEPTION:
        answer = answerHeader(request, 2);
        answer.insert(answer.end(),
                      {static_cast<uint8_t>(function | 0x80), static_cast<uint8_t>(config.code)});
        return sendBytes(fd, answer);
    case TRUNCATED:
        answer = answerHeader(request, 2 + dataLength);
        answer.insert(answer.end(), {function, static_cast<uint8_t>(dataLength), 0x12});
        sendBytes(fd, answer);
        return false;
    case BYTECOUNT:
        answer = answerHeader(request, 4);
        answer.insert(answer.end(), {function, static_cast<uint8_t>(dataLength + 8), 0x12, 0x34});
        return sendBytes(fd, answer);
    case WRONGTID:
        answer = regularAnswer(request);
        answer[1] = static_cast<uint8_t>(answer[1] + 1);
        return sendBytes(fd, answer);
    case PROTOCOLID:
        answer = regularAnswer(request);
        answer[3] = 1;
        return sendBytes(fd, answer);
    case UNITID:
        answer = regularAnswer(request);
        answer[6] = static_cast<uint8_t>(answer[6] + 1);
        return sendBytes(fd, answer);
    case FUNCTION:
        /* Another read function, never one with the exception bit. */
        answer = regularAnswer(request);
        answer[7] = static_cast<uint8_t>(function ^ 0x07);
        return sendBytes(fd, answer);
    case SHORTLENGTH:
        answer = answerHeader(request, 2);
        answer.insert(answer.end(), {function, 0});
        return sendBytes(fd, answer);
    case TRAILING:
        answer = regularAnswer(request);
        answer.insert(answer.end(), {0xDE, 0xAD, 0x00});
        return sendBytes(fd, answer);
    }
    return false;
}

struct Peer
{
    Config config;
    modbus_t *ctx;
};

/* Receives and handles one request of the connection; false when the connection has ended. */
bool serveRequest(int fd, int connection, void *context)
{
    const Peer *peer = static_cast<const Peer *>(context);
    uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH] = {};
    const int length = receiveRequest(peer->ctx, fd, request);
    if (length < 0)
        return false;
    if (length == 0)
        return true;
    printRequest(request, length, connection);
    return misbehave(peer->config, fd, request);
}

} // namespace

int main(int argc, char **argv)
{
    Config config;
    if (!parseArguments(argc, argv, &config)) {
        fprintf(
            stderr,
            "usage: %s "
            "silent|exception|truncated|bytecount|wrongtid|protocolid|unitid|function|shortlength|trailing "
            "[--port N] [--code C]\n",
            argv[0]);
        return 2;
    }
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", config.port);
    if (!ctx) {
        fprintf(stderr, "cannot set up the peer: %s\n", modbus_strerror(errno));
        return 1;
    }
    modbus_set_indication_timeout(ctx, 5, 0);
    const int listener = listenAndAnnounce(ctx, config.port);
    if (listener < 0)
        return 1;
    Peer peer{config, ctx};
    serveConnections(listener, serveRequest, &peer);
    close(listener);
    modbus_free(ctx);
    return 1;
}
