/*
 * Tests the logging chain from Logable entry points to syslog output. Each entry point builds a
 * LogEntry with a level and category, and the registry passes it to its one registered engine only
 * when that engine's accepts() allows it. ZOVA2SyslogLogEngine composes the entry into a priority
 * and a line, and SyslogWriter queues lines for a sink on its own thread, counting and reporting
 * what it drops. StuckSink blocks every write until released, so a test can fill the queue and
 * then check the drained output and the drop notice. TearDown clears the registry, because it
 * refuses a second engine while one is registered.
 */
#include "core/localconfig.h"
#include "core/logable.h"
#include "core/logclock.h"
#include "core/logengineregistry.h"
#include "core/logentry.h"
#include "core/syslogwriter.h"
#include "core/zova2syslogengine.h"

#include "capturinglogengine.h"

#include <gtest/gtest.h>

#include <memory>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QVector>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <syslog.h>

namespace {

class LoggingTest : public ::testing::Test
{
protected:
    // Unregisters the engine so the next test's registerEngine call can succeed.
    void TearDown() override { LogEngineRegistry::destroy(); }
};

// One Logable entry point, called through a member pointer, with the level, category, category
// word and syslog priority its entry must carry.
struct EntryPointCase
{
    const char *name;
    void (Logable::*call)(const QString &, const QString &, const QString &, const QDateTime &) const;
    int level;
    int category;
    const char *word;
    int priority;
};

// Level 5 entries map to LOG_ERR and level 1 entries to LOG_DEBUG, matching the table checked in
// PriorityTable.
const EntryPointCase kEntryPoints[] = {
    {"logError", &Logable::logError, 5, 2, "error", LOG_ERR},
    {"logStartup", &Logable::logStartup, 5, 4, "startup", LOG_ERR},
    {"logStartupError", &Logable::logStartupError, 5, 6, "error", LOG_ERR},
    {"logDebug", &Logable::logDebug, 1, 16, "debug", LOG_DEBUG},
    {"logUser", &Logable::logUser, 1, 8, "user", LOG_DEBUG},
};

TEST_F(LoggingTest, EntryPointsGiveLevelCategoryWordAndPriority)
{
    CapturingLogEngine engine;
    ASSERT_TRUE(LogEngineRegistry::registerEngine(&engine));
    Logable logable(QStringLiteral("zova2"), QStringLiteral("IOController"));
    for (const EntryPointCase &c : kEntryPoints) {
        SCOPED_TRACE(c.name);
        // Clearing before each call lets the size check prove that each entry point makes exactly
        // one entry.
        engine.clear();
        (logable.*c.call)(QStringLiteral("a;b"), QStringLiteral("t;2"), QStringLiteral("t;3"),
                          QDateTime::currentDateTime());
        ASSERT_EQ(engine.entries().size(), 1);
        const LogEntry entry = engine.entries().first();
        EXPECT_EQ(entry.level, c.level);
        EXPECT_EQ(entry.category, c.category);
        EXPECT_EQ(entry.componentTag, QStringLiteral("IOController"));

        const auto line = ZOVA2SyslogLogEngine::compose(entry);
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(line->priority, c.priority);
        // Traced from the expected text, the line is word;system/component;second
        // text;message;third text, where ';' in the message "a;b" and in the third text "t;3"
        // become ',', but the second text "t;2" keeps its ';'.
        EXPECT_EQ(line->joined(), QByteArray(c.word) + ";zova2/IOController;t;2;a,b;t,3");
    }
}

/*
 * Every entry with a category word is written, whatever the ini's logLevel says; only syslog's own
 * priority mask, when the process narrows it, keeps levels out, and that is decided before an entry
 * is built.
 */
TEST_F(LoggingTest, SyslogEngineFiltersOnlyBySyslogsPriorityMask)
{
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("zova2server.ini"));
    {
        QSettings settings(ini, QSettings::IniFormat);
        settings.setValue(QStringLiteral("log/folder"), dir.filePath(QStringLiteral("log")));
        settings.setValue(QStringLiteral("log/logLevel"), 5);
    }
    LocalConfig::load(ini);
    ZOVA2SyslogLogEngine engine;
    ASSERT_TRUE(engine.open());
    ASSERT_TRUE(LogEngineRegistry::registerEngine(&engine));
    // setlogmask(0) returns the current process mask without changing it, so this captures the
    // mask that lets everything through.
    const int everything = setlogmask(0);
    const struct
    {
        const char *name;
        int mask;
        bool debug; // debug and user entries (level 1) are written
    } masks[] = {{"default", everything, true}, {"up to info", LOG_UPTO(LOG_INFO), false}};
    for (const auto &m : masks) {
        SCOPED_TRACE(m.name);
        engine.setPriorityMask(m.mask);
        for (const EntryPointCase &c : kEntryPoints) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(engine.accepts(c.level, c.category), c.level == 5 || m.debug);
        }
        // Plain writes have no category word, so they are refused at any level and under either
        // mask.
        EXPECT_FALSE(engine.accepts(5, LogEntry::PlainWrite));
        EXPECT_FALSE(engine.accepts(3, LogEntry::PlainWrite));
        // isDebugEnabled follows whether the registered engine currently accepts debug entries.
        EXPECT_EQ(Logable::isDebugEnabled(), m.debug);
    }
    // Restores the full mask before the engine is unregistered, so the narrowed mask does not stay
    // in effect after the test.
    engine.setPriorityMask(everything);
    LogEngineRegistry::destroy();
    // With no engine registered, debug is reported as disabled.
    EXPECT_FALSE(Logable::isDebugEnabled());
}

/* An engine that writes error-level entries only, and keeps what reaches its write(). */
class ErrorsOnlyEngine : public CapturingLogEngine
{
public:
    // Accepts levels of 5 or more, whatever the category.
    bool accepts(int level, int) const override { return level >= 5; }
};

TEST_F(LoggingTest, EntriesTheEngineRefusesNeverReachIt)
{
    ErrorsOnlyEngine engine;
    ASSERT_TRUE(LogEngineRegistry::registerEngine(&engine));
    Logable logable(QStringLiteral("zova2"), QStringLiteral("TCPServer"));
    for (const EntryPointCase &c : kEntryPoints)
        (logable.*c.call)(QString::fromLatin1(c.name), QString(), QString(), QDateTime());
    logable.write(QStringLiteral("plain"));
    QStringList written;
    for (const LogEntry &entry : engine.entries())
        written.append(entry.message);
    // The two level-1 entry points and the level-3 plain write were refused, so only the level-5
    // messages arrive, in call order.
    EXPECT_EQ(written, QStringList({"logError", "logStartup", "logStartupError"}));
    EXPECT_FALSE(Logable::isDebugEnabled());
}

TEST_F(LoggingTest, EntryWithoutTimeIsStampedWithTheLocalTime)
{
    CapturingLogEngine engine;
    ASSERT_TRUE(LogEngineRegistry::registerEngine(&engine));
    Logable logable(QStringLiteral("zova2"), QStringLiteral("ServerApp"));
    const QDateTime given(QDate(2024, 3, 31), QTime(2, 30), Qt::UTC);
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // No time is given, so the entry is stamped when it is built, which must fall between before
    // and after.
    logable.logDebug(QStringLiteral("now"));
    logable.logError(QStringLiteral("given"), QString(), QString(), given);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    ASSERT_EQ(engine.entries().size(), 2);
    const QDateTime stamped = engine.entries().at(0).time;
    EXPECT_GE(stamped.toMSecsSinceEpoch(), before);
    EXPECT_LE(stamped.toMSecsSinceEpoch(), after);
    // The stamp must carry the local UTC offset, so it is local time and not UTC.
    EXPECT_EQ(stamped.offsetFromUtc(), QDateTime::currentDateTime().offsetFromUtc());
    // An explicitly given time is kept unchanged, UTC included.
    EXPECT_EQ(engine.entries().at(1).time, given);
}

/* Sets TZ for the test and puts the earlier value back. */
class TimeZone
{
public:
    // The TZ text is copied into a QByteArray because later setenv calls may invalidate the
    // pointer getenv returned.
    TimeZone() : m_had(std::getenv("TZ") != nullptr), m_old(m_had ? std::getenv("TZ") : "") {}
    ~TimeZone()
    {
        // Puts back the earlier TZ, or removes it if there was none, and tzset makes the C library
        // read it again so later tests see the original zone.
        if (m_had)
            ::setenv("TZ", m_old.constData(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // tzset makes the new TZ take effect at once instead of at the library's next check.
    void set(const char *zone)
    {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }

private:
    bool m_had;
    QByteArray m_old;
};

/* The clock asks the zone rules once per second: a changed zone shows from the next second on. */
TEST_F(LoggingTest, LogClockFollowsTheTimeZoneFromTheNextSecond)
{
    TimeZone zone;
    // POSIX TZ strings for UTC, a zone with daylight-saving rules, a half-hour offset east and an
    // offset west; in POSIX, a negative number means east of UTC.
    const char *const zones[] = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "<+0530>-5:30", "<-03>3"};
    for (const char *name : zones) {
        SCOPED_TRACE(name);
        zone.set(name);
        // Waits for the next second to begin, because the clock only rereads the zone rules once
        // per second.
        const qint64 second = QDateTime::currentMSecsSinceEpoch() / 1000;
        while (QDateTime::currentMSecsSinceEpoch() / 1000 == second)
            QThread::msleep(5);
        const QDateTime clock = LogClock::now();
        const QDateTime reference = QDateTime::currentDateTime();
        EXPECT_EQ(clock.offsetFromUtc(), reference.offsetFromUtc());
        // The clock may be behind the reference by up to a second, but it must never show a
        // different offset or hour.
        EXPECT_LE(reference.toMSecsSinceEpoch() - clock.toMSecsSinceEpoch(), 1000);
        EXPECT_EQ(clock.toString(QStringLiteral("yyyy-MM-dd hh")),
                  reference.toString(QStringLiteral("yyyy-MM-dd hh")));
    }
}

TEST_F(LoggingTest, EntriesWithoutCategoryWordAreNotWritten)
{
    CapturingLogEngine engine;
    ASSERT_TRUE(LogEngineRegistry::registerEngine(&engine));
    Logable logable(QStringLiteral("zova2"), QStringLiteral("ServerApp"));
    logable.write(QStringLiteral("plain"));
    ASSERT_EQ(engine.entries().size(), 1);
    // A plain write gives a level-3 entry with category 1.
    EXPECT_EQ(engine.entries().first().level, 3);
    EXPECT_EQ(engine.entries().first().category, 1);
    // Without a category word, compose gives nothing, so the syslog engine writes no line.
    EXPECT_FALSE(ZOVA2SyslogLogEngine::compose(engine.entries().first()).has_value());

    const LogEntry other(QDateTime::currentDateTime(), "zova2", "X", "m", "", "", 2, 32 | 1);
    EXPECT_FALSE(ZOVA2SyslogLogEngine::compose(other).has_value());
}

TEST_F(LoggingTest, EmptyContextTextsGiveEmptyFields)
{
    const LogEntry entry(QDateTime::currentDateTime(), "zova2", "IOController", "x;y", "", "", 5, 2);
    const auto line = ZOVA2SyslogLogEngine::compose(entry);
    ASSERT_TRUE(line.has_value());
    // Empty texts keep their separators, so each field stays in its place in the line.
    EXPECT_EQ(line->joined(), QByteArray("error;zova2/IOController;;x,y;"));
}

/* A syslog stand-in that takes nothing until it is let go, and keeps what it was given. */
class StuckSink
{
public:
    // Records the line, wakes any waiter in lines(), then blocks until release(), so the writer
    // thread stays stuck inside its first call.
    void write(int priority, const QByteArray &text)
    {
        std::unique_lock<std::mutex> locked(m_lock);
        m_lines.append(QByteArray::number(priority) + ' ' + text);
        m_changed.notify_all();
        m_changed.wait(locked, [&] { return m_released; });
    }
    // Frees every blocked write; from then on, writes return as soon as their line is recorded.
    void release()
    {
        std::lock_guard<std::mutex> locked(m_lock);
        m_released = true;
        m_changed.notify_all();
    }
    /* Waits up to 10 s for at least count lines and returns what arrived. */
    QVector<QByteArray> lines(int count)
    {
        std::unique_lock<std::mutex> locked(m_lock);
        // Returns what has arrived when the 10 s run out, so a short list fails the comparison
        // instead of hanging the test.
        m_changed.wait_for(locked, std::chrono::seconds(10), [&] { return m_lines.size() >= count; });
        return m_lines;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    QVector<QByteArray> m_lines;
    bool m_released = false;
};

/* A writer of capacity lines (reserved of them for warnings and errors) into the sink, whose notice
 * of drops reads "dropped B/W" with the numbers below warning and of warning or higher. */
std::unique_ptr<SyslogWriter> writerInto(StuckSink &sink, int capacity, int reserved = 0)
{
    // The notice is built at LOG_ERR (3), which is why every drop notice below begins with "3
    // dropped".
    return std::make_unique<SyslogWriter>(
        capacity, reserved,
        [](const SyslogWriter::Dropped &n) {
            return SyslogWriter::Notice{LOG_ERR, "dropped " + QByteArray::number(n.belowWarning) + '/' +
                                                     QByteArray::number(n.warningOrHigher)};
        },
        [&sink](int priority, const QByteArray &text) { sink.write(priority, text); });
}

/*
 * While syslog takes nothing, callers go on at once: lines beyond the queue are dropped and
 * counted, and once syslog takes lines again the queued ones arrive in order, followed by one
 * line that names the number dropped.
 */
TEST_F(LoggingTest, StuckSyslogDropsBeyondTheQueueAndReportsTheCountOnceDrained)
{
    constexpr int kCapacity = 4;
    StuckSink sink;
    const std::unique_ptr<SyslogWriter> writer = writerInto(sink, kCapacity);
    writer->start();
    // The writer thread takes this line and blocks in the sink, so the whole queue capacity stays
    // free for the posts that follow.
    ASSERT_TRUE(writer->post(LOG_DEBUG, "first"));
    ASSERT_EQ(sink.lines(1).size(), 1) << "the writer holds the first line in the stuck syslog";

    QElapsedTimer clock;
    clock.start();
    int accepted = 0;
    for (int i = 0; i < 1000; ++i)
        accepted += writer->post(LOG_INFO, "line " + QByteArray::number(i)) ? 1 : 0;
    EXPECT_LT(clock.elapsed(), 1000) << "posting never waits for syslog";
    // Only 4 of the 1000 posts find a place, so 996 are dropped; all are LOG_INFO, which is below
    // warning, so the notice reads 996/0.
    EXPECT_EQ(accepted, kCapacity);
    EXPECT_EQ(writer->droppedTotal(), 1000u - kCapacity);

    sink.release();
    const QVector<QByteArray> expected = {"7 first",  "6 line 0", "6 line 1",
                                          "6 line 2", "6 line 3", "3 dropped 996/0"};
    EXPECT_EQ(sink.lines(expected.size()), expected);
    EXPECT_TRUE(writer->stop());
}

/* A line given up before it is built counts like one that post() drops, only while the queue is full. */
TEST_F(LoggingTest, LineGivenUpOnAFullQueueCountsAsDropped)
{
    constexpr int kCapacity = 2;
    StuckSink sink;
    const std::unique_ptr<SyslogWriter> writer = writerInto(sink, kCapacity);
    writer->start();
    ASSERT_TRUE(writer->post(LOG_DEBUG, "first"));
    ASSERT_EQ(sink.lines(1).size(), 1);
    // dropIfFull drops and counts nothing while the queue has room.
    EXPECT_FALSE(writer->dropIfFull(LOG_DEBUG)) << "room left";
    ASSERT_TRUE(writer->post(LOG_DEBUG, "a"));
    ASSERT_TRUE(writer->post(LOG_DEBUG, "b"));
    EXPECT_TRUE(writer->dropIfFull(LOG_DEBUG));
    EXPECT_FALSE(writer->post(LOG_DEBUG, "c"));
    EXPECT_TRUE(writer->dropIfFull(LOG_DEBUG));
    // Three drops: the first dropIfFull on the full queue, the refused post of "c", and the second
    // dropIfFull.
    EXPECT_EQ(writer->droppedTotal(), 3u);

    sink.release();
    const QVector<QByteArray> expected = {"7 first", "7 a", "7 b", "3 dropped 3/0"};
    EXPECT_EQ(sink.lines(expected.size()), expected);
    // The drop count is cumulative, so it stays 3 after draining, while the queue has room again.
    EXPECT_FALSE(writer->dropIfFull(LOG_DEBUG)) << "room again once drained";
    EXPECT_EQ(writer->droppedTotal(), 3u);
    EXPECT_TRUE(writer->stop());
}

/*
 * The last places of the queue take only lines of warning or higher priority (whatever their
 * facility), so that lines below warning are dropped first; the drops are counted by kind.
 */
TEST_F(LoggingTest, ReservedPlacesOfTheQueueTakeOnlyWarningsAndErrors)
{
    StuckSink sink;
    // A capacity of 6 with 2 reserved leaves 4 places for lines below warning.
    const std::unique_ptr<SyslogWriter> writer = writerInto(sink, 6, 2);
    writer->start();
    ASSERT_TRUE(writer->post(LOG_DEBUG, "first"));
    ASSERT_EQ(sink.lines(1).size(), 1) << "the writer holds the first line in the stuck syslog";

    // A row without text is a line given up before it is built (dropIfFull).
    const struct
    {
        int priority;
        const char *text;
        // Whether a place was left for this row: for a post, the expected return value; for a
        // given-up row, the opposite of dropIfFull's expected return.
        bool placeLeft;
    } cases[] = {
        {LOG_DEBUG, "d1", true},      {LOG_INFO, "i1", true},      {LOG_NOTICE, "n1", true},
        {LOG_DEBUG, "d2", true},      {LOG_DEBUG, nullptr, false}, {LOG_NOTICE, "n2", false},
        {LOG_WARNING, nullptr, true}, {LOG_WARNING, "w1", true},   {LOG_LOCAL0 | LOG_ERR, "e1", true},
        {LOG_CRIT, nullptr, false},   {LOG_CRIT, "c1", false},     {LOG_DEBUG, "d4", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.priority << ' ' << (c.text ? c.text : "given up"));
        if (c.text)
            EXPECT_EQ(writer->post(c.priority, c.text), c.placeLeft);
        else
            EXPECT_EQ(writer->dropIfFull(c.priority), !c.placeLeft);
    }
    // Five drops: three below warning (the given-up debug, n2, d4) and two of warning or higher
    // (the given-up crit, c1), hence the notice 3/2.
    EXPECT_EQ(writer->droppedTotal(), 5u);

    sink.release();
    const QVector<QByteArray> expected = {"7 first", "7 d1", "6 i1",   "5 n1",
                                          "7 d2",    "4 w1", "131 e1", "3 dropped 3/2"};
    EXPECT_EQ(sink.lines(expected.size()), expected);
    EXPECT_TRUE(writer->stop());
}

/*
 * The engine while syslog takes nothing: a sampling cycle's flood of debug entries far beyond the
 * queue, then its error. Once syslog takes lines again the error is written after the debug lines
 * that found a place, and one error line names the dropped entries by kind.
 */
TEST_F(LoggingTest, AnErrorAfterAFloodOfDebugEntriesIsWrittenOnceSyslogTakesLinesAgain)
{
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("zova2server.ini"));
    {
        QSettings settings(ini, QSettings::IniFormat);
        settings.setValue(QStringLiteral("log/folder"), dir.filePath(QStringLiteral("log")));
    }
    LocalConfig::load(ini);
    StuckSink sink;
    ZOVA2SyslogLogEngine engine(
        [&sink](int priority, const QByteArray &text) { sink.write(priority, text); });
    ASSERT_TRUE(engine.open());
    // Lets debug entries through the engine so that they reach the queue.
    engine.setPriorityMask(LOG_UPTO(LOG_DEBUG));
    ASSERT_TRUE(LogEngineRegistry::registerEngine(&engine));
    Logable logable(QStringLiteral("zova2"), QStringLiteral("MBusCounters"));
    logable.logDebug(QStringLiteral("held"));
    // The "held" entry occupies the stuck sink, so the queue starts empty.
    ASSERT_EQ(sink.lines(1).size(), 1) << "the writer holds the first line in the stuck syslog";

    constexpr int kFlood = 5 * ZOVA2SyslogLogEngine::kQueueCapacity;
    // Debug entries can only use the unreserved places; the cycle's error then takes a reserved
    // place and is not dropped.
    constexpr int kDebugPlaces =
        ZOVA2SyslogLogEngine::kQueueCapacity - ZOVA2SyslogLogEngine::kQueueReservedForWarnings;
    for (int i = 0; i < kFlood; ++i)
        logable.logDebug(QStringLiteral("datapoint %1").arg(i));
    logable.logError(QStringLiteral("the error of the cycle"));
    EXPECT_EQ(engine.droppedEntries(), quint64(kFlood - kDebugPlaces));

    sink.release();
    // Expects the held line, one line per queued debug entry, the error, and the drop notice.
    const QVector<QByteArray> lines = sink.lines(1 + kDebugPlaces + 2);
    ASSERT_EQ(lines.size(), 1 + kDebugPlaces + 2);
    // Index 0 is the held line, so index kDebugPlaces is the last debug entry that found a place,
    // numbered kDebugPlaces - 1.
    EXPECT_EQ(lines.at(kDebugPlaces),
              "7 debug;zova2/MBusCounters;;datapoint " + QByteArray::number(kDebugPlaces - 1) + ';');
    EXPECT_EQ(lines.at(kDebugPlaces + 1), "3 error;zova2/MBusCounters;;the error of the cycle;");
    const QByteArray dropped = QByteArray::number(kFlood - kDebugPlaces);
    // The engine reports its drops as an error entry of its own component, zova2/LogEngine, with
    // the counts split by kind.
    EXPECT_EQ(lines.last(), "3 error;zova2/LogEngine;;ZOVA2SyslogLogEngine::write : " + dropped +
                                " log entries dropped, syslog did not take them in time: " + dropped +
                                " below warning, 0 warning or higher;");
    LogEngineRegistry::destroy();
}

TEST_F(LoggingTest, PriorityTable)
{
    // Levels 1 to 5 map to LOG_DEBUG up to LOG_ERR; levels 0 and 6 lie outside the table and give
    // -1.
    const int expected[] = {-1, LOG_DEBUG, LOG_INFO, LOG_NOTICE, LOG_WARNING, LOG_ERR, -1};
    for (int level = 0; level <= 6; ++level)
        EXPECT_EQ(ZOVA2SyslogLogEngine::syslogPriority(level), expected[level]) << "level " << level;
}

TEST_F(LoggingTest, RegistryAcceptsOneEngineAndIgnoresCallsWithoutOne)
{
    Logable logable(QStringLiteral("zova2"), QStringLiteral("ServerApp"));
    // Logging with no engine registered must be ignored rather than fail.
    logable.logError(QStringLiteral("before registration"));

    EXPECT_FALSE(LogEngineRegistry::registerEngine(nullptr));
    EXPECT_EQ(LogEngineRegistry::instance(), nullptr);

    CapturingLogEngine first;
    CapturingLogEngine second;
    ASSERT_TRUE(LogEngineRegistry::registerEngine(&first));
    // A second engine is refused while the first is registered, so only the first receives the
    // later entry.
    EXPECT_FALSE(LogEngineRegistry::registerEngine(&second));
    logable.logDebug(QStringLiteral("after"));
    EXPECT_EQ(first.entries().size(), 1);
    EXPECT_TRUE(second.entries().isEmpty());
}

TEST_F(LoggingTest, SyslogEngineOpenCreatesLogFolderOrFails)
{
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("zova2server.ini"));
    const QString folder = dir.filePath(QStringLiteral("log/zova2server"));
    {
        QSettings settings(ini, QSettings::IniFormat);
        settings.setValue(QStringLiteral("log/folder"), folder);
    }
    LocalConfig::load(ini);
    ZOVA2SyslogLogEngine engine;
    // open() creates the folder, including its missing parent "log", and remembers it.
    EXPECT_TRUE(engine.open());
    EXPECT_TRUE(QDir(folder).exists());
    EXPECT_EQ(engine.logFolder(), folder);

    // A regular file named "file" makes "file/sub" impossible to create, so open() must fail.
    QFile blocker(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    {
        QSettings settings(ini, QSettings::IniFormat);
        settings.setValue(QStringLiteral("log/folder"), dir.filePath(QStringLiteral("file/sub")));
    }
    LocalConfig::load(ini);
    ZOVA2SyslogLogEngine failing;
    EXPECT_FALSE(failing.open());
    // After a failed open(), no log folder is recorded.
    EXPECT_TRUE(failing.logFolder().isEmpty());
}

} // namespace
