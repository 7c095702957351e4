/*
 * The running meterhub on its M-Bus line: the meter simulator of tools/ is the line (its terminal
 * linked at <root>/dev/ttymxc5 = bus_0), a router reached by the address text of a command, or the
 * gateway of bus_0 = ":port". Telegrams and test transmissions go through the client protocol on
 * 127.0.0.1:15010.
 */

#include "mbus_sim_peer.h"
#include "meterhub_test.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using mhtest::MeterSimulator;

const std::vector<std::string> kMeters = {
    "meter primary=5 secondary=12345678-ABC-1-7 telegrams=tecson.hex",
    "meter primary=7 secondary=11111111-ABC-1-7",
    "meter primary=7 secondary=11111112-ABC-1-7",
};
/* tecson.hex as meter 5 sends it: address 5, secondary address 12345678-ABC-1-7. */
const std::string kTelegram5 =
    "68 1B 1B 68 08 05 72 78 56 34 12 43 04 01 07 01 00 00 00 01 67 09 0A 14 60 45 92 "
    "10 14 88 13 68 16";

class MbusE2eTest : public mhtest::MeterhubTest
{
protected:
    /* The simulator on the terminal and a free port, and meterhub with its line. */
    void startOnLine(bool gateway)
    {
        root.mkdirs("/dev");
        sim.reset(new MeterSimulator(root.file("/dev/ttymxc5"), true, kMeters));
        ASSERT_TRUE(sim->ready());
        start(true, (gateway ? "bus_0=:" + std::to_string(sim->port()) : std::string("bus_0=/dev/ttymxc5")) +
                        "\nmbus_debug_transceiver=1\n");
        client = servedClient();
        ASSERT_GE(client, 0);
    }

    void TearDown() override
    {
        if (client >= 0)
            exitServer(client);
    }

    std::unique_ptr<MeterSimulator> sim;
    int client = -1;
};

/* Telegrams of each kind through the serial line, with the bytes the meters got. */
TEST_F(MbusE2eTest, TelegramsOnTheSerialLine)
{
    startOnLine(false);
    struct Case
    {
        const char *message;
        std::string answer;
        std::string request;
    };
    const Case cases[] = {
        {"TELEGRAM^MBUS^2400^PA^5^SHORT^0x40", "TELEGRAM^RECEIVED^E5", "request pty 10 40 05 45 16"},
        {"TELEGRAM^MBUS^2400^PA^5^SHORT^0x7B", "TELEGRAM^RECEIVED^" + kTelegram5,
         "request pty 10 7B 05 80 16"},
        {"TELEGRAM^MBUS^2400^SA^12345678-ABC-1-7^LONG^0x53,0x52,0,0,0,0,0,0,0,0,0x0C,0x78,1,2,3,4",
         "TELEGRAM^RECEIVED^E5",
         "request pty 68 11 11 68 53 FD 52 78 56 34 12 43 04 01 07 0C 78 01 02 03 04 93 16"},
        {"TELEGRAM^MBUS^2400^PA^7^SHORT^0x40", "TELEGRAM^RECEIVED^E5 E5", "request pty 10 40 07 47 16"},
        {"TELEGRAM^MBUS^2400^PA^9^SHORT^0x40", "TELEGRAM^NACK^NO_ANSWER", "request pty 10 40 09 49 16"},
        {"TELEGRAM^MBUS^2400^PA^5^SINGLECHAR^0xE5", "TELEGRAM^RECEIVED^", "skipped pty E5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(ask(client, c.message, 10000), c.answer);
        EXPECT_TRUE(sim->printed(c.request));
    }
}

/* The test transmission reaches the line as it is; a test reception answers what the line brings. */
TEST_F(MbusE2eTest, TestTransmitAndReceive)
{
    startOnLine(false);
    EXPECT_EQ(ask(client, "TEST^MBUS^2400^TRANSMIT^hello"), "ACK");
    EXPECT_TRUE(sim->printed("skipped pty 68 65 6C 6C 6F"));

    /* The transmission runs in the background thread: the next test waits for its end. */
    std::string answer;
    EXPECT_TRUE(mhtest::waitFor([&] { return (answer = ask(client, "TEST^MBUS^2400^RECEIVE")) != "BUSY"; }));
    EXPECT_EQ(answer, "ACK");
    ASSERT_TRUE(outputHas("setting timeout for TEST RECEIVE function")) << "meterhub listens";
    sim->command("send 48 69 20 74 68 65 72 65");
    EXPECT_EQ(mhtest::plain(mhtest::readLine(client)), "TEST^MBUS^RECEIVED^Hi there");
}

/* A router named by the command's address text, and the gateway of bus_0 with its framing. */
TEST_F(MbusE2eTest, RouterOfTheAddressText)
{
    startOnLine(false);
    EXPECT_EQ(ask(client, "TELEGRAM^MBUS^2400^PA^127.0.0.1:" + std::to_string(sim->port()) + ":5^SHORT^0x40"),
              "TELEGRAM^RECEIVED^E5");
    EXPECT_TRUE(sim->printed("request router 10 40 05 45 16"));
}

TEST_F(MbusE2eTest, GatewayOfTheBusSetting)
{
    startOnLine(true);
    EXPECT_EQ(ask(client, "TELEGRAM^MBUS^2400^PA^5^SHORT^0x40"), "TELEGRAM^RECEIVED^E5");
    const std::vector<std::string> expected = {"gateway command FF 03 03 FF",
                                               "gateway lock FC 64 64 FC",
                                               "gateway raw FD 05 05 FD 10 40 05 45 16",
                                               "request gateway 10 40 05 45 16",
                                               "answer gateway E5",
                                               "gateway listen FD 00 00 FD"};
    EXPECT_EQ(sim->lines(expected.size()), expected);
}

} // namespace
