#include "zova2counterdb_p.h"

#include "core/logable.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTime>
#include <QUrl>
#include <QVariant>

namespace CounterDb {

QString readWriteUri(const QString &path)
{
    return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded) + QStringLiteral("?mode=rw");
}

QDateTime defaultLastTime()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QTime time = now.time();
    return now.addMSecs(-(time.second() * 1000 + time.msec())).addSecs(-60);
}

bool exec(QSqlQuery &query, const QString &sql, const QVariantMap &values)
{
    if (!query.prepare(sql))
        return false;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        query.bindValue(it.key(), it.value());
    return query.exec();
}

bool insertTexts(QSqlQuery &query, const QString &head, const QStringList &values, const QString &tail)
{
    QStringList placeholders;
    for (int i = 0; i < values.size(); ++i)
        placeholders.append(QStringLiteral("?"));
    if (!query.prepare(head + QStringLiteral(" VALUES (") + placeholders.join(QLatin1Char(',')) + tail))
        return false;
    for (const QString &value : values)
        query.addBindValue(value);
    return query.exec();
}

ZOVA2DatapointPtr readDatapointHead(const QSqlQuery &query)
{
    ZOVA2DatapointPtr datapoint = ZOVA2DatapointPtr::create();
    datapoint->setId(query.value(0).toUInt());
    datapoint->setZnr(query.value(1).toUInt());
    datapoint->setDpnr(query.value(2).toUInt());
    datapoint->setRegister(query.value(3).toString());
    datapoint->setName(query.value(4).toString());
    datapoint->setFactor(query.value(5).toString());
    datapoint->setUnit(query.value(6).toString());
    datapoint->setRange(query.value(7).toInt());
    return datapoint;
}

qint64 insertedId(const QSqlQuery &query)
{
    bool ok = false;
    const qint64 id = query.lastInsertId().toLongLong(&ok);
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
    if (done && db.commit())
        return true;
    if (done)
        log.logError(errorText + db.lastError().text());
    db.rollback();
    return false;
}

} // namespace CounterDb
