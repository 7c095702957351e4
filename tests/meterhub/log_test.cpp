/*
 * Exercises the logger: which lines pass the domain mask and level, the line format, syslog
 * priorities per level, the background syslog writer dropping and counting lines when syslog takes
 * nothing, the length cap, level and result code names, strReplace, byte dumps and file logging.
 * setSyslogFunction() routes syslog to recordSyslog or stuckSyslog. Both append to sSyslogLines
 * under sSyslogMutex, and takeSyslogLines() empties it. The stuck variant also blocks until
 * sStuckHeld is cleared, so startStuckSyslog() must come before the logging under test and
 * releaseStuckSyslog() after it.
 */
#include "mbus_config_p.h"
#include "mbus_log.h"
#include "mbus_log_p.h"
#include "mbus_syslog.h"
#include "mh_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class LogTest : public testing::Test
{
protected:
    void SetUp() override { resetSettings(); }
    void TearDown() override
    {
        // Closing the file first keeps a file opened by one test from receiving lines of the next.
        mbusServerCloseLogFile();
        resetSettings();
    }

    // Captures standard output around one line, so a test can see whether the line was written and
    // in what form.
    static std::string logged(uint64_t domains, int level, const char *text)
    {
        CaptureStdout();
        mbusServerLogD(domains, level, "%s", text);
        return GetCapturedStdout();
    }
};

// One filter case: the mask and level set, the domains and level of the line, and whether the line
// must appear.
struct FilterCase
{
    const char *name;
    uint64_t mask;
    int setLevel;
    uint64_t lineDomains;
    int lineLevel;
    bool written;
};

TEST_F(LogTest, FiltersByDomainThenLevel)
{
    // A line passes when its domains share a bit with the mask and its level is at most the set
    // level. FORCE passes even level OFF, levels above FORCE are treated as FORCE, and negative
    // ones as OFF, so -3 passes with level OFF set. An empty mask stops everything.
    const FilterCase cases[] = {
        {"domain meets mask, level below set", LogDomain::MBUS, INFO, LogDomain::MBUS, NOTICE, true},
        {"level equal to set level", LogDomain::MBUS, INFO, LogDomain::MBUS, INFO, true},
        {"level above set level", LogDomain::MBUS, INFO, LogDomain::MBUS, FINE, false},
        {"domain misses mask", LogDomain::MBUS, DYNMEM, LogDomain::MODBUS, ERROR, false},
        {"one of several domains meets", LogDomain::THREAD, NOTICE, LogDomain::CONTROL | LogDomain::THREAD,
         ERROR, true},
        {"FORCE passes level OFF", LogDomain::LOG, OFF, LogDomain::ALL, FORCE, true},
        {"above FORCE counts as FORCE", LogDomain::LOG, OFF, LogDomain::LOG, 12, true},
        {"mask 0 stops even FORCE", 0, DYNMEM, LogDomain::ALL, FORCE, false},
        {"negative level counts as OFF", LogDomain::LOG, OFF, LogDomain::LOG, -3, true},
        {"set level 12 lets everything pass", LogDomain::LOG, 12, LogDomain::LOG, DYNMEM, true},
    };
    for (const FilterCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing every domain first keeps a previous case's mask bits from letting a line
        // through.
        setLogDomainFlags(nullptr, LogDomain::ALL, 0);
        setLogDomainFlags(nullptr, c.mask, 1);
        mbusServerLogLevel.store(c.setLevel);
        EXPECT_EQ(!logged(c.lineDomains, c.lineLevel, "line\n").empty(), c.written);
        // isLogEnabled() must agree with what mbusServerLogD() actually writes.
        EXPECT_EQ(isLogEnabled(c.lineDomains, c.lineLevel), c.written ? 1 : 0);
    }
}

TEST_F(LogTest, LineFormatOnStandardOutput)
{
    setLogDomainFlags(nullptr, LogDomain::CONTROL, 1);
    mbusServerLogLevel.store(INFO);
    CaptureStdout();
    mbusServerLogD(LogDomain::CONTROL, INFO, "%s: meterhub %s started \n", "main", "v1.0");
    mbusServerLogD(LogDomain::CONTROL, FORCE, "%s: forced %d\n", "f", 7);
    const std::string out = GetCapturedStdout();
    // Each line starts with the date as two, two and four digits and the time to milliseconds in
    // brackets, then the level name in brackets. The text follows as formatted, including the
    // space before the newline.
    const std::regex expected(
        R"(\[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}\] \[INFO\] main: meterhub v1\.0 started \n)"
        R"(\[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}\] \[FORCE\] f: forced 7\n)");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

/* What the logger handed to syslog: priority with facility, and the formatted text. */
struct SyslogLine
{
    int priority;
    std::string text;
};
// Lines recorded by the replacement syslog functions, read and emptied by takeSyslogLines().
std::mutex sSyslogMutex;
std::vector<SyslogLine> sSyslogLines;

// Replacement syslog that only formats and records the call; the 8192-byte buffer cuts longer
// texts.
void recordSyslog(int priority, const char *format, ...)
{
    char text[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(sSyslogMutex);
    sSyslogLines.push_back({priority, text});
}

std::vector<SyslogLine> takeSyslogLines()
{
    std::lock_guard<std::mutex> lock(sSyslogMutex);
    std::vector<SyslogLine> lines;
    // Swapping leaves the shared list empty, so each call returns only the lines added since the
    // previous one.
    lines.swap(sSyslogLines);
    return lines;
}

TEST_F(LogTest, SyslogPriorityByLevelOnFacilityLocal1)
{
    struct Case
    {
        int level;
        int priority;
    };
    // Only ERROR, WARNING and NOTICE map to their own syslog priorities; every other level,
    // out-of-range ones included, goes out as LOG_DEBUG.
    const Case cases[] = {
        {-3, LOG_DEBUG},      {OFF, LOG_DEBUG},   {ERROR, LOG_ERR},  {WARNING, LOG_WARNING},
        {NOTICE, LOG_NOTICE}, {INFO, LOG_DEBUG},  {FINE, LOG_DEBUG}, {SUPERFINE, LOG_DEBUG},
        {DYNMEM, LOG_DEBUG},  {FORCE, LOG_DEBUG}, {12, LOG_DEBUG},
    };
    setSyslogFunction(recordSyslog);
    setLogDomainFlags(nullptr, LogDomain::LOG, 1);
    // Level 12 lets every case through, so each case yields exactly one syslog line.
    mbusServerLogLevel.store(12);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        logged(LogDomain::LOG, c.level, "line\n");
        const std::vector<SyslogLine> lines = takeSyslogLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(LOG_FAC(lines[0].priority), LOG_FAC(LOG_LOCAL1));
        EXPECT_EQ(LOG_PRI(lines[0].priority), c.priority);
        // The syslog text starts with the fractional seconds, such as ".123s ", six characters
        // that the later checks skip with substr(6).
        EXPECT_TRUE(std::regex_match(lines[0].text, std::regex(R"(\.\d{3}s line\n)"))) << lines[0].text;
    }

    /* The logger's own fault lines go out as errors on the same facility. */
    mhtest::TempRoot root;
    // No test creates this folder, so opening the log file fails and the logger reports it.
    strcpy(mbusServerLogFileName, "/var/opt/log/missing-folder/meterhub.log");
    mbusServerLogToFile.store(true);
    mbusServerLogLevel.store(NOTICE);
    logged(LogDomain::LOG, NOTICE, "line\n");
    CaptureStdout();
    // A null format string is refused with an error line of its own.
    mbusServerLogD(LogDomain::LOG, NOTICE, nullptr);
    GetCapturedStdout();
    const std::vector<SyslogLine> lines = takeSyslogLines();
    setSyslogFunction(nullptr);
    // Three lines arrive: the NOTICE line itself, the failure to open the file and the null format
    // string; the two fault lines go out as LOG_ERR.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].priority, LOG_LOCAL1 | LOG_NOTICE);
    EXPECT_EQ(lines[1].priority, LOG_LOCAL1 | LOG_ERR);
    EXPECT_EQ(lines[1].text.substr(6),
              "mbusServerLogD: Konnte Log-Datei nicht öffnen. Datei-Logging nicht möglich.\n");
    EXPECT_EQ(lines[2].priority, LOG_LOCAL1 | LOG_ERR);
    EXPECT_EQ(lines[2].text.substr(6), "mbusServerLogD: Format-String ist NULL\n");
}

/* A syslog that takes nothing while held: every call waits until the test lets it go. */
std::mutex sStuckMutex;
std::condition_variable sStuckChanged;
bool sStuckHeld = true;

// Records the line before waiting, so the test can see the writer has taken it, then blocks until
// sStuckHeld is cleared. Locks are taken as sStuckMutex then sSyslogMutex, the same order as in
// startStuckSyslog()'s wait.
void stuckSyslog(int priority, const char *format, ...)
{
    char text[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::unique_lock<std::mutex> lock(sStuckMutex);
    {
        std::lock_guard<std::mutex> recorded(sSyslogMutex);
        sSyslogLines.push_back({priority, text});
    }
    sStuckChanged.notify_all();
    sStuckChanged.wait(lock, [] { return !sStuckHeld; });
}

// Read under sSyslogMutex because the writer thread appends while the test waits.
size_t syslogLineCount()
{
    std::lock_guard<std::mutex> lock(sSyslogMutex);
    return sSyslogLines.size();
}

/* Starts the writer on a stuck syslog and waits until it holds the first line, logged at level. */
void startStuckSyslog(int level)
{
    setSyslogFunction(stuckSyslog);
    {
        std::lock_guard<std::mutex> lock(sStuckMutex);
        // Held must be set before the writer starts, or the first line would pass straight
        // through.
        sStuckHeld = true;
    }
    takeSyslogLines();
    ASSERT_EQ(mbusSyslogStart(), 0);
    // Standard output stays captured until the caller's GetCapturedStdout(), which keeps the
    // test's flood of lines off the console.
    CaptureStdout();
    mbusServerLogD(LogDomain::LOG, level, "held\n");
    std::unique_lock<std::mutex> lock(sStuckMutex);
    // Once the first line is recorded, the writer is blocked inside syslog with the queue empty,
    // so the test knows how many places are free. The 10-second bound turns a hung writer into a
    // failure.
    ASSERT_TRUE(
        sStuckChanged.wait_for(lock, std::chrono::seconds(10), [] { return syslogLineCount() == 1; }));
}

/* Lets syslog take lines again, stops the writer once it has drained and gives what syslog got. */
std::vector<SyslogLine> releaseStuckSyslog()
{
    {
        std::lock_guard<std::mutex> lock(sStuckMutex);
        // Cleared under the lock, so a waiting stuckSyslog() cannot miss the change between its
        // check and its wait.
        sStuckHeld = false;
    }
    sStuckChanged.notify_all();
    // The writer must drain the queue and stop within the given bound, and the syslog function is
    // unset only after it has stopped.
    EXPECT_EQ(mbusSyslogStop(10000), 1);
    setSyslogFunction(nullptr);
    return takeSyslogLines();
}

/*
 * With the writer running, a syslog that takes nothing holds up no logging thread: lines beyond
 * the queue are dropped and counted, and once syslog takes lines again the queued ones arrive in
 * order, then one error line with the count.
 */
TEST_F(LogTest, StuckSyslogDropsBeyondTheQueueAndReportsTheCountOnceDrained)
{
    setLogDomainFlags(nullptr, LogDomain::LOG, 1);
    // The drop counter keeps counting across tests, so only the difference is checked.
    const unsigned long droppedBefore = mbusSyslogDropped();
    ASSERT_NO_FATAL_FAILURE(startStuckSyslog(ERROR));
    const auto start = std::chrono::steady_clock::now();
    const int extra = 25;
    // With a queue of, for example, 10 places, 35 ERROR lines fill the 10 and the other 25 are
    // dropped.
    for (int i = 0; i < MBUS_SYSLOG_QUEUE_SIZE + extra; ++i)
        mbusServerLogD(LogDomain::LOG, ERROR, "line %d\n", i);
    const auto took = std::chrono::steady_clock::now() - start;
    GetCapturedStdout();
    // Five seconds is far above the time queueing takes, so a logger that waited on syslog would
    // fail here.
    EXPECT_LT(took, std::chrono::seconds(5)) << "logging never waits for syslog";
    EXPECT_EQ(mbusSyslogDropped() - droppedBefore, static_cast<unsigned long>(extra));

    const std::vector<SyslogLine> lines = releaseStuckSyslog();
    ASSERT_EQ(lines.size(), static_cast<size_t>(MBUS_SYSLOG_QUEUE_SIZE + 2));
    EXPECT_EQ(lines[0].text.substr(6), "held\n");
    EXPECT_EQ(lines[1].text.substr(6), "line 0\n");
    EXPECT_EQ(lines[MBUS_SYSLOG_QUEUE_SIZE].text.substr(6),
              "line " + std::to_string(MBUS_SYSLOG_QUEUE_SIZE - 1) + "\n");
    EXPECT_EQ(lines.back().priority, LOG_LOCAL1 | LOG_ERR);
    // Every dropped line was an ERROR, so the count line reports 0 below WARNING.
    EXPECT_EQ(lines.back().text.substr(6), "mbusServerLogD: " + std::to_string(extra) +
                                               " Log-Zeilen verworfen (0 unterhalb WARNING, " +
                                               std::to_string(extra) +
                                               " WARNING oder höher) - Syslog hat sie nicht rechtzeitig "
                                               "angenommen.\n");
}

/*
 * While syslog takes nothing, a flood of debug lines (INFO and FINE) leaves the reserved places of
 * the queue to warnings and errors: the warning and the error that follow the flood are written
 * once syslog takes lines again, after the debug lines that found a place, and the line with the
 * counts names the kind of the dropped lines.
 */
TEST_F(LogTest, AnErrorAfterAFloodOfDebugLinesIsWrittenOnceSyslogTakesLinesAgain)
{
    setLogDomainFlags(nullptr, LogDomain::LOG, 1);
    mbusServerLogLevel.store(FINE);
    const unsigned long droppedBefore = mbusSyslogDropped();
    ASSERT_NO_FATAL_FAILURE(startStuckSyslog(FINE));
    // Debug lines may use only the places outside the reserved part. With 10 places and 2
    // reserved, for example, 8 of the 5 × 10 = 50 flood lines are queued and 42 dropped, while the
    // warning and the error take reserved places.
    const int debugPlaces = MBUS_SYSLOG_QUEUE_SIZE - MBUS_SYSLOG_QUEUE_RESERVED;
    const int flood = 5 * MBUS_SYSLOG_QUEUE_SIZE;
    for (int i = 0; i < flood; ++i)
        mbusServerLogD(LogDomain::LOG, i % 2 == 0 ? FINE : INFO, "datapoint %d\n", i);
    mbusServerLogD(LogDomain::LOG, WARNING, "warning of the cycle\n");
    mbusServerLogD(LogDomain::LOG, ERROR, "error of the cycle\n");
    GetCapturedStdout();
    EXPECT_EQ(mbusSyslogDropped() - droppedBefore, static_cast<unsigned long>(flood - debugPlaces));

    const std::vector<SyslogLine> lines = releaseStuckSyslog();
    // The held line, the queued debug lines, the warning, the error and the count line.
    ASSERT_EQ(lines.size(), static_cast<size_t>(1 + debugPlaces + 3));
    EXPECT_EQ(lines[debugPlaces].priority, LOG_LOCAL1 | LOG_DEBUG);
    // The flood is numbered from 0 and lines[0] is the held line, so lines[debugPlaces] is flood
    // line debugPlaces - 1, the last debug line that found a place.
    EXPECT_EQ(lines[debugPlaces].text.substr(6), "datapoint " + std::to_string(debugPlaces - 1) + "\n");
    EXPECT_EQ(lines[debugPlaces + 1].priority, LOG_LOCAL1 | LOG_WARNING);
    EXPECT_EQ(lines[debugPlaces + 1].text.substr(6), "warning of the cycle\n");
    EXPECT_EQ(lines[debugPlaces + 2].priority, LOG_LOCAL1 | LOG_ERR);
    EXPECT_EQ(lines[debugPlaces + 2].text.substr(6), "error of the cycle\n");
    const std::string dropped = std::to_string(flood - debugPlaces);
    EXPECT_EQ(lines.back().priority, LOG_LOCAL1 | LOG_ERR);
    // Every drop was below WARNING, so the count line puts the whole drop there and 0 at WARNING
    // or above.
    EXPECT_EQ(lines.back().text.substr(6), "mbusServerLogD: " + dropped + " Log-Zeilen verworfen (" +
                                               dropped +
                                               " unterhalb WARNING, 0 WARNING oder höher) - Syslog hat sie "
                                               "nicht rechtzeitig angenommen.\n");
}

TEST_F(LogTest, LongLineIsCutAt4095Characters)
{
    setLogDomainFlags(nullptr, LogDomain::LOG, 1);
    const std::string text(5000, 'x');
    const std::string out = logged(LogDomain::LOG, ERROR, text.c_str());
    // The text starts two characters after the "]" before " x", and the output ends exactly 4095
    // characters later: the 5000-character line is cut and nothing follows the cut.
    EXPECT_EQ(out.size(), out.find("] x") + 2 + 4095);
}

TEST_F(LogTest, LevelNamesAndDomainFlags)
{
    // Names exist for levels 0 to 7, and FORCE has no name to parse from. Matching ignores case
    // but needs the whole name, so "INF" is refused.
    EXPECT_STREQ(getLogLevelName(0), "OFF");
    EXPECT_STREQ(getLogLevelName(7), "DYNMEM");
    EXPECT_STREQ(getLogLevelName(8), "<undefined>");
    EXPECT_STREQ(getLogLevelName(-1), "<undefined>");
    EXPECT_EQ(getLogLevelFromName("fine"), 5);
    EXPECT_EQ(getLogLevelFromName("SuperFine"), 6);
    EXPECT_EQ(getLogLevelFromName("FORCE"), -1);
    EXPECT_EQ(getLogLevelFromName("INF"), -1);
    EXPECT_EQ(isValidLogLevel(7), 1);
    EXPECT_EQ(isValidLogLevel(8), 0);

    setLogDomainFlags(nullptr, LogDomain::MBUS | LogDomain::MODBUS, 1);
    EXPECT_EQ(getLogDomainFlags(LogDomain::ALL), LogDomain::MBUS | LogDomain::MODBUS);
    setLogDomainFlags(nullptr, LogDomain::MBUS, 0);
    EXPECT_EQ(getLogDomainFlags(LogDomain::ALL), LogDomain::MODBUS);
    // A mask passed in is changed in place instead of the global one.
    uint64_t own = LogDomain::LOG;
    setLogDomainFlags(&own, LogDomain::DYNMEM, 1);
    EXPECT_EQ(own, LogDomain::LOG | LogDomain::DYNMEM);
    EXPECT_EQ(getLogDomainFlags(LogDomain::ALL), LogDomain::MODBUS)
        << "a given mask leaves the global one alone";

    // DYNMEM lets a line above the set level through, such as FINE with ERROR set, but not when
    // the level is OFF.
    setLogDomainFlags(nullptr, LogDomain::DYNMEM, 1);
    mbusServerLogLevel.store(ERROR);
    EXPECT_EQ(isLogEnabled(LogDomain::DYNMEM, FINE), 1) << "DYNMEM passes above the set level";
    mbusServerLogLevel.store(OFF);
    EXPECT_EQ(isLogEnabled(LogDomain::DYNMEM, FINE), 0);
}

TEST_F(LogTest, ResultCodeNames)
{
    setLogDomainFlags(nullptr, LogDomain::LOG, 1);
    EXPECT_STREQ(mbusServerGetErrorTextFromInt(0), "RET_OK");
    EXPECT_STREQ(mbusServerGetErrorTextFromInt(-31), "RET_ERROR_COMMAND_BUSY");
    EXPECT_STREQ(mbusServerGetErrorTextFromInt(-155), "RET_ERROR_INV_ARGUMENT");
    // Run twice: an unknown code is reported on every call, not just the first.
    for (int i = 0; i < 2; ++i) {
        CaptureStdout();
        EXPECT_STREQ(mbusServerGetErrorTextFromInt(-116), "<unknown error code>");
        EXPECT_NE(GetCapturedStdout().find("mbusServerGetErrorTextFromInt: Unbekannter Fehlercode: -116."),
                  std::string::npos);
    }
}

TEST_F(LogTest, StrReplace)
{
    char text[MBUS_MAX_ANSWER_LENGTH + 1];
    strcpy(text, "A@B@@C");
    // Every match is replaced from left to right. A null replacement removes the matches, and an
    // empty or null search string leaves the text as it was.
    EXPECT_STREQ(strReplace(text, "@", "\xC2\xAE"), "A\xC2\xAE"
                                                    "B\xC2\xAE\xC2\xAE"
                                                    "C");
    EXPECT_STREQ(strReplace(text, "\xC2\xAE", nullptr), "ABC");
    strcpy(text, "aaaa");
    // "aaaa" gives "bb" because the search resumes after each match.
    EXPECT_STREQ(strReplace(text, "aa", "b"), "bb") << "no overlapping matches";
    EXPECT_STREQ(strReplace(text, "", "x"), "bb");
    EXPECT_STREQ(strReplace(text, nullptr, "x"), "bb");
    EXPECT_EQ(strReplace(nullptr, "a", "x"), nullptr);

    /* 20479 bytes holding one two-byte separator: shrinking to a one-byte alias fits. */
    std::string big(MBUS_MAX_MESSAGE_LENGTH - 2, 'x');
    big += "\xC2\xAE";
    strcpy(text, big.c_str());
    // The result is one byte shorter, with the one-byte alias where the two-byte separator was.
    strReplace(text, "\xC2\xAE", "@");
    EXPECT_EQ(strlen(text), static_cast<size_t>(MBUS_MAX_MESSAGE_LENGTH - 1));
    EXPECT_EQ(text[MBUS_MAX_MESSAGE_LENGTH - 2], '@');

    /* 20479 bytes holding one alias: growing it would need 20481 bytes and is refused. */
    std::string full(MBUS_MAX_MESSAGE_LENGTH - 1, 'x');
    full += "@";
    strcpy(text, full.c_str());
    setLogDomainFlags(nullptr, LogDomain::LOG, 1);
    CaptureStdout();
    // The refused replacement logs both lengths and leaves the text untouched.
    strReplace(text, "@", "\xC2\xAE");
    EXPECT_NE(GetCapturedStdout().find(
                  "neue Länge der Zeichenkette (20481) würde Puffergröße (20480) überschreiten"),
              std::string::npos);
    EXPECT_EQ(full, text);
}

TEST_F(LogTest, DumpOfSeventeenBytesGivesTwoRows)
{
    setLogDomainFlags(nullptr, LogDomain::LOG, 1);
    // 0x00, 0x7F and the two-byte sequence 0xC2 0xAE are outside printable ASCII and show as dots
    // in the text column.
    const unsigned char bytes[17] = {'H', 'a', 'l', 'l', 'o', 0x00, 0x7F, 0xC2, 0xAE,
                                     '1', '2', '3', '4', '5', '6',  '7',  'Z'};
    CaptureStdout();
    dumpBytes(bytes, 17);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("dumpBytes: Dump für 17 Bytes ab Adresse 0x"), std::string::npos);
    EXPECT_NE(
        out.find("] [FORCE]  Offset   +0 +1 +2 +3 +4 +5 +6 +7 +8 +9 +A +B +C +D +E +F      ASCII-Text\n"),
        std::string::npos);
    EXPECT_NE(out.find("] [FORCE] " + std::string(79, '-') + "\n"), std::string::npos);
    EXPECT_NE(
        out.find(
            "] [FORCE] 00000000: 48 61 6C 6C 6F 00 7F C2 AE 31 32 33 34 35 36 37 ---  Hallo....1234567\n"),
        std::string::npos)
        << out;
    // The short second row fills each of the 15 missing bytes with three blanks in the hex columns
    // and one blank in the text column.
    EXPECT_NE(out.find("] [FORCE] 00000010: 5A " + std::string(15 * 3, ' ') + "---  Z" +
                       std::string(15, ' ') + "\n"),
              std::string::npos)
        << out;

    // With the level OFF neither dump writes anything, although dump rows carry the FORCE tag.
    mbusServerLogLevel.store(OFF);
    CaptureStdout();
    dumpBytes(bytes, 17);
    dumpBytesLimited("text", 4);
    EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(LogTest, FileLoggingOpensAppendsAndRetries)
{
    mhtest::TempRoot root;
    setLogDomainFlags(nullptr, LogDomain::LOG, 1);
    strcpy(mbusServerLogFileName, "/var/opt/log/meterhub.log");
    mbusServerLogToFile.store(true);

    /* Its folder is missing: every line says so and tries again. */
    for (int i = 0; i < 2; ++i) {
        // While the folder is missing, every line reports the attempt to open the file and its
        // failure; the failure is not remembered, so each line tries again.
        const std::string out = logged(LogDomain::LOG, ERROR, "first\n");
        EXPECT_NE(out.find("Versuche Log-Datei \"/var/opt/log/meterhub.log\" zu öffnen"), std::string::npos);
        EXPECT_NE(out.find("mbusServerLogD: Konnte Log-Datei nicht öffnen. Datei-Logging nicht möglich."),
                  std::string::npos);
    }
    // Once the folder exists the next line opens the file; lines logged before never reach it.
    root.mkdirs("/var/opt/log");
    logged(LogDomain::LOG, ERROR, "second\n");
    logged(LogDomain::LOG, NOTICE, "third\n");
    mbusServerCloseLogFile();
    const std::string file = root.read("/var/opt/log/meterhub.log");
    // Lines are appended in order, in the same format as on standard output.
    EXPECT_TRUE(
        std::regex_match(file, std::regex(R"(\[[^\]]+\] \[ERROR\] second\n\[[^\]]+\] \[NOTICE\] third\n)")))
        << file;

    // With file logging off, new lines leave the file unchanged.
    mbusServerLogToFile.store(false);
    logged(LogDomain::LOG, ERROR, "not in the file\n");
    EXPECT_EQ(root.read("/var/opt/log/meterhub.log"), file);
}

TEST_F(LogTest, FileCanBeClosedWhileOtherThreadsLog)
{
    mhtest::TempRoot root;
    root.mkdirs("/var/opt/log");
    setLogDomainFlags(nullptr, LogDomain::THREAD, 1);
    strcpy(mbusServerLogFileName, "/var/opt/log/meterhub.log");
    mbusServerLogToFile.store(true);
    CaptureStdout();
    std::vector<std::thread> writers;
    // Four threads write 200 lines each while this thread closes and reopens the file 50 times;
    // 800 newlines in the file show that no line was lost or cut by a reopen.
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([] {
            for (int i = 0; i < 200; ++i)
                mbusServerLogD(LogDomain::THREAD, ERROR, "line %d\n", i);
        });
    for (int i = 0; i < 50; ++i) {
        mbusServerCloseLogFile();
        mbusServerOpenLogFile();
    }
    for (std::thread &writer : writers)
        writer.join();
    GetCapturedStdout();
    mbusServerCloseLogFile();
    const std::string file = root.read("/var/opt/log/meterhub.log");
    size_t lines = 0;
    for (char c : file)
        lines += c == '\n';
    EXPECT_EQ(lines, 800u) << "every line reaches the file, whoever reopens it";
}

} // namespace
