#ifndef MBUS_SIM_PEER_H
#define MBUS_SIM_PEER_H

/*
 * The M-Bus meter simulator of tools/ run as a child process: meters on a pseudo-terminal linked at
 * a path of the test root and, optionally, a router or gateway on a free loopback port. The test
 * reads what the simulator printed (requests, answers, changes of the meters) and gives it further
 * items (faults, bytes to send) on its standard input.
 */

#include "piped_program.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace mhtest {

class MeterSimulator
{
public:
    /* Starts the simulator with the test data's telegram folder, the terminal linked at link (when
     * not empty), a free port (withPort) and the items; waits up to 5000 ms until it is ready. */
    MeterSimulator(const std::string &link, bool withPort, const std::vector<std::string> &items,
                   int port = 0)
        : m_program(arguments(link, withPort, items, port), true)
    {
        const size_t ready = (link.empty() ? 0 : 1) + (withPort ? 1 : 0);
        std::vector<std::string> &printed = m_program.lines(ready, 5000);
        size_t readyLines = 0;
        for (size_t i = 0; i < ready && i < printed.size(); ++i) {
            if (sscanf(printed[i].c_str(), "port %d", &m_port) == 1 || printed[i].rfind("pty ", 0) == 0)
                ++readyLines;
        }
        printed.erase(printed.begin(), printed.begin() + static_cast<long>(readyLines));
        m_ready = readyLines == ready;
    }

    bool ready() const { return m_ready; }
    int port() const { return m_port; }

    /* Gives the simulator one more item (fault, clear, send). */
    void command(const std::string &item) { m_program.writeLine(item); }

    /* The lines printed so far, once there are at least count of them or timeoutMs has passed.
     * A request line is printed before its answer goes out. */
    std::vector<std::string> lines(size_t count = 0, int timeoutMs = 5000)
    {
        return m_program.lines(count, timeoutMs);
    }

    /* The printed lines that begin with the prefix, once there are at least count of them or
     * timeoutMs has passed. */
    std::vector<std::string> linesStarting(const std::string &prefix, size_t count = 0, int timeoutMs = 5000)
    {
        std::vector<std::string> found;
        m_program.waitForLines(
            [&](const std::vector<std::string> &printed) {
                found.clear();
                for (const std::string &line : printed)
                    if (line.rfind(prefix, 0) == 0)
                        found.push_back(line);
                return found.size() >= count;
            },
            timeoutMs);
        return found;
    }

    /* True once a line equal to the text has been printed, within timeoutMs. */
    bool printed(const std::string &text, int timeoutMs = 5000)
    {
        return m_program.waitForLines(
            [&](const std::vector<std::string> &lines) {
                for (const std::string &line : lines)
                    if (line == text)
                        return true;
                return false;
            },
            timeoutMs);
    }

    /* Stops the simulator, as a busy machine may, or lets it go on. */
    void pause() { m_program.pause(); }
    void resume() { m_program.resume(); }

    /* Forgets the lines printed so far. */
    void clearLines() { m_program.clearLines(); }

    /* Takes in what the simulator printed without waiting, so that it never waits on a full pipe
     * while a long exchange runs. */
    void drain() { m_program.readLines(0); }

private:
    static std::vector<std::string> arguments(const std::string &link, bool withPort,
                                              const std::vector<std::string> &items, int port)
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
        return args;
    }

    PipedProgram m_program;
    int m_port = -1;
    bool m_ready = false;
};

} // namespace mhtest

#endif // MBUS_SIM_PEER_H
