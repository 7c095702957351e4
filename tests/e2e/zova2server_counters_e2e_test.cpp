/*
 * End-to-end tests of zova2Server's meter protocol on port 15050, with the I/O front end on 15000
 * used as a second view of the same state. Each test's SetUp seeds the temporary root before the
 * server starts: the ini file, the EEPROM identity, the device layout, the counter databases and
 * the demo Modbus template. It then starts the server and connects one LinePeer per port. exchange
 * and ioList turn one request into its expected answer lines. Because answers arrive in order on
 * one connection, a command that must not be answered is checked by sending a probe right after
 * it.
 */
#include "counterdbfixture.h"
#include "linepeer.h"
#include "qcoreappenvironment.h"
#include "serverrootfixture.h"
#include "sqlitefixture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QtTest/QTest>

/*
 * The web interface's meter protocol on 127.0.0.1:15050 of the running zova2Server (a model with
 * M-Bus, on the simulated I/O library, without meterhub): the answers that come from the I/O
 * controller, the setup lock, and counter maintenance as the meter lists of the I/O front end on
 * 127.0.0.1:15000 show it.
 */

namespace {

// Registered during static initialisation, so the QCoreApplication exists before any fixture
// creates sockets or runs an event loop.
const auto *const kQtApp = ::testing::AddGlobalTestEnvironment(new QCoreAppEnvironment);

constexpr quint16 kIoPort = 15000;
constexpr quint16 kCounterPort = 15050;

// Gives literals the QByteArray type that nextLine returns, so EXPECT_EQ compares bytes and prints
// both sides through PrintTo.
QByteArray b(const char *utf8)
{
    return QByteArray(utf8);
}

class CountersE2eTest : public ServerRootFixture
{
protected:
    // Everything is written before startServer because the server reads these files during its
    // start-up; writing them later would not be seen.
    void SetUp() override
    {
        // Discovery is turned off so that no discovery traffic is sent while these tests run.
        writeIni(QStringLiteral("Server/udp_discovery_enabled"), false);
        ASSERT_TRUE(writeEeprom(QStringLiteral("ZOVA2-M"), QStringLiteral("00004711")));
        // Two digital and two analog inputs here are what produce the di 00_0/01_0 and ai
        // 00_0/01_0 entries expected from get®system®config.
        ASSERT_TRUE(root.write(QStringLiteral("/etc/qj-io-api/device.layout"),
                               "switch-channels 4\ntransistor-outputs 2\ndigital-inputs 2\nanalog-inputs 2\n"
                               "analog-outputs 1\n"));
        // Meter 1 samples datapoints 11 and 12, meter 2 datapoint 21; 22 is configured but not sampled.
        ASSERT_TRUE(execSql(
            root.file(kCounterDb),
            counterDbSchema()
                << QStringLiteral("INSERT INTO Counter (znr,address,prim,name,bus,devicetype,baud) VALUES "
                                  "(1,'12345678-ABC-1-7',5,'Heat','MBUS','0',2400),"
                                  "(2,'',3,'Power','MODBUS','Demo energy meter',0),"
                                  "(3,'',0,'Boiler','SYSTEM','0',0),(4,'',0,'Empty','SYSTEM','0',0)")
                << QStringLiteral("INSERT INTO Datapoints (id,znr,dpnr,register,name,range) VALUES "
                                  "(11,1,1,'-1','Energy',1),(12,1,2,'-1','Volume',3),"
                                  "(21,2,1,'40001','P1',1),(22,2,2,'40003','P2',0)")
                << QStringLiteral(
                       "INSERT INTO Datapoints (id,znr,dpnr,register,name,factor,unit,range) VALUES "
                       "(31,3,1,'ai' || char(174) || '01_0','Outside','1','degC',0),"
                       "(32,3,2,'di' || char(174) || '00_0','Door','1','',0)")
                << QStringLiteral(
                       "INSERT INTO Datapoints_extension (id) VALUES (11),(12),(21),(22),(31),(32)")));
        // The discovery database only needs its tables to exist; it gets no rows.
        ASSERT_TRUE(execSql(root.file(kCounterDiscoveryDb), counterDiscoveryDbSchema()));
        // Only the demo template is copied, so after a reload ModbusCounterModels must hold
        // exactly its one model.
        QFile demoTemplate(QString::fromLocal8Bit(qgetenv("ZOVA_SOURCE_DIR")) +
                           QStringLiteral("/tools/modbus-templates/demo_energy_meter.json"));
        ASSERT_TRUE(demoTemplate.open(QIODevice::ReadOnly));
        ASSERT_TRUE(root.write(QStringLiteral("/var/opt/etc/modbus/templates/demo_energy_meter.json"),
                               demoTemplate.readAll()));
        // The ports must accept connections before the peers connect, or connectTo could time out
        // against a server that is still starting.
        ASSERT_TRUE(startServer({kIoPort, kCounterPort}));
        ASSERT_TRUE(counters.connectTo(kCounterPort));
        ASSERT_TRUE(io.connectTo(kIoPort));
    }

    /* The answer lines of one meter command; one that gets none is followed by a probe whose answer
     * must come next. */
    QList<QByteArray> exchange(const QByteArray &line, int answers)
    {
        counters.send(line + '\n');
        QList<QByteArray> lines;
        for (int i = 0; i < answers; ++i)
            lines << counters.nextLine();
        // If the server did answer the command, that answer would be read here instead of
        // "testalive®nack", and the expectation fails.
        if (answers == 0) {
            counters.send("testalive®999\n");
            EXPECT_EQ(counters.nextLine(), b("testalive®nack")) << "no answer before the probe's";
        }
        return lines;
    }

    /* The meter list of the I/O front end, up to its closing line. */
    QList<QByteArray> ioList(const QByteArray &request, const QByteArray &done)
    {
        io.send(request + '\n');
        QList<QByteArray> lines;
        // Reading stops at the closing line or at the timeout marker, so a missing closing line
        // ends the list with "<no line>" and fails the comparison instead of blocking.
        for (QByteArray line; line != done && line != "<no line>";)
            lines << (line = io.nextLine());
        return lines;
    }

    LinePeer counters;
    LinePeer io;
};

// The cases run in order and share server state. The valid set stores 19200/0/5/500, each
// malformed set answers error, and the later get still returns 19200®0®5®500, so a rejected set
// changes nothing. An upper-case GET gets no answer.
TEST_F(CountersE2eTest, AnswersOfTheIoControllerAndTheSetupLock)
{
    const struct
    {
        const char *line;
        QList<QByteArray> answers;
    } cases[] = {
        {"get®modbus®config®1", {"modbus®config®1®9600®2®3®1000"}},
        {"set®modbus®config®1®19200®0®5®500", {"modbus®config®1®19200®0®5®500"}},
        {"set®modbus®config®1®19200x®0®5®500", {"modbus®config®1®error"}},
        {"set®modbus®config®1®19200®0®256®500", {"modbus®config®1®error"}},
        {"set®modbus®config®1®19200®0®5®-1", {"modbus®config®1®error"}},
        {"set®modbus®config®1®19200®0®5", {"modbus®config®1®error"}},
        {"get®modbus®config®1", {"modbus®config®1®19200®0®5®500"}},
        {"get®modbus®config®0", {}},
        {"get®errorcounters®modbus", {"errorcounters®modbus®0®0"}},
        {"get®errorcounters®rs485", {"errorcounters®rs485®0®0"}},
        {"get®errorcounters", {}},
        {"get®system®config",
         {"system®config#di®00_0®DI1 (1+/1-)®®ZOVA2-M®#di®01_0®DI2 (2+/2-)®®ZOVA2-M®"
          "#ai®00_0®AI1 (E1/-)®®ZOVA2-M®0#ai®01_0®AI2 (E2/-)®®ZOVA2-M®0"}},
        {"get®system®config®all®x",
         {"system®config#di®00_0®DI1 (1+/1-)®®ZOVA2-M®#di®01_0®DI2 (2+/2-)®®ZOVA2-M®"
          "#ai®00_0®AI1 (E1/-)®®ZOVA2-M®0#ai®01_0®AI2 (E2/-)®®ZOVA2-M®0"}},
        {"get®counter®setup", {"counter®setup®idle"}},
        {"GET®counter®setup", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(exchange(QByteArray(c.line), c.answers.size()), c.answers);
    }
    // Reading the setting through the I/O port shows that both front ends use one stored bus
    // setting.
    io.send("get®modbus®config®1\n");
    EXPECT_EQ(io.nextLine(), b("modbus®config®1®19200®0®5®500")) << "one bus setting behind both front ends";

    const QString models = QStringLiteral("SELECT modelname, template FROM ModbusCounterModels");
    // A stale model row is inserted directly into the table. After the get with a trailing 1, only
    // the template's model remains, so that request rebuilds the table from the template folder.
    ASSERT_TRUE(
        execSql(root.file(kCounterDb), {QStringLiteral("INSERT INTO ModbusCounterModels (modelname, "
                                                       "template) VALUES ('Old model', 'old.json')")}));
    EXPECT_EQ(exchange("get®modbus®config®1®1", 1), QList<QByteArray>{"modbus®config®1®19200®0®5®500"});
    EXPECT_EQ(queryRows(root.file(kCounterDb), models),
              (QList<QStringList>{{"Demo energy meter", "demo_energy_meter.json"}}))
        << "the models are reloaded from the template folder first";

    // Adding "all" to the request lists outputs (#do entries) in addition to the inputs.
    counters.send("get®system®config®all\n");
    const QByteArray all = counters.nextLine();
    EXPECT_TRUE(all.startsWith("system®config#di®00_0®")) << all.toStdString();
    EXPECT_TRUE(all.contains("#do®")) << "the outputs are listed as well";
}

TEST_F(CountersE2eTest, MaintenanceShowsInTheMeterListsOfTheIoFrontEnd)
{
    // Meters 3 and 4 (bus SYSTEM) are not listed. Of meter 2, only datapoint 21 (range 1) is
    // listed, not 22 (range 0).
    EXPECT_EQ(ioList("get®config®counter®all", "counter®config®done"),
              (QList<QByteArray>{"counter®config®1®Heat®MBUS", "counter®config®2®Power®MODBUS",
                                 "counter®config®done"}));
    EXPECT_EQ(ioList("get®config®datapoints®2", "datapoints®config®done"),
              (QList<QByteArray>{"datapoints®config®2®21®P1®1®1", "datapoints®config®done"}));

    // The web interface samples 22, stops 21 and deletes meter 1, then tells meter reading.
    ASSERT_TRUE(execSql(root.file(kCounterDb),
                        {QStringLiteral("UPDATE Datapoints SET range=2, name='P2 average' WHERE id=22"),
                         QStringLiteral("UPDATE Datapoints SET range=0 WHERE id=21"),
                         QStringLiteral("UPDATE Counter SET status=0 WHERE znr=2"),
                         QStringLiteral("DELETE FROM Datapoints WHERE znr=1"),
                         QStringLiteral("DELETE FROM Counter WHERE znr=1")}));
    // Several enable commands are joined with #, and none of them is answered.
    EXPECT_EQ(exchange("enable®x®22#enable®x#enable®x®21", 0), QList<QByteArray>{});
    EXPECT_EQ(exchange("delete®counter®1", 0), QList<QByteArray>{});

    // After the edits, meter 1 is gone and meter 2 lists 22 with its new name and range 2, while
    // 21 is dropped. The last field goes from 1 to 0 after meter 2's status was set to 0.
    EXPECT_EQ(ioList("get®config®counter®all", "counter®config®done"),
              (QList<QByteArray>{"counter®config®2®Power®MODBUS", "counter®config®done"}));
    EXPECT_EQ(ioList("get®config®datapoints®2", "datapoints®config®done"),
              (QList<QByteArray>{"datapoints®config®2®22®P2 average®2®0", "datapoints®config®done"}));
    EXPECT_EQ(ioList("get®config®datapoints®1", "datapoints®config®done"),
              (QList<QByteArray>{"datapoints®config®done"}));
}

/* A meter on bus SYSTEM is read from the I/O controller at once, one line per datapoint. */
TEST_F(CountersE2eTest, SystemMetersAreReadAtOnce)
{
    // A SYSTEM meter answers with one line per datapoint, in datapoint order. The analog value
    // appears as 0.00 and the digital value as 0, each followed by a sample time in the format the
    // regular expression checks.
    counters.send("get®data®3\n");
    const QRegularExpression sampleTime(QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"));
    const QByteArray outside = counters.nextLine();
    const QByteArray door = counters.nextLine();
    EXPECT_TRUE(outside.startsWith("data®3®31®Outside®0.00®degC®")) << outside.toStdString();
    EXPECT_TRUE(sampleTime.match(QString::fromUtf8(outside)).hasMatch()) << outside.toStdString();
    EXPECT_TRUE(door.startsWith("data®3®32®Door®0®®")) << door.toStdString();
    // Both an empty meter and an unknown number answer with a single nack line.
    EXPECT_EQ(exchange("get®data®4", 1), QList<QByteArray>{"data®4®nack"}) << "a meter without datapoints";
    EXPECT_EQ(exchange("get®data®5", 1), QList<QByteArray>{"data®5®nack"}) << "no such meter";
}

} // namespace
