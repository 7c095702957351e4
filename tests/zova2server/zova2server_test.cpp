/*
 * Integration tests for the server application, started once per suite inside a temporary root
 * with its supervisor thread stopped. The tests check the published EEPROM identity and the
 * controller start-up, the UTC time stamp rule against a settings database, the decoding of status
 * LED requests and the discovery replies to GUI clients. They also check that reboot and power-off
 * run marker scripts, that each SIGUSR1 causes one model reload, how storage writes times and how
 * the data database is released. The tests share the static app and root and the debug messages
 * gathered by the installed handler.
 */
#include "core/logengineregistry.h"
#include "core/zova2_db_zovamx.h"
#include "core/zova2model.h"
#include "core/zova2server.h"
#include "device/zova2healthchecker.h"
#include "io/zova2iocontroller.h"
#include "meters/zova2counterscontroller.h"
#include "storage/zova2_db_data.h"

#include "storageprobe.h"
#include "testroot.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <climits>
#include <csignal>
#include <ctime>
#include <functional>
#include <optional>

/*
 * One application object per program: it is a QCoreApplication and registers the process's log
 * engine. The suite starts it up once in a temporary root, without the event loop, and the tests
 * drive its slots and process events themselves.
 */
namespace {

// Level file of the status LED; "x" written before start-up marks it as never written by the
// server.
const QString kGpioValue = QStringLiteral("/sys/class/gpio/gpio14/value");
const QString kSettingsDb = QStringLiteral("/var/www/html/resources/data/zovamx");
const QString kRebootMarker = QStringLiteral("/var/run/markers/reboot");
const QString kPowerOffMarker = QStringLiteral("/var/run/markers/poweroff");
// Debug text whose occurrences count the Modbus model reloads.
const QString kModelReload = QStringLiteral("loading modbus counter models ....");
// The ® character separates fields in GUI commands and discovery data.
const QString kSep = QString(QChar(0x00AE));
// Upper bound for each waitUntil call.
constexpr int kWaitMs = 20000;

int argc = 1;
char arg0[] = "zova2server_test";
char *argv[] = {arg0, nullptr};

// The message handler runs on whichever thread logs, so the list is guarded.
QMutex s_messagesLock;
QStringList s_debugMessages;

// Only debug messages are kept; the filter rule set in SetUpTestSuite enables them.
void captureMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg)
        return;
    QMutexLocker locker(&s_messagesLock);
    s_debugMessages.append(message);
}

int modelReloadCount()
{
    QMutexLocker locker(&s_messagesLock);
    // Counts exact matches only, so a message with extra text is not counted.
    return s_debugMessages.count(kModelReload);
}

/* Runs the event loop until the condition holds; false after kWaitMs. */
bool waitUntil(const std::function<bool()> &condition)
{
    // Each pass blocks for at most 50 ms, so the condition is rechecked even when no event
    // arrives.
    QDeadlineTimer deadline(kWaitMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

class Zova2ServerTest : public ::testing::Test
{
protected:
    // The handler and the files are set up before the app is built, since start-up logs and reads
    // them. Any early return leaves started false, so every test then fails in SetUp.
    static void SetUpTestSuite()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=true"));
        qInstallMessageHandler(captureMessage);
        root = new TestRoot;
        root->write(QStringLiteral("/var/opt/etc/zova2server.ini"),
                    "[Server]\nverifier_enabled=false\nudp_discovery_enabled=false\n"
                    "[Database]\nload_modbus_templates=false\n");
        // This EEPROM identity is what the first test expects to see published.
        root->write(QStringLiteral("/sys/bus/i2c/devices/i2c-0/i2c-dev/i2c-0/device/0-0050/eeprom"),
                    "{\"mac\":\"00:1a:2b:3c:4d:5e\",\"model\":\"ZOVA2-M\",\"serial\":\"12345678\"}\n");
        root->write(QStringLiteral("/sys/class/gpio/export"), "");
        root->write(kGpioValue, "x");
        root->mkdir(QStringLiteral("/var/run/markers"));
        if (!storageprobe::layOutDataTemplate(*root))
            return;
        // Each run of these scripts appends one line to its marker, so calls can be counted.
        writeMarkerScript(QStringLiteral("/sbin/reboot"), kRebootMarker);
        writeMarkerScript(QStringLiteral("/sbin/poweroff"), kPowerOffMarker);

        installSignalHandlers();
        // This signal is raised after the handlers are installed, so it does not end the process.
        // The SIGUSR1 test relies on it causing no reload.
        std::raise(SIGUSR1); // before start-up there is nothing to wake: lost, and harmless
        app = new ZOVA2SERVER(argc, argv);
        started = app->startUp();
        if (!started)
            return;
        // The supervisor's own LED requests and flag updates would race with the tests' requests.
        app->healthChecker()->stopThread();
        // Handles the events that start-up queued.
        QCoreApplication::processEvents();
    }

    // The app is deleted before its temporary root is removed; the handler is restored last.
    static void TearDownTestSuite()
    {
        delete app;
        app = nullptr;
        delete root;
        root = nullptr;
        qInstallMessageHandler(nullptr);
    }

    // Every test stops at once if the suite start-up failed.
    void SetUp() override { ASSERT_TRUE(started); }

    static void writeMarkerScript(const QString &program, const QString &marker)
    {
        // The marker path is single-quoted in the script, and "$0" writes the program path that
        // was run.
        root->write(program, "#!/bin/sh\necho \"$0\" >> '" + root->file(marker).toUtf8() + "'\n", true);
    }

    // One line per run of the script.
    static int markerLines(const QString &marker) { return root->read(marker).count('\n'); }

    static ZOVA2SERVER *app;
    static TestRoot *root;
    static bool started;
};

ZOVA2SERVER *Zova2ServerTest::app = nullptr;
TestRoot *Zova2ServerTest::root = nullptr;
bool Zova2ServerTest::started = false;

TEST_F(Zova2ServerTest, EepromModelBecomesTheDeviceModelAndTheIdentityIsPublished)
{
    EXPECT_EQ(ZOVA2Model::getModelName(), QStringLiteral("ZOVA2-M"));
    EXPECT_EQ(root->read(QStringLiteral("/var/etc/info/zova2_model.info")), QByteArray("ZOVA2-M"));
    EXPECT_EQ(root->read(QStringLiteral("/var/etc/info/zova2_serial.info")), QByteArray("12345678"));
    EXPECT_EQ(root->read(QStringLiteral("/var/etc/info/zova2_mac.info")), QByteArray("00:1a:2b:3c:4d:5e"));
}

struct UtcCase
{
    const char *name;
    // std::optional distinguishes three states: no row at all, a row holding NULL, and a row
    // holding a value.
    std::optional<QVariant> storedValue; // none: no row; a null QVariant: NULL
    const char *eepromModel;
    bool utc;
    const char *valueAfter; // null: still no row
};

/* Replaces the settings database by one whose settings table holds at most the utc_time_stamp row. */
void makeSettingsDb(const TestRoot &root, const std::optional<QVariant> &value)
{
    // Each case starts from a new file holding only this table.
    QFile::remove(root.file(kSettingsDb));
    root.mkdir(QStringLiteral("/var/www/html/resources/data"));
    {
        // A separate named connection is used, and the scope ends the database and query before
        // removeDatabase, which Qt requires for a clean removal.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fixture"));
        db.setDatabaseName(root.file(kSettingsDb));
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        ASSERT_TRUE(
            query.exec("CREATE TABLE settings (id INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT, value TEXT)"));
        if (value) {
            query.prepare(QStringLiteral("INSERT INTO settings (key, value) VALUES ('utc_time_stamp', :v)"));
            query.bindValue(QStringLiteral(":v"), *value);
            ASSERT_TRUE(query.exec());
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
}

/* The stored values of utc_time_stamp, in row order. */
QStringList storedUtcValues(const TestRoot &root)
{
    // Same connection pattern as makeSettingsDb; a missing or unreadable table simply yields an
    // empty list.
    QStringList values;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fixture"));
        db.setDatabaseName(root.file(kSettingsDb));
        db.open();
        QSqlQuery query(db);
        query.exec(QStringLiteral("SELECT value FROM settings WHERE key = 'utc_time_stamp' ORDER BY id"));
        while (query.next())
            values.append(query.value(0).toString());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
    return values;
}

TEST_F(Zova2ServerTest, ModelFromTheEepromStartsBothControllersWithoutProductionTest)
{
    EXPECT_EQ(app->verifierThread(), nullptr);
    EXPECT_TRUE(app->ioController()->isStarted());
    EXPECT_TRUE(app->countersController()->isStarted());
}

TEST_F(Zova2ServerTest, UtcTimeStampRule)
{
    const QVariant empty = QStringLiteral("");
    // An empty or NULL value is settled by the EEPROM model. Names beginning with the exact case
    // "RIMO unit+ V2" give true and store "1"; others store "0". A missing row stays missing and
    // gives false. A stored value is kept and counts as true only for "1" or "5" here, not for
    // "0", "-1" or text.
    const UtcCase cases[] = {
        {"empty value on the UTC model", empty, "RIMO unit+ V2", true, "1"},
        {"empty value on a longer UTC model name", empty, "RIMO unit+ V2 extra", true, "1"},
        {"NULL value on the UTC model", QVariant(QVariant::String), "RIMO unit+ V2", true, "1"},
        {"empty value on another model", empty, "ZOVA2-M", false, "0"},
        {"empty value, model in other letter case", empty, "rimo unit+ v2", false, "0"},
        {"empty value without a model", empty, "", false, "0"},
        {"missing key on the UTC model", std::nullopt, "RIMO unit+ V2", false, nullptr},
        {"stored 1 on another model", QVariant(QStringLiteral("1")), "ZOVA2", true, "1"},
        {"stored 5", QVariant(QStringLiteral("5")), "ZOVA2", true, "5"},
        {"stored 0 on the UTC model", QVariant(QStringLiteral("0")), "RIMO unit+ V2", false, "0"},
        {"stored -1", QVariant(QStringLiteral("-1")), "ZOVA2", false, "-1"},
        {"stored text", QVariant(QStringLiteral("yes")), "RIMO unit+ V2", false, "yes"},
    };
    for (const UtcCase &c : cases) {
        SCOPED_TRACE(c.name);
        makeSettingsDb(*root, c.storedValue);
        // Built after the file is replaced, so it opens this case's database.
        ZOVA2_DB_ZOVAMX settingsDb;

        EXPECT_EQ(ZOVA2SERVER::resolveUtcTimeStamp(settingsDb, QString::fromUtf8(c.eepromModel)), c.utc);

        const QStringList expected =
            c.valueAfter ? QStringList{QString::fromUtf8(c.valueAfter)} : QStringList{};
        EXPECT_EQ(storedUtcValues(*root), expected);
    }
}

TEST_F(Zova2ServerTest, UtcTimeStampsAreOffWhenTheSettingsCannotBeRead)
{
    QFile::remove(root->file(kSettingsDb));
    // The settings file exists but is not a database; it must be left as it is and UTC must be
    // off.
    root->write(kSettingsDb, "not a database");
    ZOVA2_DB_ZOVAMX settingsDb;

    EXPECT_FALSE(ZOVA2SERVER::resolveUtcTimeStamp(settingsDb, QStringLiteral("RIMO unit+ V2")));
    EXPECT_EQ(root->read(kSettingsDb), QByteArray("not a database"));
}

// Expected LED state after a request; Unchanged means the level written before the request
// remains.
enum class Led { Off, On, Blinking, Unchanged };

struct LedCase
{
    int request;
    bool overrideBefore;
    bool overrideAfter;
    bool refreshAfter;
    Led led;
};

TEST_F(Zova2ServerTest, SetStatusLedSplitsHoldRefreshAndBehaviour)
{
    // -1 turns override on and the LED on, -2 turns override on and blinking, and other negatives
    // down to INT_MIN clear override and request a refresh. 0 turns the LED off and keeps
    // override. 1 and 2 switch the LED without override, and 3 or 7 only request a refresh.
    const LedCase cases[] = {
        {-1, false, true, false, Led::On},       {-2, false, true, false, Led::Blinking},
        {-3, true, false, true, Led::Unchanged}, {-7, true, false, true, Led::Unchanged},
        {7, true, true, true, Led::Unchanged},   {3, false, false, true, Led::Unchanged},
        {0, true, true, false, Led::Off},        {1, false, false, false, Led::On},
        {2, false, false, false, Led::Blinking}, {INT_MIN, true, false, true, Led::Unchanged},
    };
    ZOVA2HealthChecker *checker = app->healthChecker();
    for (const LedCase &c : cases) {
        SCOPED_TRACE(c.request);
        // The start level is the opposite of the expected result, so a change shows: an expected
        // Off starts at 1, an expected On starts at 0, and blinking starts at 1 and must reach 0.
        const int levelBefore = c.led == Led::Off ? 1 : (c.led == Led::On ? 0 : 1);
        app->onSetStatusLed(levelBefore);
        ASSERT_EQ(root->read(kGpioValue), QByteArray::number(levelBefore));
        checker->setLedOverride(c.overrideBefore);
        // The refresh flag is cleared so that a newly set one is visible.
        checker->setLedRefresh(false);

        app->onSetStatusLed(c.request);

        EXPECT_EQ(checker->isLedOverride(), c.overrideAfter);
        EXPECT_EQ(checker->isLedRefresh(), c.refreshAfter);
        switch (c.led) {
        case Led::Off:
            EXPECT_EQ(root->read(kGpioValue), QByteArray("0"));
            break;
        case Led::On:
            EXPECT_EQ(root->read(kGpioValue), QByteArray("1"));
            break;
        case Led::Unchanged:
            EXPECT_EQ(root->read(kGpioValue), QByteArray::number(levelBefore));
            break;
        case Led::Blinking:
            // Blinking is detected as the level dropping from 1 to 0 within the wait limit.
            EXPECT_TRUE(waitUntil([] { return root->read(kGpioValue) == "0"; })) << "the LED does not blink";
            break;
        }
    }
    // Leaves the LED on the off request for the tests that follow.
    app->onSetStatusLed(0);
}

struct DiscoveryCase
{
    const char *name;
    const char *deviceInfo;
    const char *infoText;
};

TEST_F(Zova2ServerTest, DiscoveredDeviceBecomesALineForTheLatestRequester)
{
    // The reply is fields 5, 1, 3 and 2, then 6 and 7 when non-empty: "m®v®s®mac®h" gives
    // "h®m®s®v". An eighth field is dropped, an empty sixth field drops the seventh as well, and
    // fewer than five fields give "INCOMPLETE: " plus the raw text.
    const DiscoveryCase cases[] = {
        {"four fields", "m®v®s®mac", "INCOMPLETE: m®v®s®mac"},
        {"five fields", "m®v®s®mac®h", "h®m®s®v"},
        {"six fields", "m®v®s®mac®h®loc", "h®m®s®v®loc"},
        {"seven fields", "m®v®s®mac®h®loc®3", "h®m®s®v®loc®3"},
        {"eight fields", "m®v®s®mac®h®loc®3®x", "h®m®s®v®loc®3"},
        {"empty sixth field hides the seventh", "m®v®s®mac®h®®3", "h®m®s®v"},
        {"empty seventh field", "m®v®s®mac®h®loc®", "h®m®s®v®loc"},
        {"empty host name", "m®v®s®mac®", "®m®s®v"},
    };
    const QString ip = QStringLiteral("192.168.1.20");
    const QString prefix = "disc®ZOVA2 (" + ip + ")®http://" + ip + "®";
    QSignalSpy spy(app, &ZOVA2SERVER::sigNewDataToGUIClients);
    // Two requesters register; every reply must go only to the later one, {uuid-b}.
    app->onNewGUICommand(QStringLiteral("put®disc"), QStringLiteral("{uuid-a}"));
    app->onNewGUICommand(QStringLiteral("get®livedata®glob"), QStringLiteral("{uuid-b}"));
    for (const DiscoveryCase &c : cases) {
        SCOPED_TRACE(c.name);
        spy.clear();

        app->onNewDiscoveredDevice(QString::fromUtf8(c.deviceInfo), ip);

        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(0).toString(), prefix + QString::fromUtf8(c.infoText) + "\n");
        EXPECT_EQ(spy.at(0).at(1).toString(), QStringLiteral("{uuid-b}"));
    }
}

struct PowerCase
{
    const char *name;
    // A member-function pointer lets one loop drive both slots.
    void (ZOVA2SERVER::*slot)(int);
    int delaySeconds;
    QString marker;
};

TEST_F(Zova2ServerTest, RebootAndPowerOffStartTheirProgramWithoutNegativeDelays)
{
    // Zero and negative delays, including INT_MIN, whose value in milliseconds overflows 32 bits,
    // must all still run the program.
    const PowerCase cases[] = {
        {"reboot now", &ZOVA2SERVER::onRestartOS, 0, kRebootMarker},
        {"reboot with a negative delay", &ZOVA2SERVER::onRestartOS, -5, kRebootMarker},
        {"reboot with a delay that overflows 32 bits as milliseconds", &ZOVA2SERVER::onRestartOS, INT_MIN,
         kRebootMarker},
        {"power off now", &ZOVA2SERVER::onShutdownOS, 0, kPowerOffMarker},
        {"power off with a negative delay", &ZOVA2SERVER::onShutdownOS, -1, kPowerOffMarker},
    };
    for (const PowerCase &c : cases) {
        SCOPED_TRACE(c.name);
        const int before = markerLines(c.marker);

        (app->*c.slot)(c.delaySeconds);

        // Exactly one more marker line proves that the program ran once per call.
        EXPECT_TRUE(waitUntil([&] { return markerLines(c.marker) == before + 1; }));
        // The LED level file must read "0" once the program has run.
        EXPECT_EQ(root->read(kGpioValue), QByteArray("0")) << "the LED is red when the program starts";
    }
}

TEST_F(Zova2ServerTest, EachSigUsr1ReloadsTheModbusModelsOnce)
{
    // The signal raised in SetUpTestSuite before start-up must not have caused a reload.
    EXPECT_EQ(modelReloadCount(), 0) << "a SIGUSR1 before start-up is lost";
    for (int i = 0; i < 3; ++i)
        std::raise(SIGUSR1);

    // After three reloads, one more pass of the event loop shows that no fourth reload follows, so
    // the signals were neither merged nor repeated.
    EXPECT_TRUE(waitUntil([] { return modelReloadCount() >= 3; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(modelReloadCount(), 3);
}

/* A model without UTC time stamps: the storage worker keeps the letters and local times. */
TEST_F(Zova2ServerTest, OtherModelStoresItsLettersAndLocalTimes)
{
    const QByteArray zone = qgetenv("TZ");
    // "XYZ-2" is a POSIX zone two hours ahead of UTC, so UTC conversion would shift the times.
    // Equal times therefore show that local time was kept; tzset applies the change and the old
    // zone is restored afterwards.
    qputenv("TZ", "XYZ-2");
    tzset();
    const storageprobe::Stored stored = storageprobe::store(app->dataDatabase(), *root);
    EXPECT_EQ(stored.flags, QStringLiteral("S;A;P;G;N;I;T;D"));
    EXPECT_EQ(stored.sampleTime, QStringLiteral("2024-01-15 12:00:00"));
    EXPECT_EQ(stored.eventTime, QStringLiteral("2024-01-15 12:00:00"));
    qputenv("TZ", zone);
    tzset();
}

TEST_F(Zova2ServerTest, ReleaseDataDatabaseStopsTheWorkerBeforeDeletingIt)
{
    ASSERT_NE(app->dataDatabase(), nullptr);
    ASSERT_NE(LogEngineRegistry::instance(), nullptr);

    // Release must clear both the app's pointer and the log engine registry; this test comes last,
    // since it removes the database that storage tests use.
    app->releaseDataDatabase();

    EXPECT_EQ(app->dataDatabase(), nullptr);
    EXPECT_EQ(LogEngineRegistry::instance(), nullptr);
}

} // namespace
