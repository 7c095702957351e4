#include "counterdbfixture.h"
#include "linepeer.h"
#include "mbus_sim_peer.h"
#include "serverrootfixture.h"
#include "sqlitefixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

#include <memory>

/*
 * Meter reading end to end: zova2Server and meterhub as processes in one device root, the meter
 * simulator on meterhub's M-Bus line (its terminal at <root>/dev/ttymxc5) and the Modbus test
 * server as its gateway. The counter database of the web interface holds an M-Bus meter, the demo
 * Modbus meter and an M-Bus meter that is not on the line, all sampled every 10 s. Their
 * measurements reach the data database and the live-data clients of 127.0.0.1:15000; sampling goes
 * on when meterhub restarts in the middle of a cycle.
 */
namespace {

const QString kSep = QString(QChar(0x00AE));
const QString kPartition = QStringLiteral("/var/www/html/resources/data/data-0000000000");
const QString kTemplates = QStringLiteral("/var/opt/etc/modbus/templates/");
const QByteArray kListening = QByteArrayLiteral("openTCPListenerSocket");
constexpr quint16 kIoPort = 15000;
/* Time for a few cycles of 10 s, meterhub's reconnection (10 s) and a silent meter's retries. */
constexpr int kCyclesWaitMs = 90000;

int argc = 1;
char arg0[] = "zova2server_meters_e2e_test";
char *argv[] = {arg0, nullptr};

QString sourceFile(const QString &path)
{
    return QString::fromLocal8Bit(qgetenv("ZOVA_SOURCE_DIR")) + QLatin1Char('/') + path;
}

/* One stored measurement. */
struct Row
{
    QString dpid;
    QDateTime time;
    QString value;
    QString flags;
    QString reason;
};

class MeterReadingE2eTest : public ServerRootFixture
{
protected:
    static void SetUpTestSuite() { app = new QCoreApplication(argc, argv); }
    static void TearDownTestSuite() { delete app; }

    void SetUp() override
    {
        ASSERT_TRUE(writeEeprom(QStringLiteral("ZOVA2-M"), QStringLiteral("00004711")));
        // Every sibling process of the device runs: the supervisor lets the counters controller start.
        ASSERT_TRUE(writeFakeProgram(QStringLiteral("pidof"), "#!/bin/sh\nexit 0\n"));
        writeIni(QStringLiteral("Database/load_modbus_templates"), true);
        QFile demoTemplate(sourceFile(QStringLiteral("tools/modbus-templates/demo_energy_meter.json")));
        ASSERT_TRUE(demoTemplate.open(QIODevice::ReadOnly));
        ASSERT_TRUE(
            root.write(kTemplates + QStringLiteral("demo_energy_meter.json"), demoTemplate.readAll()));
        layOutCounterDatabases();

        gateway.setWorkingDirectory(root.path());
        ASSERT_TRUE(gateway.start(
            {QStringLiteral("--file"), sourceFile(QStringLiteral("tools/modbus-demo-registers.txt"))}));
        int port = 0;
        ASSERT_TRUE(gateway.waitFor(
            [&] { return sscanf(gateway.standardOutput().constData(), "port %d", &port) == 1; }));
        root.mkdir(QStringLiteral("/dev"));
        line = std::make_unique<mhtest::MeterSimulator>(
            root.file(QStringLiteral("/dev/ttymxc5")).toStdString(), false,
            std::vector<std::string>{"meter primary=5 secondary=12345678-ABC-1-7 telegrams=tecson.hex"});
        ASSERT_TRUE(line->ready());
        root.mkdir(QStringLiteral("/var/run/meterhub"));
        root.mkdir(QStringLiteral("/var/opt/log"));
        ASSERT_TRUE(
            root.write(QStringLiteral("/var/opt/etc/counter.conf"),
                       QStringLiteral("mbus_server_log_level=INFO\nmbus_server_debug_tcp_connection=1\n"
                                      "bus_0=/dev/ttymxc5\npath_output=/var/run/meterhub\n"
                                      "mbus_server_modbus_gateway_ip=127.0.0.1\n"
                                      "mbus_server_modbus_gateway_port=%1\n"
                                      "mbus_server_modbus_template_root=%2\n")
                           .arg(port)
                           .arg(kTemplates)
                           .toUtf8()));
        meterhub.setEnv(QStringLiteral("ZOVA_ROOT"), root.path());
        meterhub.setWorkingDirectory(root.path());
        ASSERT_TRUE(startMeterhub());
    }

    /* meterhub serves one client at a time: its listening socket is awaited in its output, never
     * probed, so that the counters controller gets the slot. */
    bool startMeterhub()
    {
        const int listening = meterhub.standardOutput().count(kListening);
        return meterhub.start() &&
               meterhub.waitFor([&] { return meterhub.standardOutput().count(kListening) > listening; });
    }

    /* M-Bus meter 1 (three datapoints), the demo Modbus meter 2 (two registers) and M-Bus meter 3,
     * which no meter on the line answers, read in this order every 10 s. */
    void layOutCounterDatabases()
    {
        const QString rows =
            QStringLiteral("INSERT INTO Datapoints (id,znr,dpnr,register,name,factor,unit,range) VALUES "
                           "(11,1,1,'-1','Temperature','1','C',-5),(12,1,2,'-1','Volume','1','m3',-5),"
                           "(13,1,3,'-1','Volume max','1','m3',-5),(21,2,1,'40001','Import','1','Wh',-5),"
                           "(22,2,2,'40003','Export','1','Wh',-5),(31,3,1,'-1','Volume','1','m3',-5)");
        QString error;
        ASSERT_TRUE(execSql(
            root.file(kCounterDb),
            counterDbSchema()
                << QStringLiteral(
                       "INSERT INTO Counter (znr,address,prim,bus,devicetype,baud,rank,use_sec) VALUES "
                       "(1,'12345678-ABC-1-7',5,'MBUS','0',2400,0,1),"
                       "(2,'',1,'MODBUS','Demo energy meter',0,1,0),"
                       "(3,'87654321-XYZ-1-7',0,'MBUS','0',2400,2,1)")
                << rows
                << QStringLiteral(
                       "INSERT INTO Datapoints_extension (id) VALUES (11),(12),(13),(21),(22),(31)"),
            &error))
            << error.toStdString();
        ASSERT_TRUE(execSql(root.file(kCounterDiscoveryDb), counterDiscoveryDbSchema()));
    }

    QList<Row> rows() const
    {
        QList<Row> result;
        for (const QStringList &r :
             queryRows(root.file(kPartition),
                       QStringLiteral(
                           "SELECT dpid, sampletime, value, flags, reason FROM Measurements ORDER BY id")))
            result.append({r.at(0), QDateTime::fromString(r.at(1), QStringLiteral("yyyy-MM-dd hh:mm:ss")),
                           r.at(2), r.at(3), r.at(4).trimmed()});
        return result;
    }

    /* The rows of a datapoint, oldest first. */
    QList<Row> rowsOf(const QString &dpid) const
    {
        QList<Row> result;
        for (const Row &row : rows()) {
            if (row.dpid == dpid)
                result.append(row);
        }
        return result;
    }

    /* Waits until the datapoint has a row that satisfies the condition. */
    bool waitForRow(const QString &dpid, const std::function<bool(const Row &)> &condition)
    {
        return server.waitFor(
            [&] {
                for (const Row &row : rowsOf(dpid)) {
                    if (condition(row))
                        return true;
                }
                return false;
            },
            kCyclesWaitMs);
    }

    /* The next live-data line of the meter on the subscriber, within the wait. */
    static QByteArray nextLiveData(LinePeer &subscriber, const QByteArray &meter)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < kCyclesWaitMs) {
            const QByteArray line = subscriber.nextLine();
            if (line.startsWith("datapoints\xc2\xaelivedata\xc2\xae" + meter + "\xc2\xae"))
                return line;
        }
        return QByteArrayLiteral("<no live data>");
    }

    ServerProcess gateway{ServerProcess::binary(QStringLiteral("modbus_test_server"))};
    std::unique_ptr<mhtest::MeterSimulator> line;
    ServerProcess meterhub{ServerProcess::binary(QStringLiteral("meterhub"))};
    static QCoreApplication *app;
};

QCoreApplication *MeterReadingE2eTest::app = nullptr;

TEST_F(MeterReadingE2eTest, MetersAreReadOnTheTickStoredAndSentAsLiveData)
{
    ASSERT_TRUE(startServer({kIoPort}));
    LinePeer subscriber;
    ASSERT_TRUE(subscriber.connectTo(kIoPort));
    subscriber.send("get\xc2\xaelivedata\xc2\xae"
                    "datapoints\xc2\xae"
                    "2\n");

    const QByteArray live = nextLiveData(subscriber, "2");
    const QStringList liveFields = QString::fromUtf8(live).split(kSep);
    ASSERT_EQ(liveFields.size(), 7) << live.toStdString();
    EXPECT_TRUE(liveFields.at(3) == QLatin1String("21") || liveFields.at(3) == QLatin1String("22"));
    EXPECT_EQ(liveFields.at(6),
              liveFields.at(3) == QLatin1String("21") ? QStringLiteral("123456") : QStringLiteral("789"));

    // A later cycle than the first after the start: flag position 5 no longer marks it.
    ASSERT_TRUE(waitForRow(QStringLiteral("21"),
                           [](const Row &r) { return r.flags == QLatin1String("W;A;P;G;N;I;T;D"); }));
    const QList<Row> modbus = rowsOf(QStringLiteral("21"));
    EXPECT_EQ(modbus.first().flags, QStringLiteral("W;A;P;G;H;I;T;D")) << "the first cycle after the start";
    EXPECT_EQ(modbus.last().value, QStringLiteral("123456"));
    EXPECT_EQ(modbus.last().time.time().second() % 10, 0) << "on the 10 s grid";
    EXPECT_EQ(rowsOf(QStringLiteral("22")).last().value, QStringLiteral("789"));

    ASSERT_TRUE(waitForRow(QStringLiteral("12"), [](const Row &r) { return r.reason.isEmpty(); }));
    EXPECT_EQ(rowsOf(QStringLiteral("12")).last().value, QStringLiteral("4560")) << "the meter's volume";
    EXPECT_EQ(rowsOf(QStringLiteral("11")).last().flags.section(QLatin1Char(';'), 3, 3), QStringLiteral("G"));

    ASSERT_TRUE(waitForRow(QStringLiteral("31"), [](const Row &r) { return !r.reason.isEmpty(); }));
    const Row silent = rowsOf(QStringLiteral("31")).first();
    EXPECT_EQ(silent.value, QStringLiteral("0"));
    EXPECT_EQ(silent.flags.section(QLatin1Char(';'), 3, 3), QStringLiteral("U"));
    EXPECT_EQ(silent.reason, QStringLiteral("NO_ANSWER"))
        << "meterhub's reason for a meter that does not answer";
}

/* meterhub goes away while it reads the M-Bus meter: that cycle's meters are stored as failed and
 * the next cycles read them again once meterhub is back. */
TEST_F(MeterReadingE2eTest, SamplingGoesOnWhenMeterhubRestartsInTheMiddleOfACycle)
{
    ASSERT_TRUE(startServer({kIoPort}));
    ASSERT_TRUE(waitForRow(QStringLiteral("21"), [](const Row &) { return true; }));
    const size_t requests = line->linesStarting("request").size();
    ASSERT_TRUE(
        server.waitFor([&] { return line->linesStarting("request").size() > requests; }, kCyclesWaitMs))
        << "a cycle reads the M-Bus meter";
    meterhub.stop();
    const QDateTime stopped = QDateTime::currentDateTime();
    ASSERT_TRUE(waitForRow(QStringLiteral("21"), [](const Row &r) {
        return r.reason == QLatin1String("SERVICE_DISCONNECT");
    })) << "the cycle's later meters fail while meterhub is away";

    ASSERT_TRUE(startMeterhub());
    ASSERT_TRUE(waitForRow(QStringLiteral("21"),
                           [&](const Row &r) { return r.time > stopped && r.reason.isEmpty(); }));
    ASSERT_TRUE(waitForRow(QStringLiteral("12"),
                           [&](const Row &r) { return r.time > stopped && r.reason.isEmpty(); }));
    EXPECT_EQ(rowsOf(QStringLiteral("21")).last().value, QStringLiteral("123456"));
}

} // namespace
