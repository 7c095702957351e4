/*
 * Drives a running zova2Server end to end over two line-based TCP connections, one to the I/O
 * front end that the web interface uses and one to the local console, and checks each answer line
 * against fixed expectations. Before each test, SetUp prepares the server root with an EEPROM
 * identity, a device layout, seeded io and settings databases and a fake hostname program. It then
 * starts the server, waits for the first poll and opens both connections. Tests send lines and
 * read back exactly as many answer lines as they expect. They cross-check side effects through the
 * simulated library's control tool and through direct SQL queries on the databases. Several tables
 * run in order, so a later case may read what an earlier case wrote.
 */
#include "linepeer.h"
#include "qcoreappenvironment.h"
#include "serverrootfixture.h"
#include "sqlitefixture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QtTest/QTest>

#include <algorithm>
#include <ostream>

/*
 * The web interface's I/O protocol on 127.0.0.1:15000 and the local console on 127.0.0.1:15090 of
 * the running zova2Server, on the simulated I/O library with a base unit and two extension modules,
 * a real io database and settings database: the answers of each command family, the point
 * configuration stored and read back after a restart, the console's answers with what they did to
 * the hardware, and the topology document against its golden copy.
 */
/* Readable gtest output for lists of texts. */
inline void PrintTo(const QStringList &texts, std::ostream *os)
{
    *os << texts.join(QStringLiteral("\n")).toStdString();
}

// Quotes each line so that empty lines and trailing blanks stay visible when gtest prints a
// mismatching answer list.
inline void PrintTo(const QList<QByteArray> &lines, std::ostream *os)
{
    for (const QByteArray &line : lines)
        *os << '"' << line.toStdString() << "\" ";
}

namespace {

// Assigning the result makes the registration happen during static initialisation, before any test
// runs.
const auto *const kQtApp = ::testing::AddGlobalTestEnvironment(new QCoreAppEnvironment);

// These two ports are handed to startServer and used by every connection in these tests.
constexpr quint16 kIoPort = 15000;
constexpr quint16 kConsolePort = 15090;
// These are absolute paths as the server sees them; the tests reach the files through root.file.
const QString kIoDb = QStringLiteral("/var/www/html/resources/data/iodatabase");
const QString kSettingsDb = QStringLiteral("/var/www/html/resources/data/zovamx");

// The argument must be null-terminated, since QByteArray(const char *) reads up to the first zero
// byte.
QByteArray b(const char *utf8)
{
    return QByteArray(utf8);
}

// Decodes as UTF-8 so that addresses containing the '®' separator compare equal to text read from
// the database.
QString u(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// SetUp brings up a configured server, and the helpers talk to its two ports, the simulated
// library's control tool and the io database.
class IoGuiE2eTest : public ServerRootFixture
{
protected:
    void SetUp() override
    {
        // Every file below is written before startServer, so the server starts from this
        // configuration.
        writeIni(QStringLiteral("Server/udp_discovery_enabled"), false);
        // The model name comes back in answers: ZOVA2-M is the device field of each base-unit
        // point in get®system®config.
        ASSERT_TRUE(writeEeprom(QStringLiteral("ZOVA2-M"), QStringLiteral("00004711")));
        // This layout fixes the point lists expected later. There are two base digital inputs
        // (00_0, 01_0) plus four on module 1 (00_1 to 03_1), and one base analog output (00_0)
        // plus two on module 2 (00_2, 01_2).
        ASSERT_TRUE(root.write(QStringLiteral("/etc/qj-io-api/device.layout"),
                               "switch-channels 4\ntransistor-outputs 2\ndigital-inputs 2\nanalog-inputs 2\n"
                               "analog-outputs 1\nmodule 1 TQ-RD44\nmodule 2 TQ-AO2\n"));
        // The data directory must exist before execSql creates the two database files in it.
        ASSERT_TRUE(root.mkdir(QStringLiteral("/var/www/html/resources/data")));
        // Seeded descriptions show up in answers, for example Door on di®00_0 and Outside on
        // ai®00_0; the suffix after the underscore matches the module number seen in the answers.
        ASSERT_TRUE(
            execSql(root.file(kIoDb), {ioSettingsSchema(), row("di®00_0", "Door"), row("do®04_0", "Valve"),
                                       row("ai®00_0", "Outside"), row("do®01_1", "Pump")}));
        ASSERT_TRUE(execSql(root.file(kSettingsDb),
                            {settingsSchema(), QStringLiteral("INSERT INTO settings (key, value) VALUES "
                                                              "('location', 'Boiler room')")}));
        ASSERT_TRUE(
            writeFakeProgram(QStringLiteral("hostname"), "#!/bin/sh\necho localhost\necho zova-e2e\necho\n"));
        // SetUp asserts on each step, so a test body never runs against a server that failed to
        // start or connect.
        ASSERT_TRUE(startServer({kIoPort, kConsolePort}));
        // Without this wait, the first readings could still be missing when the tests compare
        // answers.
        ASSERT_TRUE(waitForFirstPoll());
        // For the rest of the test, query carries GUI lines and console carries console commands.
        ASSERT_TRUE(query.connectTo(kIoPort));
        ASSERT_TRUE(console.connectTo(kConsolePort));
    }

    /* The polling thread's first pass reports every reading; from then on the records hold them. */
    static bool waitForFirstPoll()
    {
        // A separate peer keeps the fixture's console connection free of pending answers.
        LinePeer peer;
        // qWaitFor retries the lambda until it returns true or kWaitMs passes. Each try sends one
        // command and reads one line, so requests and answers stay paired, and the poll counts as
        // done once get_ai_0_01 reads 0.00.
        return peer.connectTo(kConsolePort) && QTest::qWaitFor(
                                                   [&] {
                                                       peer.send("get_ai_0_01\n");
                                                       return peer.nextLine() == "0.00";
                                                   },
                                                   kWaitMs);
    }

    // The arguments are put into the SQL text as given, so they must not contain a single quote.
    static QString row(const char *address, const char *description)
    {
        return QStringLiteral("INSERT INTO iosettings (address, description) VALUES ('%1', '%2')")
            .arg(u(address), u(description));
    }

    /* The answer lines of one GUI line; a line that gets none is followed by a probe whose answer
     * must come next, so silence is seen without waiting for a time-out. */
    QList<QByteArray> exchange(const QByteArray &line, int answers)
    {
        query.send(line + '\n');
        QList<QByteArray> lines;
        // Reads exactly the given number of lines; any extra answer is left unread and surfaces as
        // a mismatch in the next exchange.
        for (int i = 0; i < answers; ++i)
            lines << query.nextLine();
        if (answers == 0) {
            // The probe relies on modbus config 0 keeping its defaults, so no test may change that
            // entry.
            query.send("get®modbus®config®0\n");
            EXPECT_EQ(query.nextLine(), b("modbus®config®0®9600®2®3®1000")) << "no answer before the probe's";
        }
        return lines;
    }

    // One console command and one answer line; every console command in these tests is expected to
    // answer exactly once.
    QByteArray ask(const QByteArray &command)
    {
        console.send(command + '\n');
        return console.nextLine();
    }

    /* One command of the simulated library's control tool. */
    QString tool(const QString &command)
    {
        // The command is split on single blanks, so no argument can contain a space; --root points
        // the tool at the fixture's root.
        QProcess process;
        process.start(ServerProcess::binary(QStringLiteral("qj_io_sim_ctl")),
                      QStringList{QStringLiteral("--root"), root.path()} + command.split(QLatin1Char(' ')));
        // If the tool does not finish in time, a marker text is returned instead, so the
        // comparison fails with a readable value.
        if (!process.waitForFinished(kWaitMs))
            return QStringLiteral("<no answer>");
        // Trimmed so that the tool's trailing newline does not enter the comparison.
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

    /* A column of a row of the io database. */
    QString stored(const char *column, const char *address) const
    {
        // Column and address go straight into the query text, so neither may contain a quote.
        const QList<QStringList> rows =
            queryRows(root.file(kIoDb), QStringLiteral("SELECT %1 FROM iosettings WHERE address = '%2'")
                                            .arg(QLatin1String(column), u(address)));
        // Returns the first column of the first matching row, or <no row> when the address has
        // none, as the restart test expects for an unknown point.
        return rows.isEmpty() ? QStringLiteral("<no row>") : rows.first().first();
    }

    LinePeer query;
    LinePeer console;
};

// An empty answers list means the server must stay silent, which exchange confirms with its probe.
struct GuiCase
{
    const char *line;
    QList<QByteArray> answers;
};

TEST_F(IoGuiE2eTest, GuiCommandFamilies)
{
    // The order matters. Modbus config 1 is first put to 19200 and then read back, and the
    // rejected baud rate 12345 answers with error. The syncp attributes put here are checked in
    // the settings database afterwards.
    const GuiCase cases[] = {
        {"get®config®di®all",
         {"di®00_0®0®0®1®0®0®DI1 (1+/1-)®Door®", "di®01_0®0®0®1®0®0®DI2 (2+/2-)®®",
          "di®00_1®0®0®1®0®0®DI1 (1/C1)®®TQ-RD44", "di®01_1®0®0®1®0®0®DI2 (2/C1)®®TQ-RD44",
          "di®02_1®0®0®1®0®0®DI3 (3/C1)®®TQ-RD44", "di®03_1®0®0®1®0®0®DI4 (4/C1)®®TQ-RD44", "done"}},
        {"get®config®ao®all",
         {"ao®00_0®0.0®0®AO1 (O1/-)®®0®", "ao®00_2®0.00®0®AO1 (1/C2)®®0®TQ-AO2",
          "ao®01_2®0.00®0®AO2 (2/C2)®®0®TQ-AO2", "done"}},
        {"get®config®ai®x", {}},
        {"GET®config®di®all", {}},
        {"get®config®counter®all®now", {}},
        {"put®modbus®config®1®19200®2®3®1000", {"modbus®config®1®19200®2®3®1000"}},
        {"get®modbus®config®1", {"modbus®config®1®19200®2®3®1000"}},
        {"put®modbus®config®1®12345®2®3®1000", {"modbus®config®1®error"}},
        {"get®modbus®config®2", {}},
        {"get®system®config",
         {"system®config#di®00_0®DI1 (1+/1-)®Door®ZOVA2-M®#di®01_0®DI2 (2+/2-)®®ZOVA2-M®"
          "#ai®00_0®AI1 (E1/-)®Outside®ZOVA2-M®0#ai®01_0®AI2 (E2/-)®®ZOVA2-M®0"
          "#di®00_1®DI1 (1/C1)®®TQ-RD44®#di®01_1®DI2 (2/C1)®®TQ-RD44®#di®02_1®DI3 (3/C1)®®TQ-RD44®"
          "#di®03_1®DI4 (4/C1)®®TQ-RD44®"}},
        {"get®modules",
         {"modules®extension#1®TQ-RD44®0®ERROR®ERROR®ERROR®ERROR#2®TQ-AO2®0®ERROR®ERROR®ERROR®ERROR"}},
        {"get®usr®curve", {"usr®curve®®0"}},
        {"put®usr®curve®degC®2®0®-20®10®80", {"usr®curve®degC®2®0®-20®10®80"}},
        {"put®usr®curve®degC®3®0®0®100", {"usr®curve®ERROR"}},
        {"get®usr®curve", {"usr®curve®degC®3®0®-20®10®80"}},
        {"get®syncp®attrs", {"syncp®attrs®0®0®0®0"}},
        {"put®syncp®attrs®1®1®1®2", {"syncp®attrs®1®1®1®2"}},
        {"put®syncp®attrs®1®1", {}},
        {"put®config®do®00_0®setValue®1", {"do®00_0®1®0®REL1 (11/12/14)®®0"}},
        {"put®config®do®00_0®setValue", {}},
        {"put®config®ai®110_2®setValue®1_2_3_4", {}},
        {"", {}},
    };
    for (const GuiCase &c : cases) {
        SCOPED_TRACE(c.line);
        // The expected count drives exchange, so an empty answer list is also a check for silence.
        EXPECT_EQ(exchange(QByteArray(c.line), c.answers.size()), c.answers);
    }
    // The setValue 1 case on do®00_0 must reach the simulated hardware, which is read back through
    // the tool.
    EXPECT_EQ(tool(QStringLiteral("get do 0 0")), QStringLiteral("1"));
    // ORDER BY key fixes the order of the four values matched by the LIKE pattern, so the list
    // compares as 1, 1, 1, 2.
    EXPECT_EQ(
        queryRows(root.file(kSettingsDb),
                  QStringLiteral("SELECT value FROM settings WHERE key LIKE 'sync_pulse_%' ORDER BY key")),
        (QList<QStringList>{{"1"}, {"1"}, {"1"}, {"2"}}))
        << "di index, edge type, enabled and raster are stored";
}

/*
 * Lines around the transport's bound of 65,536 bytes, each followed by a command: up to the bound a
 * line is taken as it is, one byte more and it is dropped whole, never run in pieces, on the
 * console as on the I/O front end.
 */
TEST_F(IoGuiE2eTest, LinesBeyondTheBoundAreDroppedWholeOnEveryPort)
{
    const struct
    {
        const char *name;
        int length;
        QList<QByteArray> answers; // of the line itself
    } consoleCases[] = {
        {"one below the bound", 65535, {b("err")}},
        {"at the bound", 65536, {b("err")}},
        {"one above the bound", 65537, {}},
        {"far above the bound", 200000, {}},
    };
    // Each line is padded with z bytes so that, without its newline, it is c.length bytes long.
    // The 13 is the size of set_do_0_04_1, so 65535 gives 65522 z bytes plus the command.
    for (const auto &c : consoleCases) {
        SCOPED_TRACE(c.name);
        // The tail of an over-long line, cut off at the bound, would switch the output.
        console.send(QByteArray(c.length - 13, 'z') + "set_do_0_04_1\nget_do_0_04\n");
        QList<QByteArray> expected = c.answers;
        // After the tested line, get_do_0_04 must answer 0 in every case, which shows the set
        // command in the tail never ran.
        expected << b("0");
        QList<QByteArray> lines;
        for (int i = 0; i < expected.size(); ++i)
            lines << console.nextLine();
        EXPECT_EQ(lines, expected);
    }
    // The tool confirms the output also stayed off on the simulated hardware.
    EXPECT_EQ(tool(QStringLiteral("get do 0 4")), QStringLiteral("0"));

    const QByteArray command = "put®config®di®00_0®description®";
    const struct
    {
        const char *name;
        int length;
        bool taken;
    } guiCases[] = {{"at the bound", 65536, true}, {"one above the bound", 65537, false}};
    for (const auto &c : guiCases) {
        SCOPED_TRACE(c.name);
        // The description fills the line to c.length bytes without the newline. The letter differs
        // per case, so the stored text shows which line was taken.
        const QByteArray description(c.length - command.size(), c.taken ? 'a' : 'b');
        const QList<QByteArray> answers = exchange(command + description, c.taken ? 1 : 0);
        // The prefix size counts the multi-byte '®' as bytes. Since the description is ASCII, the
        // stored length is 65536 minus the prefix in both cases, and the dropped line leaves the
        // earlier value intact.
        EXPECT_EQ(stored("description", "di®00_0").size(),
                  c.taken ? description.size() : 65536 - command.size());
        EXPECT_EQ(answers.size(), c.taken ? 1 : 0);
    }
    // The first letter is still 'a', so nothing of the 'b' line was stored.
    EXPECT_EQ(stored("description", "di®00_0").at(0), QLatin1Char('a'));
}

/* get®livedata answers on the live-data channel; a changed point is announced there as well. */
TEST_F(IoGuiE2eTest, LiveDataOfRequestsAndChangedPoints)
{
    // The first line of a connection fixes its kind: this one asks, the other subscribes.
    EXPECT_EQ(exchange("get®modbus®config®1", 1), QList<QByteArray>{b("modbus®config®1®9600®2®3®1000")});
    LinePeer subscriber;
    ASSERT_TRUE(subscriber.connectTo(kIoPort));
    subscriber.send("get®livedata®di\n");
    EXPECT_EQ(subscriber.nextLine(), b("done®livedata®di"));

    // The same request on the query connection is answered on the subscriber instead, which
    // receives done®livedata®di again.
    EXPECT_EQ(exchange("get®livedata®di", 0), QList<QByteArray>()) << "the query connection gets nothing";
    EXPECT_EQ(subscriber.nextLine(), b("done®livedata®di"));

    // The change is answered on the query connection without a trailing separator and announced to
    // the subscriber with one.
    EXPECT_EQ(exchange("put®config®di®01_0®description®Window", 1),
              QList<QByteArray>{b("di®01_0®0®0®1®0®0®DI2 (2+/2-)®Window")});
    EXPECT_EQ(subscriber.nextLine(), b("di®01_0®0®0®1®0®0®DI2 (2+/2-)®Window®"));
}

/* Settings sent by the web interface are in the io database and come back after a restart. */
TEST_F(IoGuiE2eTest, PointConfigurationIsStoredAndReadBackAfterARestart)
{
    // These cases edit di®01_0 in sequence, and each answer shows all fields after the change.
    // setS0 1 changes the sixth field and setRecRange 6 the fourth, while setS0 2 and the unknown
    // point 01_9 get no answer.
    const GuiCase cases[] = {
        {"put®config®di®01_0®description®Boiler 'B'", {"di®01_0®0®0®1®0®0®DI2 (2+/2-)®Boiler 'B'"}},
        {"put®config®di®01_0®setS0®1", {"di®01_0®0®0®1®1®0®DI2 (2+/2-)®Boiler 'B'"}},
        {"put®config®di®01_0®setS0®2", {}},
        {"put®config®di®01_0®setRecRange®6", {"di®01_0®0®6®1®1®0®DI2 (2+/2-)®Boiler 'B'"}},
        {"put®config®ai®01_0®setRecRange®-4", {"ai®01_0®0.00®-4®0®AI2 (E2/-)®®0"}},
        {"put®config®ao®00_2®description®Mixer", {"ao®00_2®0.00®0®AO1 (1/C2)®Mixer®0"}},
        {"put®config®di®01_9®description®x", {}},
    };
    for (const GuiCase &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(exchange(QByteArray(c.line), c.answers.size()), c.answers);
    }
    EXPECT_EQ(stored("description", "di®01_0"), u("Boiler 'B'"));
    // pcactive and record hold the values that setS0 and setRecRange sent.
    EXPECT_EQ(stored("pcactive", "di®01_0"), u("1"));
    EXPECT_EQ(stored("record", "di®01_0"), u("6"));
    EXPECT_EQ(stored("record", "ai®01_0"), u("-4"));
    EXPECT_EQ(stored("description", "ao®00_2"), u("Mixer"));
    EXPECT_EQ(stored("description", "di®01_9"), u("<no row>"));

    server.stop();
    // ASSERT_TRUE requires that the first run left this file behind to remove.
    ASSERT_TRUE(QFile::remove(root.file(QStringLiteral("/var/etc/info/zova2_mac.info"))));
    ASSERT_TRUE(startServer({kIoPort, kConsolePort}));
    ASSERT_TRUE(waitForFirstPoll());
    LinePeer again;
    ASSERT_TRUE(again.connectTo(kIoPort));
    again.send("get®config®di®all\nget®config®ai®all\n");
    QList<QByteArray> lines;
    // Reads until both gets have ended with done, capped at 20 lines so that a missing done cannot
    // loop for ever; the layout yields six di lines and two ai lines.
    while (lines.size() < 20 && (lines.isEmpty() || lines.last() != "done" || lines.count("done") < 2))
        lines << again.nextLine();
    // contains is used because the test does not check the order of lines across the two answers.
    EXPECT_TRUE(lines.contains(b("di®01_0®0®6®1®1®0®DI2 (2+/2-)®Boiler 'B'®")))
        << lines.join(' ').toStdString();
    EXPECT_TRUE(lines.contains(b("ai®01_0®0.00®-4®0®AI2 (E2/-)®®"))) << lines.join(' ').toStdString();
}

TEST_F(IoGuiE2eTest, ConsoleCommands)
{
    const struct
    {
        const char *command;
        const char *answer;
    } cases[] = {
        {"get_di_0_01", "0"},
        {"get_do_0_04", "0"},
        {"set_do_0_04_1", "ok"},
        {"get_do_0_04", "1"},
        {"set_do_0_05_7", "range"},
        {"set_do_0_05_-", "err"},
        {"set_do_1_02_1", "ok"},
        {"set_ao_0_00_2.5", "ok"},
        {"get_ao_0_00", "2.50"},
        {"set_ao_0_00_11", "range"},
        {"set_ao_0_00_inf", "err"},
        {"set_ao_2_01_5", "ok"},
        {"set_aisensor_0_01_3", "ok"},
        {"get_aisensor_0_01", "3"},
        {"set_aisensor_0_01_300", "err"},
        {"set_dicount_0_01_77", "ok"},
        {"set_dicount_0_01_-2", "range"},
        {"set_dicount_0_01_99999999999", "err"},
        {"get_dicount_0_05", "err"},
        {"get_xx_0_00", "err"},
        {"set_di_0_00_1", "err"},
        {"status-led_1", "ok"},
        {"status-led", "err"},
        {"topo_x", "err"},
        {"xyz", "err"},
        {"", "err"},
    };
    // The table runs in order, so the second get_do_0_04 reads 1 only because of the set before
    // it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(ask(QByteArray(c.command)), QByteArray(c.answer));
    }
    EXPECT_EQ(tool(QStringLiteral("get do 0 9")), QStringLiteral("1"))
        << "the second transistor output: bit 9";
    EXPECT_EQ(tool(QStringLiteral("get do 1 2")), QStringLiteral("1"));
    // These are raw values on the simulated hardware after set_ao_0_00_2.5 and set_ao_2_01_5; the
    // scaling is the server's.
    EXPECT_EQ(tool(QStringLiteral("get ao 0 0")), QStringLiteral("32766"));
    EXPECT_EQ(tool(QStringLiteral("get ao 2 1")), QStringLiteral("15999"));
    EXPECT_EQ(tool(QStringLiteral("get sensor 0 1")), QStringLiteral("3"));
    EXPECT_EQ(tool(QStringLiteral("get count 0 1")), QStringLiteral("77"));
    // The count is polled until the record catches up or kWaitMs passes.
    EXPECT_TRUE(QTest::qWaitFor([this] { return ask("get_dicount_0_01") == "77"; }, kWaitMs))
        << "the record follows with the next poll";

    // With the simulated hand switch on for unit 0 output 2, the console answers man and the
    // output stays 0.
    EXPECT_EQ(tool(QStringLiteral("set hand 0 2 1")), QStringLiteral("ok"));
    EXPECT_EQ(ask("set_do_0_02_1"), b("man"));
    EXPECT_EQ(tool(QStringLiteral("get do 0 2")), QStringLiteral("0"));
    // The same holds for the analog output: the raw value keeps the 32766 written by the earlier
    // 2.5.
    EXPECT_EQ(tool(QStringLiteral("set aohand 0 1")), QStringLiteral("ok"));
    EXPECT_EQ(ask("set_ao_0_00_1"), b("man"));
    EXPECT_EQ(tool(QStringLiteral("get ao 0 0")), QStringLiteral("32766"));
}

/* Every difference between two JSON values, each named by its path. */
void compareJson(const QJsonValue &actual, const QJsonValue &expected, const QString &path,
                 QStringList *differences)
{
    // For objects, each expected key is compared recursively, and a key absent from actual shows
    // as a value mismatch against Undefined. Keys present only in actual are listed separately.
    if (expected.isObject() && actual.isObject()) {
        const QJsonObject a = actual.toObject();
        const QJsonObject e = expected.toObject();
        for (const QString &key : e.keys())
            compareJson(a.value(key), e.value(key), path + QLatin1Char('.') + key, differences);
        for (const QString &key : a.keys()) {
            if (!e.contains(key))
                *differences << path + QLatin1Char('.') + key + QStringLiteral(": not expected");
        }
        return;
    }
    // For arrays, a size mismatch is reported once, and then the common prefix is compared element
    // by element.
    if (expected.isArray() && actual.isArray()) {
        const QJsonArray a = actual.toArray();
        const QJsonArray e = expected.toArray();
        if (a.size() != e.size())
            *differences << path + QStringLiteral(": %1 elements, expected %2").arg(a.size()).arg(e.size());
        for (int i = 0; i < std::min(a.size(), e.size()); ++i)
            compareJson(a.at(i), e.at(i), path + QStringLiteral("[%1]").arg(i), differences);
        return;
    }
    // For scalars or mismatched kinds, each value is wrapped in an array so that even a bare
    // string or number can go through QJsonDocument for the message.
    if (actual != expected)
        *differences << path +
                            QStringLiteral(": %1, expected %2")
                                .arg(QString::fromUtf8(
                                         QJsonDocument(QJsonArray{actual}).toJson(QJsonDocument::Compact)),
                                     QString::fromUtf8(
                                         QJsonDocument(QJsonArray{expected}).toJson(QJsonDocument::Compact)));
}

/* The document an outside program parses: keys, nesting and value forms as the golden copy has them. */
TEST_F(IoGuiE2eTest, TopologyMatchesTheGoldenDocument)
{
    // The golden file is located through the ZOVA_SOURCE_DIR environment variable.
    QFile golden(QString::fromLocal8Bit(qgetenv("ZOVA_SOURCE_DIR")) +
                 QStringLiteral("/tests/data/topology/base-and-two-modules.json"));
    ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
    const QJsonDocument expected = QJsonDocument::fromJson(golden.readAll());
    ASSERT_TRUE(expected.isArray());

    console.send("topo\n");
    // Collected up to the closing bracket, since the expected document is a top-level array.
    const QByteArray document = console.linesUntil("]");
    QJsonParseError error;
    const QJsonDocument actual = QJsonDocument::fromJson(document, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << document.toStdString();
    EXPECT_TRUE(document.startsWith("[\n    {\n        \"")) << "indented by four blanks a level";

    QStringList differences;
    // Every difference starts with the root name, for example topo[0].key.
    compareJson(actual.array(), expected.array(), QStringLiteral("topo"), &differences);
    EXPECT_EQ(differences, QStringList()) << document.toStdString();

    EXPECT_EQ(ask("get_do_0_00"), b("0")) << "the console goes on after the document";
}

} // namespace
