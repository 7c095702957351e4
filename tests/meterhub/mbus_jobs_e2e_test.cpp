/*
 * The running meterhub reading and configuring simulated meters, and the search through a router
 * and its abort (mbus_jobs_fixture.h). Values are compared with the decoded reference telegrams of
 * tests/data.
 */

#include "mbus_jobs_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace mhtest;

/* At 2400 Bd: its answer time-outs (1910 ms for a reading) leave room for a busy machine, also
 * under ThreadSanitizer, while the missing meters still time out. */
TEST_F(MbusJobsE2eTest, ReadsMetersByPrimaryAndSecondaryAddress)
{
    // All cases below run in order on one simulated line, so later cases see the permanent list
    // that earlier readings filled; the address list checked at the end depends on that.
    startLine(population());
    // The expected values come from the decoded reference telegram, so an answer must match it
    // character for character.
    const std::string tecson = values({"tecson"});
    /* A meter that never stops announcing telegrams is read 16 times. */
    const std::string endless = values(std::vector<std::string>(16, "elv_temp_humid"));
    struct Case
    {
        std::string message;
        std::string answer;
    };
    // An answer names the other form of the address: a reading by primary address reports the
    // secondary one and the reverse, and TESTALIVE by secondary address acknowledges with the
    // primary address it found (5). Jobs through the router prefix the address with router() and a
    // colon.
    const Case cases[] = {
        {"GETVALS^MBUS^2400^PA^5", "CNTRVALS^MBUS^PA^5^SA^12345100-TEC-16-1" + tecson},
        {"GETVALS^MBUS^2400^SA^12345200-TEC-16-1", "CNTRVALS^MBUS^SA^12345200-TEC-16-1^PA^6" + tecson},
        {"GETVALS^MBUS^2400^PA^1", "CNTRVALS^MBUS^PA^1^SA^12341000-KAM-8-4" + values(kTwoTelegrams)},
        {"DATAPOINTS^MBUS^2400^PA^1", "DATAPOINTS^PA^1" + groups(kTwoTelegrams)},
        {"DATAPOINTS^MBUS^2400^SA^12342000-SIE-6-7",
         "DATAPOINTS^SA^12342000-SIE-6-7" + groups({"siemens_water"})},
        {"TESTALIVE^MBUS^2400^PA^2", "TESTALIVE^ACK^PA^2"},
        {"TESTALIVE^MBUS^2400^SA^12345100-TEC-16-1", "TESTALIVE^ACK^PA^5"},
        {"GETVALS^MBUS^2400^PA^" + router() + ":6", "CNTRVALS^MBUS^PA^6^SA^12345200-TEC-16-1" + tecson},
        {"GETVALS^MBUS^2400^SA^" + router() + ":12342000-SIE-6-7",
         "CNTRVALS^MBUS^SA^12342000-SIE-6-7^PA^2" + values({"siemens_water"})},
        {"GETVALS^MBUS^2400^PA^9", "GETVALS^NACK^MBUS^PA^9^NO_ANSWER"},
        {"GETVALS^MBUS^2400^SA^99999999-TEC-16-1", "GETVALS^NACK^MBUS^SA^99999999-TEC-16-1^NO_ANSWER"},
        {"DATAPOINTS^MBUS^2400^PA^9", "DATAPOINTS^NACK^NO_ANSWER"},
        {"TESTALIVE^MBUS^2400^PA^9", "TESTALIVE^NACK^NO_ANSWER"},
        {"TESTALIVE^MBUS^2400^SA^99999999-TEC-16-1", "TESTALIVE^NACK^NO_ANSWER"},
        {"TESTALIVE^MBUS^2400^PA^3", "TESTALIVE^NACK^COLLISION"},
        {"GETVALS^MBUS^2400^PA^3", "GETVALS^NACK^MBUS^PA^3^COLLISION"},
        {"DATAPOINTS^MBUS^2400^SA^12345100-TEC-16-1", "DATAPOINTS^SA^12345100-TEC-16-1" + groups({"tecson"})},
        {"GETVALS^MBUS^2400^SA^12345100-TEC-16-1", "CNTRVALS^MBUS^SA^12345100-TEC-16-1^PA^5" + tecson},
        {"GETVALS^MBUS^2400^PA^12", "CNTRVALS^MBUS^PA^12^SA^55555555-ELV-1-27" + endless},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // Counting the simulator's lines first lets a failure show only what this case made it
        // print.
        const size_t printedBefore = sim->lines().size();
        const std::string answer = command(c.message);
        EXPECT_EQ(answer, c.answer) << "the simulator printed meanwhile:\n" << printedSince(printedBefore);
    }
    // A REQ_UD2 short frame to primary address 6: start 10, C field 7B, address 06, checksum
    // 7B+06=81, stop 16.
    EXPECT_TRUE(sim->printed("request router 10 7B 06 81 16")) << "the router carried the reading";
    // Only meters with a successful job appear, in the order of their first success above: 5, 6,
    // 1, 2, 12; address 9, the 99999999 addresses and the colliding address 3 are absent.
    EXPECT_EQ(command("GETADDRLIST^MBUS"), "ADDRLIST^COUNTER^5^12345100-TEC-16-1^COUNTER^6^12345200-TEC-16-1^"
                                           "COUNTER^1^12341000-KAM-8-4^COUNTER^2^12342000-SIE-6-7^"
                                           "COUNTER^12^55555555-ELV-1-27")
        << "the meters read are in the permanent list";
}

/* A room sensor that holds class-1 data answers with the ACD bit (C 18, then 38 with DFC too) and
 * names its units in plain text with correction factors behind them: it is read like any meter,
 * and the factors reach the datapoints. */
TEST_F(MbusJobsE2eTest, ReadsAMeterWithAcdBitAndPlainTextFactors)
{
    // The same names feed the simulator and the expected values, in the order the meter sends its
    // telegrams.
    const std::vector<std::string> telegrams = {"made_acd_humidity", "made_acd_dfc_plain_texts"};
    startLine({"meter primary=13 secondary=66660013-ZOV-1-27 "
               "telegrams=made_acd_humidity.hex,made_acd_dfc_plain_texts.hex"});
    EXPECT_EQ(command("GETVALS^MBUS^9600^PA^13"),
              "CNTRVALS^MBUS^PA^13^SA^66660013-ZOV-1-27" + values(telegrams));
    // The DATAPOINTS groups end with the telegram number, so the factors below also show which
    // telegram each unit came from.
    const std::string datapoints = command("DATAPOINTS^MBUS^9600^SA^66660013-ZOV-1-27");
    EXPECT_EQ(datapoints, "DATAPOINTS^SA^66660013-ZOV-1-27" + groups(telegrams));
    // Two humidity points with factor 0.01 from telegram 1, and ppm with factor 0.1 from telegram
    // 2.
    EXPECT_NE(datapoints.find("^DP^%RH^0.010000^^1^DP^%RH^0.010000^^1"), std::string::npos);
    EXPECT_NE(datapoints.find("^DP^ppm^0.100000^^2"), std::string::npos);
    // Looks through the simulator's long-frame answers for a header; address 13 appears as 0D,
    // followed by CI 72.
    const auto answered = [&](const std::string &header) {
        for (const std::string &line : sim->linesStarting("answer pty 68 ")) {
            if (line.find(header) != std::string::npos)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(answered(" 68 18 0D 72 ")) << "the first telegram carried ACD";
    EXPECT_TRUE(answered(" 68 38 0D 72 ")) << "the second one ACD and DFC";
}

TEST_F(MbusJobsE2eTest, DizMeterLoadProfileAndClock)
{
    startLine(population());
    // The answer without a profile; the profile-1 case and the closing read must give it again.
    const std::string ordinary = "CNTRVALS^MBUS^PA^8^SA^00623702-EMH-0-2" + values({"emh_diz"});
    EXPECT_EQ(command("GETVALS^MBUS^9600^PA^8"), ordinary);
    // A trailing ^2 asks for load profile 2, whose answer carries other values than the ordinary
    // reading.
    EXPECT_EQ(command("GETVALS^MBUS^9600^PA^8^2"),
              "CNTRVALS^MBUS^PA^8^SA^00623702-EMH-0-2^Time Stamp^2024-03-15 10:30:00 W^Time Point^15.03.24 "
              "10:30^Energy^409^Energy^312^Power^16");
    EXPECT_TRUE(sim->printed("meter 7 snd_ud 51 08 FF 48")) << "the profile was asked for";
    // The profile's datapoints keep their telegram numbers: the power value comes from a second
    // telegram.
    EXPECT_EQ(command("DATAPOINTS^MBUS^9600^PA^8^2"),
              "DATAPOINTS^PA^8^DP^Time Stamp^1.000000^^1^DP^Time Point^1.000000^^1^DP^Energy^1.000000^10 "
              "Wh^1^DP^Energy^1.000000^10 Wh^1^DP^Power^1.000000^W^2");
    EXPECT_EQ(command("GETVALS^MBUS^9600^PA^8^1"), ordinary) << "this meter keeps no profile 1";
    EXPECT_TRUE(sim->printed("meter 7 snd_ud 51 08 FF 45")) << "profile 1 has its own telegram";
    EXPECT_EQ(command("GETVALS^MBUS^9600^PA^8"), ordinary) << "a reading resets the meter to its telegram";

    // The clock answer echoes the last argument (7) and carries a later time than the profile
    // telegram.
    EXPECT_EQ(
        command("DIZGETCLOCK^MBUS^9600^PA^8^1^7"),
        "DIZGETCLOCK^MBUS^PA^8^SA^00623702-EMH-0-2^7^Time Stamp^2024-03-15 11:45:00 W^Time Point^15.03.24 "
        "11:45");
    EXPECT_TRUE(sim->printed("meter 7 snd_ud 51 08 6D"));
    EXPECT_EQ(command("DIZSETCLOCK^MBUS^9600^PA^8^1^7^UC"),
              "DIZSETCLOCK^ACK^MBUS^PA^8^SA^00623702-EMH-0-2^7");
    EXPECT_TRUE(sim->printed("meter 7 snd_ud 51 0D 7C 06 00 6D 6F 73 AF 00 08 00 00 01 01 00 00 00 00"))
        << "the time change comes before the clock";
    // Counted by prefix, so the clock SND_UD was sent exactly once.
    EXPECT_EQ(sim->linesStarting("meter 7 snd_ud 51 06 6D").size(), 1u) << "the clock was set";
    EXPECT_EQ(command("DIZCONFIG^MBUS^9600^PA^8^2^96"), "DIZCONFIG^ACK");
    // The 96 of the command shows up as 60 in the SND_UD.
    EXPECT_TRUE(sim->printed("meter 7 snd_ud 51 04 FF 49 00 00 60 00"));
}

TEST_F(MbusJobsE2eTest, CommandsChangeTheMeters)
{
    // The cases change the meters for good: meter 5 moves to address 20 and two meters change
    // their baud rate, which later cases and the reads after the loop depend on.
    startLine(population());
    struct Case
    {
        const char *message;
        const char *answer;
        // Compared with the simulator's lines that start with "meter ", as many as listed, so an
        // empty list also asserts that nothing changed.
        std::vector<std::string> printed; /* by the simulator, in this order */
    };
    // Address 20 is 14 in the SND_UD; the next case fails because 20 is now taken by that meter.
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
    // Clearing the lines before each case keeps the printed lines of one case apart from those of
    // the previous one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        sim->clearLines();
        EXPECT_EQ(command(c.message), c.answer);
        EXPECT_EQ(sim->linesStarting("meter ", c.printed.size()), c.printed);
    }
    // The meter answers at its new primary address 20 with the same telegram.
    EXPECT_EQ(command("GETVALS^MBUS^9600^PA^20"),
              "CNTRVALS^MBUS^PA^20^SA^12345100-TEC-16-1" + values({"tecson"}));
    EXPECT_EQ(command("GETVALS^MBUS^2400^PA^2"),
              "CNTRVALS^MBUS^PA^2^SA^12342000-SIE-6-7" + values({"siemens_water"}))
        << "the meter answers at its new rate";

    sim->clearLines();
    // The reset command with argument 1 also sends each meter at 9600 Bd back to primary address
    // 0.
    EXPECT_EQ(command("RESETADDRLIST^MBUS^1"), "ADDRESSLIST DELETED");
    // Two lines per meter, the SND_UD and the new primary address, as with ASSIGN above; the two
    // meters moved to 2400 and 38400 Bd are missing, as in the broadcast FREEZE.
    EXPECT_EQ(sim->linesStarting("meter ", 12).size(), 12u) << "six meters at 9600 Bd took primary address 0";
    EXPECT_TRUE(sim->printed("meter 5 primary 0"));
    EXPECT_EQ(command("GETADDRLIST^MBUS"), "ADDRLIST") << "both lists are empty";
}

TEST_F(MbusJobsE2eTest, SearchThroughARouterNamesItInTheAnswer)
{
    startLine(population());
    // The search mask in the progress line is built from the seven digits given, with F filling
    // the rest: 12 34 51 0F, then FF.
    const std::vector<std::string> lines = search("SEARCH^MBUS^9600^SA^" + router() + ":1234510");
    EXPECT_EQ(lines, (std::vector<std::string>{"SEARCH^START", "SEARCH^PROGRESS^12 34 51 0F FF FF FF FF",
                                               counterLine(5, router() + ":12345100-TEC-16-1", {"tecson"}),
                                               "SEARCH^END"}));
    // The selection is a long frame with L = 0B, and it was seen on the router side.
    EXPECT_FALSE(sim->linesStarting("request router 68 0B 0B 68").empty())
        << "the selection went through the router";
}

TEST_F(MbusJobsE2eTest, AbortEndsTheSearch)
{
    startLine(population());
    // Starts a primary search, waits up to 10 s for its first progress line, runs the given abort,
    // then collects the rest of the answers through their end.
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
    // The ABORT command is acknowledged once among the search's answers.
    EXPECT_EQ(starting(byCommand, "ACK").size(), 1u);
    EXPECT_TRUE(starting(byCommand, "COUNTER^").empty()) << "an aborted search reports no meters";
    // Fewer than six progress lines show that the search stopped early.
    EXPECT_LT(starting(byCommand, "SEARCH^PROGRESS^").size(), 6u);
    EXPECT_EQ(byCommand.back(), "SEARCH^END");

    // The second abort is by files: both are written, and the search must end the same way as with
    // the command.
    const std::vector<std::string> byFile = abortedSearch([&] {
        root.write("/var/run/meterhub/mbus_1", "");
        root.write("/var/run/meterhub/abort", "");
    });
    EXPECT_TRUE(starting(byFile, "COUNTER^").empty());
    EXPECT_LT(starting(byFile, "SEARCH^PROGRESS^").size(), 6u);
    EXPECT_EQ(byFile.back(), "SEARCH^END");
    struct stat info;
    // After the abort, both files written by the test are gone.
    EXPECT_NE(stat(root.file("/var/run/meterhub/abort").c_str(), &info), 0) << "the abort file is removed";
    EXPECT_NE(stat(root.file("/var/run/meterhub/mbus_1").c_str(), &info), 0);
}

} // namespace
