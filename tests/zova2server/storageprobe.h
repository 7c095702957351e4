#ifndef STORAGEPROBE_H
#define STORAGEPROBE_H

#include "storage/zova2_db_data.h"
#include "storage/zova2measurement.h"

#include "datadbfixture.h"

#include <sqlite3.h>

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QTime>

#include <atomic>
#include <memory>

/*
 * The storage worker of a started application, fed as meter reading and I/O control feed it: one
 * measurement with the first flag letter S and one I/O event, both at 12:00:00 local time on
 * 2024-01-15, the measurement's time formatted by the worker's UTC setting.
 */
namespace storageprobe {

const QString kFirstPartition = QStringLiteral("/var/www/html/resources/data/data-0000000000");

struct Stored
{
    QString flags;
    QString sampleTime;
    QString eventTime;
};

/*
 * The data template and the copy program the worker makes its first partition with. Made without
 * Qt's SQL layer, which needs the application object that the start-up under test creates.
 */
inline bool layOutDataTemplate(const TestRoot &root)
{
    root.mkdir(datadb::kDataDir);
    root.mkdir(QFileInfo(datadb::kTemplatePath).path());
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(QFile::encodeName(root.file(datadb::kTemplatePath)).constData(), &db) == SQLITE_OK;
    for (const QString &sql : dataTemplateSchema())
        ok = ok && sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok && root.write(QStringLiteral("/bin/cp"), "#!/bin/sh\nexec cp \"$@\"\n", true);
}

/* What the worker stored; empty texts when it stored nothing in time. */
inline Stored store(ZOVA2_DB_DATA *worker, const TestRoot &root)
{
    // A queued call runs once the worker's event loop runs, after it connected its own signals.
    auto ready = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(
        worker, [ready] { *ready = true; }, Qt::QueuedConnection);
    if (!datadb::waitUntil([&] { return ready->load(); }))
        return {};
    const QDateTime noon(QDate(2024, 1, 15), QTime(12, 0, 0));
    ZOVA2Measurement m;
    m.setDpId(1);
    m.setZnr(1);
    m.setValue(QStringLiteral("7"));
    m.setFlag(1, QLatin1Char('S'));
    m.setSampleTime(noon, worker->utcTimeStamps());
    worker->enqueueMeasurement(m);
    worker->concludeMeasurementCycle();
    worker->enqueueIOEvent(QStringLiteral("di"), QStringLiteral("di\u00ae00_0"), QStringLiteral("1"),
                           QStringLiteral("probe"), 0, noon);
    const QString file = root.file(kFirstPartition);
    const QString measurements = QStringLiteral("SELECT flags, sampletime FROM Measurements");
    const QString events = QStringLiteral("SELECT timestamp FROM ioevents");
    if (!datadb::waitUntil([&] {
            return !datadb::rows(file, measurements).isEmpty() && !datadb::rows(file, events).isEmpty();
        }))
        return {};
    const QStringList measurement = datadb::rows(file, measurements).first();
    return {measurement.at(0), measurement.at(1), datadb::rows(file, events).first().first()};
}

} // namespace storageprobe

#endif // STORAGEPROBE_H
