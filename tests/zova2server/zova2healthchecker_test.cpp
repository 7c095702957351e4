#include "core/zova2model.h"
#include "device/zova2healthchecker.h"
#include "meters/zova2counterscontroller.h"

#include "iocontrollerfixture.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QSignalSpy>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <ostream>

/*
 * The process and status supervisor in a temporary device root: a pidof on PATH that finds the
 * names listed in a file, init scripts and a mail script that note their calls, the I/O controller
 * on the simulated I/O library and the counters controller. Most tests step the supervisor's loop
 * pass by pass in the test's thread; one runs the real thread.
 */
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

using iotest::IoBench;

const QString kFakeBin = QStringLiteral("/testbin");
const QString kRunning = QStringLiteral("/testbin/running");
const QString kPidofCalls = QStringLiteral("/calls/pidof");
const QString kInitCalls = QStringLiteral("/calls/init");
const QString kMailCalls = QStringLiteral("/calls/mail");
const QString kNtpMarker = QStringLiteral("/var/run/.ntperror");
const QString kSep = QString(QChar(0x00AE));
const QString kInitText = QStringLiteral("glob®init®running");
const QStringList kEveryModel = {QStringLiteral("Regrelay"),      QStringLiteral("Regrelay2"),
                                 QStringLiteral("Tubeline-apps"), QStringLiteral("Tubeline-meters"),
                                 QStringLiteral("Tubeline-pins"), QStringLiteral("Tubeline-net"),
                                 QStringLiteral("Tubeline-all"),  QStringLiteral("Tubeline-sig")};

QString stateText(const char *hex)
{
    return QStringLiteral("glob®state®") + QLatin1String(hex);
}

/* The supervisor's loop in single steps, run in the caller's thread. */
class SteppedSupervisor : public ZOVA2HealthChecker
{
public:
    using ZOVA2HealthChecker::beginPasses;
    using ZOVA2HealthChecker::runPass;

    /* A pass as the loop makes it after its pause: the device model is taken first. */
    void nextPass()
    {
        followModel();
        runPass();
    }

    int systemInitDoneReceivers() const { return receivers(SIGNAL(sigSystemInitDone())); }
};

/* What one supervisor sends, recorded. */
struct Signals
{
    explicit Signals(ZOVA2HealthChecker *checker)
        : texts(checker, &ZOVA2HealthChecker::sigNewStatusToIOController),
          leds(checker, &ZOVA2HealthChecker::sigSetStatusLed),
          initDone(checker, &ZOVA2HealthChecker::sigSystemInitDone),
          halopoint(checker, &ZOVA2HealthChecker::sigHalopointActive)
    {
    }

    QStringList takeTexts()
    {
        QStringList result;
        for (const QList<QVariant> &args : texts)
            result << args.at(0).toString();
        texts.clear();
        return result;
    }

    QList<int> takeLeds()
    {
        QList<int> result;
        for (const QList<QVariant> &args : leds)
            result << args.at(0).toInt();
        leds.clear();
        return result;
    }

    QSignalSpy texts;
    QSignalSpy leds;
    QSignalSpy initDone;
    QSignalSpy halopoint;
};

class HealthCheckerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_path = qgetenv("PATH");
        qputenv("PATH", bench.root.file(kFakeBin).toLocal8Bit() + ':' + m_path);
        ASSERT_TRUE(bench.root.mkdir(QStringLiteral("/calls")));
        writeScript(kFakeBin + QStringLiteral("/pidof"), "echo \"$2\" >> '" + host(kPidofCalls) +
                                                             "'\ngrep -qx -- \"$2\" '" + host(kRunning) +
                                                             "'\n");
        for (const char *script : {"pinmill", "regrelay", "meterhub"})
            writeScript(QStringLiteral("/etc/init.d/") + QLatin1String(script),
                        "echo \"$0 $*\" >> '" + host(kInitCalls) + "'\n");
        writeScript(QStringLiteral("/usr/bin/send_mail_shell.php"),
                    "echo \"$(pwd) $*\" >> '" + host(kMailCalls) + "'\n");
        // The simulated hardware is process-wide: every test starts from the default base unit.
        ASSERT_TRUE(qjiosim::reset(qjiosim::Layout()));
        ASSERT_TRUE(bench.writeIoDatabase());
        bench.controller = std::make_unique<ZOVA2IOCOntroller>();
    }

    void TearDown() override { qputenv("PATH", m_path); }

    QByteArray host(const QString &devicePath) const { return bench.root.file(devicePath).toLocal8Bit(); }

    void writeScript(const QString &devicePath, const QByteArray &body)
    {
        ASSERT_TRUE(bench.root.write(devicePath, "#!/bin/sh\n" + body, true));
    }

    void setRunning(const QStringList &names)
    {
        ASSERT_TRUE(bench.root.write(kRunning, names.join('\n').toUtf8() + '\n'));
    }

    /* The lines of a calls file, with the root's path shown as "<root>". */
    QStringList calls(const QString &devicePath) const
    {
        QString text = QString::fromUtf8(bench.root.read(devicePath));
        text.replace(bench.root.path(), QStringLiteral("<root>"));
        return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    void clearCalls(const QString &devicePath) { ASSERT_TRUE(bench.root.write(devicePath, "")); }

    /* A supervisor initialised as the application does, on this device model, before its first pass. */
    std::unique_ptr<SteppedSupervisor> makeSupervisor(const QString &model)
    {
        ZOVA2Model::init(model);
        auto checker = std::make_unique<SteppedSupervisor>();
        checker->init(bench.controller.get(), &counters, nullptr, nullptr);
        checker->beginPasses();
        return checker;
    }

    /* Reports the counters controller's link to the meter-bus service as its client would. */
    void setMeterBusLink(bool connected)
    {
        ASSERT_TRUE(QMetaObject::invokeMethod(&counters, "onConnectionStateChanged", Qt::DirectConnection,
                                              Q_ARG(bool, connected)));
    }

    IoBench bench;
    ZOVA2CountersController counters;

private:
    QByteArray m_path;
};

struct FirstPassCase
{
    const char *model;
    QStringList running;
    QStringList lookups;
    const char *word;
    bool init;
    int led;
    QList<bool> halopoint;
};

TEST_F(HealthCheckerTest, FirstPassLooksUpTheProcessesOfTheModelAndReports)
{
    const QStringList pinmill{QStringLiteral("Pinmill")};
    const QStringList mbus{QStringLiteral("Regrelay3"), QStringLiteral("meterhub")};
    const QStringList all = pinmill + kEveryModel + mbus + QStringList{QStringLiteral("Halopoint")};
    const QStringList everyWithMBus = pinmill + kEveryModel.mid(0, 2) + mbus + kEveryModel.mid(2);
    const FirstPassCase cases[] = {
        {"", all, kEveryModel, "00000000", false, 1, {}},
        {"ZOVA2", {}, pinmill + kEveryModel, "0007e700", true, 0, {}},
        {"ZOVA2", all, pinmill + kEveryModel, "00000000", false, 1, {}},
        // The meter-bus link of the counters controller is down until it connects.
        {"ZOVA2-M", all, everyWithMBus, "00100000", true, 0, {}},
        {"ZOVA2-W-BM",
         all,
         pinmill + kEveryModel + QStringList{QStringLiteral("Halopoint")},
         "00000000",
         false,
         1,
         {true}},
        {"RIMO unit+ V2",
         kEveryModel,
         everyWithMBus + QStringList{QStringLiteral("Halopoint")},
         "00301100",
         true,
         0,
         {false}},
    };
    for (const FirstPassCase &c : cases) {
        SCOPED_TRACE(c.model);
        setRunning(c.running);
        clearCalls(kPidofCalls);
        auto checker = makeSupervisor(QString::fromUtf8(c.model));
        Signals sent(checker.get());

        checker->runPass();

        EXPECT_EQ(calls(kPidofCalls), c.lookups) << "Regdepot is never looked up";
        EXPECT_EQ(checker->getStatusWordHex(), QLatin1String(c.word));
        EXPECT_EQ(sent.takeTexts(), QStringList{c.init ? kInitText : stateText(c.word)});
        EXPECT_EQ(sent.takeLeds(), QList<int>{c.led});
        QList<bool> halopoint;
        for (const QList<QVariant> &args : sent.halopoint)
            halopoint << args.at(0).toBool();
        EXPECT_EQ(halopoint, c.halopoint);
        EXPECT_EQ(sent.initDone.count(), 0) << "not an M-Bus model, or still coming up";
        EXPECT_EQ(calls(kInitCalls), QStringList()) << "the model did not change";
    }
}

/*
 * An M-Bus model comes up: while meterhub is missing the texts say so and no fault is kept for a
 * mail; once it runs and the link is up the state is clean and the counters controller may begin.
 * Afterwards only changes are reported, and faults are collected for the mail.
 */
TEST_F(HealthCheckerTest, MBusModelComesUpThenReportsOnlyChanges)
{
    QStringList running = QStringList{QStringLiteral("Pinmill"), QStringLiteral("Regrelay3")} + kEveryModel;
    setRunning(running);
    auto checker = makeSupervisor(QStringLiteral("ZOVA2-M"));
    Signals sent(checker.get());

    checker->runPass();
    checker->nextPass();
    EXPECT_EQ(sent.takeTexts(), QStringList{kInitText}) << "a second pass without a change reports nothing";
    EXPECT_EQ(sent.takeLeds(), QList<int>{0});
    EXPECT_EQ(checker->takeMailStatusHex(), QStringLiteral("00000000"));

    setRunning(running << QStringLiteral("meterhub"));
    checker->nextPass();
    EXPECT_EQ(sent.takeTexts(), QStringList{kInitText}) << "the link to meterhub is still down";
    EXPECT_EQ(sent.takeLeds(), QList<int>{0});
    setMeterBusLink(true);
    checker->nextPass();
    checker->nextPass();
    EXPECT_EQ(sent.takeTexts(), QStringList{stateText("00000000")});
    EXPECT_EQ(sent.takeLeds(), QList<int>{1});
    EXPECT_EQ(sent.initDone.count(), 1);

    counters.sampleOverflowSeen = true;
    checker->nextPass();
    EXPECT_FALSE(counters.sampleOverflowSeen) << "the supervisor clears what it has seen";
    checker->nextPass();
    EXPECT_EQ(sent.takeTexts(), QStringList({stateText("00800000"), stateText("00000000")}));
    EXPECT_EQ(sent.takeLeds(), QList<int>({1, 1})) << "an overflow leaves the LED green";
    counters.sampleOverflowPending = true;
    checker->nextPass();
    checker->nextPass();
    EXPECT_EQ(sent.takeTexts(), QStringList{stateText("00800000")}) << "a pending overflow holds the bit";
    EXPECT_EQ(sent.takeLeds(), QList<int>{1});
    counters.sampleOverflowPending = false;
    checker->nextPass();
    EXPECT_EQ(checker->takeMailStatusHex(), QStringLiteral("00000000")) << "an overflow is never mailed";

    EXPECT_EQ(sent.takeTexts(), QStringList{stateText("00000000")});
    EXPECT_EQ(sent.takeLeds(), QList<int>{1});

    running.removeAll(QStringLiteral("Tubeline-net"));
    setRunning(running);
    checker->nextPass();
    EXPECT_EQ(sent.takeTexts(), QStringList{stateText("00010000")});
    EXPECT_EQ(sent.takeLeds(), QList<int>{0});
    EXPECT_EQ(sent.initDone.count(), 1);
    EXPECT_EQ(checker->takeMailStatusHex(), QStringLiteral("00010000"));
}

/* Short-circuits analog output 0 of the simulated hardware and waits until the controller has seen it. */
bool shortAnalogOutput(ZOVA2IOCOntroller &controller, bool on)
{
    return qjiosim::setAnalogOutputShorted(0, on) &&
           waitUntil([&] { return controller.getShortageStatus() == (on ? 1 : 0); });
}

struct StatusCase
{
    const char *name;
    std::function<bool()> fault;
    QStringList texts;
    int led;
};

/* One fault at a time on a device without M-Bus whose processes run, from the first pass on. */
TEST_F(HealthCheckerTest, EachFaultHasItsBitAndItsLed)
{
    qjiosim::Layout layout;
    layout.modules = {{2, "TQ-DI8"}};
    ASSERT_TRUE(qjiosim::reset(layout));
    ASSERT_TRUE(bench.startController());
    const QStringList allRunning = kEveryModel + QStringList{QStringLiteral("Pinmill")};
    const StatusCase cases[] = {
        {"no fault", [] { return true; }, {stateText("00000000")}, 1},
        // A fault that is no process fault is sent again, so that it is collected for the mail.
        {"analog output short-circuited",
         [this] { return shortAnalogOutput(*bench.controller, true); },
         {stateText("00000001"), stateText("00000001")},
         2},
        {"short circuit and a missing process",
         [&] {
             setRunning(allRunning.mid(1));
             return shortAnalogOutput(*bench.controller, true);
         },
         {kInitText},
         2},
        {"extension module in error",
         [] { return qjiosim::setModuleError(2, true); },
         {stateText("00400000"), stateText("00400000")},
         0},
        {"time sync failed",
         [this] { return bench.root.write(kNtpMarker, ""); },
         {stateText("01000000"), stateText("01000000")},
         1},
    };
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.name);
        setRunning(allRunning);
        ASSERT_TRUE(c.fault());
        auto checker = makeSupervisor(QStringLiteral("ZOVA2"));
        Signals sent(checker.get());

        checker->runPass();

        EXPECT_EQ(sent.takeTexts(), c.texts);
        EXPECT_EQ(sent.takeLeds(), QList<int>{c.led});
        ASSERT_TRUE(shortAnalogOutput(*bench.controller, false));
        ASSERT_TRUE(qjiosim::setModuleError(2, false));
        QFile::remove(bench.root.file(kNtpMarker));
    }
}

/*
 * New faults are mailed once, five seconds after the last one was collected; a fault that cleared
 * meanwhile is still part of it. The extension-module bit alone makes an I/O mail; together with
 * any other fault the mail is a system mail. The mail script runs in /usr/bin of the root.
 */
TEST_F(HealthCheckerTest, NewFaultsAreMailedOnceAfterFiveQuietSeconds)
{
    qjiosim::Layout layout;
    layout.modules = {{2, "TQ-DI8"}};
    ASSERT_TRUE(qjiosim::reset(layout));
    ASSERT_TRUE(bench.startController());
    setRunning(kEveryModel + QStringList{QStringLiteral("Pinmill")});
    auto checker = makeSupervisor(QStringLiteral("ZOVA2"));
    checker->runPass();

    const auto passUntilMails = [&](int mails) {
        return waitUntil(
            [&] {
                checker->nextPass();
                return calls(kMailCalls).size() >= mails;
            },
            15000);
    };

    ASSERT_TRUE(bench.root.write(kNtpMarker, ""));
    checker->nextPass();
    QElapsedTimer sinceFault;
    sinceFault.start();
    ASSERT_TRUE(QFile::remove(bench.root.file(kNtpMarker)));
    checker->nextPass();
    ASSERT_TRUE(passUntilMails(1));
    EXPECT_GE(sinceFault.elapsed(), 4900) << "not before five quiet seconds";
    EXPECT_EQ(calls(kMailCalls), QStringList{QStringLiteral("<root>/usr/bin SYS_STATUS 01000000")});

    ASSERT_TRUE(qjiosim::setModuleError(2, true));
    ASSERT_TRUE(passUntilMails(2));
    EXPECT_EQ(calls(kMailCalls).value(1), QStringLiteral("<root>/usr/bin IO_STATUS 00400000"));

    QElapsedTimer quiet;
    quiet.start();
    while (quiet.elapsed() < 1500)
        checker->nextPass();
    EXPECT_EQ(calls(kMailCalls).size(), 2) << "a fault that stays is not mailed again";

    ASSERT_TRUE(bench.root.write(kNtpMarker, ""));
    ASSERT_TRUE(passUntilMails(3));
    EXPECT_EQ(calls(kMailCalls).value(2), QStringLiteral("<root>/usr/bin SYS_STATUS 01400000"))
        << "the module fault with another fault";
}

/*
 * The model is set at run time from "" to an M-Bus model: the next pass starts the missing
 * siblings through their init scripts and hands both controllers their objects in the main
 * thread; later passes start nothing. Another model change starts what is still missing again,
 * and the counters controller's connection is made once.
 */
TEST_F(HealthCheckerTest, ModelSetAtRunTimeStartsSiblingsAndControllersOnce)
{
    setRunning(kEveryModel + QStringList{QStringLiteral("Regrelay3")});
    auto checker = makeSupervisor(QString());
    checker->runPass();
    ASSERT_FALSE(bench.controller->isStarted());
    ASSERT_FALSE(counters.isStarted());

    ZOVA2Model::setModelName(QStringLiteral("ZOVA2-M"));
    checker->nextPass();
    EXPECT_EQ(calls(kInitCalls), QStringList({QStringLiteral("<root>/etc/init.d/pinmill start"),
                                              QStringLiteral("<root>/etc/init.d/meterhub start")}))
        << "Regrelay3 runs";
    EXPECT_FALSE(counters.isStarted()) << "the hand-over runs in the main thread's event loop";
    EXPECT_TRUE(waitUntil([&] { return bench.controller->isStarted() && counters.isStarted(); }));
    EXPECT_EQ(checker->systemInitDoneReceivers(), 1);

    for (int pass = 0; pass < 3; ++pass)
        checker->nextPass();
    QCoreApplication::processEvents();
    EXPECT_EQ(calls(kInitCalls).size(), 2) << "nothing is started again while the model stays";

    clearCalls(kInitCalls);
    setRunning(kEveryModel);
    ZOVA2Model::setModelName(QStringLiteral("ZOVA2-MW"));
    checker->nextPass();
    EXPECT_EQ(calls(kInitCalls), QStringList({QStringLiteral("<root>/etc/init.d/pinmill start"),
                                              QStringLiteral("<root>/etc/init.d/regrelay start 3"),
                                              QStringLiteral("<root>/etc/init.d/meterhub start")}));
    EXPECT_EQ(checker->systemInitDoneReceivers(), 1) << "connected once";

    setMeterBusLink(true);
    setRunning(kEveryModel + QStringList{QStringLiteral("Pinmill"), QStringLiteral("Regrelay3"),
                                         QStringLiteral("meterhub")});
    Signals sent(checker.get());
    checker->nextPass();
    EXPECT_EQ(sent.takeTexts(), QStringList{stateText("00000000")});
    ASSERT_EQ(sent.initDone.count(), 1);
    EXPECT_TRUE(counters.isSystemInitCompleted()) << "the supervisor's connection reaches the controller";
}

/*
 * A model without M-Bus or I/O driver no longer has their checks: their bits go with the change,
 * so that the LED and the state do not stay in error.
 */
TEST_F(HealthCheckerTest, ChecksAModelNoLongerHasLeaveNoBitsBehind)
{
    setRunning(kEveryModel);
    auto checker = makeSupervisor(QStringLiteral("ZOVA2-M"));
    counters.sampleOverflowPending = true;
    checker->runPass();
    ASSERT_EQ(checker->getStatusWordHex(), QStringLiteral("00b01100"));

    Signals sent(checker.get());
    ZOVA2Model::setModelName(QString());
    checker->nextPass();

    EXPECT_EQ(checker->getStatusWordHex(), QStringLiteral("00000000"));
    EXPECT_EQ(sent.takeTexts(), QStringList{stateText("00000000")});
    EXPECT_EQ(sent.takeLeds(), QList<int>{1});
    EXPECT_EQ(calls(kInitCalls), QStringList()) << "a model without these processes starts none";
}

/*
 * The console may hold the LED: reports then leave it alone. A refresh request makes the next
 * pass without a change send the supervisor's LED once, hold or not; a report that sets the LED
 * takes the request with it.
 */
TEST_F(HealthCheckerTest, HeldLedIsLeftAloneAndARefreshSendsItOnce)
{
    setRunning(kEveryModel);
    auto checker = makeSupervisor(QString());
    Signals sent(checker.get());

    checker->setLedOverride(true);
    checker->runPass();
    EXPECT_EQ(sent.takeTexts(), QStringList{stateText("00000000")});
    EXPECT_EQ(sent.takeLeds(), QList<int>()) << "held";

    checker->setLedRefresh(true);
    checker->nextPass();
    checker->nextPass();
    EXPECT_EQ(sent.takeLeds(), QList<int>{1}) << "once, although held";
    EXPECT_FALSE(checker->isLedRefresh());

    checker->setLedOverride(false);
    checker->setLedRefresh(true);
    setRunning(kEveryModel.mid(1));
    checker->nextPass();
    checker->nextPass();
    EXPECT_EQ(sent.takeLeds(), QList<int>{0}) << "the report sent it; no refresh is left";
    EXPECT_FALSE(checker->isLedRefresh());
}

TEST_F(HealthCheckerTest, ProductionTestReadsTheProcessBitsOfTheWord)
{
    auto checker = makeSupervisor(QString());
    for (unsigned bit : {0u, 7u, 8u, 21u, 22u, 31u, 32u, 40u})
        checker->setStatusBit(bit, true);

    EXPECT_EQ(checker->getStatusWordHex(), QStringLiteral("80600181"));
    EXPECT_EQ(checker->getProcessStatusBits(), 0x00200100u);
    EXPECT_EQ(checker->getNonProcessStatusBits(), 0x80400081u);
    EXPECT_FALSE(checker->isStatusBitSet(32));
    checker->setShortageByte(0x12);
    EXPECT_EQ(checker->getStatusWord(), 0x80600112u);
    EXPECT_EQ(checker->getShortageByte(), 0x12);
}

/*
 * The thread: its first pass reports at once, a pass follows about every second, and a stop ends
 * the thread while it pauses, without terminating it.
 */
TEST_F(HealthCheckerTest, ThreadPassesOnceASecondAndStopsAtOnce)
{
    setRunning(kEveryModel);
    ZOVA2Model::init(QString());
    ZOVA2HealthChecker checker;
    checker.init(bench.controller.get(), &counters, nullptr, nullptr);
    QStringList texts; // filled in this thread: the connection is queued from the supervisor's
    QObject receiver;
    QObject::connect(&checker, &ZOVA2HealthChecker::sigNewStatusToIOController, &receiver,
                     [&](const QString &text) { texts << text; });
    QElapsedTimer clock;
    clock.start();

    checker.startThread();
    ASSERT_TRUE(waitUntil([&] { return texts.count() == 1; }));
    EXPECT_EQ(texts.value(0), stateText("00000000"));
    ASSERT_TRUE(waitUntil([&] { return calls(kPidofCalls).size() >= 3 * kEveryModel.size(); }));
    EXPECT_GE(clock.elapsed(), 2000) << "three passes take two pauses of a second";

    QElapsedTimer stopping;
    stopping.start();
    checker.stopThread();
    EXPECT_TRUE(checker.isFinished());
    EXPECT_LT(stopping.elapsed(), 4000) << "the stop did not wait for the thread to be terminated";
    EXPECT_TRUE(bench.log.has(QStringLiteral("ZOVA2HealthChecker::run : Health checker thread started!"),
                              LogEntry::Startup));
}

} // namespace
