#ifndef DATAWORKERLOG_H
#define DATAWORKERLOG_H

#include "core/logentry.h"

#include <QLatin1String>

/* What a log entry of the storage worker tells a benchmark that waits on it. */
enum class DataWorkerNews {
    None,
    Ready,    // the worker takes signals
    Committed // it has written a cycle
};

inline DataWorkerNews dataWorkerNews(const LogEntry &entry)
{
    if (entry.message == QLatin1String("ZOVA2_DB_DATA::run : Data database initialized!"))
        return DataWorkerNews::Ready;
    if (entry.message.startsWith(QLatin1String("ZOVA2_DB_DATA::onConcludeMeasurementCycle, dequeued")))
        return DataWorkerNews::Committed;
    return DataWorkerNews::None;
}

#endif // DATAWORKERLOG_H
