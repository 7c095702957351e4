/*
 * Every operation goes through withDatabase(). Under the mutex it opens a fresh SQLite connection
 * to the path from LocalConfig, runs its statements, then closes and removes the connection; when
 * opening fails it returns the failure value. The getters read through selectValue(), which
 * reports whether a row was found, so a missing key can be told from an empty value.
 */
#include "zova2_db_zovamx.h"

#include "localconfig.h"

#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {
const QString kConnectionName = QStringLiteral("zova_db_zovamx");
// SQLite waits up to 300000 ms (five minutes) for a lock held by another connection before a
// statement fails.
const QString kConnectOptions = QStringLiteral("QSQLITE_BUSY_TIMEOUT=300000");
const QString kQueryError = QStringLiteral("ZOVA2_DB_ZOVAMX::%1, Error: cannot execute database query: ");
} // namespace

ZOVA2_DB_ZOVAMX::ZOVA2_DB_ZOVAMX() : Logable(QStringLiteral("zova2"), QStringLiteral("DB_ZOVAMX")) {}

template <typename T>
T ZOVA2_DB_ZOVAMX::withDatabase(T failure, const std::function<T(QSqlDatabase &)> &work)
{
    QMutexLocker locker(&m_lock);
    T result = failure;
    {
        // The handle lives in its own block, so it is destroyed before removeDatabase(), which
        // expects no handle to the connection to remain.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kConnectionName);
        db.setDatabaseName(LocalConfig::getZovamxDbPath());
        db.setConnectOptions(kConnectOptions);
        if (db.open())
            result = work(db);
        else
            logError(QStringLiteral("ZOVA2_DB_ZOVAMX: Error: connection with 'zovamx' database failed!"));
        db.close();
    }
    QSqlDatabase::removeDatabase(kConnectionName);
    return result;
}

bool ZOVA2_DB_ZOVAMX::openDatabase()
{
    return withDatabase<bool>(false, [](QSqlDatabase &) { return true; });
}

QString ZOVA2_DB_ZOVAMX::selectValue(QSqlDatabase &db, const QString &key, const QString &caller, bool *found)
{
    *found = false;
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT value FROM settings WHERE key = (:key)"));
    query.bindValue(QStringLiteral(":key"), key);
    if (!query.exec()) {
        logError(kQueryError.arg(caller) + query.lastError().text());
        return QString();
    }
    if (!query.next())
        return QString();
    *found = true;
    return query.value(0).toString();
}

QString ZOVA2_DB_ZOVAMX::getSettingsStrValueByKeyword(const QString &key)
{
    return withDatabase<QString>(QStringLiteral("ERROR"), [&](QSqlDatabase &db) {
        bool found = false;
        const QString value = selectValue(db, key, QStringLiteral("getSettingsStrValueByKeyword"), &found);
        // A row whose value is empty or NULL gives "" with found true; only a missing row or a
        // failure gives "ERROR".
        return found ? value : QStringLiteral("ERROR");
    });
}

int ZOVA2_DB_ZOVAMX::getSyncPulseAttribByKeyword(const QString &key)
{
    return withDatabase<int>(0, [&](QSqlDatabase &db) {
        bool found = false;
        const QString value = selectValue(db, key, QStringLiteral("getSyncPulseAttribByKeyword"), &found);
        // toInt() gives 0 for a non-number, so a stored "abc" and a missing key both return 0.
        return found ? value.toInt() : 0;
    });
}

bool ZOVA2_DB_ZOVAMX::setSyncPulseAttribByKeyword(const QString &key, const QString &value)
{
    // Built once, outside the lambda, for both statements.
    const QString errorText = kQueryError.arg(QStringLiteral("setSyncPulseAttribByKeyword"));
    return withDatabase<bool>(false, [&](QSqlDatabase &db) {
        QSqlQuery select(db);
        select.prepare(QStringLiteral("SELECT id FROM settings WHERE key = (:key)"));
        select.bindValue(QStringLiteral(":key"), key);
        if (!select.exec()) {
            logError(errorText + select.lastError().text());
            return false;
        }
        QSqlQuery change(db);
        // An existing row is updated with bound values; a new row is inserted with both texts as
        // quoted literals.
        if (select.next()) {
            change.prepare(QStringLiteral("UPDATE settings SET value = (:value) WHERE key = (:key)"));
            change.bindValue(QStringLiteral(":key"), key);
            change.bindValue(QStringLiteral(":value"), value);
        } else {
            change.prepare(QStringLiteral("INSERT INTO settings (key, value) VALUES (") + quoteSqlText(key) +
                           QStringLiteral(",") + quoteSqlText(value) + QStringLiteral(");"));
        }
        if (change.exec())
            return true;
        logError(errorText + change.lastError().text());
        return false;
    });
}

QString ZOVA2_DB_ZOVAMX::quoteSqlText(const QString &text)
{
    // For example, it's becomes 'it''s'.
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}
