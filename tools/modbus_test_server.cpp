/*
 * A Modbus-TCP server on 127.0.0.1 for tests and the demo: it serves holding registers, input
 * registers, coils and discrete inputs with the values given in a file or on the command line.
 *
 *   modbus_test_server [--port N] [--file FILE] [--max-requests N] [--drop-request N] [--delay MS]
 *                      [TABLE:ADDRESS=VALUE[,VALUE...]]...
 *
 * TABLE is hr (holding registers), ir (input registers), co (coils) or di (discrete inputs);
 * ADDRESS is the protocol address of the first value; values are decimal or 0x-hexadecimal, 0 to
 * 65535 for registers and 0 or 1 for bits. A file holds one such item per line; "#" starts a
 * comment. Each table serves the addresses from its lowest to its highest given one (addresses
 * between them read 0); every other address is answered with exception 2.
 *
 * Gateways end connections by themselves; two options act that out: --max-requests N closes every
 * connection right after its N-th answer; --drop-request N (may be given more than once) closes the
 * connection that carries the server's N-th request, counted over all connections, on receiving
 * it, without an answer. A slow gateway: --delay MS answers every request MS milliseconds after it
 * came.
 *
 * Port 0 (the default) takes a free port. Once listening, the server prints "port N"; then, for
 * every request it has received, "request unit=U function=F conn=C tid=T at=MICROSECONDS
 * frame=HEX" (modbus_serve_loop.h) before it answers. It answers any unit id and serves any number
 * of connections one request at a time, until it is killed.
 */

#include "modbus_serve_loop.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

enum Table { HOLDING, INPUT, COILS, DISCRETE, TABLE_COUNT };

struct Item
{
    unsigned address;
    unsigned value;
};

struct Config
{
    int port = 0;
    unsigned maxRequests = 0;           /* per connection; 0: no limit */
    std::vector<unsigned> dropRequests; /* numbers over all connections */
    unsigned delayMs = 0;
    std::vector<Item> items[TABLE_COUNT];
};

/* A number of at most max in decimal or 0x-hexadecimal, nothing else; false when it is not one. */
bool parseNumber(const std::string &text, unsigned max, unsigned *value)
{
    if (text.empty() || text.size() > 10)
        return false;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char *end = nullptr;
    errno = 0;
    const unsigned long number = strtoul(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    const unsigned char first = static_cast<unsigned char>(text[hex ? 2 : 0]);
    if (errno != 0 || *end != '\0' || !(hex ? isxdigit(first) : isdigit(first)) || number > max)
        return false;
    *value = static_cast<unsigned>(number);
    return true;
}

bool parseTable(const std::string &name, Table *table)
{
    static const char *const kNames[TABLE_COUNT] = {"hr", "ir", "co", "di"};
    for (int i = 0; i < TABLE_COUNT; ++i) {
        if (name == kNames[i]) {
            *table = static_cast<Table>(i);
            return true;
        }
    }
    return false;
}

/* One TABLE:ADDRESS=VALUE[,VALUE...] item into the config; false when it is malformed. */
bool parseItem(const std::string &text, Config *config)
{
    const size_t colon = text.find(':');
    const size_t equals = text.find('=');
    Table table;
    unsigned address = 0;
    if (colon == std::string::npos || equals == std::string::npos || equals < colon ||
        !parseTable(text.substr(0, colon), &table) ||
        !parseNumber(text.substr(colon + 1, equals - colon - 1), 65535, &address))
        return false;
    const unsigned max = table == HOLDING || table == INPUT ? 65535 : 1;
    size_t begin = equals + 1;
    for (;;) {
        const size_t comma = text.find(',', begin);
        unsigned value = 0;
        if (address > 65535 || !parseNumber(text.substr(begin, comma - begin), max, &value))
            return false;
        config->items[table].push_back({address++, value});
        if (comma == std::string::npos)
            return true;
        begin = comma + 1;
    }
}

bool readFile(const char *path, Config *config)
{
    FILE *in = fopen(path, "r");
    if (!in) {
        fprintf(stderr, "cannot open %s: %s\n", path, strerror(errno));
        return false;
    }
    char line[4096];
    bool ok = true;
    for (int number = 1; ok && fgets(line, sizeof line, in); ++number) {
        std::string text(line);
        text = text.substr(0, text.find('#'));
        const size_t first = text.find_first_not_of(" \t\r\n");
        if (first == std::string::npos)
            continue;
        text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
        ok = parseItem(text, config);
        if (!ok)
            fprintf(stderr, "%s:%d: bad item \"%s\"\n", path, number, text.c_str());
    }
    fclose(in);
    return ok;
}

bool parseArguments(int argc, char **argv, Config *config)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        unsigned port = 0;
        if (arg == "--port" && i + 1 < argc) {
            if (!parseNumber(argv[++i], 65535, &port))
                return false;
            config->port = static_cast<int>(port);
        } else if (arg == "--file" && i + 1 < argc) {
            if (!readFile(argv[++i], config))
                return false;
        } else if (arg == "--max-requests" && i + 1 < argc) {
            if (!parseNumber(argv[++i], 65535, &config->maxRequests))
                return false;
        } else if (arg == "--drop-request" && i + 1 < argc) {
            unsigned number = 0;
            if (!parseNumber(argv[++i], 65535, &number))
                return false;
            config->dropRequests.push_back(number);
        } else if (arg == "--delay" && i + 1 < argc) {
            if (!parseNumber(argv[++i], 600000, &config->delayMs))
                return false;
        } else if (!parseItem(arg, config)) {
            fprintf(stderr, "bad item \"%s\"\n", arg.c_str());
            return false;
        }
    }
    return true;
}

/* Lowest address and count of the addresses a table serves (0 and 0 when it is empty). */
void tableRange(const std::vector<Item> &items, unsigned *start, unsigned *count)
{
    *start = 0;
    *count = 0;
    if (items.empty())
        return;
    unsigned low = items.front().address;
    unsigned high = low;
    for (const Item &item : items) {
        low = item.address < low ? item.address : low;
        high = item.address > high ? item.address : high;
    }
    *start = low;
    *count = high - low + 1;
}

modbus_mapping_t *buildMapping(const Config &config)
{
    unsigned start[TABLE_COUNT];
    unsigned count[TABLE_COUNT];
    for (int i = 0; i < TABLE_COUNT; ++i)
        tableRange(config.items[i], &start[i], &count[i]);
    modbus_mapping_t *mapping =
        modbus_mapping_new_start_address(start[COILS], count[COILS], start[DISCRETE], count[DISCRETE],
                                         start[HOLDING], count[HOLDING], start[INPUT], count[INPUT]);
    if (!mapping)
        return nullptr;
    for (const Item &item : config.items[HOLDING])
        mapping->tab_registers[item.address - start[HOLDING]] = static_cast<uint16_t>(item.value);
    for (const Item &item : config.items[INPUT])
        mapping->tab_input_registers[item.address - start[INPUT]] = static_cast<uint16_t>(item.value);
    for (const Item &item : config.items[COILS])
        mapping->tab_bits[item.address - start[COILS]] = static_cast<uint8_t>(item.value);
    for (const Item &item : config.items[DISCRETE])
        mapping->tab_input_bits[item.address - start[DISCRETE]] = static_cast<uint8_t>(item.value);
    return mapping;
}

struct Server
{
    const Config &config;
    modbus_t *ctx;
    modbus_mapping_t *mapping;
    std::map<int, unsigned> requests; /* by connection number */
    unsigned allRequests;
};

/* Answers one request of the connection; false when the connection is to be closed. */
bool serveRequest(int fd, int connection, void *context)
{
    Server *server = static_cast<Server *>(context);
    uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    const int length = receiveRequest(server->ctx, fd, request);
    if (length < 0)
        return false;
    if (length == 0)
        return true;
    printRequest(request, length, connection);
    const std::vector<unsigned> &drops = server->config.dropRequests;
    if (std::find(drops.begin(), drops.end(), ++server->allRequests) != drops.end())
        return false;
    if (server->config.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(server->config.delayMs));
    modbus_reply(server->ctx, request, length, server->mapping);
    return ++server->requests[connection] != server->config.maxRequests;
}

} // namespace

int main(int argc, char **argv)
{
    Config config;
    if (!parseArguments(argc, argv, &config)) {
        fprintf(stderr,
                "usage: %s [--port N] [--file FILE] [--max-requests N] [--drop-request N] [--delay MS] "
                "[hr|ir|co|di:ADDRESS=VALUE[,VALUE...]]...\n",
                argv[0]);
        return 2;
    }
    modbus_mapping_t *mapping = buildMapping(config);
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", config.port);
    if (!mapping || !ctx) {
        fprintf(stderr, "cannot set up the server: %s\n", modbus_strerror(errno));
        return 1;
    }
    modbus_set_indication_timeout(ctx, 5, 0);
    /* libmodbus waits this long before it answers an unknown function with an exception (to flush
     * the rest of the request); its default of 500 ms only slows the tests down. */
    modbus_set_response_timeout(ctx, 0, 10000);
    const int listener = listenAndAnnounce(ctx, config.port);
    if (listener < 0)
        return 1;
    Server server{config, ctx, mapping, {}, 0};
    serveConnections(listener, serveRequest, &server);
    close(listener);
    modbus_mapping_free(mapping);
    modbus_free(ctx);
    return 1;
}
