#ifndef ZOVA2COUNTERDB_P_H
#define ZOVA2COUNTERDB_P_H

/* Statement helpers shared by the counter database and the counter discovery database. */

#include "meters/zova2datapoint.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class Logable;
class QSqlDatabase;
class QSqlQuery;

namespace CounterDb {

/* The URI that opens an existing SQLite file read-write and never creates it (with QSQLITE_OPEN_URI). */
QString readWriteUri(const QString &path);
/* The last sampling time of a datapoint row without one: the start of the previous whole minute,
 * local time. */
QDateTime defaultLastTime();
/* Prepares sql on query, binds the named values (":znr" -> value) and executes it. */
bool exec(QSqlQuery &query, const QString &sql, const QVariantMap &values = QVariantMap());
/*
 * Runs head, then " VALUES (" and one placeholder per value, then tail (which closes the list). The
 * values are bound as texts, so each column stores them as it would store the same text literal.
 */
bool insertTexts(QSqlQuery &query, const QString &head, const QStringList &values,
                 const QString &tail = QStringLiteral(")"));
/* A new datapoint with id, znr, dpnr, register, name, factor, unit and range from columns 0 to 7. */
ZOVA2DatapointPtr readDatapointHead(const QSqlQuery &query);
/* The row's id as the database assigned it on the last insert; 0 when there is none. */
qint64 insertedId(const QSqlQuery &query);
/* Begins a transaction on db; a failure is logged as errorText followed by the database's error. */
bool beginTransaction(QSqlDatabase db, const Logable &log, const QString &errorText);
/* Commits db's transaction when done, else rolls it back; a failed commit is logged like a failed
 * begin and rolled back. True when the work was committed. */
bool finishTransaction(QSqlDatabase db, bool done, const Logable &log, const QString &errorText);

} // namespace CounterDb

#endif // ZOVA2COUNTERDB_P_H
