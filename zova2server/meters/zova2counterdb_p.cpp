/*
 * Helpers shared by the counter database and the counter discovery database, for Qt's SQLite
 * connections and for rows read either through QSqlQuery or natively. Connections are opened and
 * removed by name, statements are prepared, bound and run with their failures logged, and
 * transactions are opened and closed around the caller's work. The overloaded column readers let
 * the readDatapointHead template read the same eight columns from either kind of row.
 */
#include "zova2counterdb_p.h"

#include "core/logable.h"
#include "storage/zova2sqlitestatement.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTime>
#include <QUrl>
#include <QVariant>

namespace CounterDb {

bool openConnection(const QString &name, const QString &path, const QString &options)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    // The URI form with mode=rw opens the existing file only: a missing database is an error, not a
    // new empty file at the web interface's path.
    db.setDatabaseName(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded) + QStringLiteral("?mode=rw"));
    // QSQLITE_OPEN_URI makes the driver read the database name as a URI; without it "?mode=rw"
    // would become part of the file name.
    db.setConnectOptions(options.isEmpty() ? QStringLiteral("QSQLITE_OPEN_URI")
                                           : options + QStringLiteral(";QSQLITE_OPEN_URI"));
    return db.open();
}

void removeConnection(const QString &name)
{
    // The temporary handle from database(name, false) is gone by the end of this statement, so
    // removeDatabase finds no copy of the connection still in use.
    QSqlDatabase::database(name, false).close();
    QSqlDatabase::removeDatabase(name);
}

QDateTime defaultLastTime()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QTime time = now.time();
    // Cuts off the seconds and milliseconds, then goes back one minute; at 10:17:42.250, for
    // example, 42250 ms are subtracted to give 10:17:00.000, and then 10:16:00.000.
    return now.addMSecs(-(time.second() * 1000 + time.msec())).addSecs(-60);
}

bool exec(QSqlQuery &query, const QString &sql, const QVariantMap &values)
{
    if (!query.prepare(sql))
        return false;
    // Placeholders are bound by name, so the order of the map's keys does not matter.
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        query.bindValue(it.key(), it.value());
    return query.exec();
}

bool insertTexts(QSqlQuery &query, const QString &head, const QStringList &values, const QString &tail)
{
    QStringList placeholders;
    for (int i = 0; i < values.size(); ++i)
        placeholders.append(QStringLiteral("?"));
    // Two values with head "INSERT INTO T (a,b)" and the default tail give "INSERT INTO T (a,b)
    // VALUES (?,?)"; a different tail can add more SQL after the list before closing it.
    if (!query.prepare(head + QStringLiteral(" VALUES (") + placeholders.join(QLatin1Char(',')) + tail))
        return false;
    for (const QString &value : values)
        query.addBindValue(value);
    return query.exec();
}

bool execLogged(QSqlDatabase db, const QString &sql, const QVariantMap &values, const Logable &log,
                const QString &errorText)
{
    QSqlQuery query(db);
    if (exec(query, sql, values))
        return true;
    log.logError(errorText + query.lastError().text());
    return false;
}

bool saveFirstLpDp(QSqlDatabase db, const ZOVA2Counter &counter, const Logable &log, const QString &errorText)
{
    return execLogged(db, QStringLiteral("UPDATE Counter SET first_lp_dp=:first_lp_dp WHERE znr=:znr"),
                      {{QStringLiteral(":first_lp_dp"), counter.getFirstLpDp()},
                       {QStringLiteral(":znr"), counter.getZnr()}},
                      log, errorText);
}

bool saveConfigAndType(QSqlDatabase db, const ZOVA2Counter &counter, const Logable &log,
                       const QString &errorText)
{
    return execLogged(
        db, QStringLiteral("UPDATE Counter SET devicetype=:devicetype,config=:config WHERE znr=:znr"),
        {{QStringLiteral(":devicetype"), counter.getDeviceType()},
         {QStringLiteral(":config"), counter.getConfig()},
         {QStringLiteral(":znr"), counter.getZnr()}},
        log, errorText);
}

QStringList datapointRow(quint32 znr, quint32 dpnr, const ZOVA2Datapoint &datapoint)
{
    // A datapoint with no register text is stored as "-1", the text the meter parser also uses for
    // "no telegram".
    const QString reg = datapoint.getRegister().isEmpty() ? QStringLiteral("-1") : datapoint.getRegister();
    return {QString::number(znr), QString::number(dpnr), reg, datapoint.getName(), datapoint.getFactor(),
            datapoint.getUnit(),  QStringLiteral("0")};
}

QString textAt(const QSqlQuery &row, int column)
{
    return row.value(column).toString();
}

QString textAt(const ZOVA2SqliteStatement &row, int column)
{
    return row.text(column);
}

uint unsignedAt(const QSqlQuery &row, int column)
{
    return row.value(column).toUInt();
}

uint unsignedAt(const ZOVA2SqliteStatement &row, int column)
{
    return row.unsignedNumber(column);
}

int numberAt(const QSqlQuery &row, int column)
{
    return row.value(column).toInt();
}

int numberAt(const ZOVA2SqliteStatement &row, int column)
{
    return row.number(column);
}

bool nullAt(const QSqlQuery &row, int column)
{
    return row.isNull(column);
}

bool nullAt(const ZOVA2SqliteStatement &row, int column)
{
    return row.isNull(column);
}

qint64 insertedId(const QSqlQuery &query)
{
    bool ok = false;
    const qint64 id = query.lastInsertId().toLongLong(&ok);
    // When the driver reports no id, the QVariant does not convert and the result is 0.
    return ok ? id : 0;
}

bool beginTransaction(QSqlDatabase db, const Logable &log, const QString &errorText)
{
    if (db.transaction())
        return true;
    log.logError(errorText + db.lastError().text());
    return false;
}

bool finishTransaction(QSqlDatabase db, bool done, const Logable &log, const QString &errorText)
{
    // A transaction that was not marked done is rolled back without a log entry; only a commit
    // that was tried and failed is logged.
    if (done && db.commit())
        return true;
    if (done)
        log.logError(errorText + db.lastError().text());
    // Also runs after a failed commit, so the connection does not stay inside an open transaction.
    db.rollback();
    return false;
}

} // namespace CounterDb
