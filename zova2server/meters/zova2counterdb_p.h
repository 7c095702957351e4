#ifndef ZOVA2COUNTERDB_P_H
#define ZOVA2COUNTERDB_P_H

/* Statement helpers shared by the counter database and the counter discovery database. */

#include "meters/zova2counter.h"
#include "meters/zova2datapoint.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class Logable;
class QSqlDatabase;
class QSqlQuery;
class ZOVA2SqliteStatement;

namespace CounterDb {

/* Registers the named connection and opens the existing SQLite file at path read-write, never
 * creating it; the options are the driver's connect options. */
bool openConnection(const QString &name, const QString &path, const QString &options);
/* Closes and removes the named connection. */
void removeConnection(const QString &name);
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
/* exec, with a failure logged as errorText followed by the database's error. */
bool execLogged(QSqlDatabase db, const QString &sql, const QVariantMap &values, const Logable &log,
                const QString &errorText);
/* The updates both databases make of a meter row by its id. */
bool saveFirstLpDp(QSqlDatabase db, const ZOVA2Counter &counter, const Logable &log,
                   const QString &errorText);
bool saveConfigAndType(QSqlDatabase db, const ZOVA2Counter &counter, const Logable &log,
                       const QString &errorText);
/* The values of a datapoint row as both databases insert it: meter id, number, register ("-1" for
 * none), name, factor, unit and range 0. */
QStringList datapointRow(quint32 znr, quint32 dpnr, const ZOVA2Datapoint &datapoint);
/*
 * A column of a row read through Qt (QSqlQuery) or natively (ZOVA2SqliteStatement), converted as
 * QVariant converts the Qt driver's value: to a text, an unsigned or a signed number, or whether it
 * is NULL.
 */
QString textAt(const QSqlQuery &row, int column);
QString textAt(const ZOVA2SqliteStatement &row, int column);
uint unsignedAt(const QSqlQuery &row, int column);
uint unsignedAt(const ZOVA2SqliteStatement &row, int column);
int numberAt(const QSqlQuery &row, int column);
int numberAt(const ZOVA2SqliteStatement &row, int column);
bool nullAt(const QSqlQuery &row, int column);
bool nullAt(const ZOVA2SqliteStatement &row, int column);
/* A new datapoint with id, znr, dpnr, register, name, factor, unit and range from columns 0 to 7. */
template <typename Row>
ZOVA2DatapointPtr readDatapointHead(const Row &row)
{
    ZOVA2DatapointPtr datapoint = ZOVA2DatapointPtr::create();
    datapoint->setId(unsignedAt(row, 0));
    datapoint->setZnr(unsignedAt(row, 1));
    datapoint->setDpnr(unsignedAt(row, 2));
    datapoint->setRegister(textAt(row, 3));
    datapoint->setName(textAt(row, 4));
    datapoint->setFactor(textAt(row, 5));
    datapoint->setUnit(textAt(row, 6));
    datapoint->setRange(numberAt(row, 7));
    return datapoint;
}
/* The row's id as the database assigned it on the last insert; 0 when there is none. */
qint64 insertedId(const QSqlQuery &query);
/* Begins a transaction on db; a failure is logged as errorText followed by the database's error. */
bool beginTransaction(QSqlDatabase db, const Logable &log, const QString &errorText);
/* Commits db's transaction when done, else rolls it back; a failed commit is logged like a failed
 * begin and rolled back. True when the work was committed. */
bool finishTransaction(QSqlDatabase db, bool done, const Logable &log, const QString &errorText);

} // namespace CounterDb

#endif // ZOVA2COUNTERDB_P_H
