#include "serverrootfixture.h"
#include "sqlitefixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

/*
 * zova2Server on the simulated I/O library in a device root with a device layout: the I/O
 * controller starts on that hardware, and the library inside the running program answers on its
 * control socket through the control tool.
 */
namespace {

const QString kLayout = QStringLiteral("/etc/qj-io-api/device.layout");
const QString kIoDb = QStringLiteral("/var/www/html/resources/data/iodatabase");

int argc = 1;
char arg0[] = "zova2server_io_e2e_test";
char *argv[] = {arg0, nullptr};

struct ToolAnswer
{
    int exitCode = -1;
    QString text;
};

class Zova2ServerIoE2eTest : public ServerRootFixture
{
protected:
    static void SetUpTestSuite() { app = new QCoreApplication(argc, argv); }
    static void TearDownTestSuite() { delete app; }

    void SetUp() override
    {
        ASSERT_TRUE(writeEeprom(QStringLiteral("ZOVA2-M"), QStringLiteral("00004711")));
        ASSERT_TRUE(root.write(kLayout,
                               "# base unit with four relays\nswitch-channels 4\ntransistor-outputs 2\n"
                               "digital-inputs 6\nmodule 2 TQ-DI8\nmodule 5 TQ-AX5v\n"));
    }

    /* One command through the control tool, as the demo sends it. */
    ToolAnswer tool(const QStringList &words)
    {
        QProcess process;
        process.start(ServerProcess::binary(QStringLiteral("qj_io_sim_ctl")),
                      QStringList{QStringLiteral("--root"), root.path()} + words);
        ToolAnswer answer;
        if (!process.waitForFinished(kWaitMs))
            return answer;
        answer.exitCode = process.exitCode();
        answer.text = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
        return answer;
    }

    QString ask(const QString &line) { return tool(line.split(QLatin1Char(' '))).text; }

    static QCoreApplication *app;
};

QCoreApplication *Zova2ServerIoE2eTest::app = nullptr;

TEST_F(Zova2ServerIoE2eTest, ControllerStartsOnTheDeviceLayout)
{
    ASSERT_TRUE(root.mkdir(QStringLiteral("/var/www/html/resources/data")));
    ASSERT_TRUE(execSql(root.file(kIoDb), {ioSettingsSchema()}));
    ASSERT_TRUE(startServer());

    EXPECT_EQ(ask(QStringLiteral("calls QJzovaGet_DriverStatus")), QStringLiteral("1"));
    EXPECT_EQ(ask(QStringLiteral("calls QJzovaCount_Rel")), QStringLiteral("1"));
    EXPECT_EQ(ask(QStringLiteral("calls ExtModGet_DeviceType")), QStringLiteral("6"));
    // The pulse counts of the eight inputs of the module in slot 2 were read when its points were
    // built, and are read again on every pass of the polling thread since.
    EXPECT_GE(ask(QStringLiteral("calls zovaGet_DiCounter64")).toInt(), 8);
    EXPECT_TRUE(server.isRunning());
}

TEST_F(Zova2ServerIoE2eTest, ControlToolReadsAndSetsPointsOfTheRunningProgram)
{
    ASSERT_TRUE(startServer());
    EXPECT_EQ(ask(QStringLiteral("set count 2 7 18446744073709551615")), QStringLiteral("ok"));
    EXPECT_EQ(ask(QStringLiteral("get count 2 7")), QStringLiteral("18446744073709551615"));
    EXPECT_EQ(ask(QStringLiteral("get do 0 3")), QStringLiteral("0"));
    EXPECT_EQ(ask(QStringLiteral("set di 0 6 1")), QStringLiteral("err no such input"))
        << "the layout gives the base unit six inputs";

    const ToolAnswer taken = tool({QStringLiteral("plug"), QStringLiteral("5"), QStringLiteral("TQ-DI8")});
    EXPECT_EQ(taken.exitCode, 1);
    EXPECT_EQ(taken.text, QStringLiteral("err unknown module or slot taken"));
    const ToolAnswer plugged = tool({QStringLiteral("plug"), QStringLiteral("3"), QStringLiteral("TQ-DI8")});
    EXPECT_EQ(plugged.exitCode, 0);
}

/* The io database belongs to the web interface: without it the controller starts and creates none. */
TEST_F(Zova2ServerIoE2eTest, WithoutTheIoDatabaseTheControllerStartsAndCreatesNone)
{
    ASSERT_TRUE(startServer());
    EXPECT_EQ(ask(QStringLiteral("calls QJzovaCount_Rel")), QStringLiteral("1"));
    EXPECT_FALSE(root.exists(kIoDb));
}

} // namespace
