/*
 * Checks ZOVA2SqliteStatement in both binding modes against results made another way: rows it
 * writes are compared with a twin file filled by quoted-literal INSERTs, and values it reads are
 * compared with what QSqlQuery gives for the same SELECT. Each test opens its own named
 * QSqlDatabase connection on a file under a fresh TestRoot. It works inside an inner scope, so
 * every QSqlDatabase handle is gone before removeDatabase, and finalizes the statement before
 * closing the connection. The suite runs once per Binding value, Automatic and Qt, and the runs
 * are named Native and Qt.
 */
#include "storage/zova2sqlitestatement.h"

#include "datadbfixture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSqlDatabase>

#include <ostream>

using namespace datadb;

namespace {

using Binding = ZOVA2SqliteStatement::Binding;

// Gives count copies of text, and an empty list when count is 0 or less; repeated(6, "x") gives
// six "x", one for each column of kColumns.
QStringList repeated(int count, const QString &text)
{
    QStringList texts;
    for (int i = 0; i < count; ++i)
        texts << text;
    return texts;
}

// The order matches the placeholders of kInsert, so bind position N fills kColumns[N-1];
// textInsert and typedDump take the same list, so both files are dumped column for column.
const QStringList kColumns = {QStringLiteral("i"), QStringLiteral("r"), QStringLiteral("x"),
                              QStringLiteral("n"), QStringLiteral("b"), QStringLiteral("a")};
// One column of each affinity: what a bound text becomes must not depend on how it was bound.
const QString kSchema = QStringLiteral(
    "CREATE TABLE t (id INTEGER PRIMARY KEY, i INTEGER, r REAL, x TEXT, n NUMERIC, b BLOB, a)");
// The six placeholders are numbered 1 to 6 by bindText and bindNumber; id is left to SQLite, so
// lastInsertId counts the rows stored so far.
const QString kInsert = QStringLiteral("INSERT INTO t (i,r,x,n,b,a) VALUES (?,?,?,?,?,?)");

} // namespace

// Shows the parameter in gtest failure output: Automatic prints as native binding, any other value
// as Qt binding.
void PrintTo(Binding binding, std::ostream *os)
{
    *os << (binding == Binding::Automatic ? "native binding" : "Qt binding");
}

namespace {

// Each test gets a fresh TestRoot holding two files, /bound and /literal, with the same table.
class SqliteStatementTest : public ::testing::TestWithParam<Binding>
{
protected:
    void SetUp() override
    {
        ensureApplication();
        // Both files get the same schema, so their typed dumps can be compared row for row.
        ASSERT_TRUE(execSql(root.file(QStringLiteral("/bound")), {kSchema}));
        ASSERT_TRUE(execSql(root.file(QStringLiteral("/literal")), {kSchema}));
    }

    TestRoot root;
};

/* The bytes and types stored equal those the quoted literals of a text INSERT stored. */
TEST_P(SqliteStatementTest, BoundTextsAreStoredLikeQuotedLiterals)
{
    const QString bound = root.file(QStringLiteral("/bound"));
    QStringList literalInserts;
    // Counts the texts the statement would not bind; those rows exist only in the literal file.
    int refused = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bound"));
        db.setDatabaseName(bound);
        ASSERT_TRUE(db.open());
        ZOVA2SqliteStatement insert(GetParam());
        ASSERT_TRUE(insert.prepare(db, kInsert)) << insert.error().text().toStdString();
        EXPECT_EQ(insert.isNative(), GetParam() == Binding::Automatic);
        for (const QString &text : awkwardTexts()) {
            SCOPED_TRACE(text.left(40).toStdString());
            // The literal INSERT is recorded for every text, the refused one included, so
            // literalInserts.size() is the count of texts tried so far.
            literalInserts << textInsert(QStringLiteral("t"), kColumns, repeated(kColumns.size(), text));
            bool accepted = true;
            // The bind comes first in the && so that every column is bound even after one refused;
            // written the other way round, a refusal would skip the remaining binds.
            for (int column = 1; column <= kColumns.size(); ++column)
                accepted = insert.bindText(column, text) && accepted;
            // A text is refused exactly when it holds a NUL character; all the others must bind in
            // every column.
            EXPECT_EQ(accepted, !text.contains(QChar()));
            if (!accepted) {
                ++refused;
                // No run for a refused text, so it uses up no rowid.
                continue;
            }
            ASSERT_TRUE(insert.run()) << insert.error().text().toStdString();
            // The rowid equals the rows stored so far: on the third text with one refused before
            // it, 3 - 1 = 2.
            EXPECT_EQ(insert.lastInsertId(), literalInserts.size() - refused);
        }
        // The largest 32-bit unsigned value goes in column i and the largest 64-bit unsigned value
        // in the rest; the literal row spells the same digits, so the bound numbers must be stored
        // as SQLite stores those literals.
        insert.bindNumber(1, 4294967295u);
        for (int column = 2; column <= kColumns.size(); ++column)
            insert.bindNumber(column, 18446744073709551615u);
        ASSERT_TRUE(insert.run());
        literalInserts << textInsert(
            QStringLiteral("t"), kColumns,
            QStringList{QStringLiteral("4294967295")} +
                repeated(kColumns.size() - 1, QStringLiteral("18446744073709551615")));
    }
    // Removed only after the scope closed, so no QSqlDatabase copy of the connection is still
    // alive.
    QSqlDatabase::removeDatabase(QStringLiteral("bound"));
    const QString literal = root.file(QStringLiteral("/literal"));
    runEach(literal, literalInserts);

    // Exactly one of the awkward texts holds a NUL. The bound file therefore has the texts minus
    // one plus the number row, which is awkwardTexts().size() rows, and the literal dump must come
    // to the same count.
    EXPECT_EQ(refused, 1);
    const QList<QStringList> expected = typedDump(literal, QStringLiteral("t"), kColumns);
    ASSERT_EQ(expected.size(), awkwardTexts().size());
    EXPECT_EQ(typedDump(bound, QStringLiteral("t"), kColumns), expected);
}

TEST_P(SqliteStatementTest, FailuresCarrySqliteCodes)
{
    // This connection is added but never opened, and preparing on it must fail.
    QSqlDatabase closed = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("closed"));
    ZOVA2SqliteStatement statement(GetParam());
    EXPECT_FALSE(statement.prepare(closed, kInsert));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("codes"));
        db.setDatabaseName(root.file(QStringLiteral("/bound")));
        ASSERT_TRUE(db.open());
        // A separate connection adds a unique index on i and a row with i = 1, so binding "1"
        // below has to break the constraint.
        ASSERT_TRUE(execSql(root.file(QStringLiteral("/bound")),
                            {QStringLiteral("CREATE UNIQUE INDEX one_i ON t (i)"),
                             QStringLiteral("INSERT INTO t (i) VALUES (1)")}));
        EXPECT_FALSE(statement.prepare(db, QStringLiteral("INSERT INTO missing (i) VALUES (?)")));

        ASSERT_TRUE(statement.prepare(db, QStringLiteral("INSERT INTO t (i) VALUES (?)")));
        ASSERT_TRUE(statement.bindText(1, QStringLiteral("1")));
        EXPECT_FALSE(statement.run());
        // Masking keeps the primary result code: an extended code such as 2067 gives 2067 & 0xff =
        // 19.
        EXPECT_EQ(statement.error().nativeErrorCode().toInt() & 0xff, 19) << "SQLITE_CONSTRAINT";
        EXPECT_EQ(statement.error().type(), QSqlError::ConnectionError);

        ASSERT_TRUE(statement.bindText(1, QStringLiteral("2")));
        // After the failed run, rebinding and running again works without a new prepare.
        EXPECT_TRUE(statement.run()) << "the statement is ready again after a failed run";
        statement.finalize();
        db.close();
    }
    // The handle is reset before removeDatabase, so no copy of the "closed" connection is left.
    closed = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("closed"));
    QSqlDatabase::removeDatabase(QStringLiteral("codes"));
    // Only 1 and 2 are stored; the failed insert left no row.
    EXPECT_EQ(rows(root.file(QStringLiteral("/bound")), QStringLiteral("SELECT i FROM t ORDER BY id")),
              (QList<QStringList>{{"1"}, {"2"}}));
}

/* A SELECT read row by row: integers as integers, anything else refused, the end and a failure told. */
TEST_P(SqliteStatementTest, RowsOfASelect)
{
    const QString file = root.file(QStringLiteral("/bound"));
    // The integer is -(2^53 + 1), one step past what a double holds exactly, so reading it through
    // a double would change it.
    ASSERT_TRUE(execSql(file, {QStringLiteral("INSERT INTO t (i, a) VALUES (-9007199254740993, 'x')"),
                               QStringLiteral("INSERT INTO t (i, a) VALUES (NULL, 2.5)")}));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("rows"));
        db.setDatabaseName(file);
        ASSERT_TRUE(db.open());
        ZOVA2SqliteStatement select(GetParam());
        ASSERT_TRUE(select.prepare(db, QStringLiteral("SELECT i, a FROM t ORDER BY id")));
        qint64 value = 0;
        ASSERT_EQ(select.nextRow(), ZOVA2SqliteStatement::Step::Row);
        EXPECT_TRUE(select.integerColumn(0, &value));
        EXPECT_EQ(value, -9007199254740993LL);
        // Column a of the first row holds the text 'x', which integerColumn refuses rather than
        // converting.
        EXPECT_FALSE(select.integerColumn(1, &value));
        ASSERT_EQ(select.nextRow(), ZOVA2SqliteStatement::Step::Row);
        EXPECT_FALSE(select.integerColumn(0, &value)) << "NULL";
        EXPECT_FALSE(select.integerColumn(1, &value)) << "2.5";
        EXPECT_EQ(select.nextRow(), ZOVA2SqliteStatement::Step::Done);

        // abs of the smallest 64-bit integer overflows, so SQLite fails while stepping and nextRow
        // must report Failed with an error set.
        ASSERT_TRUE(select.prepare(db, QStringLiteral("SELECT abs(-9223372036854775807 - 1)")));
        EXPECT_EQ(select.nextRow(), ZOVA2SqliteStatement::Step::Failed) << "integer overflow";
        EXPECT_TRUE(select.error().isValid());
        select.finalize();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("rows"));
}

/* Every storage class read column by column gives what the Qt driver's row gives, converted alike. */
TEST_P(SqliteStatementTest, ColumnsReadAsTheQtDriverGivesThem)
{
    // Each SQL literal goes into a (no declared type) and into x (TEXT), so the same value reaches
    // the reader under different storage classes: 17 stays an integer in a but becomes the text
    // "17" in x.
    const QStringList values = {QStringLiteral("17"),
                                QStringLiteral("-1"),
                                QStringLiteral("4294967296"),
                                QStringLiteral("2147483648"),
                                QStringLiteral("-2147483649"),
                                QStringLiteral("2.5"),
                                QStringLiteral("-0.5"),
                                QStringLiteral("'abc'"),
                                QStringLiteral("''"),
                                QStringLiteral("'Grüße'"),
                                QStringLiteral("'42'"),
                                QStringLiteral("' 7'"),
                                QStringLiteral("NULL"),
                                QStringLiteral("x'00ff41'"),
                                QStringLiteral("'a' || char(0) || 'b'"),
                                QStringLiteral("'2024-01-02 03:04:05'")};
    const QString file = root.file(QStringLiteral("/bound"));
    QStringList inserts;
    for (const QString &value : values)
        inserts << QStringLiteral("INSERT INTO t (a, x) VALUES (%1, %1)").arg(value);
    ASSERT_TRUE(execSql(file, inserts));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("columns"));
        db.setDatabaseName(file);
        ASSERT_TRUE(db.open());
        const QString select = QStringLiteral("SELECT a, x FROM t ORDER BY id");
        // The reference query runs on the same connection and the same SELECT as the statement.
        QSqlQuery expected(db);
        ASSERT_TRUE(expected.exec(select));
        ZOVA2SqliteStatement statement(GetParam());
        ASSERT_TRUE(statement.prepare(db, select));
        EXPECT_EQ(statement.isNative(), GetParam() == Binding::Automatic);
        for (const QString &value : values) {
            SCOPED_TRACE(value.toStdString());
            ASSERT_TRUE(expected.next());
            ASSERT_EQ(statement.nextRow(), ZOVA2SqliteStatement::Step::Row);
            for (int column = 0; column < 2; ++column) {
                const QVariant field = expected.value(column);
                EXPECT_EQ(statement.value(column), field);
                EXPECT_EQ(statement.value(column).type(), field.type());
                // The text is compared both by content and by null-ness, so an empty text and a
                // NULL column must not be confused.
                EXPECT_EQ(statement.text(column), field.toString());
                EXPECT_EQ(statement.text(column).isNull(), field.toString().isNull());
                // The number readers must convert like QVariant does, including values outside 32
                // bits such as 4294967296 and 2147483648.
                EXPECT_EQ(statement.unsignedNumber(column), field.toUInt());
                EXPECT_EQ(statement.number(column), field.toInt());
                EXPECT_EQ(statement.isNull(column), expected.isNull(column));
            }
        }
        EXPECT_EQ(statement.nextRow(), ZOVA2SqliteStatement::Step::Done);
        // The reference query is finished and the statement finalized before the connection
        // closes.
        expected.finish();
        statement.finalize();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("columns"));
}

INSTANTIATE_TEST_SUITE_P(Bindings, SqliteStatementTest, ::testing::Values(Binding::Automatic, Binding::Qt),
                         [](const ::testing::TestParamInfo<Binding> &info) {
                             return info.param == Binding::Automatic ? "Native" : "Qt";
                         });

} // namespace
