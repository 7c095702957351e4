/*
 * Checks the ZOVA2Counter and ZOVA2Datapoint records in memory, without a database. The counter
 * tests cover the mapping between bus texts and codes, the highest datapoint id, and the sharing
 * of datapoint records between maps. They also cover the two parsers: one for separator-joined
 * COUNTER and DATAPOINTS messages, one for JSON template files. The datapoint tests cover property
 * texts, the argument list built from those texts, and nextSampleTime for each range code, in
 * local time and across a daylight saving change. wire and viewOf turn readable test texts and
 * datapoint maps into values that EXPECT_EQ can compare.
 */
#include "core/logengineregistry.h"
#include "core/logentry.h"
#include "meters/zova2counter.h"
#include "meters/zova2datapoint.h"

#include "capturinglogengine.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <ctime>
#include <ostream>
#include <vector>

/* The meter and datapoint records: accessors with rules, the two parsers, properties and the next
 * sampling time. */

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// The separator of the bus messages, kept once so that wire can substitute it.
const QString kSep = QString(QChar(0x00AE));

/* Joins fields with the separator of the meter-bus texts; "^" in the tests' texts stands for it. */
QString wire(const char *text)
{
    // Each ^ in a test text such as "COUNTER^5^A" is replaced by kSep before parsing, so no test
    // text can carry a literal ^ as data.
    return QString::fromUtf8(text).replace(QLatin1Char('^'), kSep);
}

// The fields the parser tests compare; reg holds the register as text, so the '-1' of a group
// without a telegram number compares like any other value.
struct DatapointView
{
    quint32 dpnr;
    QString name;
    QString factor;
    QString unit;
    QString reg;
    QString format;
};

std::vector<DatapointView> viewOf(ZOVA2Counter &counter)
{
    std::vector<DatapointView> view;
    for (auto it = counter.getDatapoints().constBegin(); it != counter.getDatapoints().constEnd(); ++it) {
        // Every map key has to equal the number stored in its datapoint.
        EXPECT_EQ(it.key(), it.value()->getDpnr());
        view.push_back({it.key(), it.value()->getName(), it.value()->getFactor(), it.value()->getUnit(),
                        it.value()->getRegister(), it.value()->getFormat()});
    }
    return view;
}

// Found by argument-dependent lookup when std::vector compares its elements, which lets EXPECT_EQ
// compare whole views.
bool operator==(const DatapointView &a, const DatapointView &b)
{
    return a.dpnr == b.dpnr && a.name == b.name && a.factor == b.factor && a.unit == b.unit &&
           a.reg == b.reg && a.format == b.format;
}

// gtest uses this to print both views when a comparison fails.
void PrintTo(const DatapointView &v, std::ostream *os)
{
    *os << v.dpnr << " " << v.name.toStdString() << " " << v.factor.toStdString() << " "
        << v.unit.toStdString() << " reg=" << v.reg.toStdString() << " " << v.format.toStdString();
}

// The format that every datapoint parsed from a bus message is expected to carry.
const QString kU = QStringLiteral("UNKNOWN");

TEST(CounterRecordTest, BusTextsAreMatchedCaseSensitively)
{
    struct Case
    {
        const char *text;
        int code;
        const char *readBack;
    };
    // 'modbus' fails to match, so the match is exact and case-sensitive; '' and 'none' also give
    // code 0.
    const Case cases[] = {{"MBUS", 1, "MBUS"},   {"MODBUS", 2, "MODBUS"}, {"SYSTEM", 3, "SYSTEM"},
                          {"modbus", 0, "none"}, {"", 0, "none"},         {"none", 0, "none"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Each case starts from BUS_MBUS, so a text that does not match must reset the type to 0
        // instead of leaving it at 1.
        ZOVA2Counter counter(ZOVA2Counter::BUS_MBUS);
        counter.setBusText(QString::fromLatin1(c.text));
        EXPECT_EQ(counter.getBusType(), c.code);
        EXPECT_EQ(counter.getBusText(), QString::fromLatin1(c.readBack));
    }
    ZOVA2Counter counter;
    // A code outside 1 to 3 also reads back as 'none'.
    counter.setBusType(7);
    EXPECT_EQ(counter.getBusText(), QStringLiteral("none"));
}

TEST(CounterRecordTest, LastDatapointIdKeepsTheHighestUntilReset)
{
    ZOVA2Counter counter;
    // Setting 7, 3 and 9 leaves 9: a lower id does not replace a higher one.
    for (quint32 id : {7u, 3u, 9u})
        counter.setLastDpId(id);
    EXPECT_EQ(counter.getLastDpId(), 9u);
    // 0xFFFFFFF0 would be negative as a signed int, so it only counts as the highest if the
    // comparison is unsigned.
    counter.setLastDpId(0xFFFFFFF0u);
    EXPECT_EQ(counter.getLastDpId(), 0xFFFFFFF0u) << "compared unsigned";
    // 0 is the exception: it resets the value even though it is lower.
    counter.setLastDpId(0);
    EXPECT_EQ(counter.getLastDpId(), 0u);
}

TEST(CounterRecordTest, DatapointMapsShareTheirRecords)
{
    ZOVA2Counter counter;
    ZOVA2DatapointMap map;
    map.insert(1, ZOVA2DatapointPtr::create(1, QStringLiteral("Energy"), QStringLiteral("1"), kU,
                                            QStringLiteral("Wh"), QStringLiteral("1"), QString()));
    counter.setDatapoints(map);
    // Setting the counter's own map back into it must not lose the entry.
    counter.setDatapoints(counter.getDatapoints());
    ASSERT_EQ(counter.getDatapoints().size(), 1);
    // The counter holds the same record as map, so a range set through map is visible through the
    // counter.
    map.value(1)->setRange(5);
    EXPECT_EQ(counter.getDatapoints().value(1)->getRange(), 5);
}

TEST(CounterRecordTest, CounterMessagesFromASearch)
{
    struct Case
    {
        const char *name;
        const char *line;
        int prim;
        const char *address;
        std::vector<DatapointView> datapoints;
    };
    // The layout is COUNTER, primary address and address, then groups of DP, name, factor, unit
    // and an optional telegram number; the number becomes the register text, and its absence gives
    // '-1'. Parsing stops at the first group that does not start with DP or lacks fields, and the
    // groups before it are kept.
    const Case cases[] = {
        {"groups with telegram numbers",
         "COUNTER^5^12345678-ABC-1-7^DP^Energy^0.001^Wh^1^DP^Volume^0.01^m3^2",
         5,
         "12345678-ABC-1-7",
         {{1, "Energy", "0.001", "Wh", "1", kU}, {2, "Volume", "0.01", "m3", "2", kU}}},
        {"groups without telegram numbers",
         "COUNTER^5^12345678-ABC-1-7^DP^Energy^0.001^Wh^DP^Volume^0.01^m3",
         5,
         "12345678-ABC-1-7",
         {{1, "Energy", "0.001", "Wh", "-1", kU}, {2, "Volume", "0.01", "m3", "-1", kU}}},
        {"empty fields kept", "COUNTER^7^^DP^^^^3", 7, "", {{1, "", "", "", "3", kU}}},
        {"primary address that is no number",
         "COUNTER^x5^A^DP^E^1^Wh",
         0,
         "A",
         {{1, "E", "1", "Wh", "-1", kU}}},
        {"no groups", "COUNTER^250^B", 250, "B", {}},
        {"a group that does not start with DP ends the parse",
         "COUNTER^1^A^DP^E^1^Wh^1^XX^V^1^m3^2",
         1,
         "A",
         {{1, "E", "1", "Wh", "1", kU}}},
        {"a group short of fields ends the parse",
         "COUNTER^1^A^DP^E^1^Wh^1^DP^V^1",
         1,
         "A",
         {{1, "E", "1", "Wh", "1", kU}}},
        {"a lone DP at the end", "COUNTER^1^A^DP^E^1^Wh^DP", 1, "A", {{1, "E", "1", "Wh", "-1", kU}}},
        {"a line that is not even a header", "COUNTER", 0, "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZOVA2Counter counter;
        // A leftover datapoint at key 9; every case expects it gone, so the parse replaces the
        // whole map.
        counter.getDatapoints().insert(9, ZOVA2DatapointPtr::create());
        // With a starting number of 0, the groups are numbered from 1, as every case shows.
        counter.setDataFromCounterMessage(wire(c.line), 0);
        EXPECT_EQ(counter.getPrimaryAddress(), c.prim);
        EXPECT_EQ(counter.getAddress(), QString::fromLatin1(c.address));
        EXPECT_EQ(viewOf(counter), c.datapoints);
    }
}

TEST(CounterRecordTest, DatapointsAnswerReplacesFromTheGivenNumber)
{
    // Primary address 8 and the address given here must survive a DATAPOINTS answer, whose own
    // address fields are ignored.
    ZOVA2Counter counter(ZOVA2Counter::BUS_MBUS, 8, QStringLiteral("00623702-EMH-0-2"));
    for (quint32 n : {1u, 2u, 3u})
        counter.getDatapoints().insert(
            n, ZOVA2DatapointPtr::create(n, QStringLiteral("Old %1").arg(n), QStringLiteral("1"),
                                         QStringLiteral("INT16"), QStringLiteral("W"), QStringLiteral("7"),
                                         QString()));
    // Starting number 3: numbers 1 and 2 stay as they were, and number 3 keeps its name 'Old 3'
    // but takes factor 0.1 and unit kWh from the first group, with register -1 and format UNKNOWN.
    // The second group becomes a new number 4 named Power, and the telegram numbers are not stored
    // as registers.
    counter.setDataFromCounterMessage(
        wire("DATAPOINTS^SA^99999999-XYZ-1-2^DP^Energy^0.1^kWh^1^DP^Power^1^W^2"), 3);

    EXPECT_EQ(counter.getPrimaryAddress(), 8) << "only a COUNTER line carries addresses";
    EXPECT_EQ(counter.getAddress(), QStringLiteral("00623702-EMH-0-2"));
    const std::vector<DatapointView> expected = {
        {1, "Old 1", "1", "W", "7", "INT16"},
        {2, "Old 2", "1", "W", "7", "INT16"},
        {3, "Old 3", "0.1", "kWh", "-1", kU},
        {4, "Power", "1", "W", "-1", kU},
    };
    EXPECT_EQ(viewOf(counter), expected);
}

class TemplateFileTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(LogEngineRegistry::registerEngine(&log)); }
    void TearDown() override { LogEngineRegistry::destroy(); }

    // Returns the path even when the open fails; the file is closed when it goes out of scope, so
    // its content is on disk before parsing.
    QString write(const QString &name, const QByteArray &content)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

    QTemporaryDir dir;
    CapturingLogEngine log;
};

TEST_F(TemplateFileTest, RegisterEntriesBecomeDatapointsInArrayOrder)
{
    // The register appears as a number and as a string, and the factor as a string, as a number
    // and not at all; the extension is upper case.
    const QString path = write(QStringLiteral("meter.JSON"), R"({"device": {"Address": 17, "Type": "EM 24",
        "RX": [
          {"register": 40001, "description": "Energy", "format": "UINT32 HL", "unit": "Wh", "factor": "0.1", "obis": "1.8.0"},
          {"register": "40003", "description": "Power's peak", "format": "FLOAT32 HL", "unit": "W"},
          {"register": 40005, "description": "Current", "format": "INT16", "unit": "A", "factor": 0.01, "obis": ""}
        ]}})");
    ZOVA2Counter counter(ZOVA2Counter::BUS_MODBUS);
    // A stale entry at key 9 that the template must replace.
    counter.getDatapoints().insert(9, ZOVA2DatapointPtr::create());

    EXPECT_TRUE(counter.setDataFromModelTemplateFile(path));
    EXPECT_EQ(counter.getPrimaryAddress(), 17);
    EXPECT_EQ(counter.getName(), QStringLiteral("EM 24"));
    // Only the file name is kept as the template, without its folder and with its case unchanged.
    EXPECT_EQ(counter.getTemplate(), QStringLiteral("meter.JSON"));
    // The missing factor becomes '1.0', the numeric 0.01 becomes '0.01', registers become text
    // either way, and the datapoints are numbered 1 to 3 in array order.
    const std::vector<DatapointView> expected = {
        {1, "Energy", "0.1", "Wh", "40001", "UINT32 HL"},
        {2, "Power's peak", "1.0", "W", "40003", "FLOAT32 HL"},
        {3, "Current", "0.01", "A", "40005", "INT16"},
    };
    EXPECT_EQ(viewOf(counter), expected);
    EXPECT_EQ(counter.getDatapoints().value(1)->getObisId(), QStringLiteral("1.8.0"));
    EXPECT_EQ(log.errorCount(), 0);
}

TEST_F(TemplateFileTest, MissingFilesAndTextsThatAreNoTemplateAreRefused)
{
    struct Case
    {
        const char *name;
        const char *content; // null: no file
    };
    // A missing file, a file that is not JSON, a JSON array and an object without a device must
    // each be refused.
    const Case cases[] = {
        {"missing.json", nullptr},
        {"text.json", "this is not JSON"},
        {"array.json", "[1, 2, 3]"},
        {"nodevice.json", R"({"RX": []})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so the message is counted exactly once for this path.
        log.clear();
        const QString path = c.content ? write(QString::fromLatin1(c.name), c.content)
                                       : dir.filePath(QString::fromLatin1(c.name));
        ZOVA2Counter counter(ZOVA2Counter::BUS_MODBUS);
        counter.getDatapoints().insert(1, ZOVA2DatapointPtr::create());

        EXPECT_FALSE(counter.setDataFromModelTemplateFile(path));
        // Even a refused file empties the datapoints that were there before.
        EXPECT_TRUE(counter.getDatapoints().isEmpty());
        EXPECT_EQ(log.countAtLevel(
                      QStringLiteral("ZOVA2Counter::setDataFromModelTemplateFile, Error: template file '") +
                          path + QLatin1Char('\''),
                      LogEntry::Error),
                  1);
    }
}

TEST(DatapointRecordTest, PropertyTextsAndArgumentList)
{
    // The constructor takes number, name, factor, format, unit, register and OBIS id, in that
    // order.
    ZOVA2Datapoint datapoint(4, QStringLiteral("Energy"), QStringLiteral("0.001"), kU, QStringLiteral("Wh"),
                             QStringLiteral("1"), QStringLiteral("1.8.0"));
    // RANGE prints -3 as 4294967293, which is 2^32 - 3, because the value is kept as an unsigned
    // 32-bit number.
    datapoint.setRange(-3);
    datapoint.setFactorU(230);
    datapoint.setFactorI(5);
    datapoint.setMeasuring(2);
    datapoint.setReadout(QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9)));
    // FIRST reads the readout time as yyyy-MM-dd hh:mm:ss; keys match only in upper case, so
    // 'factor' and unknown keys give an empty text.
    const std::pair<const char *, const char *> cases[] = {
        {"FACTOR", "0.001"},
        {"RANGE", "4294967293"},
        {"FACTOR_U", "230"},
        {"FACTOR_I", "5"},
        {"MEASURING", "2"},
        {"OBIS_ID", "1.8.0"},
        {"FIRST", "2024-05-06 07:08:09"},
        {"factor", ""},
        {"UNKNOWN_KEY", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(datapoint.propertyText(QString::fromLatin1(c.first)), QString::fromLatin1(c.second));
    }

    // Words are split on spaces and tabs, and outer whitespace is ignored; each word becomes its
    // property text, and 'nonsense' keeps its place as an empty entry, giving four entries.
    datapoint.setAppArgs(QStringLiteral("  FACTOR\tRANGE  nonsense OBIS_ID "));
    EXPECT_EQ(datapoint.buildAppArgumentList(),
              (QStringList{QStringLiteral("0.001"), QStringLiteral("4294967293"), QString(),
                           QStringLiteral("1.8.0")}));
    // The 600 ms are dropped from the text.
    datapoint.setLast(QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 600)));
    EXPECT_EQ(datapoint.getLastString(), QStringLiteral("2024-01-02 03:04:05"));
}

/* "yyyy-MM-dd hh:mm:ss.zzz" in local time, or in UTC. */
QDateTime at(const char *text, Qt::TimeSpec timeKind = Qt::LocalTime)
{
    // The date is the first 10 characters and the time starts at index 11; the hh:mm:ss.zzz format
    // needs all three fraction digits, so every test time is written with them.
    const QString value = QString::fromLatin1(text);
    return QDateTime(QDate::fromString(value.left(10), Qt::ISODate),
                     QTime::fromString(value.mid(11), QStringLiteral("hh:mm:ss.zzz")), timeKind);
}

struct SampleCase
{
    int code;
    const char *base;
    const char *next; // null: a null date-time
};

TEST(DatapointRecordTest, NextSampleTimeOfEveryRangeCode)
{
    // Each result lies strictly after its base, on the next boundary for its code: with code -4,
    // 10:00:04 goes to 10:00:05, but 10:00:05 itself goes on to 10:00:10; with code 2, both
    // 10:05:00 and 10:07:59 go to 10:10:00. Codes 0, -1, -2, -9 and 17 give no time.
    const SampleCase cases[] = {
        {-3, "2024-05-06 10:00:59.999", "2024-05-06 10:01:00.000"},
        {-4, "2024-05-06 10:00:04.000", "2024-05-06 10:00:05.000"},
        {-4, "2024-05-06 10:00:05.000", "2024-05-06 10:00:10.000"},
        {-5, "2024-05-06 10:00:59.000", "2024-05-06 10:01:00.000"},
        {-6, "2024-05-06 10:00:14.100", "2024-05-06 10:00:15.000"},
        {-7, "2024-05-06 10:00:40.000", "2024-05-06 10:01:00.000"},
        {-8, "2024-05-06 10:00:30.500", "2024-05-06 10:01:00.000"},
        {1, "2024-05-06 23:59:00.000", "2024-05-07 00:00:00.000"},
        {2, "2024-05-06 10:05:00.000", "2024-05-06 10:10:00.000"},
        {2, "2024-05-06 10:07:59.000", "2024-05-06 10:10:00.000"},
        {3, "2024-05-06 10:50:00.000", "2024-05-06 11:00:00.000"},
        {4, "2024-05-06 10:44:59.000", "2024-05-06 10:45:00.000"},
        {5, "2024-05-06 10:29:00.000", "2024-05-06 10:30:00.000"},
        {6, "2024-05-06 10:00:00.000", "2024-05-06 11:00:00.000"},
        {7, "2024-05-06 13:30:00.000", "2024-05-06 14:00:00.000"},
        {8, "2024-05-06 23:10:00.000", "2024-05-07 00:00:00.000"},
        {9, "2024-05-06 12:00:00.000", "2024-05-06 18:00:00.000"},
        {10, "2024-05-06 00:00:00.000", "2024-05-06 12:00:00.000"},
        {11, "2024-12-31 18:00:00.000", "2025-01-01 00:00:00.000"},
        {12, "2024-05-06 00:00:00.000", "2024-05-13 00:00:00.000"}, // a Monday
        {12, "2024-05-12 23:00:00.000", "2024-05-13 00:00:00.000"}, // a Sunday
        {13, "2024-01-31 12:00:00.000", "2024-02-01 00:00:00.000"},
        {14, "2024-07-15 00:00:00.000", "2024-10-01 00:00:00.000"},
        {14, "2024-12-31 23:59:59.000", "2025-01-01 00:00:00.000"},
        {15, "2024-06-30 08:00:00.000", "2024-07-01 00:00:00.000"},
        {15, "2024-07-01 00:00:00.000", "2025-01-01 00:00:00.000"},
        {16, "2024-01-01 00:00:00.000", "2025-01-01 00:00:00.000"},
        {0, "2024-05-06 10:00:00.000", nullptr},
        {-1, "2024-05-06 10:00:00.000", nullptr},
        {-2, "2024-05-06 10:00:00.000", nullptr},
        {-9, "2024-05-06 10:00:00.000", nullptr},
        {17, "2024-05-06 10:00:00.000", nullptr},
    };
    for (const SampleCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.base);
        const QDateTime next = ZOVA2Datapoint::nextSampleTime(at(c.base), c.code);
        if (!c.next) {
            EXPECT_FALSE(next.isValid());
            continue;
        }
        EXPECT_EQ(next, at(c.next));
        // The result keeps local time as its time spec.
        EXPECT_EQ(next.timeSpec(), Qt::LocalTime);
    }
    // An invalid base gives an invalid result.
    EXPECT_FALSE(ZOVA2Datapoint::nextSampleTime(QDateTime(), 1).isValid());
    const QDateTime utc(QDate(2024, 5, 6), QTime(10, 7), Qt::UTC);
    // A UTC base yields a UTC result without any conversion to local time: with code 3, 10:07 UTC
    // goes to 10:10 UTC.
    EXPECT_EQ(ZOVA2Datapoint::nextSampleTime(utc, 3), QDateTime(QDate(2024, 5, 6), QTime(10, 10), Qt::UTC));
}

/* Central European time: summer time from 2024-03-31 02:00 (to 03:00) to 2024-10-27 03:00 (back to 02:00).
 * Bases and results are instants in UTC, so that a local time that occurs twice is unambiguous. */
TEST(DatapointRecordTest, NextSampleTimeAcrossDaylightSavingTime)
{
    // TZ is saved, set to a POSIX rule for Central European time and applied with tzset, so local
    // time follows it; no ASSERT stands before the restore at the end, so failed checks still
    // reach it.
    const QByteArray zone = qgetenv("TZ");
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    tzset();
    const SampleCase cases[] = {
        // Spring: the local hour 02 does not exist.
        {1, "2024-03-31 00:59:30.000", "2024-03-31 01:00:00.000"},  // 01:59:30 CET -> 03:00 CEST
        {6, "2024-03-31 00:30:00.000", "2024-03-31 01:00:00.000"},  // 01:30 CET -> 03:00 CEST
        {8, "2024-03-31 00:30:00.000", "2024-03-31 02:00:00.000"},  // 01:30 CET -> 04:00 CEST
        {11, "2024-03-31 10:00:00.000", "2024-03-31 22:00:00.000"}, // -> 1 April 00:00 CEST
        // Autumn: the local hour 02 occurs twice.
        {6, "2024-10-27 00:30:00.000", "2024-10-27 01:00:00.000"},  // 02:30 CEST -> 02:00 CET
        {6, "2024-10-27 01:30:00.000", "2024-10-27 02:00:00.000"},  // 02:30 CET -> 03:00 CET
        {4, "2024-10-27 00:50:00.000", "2024-10-27 01:00:00.000"},  // 02:50 CEST -> 02:00 CET
        {8, "2024-10-26 23:30:00.000", "2024-10-27 03:00:00.000"},  // 01:30 CEST -> 04:00 CET
        {11, "2024-10-27 10:00:00.000", "2024-10-27 23:00:00.000"}, // -> 28 October 00:00 CET
        {-8, "2024-10-27 00:59:45.000", "2024-10-27 01:00:00.000"}, // 02:59:45 CEST -> 02:00 CET
    };
    for (const SampleCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.base + " UTC");
        // Base and expected value are instants in UTC; only the base is converted to local time
        // before the call, and the result is converted back for the comparison.
        const QDateTime base = at(c.base, Qt::UTC);
        const QDateTime expected = at(c.next, Qt::UTC);
        const QDateTime next = ZOVA2Datapoint::nextSampleTime(base.toLocalTime(), c.code);
        EXPECT_EQ(next.toUTC(), expected) << next.toString(Qt::ISODate).toStdString();
        // The result must be later than the base as an instant: in autumn, code 8 takes 23:30 UTC
        // to 03:00 UTC, three and a half hours, while the local clock moves from 01:30 to 04:00.
        EXPECT_GT(next, base);
    }
    qputenv("TZ", zone);
    tzset();
}

} // namespace
