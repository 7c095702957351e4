#ifndef MBUS_SIM_PEER_H
#define MBUS_SIM_PEER_H

/*
 * The M-Bus meter simulator of tools/ run as a child process: meters on a pseudo-terminal linked at
 * a path of the test root and, optionally, a router or gateway on a free loopback port. The test
 * reads what the simulator printed (requests, answers, changes of the meters) and gives it further
 * items (faults, bytes to send) on its standard input.
 */

#include "mh_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace mhtest {

class MeterSimulator
{
public:
    /* Starts the simulator with the test data's telegram folder, the terminal linked at link (when
     * not empty), a free port (withPort) and the items; waits up to 5000 ms until it is ready. */
    MeterSimulator(const std::string &link, bool withPort, const std::vector<std::string> &items,
                   int port = 0)
    {
        const char *bin = getenv("ZOVA_BIN_DIR");
        const char *source = getenv("ZOVA_SOURCE_DIR");
        std::vector<std::string> args = {std::string(bin ? bin : ".") + "/mbus_meter_simulator", "--data",
                                         std::string(source ? source : ".") + "/tests/data/mbus-frames"};
        if (!link.empty())
            args.insert(args.end(), {"--link", link});
        if (withPort)
            args.insert(args.end(), {"--port", std::to_string(port)});
        args.insert(args.end(), items.begin(), items.end());
        start(args);
        const size_t ready = (link.empty() ? 0 : 1) + (withPort ? 1 : 0);
        waitFor([&] {
            readLines(20);
            return m_lines.size() >= ready;
        });
        for (size_t i = 0; i < ready && i < m_lines.size(); ++i) {
            if (sscanf(m_lines[i].c_str(), "port %d", &m_port) == 1 || m_lines[i].rfind("pty ", 0) == 0)
                ++m_readyLines;
        }
        m_lines.erase(m_lines.begin(), m_lines.begin() + static_cast<long>(m_readyLines));
        m_ready = m_readyLines == ready;
    }
    ~MeterSimulator()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            if (!waitFor([&] { return waitpid(m_pid, nullptr, WNOHANG) == m_pid; }, 2000)) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
        }
        if (m_in >= 0)
            close(m_in);
        if (m_out >= 0)
            close(m_out);
    }
    MeterSimulator(const MeterSimulator &) = delete;
    MeterSimulator &operator=(const MeterSimulator &) = delete;

    bool ready() const { return m_ready; }
    int port() const { return m_port; }

    /* Gives the simulator one more item (fault, clear, send). */
    void command(const std::string &item)
    {
        const std::string line = item + "\n";
        if (write(m_in, line.data(), line.size()) < 0)
            perror("simulator input");
    }

    /* The lines printed so far, once there are at least count of them or timeoutMs has passed.
     * A request line is printed before its answer goes out. */
    std::vector<std::string> lines(size_t count = 0, int timeoutMs = 5000)
    {
        waitFor(
            [&] {
                readLines(5);
                return m_lines.size() >= count;
            },
            timeoutMs);
        return m_lines;
    }

    /* The printed lines that begin with the prefix. */
    std::vector<std::string> linesStarting(const std::string &prefix)
    {
        std::vector<std::string> found;
        for (const std::string &line : lines())
            if (line.rfind(prefix, 0) == 0)
                found.push_back(line);
        return found;
    }

    /* True once a line equal to the text has been printed, within timeoutMs. */
    bool printed(const std::string &text, int timeoutMs = 5000)
    {
        return waitFor(
            [&] {
                readLines(5);
                for (const std::string &line : m_lines)
                    if (line == text)
                        return true;
                return false;
            },
            timeoutMs);
    }

    /* Forgets the lines printed so far. */
    void clearLines()
    {
        readLines(20);
        m_lines.clear();
    }

private:
    void start(const std::vector<std::string> &args)
    {
        /* A simulator that has ended must not end the test through its input pipe. */
        signal(SIGPIPE, SIG_IGN);
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            std::vector<char *> argv;
            for (const std::string &arg : args)
                argv.push_back(const_cast<char *>(arg.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }

    void readLines(int timeoutMs) { readPipeLines(m_out, &m_buffer, &m_lines, timeoutMs); }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_port = -1;
    size_t m_readyLines = 0;
    bool m_ready = false;
    std::string m_buffer;
    std::vector<std::string> m_lines;
};

} // namespace mhtest

#endif // MBUS_SIM_PEER_H
