/*
 * Checks ZOVA2_DB_ZOVAMX, a key/value store in the settings table, against SQLite files made under
 * a TestRoot. SetUp loads LocalConfig from the root's ini path, creates the data folder and
 * creates the settings table. exec adds rows through execSql, and rowCount counts the rows for a
 * key over its own Qt connection. A missing key reads as "ERROR", an empty or NULL value as an
 * empty string, and numeric reads fall back to 0; a set inserts a key once and updates it
 * afterwards. Some tests call gets and sets without openDatabase and still expect them to work.
 */
#include "core/localconfig.h"
#include "core/zova2_db_zovamx.h"

#include "sqlitefixture.h"
#include "testroot.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

const QString kDbPath = QStringLiteral("/var/www/html/resources/data/zovamx");

/* A settings database as the web interface creates it, under a temporary root. */
class ZovamxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // LocalConfig is loaded before each test; UnopenableDatabaseFails rewrites its
        // Database/zovamx_db_path and loads it again, which shows that the database path comes
        // from this configuration.
        LocalConfig::load(root.file(QStringLiteral("/var/opt/etc/zova2server.ini")));
        root.mkdir(QStringLiteral("/var/www/html/resources/data"));
        exec(settingsSchema());
    }

    // The statement is appended to the failure message, so a broken SQL text is shown when the
    // assertion fails.
    void exec(const QString &sql) { ASSERT_TRUE(execSql(root.file(kDbPath), {sql})) << sql.toStdString(); }

    // Returns -1 when the query cannot run, so a count of 1 also proves that the table and the key
    // were found.
    int rowCount(const QString &key)
    {
        int count = -1;
        {
            // The inner block ends the QSqlDatabase and the QSqlQuery before removeDatabase is
            // called, because Qt warns and keeps a connection whose copies are still alive.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fixture"));
            db.setDatabaseName(root.file(kDbPath));
            db.open();
            QSqlQuery query(db);
            query.prepare(QStringLiteral("SELECT COUNT(*) FROM settings WHERE key = :k"));
            query.bindValue(QStringLiteral(":k"), key);
            if (query.exec() && query.next())
                count = query.value(0).toInt();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
        return count;
    }

    TestRoot root;
    ZOVA2_DB_ZOVAMX db;
};

TEST_F(ZovamxTest, ReadsValuesEmptyValuesAndMissingKeys)
{
    exec(QStringLiteral(
        "INSERT INTO settings (key, value) VALUES ('location', 'Hall 3'), ('utc_time_stamp', ''),"
        " ('nullvalue', NULL), ('sync_pulse_raster', '7'), ('sync_pulse_di_idx', 'x')"));
    EXPECT_TRUE(db.openDatabase());
    EXPECT_EQ(db.getSettingsStrValueByKeyword(QStringLiteral("location")), QStringLiteral("Hall 3"));
    // An empty value and a NULL value both read as an empty string; only a missing key reads as
    // "ERROR".
    EXPECT_EQ(db.getSettingsStrValueByKeyword(QStringLiteral("utc_time_stamp")), QString());
    EXPECT_EQ(db.getSettingsStrValueByKeyword(QStringLiteral("nullvalue")), QString());
    EXPECT_EQ(db.getSettingsStrValueByKeyword(QStringLiteral("missing")), QStringLiteral("ERROR"));
    // '7' converts to 7, while 'x' and a missing key both give 0, so a 0 cannot tell a bad value
    // from an absent one.
    EXPECT_EQ(db.getSyncPulseAttribByKeyword(QStringLiteral("sync_pulse_raster")), 7);
    EXPECT_EQ(db.getSyncPulseAttribByKeyword(QStringLiteral("sync_pulse_di_idx")), 0);
    EXPECT_EQ(db.getSyncPulseAttribByKeyword(QStringLiteral("missing")), 0);
}

TEST_F(ZovamxTest, SetInsertsThenUpdatesTheSameRow)
{
    // The setter is named for sync pulse attributes but takes any key and text; the second call
    // must update the row that the first call inserted.
    ASSERT_TRUE(db.setSyncPulseAttribByKeyword(QStringLiteral("utc_time_stamp"), QStringLiteral("1")));
    ASSERT_TRUE(db.setSyncPulseAttribByKeyword(QStringLiteral("utc_time_stamp"), QStringLiteral("0")));
    EXPECT_EQ(rowCount(QStringLiteral("utc_time_stamp")), 1);
    EXPECT_EQ(db.getSettingsStrValueByKeyword(QStringLiteral("utc_time_stamp")), QStringLiteral("0"));
}

TEST_F(ZovamxTest, QuotesAndBackslashesAreStoredIntact)
{
    const QString texts[] = {QStringLiteral("O'Brien's lab"), QStringLiteral("C:\\path\\x"),
                             QStringLiteral("'); DROP TABLE settings; --")};
    int n = 0;
    for (const QString &text : texts) {
        // The keys carry a quote too (k'0, k'1, k'2), so the quoting has to cover the key as well
        // as the value.
        const QString key = QStringLiteral("k'%1").arg(n++);
        ASSERT_TRUE(db.setSyncPulseAttribByKeyword(key, text));
        EXPECT_EQ(db.getSettingsStrValueByKeyword(key), text);
    }
    // Single quotes are doubled and backslashes are left as they are: a'b\c becomes 'a''b\c'.
    EXPECT_EQ(ZOVA2_DB_ZOVAMX::quoteSqlText(QStringLiteral("a'b\\c")), QStringLiteral("'a''b\\c'"));
}

TEST_F(ZovamxTest, MissingTableFailsEveryOperation)
{
    exec(QStringLiteral("DROP TABLE settings"));
    // Opening still succeeds without the table; only the queries fail.
    EXPECT_TRUE(db.openDatabase());
    EXPECT_EQ(db.getSettingsStrValueByKeyword(QStringLiteral("location")), QStringLiteral("ERROR"));
    EXPECT_EQ(db.getSyncPulseAttribByKeyword(QStringLiteral("sync_pulse_raster")), 0);
    EXPECT_FALSE(db.setSyncPulseAttribByKeyword(QStringLiteral("location"), QStringLiteral("x")));
}

TEST_F(ZovamxTest, UnopenableDatabaseFails)
{
    // blocker is a plain file, so the configured path /blocker/zovamx lies under a file and cannot
    // be opened.
    ASSERT_TRUE(root.write(QStringLiteral("/blocker"), "x"));
    // The temporary QSettings writes the value when it is destroyed at the end of this statement,
    // before LocalConfig reads the file again.
    QSettings(root.file(QStringLiteral("/var/opt/etc/zova2server.ini")), QSettings::IniFormat)
        .setValue(QStringLiteral("Database/zovamx_db_path"), QStringLiteral("/blocker/zovamx"));
    LocalConfig::load(root.file(QStringLiteral("/var/opt/etc/zova2server.ini")));
    EXPECT_FALSE(db.openDatabase());
    EXPECT_EQ(db.getSettingsStrValueByKeyword(QStringLiteral("location")), QStringLiteral("ERROR"));
    EXPECT_FALSE(db.setSyncPulseAttribByKeyword(QStringLiteral("location"), QStringLiteral("x")));
}

/*
 * Another connection holds a write lock for longer than Qt's own default wait (5000 ms): the
 * settings database waits it out (its time-out is 300000 ms) instead of answering "ERROR".
 */
TEST_F(ZovamxTest, ReadWaitsForAnotherConnectionsWriteLock)
{
    exec(QStringLiteral("INSERT INTO settings (key, value) VALUES ('location', 'Hall 3')"));
    std::atomic<int> lock{0}; // 1: held, -1: could not be taken
    // A raw sqlite3 connection on the same file takes an exclusive lock and holds it for 6000 ms,
    // longer than the 5000 ms named above.
    std::thread holder([&] {
        sqlite3 *other = nullptr;
        sqlite3_open(QFile::encodeName(root.file(kDbPath)).constData(), &other);
        const bool held = sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
        lock = held ? 1 : -1;
        if (held)
            std::this_thread::sleep_for(std::chrono::milliseconds(6000));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    });
    // Waits until the thread has tried to take the lock, so the read below starts only once the
    // lock is held or is known to have failed.
    while (lock == 0)
        std::this_thread::yield();
    EXPECT_EQ(lock, 1);
    // This read has to block until the other connection commits, and then return the stored value.
    EXPECT_EQ(db.getSettingsStrValueByKeyword(QStringLiteral("location")), QStringLiteral("Hall 3"));
    holder.join();
}

} // namespace
