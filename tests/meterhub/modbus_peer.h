#ifndef MODBUS_PEER_H
#define MODBUS_PEER_H

/*
 * A Modbus peer of tools/ (modbus_test_server, modbus_bad_peer) run as a child process on a free
 * loopback port. The peer prints "port N" once it listens and "request unit=U function=F conn=C
 * tid=T at=MICROSECONDS frame=HEX" for every request it has received; the test reads both from a
 * pipe.
 */

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "mh_test_support.h"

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
    {
        const char *bin = getenv("ZOVA_BIN_DIR");
        const std::string path = std::string(bin ? bin : ".") + "/" + program;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            std::vector<char *> argv{const_cast<char *>(path.c_str())};
            for (const std::string &argument : arguments)
                argv.push_back(const_cast<char *>(argument.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        close(fds[1]);
        m_out = fds[0];
        waitFor(
            [&] {
                readLines(50);
                return !m_lines.empty();
            },
            5000);
        if (!m_lines.empty() && sscanf(m_lines.front().c_str(), "port %d", &m_port) == 1)
            m_lines.erase(m_lines.begin());
    }
    ~ModbusPeer()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            close(m_out);
    }
    ModbusPeer(const ModbusPeer &) = delete;
    ModbusPeer &operator=(const ModbusPeer &) = delete;

    /* The port the peer listens on, -1 when it did not start. */
    int port() const { return m_port; }

    /* The requests so far as "request unit=U function=F", once there are at least count of them
     * or timeoutMs has passed. A line is printed before the peer answers, so every request that a
     * finished call made is there already. */
    std::vector<std::string> requests(size_t count = 0, int timeoutMs = 5000)
    {
        std::vector<std::string> lines;
        for (const std::string &line : waitForLines(count, timeoutMs))
            lines.push_back(line.substr(0, line.find(" conn=")));
        return lines;
    }

    /* The same requests in full. */
    std::vector<PeerRequest> frames(size_t count = 0, int timeoutMs = 5000)
    {
        std::vector<PeerRequest> requests;
        for (const std::string &line : waitForLines(count, timeoutMs)) {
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
    const std::vector<std::string> &waitForLines(size_t count, int timeoutMs)
    {
        waitFor(
            [&] {
                readLines(5);
                return m_lines.size() >= count;
            },
            timeoutMs);
        return m_lines;
    }

    void readLines(int timeoutMs) { readPipeLines(m_out, &m_buffer, &m_lines, timeoutMs); }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_port = -1;
    std::string m_buffer;
    std::vector<std::string> m_lines;
};

} // namespace mhtest

#endif // MODBUS_PEER_H
