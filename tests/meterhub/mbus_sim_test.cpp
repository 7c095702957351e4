/*
 * The link layer and the encoder against the meter simulator of tools/: the serial line is a
 * pseudo-terminal linked at <root>/dev/ttymxc5, the router and the gateway a loopback port of the
 * simulator. Every link kind carries the example telegrams byte for byte; time-outs, the gateway
 * framing, collisions, faults and the bus semaphore are shown on the real line.
 */

#include "mbus_client_thread.h"
#include "mbus_config_p.h"
#include "mbus_encode.h"
#include "mbus_helpers.h"
#include "mbus_sim_peer.h"
#include "modbus_client_communication.h"
#include "transceiver.h"

#include "mbus_test_bytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using mhtest::Bytes;
using mhtest::hex;
using Clock = std::chrono::steady_clock;
using mhtest::MeterSimulator;

const std::string kMeter5 = "meter primary=5 secondary=12345678-ABC-1-7 telegrams=kamstrup_multical_601.hex";
const std::string kSecondary5 = "12345678-ABC-1-7";
/* How late the simulator may take a telegram of a line form: well inside the shortest answer
 * time-out of those forms (an acknowledgement at 9600 Bd, 392 ms). */
const long long kPromptUs = 100000;

/* A telegram of the test data as the simulated meter sends it: its addresses put in, DIF 1F at
 * the end when more follow, the checksum set anew. */
std::string meterTelegram(const std::string &file, uint8_t primary, const Bytes &secondary, bool more = false)
{
    const char *source = getenv("ZOVA_SOURCE_DIR");
    std::ifstream in(std::string(source ? source : ".") + "/tests/data/mbus-frames/" + file);
    Bytes frame;
    for (std::string pair; in >> pair;)
        frame.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
    frame.resize(frame[1] + 6u);
    if (more && frame[frame.size() - 3] != 0x1F) {
        frame.insert(frame.end() - 2, 0x1F);
        frame[1] = frame[2] = static_cast<uint8_t>(frame[1] + 1);
    }
    frame[5] = primary;
    memcpy(&frame[7], secondary.data(), 8);
    frame[frame.size() - 2] = mbus_checksum(frame.data(), static_cast<int>(frame.size()));
    return hex(frame.data(), frame.size());
}

const Bytes kSecondaryBytes5 = {0x78, 0x56, 0x34, 0x12, 0x43, 0x04, 0x01, 0x07};

int elapsedMs(Clock::time_point start)
{
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

/* A control block that runs jobs on the line of the test's meterhub settings. */
struct Job
{
    Job()
    {
        clearTCPIoCtrl(block.get());
        block->threadName = "clientCommunicationThread";
        block->clientIndex = 1;
        block->targetBus = BusTypeMBus;
        block->mbusParameter.fd = -1;
    }

    /* Takes the bus for a job over the link that the router prefix names ("" the serial line). */
    void begin(const std::string &prefix, int baudrate = 2400)
    {
        snprintf(block->routerPrefix, sizeof block->routerPrefix, "%s", prefix.c_str());
        memset(&block->telegram, 0, sizeof block->telegram);
        snprintf(block->telegram.bus, sizeof block->telegram.bus, "%s", tty_getBusPath());
        block->telegram.baudrate = baudrate;
        block->mbusParameter.error = RET_OK;
        mbus_waitSemaphore(block.get());
    }
    void end() { mbus_postSemaphore(block.get()); }

    /* Builds a telegram and exchanges it; the received bytes. */
    std::string exchange(const std::function<void(TCPIoCtrl *)> &build)
    {
        build(block.get());
        mbus_rxtx(block.get());
        return received();
    }

    std::string received() const
    {
        const int stored = std::min(block->telegram.len_rx, static_cast<int32_t>(MBUS_TELEGRAM_RX_STORED));
        return hex(block->telegram.rx, stored > 0 ? static_cast<size_t>(stored) : 0);
    }

    std::unique_ptr<TCPIoCtrl> block{new TCPIoCtrl()};
};

class SimLinkTest : public testing::Test
{
protected:
    void SetUp() override
    {
        resetSettings();
        initModbusCommunication();
        root.mkdirs("/dev");
    }
    void TearDown() override
    {
        if (m_lineOpen)
            closeMbusCommunication();
        tty_setBusPath(":0");
        resetSettings();
    }

    /* The simulator with the items, its terminal as bus_0 = /dev/ttymxc5 and a free port. */
    void startSimulator(const std::vector<std::string> &items, int port = 0)
    {
        sim.reset(new MeterSimulator(root.file("/dev/ttymxc5"), true, items, port));
        ASSERT_TRUE(sim->ready());
        tty_setBusPath("/dev/ttymxc5");
        ASSERT_EQ(initMbusCommunication(), 0);
        m_lineOpen = true;
    }

    std::string gateway() const { return ":" + std::to_string(sim->port()); }
    std::string router() const { return "127.0.0.1:" + std::to_string(sim->port()); }

    mhtest::TempRoot root;
    std::unique_ptr<MeterSimulator> sim;
    Job job;

private:
    bool m_lineOpen = false;
};

struct LinkKind
{
    const char *name;
    bool tcp;
    bool gatewayFraming;
    const char *source;
    std::vector<std::string> opening;
};

/* SND_NKE, REQ_UD2 and a selection, byte for byte, over each link kind. */
TEST_F(SimLinkTest, EachLinkCarriesTheExampleTelegrams)
{
    startSimulator({kMeter5});
    const LinkKind kinds[] = {
        {"serial line", false, false, "pty", {}},
        {"router", true, false, "router", {}},
        {"gateway", true, true, "gateway", {"gateway command FF 03 03 FF", "gateway lock FC 64 64 FC"}},
    };
    const std::string telegram = meterTelegram("kamstrup_multical_601.hex", 5, kSecondaryBytes5);
    for (const LinkKind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        sim->clearLines();
        job.begin(!kind.tcp ? "" : kind.gatewayFraming ? gateway() : router());
        ASSERT_EQ(job.block->mbusParameter.error, RET_OK);
        EXPECT_EQ(job.exchange([](TCPIoCtrl *b) { mbus_SND_NKE(b, 5); }), "E5");
        EXPECT_EQ(job.exchange([](TCPIoCtrl *b) { mbus_REQ_UD2(b, 5, 1); }), telegram);
        EXPECT_EQ(mbus_checkTelegramm_UD2(job.block.get(), 5), 1);
        EXPECT_EQ(job.exchange([](TCPIoCtrl *b) { mbus_select(b, kSecondary5.c_str(), nullptr, 0); }), "E5");
        EXPECT_EQ(job.block->mbusParameter.error, RET_OK);
        job.end();
        std::vector<std::string> expected = kind.opening;
        const std::string source = kind.source;
        expected.insert(expected.end(),
                        {"request " + source + " 10 40 05 45 16", "answer " + source + " E5",
                         "request " + source + " 10 7B 05 80 16", "answer " + source + " " + telegram,
                         "request " + source + " 68 0B 0B 68 53 FD 52 78 56 34 12 43 04 01 07 05 16",
                         "answer " + source + " E5"});
        EXPECT_EQ(sim->lines(expected.size()), expected);
    }
}

/* A silent line is waited on for the answer time-out of the baud rate; TCP adds its start wait and
 * one second. */
TEST_F(SimLinkTest, TimeOutsByBaudRate)
{
    startSimulator({kMeter5});
    struct Case
    {
        const char *name;
        bool tcp;
        int baudrate;
        bool data;
        int waitMs;
    };
    const Case cases[] = {
        {"SND_NKE at 2400 Bd", false, 2400, false, 714},
        {"SND_NKE at 9600 Bd", false, 9600, false, 392},
        {"REQ_UD2 at 9600 Bd", false, 9600, true, 704},
        {"SND_NKE at 9600 Bd over a router", true, 9600, false, 100 + 392 + 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        job.begin(c.tcp ? router() : "", c.baudrate);
        const auto start = Clock::now();
        const std::string answer = job.exchange([&](TCPIoCtrl *b) {
            if (c.data)
                mbus_REQ_UD2(b, 9, 0);
            else
                mbus_SND_NKE(b, 9);
        });
        const int waited = elapsedMs(start);
        job.end();
        EXPECT_EQ(answer, "");
        EXPECT_GE(waited, c.waitMs);
        EXPECT_LT(waited, c.waitMs + 3000) << "the time-out, with room for a busy machine";
    }
}

/* Several meters answering at once are seen as a collision, never as one good answer. */
TEST_F(SimLinkTest, CollisionIsSeenAsACollision)
{
    startSimulator(
        {"meter primary=7 secondary=11111111-ABC-1-7", "meter primary=7 secondary=11111112-ABC-1-7"});
    job.begin("");
    EXPECT_EQ(job.exchange([](TCPIoCtrl *b) { mbus_SND_NKE(b, 7); }), "E5 E5");
    EXPECT_EQ(mbus_checkACK(job.block.get()), -1);
    const uint8_t bothMeters[8] = {0x11, 0x11, 0x11, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(job.exchange([&](TCPIoCtrl *b) { mbus_select(b, nullptr, bothMeters, 0); }), "E5 E5");
    EXPECT_EQ(mbus_checkACK(job.block.get()), -1);
    job.exchange([](TCPIoCtrl *b) { mbus_REQ_UD2(b, 7, 1); });
    EXPECT_EQ(mbus_checkTelegramm_UD2(job.block.get(), 7), 0) << "two telegrams at once make no valid one";
    const uint8_t oneMeter[8] = {0x11, 0x11, 0x11, 0x12, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(job.exchange([&](TCPIoCtrl *b) { mbus_select(b, nullptr, oneMeter, 0); }), "E5");
    job.end();
}

struct FaultCase
{
    const char *name;
    const char *fault;
    int baudrate;
    bool valid;
    bool received;
    int boundMs;
};

/* What the line does wrong is caught: nothing, a bad checksum, noise, a frame in pieces longer
 * apart than the time-out, and a line that babbles. The data time-out counts from the last chunk:
 * pieces 1.5 s apart at 2400 Bd (time-out 1910 ms) make a whole answer. */
TEST_F(SimLinkTest, FaultsOfTheLine)
{
    startSimulator({kMeter5});
    const std::string telegram = meterTelegram("kamstrup_multical_601.hex", 5, kSecondaryBytes5);
    const FaultCase cases[] = {
        {"silence", "fault silence times=1 on=data", 2400, false, false, 4500},
        {"bad checksum", "fault checksum times=1", 2400, false, true, 4500},
        {"noise before the answer", "fault noise times=1", 2400, true, true, 4500},
        {"split frame", "fault split times=1 parts=3 pause=500", 9600, true, true, 4500},
        {"pieces 1.5 s apart", "fault split times=1 parts=3 pause=1500", 2400, true, true, 5800},
        {"babble", "fault babble times=1 ms=6000", 9600, false, false, 4500},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        sim->command("clear");
        sim->command(c.fault);
        job.begin("", c.baudrate);
        const auto start = Clock::now();
        const std::string answer = job.exchange([](TCPIoCtrl *b) { mbus_REQ_UD2(b, 5, 1); });
        const int waited = elapsedMs(start);
        job.end();
        EXPECT_EQ(mbus_checkTelegramm_UD2(job.block.get(), 5), c.valid ? 1 : 0);
        if (c.valid) {
            EXPECT_EQ(answer, telegram);
        }
        EXPECT_EQ(job.block->telegram.len_rx > 0, c.received);
        EXPECT_LT(waited, c.boundMs)
            << "bounded by the time-out (restarted per chunk) and the overall budget";
    }
}

/* The gateway's own telegrams: the raw framing of a transmission, the empty header before
 * listening, and the status byte that ends a wait for an answer that does not come. */
TEST_F(SimLinkTest, GatewayFraming)
{
    startSimulator({kMeter5});
    job.begin(gateway());
    mbus_REQ_UD2(job.block.get(), 5, 0);
    mbus_tx(job.block.get());
    EXPECT_EQ(job.block->mbusParameter.error, RET_OK);
    job.block->telegram.answerType = MBusAnswerTest;
    mbus_rx(job.block.get());
    EXPECT_EQ(job.received(), meterTelegram("kamstrup_multical_601.hex", 5, kSecondaryBytes5));
    job.end();
    EXPECT_TRUE(sim->printed("gateway raw FD 05 05 FD 10 5B 05 60 16"));
    EXPECT_TRUE(sim->printed("gateway listen FD 00 00 FD"));

    sim->clearLines();
    job.begin(gateway());
    job.end();
    const auto start = Clock::now();
    EXPECT_EQ(job.exchange([](TCPIoCtrl *b) { mbus_SND_NKE(b, 9); }), "");
    EXPECT_LT(elapsedMs(start), 600) << "the status byte ends the wait";
    const std::vector<std::string> expected = {"gateway command FF 03 03 FF", "gateway lock FC 64 64 FC",
                                               "gateway command FF 13 13 FF",
                                               "request gateway 10 40 09 49 16", "status 01"};
    EXPECT_EQ(sim->lines(expected.size()), expected);
}

/* Two jobs of two threads: the bus semaphore keeps each job's telegrams together. */
TEST_F(SimLinkTest, BusSemaphoreSerialisesTwoJobs)
{
    startSimulator({kMeter5, "meter primary=6 secondary=22222222-ABC-1-7"});
    Job other;
    const auto run = [this](Job *j, int address) {
        j->begin(gateway());
        for (int i = 0; i < 3; ++i) {
            j->exchange([address](TCPIoCtrl *b) { mbus_SND_NKE(b, address); });
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        j->end();
    };
    std::thread first(run, &job, 5);
    std::thread second(run, &other, 6);
    first.join();
    second.join();
    EXPECT_EQ(job.received(), "E5");
    EXPECT_EQ(other.received(), "E5");
    std::string order;
    for (const std::string &line : sim->lines(16)) {
        if (line.rfind("gateway lock", 0) == 0)
            order += "|";
        else if (line.rfind("request gateway 10 40 0", 0) == 0)
            order += line[line.size() - 7];
    }
    EXPECT_TRUE(order == "|555|666" || order == "|666|555") << order;
}

/* What reading and re-addressing rely on: the answers follow the frame count bit, and the meter
 * takes a new primary address and a new baud rate. */
TEST_F(SimLinkTest, MeterFollowsFrameCountAndAddressChanges)
{
    startSimulator({"meter primary=5 secondary=12345678-ABC-1-7 baud=2400 "
                    "telegrams=sontex_supercal_531_telegram1.hex,kamstrup_multical_601.hex"});
    const std::string first = meterTelegram("sontex_supercal_531_telegram1.hex", 5, kSecondaryBytes5, true);
    const std::string second = meterTelegram("kamstrup_multical_601.hex", 5, kSecondaryBytes5);
    job.begin("");
    EXPECT_EQ(job.exchange([](TCPIoCtrl *b) { mbus_SND_NKE(b, 5); }), "E5");
    EXPECT_EQ(job.exchange([](TCPIoCtrl *b) { mbus_REQ_UD2(b, 5, 1); }), first);
    EXPECT_EQ(job.exchange([](TCPIoCtrl *b) { mbus_REQ_UD2(b, 5, 0); }), second);
    EXPECT_EQ(job.exchange([](TCPIoCtrl *b) { mbus_REQ_UD2(b, 5, 0); }), second) << "same bit: sent again";

    EXPECT_EQ(job.exchange([](TCPIoCtrl *b) { mbus_select(b, kSecondary5.c_str(), nullptr, 0); }), "E5");
    EXPECT_EQ(job.exchange([](TCPIoCtrl *b) { mbus_setPrimAdr(b, 9, 0); }), "E5");
    EXPECT_TRUE(sim->printed("meter 1 primary 9"));
    EXPECT_EQ(job.exchange([](TCPIoCtrl *b) { mbus_SND_NKE(b, 5); }), "");
    EXPECT_EQ(job.exchange([](TCPIoCtrl *b) { mbus_SND_NKE(b, 9); }), "E5");

    EXPECT_EQ(job.exchange([](TCPIoCtrl *b) { mbus_setBaudrate(b, 9, 9600, 0); }), "E5");
    EXPECT_TRUE(sim->printed("meter 1 baud 9600"));
    EXPECT_EQ(job.exchange([](TCPIoCtrl *b) { mbus_SND_NKE(b, 9); }), "00")
        << "the line is still at 2400 Bd: what the meter sends at 9600 Bd is garbage";
    job.block->telegram.baudrate = 9600;
    EXPECT_EQ(job.exchange([](TCPIoCtrl *b) { mbus_SND_NKE(b, 9); }), "E5");
    job.end();
}

/* On a gateway at port 5023 the status byte also ends a wait for a data answer: at 300 Bd, long
 * before the time-out of 11885 ms, with room for a busy machine. */
TEST_F(SimLinkTest, StatusByteEndsADataWaitAtPort5023)
{
    startSimulator({kMeter5}, 5023);
    ASSERT_EQ(sim->port(), 5023);
    job.begin(":5023", 300);
    job.end();
    const auto start = Clock::now();
    EXPECT_EQ(job.exchange([](TCPIoCtrl *b) { mbus_REQ_UD2(b, 9, 0); }), "");
    EXPECT_LT(elapsedMs(start), 5000) << "the REQ_UD2 time-out at 300 Bd is 11885 ms";
    EXPECT_TRUE(sim->printed("gateway command FF E8 E8 FF"));
    EXPECT_TRUE(sim->printed("status 01"));
}

/* An item given to the simulator takes effect before a telegram that reached it later, also when
 * the simulator finds both waiting at once (a busy machine kept it from running in between). */
TEST_F(SimLinkTest, ItemsTakeEffectBeforeLaterTelegrams)
{
    startSimulator({kMeter5});
    sim->clearLines();
    sim->pause();
    sim->command("send AA");
    const int line = open(root.file("/dev/ttymxc5").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(line, 0);
    const uint8_t sndNke[] = {0x10, 0x40, 0x05, 0x45, 0x16};
    EXPECT_EQ(write(line, sndNke, sizeof sndNke), static_cast<ssize_t>(sizeof sndNke));
    close(line);
    sim->resume();
    std::vector<std::string> printed = sim->lines(2);
    printed.resize(2);
    EXPECT_EQ(printed, (std::vector<std::string>{"sent AA", "request pty 10 40 05 45 16"}));
}

/* The demo's meters as its configuration file describes them. */
TEST_F(SimLinkTest, DemoMetersAnswer)
{
    const char *source = getenv("ZOVA_SOURCE_DIR");
    startSimulator({"--config", std::string(source ? source : ".") + "/tools/mbus-demo-meters.conf"});
    job.begin("");
    EXPECT_EQ(job.exchange([](TCPIoCtrl *b) { mbus_SND_NKE(b, 5); }), "E5");
    EXPECT_EQ(job.exchange([](TCPIoCtrl *b) { mbus_SND_NKE(b, 7); }), "E5 E5");
    job.exchange([](TCPIoCtrl *b) { mbus_REQ_UD2(b, 6, 1); });
    EXPECT_EQ(mbus_checkTelegramm_UD2(job.block.get(), 6), 1);
    job.end();
}

/* The time stamp (" at=MICROSECONDS") that ends the first printed line beginning with the prefix;
 * -1 when there is none. */
long long stampOf(const std::vector<std::string> &lines, const std::string &prefix)
{
    for (const std::string &line : lines) {
        const size_t at = line.rfind(" at=");
        if (line.rfind(prefix, 0) == 0 && at != std::string::npos)
            return std::stoll(line.substr(at + 4));
    }
    return -1;
}

/* Microseconds of the monotonic clock, as the simulator stamps its lines. */
long long monotonicUs(Clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

/* Waits until the last answer of the lines has reached the master, as the simulator's clock says. */
void waitUntilAnswered(const std::vector<std::string> &answers)
{
    if (answers.empty())
        return;
    const long long endUs = stampOf({answers.back()}, "answer ");
    std::this_thread::sleep_until(Clock::time_point(std::chrono::microseconds(endUs)) +
                                  std::chrono::milliseconds(100));
}

/* A paced line: the master's telegram and the answer take 11 bit times a byte at the line's rate,
 * with the meter's reply delay between them, on the terminal and through the router; without
 * pacing the answer comes at once. The answer never comes sooner than the line allows; how long the
 * line takes is read from the simulator's own clock (when it received the request, when the last
 * byte of its answer reaches the master), as a busy machine may deliver it later. */
TEST_F(SimLinkTest, AnswersTakeTheLinesTime)
{
    startSimulator({"--times", kMeter5,
                    "meter primary=6 secondary=66666666-ABC-1-7 reply=330 replyms=50 "
                    "telegrams=kamstrup_multical_601.hex"});
    const double byteMs = 11 * 1000.0 / 2400;
    /* REQ_UD2 (5 bytes), the reply delay, the telegram (253 bytes) */
    const int lineMs = static_cast<int>((5 + 1 + 253) * byteMs);
    const int longestMs = static_cast<int>((5 + 253) * byteMs + 330 * 1000.0 / 2400 + 50);
    struct Case
    {
        const char *name;
        const char *line;
        bool router;
        int address;
        int atLeastMs;
        int belowMs;
    };
    const Case cases[] = {
        {"terminal", "line pacing=on", false, 5, lineMs, lineMs + 100},
        {"router", "line pacing=on", true, 5, lineMs, lineMs + 100},
        {"the longest reply delay", "line pacing=on", false, 6, longestMs, longestMs + 100},
        {"pacing off", "line pacing=off", false, 5, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim->command(c.line);
        sim->clearLines();
        job.begin(c.router ? router() : "", 2400);
        const auto start = Clock::now();
        job.exchange([&](TCPIoCtrl *b) { mbus_REQ_UD2(b, static_cast<uint8_t>(c.address), 1); });
        const int waited = elapsedMs(start);
        job.end();
        EXPECT_EQ(mbus_checkTelegramm_UD2(job.block.get(), static_cast<uint8_t>(c.address)), 1);
        EXPECT_GE(waited, c.atLeastMs);
        const std::vector<std::string> printed = sim->lines(2);
        const long long requestUs = stampOf(printed, "request ");
        const long long answerUs = stampOf(printed, "answer ");
        ASSERT_GE(requestUs, 0);
        ASSERT_GE(answerUs, 0);
        EXPECT_GE((answerUs - requestUs) / 1000, c.atLeastMs - 1);
        EXPECT_LT((answerUs - requestUs) / 1000, c.belowMs);
    }
}

/* What a real line shows: two acknowledgements as E5 E5, as one clean E5 or as a second E5 that
 * comes late; garbage or silence from a meter at another rate; the master's own telegram coming
 * back ahead of the answer, which is no part of it. A busy machine can hold up either side: the
 * simulator then takes the telegram late and answers after meterhub's time-out, or the master reads
 * on only after a late second acknowledgement (four byte times behind the first) has come too. The
 * simulator's clock shows both; a try that went wrong so is made again once its answer is over. */
TEST_F(SimLinkTest, LineForms)
{
    startSimulator({"--times", kMeter5, "meter primary=7 secondary=11111111-ABC-1-7",
                    "meter primary=7 secondary=11111112-ABC-1-7",
                    "meter primary=8 secondary=22222222-ABC-1-7 baud=2400"});
    const std::string telegram = meterTelegram("kamstrup_multical_601.hex", 5, kSecondaryBytes5);
    struct Case
    {
        const char *name;
        const char *item; /* of the line, or a fault */
        int baudrate;
        std::function<void(TCPIoCtrl *)> build;
        const char *answer;
        const char *thenListening; /* what a further reception brings, null: not asked */
    };
    const auto sndNke = [](uint8_t address) { return [address](TCPIoCtrl *b) { mbus_SND_NKE(b, address); }; };
    const Case cases[] = {
        {"two acknowledgements back to back", "line collision=double", 9600, sndNke(7), "E5 E5", nullptr},
        {"two acknowledgements summed to one", "line collision=clean", 9600, sndNke(7), "E5", ""},
        {"a second acknowledgement late", "line collision=late", 9600, sndNke(7), "E5", "E5"},
        {"a meter at another rate", "line collision=double wrongbaud=garbage", 9600, sndNke(8), "00 F0 80 FE",
         nullptr},
        {"a meter at another rate, silent", "line wrongbaud=silence", 9600, sndNke(8), "", nullptr},
        {"echo of a short frame", "line echo=on wrongbaud=garbage", 2400, sndNke(5), "E5", ""},
        {"echo of a long frame", "line echo=on", 2400,
         [](TCPIoCtrl *b) { mbus_select(b, kSecondary5.c_str(), nullptr, 0); }, "E5", ""},
        {"echo ahead of a data answer", "line echo=on", 2400, [](TCPIoCtrl *b) { mbus_REQ_UD2(b, 5, 1); },
         telegram.c_str(), nullptr},
        {"bytes that begin like the telegram but are no echo", "fault noise times=1 bytes=1040", 2400,
         sndNke(5), "10 40 E5", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int attempt = 1;; ++attempt) {
            sim->command("line echo=off");
            sim->command(c.item);
            const size_t requestsBefore = sim->linesStarting("request ").size();
            const size_t answersBefore = sim->linesStarting("answer ").size();
            job.begin("", c.baudrate);
            const long long sentUs = monotonicUs(Clock::now());
            const std::string answer = job.exchange(c.build);
            const long long returnedUs = monotonicUs(Clock::now());
            std::string listened;
            if (c.thenListening) {
                mbus_rx(job.block.get());
                listened = job.received();
            }
            job.end();
            const std::vector<std::string> requests = sim->linesStarting("request ", requestsBefore + 1);
            ASSERT_GT(requests.size(), requestsBefore);
            const long long takenAfterUs = stampOf({requests.back()}, "request ") - sentUs;
            const bool asExpected = answer == c.answer && (!c.thenListening || listened == c.thenListening);
            if (!asExpected && attempt < 3) {
                const std::vector<std::string> answers =
                    sim->linesStarting("answer ", answersBefore + 1, 1000);
                const long long answerEndUs =
                    answers.size() > answersBefore ? stampOf({answers.back()}, "answer ") : -1;
                /* Either side was held up: the simulator took the telegram late, or the master
                 * returned only after the whole answer had been put on the line. */
                if (takenAfterUs > kPromptUs || (answerEndUs >= 0 && returnedUs > answerEndUs)) {
                    waitUntilAnswered(answers);
                    continue;
                }
            }
            EXPECT_EQ(answer, c.answer) << "the simulator took the telegram after " << takenAfterUs << " us";
            if (c.thenListening) {
                EXPECT_EQ(listened, c.thenListening);
            }
            break;
        }
    }
    EXPECT_TRUE(sim->printed("echo pty 10 40 05 45 16"));
}

} // namespace
