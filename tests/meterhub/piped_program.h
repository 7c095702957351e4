#ifndef PIPED_PROGRAM_H
#define PIPED_PROGRAM_H

/*
 * A peer program of tools/ run as a child process whose standard output (and, when asked, standard
 * input) is a pipe of the test. The test reads what it printed line by line with bounded waits; the
 * child is asked to end with SIGTERM and killed when it has not ended within 2000 ms.
 */

#include "mh_test_support.h"

#include <cstdio>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace mhtest {

class PipedProgram
{
public:
    /* Starts args[0] with the rest of args as its arguments. */
    PipedProgram(const std::vector<std::string> &args, bool withInput)
    {
        /* A child that has ended must not end the test through its input pipe. */
        signal(SIGPIPE, SIG_IGN);
        int in[2] = {-1, -1};
        int out[2];
        if ((withInput && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            /* The peer stands in for a meter or a gateway, which a busy machine never slows: where
             * the test may (as root), it runs ahead of other work. */
            setpriority(PRIO_PROCESS, 0, -10);
            if (withInput)
                dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            std::vector<char *> argv;
            for (const std::string &arg : args)
                argv.push_back(const_cast<char *>(arg.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (withInput) {
            close(in[0]);
            m_in = in[1];
        }
        close(out[1]);
        m_out = out[0];
    }
    ~PipedProgram()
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
    PipedProgram(const PipedProgram &) = delete;
    PipedProgram &operator=(const PipedProgram &) = delete;

    /* Takes in what the program printed, waiting at most timeoutMs for its first bytes. */
    void readLines(int timeoutMs) { readPipeLines(m_out, &m_buffer, &m_lines, timeoutMs); }

    /* True once the condition on the lines printed so far holds, within timeoutMs. */
    template <typename Condition>
    bool waitForLines(Condition condition, int timeoutMs)
    {
        return waitFor(
            [&] {
                readLines(5);
                return condition(m_lines);
            },
            timeoutMs);
    }

    /* The lines printed so far, once there are at least count of them or timeoutMs has passed. */
    std::vector<std::string> &lines(size_t count, int timeoutMs)
    {
        waitForLines([&](const std::vector<std::string> &lines) { return lines.size() >= count; }, timeoutMs);
        return m_lines;
    }

    /* Forgets the lines printed so far. */
    void clearLines()
    {
        readLines(20);
        m_lines.clear();
    }

    /* Stops the program or lets it go on (SIGSTOP, SIGCONT). */
    void pause() { kill(m_pid, SIGSTOP); }
    void resume() { kill(m_pid, SIGCONT); }

    /* Writes one line to the program's standard input. */
    void writeLine(const std::string &text)
    {
        const std::string line = text + "\n";
        if (write(m_in, line.data(), line.size()) < 0)
            perror("peer input");
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    std::vector<std::string> m_lines;
};

} // namespace mhtest

#endif // PIPED_PROGRAM_H
