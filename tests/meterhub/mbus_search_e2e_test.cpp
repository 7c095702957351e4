/*
 * The running meterhub searching simulated meters (mbus_jobs_fixture.h): under each form in which a
 * line shows several meters answering at once, with one and with the default tries of a search
 * step; the commands that follow a search; meters that cannot be separated or read; the retries and
 * the end of the address range.
 */

#include "mbus_jobs_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace mhtest;

class MbusSearchE2eTest : public MbusJobsE2eTest
{
};

/* How the line shows several meters answering at once, and the tries of each search step. */
struct LineForm
{
    const char *name;
    const char *line;
    int tries;
    /* The secondary search meets a meter it cannot read after its acknowledgement. */
    bool unreadableAfterAck;
};

void PrintTo(const LineForm &form, std::ostream *out)
{
    *out << form.name;
}

class MbusSearchFormsTest : public MbusJobsE2eTest, public testing::WithParamInterface<LineForm>
{
};

/* Whatever form the collisions take, every meter is found, the second meter at address 3 is given
 * a free address, a search by primary address afterwards finds them all, and the meters are read. E5 E5 is a
 * collision at once; one clean E5 is found out when the two meters' answer cannot be read; a second E5 that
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
    /* Every pattern the collisions call for, in order. An answer that a busy machine delivers after
     * meterhub's time-out is noise on the line to the search, which may then refine a pattern more. */
    const std::vector<std::string> progress = starting(bySecondary, "SEARCH^PROGRESS^");
    bool inOrder = true;
    auto next = progress.begin();
    for (const std::string &pattern : patterns) {
        next = std::find(next, progress.end(), pattern);
        if (next == progress.end()) {
            inOrder = false;
            break;
        }
        ++next;
    }
    EXPECT_TRUE(inOrder) << testing::PrintToString(progress);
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

    /* Readings on the same line: both telegrams of a meter, a meter by its secondary address. */
    EXPECT_EQ(command("GETVALS^MBUS^9600^PA^1"),
              "CNTRVALS^MBUS^PA^1^SA^12341000-KAM-8-4" + values(kTwoTelegrams));
    EXPECT_EQ(command("GETVALS^MBUS^9600^SA^12344000-NZR-1-2"),
              "CNTRVALS^MBUS^SA^12344000-NZR-1-2^PA^4" + values({"nzr_dhz_5_63"}));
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
TEST_F(MbusSearchE2eTest, CommandsAfterTheSearchRunOnItsLists)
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

/* With the default tries (two) a step of the search asks again: a meter that misses its first
 * REQ_UD2 or its first SELECT is found all the same. A selection that gets no answer is tried once
 * more with the identification digits alone, the rest wildcards. */
TEST_F(MbusSearchE2eTest, SearchAndSelectionAskAgain)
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
TEST_F(MbusSearchE2eTest, FullPrimarySearchEndsAt250)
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
TEST_F(MbusSearchE2eTest, MeterThatCannotBeSeparatedOrReadIsSkipped)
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
          "(Identnummer 12345671) gehört mehreren Zählern, die nicht getrennt werden können - übersprungen"}},
        {"a meter answering with a bad checksum",
         {"meter primary=1 secondary=12345670-ABC-1-7", "meter primary=2 secondary=12345671-ABC-1-7",
          "meter primary=4 secondary=12345672-ABC-1-7", "fault checksum meter=2 on=data"},
         {"(Identnummer 12345671) gehört einem Zähler, der nicht lesbar antwortet - übersprungen"}},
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
