#ifndef MODBUS_PEER_H
#define MODBUS_PEER_H

/*
 * A Modbus peer of tools/ (modbus_test_server, modbus_bad_peer) run as a child process on a free
 * loopback port. The peer prints "port N" once it listens and "request unit=U function=F conn=C
 * tid=T at=MICROSECONDS frame=HEX" for every request it has received; the test reads both from a
 * pipe.
 */

#include "piped_program.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace mhtest {

/* A request as the peer received it. */
struct PeerRequest
{
    int connection = 0; /* numbered 1, 2, ... in the order the peer accepted them */
    int transactionId = -1;
    long long atMicros = 0; /* when it came, by the peer's monotonic clock */
    std::vector<uint8_t> frame;
};

class ModbusPeer
{
public:
    /* Starts $ZOVA_BIN_DIR/program with the arguments and waits up to 5000 ms for its port. */
    ModbusPeer(const std::string &program, const std::vector<std::string> &arguments)
        : m_program(commandLine(program, arguments), false)
    {
        std::vector<std::string> &printed = m_program.lines(1, 5000);
        if (!printed.empty() && sscanf(printed.front().c_str(), "port %d", &m_port) == 1)
            printed.erase(printed.begin());
    }

    /* The port the peer listens on, -1 when it did not start. */
    int port() const { return m_port; }

    /* The requests so far as "request unit=U function=F", once there are at least count of them
     * or timeoutMs has passed. A line is printed before the peer answers, so every request that a
     * finished call made is there already. */
    std::vector<std::string> requests(size_t count = 0, int timeoutMs = 5000)
    {
        std::vector<std::string> lines;
        for (const std::string &line : m_program.lines(count, timeoutMs))
            lines.push_back(line.substr(0, line.find(" conn=")));
        return lines;
    }

    /* The same requests in full. */
    std::vector<PeerRequest> frames(size_t count = 0, int timeoutMs = 5000)
    {
        std::vector<PeerRequest> requests;
        for (const std::string &line : m_program.lines(count, timeoutMs)) {
            PeerRequest request;
            int consumed = 0;
            sscanf(line.c_str(), "request unit=%*d function=%*d conn=%d tid=%d at=%lld frame=%n",
                   &request.connection, &request.transactionId, &request.atMicros, &consumed);
            for (size_t at = static_cast<size_t>(consumed); consumed > 0 && at + 1 < line.size(); at += 2)
                request.frame.push_back(static_cast<uint8_t>(std::stoi(line.substr(at, 2), nullptr, 16)));
            requests.push_back(request);
        }
        return requests;
    }

private:
    static std::vector<std::string> commandLine(const std::string &program,
                                                const std::vector<std::string> &arguments)
    {
        const char *bin = getenv("ZOVA_BIN_DIR");
        std::vector<std::string> args{std::string(bin ? bin : ".") + "/" + program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        return args;
    }

    PipedProgram m_program;
    int m_port = -1;
};

} // namespace mhtest

#endif // MODBUS_PEER_H
