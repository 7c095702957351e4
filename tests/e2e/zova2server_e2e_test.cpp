/*
 * Runs the built zova2Server binary as a child process whose device root is a fresh temporary
 * directory, passed through ZOVA_ROOT and the working directory. Each test first lays out files in
 * that root, then starts the process, and judges it only from outside: files it writes in the
 * root, its standard error, its exit status and its entries under /proc. One QCoreApplication is
 * made before the first test of the suite and deleted after the last.
 */
#include "serverprocess.h"
#include "testroot.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QStringList>

#include <csignal>

#include <sys/resource.h>

/*
 * zova2Server as a process in a temporary device root: start-up, identity files, ini file, the
 * caught signals, and the two start-up failures with their exit.
 */
namespace {

const QString kIni = QStringLiteral("/var/opt/etc/zova2server.ini");
const QString kEeprom = QStringLiteral("/sys/bus/i2c/devices/i2c-0/i2c-dev/i2c-0/device/0-0050/eeprom");
const QString kModelInfo = QStringLiteral("/var/etc/info/zova2_model.info");
const QString kSerialInfo = QStringLiteral("/var/etc/info/zova2_serial.info");
const QString kMacInfo = QStringLiteral("/var/etc/info/zova2_mac.info");
// The line the program writes to standard error on each reload of the counter models; counting it
// shows how many SIGUSR1 were handled.
const QByteArray kModelReload = QByteArrayLiteral("loading modbus counter models ....");

// Kept at namespace scope because QCoreApplication requires argc and argv to stay valid for as
// long as it exists.
int argc = 1;
char arg0[] = "zova2server_e2e_test";
char *argv[] = {arg0, nullptr};

class Zova2ServerE2eTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        app = new QCoreApplication(argc, argv);
        // The fatal start-up ends abort the program; they leave no core files behind.
        const rlimit noCore = {0, 0};
        // Resource limits are inherited across fork and exec, so every server process started by
        // this test runs with this core limit of zero.
        setrlimit(RLIMIT_CORE, &noCore);
    }
    static void TearDownTestSuite() { delete app; }

    void SetUp() override
    {
        server.setEnv(QStringLiteral("ZOVA_ROOT"), root.path());
        server.setWorkingDirectory(root.path());
    }

    /* The bit of a signal in a SigCgt line of /proc/<pid>/status. */
    bool catches(int signalNumber)
    {
        // False when the file cannot be opened, for instance once the process has gone, and also
        // when no SigCgt line is found.
        QFile status(QStringLiteral("/proc/%1/status").arg(server.pid()));
        if (!status.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("SigCgt:"))
                return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signalNumber - 1)) & 1u;
        }
        return false;
    }

    static QCoreApplication *app;
    TestRoot root;
    ServerProcess server{ServerProcess::binary(QStringLiteral("zova2Server"))};
};

QCoreApplication *Zova2ServerE2eTest::app = nullptr;

TEST_F(Zova2ServerE2eTest, StartsInABareRootPublishesItsIdentityAndSurvivesItsSignals)
{
    ASSERT_TRUE(
        root.write(kEeprom, "{\"mac\":\"00:1a:2b:3c:4d:5e\",\"model\":\"ZOVA2\",\"serial\":\"00004711\"}\n"));
    ASSERT_TRUE(server.start());

    // The MAC file is the one waited for; the model and serial files are then expected to be in
    // place already.
    ASSERT_TRUE(server.waitFor([&] { return root.read(kMacInfo) == "00:1a:2b:3c:4d:5e"; }))
        << server.standardError().toStdString();
    EXPECT_EQ(root.read(kModelInfo), QByteArray("ZOVA2"));
    EXPECT_EQ(root.read(kSerialInfo), QByteArray("00004711"));

    QSettings ini(root.file(kIni), QSettings::IniFormat);
    const QStringList expectedKeys = {"Database/counter_db_path",
                                      "Database/counter_discovery_db_path",
                                      "Database/data_db_partition_size",
                                      "Database/data_db_partitions",
                                      "Database/data_db_path",
                                      "Database/data_db_template_path",
                                      "Database/io_db_path",
                                      "Database/load_modbus_templates",
                                      "Database/zovamx_db_path",
                                      "Server/modbus_templates_path",
                                      "Server/udp_discovery_enabled",
                                      "Server/udp_discovery_port",
                                      "Server/verifier_enabled",
                                      "log/folder",
                                      "log/logLevel",
                                      "log/storageDays"};
    // The lists are compared exactly, so any added or dropped key, or any change in order, fails
    // the test.
    EXPECT_EQ(ini.allKeys(), expectedKeys);

    ASSERT_TRUE(server.isRunning());
    for (int signalNumber : {SIGTSTP, SIGCONT, SIGUSR1}) {
        SCOPED_TRACE(signalNumber);
        EXPECT_TRUE(catches(signalNumber));
    }

    // A process stopped by SIGTSTP would not answer the SIGUSR1 until SIGCONT. Without M-Bus the
    // start-up loads no templates, so every reload line answers one of these signals.
    ASSERT_TRUE(server.sendSignal(SIGTSTP));
    ASSERT_TRUE(server.sendSignal(SIGUSR1));
    // The expected count rises with each SIGUSR1 sent, first 1 and then 2, because earlier reload
    // lines stay in standard error.
    EXPECT_TRUE(server.waitForError(kModelReload, 1)) << server.standardError().toStdString();
    ASSERT_TRUE(server.sendSignal(SIGCONT));
    ASSERT_TRUE(server.sendSignal(SIGUSR1));
    EXPECT_TRUE(server.waitForError(kModelReload, 2)) << server.standardError().toStdString();
    EXPECT_TRUE(server.isRunning());
}

TEST_F(Zova2ServerE2eTest, ConfigFolderThatCannotBeMadeEndsWithStatus255)
{
    // A regular file at this path keeps the configuration folder from being made.
    ASSERT_TRUE(root.write(QStringLiteral("/var/opt/etc"), "a file in place of the folder"));
    ASSERT_TRUE(server.start());

    ASSERT_TRUE(server.waitForExit());
    // A normal exit with status 255, unlike the abort in the log-folder case below.
    EXPECT_FALSE(server.crashed());
    EXPECT_EQ(server.exitCode(), 255);
    EXPECT_FALSE(root.exists(QStringLiteral("/var/opt/log"))) << "nothing after the folder is made";
    EXPECT_FALSE(root.exists(kModelInfo));
}

TEST_F(Zova2ServerE2eTest, LogFolderThatCannotBeMadeIsFatal)
{
    ASSERT_TRUE(root.write(QStringLiteral("/var/opt/log"), "a file in place of the folder"));
    ASSERT_TRUE(server.start());

    ASSERT_TRUE(server.waitForExit());
    EXPECT_TRUE(server.crashed());
    EXPECT_TRUE(server.standardError().contains("Initialisation of LogEngine failed"))
        << server.standardError().toStdString();
    // The ini file already exists when the log engine fails, which shows the order of the start-up
    // steps.
    EXPECT_TRUE(root.exists(kIni)) << "the ini file is read before the log engine";
    EXPECT_FALSE(root.exists(kModelInfo));
}

} // namespace
