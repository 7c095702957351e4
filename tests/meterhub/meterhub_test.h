#ifndef METERHUB_TEST_H
#define METERHUB_TEST_H

/*
 * The fixture of the end-to-end tests: the meterhub program started in a temporary device root
 * and served on 127.0.0.1:15010 (tests that use it run with the port lock meterhub_port).
 * Messages and answers are written with "^" for the separator "®".
 */

#include "mh_test_support.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <netinet/tcp.h>
#include <string>
#include <vector>

namespace mhtest {

class MeterhubTest : public testing::Test
{
protected:
    static constexpr int kPort = 15010;

    /* Starts the program; with a configuration, counter.conf holds the test's log settings and
     * then the given settings lines. */
    void start(bool withConfiguration = true, const std::string &settings = "")
    {
        if (withConfiguration)
            root.write("/var/opt/etc/counter.conf",
                       "# test configuration\n"
                       "mbus_server_log_level=INFO mbus_debug_control=1 mbus_server_debug_thread=1\n"
                       "mbus_server_debug_sth_state=1 mbus_server_debug_tcp_connection=1\n"
                       "mbus_server_log_to_file=1\n" +
                           settings);
        root.mkdirs("/var/opt/log");
        const char *binDir = getenv("ZOVA_BIN_DIR");
        ASSERT_NE(binDir, nullptr);
        program.reset(new Program(std::string(binDir) + "/meterhub", output()));
    }

    std::string output() const { return root.file("/meterhub.out"); }

    bool outputHas(const std::string &text)
    {
        return waitFor([&] { return root.read("/meterhub.out").find(text) != std::string::npos; });
    }

    int connectClient()
    {
        const int fd = connectLoopback(kPort);
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd;
    }

    /* A client that is served: connections are retried while the slot is still taken. */
    int servedClient()
    {
        int fd = -1;
        waitFor([&] {
            fd = connectClient();
            if (fd >= 0 && sendAll(fd, "FOO\n") && readLine(fd, 5000) == "NACK\n")
                return true;
            close(fd);
            fd = -1;
            return false;
        });
        return fd;
    }

    /* Sends EXIT (in the given pieces) and expects its ACK and the end of the process with exit
     * code 0. */
    void exitServer(int fd, std::initializer_list<const char *> pieces = {"EXIT\n"})
    {
        for (const char *piece : pieces)
            ASSERT_TRUE(sendAll(fd, piece));
        EXPECT_EQ(readLine(fd), "ACK\n");
        EXPECT_TRUE(peerClosed(fd));
        close(fd);
        EXPECT_EQ(program->waitExit(), 0);
    }

    /* Sends one message and returns the next answer line, waiting at most timeoutMs for it. */
    static std::string ask(int fd, const std::string &message, int timeoutMs = 5000)
    {
        EXPECT_TRUE(sendAll(fd, wire(message) + "\n"));
        return plain(readLine(fd, timeoutMs));
    }

    static std::vector<std::string> answers(int fd, size_t count)
    {
        std::vector<std::string> lines;
        while (lines.size() < count)
            lines.push_back(plain(readLine(fd)));
        return lines;
    }

    TempRoot root;
    std::unique_ptr<Program> program;
};

} // namespace mhtest

#endif // METERHUB_TEST_H
