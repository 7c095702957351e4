/*
 * Checks how ZOVA2CountersController loads JSON meter templates from the templates folder into the
 * ModbusCounterModels and ModbusCounterModelsDatapoints tables. Each test lays out the counter and
 * discovery databases and an ini file whose load_modbus_templates switch LocalConfig reads. It
 * then writes template files with chosen modification times, starts the controller by emitting
 * sigStart, and reads the tables back with SQL. With the switch on, start loads every eligible
 * template, newest first, and turns the switch off in both the ini file and LocalConfig; a file
 * that fails to load leaves the switch on and is logged. loadModbusModels reloads at any time
 * after a start, numbering the models from 1 again, and refuses on a controller that was never
 * started.
 */
#include "core/localconfig.h"
#include "core/logengineregistry.h"
#include "core/logentry.h"
#include "meters/zova2counterscontroller.h"

#include "capturinglogengine.h"
#include "counterdbfixture.h"
#include "qcoreappenvironment.h"
#include "sqlitefixture.h"
#include "testroot.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSettings>

#include <memory>
#include <ostream>

/* The Modbus meter models: template files of the templates folder reloaded into the counter
 * database, at start when the ini file asks for it and whenever the reload is called. */

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// Registers QCoreAppEnvironment with gtest during static initialisation; the pointer is kept only
// so that the call runs.
const auto *const kQtApp = ::testing::AddGlobalTestEnvironment(new QCoreAppEnvironment);

const QString kIni = QStringLiteral("/var/opt/etc/zova2server.ini");
// Ends in a slash so that file names can be appended directly, as in kTemplates + name.
const QString kTemplates = QStringLiteral("/var/opt/etc/modbus/templates/");

/* A template of a meter type with registers 40001, 40003, ... described as "<type> <n>". */
QByteArray templateText(const QString &type, int registers)
{
    QStringList entries;
    // Entry n gets register 40001 + 2n and number n + 1, so three entries give 40001, 40003 and
    // 40005, described '<type> 1' to '<type> 3'. Both %3 markers take the same n + 1, because arg
    // replaces every occurrence of the lowest marker. The first entry's factor is empty, which the
    // tests expect stored as 1.0; the others get 0.1.
    for (int n = 0; n < registers; ++n)
        entries << QStringLiteral(R"({"register": %1, "description": "%2 %3", "format": "INT16", "unit": "W",
                                      "factor": "%4", "obis": "1.%3"})")
                       .arg(40001 + 2 * n)
                       .arg(type)
                       .arg(n + 1)
                       .arg(n == 0 ? QString() : QStringLiteral("0.1"));
    // Address 3 is why every loaded model reads 3 in its address column; the two-argument arg
    // fills %1 and %2 in one pass, so a % inside the type or the entries is not substituted again.
    return QStringLiteral(R"({"device": {"Address": 3, "Type": "%1", "RX": [%2]}})")
        .arg(type, entries.join(QLatin1Char(',')))
        .toUtf8();
}

class ModbusModelsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Registered first, because the tests count the error and user messages that start and the
        // reloads log.
        ASSERT_TRUE(LogEngineRegistry::registerEngine(&log));
        root.mkdir(QStringLiteral("/var/www/html/resources/data"));
        root.mkdir(kTemplates);
    }

    void TearDown() override
    {
        // The controller is destroyed while the log engine is still registered.
        controller.reset();
        LogEngineRegistry::destroy();
    }

    /* The counter database with its tables (all, or those given) and the ini file. */
    void layOut(bool loadAtStart, const QStringList &schema = counterDbSchema())
    {
        // A shorter schema list leaves tables out, which is how the missing-tables test starts.
        ASSERT_TRUE(execSql(root.file(kCounterDb), schema));
        ASSERT_TRUE(execSql(root.file(kCounterDiscoveryDb), counterDiscoveryDbSchema()));
        // The switch value is written to the file and takes effect only through the
        // LocalConfig::load below.
        root.write(kIni, loadAtStart ? "[Database]\nload_modbus_templates=true\n"
                                     : "[Database]\nload_modbus_templates=false\n");
        LocalConfig::load(root.file(kIni));
    }

    void start()
    {
        controller = std::make_unique<ZOVA2CountersController>();
        // start runs on the controller's own signal; because the assertion comes right after the
        // emit, start must have finished by the time emit returns.
        emit controller->sigStart();
        ASSERT_TRUE(controller->isStarted());
    }

    /* A template file modified `age` seconds ago. */
    void writeTemplate(const QString &name, const QByteArray &content, int age = 0)
    {
        ASSERT_TRUE(root.write(kTemplates + name, content));
        QFile file(root.file(kTemplates + name));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // The file time is base minus 100 minus age seconds, so age 0 is 100 s old and age 20 is
        // 120 s old; setFileTime needs the file open, hence the ReadWrite open.
        ASSERT_TRUE(file.setFileTime(base.addSecs(-100 - age), QFileDevice::FileModificationTime));
    }

    QList<QStringList> rows(const QString &query) { return queryRows(root.file(kCounterDb), query); }
    QList<QStringList> models()
    {
        return rows(
            QStringLiteral("SELECT model_id,address,modelname,template FROM ModbusCounterModels ORDER BY "
                           "model_id"));
    }
    QString iniSwitch()
    {
        // Reads the ini file itself rather than LocalConfig, so it shows whether the controller
        // wrote the switch back to disk.
        return QSettings(root.file(kIni), QSettings::IniFormat)
            .value(QStringLiteral("Database/load_modbus_templates"))
            .toString();
    }

    TestRoot root;
    CapturingLogEngine log;
    std::unique_ptr<ZOVA2CountersController> controller;
    /* Whole seconds, so that files given the same age have the same time. */
    const QDateTime base = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
};

TEST_F(ModbusModelsTest, StartLoadsEveryTemplateNewestFirstAndClearsTheSwitch)
{
    layOut(true);
    // The ages are 10, 20, 0 and 10: C.JSON is the newest, b.json and d.json tie and are ordered
    // by name, and a.json is the oldest. C.JSON shows that the extension is matched regardless of
    // case, and 'Type C's' carries a quote into the stored name.
    writeTemplate(QStringLiteral("b.json"), templateText(QStringLiteral("Type B"), 2), 10);
    writeTemplate(QStringLiteral("a.json"), templateText(QStringLiteral("Type A"), 3), 20);
    writeTemplate(QStringLiteral("C.JSON"), templateText(QStringLiteral("Type C's"), 1), 0);
    writeTemplate(QStringLiteral("d.json"), templateText(QStringLiteral("Type D"), 1), 10);
    // A hidden file, a non-JSON extension, a folder with a .json name and a link to a.json are all
    // present, and none of them may become a model.
    writeTemplate(QStringLiteral(".hidden.json"), templateText(QStringLiteral("Hidden"), 1));
    writeTemplate(QStringLiteral("notes.txt"), templateText(QStringLiteral("Text"), 1));
    root.mkdir(kTemplates + QStringLiteral("folder.json"));
    ASSERT_TRUE(QFile::link(root.file(kTemplates + QStringLiteral("a.json")),
                            root.file(kTemplates + QStringLiteral("link.json"))));

    start();

    EXPECT_EQ(models(), (QList<QStringList>{{"1", "3", "Type C's", "C.JSON"},
                                            {"2", "3", "Type B", "b.json"},
                                            {"3", "3", "Type D", "d.json"},
                                            {"4", "3", "Type A", "a.json"}}))
        << "newest first, equal times by name; no hidden file, link or folder";
    // Model 4 is Type A: dpnr counts 1 to 3 in array order, the empty first factor is stored as
    // 1.0, and typeof shows that the register column holds integers rather than text.
    EXPECT_EQ(
        rows(QStringLiteral("SELECT model_id,dpnr,register,name,unit,format,factor,obis_id,typeof(register) "
                            "FROM ModbusCounterModelsDatapoints WHERE model_id = 4 ORDER BY db_id")),
        (QList<QStringList>{{"4", "1", "40001", "Type A 1", "W", "INT16", "1.0", "1.1", "integer"},
                            {"4", "2", "40003", "Type A 2", "W", "INT16", "0.1", "1.2", "integer"},
                            {"4", "3", "40005", "Type A 3", "W", "INT16", "0.1", "1.3", "integer"}}));
    // Four models with 3 + 2 + 1 + 1 = 7 datapoints, so the skipped entries added nothing.
    EXPECT_EQ(rows(QStringLiteral("SELECT COUNT(*) FROM ModbusCounterModelsDatapoints")),
              (QList<QStringList>{{"7"}}));
    // The switch is cleared both in the file and in the loaded configuration, so the next start
    // does not load again.
    EXPECT_EQ(iniSwitch(), QStringLiteral("false"));
    EXPECT_FALSE(LocalConfig::getLoadModbusTemplates());
    EXPECT_TRUE(
        log.has(QStringLiteral("ZOVA2CountersController:start : MODBUS Templates loaded into database!"),
                LogEntry::User));
    EXPECT_EQ(log.errorCount(), 0);

    // A later reload (SIGUSR1) starts the ids again and reflects the folder as it is then.
    ASSERT_TRUE(QFile::remove(root.file(kTemplates + QStringLiteral("b.json"))));
    // With b.json gone, the reload renumbers: C, D and A become models 1 to 3.
    EXPECT_TRUE(controller->loadModbusModels());
    EXPECT_EQ(models(), (QList<QStringList>{{"1", "3", "Type C's", "C.JSON"},
                                            {"2", "3", "Type D", "d.json"},
                                            {"3", "3", "Type A", "a.json"}}));
}

TEST_F(ModbusModelsTest, StartWithoutTheSwitchLeavesTheModels)
{
    // The switch is off, so the existing 'old' row, whose address and template are empty, must
    // survive the start untouched.
    layOut(false,
           counterDbSchema() << QStringLiteral("INSERT INTO ModbusCounterModels (modelname) VALUES ('old')"));
    writeTemplate(QStringLiteral("a.json"), templateText(QStringLiteral("Type A"), 1));
    start();
    EXPECT_EQ(models(), (QList<QStringList>{{"1", "", "old", ""}}));
    EXPECT_EQ(iniSwitch(), QStringLiteral("false"));
}

TEST_F(ModbusModelsTest, BrokenAndRefusedFilesAreSkippedAndReported)
{
    layOut(true);
    writeTemplate(QStringLiteral("good.json"), templateText(QStringLiteral("Good"), 2), 0);
    // Truncated JSON, older than good.json, so it is tried second.
    writeTemplate(QStringLiteral("broken.json"), "{\"device\": {\"Type\": ", 10);
    // This file's name contains a non-ASCII character and is refused with its own error about the
    // name, even though its content is a valid template.
    writeTemplate(QString::fromUtf8("meter\xC2\xAEinjected.json"),
                  templateText(QStringLiteral("Injected"), 1), 20);

    start();

    EXPECT_EQ(models(), (QList<QStringList>{{"1", "3", "Good", "good.json"}}));
    EXPECT_EQ(rows(QStringLiteral("SELECT COUNT(*) FROM ModbusCounterModelsDatapoints")),
              (QList<QStringList>{{"2"}}));
    // One failed file keeps the switch on and makes start log a failure, while the good template
    // is still loaded.
    EXPECT_EQ(iniSwitch(), QStringLiteral("true")) << "the next start tries again";
    EXPECT_TRUE(log.has(QStringLiteral("ZOVA2CountersController:start : loading of MODBUS templates failed!"),
                        LogEntry::Error));
    EXPECT_EQ(
        log.countAtLevel(QStringLiteral("ZOVA2CountersController::loadModbusModels : loading template for "
                                        "MODBUS counter"),
                         LogEntry::Error),
        1);
    EXPECT_EQ(
        log.countAtLevel(QStringLiteral("ZOVA2CountersController::loadModbusModels : template file 'meter"),
                         LogEntry::Error),
        1);
}

TEST_F(ModbusModelsTest, DuplicateModelNamesKeepTheirOwnDatapoints)
{
    // The switch is off, so start loads nothing and the explicit reload below does the loading.
    layOut(false);
    // Both templates declare the type 'Same'; one.json is newer and becomes model 1 with 1
    // datapoint, and two.json becomes model 2 with 3, so datapoints are tied to model_id and not
    // to the name.
    writeTemplate(QStringLiteral("one.json"), templateText(QStringLiteral("Same"), 1), 0);
    writeTemplate(QStringLiteral("two.json"), templateText(QStringLiteral("Same"), 3), 10);
    start();

    EXPECT_TRUE(controller->loadModbusModels());
    EXPECT_EQ(
        rows(QStringLiteral("SELECT m.template, COUNT(d.db_id) FROM ModbusCounterModels m LEFT JOIN "
                            "ModbusCounterModelsDatapoints d ON d.model_id = m.model_id GROUP BY m.model_id "
                            "ORDER BY m.model_id")),
        (QList<QStringList>{{"one.json", "1"}, {"two.json", "3"}}));
}

TEST_F(ModbusModelsTest, MissingTablesAreMadeAndAMissingFolderEmptiesThem)
{
    // Only the first four statements of the counter schema run, so the remaining tables are absent
    // when the controller starts.
    layOut(false, counterDbSchema().mid(0, 4));
    writeTemplate(QStringLiteral("a.json"), templateText(QStringLiteral("Type A"), 2));
    start();

    // The reload has to make the missing tables, and their absence does not count as a failure.
    EXPECT_TRUE(controller->loadModbusModels()) << "no table to drop is no failure";
    EXPECT_EQ(models(), (QList<QStringList>{{"1", "3", "Type A", "a.json"}}));
    EXPECT_TRUE(controller->loadModbusModels()) << "and the next reload works as well";

    // Without the folder a reload still succeeds, leaves the models table empty and logs no error.
    ASSERT_TRUE(QDir(root.file(kTemplates)).removeRecursively());
    EXPECT_TRUE(controller->loadModbusModels());
    EXPECT_TRUE(models().isEmpty());
    EXPECT_EQ(log.errorCount(), 0);
}

TEST_F(ModbusModelsTest, ReloadWithoutAStartedControllerIsRefused)
{
    layOut(true,
           counterDbSchema() << QStringLiteral("INSERT INTO ModbusCounterModels (modelname) VALUES ('old')"));
    writeTemplate(QStringLiteral("a.json"), templateText(QStringLiteral("Type A"), 1));
    // Constructed but never sent sigStart, so it has no counter database, even though the switch
    // is on and a template is waiting.
    ZOVA2CountersController unstarted;

    EXPECT_FALSE(unstarted.loadModbusModels());
    EXPECT_EQ(
        log.countAtLevel(QStringLiteral("ZOVA2CountersController::loadModbusModels : no counter database"),
                         LogEntry::Error),
        1);
    // The refused reload leaves the existing row as it was.
    EXPECT_EQ(models(), (QList<QStringList>{{"1", "", "old", ""}}));
}

} // namespace
