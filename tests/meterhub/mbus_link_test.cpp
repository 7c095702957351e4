/*
 * The M-Bus link layer with peers in the test: a pseudo-terminal as the serial line, socket pairs
 * as router and gateway links, and a bus file. The receive framing, the time-outs and the faults
 * that the link layer must survive.
 */

#include "fileio.h"
#include "mbus_client_thread.h"
#include "mbus_config.h"
#include "mbus_config_p.h"
#include "mbus_link.h"
#include "mh_test_support.h"
#include "serial.h"
#include "transceiver.h"

#include "mbus_test_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using mhtest::Bytes;
using mhtest::hex;
using mhtest::parseHex;
using Clock = std::chrono::steady_clock;

/* A valid REQ_UD2 answer of L = 0x0F (a header without records) from address 5. */
const std::string kAnswer = "68 0F 0F 68 08 05 72 78 56 34 12 43 04 01 07 01 00 00 00 88 16";

// Returns whole milliseconds since start on the steady clock, truncated. The tests only use it for
// upper bounds on how long a call blocked, so a wall-clock jump cannot make them pass or fail.
int elapsedMs(Clock::time_point start)
{
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

/* One step of a peer's script: wait, then write the bytes. */
struct Step
{
    // Each pause is counted from the previous step's write, not from the start. So {20, a}, {1200,
    // b}, {1200, c} writes at about 20, 1220 and 2420 ms.
    int delayMs;
    // Hex text, parsed with parseHex only when the step runs.
    std::string bytes;
};

/* Writes the script to the descriptor from a thread of its own; stops when the object ends. */
class ScriptedPeer
{
public:
    // The thread starts inside the constructor and captures the script by value, so the caller's
    // vector may go away at once.
    ScriptedPeer(int fd, std::vector<Step> script)
        : m_thread([this, fd, script] {
              for (const Step &step : script) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(step.delayMs));
                  const Bytes bytes = parseHex(step.bytes);
                  // The stop flag is checked only after each sleep. A failed write, for example to
                  // a closed peer, ends the script quietly instead of failing the test.
                  if (m_stop || write(fd, bytes.data(), bytes.size()) < 0)
                      return;
              }
          })
    {
    }
    // Because of the check after each sleep, destruction waits for at most the current step's
    // delay. With 300 babble steps of 20 ms, that is one more 20 ms, not 6 s.
    ~ScriptedPeer()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    // Declared before m_thread, so the flag is constructed before the thread that reads it starts.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Each test gets a fresh TCPIoCtrl block set up as the M-Bus client thread at 2400 Bd. Every
// descriptor it opens is closed in TearDown.
class LinkTest : public testing::Test
{
protected:
    // The settings are global to the process, so they are reset before each test. A file
    // descriptor of -1 marks the block as having no open link.
    void SetUp() override
    {
        resetSettings();
        clearTCPIoCtrl(block.get());
        block->threadName = "clientCommunicationThread";
        block->clientIndex = 1;
        block->targetBus = BusTypeMBus;
        block->mbusParameter.fd = -1;
        block->telegram.baudrate = 2400;
    }
    // The bus path is global too. Setting ":0" puts the router port back to 0, so a later test
    // does not inherit a router or gateway chosen here.
    void TearDown() override
    {
        for (int fd : m_fds)
            close(fd);
        tty_setBusPath(":0");
        resetSettings();
    }

    /* A pseudo-terminal in raw mode: the master end is the meter's, the slave end the line's. */
    void openPty(int *master, int *slave)
    {
        *master = posix_openpt(O_RDWR | O_NOCTTY);
        // An ASSERT in a void helper only returns from the helper, and the calling test goes on
        // with -1 in the descriptor. The failure is reported all the same.
        ASSERT_GE(*master, 0);
        ASSERT_EQ(grantpt(*master), 0);
        ASSERT_EQ(unlockpt(*master), 0);
        *slave = open(ptsname(*master), O_RDWR | O_NOCTTY);
        ASSERT_GE(*slave, 0);
        // Raw mode passes every byte unchanged and unbuffered, so values such as 0x0D or 0x16 in a
        // frame are not turned into line editing.
        struct termios raw;
        tcgetattr(*slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(*slave, TCSANOW, &raw);
        // Both ends are recorded here, so TearDown closes them even when an assertion stops the
        // test midway.
        m_fds.push_back(*master);
        m_fds.push_back(*slave);
    }

    void socketPair(int *ours, int *peer)
    {
        int fds[2];
        // A Unix stream pair stands in for the TCP router or gateway connection. shutdown and
        // close on the peer end act on it as they would on a real link.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        *ours = fds[0];
        *peer = fds[1];
        m_fds.push_back(fds[0]);
        m_fds.push_back(fds[1]);
    }

    std::string rx() const
    {
        // len_rx counts every byte received, which can be more than the buffer keeps. In
        // LongAnswerIsCutAtTheStoredBytes it is 300 against 262 stored, so only the stored part is
        // formatted.
        const int stored = block->telegram.len_rx < MBUS_TELEGRAM_RX_STORED ? block->telegram.len_rx
                                                                            : MBUS_TELEGRAM_RX_STORED;
        return hex(block->telegram.rx, stored);
    }

    // The bytes are copied into tx with no length check, so callers pass only short requests.
    void setRequest(const std::string &bytes, int answerType)
    {
        const Bytes request = parseHex(bytes);
        std::copy(request.begin(), request.end(), block->telegram.tx);
        block->telegram.len_tx = static_cast<int32_t>(request.size());
        block->telegram.answerType = answerType;
    }

    mhtest::TempRoot root;
    std::unique_ptr<TCPIoCtrl> block{new TCPIoCtrl()};

private:
    std::vector<int> m_fds;
};

TEST(LinkRules, AnswerTimeOutsByBaudRate)
{
    // Each row is baud rate, telegram length in bytes and the expected answer time-out in ms. For
    // example, 1234 Bd with 6 bytes is expected to give the same 2369 ms as 600 Bd.
    const int cases[][3] = {{2400, 266, 1910}, {4800, 266, 1910}, {9600, 266, 704}, {19200, 266, 704},
                            {38400, 6, 392},   {300, 266, 11885}, {600, 6, 2369},   {1200, 266, 11885},
                            {4800, 6, 714},    {1234, 6, 2369},   {2400, 6, 714}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c[0]) + " Bd, " + std::to_string(c[1]) + " bytes");
        EXPECT_EQ(calculateTimeout(c[0], c[1]), c[2]);
    }
}

TEST(LinkRules, GatewayCommandCodes)
{
    /* The table of the gateway: rows 300 .. 38400 Bd, columns none, ACK, data, test, multi-ACK. */
    const int rates[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400};
    // The rows follow the order of rates. The columns follow answer types 0 to 4, which is the
    // order the inner loop passes to mbusLinkCommandCode.
    const int codes[][5] = {{0x00, 0x10, 0xE8, 0xF8, 0x18}, {0x01, 0x11, 0xE9, 0xF9, 0x19},
                            {0x02, 0x12, 0xEA, 0xFA, 0x1A}, {0x03, 0x13, 0xAB, 0xFB, 0x1B},
                            {0x04, 0x14, 0xAC, 0xFC, 0x1C}, {0x05, 0x15, 0x8D, 0xFD, 0x1D},
                            {0x06, 0x16, 0x8E, 0xFE, 0x1E}, {0x07, 0x17, 0x8F, 0xFF, 0x1F}};
    for (int r = 0; r < 8; ++r) {
        for (int type = 0; type < 5; ++type) {
            SCOPED_TRACE(std::to_string(rates[r]) + " " + getMBusAnswerTypeName(type));
            EXPECT_EQ(mbusLinkCommandCode(rates[r], type), codes[r][type]);
        }
    }
    // A rate outside the table, or answer type 5, gives -1 rather than a code.
    EXPECT_EQ(mbusLinkCommandCode(1234, MBusAnswerACK), -1);
    EXPECT_EQ(mbusLinkCommandCode(2400, 5), -1);
    EXPECT_STREQ(getMBusAnswerTypeName(MBusAnswerMultiACK), "MBusAnswerMultiACK");
    // The expected text for an unknown type is "<unknown type", exactly as returned.
    EXPECT_STREQ(getMBusAnswerTypeName(7), "<unknown type");
}

TEST(LinkRules, BusPathSetting)
{
    tty_setBusPath("/dev/ttymxc3");
    EXPECT_STREQ(tty_getBusPath(), "/dev/ttymxc3");
    EXPECT_EQ(tty_getTtyNumber(), 3);
    tty_setBusPath("/dev/ttymxc");
    // A path with no digits leaves the tty number from the previous call, 3.
    EXPECT_EQ(tty_getTtyNumber(), 3) << "no digits keep the number";
    tty_setBusPath(":10001");
    EXPECT_EQ(tty_getRouterPort(), 10001);
    EXPECT_STREQ(tty_getBusPath(), "/dev/ttymxc") << "a router port leaves the path";
    // Gateway framing is expected for an empty prefix, a bare ":port" and "RS485", and not for a
    // prefix that names an IP address.
    EXPECT_TRUE(mbusLinkUsesGatewayFraming(""));
    EXPECT_TRUE(mbusLinkUsesGatewayFraming(":5023"));
    EXPECT_TRUE(mbusLinkUsesGatewayFraming("RS485"));
    EXPECT_FALSE(mbusLinkUsesGatewayFraming("10.0.0.7:10001"));
    // These two calls put the global router port and bus path back for the tests that follow.
    tty_setBusPath(":0");
    tty_setBusPath("/dev/ttymxc5");
}

TEST(LinkRules, HexTexts)
{
    // Each pair is input text and the expected hex of the parsed bytes. Case and whitespace don't
    // matter. "1040" gives only 10, and a lone digit gives nothing.
    const std::pair<const char *, const char *> lists[] = {{"10 40 01 41 16", "10 40 01 41 16"},
                                                           {"1040", "10"},
                                                           {"68 03 03 68\r\n", "68 03 03 68"},
                                                           {"  ab\ncd", "AB CD"},
                                                           {"", ""},
                                                           {"1", ""}};
    for (const auto &c : lists) {
        SCOPED_TRACE(c.first);
        uint8_t bytes[16];
        // The count starts at -1, so a call that never writes it would show up in the comparison.
        int count = -1;
        parseHexByteList(bytes, sizeof bytes, &count, c.first, static_cast<int>(strlen(c.first)));
        EXPECT_EQ(hex(bytes, count), c.second);
    }
    uint8_t two[2];
    int count = 0;
    // Three bytes of input into a two-byte buffer must stop at two.
    parseHexByteList(two, 2, &count, "01 02 03", 8);
    EXPECT_EQ(count, 2) << "never more than the out buffer holds";
    char text[16];
    const uint8_t bytes[] = {0x68, 0xE5};
    // Each byte is written as two digits and a space. With room for 5 characters, only "68 " fits,
    // because the second byte's three characters and the terminator would overflow.
    bytesToHexString(text, sizeof text, bytes, 2);
    EXPECT_STREQ(text, "68 E5 ");
    bytesToHexString(text, 5, bytes, 2);
    EXPECT_STREQ(text, "68 ") << "cut to the out buffer";
}

// The expected result of mbus_read, the expected len_rx, and the hex of the bytes it keeps.
struct ReadCase
{
    const char *name;
    int answerType;
    int timeoutMs;
    std::vector<Step> script;
    int result;
    int lengthReceived;
    std::string stored;
};

/* What the serial line brings back, by answer type. A reception that ends on what it received gets
 * a long time-out (kRoom), so a peer delayed by a busy machine still arrives within it; the time-out
 * itself is short only where it is what the case is about. */
TEST_F(LinkTest, ReceiveFramingOnTheSerialLine)
{
    // The time-out of a case that ends on its own bytes. Only the cases about time-outs use a
    // short one.
    constexpr int kRoom = 3000;
    const std::vector<ReadCase> cases = {
        {"lone acknowledgement", MBusAnswerACK, kRoom, {{20, "E5"}}, RET_OK, 1, "E5"},
        {"two acknowledgements: a collision", MBusAnswerMultiACK, kRoom, {{20, "E5 E5"}}, -40, 2, "E5 E5"},
        {"acknowledgement and more later", MBusAnswerACK, kRoom, {{20, "E5"}, {100, "E5"}}, RET_OK, 1, "E5"},
        {"garbage for an acknowledgement", MBusAnswerACK, kRoom, {{20, "12"}, {50, "34"}}, -40, 2, "12 34"},
        {"silence", MBusAnswerACK, 300, {}, -40, 0, ""},
        {"data answer", MBusAnswerData, kRoom, {{20, kAnswer}}, RET_OK, 21, kAnswer},
        {"noise before the frame is dropped",
         MBusAnswerData,
         kRoom,
         {{20, "00 E5 " + kAnswer}},
         RET_OK,
         21,
         kAnswer},
        {"a 68 without a frame behind it",
         MBusAnswerData,
         kRoom,
         {{20, "68 1F 20 68 " + kAnswer}},
         RET_OK,
         21,
         kAnswer},
        {"a frame start split over reads",
         MBusAnswerData,
         kRoom,
         {{20, "00 68 0F"}, {50, kAnswer.substr(6)}},
         RET_OK,
         21,
         kAnswer},
        {"a frame whose chunks together take longer than the time-out",
         MBusAnswerData,
         2000,
         {{20, kAnswer.substr(0, 21)}, {1200, kAnswer.substr(21, 21)}, {1200, kAnswer.substr(42)}},
         RET_OK,
         21,
         kAnswer},
        {"wrong end byte",
         MBusAnswerData,
         kRoom,
         {{20, kAnswer.substr(0, kAnswer.size() - 2) + "17"}},
         -40,
         21,
         kAnswer.substr(0, kAnswer.size() - 2) + "17"},
        {"incomplete telegram at the time-out",
         MBusAnswerData,
         1000,
         {{20, kAnswer.substr(0, 30)}},
         RET_OK,
         10,
         kAnswer.substr(0, 29)},
        {"a short frame is no data answer", MBusAnswerData, 300, {{20, "10 40 05 45 16"}}, -40, 0, ""},
    };
    // In "incomplete telegram", kAnswer.substr(0, 30) is ten bytes with a trailing space, so 10
    // bytes are counted and stored is substr(0, 29). In "chunks", three 7-byte writes at about 20,
    // 1220 and 2420 ms arrive within 2000 ms of each other, though not of the start.
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        int master = -1;
        int slave = -1;
        openPty(&master, &slave);
        block->telegram.answerType = c.answerType;
        MbusLink link{&mbusSerialLinkOps, slave, false, "pty", 0};
        int result;
        {
            // The scope joins the peer thread before the next case opens a new pseudo-terminal.
            // The old descriptors stay open until TearDown.
            ScriptedPeer peer(master, c.script);
            result = mbus_read(block.get(), &link, c.timeoutMs);
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(block->telegram.len_rx, c.lengthReceived);
        EXPECT_EQ(rx(), c.stored);
    }
}

/* A telegram with bytes behind it in the same chunk: all are counted, 262 stored, the end found. */
TEST_F(LinkTest, LongAnswerIsCutAtTheStoredBytes)
{
    int master = -1;
    int slave = -1;
    openPty(&master, &slave);
    // L = 0xFF gives 255 + 6 = 261 bytes. The checksum at index 259 is 0x08 + 0x05 + 0x72 = 0x7F
    // over the nonzero user bytes, and index 260 holds the end byte 0x16.
    Bytes frame = {0x68, 0xFF, 0xFF, 0x68, 0x08, 0x05, 0x72};
    frame.resize(261, 0x00);
    frame[259] = 0x7F;
    frame[260] = 0x16;
    Bytes chunk = frame;
    // The 39 bytes of 0xAA behind the frame arrive in the same write. They are counted in len_rx
    // but lie beyond the stored bytes.
    chunk.resize(300, 0xAA);
    ASSERT_EQ(write(master, chunk.data(), chunk.size()), 300);
    block->telegram.answerType = MBusAnswerData;
    MbusLink link{&mbusSerialLinkOps, slave, false, "pty", 0};
    EXPECT_EQ(mbus_read(block.get(), &link, 300), RET_OK);
    EXPECT_EQ(block->telegram.len_rx, 300);
    EXPECT_EQ(rx(), hex(chunk.data(), MBUS_TELEGRAM_RX_STORED));
}

/* A line that keeps sending bytes without a frame (or without a pause) cannot hold the reception. */
TEST_F(LinkTest, BabblingLineIsBounded)
{
    for (int type : {MBusAnswerData, MBusAnswerTest}) {
        SCOPED_TRACE(getMBusAnswerTypeName(type));
        int master = -1;
        int slave = -1;
        openPty(&master, &slave);
        // 300 writes of 8 bytes every 20 ms keep the line busy for about 6 s, well past the 4500
        // ms the read may take.
        std::vector<Step> babble(300, Step{20, "55 AA 00 FF 33 CC 0F F0"});
        block->telegram.answerType = type;
        MbusLink link{&mbusSerialLinkOps, slave, false, "pty", 0};
        ScriptedPeer peer(master, babble);
        const auto start = Clock::now();
        const int result = mbus_read(block.get(), &link, 200);
        EXPECT_LT(elapsedMs(start), 4500) << "bounded by twice the time-out and two seconds, not the babble";
        EXPECT_EQ(result, RET_ERROR_RECEIVE_MESSAGE);
        close(slave);
    }
}

TEST_F(LinkTest, AbortEndsAWaitWhileSecondsRemain)
{
    int master = -1;
    int slave = -1;
    openPty(&master, &slave);
    block->telegram.answerType = MBusAnswerTest;
    // The abort is set before the read starts. The expected result is RET_OK with no bytes,
    // returned long before the 10 s time-out.
    block->abortRequested = 1;
    MbusLink link{&mbusSerialLinkOps, slave, false, "pty", 0};
    const auto start = Clock::now();
    EXPECT_EQ(mbus_read(block.get(), &link, 10000), RET_OK);
    EXPECT_EQ(block->telegram.len_rx, 0);
    EXPECT_LT(elapsedMs(start), 5000);
}

/* On a TCP link a lone status byte ends an acknowledgement wait at once, and a closed peer ends
 * any wait. */
TEST_F(LinkTest, StatusByteAndClosedPeerOnTcp)
{
    struct Case
    {
        const char *name;
        int answerType;
        std::vector<Step> script;
        bool closePeer;
        int result;
        int length;
    };
    // On the router link, a lone 01 during an acknowledgement wait fails at once with no bytes. A
    // 02 after "41 42" ends a test wait with those 2 bytes. For a data wait, the 01 before the
    // frame is not counted, leaving 21 bytes.
    const Case cases[] = {
        {"status 01 for an acknowledgement", MBusAnswerACK, {{20, "01"}}, false, -40, 0},
        {"status 02 after bytes", MBusAnswerTest, {{20, "41 42"}, {50, "02"}}, false, RET_OK, 2},
        {"status byte is data elsewhere than port 5023",
         MBusAnswerData,
         {{20, "01"}, {50, kAnswer}},
         false,
         RET_OK,
         21},
        {"peer closes", MBusAnswerData, {}, true, -40, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int ours = -1;
        int peerFd = -1;
        socketPair(&ours, &peerFd);
        block->telegram.answerType = c.answerType;
        MbusLink link{&mbusRouterLinkOps, ours, false, "router", 0};
        int result;
        const auto start = Clock::now();
        {
            ScriptedPeer peer(peerFd, c.script);
            // Shutting down writing gives the reader end-of-file at once, with no script bytes.
            if (c.closePeer)
                shutdown(peerFd, SHUT_WR);
            result = mbus_read(block.get(), &link, 2000);
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(block->telegram.len_rx, c.length);
        // The bound is under the 2000 ms time-out passed to mbus_read. This proves each case ended
        // on what arrived, not on the time-out.
        EXPECT_LT(elapsedMs(start), 1500) << "ended before the time-out";
    }
}

/* The gateway takes transmit-only telegrams of up to 255 bytes framed FD n n FD. */
TEST_F(LinkTest, GatewayFramesTransmitOnlyTelegrams)
{
    // 5 and 255 bytes are expected with a four-byte FD n n FD header. 256 bytes, which no single
    // length byte can name, are expected to go out bare.
    for (int length : {5, 255, 256}) {
        SCOPED_TRACE(length);
        int ours = -1;
        int peerFd = -1;
        socketPair(&ours, &peerFd);
        // A bare ":port" prefix selects gateway framing, as BusPathSetting expects.
        snprintf(block->routerPrefix, sizeof block->routerPrefix, "%s", ":10001");
        block->mbusParameter.fd = ours;
        memset(block->telegram.tx, 0x5A, static_cast<size_t>(length));
        block->telegram.len_tx = length;
        mbus_tx(block.get());
        EXPECT_EQ(block->mbusParameter.error, RET_OK);
        uint8_t received[600];
        ssize_t got = 0;
        const int expected = length <= 255 ? length + 4 : length;
        // A stream socket may deliver the telegram in pieces, so reading goes on until all the
        // expected bytes are in.
        while (got < expected) {
            const ssize_t n = read(peerFd, received + got, sizeof received - static_cast<size_t>(got));
            ASSERT_GT(n, 0);
            got += n;
        }
        ASSERT_EQ(got, expected);
        if (length <= 255)
            EXPECT_EQ(hex(received, 4), hex(Bytes{0xFD, uint8_t(length), uint8_t(length), 0xFD}.data(), 4));
        else
            EXPECT_EQ(received[0], 0x5A);
        EXPECT_EQ(received[expected - 1], 0x5A);
    }
    // TearDown closes the descriptor, so the block must not go on naming it.
    block->mbusParameter.fd = -1;
}

/* A telegram that did not go out whole is an error, and nothing is read for it. */
TEST_F(LinkTest, FailedSendIsAnError)
{
    int ours = -1;
    int peerFd = -1;
    socketPair(&ours, &peerFd);
    // The peer is shut down both ways before anything is sent. The send is expected to fail and
    // nothing is to be read.
    shutdown(peerFd, SHUT_RDWR);
    snprintf(block->routerPrefix, sizeof block->routerPrefix, "%s", "127.0.0.1");
    block->mbusParameter.fd = ours;
    setRequest("10 5B 05 60 16", MBusAnswerData);
    mbus_rxtx(block.get());
    EXPECT_EQ(block->mbusParameter.error, RET_ERROR_SEND_MESSAGE);
    EXPECT_EQ(block->telegram.len_rx, 0);
    // An empty request with no answer expected is still a failed send.
    setRequest("", MBusAnswerNone);
    mbus_tx(block.get());
    EXPECT_EQ(block->mbusParameter.error, RET_ERROR_SEND_MESSAGE) << "nothing to send";
    block->mbusParameter.fd = -1;
}

/* The bus file: the request goes to its start and the answer is what it holds; a missing file is
 * a failed send, an unreadable one no answer. */
TEST_F(LinkTest, BusFile)
{
    // Eight E5 bytes stand for the bus. The 5-byte request overwrites the start, so reading back
    // gives the request followed by the three E5 left.
    ASSERT_TRUE(root.write("/var/bus.bin", std::string(8, '\xE5')));
    snprintf(block->telegram.bus, sizeof block->telegram.bus, "%s", "/var/bus.bin");
    setRequest("10 40 05 45 16", MBusAnswerACK);
    mbus_rxtx(block.get());
    EXPECT_EQ(block->mbusParameter.error, RET_OK);
    EXPECT_EQ(rx(), "10 40 05 45 16 E5 E5 E5");
    EXPECT_EQ(root.read("/var/bus.bin").size(), 8u) << "neither truncated nor grown";

    snprintf(block->telegram.bus, sizeof block->telegram.bus, "%s", "/var/missing.bin");
    mbus_rxtx(block.get());
    EXPECT_EQ(block->mbusParameter.error, RET_ERROR_SEND_MESSAGE);
    EXPECT_EQ(block->telegram.len_rx, 0);

    // A file link whose path is missing. len_rx is preset to 7 to show that the failed read clears
    // it.
    MbusLink link{&mbusFileLinkOps, -1, false, "/var/missing.bin", 0};
    block->telegram.len_rx = 7;
    EXPECT_EQ(mbus_read(block.get(), &link, 100), RET_ERROR_RECEIVE_MESSAGE);
    EXPECT_EQ(block->telegram.len_rx, 0);
}

/* A request that goes to a router is answered from the router, whatever the bus path names. */
TEST_F(LinkTest, AnswerComesFromTheLinkTheRequestWentOutOn)
{
    // 0x11 bytes tell the file apart from the router's E5 answer.
    ASSERT_TRUE(root.write("/var/bus.bin", std::string(8, '\x11')));
    snprintf(block->telegram.bus, sizeof block->telegram.bus, "%s", "/var/bus.bin");
    int ours = -1;
    int peerFd = -1;
    socketPair(&ours, &peerFd);
    snprintf(block->routerPrefix, sizeof block->routerPrefix, "%s", "127.0.0.1");
    block->mbusParameter.fd = ours;
    setRequest("10 40 05 45 16", MBusAnswerACK);
    {
        ScriptedPeer peer(peerFd, {{20, "E5"}});
        mbus_rxtx(block.get());
    }
    EXPECT_EQ(rx(), "E5");
    EXPECT_EQ(root.read("/var/bus.bin"), std::string(8, '\x11')) << "the bus file is not the line";
    uint8_t request[5];
    // The router peer got all 5 request bytes.
    EXPECT_EQ(read(peerFd, request, sizeof request), 5);
    block->mbusParameter.fd = -1;
}

/* A gateway that takes the connection but never answers is given up after a bounded wait, so it
 * cannot hold the bus semaphore. */
TEST_F(LinkTest, SilentGatewayIsGivenUp)
{
    // The address is zero-initialised, so binding takes port 0 and the kernel picks a free port.
    // getsockname then reads that port back.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address
    {
    };
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<struct sockaddr *>(&address), &length), 0);
    snprintf(mbusServerMODBUSGatewayIp, sizeof mbusServerMODBUSGatewayIp, "%s", "127.0.0.1");
    snprintf(block->routerPrefix, sizeof block->routerPrefix, ":%d", ntohs(address.sin_port));
    initMbusCommunication();
    const auto start = Clock::now();
    // The listener accepts into its backlog but never answers. The test expects the wait to give
    // up with no descriptor and a receive error, within MBUS_LINK_SOCKET_WAIT_MS plus 1.5 s.
    mbus_waitSemaphore(block.get());
    EXPECT_EQ(block->mbusParameter.fd, -1);
    EXPECT_EQ(block->mbusParameter.error, RET_ERROR_RECEIVE_MESSAGE);
    mbus_postSemaphore(block.get());
    EXPECT_LT(elapsedMs(start), MBUS_LINK_SOCKET_WAIT_MS + 1500);
    EXPECT_EQ(mbusLinkLastRouterPort(), ntohs(address.sin_port));
    closeMbusCommunication();
    close(listener);
}

/* A serial line that could not be opened fails every exchange at once as timed out. */
TEST_F(LinkTest, UnopenedSerialLineTimesOutAtOnce)
{
    tty_setBusPath("/dev/ttymxc5");
    // Opening the line is expected to fail here. Every exchange after it must fail without
    // waiting.
    EXPECT_EQ(initMbusCommunication(), -1);
    snprintf(block->telegram.bus, sizeof block->telegram.bus, "%s", tty_getBusPath());
    setRequest("10 5B 05 60 16", MBusAnswerData);
    const auto start = Clock::now();
    mbus_rxtx(block.get());
    EXPECT_EQ(block->mbusParameter.error, RET_ERROR_RECEIVE_MESSAGE);
    EXPECT_EQ(block->telegram.len_rx, 0);
    block->telegram.answerType = MBusAnswerTest;
    mbus_rx(block.get());
    EXPECT_EQ(block->mbusParameter.error, RET_ERROR_RECEIVE_MESSAGE);
    // 1910 ms is the time-out that AnswerTimeOutsByBaudRate expects for 2400 Bd and 266 bytes.
    EXPECT_LT(elapsedMs(start), 500) << "the answer time-out of 1910 ms is not waited";
    closeMbusCommunication();
}

/* The line's settings are restored at close, also for a tty number outside the settings table. */
TEST_F(LinkTest, SerialSettingsRestoredAtClose)
{
    // Number 3 and number 9, which the test treats as outside the settings table, are both
    // expected to get their settings restored.
    for (int number : {3, 9}) {
        SCOPED_TRACE(number);
        int master = -1;
        int slave = -1;
        openPty(&master, &slave);
        struct termios before;
        tcgetattr(slave, &before);
        // 38400 Bd is set before opening, so the restore at close can be told apart from the 9600
        // and 2400 Bd set in between.
        cfsetospeed(&before, B38400);
        cfsetispeed(&before, B38400);
        tcsetattr(slave, TCSANOW, &before);
        const std::string path = "/dev/ttymxc" + std::to_string(number);
        root.mkdirs("/dev");
        // The temporary root's device path links to the pseudo-terminal's slave. The rates set
        // through it are read back from the master end.
        ASSERT_EQ(symlink(ptsname(master), root.file(path).c_str()), 0);
        const int fd = serial_open_tty(path.c_str(), number);
        ASSERT_GE(fd, 0);
        struct termios seen;
        tcgetattr(master, &seen);
        EXPECT_EQ(cfgetospeed(&seen), B9600) << "opened at 9600 Bd";
        EXPECT_EQ(serial_changeBaudrate(fd, path.c_str(), number, 2400), 0);
        tcgetattr(master, &seen);
        EXPECT_EQ(cfgetospeed(&seen), B2400);
        // The result is not checked. The line is only expected to fall back to 9600 Bd for a rate
        // of 1234.
        serial_changeBaudrate(fd, path.c_str(), number, 1234);
        tcgetattr(master, &seen);
        EXPECT_EQ(cfgetospeed(&seen), B9600) << "an unknown rate gives 9600 Bd";
        serial_close_tty(fd, path.c_str(), number);
        tcgetattr(master, &seen);
        EXPECT_EQ(cfgetospeed(&seen), B38400) << "restored";
    }
}

} // namespace
