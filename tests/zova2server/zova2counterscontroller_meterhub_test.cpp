/*
 * Runs the counters controller against real meterhub and Modbus test server processes, with a
 * meter simulator serving as meterhub's M-Bus line. The fixture builds a temporary root holding
 * the counter databases, the demo template and the config files. It then starts the gateway, reads
 * its port from its output, starts the simulator, writes counter.conf with that port, and only
 * then starts meterhub. Each test starts the controller itself. Answers are read back from the
 * captured log lines, and request order from a hook on the controller's send signal.
 */
#include "core/localconfig.h"
#include "core/logengineregistry.h"
#include "core/logentry.h"
#include "meters/zova2counterscontroller.h"

#include "capturinglogengine.h"
#include "counterdbfixture.h"
#include "mbus_sim_peer.h"
#include "qcoreappenvironment.h"
#include "quietsamplingclock.h"
#include "serverprocess.h"
#include "sqlitefixture.h"
#include "testroot.h"
#include "waituntil.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>
#include <QThread>

#include <memory>
#include <ostream>
#include <set>

/*
 * The counters controller against the real meterhub on 127.0.0.1:15010 (the test runs in a network
 * namespace of its own): the meter simulator is meterhub's M-Bus line (its terminal at
 * <root>/dev/ttymxc5) and the Modbus test server with the demo meter's registers is its gateway.
 * The meters and the Modbus model come from the counter database, as on the device.
 */

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

/* The tests' hold on the meter being read and its due datapoints, which the sampling clock sets. */
struct ZOVA2CountersControllerProbe
{
    // Replaces the current counter with a fresh one that holds only the meter number, and sets the
    // due datapoint ids. buildValuesRequest then works from these: in the test, znr 2 with {21,
    // 22} yields registers 40001 and 40003 from the database rows.
    static void read(ZOVA2CountersController &c, quint32 znr, const std::set<quint32> &due)
    {
        c.m_currentCounter = ZOVA2CounterPtr::create();
        c.m_currentCounter->setZnr(znr);
        c.m_dueDatapoints = due;
    }
};

namespace {

using Probe = ZOVA2CountersControllerProbe;

// Registered during static initialisation so the Qt application exists before any test runs; the
// pointer is kept only so that the call is made.
const auto *const kQtApp = ::testing::AddGlobalTestEnvironment(new QCoreAppEnvironment);

// Field separator of the wire protocol; tests write '^' and wire() swaps in this character.
const QString kSep = QString(QChar(0x00AE));
const QString kTemplates = QStringLiteral("/var/opt/etc/modbus/templates/");
// Prefix of the log line written for each answer; answers() strips it to get the answer text.
const QString kReceived = QStringLiteral("ZOVA2CountersController::onDataReceived : received: ");
// Text in meterhub's output that marks its listening socket as open.
const QByteArray kListening = QByteArrayLiteral("openTCPListenerSocket");
/* A connection attempt every 10000 ms, and room for a loaded machine. */
constexpr int kConnectWaitMs = 25000;
// Per-answer wait; waitForAnswers multiplies it by the number of answers expected.
constexpr int kAnswerWaitMs = 20000;

QString wire(const QString &text)
{
    // Copies first because the argument is const, e.g. "TESTALIVE^ACK" becomes TESTALIVE,
    // separator, ACK.
    return QString(text).replace(QLatin1Char('^'), kSep);
}

QString sourceFile(const QString &path)
{
    // If ZOVA_SOURCE_DIR is unset, the result is "/" followed by the path.
    return QString::fromLocal8Bit(qgetenv("ZOVA_SOURCE_DIR")) + QLatin1Char('/') + path;
}

class MeterhubLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The engine is registered first so every line the controller logs is captured. The later
        // steps depend on each other in order: the ini must exist before LocalConfig::load, the
        // gateway's port before counter.conf, and counter.conf before meterhub starts.
        ASSERT_TRUE(LogEngineRegistry::registerEngine(&log));
        root.mkdir(QStringLiteral("/var/www/html/resources/data"));
        root.mkdir(QStringLiteral("/dev"));
        root.mkdir(QStringLiteral("/var/run/meterhub"));
        root.mkdir(QStringLiteral("/var/opt/log"));
        QFile demoTemplate(sourceFile(QStringLiteral("tools/modbus-templates/demo_energy_meter.json")));
        ASSERT_TRUE(demoTemplate.open(QIODevice::ReadOnly));
        // Copied under the template root, which both counter.conf and the expected request name by
        // file name.
        ASSERT_TRUE(
            root.write(kTemplates + QStringLiteral("demo_energy_meter.json"), demoTemplate.readAll()));
        layOutCounterDatabases();
        root.write(QStringLiteral("/var/opt/etc/zova2server.ini"),
                   "[Database]\nload_modbus_templates=true\n");
        LocalConfig::load(root.file(QStringLiteral("/var/opt/etc/zova2server.ini")));

        gateway.setWorkingDirectory(root.path());
        ASSERT_TRUE(gateway.start(
            {QStringLiteral("--file"), sourceFile(QStringLiteral("tools/modbus-demo-registers.txt"))}));
        int port = 0;
        // Polls until the gateway prints "port N" and sscanf parses N.
        ASSERT_TRUE(gateway.waitFor(
            [&] { return sscanf(gateway.standardOutput().constData(), "port %d", &port) == 1; }));
        // Primary address 5 and the secondary address match counter 1 in the database, so the
        // M-Bus request reaches this simulated meter.
        line = std::make_unique<mhtest::MeterSimulator>(
            root.file(QStringLiteral("/dev/ttymxc5")).toStdString(), false,
            std::vector<std::string>{"meter primary=5 secondary=12345678-ABC-1-7 telegrams=tecson.hex"});
        ASSERT_TRUE(line->ready());
        // Points meterhub at the simulated terminal as bus 0, at its output directory, and at the
        // gateway's port and template root.
        root.write(
            QStringLiteral("/var/opt/etc/counter.conf"),
            QStringLiteral(
                "mbus_server_log_level=INFO mbus_debug_control=1 mbus_server_debug_thread=1\n"
                "mbus_server_debug_sth_state=1 mbus_server_debug_tcp_connection=1 mbus_debug_transceiver=1\n"
                "bus_0=/dev/ttymxc5\npath_output=/var/run/meterhub\n"
                "mbus_server_modbus_gateway_ip=127.0.0.1\n"
                "mbus_server_modbus_gateway_port=%1\n"
                "mbus_server_modbus_template_root=%2\n")
                .arg(port)
                .arg(kTemplates)
                .toUtf8());
        meterhub.setEnv(QStringLiteral("ZOVA_ROOT"), root.path());
        meterhub.setWorkingDirectory(root.path());
        ASSERT_TRUE(startMeterhub());
    }

    /* Started and listening. meterhub serves one client at a time: no probe connection may take the
     * controller's place, so the listening socket is awaited in its output. */
    bool startMeterhub()
    {
        // The marker count is taken before the start, so after a restart only a new marker counts,
        // not one left from the earlier run.
        const int listening = meterhub.standardOutput().count(kListening);
        return meterhub.start() &&
               meterhub.waitFor([&] { return meterhub.standardOutput().count(kListening) > listening; });
    }

    void TearDown() override
    {
        // The controller goes first, while its log engine is still registered; the processes and
        // the root follow as members are destroyed.
        controller.reset();
        LogEngineRegistry::destroy();
    }

    /* A Modbus meter (id 2) of the demo model with two sampled registers, an M-Bus meter (id 1). */
    void layOutCounterDatabases()
    {
        // Counter 2 is a Modbus meter at address 1 whose datapoints 21, 22 and 23 map to registers
        // 40001, 40003 and 40005. Datapoints_extension rows share these ids.
        ASSERT_TRUE(execSql(
            root.file(kCounterDb),
            counterDbSchema()
                << QStringLiteral("INSERT INTO Counter (znr,address,prim,bus,devicetype,baud) VALUES "
                                  "(1,'12345678-ABC-1-7',5,'MBUS','0',2400)")
                << QStringLiteral("INSERT INTO Counter (znr,address,prim,bus,devicetype,baud) VALUES "
                                  "(2,'',1,'MODBUS','Demo energy meter',0)")
                << QStringLiteral(
                       "INSERT INTO Datapoints (id,znr,dpnr,register,range) VALUES (21,2,1,'40001',1),"
                       "(22,2,2,'40003',1),(23,2,3,'40005',1)")
                << QStringLiteral("INSERT INTO Datapoints_extension (id) VALUES (21),(22),(23)")));
        // The discovery database gets its schema and no rows.
        ASSERT_TRUE(execSql(root.file(kCounterDiscoveryDb), counterDiscoveryDbSchema()));
    }

    /* Started, connected and past system initialisation. */
    void startController()
    {
        controller = std::make_unique<ZOVA2CountersController>();
        controller->setClock(quietSamplingClock());
        QObject::connect(controller.get(), &ZOVA2CountersController::sigNewDataToMBusCountersController,
                         [this](const QByteArray &) { answersAtEachSend.append(answers().size()); });
        emit controller->sigStart();
        ASSERT_TRUE(waitUntil([this] { return controller->isConnected(); }, kConnectWaitMs));
        // Called only after the connection is up.
        controller->onSystemInitCompleted();
    }

    /* The answer lines the controller received so far. */
    QStringList answers() const
    {
        QStringList lines;
        // Rescans every log entry on each call, so log order gives answer order.
        for (const LogEntry &entry : log.entries()) {
            if (entry.message.startsWith(kReceived))
                lines << entry.message.mid(kReceived.size());
        }
        return lines;
    }

    bool waitForAnswers(int count)
    {
        // The timeout grows with the count, e.g. 3 answers wait up to 60000 ms.
        return waitUntil([&] { return answers().size() >= count; }, kAnswerWaitMs * count);
    }

    TestRoot root;
    CapturingLogEngine log;
    ServerProcess gateway{ServerProcess::binary(QStringLiteral("modbus_test_server"))};
    std::unique_ptr<mhtest::MeterSimulator> line;
    ServerProcess meterhub{ServerProcess::binary(QStringLiteral("meterhub"))};
    std::unique_ptr<ZOVA2CountersController> controller;
    /* For each request sent: how many answers had arrived before it went out. */
    QList<int> answersAtEachSend;
};

TEST_F(MeterhubLinkTest, ReadsMbusAndModbusMetersOneRequestAtATime)
{
    startController();
    // Datapoint 23 is not due, so register 40005 is absent from the request.
    Probe::read(*controller, 2, {21, 22});
    const QString modbus = controller->buildValuesRequest();
    EXPECT_EQ(modbus,
              wire(QStringLiteral("GETVALS^MODBUS^0^PA^1^demo_energy_meter.json^REGISTER^40001,40003")))
        << "the model's template comes from the reload at start";
    // An empty due set: the M-Bus request carries the baud rate and the secondary address only.
    Probe::read(*controller, 1, {});
    const QString mbus = controller->buildValuesRequest();
    EXPECT_EQ(mbus, wire(QStringLiteral("GETVALS^MBUS^2400^SA^12345678-ABC-1-7")));

    // Both requests and the test-alive are queued back to back; the checks below show they still
    // went out strictly in turn.
    controller->enqueueControllerRequest(modbus, 0);
    controller->enqueueControllerRequest(mbus, 0);
    ZOVA2CounterPtr demo = ZOVA2CounterPtr::create(ZOVA2Counter::BUS_MODBUS, 1, QString());
    demo->setDeviceType(QStringLiteral("Demo energy meter"));
    controller->sendTestAlive(demo, 4, QString());

    ASSERT_TRUE(waitForAnswers(3)) << answers().join(QLatin1Char('\n')).toStdString();
    const QStringList received = answers();
    EXPECT_EQ(received.at(0), wire(QStringLiteral("CNTRVALS^MODBUS^PA^1^40001^123456^40003^789")));
    // Only the prefix is checked, since the values come from the simulator's telegram file.
    EXPECT_TRUE(received.at(1).startsWith(wire(QStringLiteral("CNTRVALS^MBUS^SA^12345678-ABC-1-7^PA^5^"))))
        << received.at(1).toStdString();
    EXPECT_EQ(received.at(2), wire(QStringLiteral("TESTALIVE^ACK")));
    EXPECT_EQ(answersAtEachSend, (QList<int>{0, 1, 2})) << "each request went out after the answer before it";
    EXPECT_FALSE(line->linesStarting("answer pty").empty()) << "the M-Bus meter was read on the line";
}

/* The production-test server hands its test requests over from its own thread; the lines meterhub
 * sends for them reach it as TEST lines. */
TEST_F(MeterhubLinkTest, ProductionTestRequestsAreHandedOverAndAnswered)
{
    startController();
    QSignalSpy verifier(controller.get(), &ZOVA2CountersController::sigNewMessageToVerifier);
    // Enqueues from a thread other than the test's, exercising the cross-thread handover. The
    // thread is joined within 5000 ms and deleted only after it finishes.
    QThread *productionTest = QThread::create(
        [this] { controller->enqueueControllerRequest(wire(QStringLiteral("TEST^MBUS^2400^RECEIVE")), 0); });
    productionTest->start();
    ASSERT_TRUE(productionTest->wait(5000));
    delete productionTest;

    ASSERT_TRUE(waitForAnswers(1));
    // The controller's request is answered at once with a bare ACK, before anything is received on
    // the line.
    EXPECT_EQ(answers().at(0), QStringLiteral("ACK"));
    // The simulator sends only after meterhub logs that it is waiting on the line.
    ASSERT_TRUE(meterhub.waitFor([this] {
        return meterhub.standardOutput().contains("setting timeout for TEST RECEIVE function");
    })) << "meterhub listens on its line";
    // These bytes reach the verifier as the text of a RECEIVED line.
    line->command("send 48 69 20 74 68 65 72 65");
    ASSERT_TRUE(waitUntil([&] { return verifier.size() == 1; }, kAnswerWaitMs));
    EXPECT_EQ(verifier.at(0).at(0).toString(), wire(QStringLiteral("TEST^MBUS^RECEIVED^Hi there")));
}

TEST_F(MeterhubLinkTest, ReconnectsAfterMeterhubRestarts)
{
    startController();
    meterhub.stop();
    // The controller must notice the lost connection before the restart, so the reconnect path is
    // the one tested.
    ASSERT_TRUE(waitUntil([this] { return !controller->isConnected(); }));

    ASSERT_TRUE(startMeterhub());
    ASSERT_TRUE(waitUntil([this] { return controller->isConnected(); }, kConnectWaitMs))
        << "the reconnect timer finds the new meterhub";
    // Datapoint 23 is register 40005. Its answer is a value with six decimals, unlike the integers
    // of 40001 and 40003.
    Probe::read(*controller, 2, {23});
    controller->enqueueControllerRequest(controller->buildValuesRequest(), 0);
    ASSERT_TRUE(waitForAnswers(1));
    EXPECT_EQ(answers().at(0), wire(QStringLiteral("CNTRVALS^MODBUS^PA^1^40005^1500.500000")));
}

} // namespace
