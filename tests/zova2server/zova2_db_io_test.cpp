/*
 * Checks ZOVA2_DB_IO, which reads and writes per-address settings in the iosettings table, against
 * SQLite files that execSql builds under a TestRoot. The fixture registers a capturing log engine
 * and creates the data folder. openWith writes the schema and rows first, and only then constructs
 * and opens the object; storedRows reads the table back on its own for comparison. An address with
 * no row answers fixed defaults: empty description, record 0, role 0, pccapable 1 and pcactive 0.
 * The first set of a column inserts a row with the table's defaults, and later sets update that
 * row in place; without the table or the file, getters still answer the defaults and setters
 * return false.
 */
#include "core/logengineregistry.h"
#include "core/logentry.h"
#include "io/zova2_db_io.h"

#include "capturinglogengine.h"
#include "sqlitefixture.h"
#include "testroot.h"

#include <gtest/gtest.h>

#include <QList>
#include <QStringList>

#include <functional>
#include <memory>

/* The io database: settings of single points read and written by I/O address, on real SQLite files. */
namespace {

const QString kIoDb = QStringLiteral("/var/www/html/resources/data/iodatabase");
// The address holds the separator character, so a non-ASCII key has to be stored and matched
// unchanged; the other addresses in this file are built the same way.
const QString kAddress = QStringLiteral("di") + QChar(0x00AE) + QStringLiteral("03_0");
// The seven columns compared as text, in the order SetterCase lists them; ORDER BY id keeps the
// row order stable.
const QString kColumns =
    QStringLiteral("SELECT address, description, config, record, role, pccapable, pcactive "
                   "FROM iosettings ORDER BY id");

class IoDatabaseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The engine has to be registered before the database object exists, because the
        // missing-file test checks a message that openDatabase logs; TearDown destroys the
        // registry again.
        ASSERT_TRUE(LogEngineRegistry::registerEngine(&log));
        root.mkdir(QStringLiteral("/var/www/html/resources/data"));
    }

    void TearDown() override
    {
        // The database object is released first, while the engine registered in SetUp is still in
        // the registry.
        db.reset();
        LogEngineRegistry::destroy();
    }

    void openWith(const QStringList &statements)
    {
        // The file exists only because execSql writes it here; without this step openDatabase
        // fails, as the missing-file test shows.
        ASSERT_TRUE(execSql(root.file(kIoDb), statements));
        db = std::make_unique<ZOVA2_DB_IO>();
        ASSERT_TRUE(db->openDatabase());
    }

    // Reads the file itself through queryRows, so a comparison sees what ZOVA2_DB_IO wrote to disk
    // rather than what its getters answer.
    QList<QStringList> storedRows() { return queryRows(root.file(kIoDb), kColumns); }

    TestRoot root;
    CapturingLogEngine log;
    std::unique_ptr<ZOVA2_DB_IO> db;
};

TEST_F(IoDatabaseTest, ReadsStoredSettingsAndDefaultsForPointsWithoutARow)
{
    // The inserted row leaves config out, so config takes the table default; the values -6, 3, 0
    // and 1 all differ from the defaults, which shows that each getter really reads the row.
    openWith(
        {ioSettingsSchema(),
         QStringLiteral("INSERT INTO iosettings (address, description, record, role, pccapable, pcactive) "
                        "VALUES ('%1', 'Boiler', -6, 3, 0, 1)")
             .arg(kAddress)});
    EXPECT_EQ(db->getDescriptionByAddress(kAddress), QStringLiteral("Boiler"));
    EXPECT_EQ(db->getRecordByAddress(kAddress), -6);
    EXPECT_EQ(db->getRoleByAddress(kAddress), 3);
    EXPECT_EQ(db->getPcCapableByAddress(kAddress), 0);
    EXPECT_EQ(db->getPcActiveByAddress(kAddress), 1);

    // Differs from kAddress only in its digits and has no row, so every getter must fall back to
    // its default.
    const QString other = QStringLiteral("di") + QChar(0x00AE) + QStringLiteral("04_0");
    EXPECT_EQ(db->getDescriptionByAddress(other), QString());
    EXPECT_EQ(db->getRecordByAddress(other), 0);
    EXPECT_EQ(db->getRoleByAddress(other), 0);
    EXPECT_EQ(db->getPcCapableByAddress(other), 1);
    EXPECT_EQ(db->getPcActiveByAddress(other), 0);
}

// One parameterised case per setter: name becomes the test's suffix through the lambda given to
// INSTANTIATE_TEST_SUITE_P, and set runs the setter and returns its result.
struct SetterCase
{
    const char *name;
    std::function<bool(ZOVA2_DB_IO &)> set;
    QStringList insertedRow; // address, description, config, record, role, pccapable, pcactive
    QStringList updatedRow;  // after the same setter ran on the row a second time
};

class IoDatabaseSetterTest : public IoDatabaseTest, public ::testing::WithParamInterface<SetterCase>
{
};

/* The first set inserts the row with the table's defaults for what it does not name; the second updates it.
 */
TEST_P(IoDatabaseSetterTest, InsertsThenUpdatesOneRow)
{
    // Only the schema is written, so the table starts empty and the first set has to insert.
    openWith({ioSettingsSchema()});
    ASSERT_TRUE(GetParam().set(*db));
    // The inserted row shows the column defaults for everything the setter does not name: config
    // 0, record 0, role 0, pccapable 1 and pcactive 0.
    EXPECT_EQ(storedRows(), QList<QStringList>{GetParam().insertedRow});
    ASSERT_TRUE(GetParam().set(*db));
    // Every case expects the same row after the second call, so a repeated set must update in
    // place and must not add a second row for the address.
    EXPECT_EQ(storedRows(), QList<QStringList>{GetParam().updatedRow});
}

INSTANTIATE_TEST_SUITE_P(
    Columns, IoDatabaseSetterTest,
    ::testing::Values(SetterCase{"description",
                                 [](ZOVA2_DB_IO &db) {
                                     // An apostrophe and a backslash, both expected back exactly
                                     // in the stored row.
                                     return db.setDescriptionByAddress(kAddress,
                                                                       QStringLiteral("it's C:\\x"));
                                 },
                                 {kAddress, "it's C:\\x", "0", "0", "0", "1", "0"},
                                 {kAddress, "it's C:\\x", "0", "0", "0", "1", "0"}},
                      SetterCase{"record",
                                 [](ZOVA2_DB_IO &db) { return db.setRecordByAddress(kAddress, 15); },
                                 {kAddress, "", "0", "15", "0", "1", "0"},
                                 {kAddress, "", "0", "15", "0", "1", "0"}},
                      SetterCase{"role",
                                 [](ZOVA2_DB_IO &db) { return db.setRoleByAddress(kAddress, 2); },
                                 {kAddress, "", "0", "0", "2", "1", "0"},
                                 {kAddress, "", "0", "0", "2", "1", "0"}},
                      SetterCase{"pccapable",
                                 [](ZOVA2_DB_IO &db) { return db.setPcCapableByAddress(kAddress, 0); },
                                 {kAddress, "", "0", "0", "0", "0", "0"},
                                 {kAddress, "", "0", "0", "0", "0", "0"}},
                      SetterCase{"pcactive",
                                 [](ZOVA2_DB_IO &db) { return db.setPcActiveByAddress(kAddress, 1); },
                                 {kAddress, "", "0", "0", "0", "1", "1"},
                                 {kAddress, "", "0", "0", "0", "1", "1"}}),
    [](const ::testing::TestParamInfo<SetterCase> &info) { return std::string(info.param.name); });

TEST_F(IoDatabaseTest, UpdateKeepsTheOtherColumnsAndStoresTextExactly)
{
    // The starting row has description 'old', record 4, pcactive 1 and defaults elsewhere; the two
    // setters below change only description and record, and pcactive must stay 1.
    openWith(
        {ioSettingsSchema(),
         QStringLiteral(
             "INSERT INTO iosettings (address, description, record, pcactive) VALUES ('%1', 'old', 4, 1)")
             .arg(kAddress)});
    // Quotes, a backslash, a word shaped like a named bind placeholder and a statement separator;
    // the row comparison needs this text back unchanged and the table still present.
    const QString text = QStringLiteral("Hall 'B' \\ :address ; DROP TABLE iosettings; --");
    ASSERT_TRUE(db->setDescriptionByAddress(kAddress, text));
    ASSERT_TRUE(db->setRecordByAddress(kAddress, -8));
    EXPECT_EQ(storedRows(), (QList<QStringList>{{kAddress, text, "0", "-8", "0", "1", "1"}}));

    // An address ending in a single quote, used as the key of the insert and of the lookup that
    // follows.
    const QString quoted = QStringLiteral("ao") + QChar(0x00AE) + QStringLiteral("01_0'");
    ASSERT_TRUE(db->setDescriptionByAddress(quoted, text));
    EXPECT_EQ(db->getDescriptionByAddress(quoted), text);
}

TEST_F(IoDatabaseTest, WithoutTheTableGettersGiveDefaultsAndSettersFail)
{
    // The file opens, but it holds no iosettings table.
    openWith({QStringLiteral("CREATE TABLE other (x TEXT)")});
    EXPECT_EQ(db->getDescriptionByAddress(kAddress), QString());
    // pccapable is checked alongside the empty description because its default, 1, is the only
    // default that is neither zero nor empty.
    EXPECT_EQ(db->getPcCapableByAddress(kAddress), 1);
    EXPECT_FALSE(db->setDescriptionByAddress(kAddress, QStringLiteral("x")));
    EXPECT_FALSE(db->setPcActiveByAddress(kAddress, 1));
}

/* The web interface owns the file: a missing database is an error and no empty file appears. */
TEST_F(IoDatabaseTest, AMissingFileIsAnErrorAndIsNotCreated)
{
    // No execSql has run, so the file does not exist when openDatabase is called.
    db = std::make_unique<ZOVA2_DB_IO>();
    EXPECT_FALSE(db->openDatabase());
    EXPECT_TRUE(log.has(QStringLiteral("ZOVA2_DB_IO: Error: connection with 'io' database failed!"),
                        LogEntry::Error));
    EXPECT_FALSE(root.exists(kIoDb));
    // After the failed open the getters still answer defaults and the setter fails, and none of
    // these calls creates the file.
    EXPECT_EQ(db->getRecordByAddress(kAddress), 0);
    EXPECT_EQ(db->getPcCapableByAddress(kAddress), 1);
    EXPECT_FALSE(db->setRecordByAddress(kAddress, 3));
    EXPECT_FALSE(root.exists(kIoDb));
}

TEST(IoDatabaseQuoteTest, MakesStandardStringLiterals)
{
    // Static, so it runs without a database: each single quote is doubled and the text is wrapped
    // in quotes, while a backslash is copied as it is, so a\'b becomes 'a\''b'.
    EXPECT_EQ(ZOVA2_DB_IO::quoteSqlText(QString()), QStringLiteral("''"));
    EXPECT_EQ(ZOVA2_DB_IO::quoteSqlText(QStringLiteral("15")), QStringLiteral("'15'"));
    EXPECT_EQ(ZOVA2_DB_IO::quoteSqlText(QStringLiteral("it's")), QStringLiteral("'it''s'"));
    EXPECT_EQ(ZOVA2_DB_IO::quoteSqlText(QStringLiteral("a\\'b")), QStringLiteral("'a\\''b'"));
}

} // namespace
