#ifndef ZOVA2_DB_DATA_H
#define ZOVA2_DB_DATA_H

#include "core/logable.h"

#include <QDateTime>
#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

class QSqlError;
class QTimer;
class ZOVA2DataPartitions;
class ZOVA2IOEvent;
class ZOVA2Measurement;
class ZOVA2SqliteStatement;

/*
 * The storage worker: takes measurements and I/O events from producers in other threads, sends
 * every measurement once as live data before it is written, and writes the measurements of a
 * sampling cycle in one transaction, the I/O events in batches, into the current data partition.
 *
 * The object moves itself into its own thread; its slots, timers and the database connection live
 * there (the connection and the timers are made in run() and destroyed before it returns). The
 * enqueue operations and concludeMeasurementCycle() may be called from any thread; they only touch
 * the queues, each under its own lock, and never wait for the database.
 *
 * Write errors: SQLITE_BUSY, SQLITE_LOCKED and a closed connection are retried every retry
 * interval (the thread blocks meanwhile). A database that cannot take writes at all (full, read-only,
 * I/O error, journal not creatable) keeps the batch queued and is tried again every retry interval
 * from a timer; a connection that may have gone stale with it (read-only, I/O error) is reopened.
 * Any other error is the record's own: that one record is dropped. A batch leaves its queue only
 * after its COMMIT succeeded; a failed BEGIN or COMMIT keeps it queued and retries later. While
 * storage is paused the connection is closed and nothing is written.
 *
 * Bounds: each queue holds at most queueLimit() records (markers do not count). Beyond it the
 * oldest cycles are dropped whole (I/O events one by one), except the batch a write attempt is
 * using at that moment, which goes once that attempt has failed; every drop is logged at error
 * level with the number of records and the reason. Storing resumes by itself when the fault clears.
 */
class ZOVA2_DB_DATA : public QThread, public Logable
{
    Q_OBJECT

public:
    /* utc: sample times and event times are written in UTC; fixed for the object's life. */
    explicit ZOVA2_DB_DATA(bool utc);
    ~ZOVA2_DB_DATA() override;

    /* Starts the thread with normal priority. */
    void startThread();
    /* Ends the event loop, waits up to 5000 ms, then terminates the thread. Blocks the caller. */
    void stopThread();
    /* Read by the measurement builders to format sample times. */
    bool utcTimeStamps() const { return m_utcTimeStamps; }
    /* The pause between retries of a busy or closed database; 1000 ms unless changed. */
    void setRetryInterval(int milliseconds) { m_retryIntervalMs = milliseconds; }
    /*
     * Records each queue may hold: two sampling cycles of the largest device (250 meters with 500
     * datapoints each), so a full cycle is never dropped while the one before it is written, and
     * one survives an outage of a cycle's length. A held record takes some 200 bytes on the 32-bit
     * board (about 250 on x86-64), so a full queue holds some 50 MB, only while nothing is stored.
     */
    static constexpr int kDefaultQueueLimit = 250000;
    int queueLimit() const { return m_queueLimit; }
    /* Takes effect with the next record handed over. */
    void setQueueLimit(int records) { m_queueLimit = records; }

    /* Queues a copy; the cycle is written after concludeMeasurementCycle(). */
    void enqueueMeasurement(const ZOVA2Measurement &measurement);
    /* Queues a copy of a measurement without a cycle; wakes the worker when the queue was empty. */
    void enqueueEventMeasurement(const ZOVA2Measurement &measurement);
    /* Ends the cycle of the measurements queued so far and wakes the worker. */
    void concludeMeasurementCycle();
    /* Queues an I/O event stamped with the time (in UTC when so configured) and wakes the worker. */
    void enqueueIOEvent(const QString &type, const QString &address, const QString &valueStr,
                        const QString &origin, quint32 hand, const QDateTime &time);

signals:
    void sigConcludeMeasurementCycle();
    void sigStoreIOEvent();
    void sigAcknowledgePauseStore(QString connection_uuid);
    void sigAcknowledgeResumeStore(QString connection_uuid);
    void sigNewDataToGUIClient(QString gui_msg, QString client_conn_uuid);
    void sigNewLiveDataToGUIIoClients(QString livedata_msg, QString category_str);

public slots:
    /* Pauses storage (nested requests count), closes the connection and acknowledges. */
    void onPauseStore(QString connection_uuid);
    /* Ends one pause level; the last one reopens and runs the deferred passes. Always acknowledged. */
    void onResumeStore(QString connection_uuid);
    /* Appends the newest stored sample time, flags and value of dpDbId, then gui_data_part2. */
    void onNewMessageToGuiClient(QString gui_data, QString gui_data_part2, QString dpDbId,
                                 QString connection_uuid);
    void onConcludeMeasurementCycle();
    void onStoreIOEvent();

protected:
    void run() override;

private:
    using MeasurementEntry = std::unique_ptr<ZOVA2Measurement>;
    /* The records at the head of the queue up to the first end-of-cycle marker. */
    struct Batch
    {
        std::vector<ZOVA2Measurement *> records;
        bool endsAtMarker = false;
    };
    /* Busy: wait and retry in place; Fault: the database takes no writes; Dropped: the record's own. */
    enum class WriteResult { Written, Dropped, Busy, Fault };
    /* Busy: sleep, then write the batch again; RetryLater: from the retry timer. */
    enum class BatchResult { Committed, Restart, Busy, RetryLater };
    /* Records dropped by the queue limit. */
    struct Dropped
    {
        size_t records = 0;
        size_t cycles = 0;
    };

    void storeMeasurementCycle();
    bool deferWhilePaused();
    void endStorePass();
    Batch takeBatch();
    BatchResult storeBatch(const Batch &batch);
    bool writeAgain(BatchResult result, void (ZOVA2_DB_DATA::*releasePass)(), QTimer *retryTimer);
    void sendPendingLiveData(const Batch &batch);
    bool sendLiveDataOnce(ZOVA2Measurement *record);
    void sendLiveData(const ZOVA2Measurement &measurement);
    const QString &storedFlags(const ZOVA2Measurement &record, QString *utcFlags) const;
    bool isDuplicate(const ZOVA2Measurement &record, const QString &flags);
    WriteResult writeMeasurement(ZOVA2SqliteStatement &insert, const ZOVA2Measurement &record,
                                 const QString &flags);
    void dequeueBatch(const Batch &batch);
    bool queueHoldsMarker();
    void eraseMeasurement(ZOVA2Measurement *record);
    void releasePass();
    Dropped limitMeasurements();

    BatchResult storeIOEventBatch();
    bool ioEventsQueued();
    ZOVA2IOEvent *ioEventForPass(size_t index);
    void dequeueIOEvents(size_t count);
    void eraseIOEvent(ZOVA2IOEvent *event);
    WriteResult writeIOEvent(ZOVA2SqliteStatement &insert, const ZOVA2IOEvent &event);
    void releaseIOEventPass();
    size_t limitIOEvents();

    bool isPaused();
    bool beginBatch(ZOVA2SqliteStatement &insert, const QString &sql, const QString &caller,
                    BatchResult *next);
    BatchResult commitBatch(const QString &caller);
    BatchResult abandonBatch(ZOVA2SqliteStatement &insert, WriteResult result);
    void closeIfStale(const QSqlError &error);
    WriteResult failedWrite(const QSqlError &error, const QString &caller);
    WriteResult refuseNulText(const QString &caller);
    void logFault(const QString &message, const QSqlError &error);
    void noteWriteBlocked(const QSqlError &error);
    void setWriteBlocker(const QString &reason);
    void reportDropped(const Dropped &measurements);
    void reportDropped(size_t events);
    void logDropped(size_t records, const QString &what);
    bool startTransaction(QSqlError *error);
    bool commitTransaction(QSqlError *error);
    void rollbackTransaction();
    bool isRetryable(const QSqlError &error);
    bool sleepBeforeRetry();

    std::unique_ptr<ZOVA2DataPartitions> m_partitions;
    const bool m_utcTimeStamps;
    bool m_paused = false;
    int m_pauseNesting = 0;
    int m_pausedCycles = 0;
    QString m_writeBlocker; // why nothing is written at the moment; empty while writes succeed
    QMutex m_stateMutex{QMutex::Recursive};
    QMutex m_ioEventMutex{QMutex::Recursive};
    std::deque<std::unique_ptr<ZOVA2IOEvent>> m_ioEventQueue;
    size_t m_eventsInPass = 0; // head events the I/O store pass is using; not dropped under it
    QMutex m_measurementMutex{QMutex::Recursive};
    std::deque<MeasurementEntry> m_measurementQueue;
    size_t m_recordsHeld = 0;   // records in m_measurementQueue, markers not counted
    size_t m_entriesInPass = 0; // head entries the measurement store pass is using
    QTimer *m_repeatTimer = nullptr;
    std::unique_ptr<QTimer> m_ioRetryTimer;
    std::atomic<int> m_retryIntervalMs{1000};
    std::atomic<int> m_queueLimit{kDefaultQueueLimit};
    int m_failedAttempts = 0; // write attempts failed in a row; worker thread only
    // The meter's part of the live data texts, under m_measurementMutex.
    quint32 m_liveDataZnr = 0;
    QString m_liveDataPrefix;
    QString m_liveDataCategory;
};

#endif // ZOVA2_DB_DATA_H
