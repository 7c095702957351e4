/*
 * Tests the controller's value conversion on a bench that also runs the I/O controller on the
 * simulated I/O library and a data database with its storage worker. SetUp starts the data
 * database, resets the simulator with one I/O row for di 02_0, starts the I/O controller, then
 * writes the ini and creates the upload folder. Each test then calls startCounters with its
 * counter database rows. That hands the counters controller a fixed clock of 2024-01-15 12:00, the
 * I/O controller and the data database before sigStart. Probe calls reach single conversion steps
 * directly, while rows reads back what the storage worker has written.
 */
#include "countersbench.h"
#include "iocontrollerfixture.h"

#include <QDir>
#include <QFile>

/*
 * Value conversion: factors, the S0/M converter formula, averaging of measuring datapoints,
 * external value programs (scripts in the device root's upload folder), meters on bus SYSTEM read
 * from the I/O controller on the simulated I/O library, and digital-input events. Measurements go
 * through the running storage worker into the data database.
 */

namespace {

using countersbench::wire;
using Probe = ZOVA2CountersControllerProbe;

// Value programs are looked up in this folder only; names that climb out of it, start with a dot
// or link outside it are refused.
const QString kUpload = QStringLiteral("/sysroot/var/opt/www/html/resources/upload/");
// The sample time that each transform starts from; a program that fails or answers badly leaves it
// unchanged.
const QString kSampleTime = QStringLiteral("2024-01-15 12:00:00");
const QString kDefaultFlags = QStringLiteral("W;A;P;G;N;I;T;D");

class ConversionTest : public ::testing::Test, public iotest::IoBench
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(startDataDatabase());
        qjiosim::Layout layout;
        ASSERT_TRUE(qjiosim::reset(layout));
        ASSERT_TRUE(writeIoDatabase({iotest::ioRow(iotest::fields({"di", "02_0"}), QString(), 0, 0, 1, 1)}));
        ASSERT_TRUE(startController());
        root.write(countersbench::kIni, "[Database]\nload_modbus_templates=false\n");
        LocalConfig::load(root.file(countersbench::kIni));
        root.mkdir(kUpload);
        ASSERT_TRUE(execSql(root.file(kCounterDiscoveryDb), counterDiscoveryDbSchema()));
    }

    void TearDown() override { counters.reset(); }

    /* The counter database with these rows, and the counters controller started on it. */
    void startCounters(const QStringList &rows)
    {
        QString error;
        ASSERT_TRUE(execSql(root.file(kCounterDb), counterDbSchema() + rows, &error)) << error.toStdString();
        counters = std::make_unique<ZOVA2CountersController>();
        // With a fixed clock, every stored sample time and every last column reads 2024-01-15
        // 12:00:00.
        counters->setClock([] { return QDateTime(QDate(2024, 1, 15), QTime(12, 0)); });
        // The I/O controller and the data database are handed over before sigStart, so the
        // start-up already sees them.
        counters->setObjects(controller.get(), dataDb.get());
        emit counters->sigStart();
        ASSERT_TRUE(counters->isStarted());
    }

    bool writeScript(const QString &name, const QByteArray &body)
    {
        // Prepends a sh shebang, so each body is a plain shell script.
        return root.write(kUpload + name, "#!/bin/sh\n" + body, true);
    }

    /* The data database rows: dpid, value, flags, reason. */
    QList<QStringList> rows() const
    {
        return queryRows(root.file(iotest::kDataDb),
                         QStringLiteral("SELECT dpid, value, flags, reason FROM Measurements ORDER BY id"));
    }

    std::unique_ptr<ZOVA2CountersController> counters;
};

TEST_F(ConversionTest, FactorsApplyInTheirOrderAndOnlyToNumbers)
{
    struct Case
    {
        const char *value;
        quint32 prim, u, i;
        const char *factor;
        const char *result;
        const char *error; // the error logged, or none
    };
    // Traced from the table: with prim 1, factor_u and factor_i apply before the factor, so
    // 12.5*100*5*0.001 = 6.25; with prim 0 only the factor applies, so 12.5*0.001 = 0.0125. A
    // factor_i of 0 is not applied (12.5*2 = 25). A factor of 1 returns the text unchanged, so
    // 12.50 keeps its zero. Results keep at most 15 significant digits. A factor that is no number
    // is skipped, and a value that is no number is returned as it is, each with its error.
    const Case cases[] = {
        {"12.5", 1, 100, 5, "0.001", "6.25", nullptr},
        {"12.5", 0, 100, 5, "0.001", "0.0125", nullptr},
        {"12.5", 0, 0, 0, "1", "12.5", nullptr},
        {"12.50", 0, 0, 0, "1", "12.50", nullptr},
        {"12.5", 1, 1, 1, "2", "25", nullptr},
        {"1", 0, 0, 0, "0.333333333333333333", "0.333333333333333", nullptr},
        {"1e10", 0, 0, 0, "1e10", "1e+20", nullptr},
        {"12.5", 1, 2, 0, "abc", "25",
         "ZOVA2CountersController::applyDpFactors() : could not apply factor 'abc'"},
        {"high", 1, 2, 0, "2", "high",
         "ZOVA2CountersController::applyDpFactors : could not apply factor_u to measurement value 'high'"},
    };
    startCounters({});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        log.clear();
        ZOVA2Datapoint d;
        d.setPrim(c.prim);
        d.setFactorU(c.u);
        d.setFactorI(c.i);
        d.setFactor(QString::fromUtf8(c.factor));
        EXPECT_EQ(Probe::applyFactors(*counters, d, QString::fromUtf8(c.value)), QString::fromUtf8(c.result));
        EXPECT_EQ(log.errorCount() > 0, c.error != nullptr);
        if (c.error) {
            EXPECT_TRUE(log.has(QString::fromUtf8(c.error), LogEntry::Error));
        }
    }
}

/*
 * The formula as it stands: with a start value s and start pulses p, a counter value v of factor f
 * is stored as ((v - p) * f + s) - p * f; without a start value as v * f - p * f.
 */
TEST_F(ConversionTest, TheS0MConverterFormula)
{
    struct Case
    {
        const char *startValue;
        const char *value;
    };
    // Take start value 5, start pulses 100 and 1000 pulses at factor 0.01: (1000-100)*0.01+5 = 14,
    // minus 100*0.01, gives 13. With 0 the other branch gives 1000*0.01-1 = 9. A start value of
    // 1e-13 also gives 9, so it counts as none. Datapoint 22 is dpnr 2 and just gets 1000*0.01 =
    // 10.
    const Case cases[] = {{"5", "13"}, {"0", "9"}, {"0.0000000000001", "9"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.startValue);
        startCounters(
            {QStringLiteral("INSERT INTO Counter (znr,address,prim,bus,devicetype,baud) VALUES "
                            "(2,'12345678-ABC-1-2',5,'MBUS','2',2400)"),
             QStringLiteral(
                 "INSERT INTO Counter_Extension (znr,s0m_start_value,s0m_start_pulse) VALUES (2,%1,100)")
                 .arg(QString::fromUtf8(c.startValue)),
             QStringLiteral("INSERT INTO Datapoints (id,znr,dpnr,name,factor,unit) VALUES "
                            "(21,2,1,'Pulses','0.01','m3'),(22,2,2,'Other','0.01','m3')"),
             QStringLiteral("INSERT INTO Datapoints_extension (id) VALUES (21),(22)")});
        const ZOVA2CounterPtr meter = ZOVA2CounterPtr::create();
        meter->setZnr(2);
        QStringList lines;
        Probe::load(*counters, meter);
        Probe::save(*counters, meter, QDateTime(QDate(2024, 1, 15), QTime(12, 0)),
                    wire(QStringLiteral("CNTRVALS^MBUS^PA^5^Pulses^1000^Other^1000")), &lines);
        EXPECT_EQ(
            lines,
            (QStringList{
                wire(QStringLiteral("21^Pulses^%1^m3^2024-01-15 12:00:00")).arg(QString::fromUtf8(c.value)),
                wire(QStringLiteral("22^Other^10^m3^2024-01-15 12:00:00"))}))
            << "only datapoints 1, 6, 11, ... carry counter values";
        counters.reset();
        // Removing the file lets the next case create the schema afresh.
        QFile::remove(root.file(kCounterDb));
    }
    startCounters({});
    // Adds a double to a value text: 1 + 0.001 gives 1.001.
    EXPECT_EQ(Probe::addStartValue(*counters, QStringLiteral("1"), 0.001), QStringLiteral("1.001"));
    for (quint32 dpnr : {1u, 6u, 11u})
        EXPECT_TRUE(ZOVA2CountersController::isS0MCounterDpnr(dpnr)) << dpnr;
    for (quint32 dpnr : {0u, 5u, 7u})
        EXPECT_FALSE(ZOVA2CountersController::isS0MCounterDpnr(dpnr)) << dpnr;
}

TEST_F(ConversionTest, MeasuringDatapointsStoreTheirResultWithTheRegularSample)
{
    startCounters({});
    // For each measuring kind, 10, 20 and 30 are gathered and the regular 40 concludes. Kind 1
    // gives 25, the mean of all four; kind 2 gives 10; kind 3 gives 40; kind 4 gives 100, their
    // sum.
    for (const auto &c : {std::make_pair(1u, "25"), std::make_pair(2u, "10"), std::make_pair(3u, "40"),
                          std::make_pair(4u, "100")}) {
        SCOPED_TRACE(c.first);
        ZOVA2Datapoint d;
        d.setId(70 + c.first);
        d.setMeasuring(c.first);
        for (const char *value : {"10", "20", "30"})
            EXPECT_EQ(Probe::measure(*counters, d, QString::fromUtf8(value), true), QString())
                << "only gathered";
        EXPECT_EQ(Probe::measure(*counters, d, QStringLiteral("40"), false), QString::fromUtf8(c.second));
        EXPECT_EQ(Probe::measure(*counters, d, QStringLiteral("40"), false), QStringLiteral("40"))
            << "the next regular sample starts afresh";
    }
}

/* The program gets its arguments as a list, never through a shell, and answers three lines. */
TEST_F(ConversionTest, ExternalValueProgramsOfTheUploadFolder)
{
    ASSERT_TRUE(
        writeScript(QStringLiteral("good.sh"), "echo '2026-12-13 18:54:00'\necho 42.0\necho \"$3\"\n"));
    ASSERT_TRUE(writeScript(QStringLiteral("flags.sh"),
                            "echo '2026-12-13 18:54:00'\necho 1\necho 'U;A;P;G;N;I;T;A'\n"));
    ASSERT_TRUE(
        writeScript(QStringLiteral("badflags.sh"), "echo '2026-12-13 18:54:00'\necho 1\necho 'X;Y'\n"));
    ASSERT_TRUE(writeScript(QStringLiteral("two.sh"), "echo '2026-12-13 18:54:00'\necho 42.0\n"));
    ASSERT_TRUE(writeScript(QStringLiteral("notime.sh"), "echo yesterday\necho 42.0\necho \"$3\"\n"));
    ASSERT_TRUE(
        writeScript(QStringLiteral("fail.sh"), "echo '2026-12-13 18:54:00'\necho 1\necho \"$3\"\nexit 2\n"));
    ASSERT_TRUE(writeScript(QStringLiteral("crash.sh"), "kill -SEGV $$\n"));
    ASSERT_TRUE(
        writeScript(QStringLiteral(".hidden.sh"), "touch ran\necho '2026-12-13 18:54:00'\necho 1\necho x\n"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/bin/true"), root.file(kUpload + QStringLiteral("outside.sh"))));
    struct Case
    {
        const char *app;
        const char *value;
        const char *time;
        const char *flags;
        const char *reason;
    };
    // A program answers the time, the value and the flags on three lines. When a program is named,
    // the last flag field of the input becomes A, as good.sh shows by echoing its third argument.
    // When a run fails or crashes, answers too few lines or an unreadable time, or the name is
    // missing, hidden, outside the folder or a link leaving it, value and time stay as given. The
    // flags then get U in the fourth field and a reason. Bad flags keep the program's value and
    // time but also get that U.
    const Case cases[] = {
        {"", "7", "2024-01-15 12:00:00", "W;A;P;G;N;I;T;D", ""},
        {"good.sh", "42.0", "2026-12-13 18:54:00", "W;A;P;G;N;I;T;A", ""},
        {"flags.sh", "1", "2026-12-13 18:54:00", "U;A;P;G;N;I;T;A", ""},
        {"badflags.sh", "1", "2026-12-13 18:54:00", "W;A;P;U;N;I;T;A", "INV_APP_FLAGS "},
        {"two.sh", "7", "2024-01-15 12:00:00", "W;A;P;U;N;I;T;A", "INV_APP_OUTPUT "},
        {"notime.sh", "7", "2024-01-15 12:00:00", "W;A;P;U;N;I;T;A", "INV_APP_OUTPUT "},
        {"fail.sh", "7", "2024-01-15 12:00:00", "W;A;P;U;N;I;T;A", "APP_EXEC_ERR "},
        {"crash.sh", "7", "2024-01-15 12:00:00", "W;A;P;U;N;I;T;A", "APP_EXEC_ERR "},
        {"missing.sh", "7", "2024-01-15 12:00:00", "W;A;P;U;N;I;T;A", "APP_EXEC_ERR "},
        {"../upload/good.sh", "7", "2024-01-15 12:00:00", "W;A;P;U;N;I;T;A", "APP_EXEC_ERR "},
        {".hidden.sh", "7", "2024-01-15 12:00:00", "W;A;P;U;N;I;T;A", "APP_EXEC_ERR "},
        {"outside.sh", "7", "2024-01-15 12:00:00", "W;A;P;U;N;I;T;A", "APP_EXEC_ERR "},
    };
    startCounters({});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.app);
        ZOVA2Datapoint d;
        d.setApp(QString::fromUtf8(c.app));
        ZOVA2Measurement m;
        m.setValue(QStringLiteral("7"));
        m.setSampleTimeString(kSampleTime);
        Probe::transform(*counters, d, m);
        EXPECT_EQ(m.getValue(), QString::fromUtf8(c.value));
        EXPECT_EQ(m.getSampleTime(), QString::fromUtf8(c.time));
        EXPECT_EQ(m.getFlags(), QString::fromUtf8(c.flags));
        EXPECT_EQ(m.getReason(), QString::fromUtf8(c.reason));
    }
    // ran would exist in the working directory or the upload folder if .hidden.sh had been run.
    EXPECT_FALSE(QFile::exists(QStringLiteral("ran")));
    EXPECT_FALSE(root.exists(kUpload + QStringLiteral("ran"))) << "a hidden file is no program";
}

TEST_F(ConversionTest, AValueProgramGetsItsArgumentsAsAList)
{
    const QString argsFile = root.file(QStringLiteral("/args.txt"));
    ASSERT_TRUE(writeScript(QStringLiteral("args.sh"),
                            QStringLiteral("for a in \"$@\"; do echo \"$a\" >> '%1'; done\n"
                                           "echo '2026-12-13 18:54:00'\necho 1\necho \"$3\"\n")
                                .arg(argsFile)
                                .toUtf8()));
    startCounters({});
    ZOVA2Datapoint d;
    d.setApp(QStringLiteral("args.sh"));
    // Each word of the argument list adds one argument: FACTOR gives the factor 0.5, RANGE the
    // range 3 and an unknown word an empty one; the double space adds none. These follow the
    // sample time, the value and the flags. The last empty entry comes from the file's trailing
    // newline.
    d.setAppArgs(QStringLiteral("FACTOR  RANGE UNKNOWN"));
    d.setFactor(QStringLiteral("0.5"));
    d.setRange(3);
    ZOVA2Measurement m;
    // The value holds shell syntax. It arrives as a single argument and neither file appears,
    // which holds only if no shell parses it.
    m.setValue(QStringLiteral("1;touch pwned $(touch pwned2)"));
    m.setSampleTimeString(kSampleTime);
    Probe::transform(*counters, d, m);
    QFile args(argsFile);
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(args.readAll()).split(QLatin1Char('\n')),
              (QStringList{kSampleTime, QStringLiteral("1;touch pwned $(touch pwned2)"),
                           QStringLiteral("W;A;P;G;N;I;T;A"), QStringLiteral("0.5"), QStringLiteral("3"),
                           QString(), QString()}));
    EXPECT_FALSE(QFile::exists(QStringLiteral("pwned")) || QFile::exists(QStringLiteral("pwned2")));
}

/* A meter on bus SYSTEM: datapoints are inputs of the base unit, read from the I/O controller. */
TEST_F(ConversionTest, SystemMetersAreReadFromTheIoController)
{
    // The simulator sets the input and one pass lets the I/O controller read it. The expected
    // value comes from what the I/O controller reports, not from 4.5 itself.
    ASSERT_TRUE(qjiosim::setAnalogInput(0, 1, 4.5f));
    ASSERT_TRUE(iotest::onePass());
    const QString ai = controller->getAIValueByAddress(QStringLiteral("01_0"));
    ASSERT_NE(ai, QStringLiteral("ERROR"));
    // A register text is a type and an address joined by the separator. 31 reads ai 01_0 at factor
    // 2; 32 names a do, which yields ERROR; 33 has no address and yields no line.
    startCounters(
        {QStringLiteral("INSERT INTO Counter (znr,address,prim,bus,baud) VALUES (3,'base',0,'SYSTEM',0)"),
         QStringLiteral("INSERT INTO Datapoints (id,znr,dpnr,register,name,factor,unit,range,last) VALUES "
                        "(31,3,1,'ai\u00ae01_0','Temp','2','C',1,'2024-01-15 11:59:00'),"
                        "(32,3,2,'do\u00ae00_0','Relay','1','',1,'2024-01-15 11:59:00'),"
                        "(33,3,3,'ai','Broken','1','',1,'2024-01-15 11:59:00')"),
         QStringLiteral("INSERT INTO Datapoints_extension (id) VALUES (31),(32),(33)")});
    // The 15-digit formatting that the controller uses for factored values.
    const QString doubled = QString::number(ai.toDouble() * 2, 'g', 15);
    const ZOVA2CounterPtr meter = ZOVA2CounterPtr::create();
    meter->setZnr(3);
    QStringList lines;
    counters->querySystemCounters(meter, QDateTime(QDate(2024, 1, 15), QTime(12, 0)), &lines);
    EXPECT_EQ(lines, (QStringList{wire(QStringLiteral("31^Temp^%1^C^2024-01-15 12:00:00")).arg(doubled),
                                  wire(QStringLiteral("32^Relay^ERROR^^2024-01-15 12:00:00"))}));

    // One sampling tick at the fixed time hands the lines to the storage worker; the rows are then
    // polled because the worker writes them on its own.
    Probe::reloadSampled(*counters);
    Probe::doTick(*counters, QDateTime(QDate(2024, 1, 15), QTime(12, 0)));
    ASSERT_TRUE(waitUntil([this] { return rows().size() >= 2; }));
    // The stored flags differ from the conversion defaults in the fifth field, which is H here.
    // The ERROR value also gets U in the fourth field and the reason NO_ANSWER.
    EXPECT_EQ(rows(), (QList<QStringList>{
                          {QStringLiteral("31"), doubled, QStringLiteral("W;A;P;G;H;I;T;D"), QString()},
                          {QStringLiteral("32"), QStringLiteral("ERROR"), QStringLiteral("W;A;P;U;H;I;T;D"),
                           QStringLiteral("NO_ANSWER")}}));
    // Both datapoints that produced a line get last set to the tick time, the ERROR one included.
    EXPECT_EQ(
        queryRows(root.file(kCounterDb), QStringLiteral("SELECT last FROM Datapoints WHERE id IN (31,32)")),
        (QList<QStringList>{{QStringLiteral("2024-01-15 12:00:00")},
                            {QStringLiteral("2024-01-15 12:00:00")}}));
}

/* Event datapoints (range -1) follow their digital input with their whole record, program included. */
TEST_F(ConversionTest, DigitalInputEventsStoreTheirDatapoints)
{
    ASSERT_TRUE(writeScript(QStringLiteral("same.sh"), "echo \"$1\"\necho \"$2\"\necho \"$3\"\n"));
    startCounters(
        {QStringLiteral("INSERT INTO Counter (znr,address,prim,bus,baud) VALUES (4,'base',0,'SYSTEM',0)"),
         QStringLiteral("INSERT INTO Datapoints (id,znr,dpnr,register,factor,range) VALUES "
                        "(41,4,1,'di\u00ae02_0','2',-1),(42,4,2,'di\u00ae02_0','1',1),"
                        "(43,4,3,'di\u00ae03_0','1',-1)"),
         QStringLiteral("INSERT INTO Datapoints_extension (id,app) VALUES (41,'same.sh'),(42,''),(43,'')")});
    // A change on 02_0 feeds its event datapoint 41, range -1 at factor 2: the input value gives
    // 1*2 = 2 and the counter value 17*2 = 34. Datapoint 42, on the same input with range 1, and
    // 43, on another input, store nothing. same.sh echoes its arguments back, so time, value and
    // flags pass through unchanged.
    counters->onDiValueChanged(QStringLiteral("02_0"), 1);
    counters->onDiCounterValueChanged(QStringLiteral("02_0"), 17);
    // An event that finds the queue busy is written with the next cycle's conclusion.
    dataDb->concludeMeasurementCycle();
    ASSERT_TRUE(waitUntil([this] { return rows().size() >= 2; }));
    EXPECT_EQ(rows(), (QList<QStringList>{{QStringLiteral("41"), QStringLiteral("2"),
                                           QStringLiteral("W;A;N;G;H;I;T;A"), QString()},
                                          {QStringLiteral("41"), QStringLiteral("34"),
                                           QStringLiteral("W;A;N;G;H;I;T;A"), QString()}}));
}

} // namespace
