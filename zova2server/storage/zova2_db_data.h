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
 * interval (the thread blocks meanwhile); any other error drops that one record. A batch leaves its
 * queue only after its COMMIT succeeded; a failed BEGIN or COMMIT keeps it queued and retries later.
 * While storage is paused the connection is closed and nothing is written.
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

    /* Queues a copy; the cycle is written after concludeMeasurementCycle(). */
    void enqueueMeasurement(const ZOVA2Measurement &measurement);
    /* Queues a copy of a measurement without a cycle; wakes the worker when the queue was empty. */
    void enqueueEventMeasurement(const ZOVA2Measurement &measurement);
    /* Ends the cycle of the measurements queued so far and wakes the worker. */
    void concludeMeasurementCycle();
    /* Queues an I/O event stamped with the time (in UTC when so configured) and wakes the worker. */
    void enqueueIOEvent(const QString &type, const QString &address, const QString &valueStr,
                        const QString &origin, quint32 hand, const QDateTime &time);

    /* The text as an SQL string literal: single quotes around, inner single quotes doubled. */
    static QString quoteSqlText(const QString &text);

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
    enum class WriteResult { Written, Dropped, Retry };
    enum class BatchResult { Committed, Restart, RetryLater, Stopped };

    void storeMeasurementCycle();
    bool deferWhilePaused();
    void endStorePass();
    Batch takeBatch();
    BatchResult storeBatch(const Batch &batch);
    bool sendPendingLiveData(ZOVA2Measurement *record);
    void sendLiveData(const ZOVA2Measurement &measurement);
    bool isDuplicate(const ZOVA2Measurement &copy);
    QString insertStatement(const ZOVA2Measurement &copy) const;
    void dequeueBatch(const Batch &batch);
    bool queueHoldsMarker();
    void eraseMeasurement(ZOVA2Measurement *record);

    BatchResult storeIOEventBatch();
    ZOVA2IOEvent *ioEventAt(size_t index);
    void dequeueIOEvents(size_t count);
    void eraseIOEvent(ZOVA2IOEvent *event);
    QString insertStatement(const ZOVA2IOEvent &event) const;

    bool isPaused();
    WriteResult writeStatement(const QString &sql, const QString &caller);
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
    QMutex m_stateMutex{QMutex::Recursive};
    QMutex m_ioEventMutex{QMutex::Recursive};
    std::deque<std::unique_ptr<ZOVA2IOEvent>> m_ioEventQueue;
    QMutex m_measurementMutex{QMutex::Recursive};
    std::deque<MeasurementEntry> m_measurementQueue;
    QTimer *m_repeatTimer = nullptr;
    std::unique_ptr<QTimer> m_ioRetryTimer;
    std::atomic<int> m_retryIntervalMs{1000};
};

#endif // ZOVA2_DB_DATA_H
