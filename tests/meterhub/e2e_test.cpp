#include "mh_test_support.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <netinet/tcp.h>
#include <string>

namespace {

constexpr int kPort = 15010;

/* meterhub started in a temporary device root, served on 127.0.0.1:15010. */
class MeterhubTest : public testing::Test
{
protected:
    void start(bool withConfiguration = true)
    {
        if (withConfiguration)
            root.write("/var/opt/etc/counter.conf",
                       "# test configuration\n"
                       "mbus_server_log_level=INFO mbus_debug_control=1 mbus_server_debug_thread=1\n"
                       "mbus_server_debug_sth_state=1 mbus_server_debug_tcp_connection=1\n"
                       "mbus_server_log_to_file=1\n");
        root.mkdirs("/var/opt/log");
        const char *binDir = getenv("ZOVA_BIN_DIR");
        ASSERT_NE(binDir, nullptr);
        program.reset(new mhtest::Program(std::string(binDir) + "/meterhub", output()));
    }

    std::string output() const { return root.file("/meterhub.out"); }

    bool outputHas(const std::string &text)
    {
        return mhtest::waitFor([&] { return root.read("/meterhub.out").find(text) != std::string::npos; });
    }

    int connectClient()
    {
        const int fd = mhtest::connectLoopback(kPort);
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd;
    }

    /* A client that is served: connections are retried while the slot is still taken. */
    int servedClient()
    {
        int fd = -1;
        mhtest::waitFor([&] {
            fd = connectClient();
            if (fd >= 0 && mhtest::sendAll(fd, "FOO\n") && mhtest::readLine(fd, 1000) == "NACK\n")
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
            ASSERT_TRUE(mhtest::sendAll(fd, piece));
        EXPECT_EQ(mhtest::readLine(fd), "ACK\n");
        EXPECT_TRUE(mhtest::peerClosed(fd));
        close(fd);
        EXPECT_EQ(program->waitExit(), 0);
    }

    mhtest::TempRoot root;
    std::unique_ptr<mhtest::Program> program;
};

TEST_F(MeterhubTest, MissingConfigurationEndsWithExitCode1)
{
    start(false);
    EXPECT_EQ(program->waitExit(), 1);
    EXPECT_NE(root.read("/meterhub.out").find("readConf: FEHLER: Konnte Datei"), std::string::npos);
}

TEST_F(MeterhubTest, ServesOneClientAndRefusesASecond)
{
    start();
    const int first = servedClient();
    ASSERT_GE(first, 0);
    const int second = connectClient();
    ASSERT_GE(second, 0);
    EXPECT_TRUE(mhtest::peerClosed(second));
    close(second);
    EXPECT_TRUE(
        outputHas("WARNUNG: die max. Zahl Client-Verbindungen erreicht - Anfragen werden ignoriert."));
    ASSERT_TRUE(mhtest::sendAll(first, "BAR\n"));
    EXPECT_EQ(mhtest::readLine(first), "NACK\n") << "the first client keeps being served";
    exitServer(first);
    EXPECT_NE(root.read("/var/opt/log/meterhub.log")
                  .find("mbusServerMainThread: NEUER SERVER-STATUS: SERVER_ST_RUNNING"),
              std::string::npos)
        << "the log file lies under the device root";
}

TEST_F(MeterhubTest, LineSplitOverSeveralWrites)
{
    start();
    const int fd = servedClient();
    ASSERT_GE(fd, 0);
    for (const char *piece : {"B", "A"}) {
        ASSERT_TRUE(mhtest::sendAll(fd, piece));
        EXPECT_EQ(mhtest::readLine(fd, 50), "") << "nothing is answered before the line end";
    }
    ASSERT_TRUE(mhtest::sendAll(fd, "Z\n"));
    EXPECT_EQ(mhtest::readLine(fd), "NACK\n");
    exitServer(fd, {"EX", "IT", "\n"});
}

TEST_F(MeterhubTest, TwoLinesInOneWriteThenRestartServesANewClient)
{
    start();
    const int fd = servedClient();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(mhtest::sendAll(fd, "FOO\nRESTART\n"));
    EXPECT_EQ(mhtest::readLine(fd), "NACK\n");
    EXPECT_EQ(mhtest::readLine(fd), "ACK\n");
    EXPECT_TRUE(mhtest::peerClosed(fd));
    close(fd);
    EXPECT_TRUE(outputHas("NEUER SERVER-STATUS: SERVER_ST_RESTART"));
    const int next = servedClient();
    ASSERT_GE(next, 0) << "the restarted server serves a new client";
    exitServer(next);
}

TEST_F(MeterhubTest, OverlongLineIsNackedAndTheNextLineServed)
{
    start();
    const int fd = servedClient();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(mhtest::sendAll(fd, std::string(30000, 'A') + "\nFOO\n"));
    EXPECT_EQ(mhtest::readLine(fd), "NACK\n");
    EXPECT_EQ(mhtest::readLine(fd), "NACK\n");
    exitServer(fd);
}

TEST_F(MeterhubTest, ClientLeavingMidLineFreesTheSlot)
{
    start();
    const int first = servedClient();
    ASSERT_GE(first, 0);
    ASSERT_TRUE(mhtest::sendAll(first, "PART"));
    close(first);
    const int next = servedClient();
    ASSERT_GE(next, 0) << "the slot is free again";
    exitServer(next);
}

} // namespace
