/*
 * Sets up a device root whose sibling processes, mail script and GPIO sysfs files are plain files
 * and scripts, then starts zova2Server on the global port and subscribes to its live data. The
 * test then changes which names the fake pidof finds and sets a simulated short through
 * qj_io_sim_ctl. After each step it checks the status line, the LED file's level and the mail log.
 * SetUp has to run before startServer, because the fakes and GPIO files must exist when the server
 * starts. setRunning can be called while the server runs, since the fake pidof reads the list
 * again on each call.
 */
#include "linepeer.h"
#include "serverrootfixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>

/*
 * The supervisor inside the running zova2Server: its status reaches the live-data clients of the
 * global front end through the I/O controller, it drives the status LED's GPIO file and mails new
 * faults through the device's mail script. The sibling processes are played by a pidof on PATH
 * that finds the names listed in a file.
 */
namespace {

const QString kRunning = QStringLiteral("/testbin/running");
const QString kMailCalls = QStringLiteral("/mail-calls");
const QString kLedValue = QStringLiteral("/sys/class/gpio/gpio14/value");
constexpr quint16 kGlobalPort = 15110;

int argc = 1;
char arg0[] = "zova2server_supervisor_e2e_test";
char *argv[] = {arg0, nullptr};

class SupervisorE2eTest : public ServerRootFixture
{
protected:
    static void SetUpTestSuite() { app = new QCoreApplication(argc, argv); }
    static void TearDownTestSuite() { delete app; }

    void SetUp() override
    {
        ASSERT_TRUE(writeEeprom(QStringLiteral("ZOVA2"), QStringLiteral("00004711")));
        // The fake pidof takes its second argument as a whole line of kRunning, and grep's exit
        // status becomes pidof's. A name missing from the list therefore reads as a missing
        // process.
        ASSERT_TRUE(writeFakeProgram(QStringLiteral("pidof"), "#!/bin/sh\ngrep -qx -- \"$2\" '" +
                                                                  root.file(kRunning).toUtf8() + "'\n"));
        ASSERT_TRUE(root.write(QStringLiteral("/usr/bin/send_mail_shell.php"),
                               "#!/bin/sh\necho \"$*\" >> '" + root.file(kMailCalls).toUtf8() + "'\n", true));
        ASSERT_TRUE(root.write(QStringLiteral("/sys/class/gpio/export"), ""));
        ASSERT_TRUE(root.write(QStringLiteral("/sys/class/gpio/gpio14/direction"), "in"));
        // "x" is neither level, so waitForLed only succeeds once the server has written the file
        // itself.
        ASSERT_TRUE(root.write(kLedValue, "x"));
    }

    void setRunning(const QStringList &names)
    {
        // One name per line, matching the whole-line grep in the fake pidof.
        ASSERT_TRUE(root.write(kRunning, names.join(QLatin1Char('\n')).toUtf8() + '\n'));
    }

    /* The next status line of the live-data subscriber; other lines are skipped. */
    static QByteArray nextStatus(LinePeer &subscriber)
    {
        // Only four lines are read. A status line that comes later gives "<no status>" and fails
        // the caller's comparison.
        for (int tries = 0; tries < 4; ++tries) {
            const QByteArray line = subscriber.nextLine();
            if (line.startsWith("glob®"))
                return line;
        }
        return QByteArrayLiteral("<no status>");
    }

    bool waitForLed(const QByteArray &level)
    {
        return server.waitFor([&] { return root.read(kLedValue) == level; });
    }

    static QCoreApplication *app;
};

QCoreApplication *SupervisorE2eTest::app = nullptr;

TEST_F(SupervisorE2eTest, StatusReachesTheWebInterfaceTheLedAndTheMail)
{
    QStringList running = {
        QStringLiteral("Pinmill"),       QStringLiteral("Regrelay"),        QStringLiteral("Regrelay2"),
        QStringLiteral("Tubeline-apps"), QStringLiteral("Tubeline-meters"), QStringLiteral("Tubeline-pins"),
        QStringLiteral("Tubeline-net"),  QStringLiteral("Tubeline-all"),    QStringLiteral("Tubeline-sig")};
    setRunning(running);
    ASSERT_TRUE(startServer({kGlobalPort}));
    LinePeer subscriber;
    ASSERT_TRUE(subscriber.connectTo(kGlobalPort));
    subscriber.send("get®livedata®glob\n");

    EXPECT_EQ(nextStatus(subscriber), QByteArray("glob®state®00000000®modules®extension"));
    EXPECT_TRUE(waitForLed("1")) << "green";

    running.removeAll(QStringLiteral("Tubeline-net"));
    setRunning(running);
    EXPECT_EQ(nextStatus(subscriber), QByteArray("glob®state®00010000®modules®extension"));
    QElapsedTimer sinceFault;
    // The timer starts at the first fault, so the five-second check below counts from it, not from
    // the short that follows.
    sinceFault.start();
    EXPECT_TRUE(waitForLed("0")) << "red";

    ASSERT_EQ(QProcess::execute(ServerProcess::binary(QStringLiteral("qj_io_sim_ctl")),
                                {QStringLiteral("--root"), root.path(), QStringLiteral("set"),
                                 QStringLiteral("aoshorted"), QStringLiteral("0"), QStringLiteral("1")}),
              0);
    EXPECT_EQ(nextStatus(subscriber), QByteArray("glob®state®00010001®modules®extension"));
    // The three waits run one after another, so a level that stays still fails: the file has to go
    // to 1, then 0, then 1 again.
    EXPECT_TRUE(waitForLed("1") && waitForLed("0") && waitForLed("1")) << "blinking";

    // Twenty seconds leaves room beyond the five quiet seconds for the server to see the change
    // and run the mail script.
    ASSERT_TRUE(server.waitFor([&] { return !root.read(kMailCalls).isEmpty(); }, 20000));
    EXPECT_GE(sinceFault.elapsed(), 5000) << "the mail waits for five quiet seconds";
    EXPECT_EQ(root.read(kMailCalls), QByteArray("SYS_STATUS 00010001\n")) << "both faults in one mail";
    EXPECT_TRUE(server.isRunning());
}

} // namespace
