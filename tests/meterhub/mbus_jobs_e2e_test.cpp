/*
 * The running meterhub reading, searching and configuring simulated meters: the meter simulator of
 * tools/ is the M-Bus line (its terminal linked at <root>/dev/ttymxc5 = bus_0, and a router on a
 * free loopback port that a command names in its address text). Every command goes through the
 * client protocol on 127.0.0.1:15010; what the meters got and how they changed is read from what
 * the simulator printed. Values are compared with the decoded reference telegrams of tests/data.
 */

#include "mbus_sim_peer.h"
#include "meterhub_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using mhtest::MeterSimulator;

/* A population on one line: two meters share primary address 3, two differ in their sixth
 * identification digit only, one answers with two telegrams; a DIZ meter with a load profile, and
 * a meter whose telegram always announces another one. */
std::vector<std::string> population()
{
    const char *source = getenv("ZOVA_SOURCE_DIR");
    const std::string made = std::string(source ? source : ".") + "/tests/data/mbus-sim/";
    return {
        "meter primary=1 secondary=12341000-KAM-8-4 "
        "telegrams=sontex_supercal_531_telegram1.hex,kamstrup_multical_601.hex",
        "meter primary=2 secondary=12342000-SIE-6-7 telegrams=siemens_water.hex",
        "meter primary=3 secondary=12343000-ACW-14-7 telegrams=ACW_Itron-CYBLE-M-Bus-14.hex",
        "meter primary=3 secondary=12344000-NZR-1-2 telegrams=nzr_dhz_5_63.hex",
        "meter primary=5 secondary=12345100-TEC-16-1 telegrams=tecson.hex",
        "meter primary=6 secondary=12345200-TEC-16-1 telegrams=tecson.hex",
        "meter primary=8 secondary=00623702-EMH-0-2 telegrams=emh_diz.hex after=5108FF48:" + made +
            "diz_profile_1.hex," + made + "diz_profile_2.hex after=51086D:" + made + "diz_clock.hex",
        "meter primary=12 secondary=55555555-ELV-1-27 telegrams=elv_temp_humid.hex",
    };
}

/* One datapoint of a decoded reference telegram. */
struct Datapoint
{
    std::string type;
    std::string value;
    std::string unit;
    std::string factor;
};

std::string quoted(const std::string &line, const std::string &key)
{
    const size_t start = line.find(key + ": \"");
    if (start == std::string::npos)
        return std::string();
    const size_t from = start + key.size() + 3;
    return line.substr(from, line.rfind('"') - from);
}

/* The datapoints of tests/data/mbus-decoded/<name>.txt, "telegram end" left out. */
std::vector<Datapoint> decoded(const std::string &name)
{
    const char *source = getenv("ZOVA_SOURCE_DIR");
    std::ifstream in(std::string(source ? source : ".") + "/tests/data/mbus-decoded/" + name + ".txt");
    std::vector<Datapoint> points;
    for (std::string line; std::getline(in, line);) {
        if (line.find("  type: ") == 0)
            points.push_back({quoted(line, "type"), "", "", ""});
        else if (line.find("  value: ") == 0 && !points.empty())
            points.back().value = quoted(line, "value");
        else if (line.find("  unit: ") == 0 && !points.empty())
            points.back().unit = quoted(line, "unit");
        else if (line.find("  factor: ") == 0 && !points.empty())
            points.back().factor = line.substr(10);
    }
    std::vector<Datapoint> kept;
    for (const Datapoint &point : points) {
        if (point.type != "telegram end")
            kept.push_back(point);
    }
    return kept;
}

/* "^type^value" for each datapoint, as CNTRVALS carries them. */
std::string values(const std::vector<std::string> &telegrams)
{
    std::string text;
    for (const std::string &name : telegrams) {
        for (const Datapoint &point : decoded(name))
            text += "^" + point.type + "^" + point.value;
    }
    return text;
}

/* "^DP^type^factor^unit^telegram" for each datapoint, as DATAPOINTS and COUNTER carry them. */
std::string groups(const std::vector<std::string> &telegrams)
{
    std::string text;
    int tele = 0;
    for (const std::string &name : telegrams) {
        ++tele;
        for (const Datapoint &point : decoded(name))
            text += "^DP^" + point.type + "^" + point.factor + "^" + point.unit + "^" + std::to_string(tele);
    }
    return text;
}

const std::vector<std::string> kTwoTelegrams = {"sontex_supercal_531_telegram1", "kamstrup_multical_601"};

std::string counterLine(int primary, const std::string &secondary, const std::vector<std::string> &telegrams)
{
    return "COUNTER^" + std::to_string(primary) + "^" + secondary + groups(telegrams);
}

/* The COUNTER lines of the population of population() found whole, meter 4 at address 4. */
std::vector<std::string> populationCounters()
{
    return {counterLine(1, "12341000-KAM-8-4", kTwoTelegrams),
            counterLine(2, "12342000-SIE-6-7", {"siemens_water"}),
            counterLine(3, "12343000-ACW-14-7", {"ACW_Itron-CYBLE-M-Bus-14"}),
            counterLine(4, "12344000-NZR-1-2", {"nzr_dhz_5_63"}),
            counterLine(5, "12345100-TEC-16-1", {"tecson"}),
            counterLine(6, "12345200-TEC-16-1", {"tecson"})};
}

class MbusJobsE2eTest : public mhtest::MeterhubTest
{
protected:
    /* The simulator with the items on its terminal and a free port, and meterhub on the terminal
     * (or, with throughGateway, on the simulator's port as its gateway) with one try per search step
     * and re-addressed meters from address 4 on. */
    void startLine(const std::vector<std::string> &items, const std::string &settings = "",
                   bool throughGateway = false)
    {
        root.mkdirs("/dev");
        root.mkdirs("/var/run/meterhub");
        sim.reset();
        sim.reset(new MeterSimulator(root.file("/dev/ttymxc5"), true, items));
        ASSERT_TRUE(sim->ready());
        const std::string gateway = throughGateway ? "bus_0=:" + std::to_string(sim->port()) + "\n" : "";
        start(true, "bus_0=/dev/ttymxc5 path_output=/var/run/meterhub\n"
                    "mbus_server_search_req_ud2_tries=1 mbus_server_search_select_tries=1\n"
                    "mbus_server_primary_address_start=4\n" +
                        gateway + settings);
        client = servedClient();
        ASSERT_GE(client, 0);
    }

    void TearDown() override
    {
        if (client >= 0)
            exitServer(client);
    }

    std::string router() const { return "127.0.0.1:" + std::to_string(sim->port()); }

    /* One command and its answer; a command that comes while the last search's reader still runs
     * is answered BUSY and sent again. */
    std::string command(const std::string &message, int timeoutMs = 20000)
    {
        std::string answer;
        mhtest::waitFor([&] { return (answer = ask(client, message, timeoutMs)) != "BUSY"; }, 10000);
        return answer;
    }

    /* Every answer line of a search up to "SEARCH^END" or a refusal. */
    std::vector<std::string> searchAnswers(const std::string &first, int timeoutMs = 60000)
    {
        std::vector<std::string> lines{first};
        while (lines.back() != "SEARCH^END" && lines.back().find("NACK") == std::string::npos &&
               !lines.back().empty()) {
            lines.push_back(mhtest::plain(mhtest::readLine(client, timeoutMs)));
            sim->drain();
        }
        return lines;
    }

    std::vector<std::string> search(const std::string &message) { return searchAnswers(command(message)); }

    std::unique_ptr<MeterSimulator> sim;
    int client = -1;
};

std::vector<std::string> starting(const std::vector<std::string> &lines, const std::string &prefix)
{
    std::vector<std::string> found;
    for (const std::string &line : lines) {
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    }
    return found;
}

TEST_F(MbusJobsE2eTest, ReadsMetersByPrimaryAndSecondaryAddress)
{
    startLine(population());
    const std::string tecson = values({"tecson"});
    /* A meter that never stops announcing telegrams is read 16 times. */
    const std::string endless = values(std::vector<std::string>(16, "elv_temp_humid"));
    struct Case
    {
        std::string message;
        std::string answer;
    };
    const Case cases[] = {
        {"GETVALS^MBUS^9600^PA^5", "CNTRVALS^MBUS^PA^5^SA^12345100-TEC-16-1" + tecson},
        {"GETVALS^MBUS^9600^SA^12345200-TEC-16-1", "CNTRVALS^MBUS^SA^12345200-TEC-16-1^PA^6" + tecson},
        {"GETVALS^MBUS^9600^PA^1", "CNTRVALS^MBUS^PA^1^SA^12341000-KAM-8-4" + values(kTwoTelegrams)},
        {"DATAPOINTS^MBUS^9600^PA^1", "DATAPOINTS^PA^1" + groups(kTwoTelegrams)},
        {"DATAPOINTS^MBUS^9600^SA^12342000-SIE-6-7",
         "DATAPOINTS^SA^12342000-SIE-6-7" + groups({"siemens_water"})},
        {"TESTALIVE^MBUS^9600^PA^2", "TESTALIVE^ACK^PA^2"},
        {"TESTALIVE^MBUS^9600^SA^12345100-TEC-16-1", "TESTALIVE^ACK^PA^5"},
        {"GETVALS^MBUS^9600^PA^" + router() + ":6", "CNTRVALS^MBUS^PA^6^SA^12345200-TEC-16-1" + tecson},
        {"GETVALS^MBUS^9600^SA^" + router() + ":12342000-SIE-6-7",
         "CNTRVALS^MBUS^SA^12342000-SIE-6-7^PA^2" + values({"siemens_water"})},
        {"GETVALS^MBUS^9600^PA^9", "GETVALS^NACK^MBUS^PA^9^NO_ANSWER"},
        {"GETVALS^MBUS^9600^SA^99999999-TEC-16-1", "GETVALS^NACK^MBUS^SA^99999999-TEC-16-1^NO_ANSWER"},
        {"DATAPOINTS^MBUS^9600^PA^9", "DATAPOINTS^NACK^NO_ANSWER"},
        {"TESTALIVE^MBUS^9600^PA^9", "TESTALIVE^NACK^NO_ANSWER"},
        {"TESTALIVE^MBUS^9600^SA^99999999-TEC-16-1", "TESTALIVE^NACK^NO_ANSWER"},
        {"TESTALIVE^MBUS^9600^PA^3", "TESTALIVE^NACK^COLLISION"},
        {"GETVALS^MBUS^9600^PA^3", "GETVALS^NACK^MBUS^PA^3^COLLISION"},
        {"DATAPOINTS^MBUS^9600^SA^12345100-TEC-16-1", "DATAPOINTS^SA^12345100-TEC-16-1" + groups({"tecson"})},
        {"GETVALS^MBUS^9600^SA^12345100-TEC-16-1", "CNTRVALS^MBUS^SA^12345100-TEC-16-1^PA^5" + tecson},
        {"GETVALS^MBUS^9600^PA^12", "CNTRVALS^MBUS^PA^12^SA^55555555-ELV-1-27" + endless},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(command(c.message), c.answer);
    }
    EXPECT_TRUE(sim->printed("request router 10 7B 06 81 16")) << "the router carried the reading";
    EXPECT_EQ(command("GETADDRLIST^MBUS"), "ADDRLIST^COUNTER^5^12345100-TEC-16-1^COUNTER^6^12345200-TEC-16-1^"
                                           "COUNTER^1^12341000-KAM-8-4^COUNTER^2^12342000-SIE-6-7^"
                                           "COUNTER^12^55555555-ELV-1-27")
        << "the meters read are in the permanent list";
}

TEST_F(MbusJobsE2eTest, DizMeterLoadProfileAndClock)
{
    startLine(population());
    const std::string ordinary = "CNTRVALS^MBUS^PA^8^SA^00623702-EMH-0-2" + values({"emh_diz"});
    EXPECT_EQ(command("GETVALS^MBUS^9600^PA^8"), ordinary);
    EXPECT_EQ(command("GETVALS^MBUS^9600^PA^8^2"),
              "CNTRVALS^MBUS^PA^8^SA^00623702-EMH-0-2^Time Stamp^2024-03-15 10:30:00 W^Time Point^15.03.24 "
              "10:30^Energy^409^Energy^312^Power^16");
    EXPECT_TRUE(sim->printed("meter 7 snd_ud 51 08 FF 48")) << "the profile was asked for";
    EXPECT_EQ(command("DATAPOINTS^MBUS^9600^PA^8^2"),
              "DATAPOINTS^PA^8^DP^Time Stamp^1.000000^^1^DP^Time Point^1.000000^^1^DP^Energy^1.000000^10 "
              "Wh^1^DP^Energy^1.000000^10 Wh^1^DP^Power^1.000000^W^2");
    EXPECT_EQ(command("GETVALS^MBUS^9600^PA^8^1"), ordinary) << "this meter keeps no profile 1";
    EXPECT_TRUE(sim->printed("meter 7 snd_ud 51 08 FF 45")) << "profile 1 has its own telegram";
    EXPECT_EQ(command("GETVALS^MBUS^9600^PA^8"), ordinary) << "a reading resets the meter to its telegram";

    EXPECT_EQ(
        command("DIZGETCLOCK^MBUS^9600^PA^8^1^7"),
        "DIZGETCLOCK^MBUS^PA^8^SA^00623702-EMH-0-2^7^Time Stamp^2024-03-15 11:45:00 W^Time Point^15.03.24 "
        "11:45");
    EXPECT_TRUE(sim->printed("meter 7 snd_ud 51 08 6D"));
    EXPECT_EQ(command("DIZSETCLOCK^MBUS^9600^PA^8^1^7^UC"),
              "DIZSETCLOCK^ACK^MBUS^PA^8^SA^00623702-EMH-0-2^7");
    EXPECT_TRUE(sim->printed("meter 7 snd_ud 51 0D 7C 06 00 6D 6F 73 AF 00 08 00 00 01 01 00 00 00 00"))
        << "the time change comes before the clock";
    EXPECT_EQ(sim->linesStarting("meter 7 snd_ud 51 06 6D").size(), 1u) << "the clock was set";
    EXPECT_EQ(command("DIZCONFIG^MBUS^9600^PA^8^2^96"), "DIZCONFIG^ACK");
    EXPECT_TRUE(sim->printed("meter 7 snd_ud 51 04 FF 49 00 00 60 00"));
}

TEST_F(MbusJobsE2eTest, CommandsChangeTheMeters)
{
    startLine(population());
    struct Case
    {
        const char *message;
        const char *answer;
        std::vector<std::string> printed; /* by the simulator, in this order */
    };
    const Case cases[] = {
        {"ASSIGN^MBUS^9600^20^12345100-TEC-16-1",
         "ASSIGN^ACK",
         {"meter 5 snd_ud 51 01 7A 14", "meter 5 primary 20"}},
        {"ASSIGN^MBUS^9600^20^12345200-TEC-16-1", "ASSIGN^NACK^DUPLICATE_PRIMARY_ADDRESS", {}},
        {"ASSIGN^MBUS^9600^21^99999999-TEC-16-1", "ASSIGN^NACK^NO_ANSWER", {}},
        {"SETBAUD^MBUS^9600^SA^12342000-SIE-6-7^2400",
         "SETBAUD^ACK",
         {"meter 2 snd_ud BB", "meter 2 baud 2400"}},
        /* At 9600 Bd the meter's answers at 2400 Bd are garbage. */
        {"GETVALS^MBUS^9600^PA^2", "GETVALS^NACK^MBUS^PA^2^COLLISION", {}},
        {"SETBAUD^MBUS^9600^PA^6^38400", "SETBAUD^ACK", {"meter 6 snd_ud BF", "meter 6 baud 38400"}},
        {"TMCONFIG^MBUS^9600^PA^1^0x12^-3",
         "TMCONFIG^ACK",
         {"meter 1 snd_ud 51 41 FC 03 70 79 54 00 12", "meter 1 snd_ud 51 41 E7 FA 00 FD"}},
        {"SMCONFIG^MBUS^9600^PA^1^1", "SMCONFIG^ACK", {"meter 1 snd_ud 51 41 FD E6 07"}},
        {"FREEZE^MBUS^9600^PA^1^0x30 0x0A 0x0F 0x03",
         "FREEZE^ACK",
         {"meter 1 snd_ud 51 44 ED 00 30 0A 0F 03 40 FD E1 0B"}},
        {"FREEZE^MBUS^9600^PA^9^0x30 0x0A 0x0F 0x03", "FREEZE^NACK^NO_ANSWER", {}},
        {"SETBAUD^MBUS^9600^SA^99999999-TEC-16-1^2400", "SETBAUD^NACK^NO_ANSWER", {}},
        {"TMCONFIG^MBUS^9600^PA^9^0x12^-3", "TMCONFIG^NACK^NO_ANSWER", {}},
        {"SMCONFIG^MBUS^9600^PA^9^0", "SMCONFIG^NACK^NO_ANSWER", {}},
        {"DIZCONFIG^MBUS^9600^PA^9^2^96", "DIZCONFIG^NACK^NO_ANSWER", {}},
        {"DIZGETCLOCK^MBUS^9600^PA^9^1^7", "DIZGETCLOCK^NACK^NO_ANSWER", {}},
        {"DIZSETCLOCK^MBUS^9600^PA^9^1^7^LC", "DIZSETCLOCK^NACK^NO_ANSWER", {}},
        {"FREEZE^MBUS^9600^0x45 0x0B 0x0F 0x03",
         "FREEZE^ACK",
         {"meter 1 snd_ud 51 44 ED 00 45 0B 0F 03 40 FD E1 0B",
          "meter 3 snd_ud 51 44 ED 00 45 0B 0F 03 40 FD E1 0B",
          "meter 4 snd_ud 51 44 ED 00 45 0B 0F 03 40 FD E1 0B",
          "meter 5 snd_ud 51 44 ED 00 45 0B 0F 03 40 FD E1 0B",
          "meter 7 snd_ud 51 44 ED 00 45 0B 0F 03 40 FD E1 0B",
          "meter 8 snd_ud 51 44 ED 00 45 0B 0F 03 40 FD E1 0B"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        sim->clearLines();
        EXPECT_EQ(command(c.message), c.answer);
        EXPECT_EQ(sim->linesStarting("meter "), c.printed);
    }
    EXPECT_EQ(command("GETVALS^MBUS^9600^PA^20"),
              "CNTRVALS^MBUS^PA^20^SA^12345100-TEC-16-1" + values({"tecson"}));
    EXPECT_EQ(command("GETVALS^MBUS^2400^PA^2"),
              "CNTRVALS^MBUS^PA^2^SA^12342000-SIE-6-7" + values({"siemens_water"}))
        << "the meter answers at its new rate";

    sim->clearLines();
    EXPECT_EQ(command("RESETADDRLIST^MBUS^1"), "ADDRESSLIST DELETED");
    EXPECT_EQ(sim->linesStarting("meter ").size(), 12u) << "six meters at 9600 Bd took primary address 0";
    EXPECT_TRUE(sim->printed("meter 5 primary 0"));
    EXPECT_EQ(command("GETADDRLIST^MBUS"), "ADDRLIST") << "both lists are empty";
}

/* How the line shows several meters answering at once, and the tries of each search step. */
struct LineForm
{
    const char *name;
    const char *line;
    int tries;
    /* The secondary search meets a meter it cannot read after its acknowledgement. */
    bool unreadableAfterAck;
};

class MbusSearchFormsTest : public MbusJobsE2eTest, public testing::WithParamInterface<LineForm>
{
};

/* Whatever form the collisions take, every meter is found, the second meter at address 3 is given
 * a free address, and a search by primary address afterwards finds them all. E5 E5 is a collision
 * at once; one clean E5 is found out when the two meters' answer cannot be read; a second E5 that
 * comes late is caught by listening for it after the first, before any meter is asked for data. */
TEST_P(MbusSearchFormsTest, SearchFindsThePopulation)
{
    const LineForm &form = GetParam();
    std::vector<std::string> items = population();
    items.push_back(form.line);
    const std::string tries = std::to_string(form.tries);
    startLine(items, "mbus_debug_encode=1\nmbus_server_search_req_ud2_tries=" + tries +
                         " mbus_server_search_select_tries=" + tries + "\n");
    const std::vector<std::string> counters = populationCounters();

    /* By primary address: the meters sharing address 3 answer at once and stay hidden. */
    const std::vector<std::string> byPrimary = search("SEARCH^MBUS^9600^PA^1-6");
    EXPECT_EQ(starting(byPrimary, "SEARCH^PROGRESS^"),
              (std::vector<std::string>{"SEARCH^PROGRESS^1", "SEARCH^PROGRESS^2", "SEARCH^PROGRESS^3",
                                        "SEARCH^PROGRESS^4", "SEARCH^PROGRESS^5", "SEARCH^PROGRESS^6"}));
    EXPECT_EQ(starting(byPrimary, "COUNTER^"),
              (std::vector<std::string>{counters[0], counters[1], counters[4], counters[5]}));
    EXPECT_EQ(byPrimary.front(), "SEARCH^START");
    EXPECT_EQ(byPrimary.back(), "SEARCH^END");

    /* By secondary address below 1234: collisions refine the pattern, the second meter at address 3
     * is given a free address. */
    const std::vector<std::string> bySecondary = search("SEARCH^MBUS^9600^SA^1234");
    std::vector<std::string> patterns = {"SEARCH^PROGRESS^12 34 FF FF FF FF FF FF"};
    for (const char *digits : {"0F", "1F", "2F", "3F", "4F", "5F", "50", "51", "52", "53",
                               "54", "55", "56", "57", "58", "59", "6F", "7F", "8F", "9F"})
        patterns.push_back(std::string("SEARCH^PROGRESS^12 34 ") + digits + " FF FF FF FF FF");
    EXPECT_EQ(starting(bySecondary, "SEARCH^PROGRESS^"), patterns);
    EXPECT_EQ(starting(bySecondary, "COUNTER^"), counters);
    EXPECT_EQ(bySecondary.back(), "SEARCH^END");
    EXPECT_TRUE(sim->printed("meter 4 primary 4"));
    EXPECT_EQ(root.read("/meterhub.out").find("KEINE GÜLTIGE ANTWORT AUF REQ_UD2 ERHALTEN") !=
                  std::string::npos,
              form.unreadableAfterAck);

    /* Now every meter has an address of its own. */
    const std::vector<std::string> again = search("SEARCH^MBUS^9600^PA^1-6");
    EXPECT_EQ(starting(again, "COUNTER^"), counters);
    EXPECT_EQ(again.back(), "SEARCH^END");
}

INSTANTIATE_TEST_SUITE_P(
    LineForms, MbusSearchFormsTest,
    testing::Values(LineForm{"E5E5OneTry", "line collision=double", 1, false},
                    LineForm{"OneCleanE5DefaultTries", "line collision=clean", 2, true},
                    LineForm{"LateSecondE5WithEchoDefaultTries", "line collision=late echo=on", 2, false}),
    [](const testing::TestParamInfo<LineForm> &info) { return std::string(info.param.name); });

/* The search's reader of client messages has ended before the first answer line of the search's
 * results: commands sent with or right after them run on the lists the search filled, so the
 * address the search gave the second meter at 7 is not given again, and the address list is
 * whole. */
TEST_F(MbusJobsE2eTest, CommandsAfterTheSearchRunOnItsLists)
{
    startLine({"meter primary=7 secondary=31000001-ACW-14-7 telegrams=ACW_Itron-CYBLE-M-Bus-14.hex",
               "meter primary=7 secondary=31000002-NZR-1-2 telegrams=nzr_dhz_5_63.hex"});
    const std::string assign = mhtest::wire("ASSIGN^MBUS^9600^4^31000001-ACW-14-7") + "\n";
    const std::string list = mhtest::wire("GETADDRLIST^MBUS") + "\n";
    struct Case
    {
        const char *name;
        const char *sentOn; /* the answer line that the commands follow at once */
        bool oneWrite;
    };
    const Case cases[] = {
        {"in one write as the end line is read", "SEARCH^END", true},
        {"one after the other as the end line is read", "SEARCH^END", false},
        {"in one write as the first COUNTER line is read", "COUNTER^", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim->clearLines();
        ASSERT_EQ(command("SEARCH^MBUS^9600^SA^3100000"), "SEARCH^START");
        bool sent = false;
        for (std::string line; line != "SEARCH^END";) {
            line = mhtest::plain(mhtest::readLine(client, 60000));
            ASSERT_FALSE(line.empty());
            if (sent || line.rfind(c.sentOn, 0) != 0)
                continue;
            sent = c.oneWrite ? mhtest::sendAll(client, assign + list)
                              : mhtest::sendAll(client, assign) && mhtest::sendAll(client, list);
        }
        EXPECT_EQ(mhtest::plain(mhtest::readLine(client, 20000)), "ASSIGN^NACK^DUPLICATE_PRIMARY_ADDRESS");
        EXPECT_EQ(mhtest::plain(mhtest::readLine(client, 20000)),
                  "ADDRLIST^COUNTER^7^31000001-ACW-14-7^COUNTER^4^31000002-NZR-1-2");
        EXPECT_TRUE(sim->linesStarting("meter 1 ").empty()) << "the first meter keeps its address";
    }
}

TEST_F(MbusJobsE2eTest, SearchThroughARouterNamesItInTheAnswer)
{
    startLine(population());
    const std::vector<std::string> lines = search("SEARCH^MBUS^9600^SA^" + router() + ":1234510");
    EXPECT_EQ(lines, (std::vector<std::string>{"SEARCH^START", "SEARCH^PROGRESS^12 34 51 0F FF FF FF FF",
                                               counterLine(5, router() + ":12345100-TEC-16-1", {"tecson"}),
                                               "SEARCH^END"}));
    EXPECT_FALSE(sim->linesStarting("request router 68 0B 0B 68").empty())
        << "the selection went through the router";
}

TEST_F(MbusJobsE2eTest, AbortEndsTheSearch)
{
    startLine(population());
    const auto abortedSearch = [&](const std::function<void()> &abort) {
        EXPECT_EQ(command("SEARCH^MBUS^9600^PA"), "SEARCH^START");
        std::vector<std::string> lines;
        lines.push_back(mhtest::plain(mhtest::readLine(client, 10000)));
        EXPECT_EQ(lines.back(), "SEARCH^PROGRESS^1");
        abort();
        return searchAnswers(lines.back());
    };

    const std::vector<std::string> byCommand =
        abortedSearch([&] { EXPECT_TRUE(mhtest::sendAll(client, mhtest::wire("ABORT") + "\n")); });
    EXPECT_EQ(starting(byCommand, "ACK").size(), 1u);
    EXPECT_TRUE(starting(byCommand, "COUNTER^").empty()) << "an aborted search reports no meters";
    EXPECT_LT(starting(byCommand, "SEARCH^PROGRESS^").size(), 6u);
    EXPECT_EQ(byCommand.back(), "SEARCH^END");

    const std::vector<std::string> byFile = abortedSearch([&] {
        root.write("/var/run/meterhub/mbus_1", "");
        root.write("/var/run/meterhub/abort", "");
    });
    EXPECT_TRUE(starting(byFile, "COUNTER^").empty());
    EXPECT_LT(starting(byFile, "SEARCH^PROGRESS^").size(), 6u);
    EXPECT_EQ(byFile.back(), "SEARCH^END");
    struct stat info;
    EXPECT_NE(stat(root.file("/var/run/meterhub/abort").c_str(), &info), 0) << "the abort file is removed";
    EXPECT_NE(stat(root.file("/var/run/meterhub/mbus_1").c_str(), &info), 0);
}

/* With the default tries (two) a step of the search asks again: a meter that misses its first
 * REQ_UD2 or its first SELECT is found all the same. A selection that gets no answer is tried once
 * more with the identification digits alone, the rest wildcards. */
TEST_F(MbusJobsE2eTest, SearchAndSelectionAskAgain)
{
    startLine({"meter primary=5 secondary=12345100-TEC-16-1 telegrams=tecson.hex"},
              "mbus_server_search_req_ud2_tries=2 mbus_server_search_select_tries=2\n");
    const std::string found = counterLine(5, "12345100-TEC-16-1", {"tecson"});
    struct Case
    {
        const char *fault;
        const char *message;
        std::string answer; /* the COUNTER line of a search, or the answer */
    };
    const Case cases[] = {
        {"fault silence times=1 on=data", "SEARCH^MBUS^9600^PA^5", found},
        {"fault silence times=1 on=ack", "SEARCH^MBUS^9600^SA^1234510", found},
        {"fault silence times=1 on=ack", "GETVALS^MBUS^9600^SA^12345100-TEC-16-1",
         "CNTRVALS^MBUS^SA^12345100-TEC-16-1^PA^5" + values({"tecson"})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        sim->command("clear");
        sim->command(c.fault);
        sim->clearLines();
        const std::string first = command(c.message);
        if (first == "SEARCH^START") {
            EXPECT_EQ(starting(searchAnswers(first), "COUNTER^"), std::vector<std::string>{c.answer});
        } else {
            EXPECT_EQ(first, c.answer);
        }
    }
    const std::vector<std::string> selections = sim->linesStarting("request pty 68 0B 0B 68 ");
    EXPECT_TRUE(std::any_of(selections.begin(), selections.end(), [](const std::string &line) {
        return line.find("FD 52 00 51 34 12 FF FF FF FF") != std::string::npos;
    })) << "the selection with the identification digits alone";
}

/* A search over the whole range polls up to address 250 and never 251. */
TEST_F(MbusJobsE2eTest, FullPrimarySearchEndsAt250)
{
    startLine({"meter primary=250 secondary=12345100-TEC-16-1 telegrams=tecson.hex"},
              "mbus_server_primary_address_search_start=248\n");
    const std::vector<std::string> lines = search("SEARCH^MBUS^9600^PA");
    EXPECT_EQ(
        starting(lines, "SEARCH^PROGRESS^"),
        (std::vector<std::string>{"SEARCH^PROGRESS^248", "SEARCH^PROGRESS^249", "SEARCH^PROGRESS^250"}));
    EXPECT_EQ(starting(lines, "COUNTER^"),
              std::vector<std::string>{counterLine(250, "12345100-TEC-16-1", {"tecson"})});
    for (const std::string &line : sim->linesStarting("request pty 10 "))
        EXPECT_NE(line.substr(18, 2), "FB") << line;
}

/* A whole address that still collides (two identical meters), or whose meter cannot be read, is
 * named in an error line and skipped; the meters before and after it are found. Through the
 * gateway, whose status byte tells a silent line at once, the search's walk through every
 * manufacturer and version value behind the skipped address takes seconds. */
TEST_F(MbusJobsE2eTest, MeterThatCannotBeSeparatedOrReadIsSkipped)
{
    struct Case
    {
        const char *name;
        std::vector<std::string> items;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"two identical meters",
         {"meter primary=1 secondary=12345670-ABC-1-7", "meter primary=2 secondary=12345671-@@A-0-7",
          "meter primary=3 secondary=12345671-@@A-0-7", "meter primary=4 secondary=12345672-ABC-1-7"},
         {"2 Slaves mit gleicher Sekundaeradresse gefunden!!",
          "(Identnummer 12345671) und können nicht getrennt werden - sie werden übersprungen"}},
        {"a meter answering with a bad checksum",
         {"meter primary=1 secondary=12345670-ABC-1-7", "meter primary=2 secondary=12345671-ABC-1-7",
          "meter primary=4 secondary=12345672-ABC-1-7", "fault checksum meter=2 on=data"},
         {"(Identnummer 12345671) antwortet nicht lesbar - er wird übersprungen"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> items = c.items;
        items.push_back("line pacing=off");
        startLine(items, "mbus_debug_encode=1\n", true);
        const std::vector<std::string> lines = search("SEARCH^MBUS^9600^SA^1234567");
        EXPECT_EQ(starting(lines, "COUNTER^"),
                  (std::vector<std::string>{"COUNTER^1^12345670-ABC-1-7", "COUNTER^4^12345672-ABC-1-7"}));
        EXPECT_EQ(lines.back(), "SEARCH^END");
        for (const std::string &text : c.logged)
            EXPECT_TRUE(outputHas(text)) << text;
        exitServer(client);
        client = -1;
    }
}

} // namespace
