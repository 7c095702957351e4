#include "zova2_db_data.h"

#include "zova2datapartitions.h"
#include "zova2ioevent.h"
#include "zova2measurement.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>

#include <algorithm>

namespace {
const QChar kSeparator(0x00AE);
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");
const QString kStoreCaller = QStringLiteral("ZOVA2_DB_DATA::onConcludeMeasurementCycle");
const QString kIOEventCaller = QStringLiteral("ZOVA2_DB_DATA::storeIOEvent");
// SQLite's primary result codes; the low byte of an extended code is its primary code.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kStopWaitMs = 5000;
constexpr qint64 kSleepSliceMs = 50;

QString errorArgs(const QString &text, const QSqlError &error)
{
    return text.arg(static_cast<int>(error.type())).arg(error.text());
}

/* The first letter of the n-th part (1-based) of a split flags text; NUL when there is none. */
QChar storedPart(const QStringList &parts, int n)
{
    return parts.size() >= n ? parts.at(n - 1).at(0) : QChar();
}
} // namespace

ZOVA2_DB_DATA::ZOVA2_DB_DATA(bool utc)
    : QThread(nullptr), Logable(QStringLiteral("zova2"), QStringLiteral("DB_DATA")), m_utcTimeStamps(utc)
{
    moveToThread(this);
}

ZOVA2_DB_DATA::~ZOVA2_DB_DATA() = default;

void ZOVA2_DB_DATA::startThread()
{
    start(QThread::NormalPriority);
}

void ZOVA2_DB_DATA::stopThread()
{
    // The interruption also ends a retry loop that waits for a busy database.
    requestInterruption();
    quit();
    if (wait(kStopWaitMs))
        return;
    terminate();
    wait();
}

void ZOVA2_DB_DATA::run()
{
    logStartup(QStringLiteral("ZOVA2_DB_DATA::run : db-data worker thread started!"));
    m_partitions = std::make_unique<ZOVA2DataPartitions>();
    if (!m_partitions->init()) {
        logError(QStringLiteral("ZOVA2_DB_DATA::run : initialization of data database failed!"));
        m_partitions.reset();
        return;
    }
    m_ioRetryTimer = std::make_unique<QTimer>();
    m_ioRetryTimer->setSingleShot(true);
    connect(m_ioRetryTimer.get(), &QTimer::timeout, this, &ZOVA2_DB_DATA::onStoreIOEvent);
    connect(this, &ZOVA2_DB_DATA::sigConcludeMeasurementCycle, this,
            &ZOVA2_DB_DATA::onConcludeMeasurementCycle);
    connect(this, &ZOVA2_DB_DATA::sigStoreIOEvent, this, &ZOVA2_DB_DATA::onStoreIOEvent);
    logUser(QStringLiteral("ZOVA2_DB_DATA::run : Data database initialized!"));

    exec();

    delete m_repeatTimer;
    m_repeatTimer = nullptr;
    m_ioRetryTimer.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_partitions.reset();
}

void ZOVA2_DB_DATA::enqueueMeasurement(const ZOVA2Measurement &measurement)
{
    QMutexLocker locker(&m_measurementMutex);
    m_measurementQueue.push_back(std::make_unique<ZOVA2Measurement>(measurement));
}

void ZOVA2_DB_DATA::enqueueEventMeasurement(const ZOVA2Measurement &measurement)
{
    QMutexLocker locker(&m_measurementMutex);
    const bool wasEmpty = m_measurementQueue.empty();
    m_measurementQueue.push_back(std::make_unique<ZOVA2Measurement>(measurement));
    if (wasEmpty)
        emit sigConcludeMeasurementCycle();
}

void ZOVA2_DB_DATA::concludeMeasurementCycle()
{
    {
        QMutexLocker locker(&m_measurementMutex);
        m_measurementQueue.push_back(nullptr);
    }
    emit sigConcludeMeasurementCycle();
}

void ZOVA2_DB_DATA::enqueueIOEvent(const QString &type, const QString &address, const QString &valueStr,
                                   const QString &origin, quint32 hand, const QDateTime &time)
{
    const QDateTime stamp = m_utcTimeStamps ? time.toUTC() : time;
    {
        QMutexLocker locker(&m_ioEventMutex);
        m_ioEventQueue.push_back(std::make_unique<ZOVA2IOEvent>(type, address, valueStr, origin,
                                                                stamp.toString(kTimeFormat), hand));
    }
    emit sigStoreIOEvent();
}

QString ZOVA2_DB_DATA::quoteSqlText(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

void ZOVA2_DB_DATA::onPauseStore(QString connection_uuid)
{
    {
        QMutexLocker locker(&m_stateMutex);
        if (m_pauseNesting == 0)
            m_paused = true;
        ++m_pauseNesting;
    }
    m_partitions->database().close();
    emit sigAcknowledgePauseStore(connection_uuid);
}

void ZOVA2_DB_DATA::onResumeStore(QString connection_uuid)
{
    int deferredCycles = -1;
    {
        QMutexLocker locker(&m_stateMutex);
        if (m_pauseNesting == 1) {
            deferredCycles = m_pausedCycles;
            m_paused = false;
            m_pauseNesting = 0;
            m_pausedCycles = 0;
            if (!m_partitions->database().open())
                logError(QStringLiteral(
                    "ZOVA2_DB_DATA::onResumeStore, Error: could not reopen database partition"));
        } else if (m_pauseNesting > 1) {
            --m_pauseNesting;
        }
    }
    if (deferredCycles >= 0) {
        for (int i = 0; i < deferredCycles; ++i)
            emit sigConcludeMeasurementCycle();
        if (ioEventAt(0))
            emit sigStoreIOEvent();
    }
    emit sigAcknowledgeResumeStore(connection_uuid);
}

void ZOVA2_DB_DATA::onNewMessageToGuiClient(QString gui_data, QString gui_data_part2, QString dpDbId,
                                            QString connection_uuid)
{
    QString text = gui_data;
    const int dpid = dpDbId.toInt(); // a text that is not a number reads as 0
    if (dpid >= 0) {
        const ZOVA2StoredMeasurement stored = m_partitions->saveMeasurement(static_cast<quint32>(dpid));
        for (const QString &field : {stored.sampleTime, stored.flags, stored.value}) {
            if (!field.isEmpty())
                text += kSeparator + field;
        }
    }
    text += gui_data_part2;
    emit sigNewDataToGUIClient(text, connection_uuid);
}

void ZOVA2_DB_DATA::onConcludeMeasurementCycle()
{
    logDebug(QStringLiteral("ZOVA2_DB_DATA::onConcludeMeasurementCycle, reached"));
    {
        QMutexLocker locker(&m_stateMutex);
        if (m_paused) {
            ++m_pausedCycles;
            return;
        }
    }
    QMutexLocker locker(&m_measurementMutex);
    bool sent = false;
    for (const MeasurementEntry &entry : m_measurementQueue) {
        if (!entry) {
            if (sent)
                break;
            continue;
        }
        sent = sendPendingLiveData(entry.get()) || sent;
    }
    if (m_repeatTimer)
        return;
    m_repeatTimer = new QTimer;
    m_repeatTimer->setSingleShot(true);
    connect(m_repeatTimer, &QTimer::timeout, this, &ZOVA2_DB_DATA::storeMeasurementCycle);
    m_repeatTimer->start(0);
}

/* Runs from m_repeatTimer; writes every complete cycle in the queue, one transaction each. */
void ZOVA2_DB_DATA::storeMeasurementCycle()
{
    if (deferWhilePaused())
        return;
    for (;;) {
        const Batch batch = takeBatch();
        if (batch.records.empty())
            break;
        const BatchResult result = storeBatch(batch);
        if (result == BatchResult::Stopped)
            return;
        if (result == BatchResult::RetryLater) {
            m_repeatTimer->start(m_retryIntervalMs);
            return;
        }
        if (result == BatchResult::Restart)
            continue;
        dequeueBatch(batch);
        m_partitions->checkAndRotateDb();
        if (!queueHoldsMarker())
            break;
    }
    endStorePass();
}

/* A pass that falls due while paused is counted like a conclusion, so the resume runs it again. */
bool ZOVA2_DB_DATA::deferWhilePaused()
{
    {
        QMutexLocker locker(&m_stateMutex);
        if (!m_paused)
            return false;
        ++m_pausedCycles;
    }
    logDebug(
        QStringLiteral("ZOVA2_DB_DATA::onConcludeMeasurementCycle, storage paused, store pass deferred"));
    endStorePass();
    return true;
}

/* The pass runs inside the timer's own expiry, so the timer is released after it returns. */
void ZOVA2_DB_DATA::endStorePass()
{
    if (!m_repeatTimer)
        return;
    logDebug(QStringLiteral("ZOVA2_DB_DATA::onConcludeMeasurementCycle, delete repeat_timer"));
    m_repeatTimer->deleteLater();
    m_repeatTimer = nullptr;
}

ZOVA2_DB_DATA::Batch ZOVA2_DB_DATA::takeBatch()
{
    QMutexLocker locker(&m_measurementMutex);
    while (!m_measurementQueue.empty() && !m_measurementQueue.front())
        m_measurementQueue.pop_front();
    Batch batch;
    for (const MeasurementEntry &entry : m_measurementQueue) {
        if (!entry) {
            batch.endsAtMarker = true;
            break;
        }
        batch.records.push_back(entry.get());
    }
    return batch;
}

/*
 * Any failed write rolls the transaction back, because SQLite may already have cancelled it: a
 * refused record leaves the queue and the batch is written again without it; a busy database is
 * waited for, then the batch is written again.
 */
ZOVA2_DB_DATA::BatchResult ZOVA2_DB_DATA::storeBatch(const Batch &batch)
{
    QSqlError error;
    if (!startTransaction(&error)) {
        logDebug(errorArgs(
            kStoreCaller + QStringLiteral(", will retry database transaction after error (%1): %2"), error));
        return BatchResult::RetryLater;
    }
    for (ZOVA2Measurement *record : batch.records) {
        sendPendingLiveData(record);
        ZOVA2Measurement copy(*record);
        if (m_utcTimeStamps && (copy.getFlag(1) == QLatin1Char('S') || copy.getFlag(1) == QLatin1Char('W')))
            copy.setFlag(1, QLatin1Char('T'));
        if (isDuplicate(copy))
            continue;
        const WriteResult result = writeStatement(insertStatement(copy), kStoreCaller);
        if (result == WriteResult::Written)
            continue;
        rollbackTransaction();
        if (result == WriteResult::Dropped) {
            eraseMeasurement(record);
            return BatchResult::Restart;
        }
        return sleepBeforeRetry() ? BatchResult::Restart : BatchResult::Stopped;
    }
    if (commitTransaction(&error))
        return BatchResult::Committed;
    if (isRetryable(error))
        logDebug(errorArgs(kStoreCaller + QStringLiteral(", will retry database commit after error (%1): %2"),
                           error));
    else
        logError(errorArgs(kStoreCaller + QStringLiteral(", Error: cannot execute database commit (%1): %2"),
                           error));
    rollbackTransaction();
    return BatchResult::RetryLater;
}

bool ZOVA2_DB_DATA::sendPendingLiveData(ZOVA2Measurement *record)
{
    QMutexLocker locker(&m_measurementMutex);
    if (record->isLiveDataSent())
        return false;
    record->setLiveDataSent(true);
    sendLiveData(*record);
    return true;
}

void ZOVA2_DB_DATA::sendLiveData(const ZOVA2Measurement &measurement)
{
    const QString znr = QString::number(measurement.getZnr());
    QStringList fields = {QStringLiteral("datapoints"),
                          QStringLiteral("livedata"),
                          znr,
                          QString::number(measurement.getDpId()),
                          measurement.getSampleTime(),
                          measurement.getFlags(),
                          measurement.getValue()};
    if (!measurement.getReason().isEmpty())
        fields.append(measurement.getReason());
    emit sigNewLiveDataToGUIIoClients(fields.join(kSeparator),
                                      QStringLiteral("datapoints") + kSeparator + znr);
}

bool ZOVA2_DB_DATA::isDuplicate(const ZOVA2Measurement &copy)
{
    if (!copy.getDiscardIfSameTime() && !copy.getDiscardIfSameValue())
        return false;
    const ZOVA2StoredMeasurement stored = m_partitions->saveMeasurement(copy.getDpId());
    QStringList parts = stored.flags.split(QLatin1Char(';'));
    parts.removeAll(QString());
    const bool fullFlags = parts.size() >= 8;
    const auto letter = [&](int position) { return copy.getFlag(position); };

    if (copy.getDiscardIfSameTime() && !stored.sampleTime.isEmpty() &&
        stored.sampleTime == copy.getSampleTime() && fullFlags && storedPart(parts, 1) == letter(1) &&
        storedPart(parts, 2) == letter(2) &&
        (storedPart(parts, 4) != QLatin1Char('U') || letter(4) == QLatin1Char('U')) &&
        (letter(7) != QLatin1Char('L') || storedPart(parts, 7) == QLatin1Char('L'))) {
        logDebug(QStringLiteral(
                     "ZOVA2_DB_DATA::onConcludeMeasurementCycle, will discard measurement with dpid %1, "
                     "timestamp %2 and flags %3 which is already in database")
                     .arg(copy.getDpId())
                     .arg(stored.sampleTime, copy.getFlags()));
        return true;
    }
    if (copy.getDiscardIfSameValue() && stored.value == copy.getValue() && fullFlags &&
        storedPart(parts, 4) == letter(4) && storedPart(parts, 6) == letter(6) &&
        storedPart(parts, 8) == letter(8)) {
        logDebug(QStringLiteral(
                     "ZOVA2_DB_DATA::onConcludeMeasurementCycle, will discard measurement with dpid %1, "
                     "value %2 and flags %3 which is already in database")
                     .arg(copy.getDpId())
                     .arg(stored.value, copy.getFlags()));
        return true;
    }
    return false;
}

QString ZOVA2_DB_DATA::insertStatement(const ZOVA2Measurement &copy) const
{
    const QStringList values = {quoteSqlText(QString::number(copy.getDpId())),
                                quoteSqlText(copy.getSampleTime()), quoteSqlText(copy.getValue()),
                                quoteSqlText(copy.getFlags()), quoteSqlText(copy.getReason())};
    return QStringLiteral("INSERT INTO Measurements (dpid,sampletime,value,flags,reason) VALUES (") +
           values.join(QLatin1Char(',')) + QStringLiteral(");");
}

void ZOVA2_DB_DATA::dequeueBatch(const Batch &batch)
{
    QMutexLocker locker(&m_measurementMutex);
    logDebug(QStringLiteral(
                 "ZOVA2_DB_DATA::onConcludeMeasurementCycle, commited data to database, size of queue: %1")
                 .arg(m_measurementQueue.size()));
    for (size_t i = 0; i < batch.records.size(); ++i)
        m_measurementQueue.pop_front();
    if (batch.endsAtMarker && !m_measurementQueue.empty() && !m_measurementQueue.front())
        m_measurementQueue.pop_front();
    logDebug(
        QStringLiteral("ZOVA2_DB_DATA::onConcludeMeasurementCycle, dequeued after commit, size of queue: %1")
            .arg(m_measurementQueue.size()));
}

bool ZOVA2_DB_DATA::queueHoldsMarker()
{
    QMutexLocker locker(&m_measurementMutex);
    const bool holds = std::any_of(m_measurementQueue.begin(), m_measurementQueue.end(),
                                   [](const MeasurementEntry &entry) { return !entry; });
    if (holds)
        logDebug(QStringLiteral(
                     "ZOVA2_DB_DATA::onConcludeMeasurementCycle, further complete cycle in queue, size of "
                     "queue: %1")
                     .arg(m_measurementQueue.size()));
    return holds;
}

void ZOVA2_DB_DATA::eraseMeasurement(ZOVA2Measurement *record)
{
    QMutexLocker locker(&m_measurementMutex);
    const auto it = std::find_if(m_measurementQueue.begin(), m_measurementQueue.end(),
                                 [record](const MeasurementEntry &entry) { return entry.get() == record; });
    if (it != m_measurementQueue.end())
        m_measurementQueue.erase(it);
}

void ZOVA2_DB_DATA::onStoreIOEvent()
{
    if (isPaused())
        return;
    for (;;) {
        const BatchResult result = storeIOEventBatch();
        if (result == BatchResult::Restart)
            continue;
        if (result == BatchResult::RetryLater)
            m_ioRetryTimer->start(m_retryIntervalMs);
        return;
    }
}

/* Every queued event, also those that arrive meanwhile, in one transaction; dequeued after COMMIT. */
ZOVA2_DB_DATA::BatchResult ZOVA2_DB_DATA::storeIOEventBatch()
{
    if (!ioEventAt(0))
        return BatchResult::Committed;
    QSqlError error;
    if (!startTransaction(&error)) {
        logDebug(errorArgs(kIOEventCaller +
                               QStringLiteral(", will retry database transaction after error (%1): %2"),
                           error));
        return BatchResult::RetryLater;
    }
    size_t handled = 0;
    for (ZOVA2IOEvent *event = ioEventAt(0); event; event = ioEventAt(handled)) {
        const WriteResult result = writeStatement(insertStatement(*event), kIOEventCaller);
        if (result == WriteResult::Written) {
            ++handled;
            continue;
        }
        rollbackTransaction();
        if (result == WriteResult::Dropped) {
            eraseIOEvent(event);
            return BatchResult::Restart;
        }
        return sleepBeforeRetry() ? BatchResult::Restart : BatchResult::Stopped;
    }
    if (!commitTransaction(&error)) {
        if (isRetryable(error))
            logDebug(errorArgs(
                kIOEventCaller + QStringLiteral(", will retry database commit after error (%1): %2"), error));
        else
            logError(errorArgs(
                kIOEventCaller + QStringLiteral(", Error: cannot execute database commit (%1): %2"), error));
        rollbackTransaction();
        return BatchResult::RetryLater;
    }
    dequeueIOEvents(handled);
    m_partitions->checkAndRotateDb();
    return BatchResult::Committed;
}

ZOVA2IOEvent *ZOVA2_DB_DATA::ioEventAt(size_t index)
{
    QMutexLocker locker(&m_ioEventMutex);
    return index < m_ioEventQueue.size() ? m_ioEventQueue.at(index).get() : nullptr;
}

void ZOVA2_DB_DATA::dequeueIOEvents(size_t count)
{
    QMutexLocker locker(&m_ioEventMutex);
    for (size_t i = 0; i < count; ++i)
        m_ioEventQueue.pop_front();
}

void ZOVA2_DB_DATA::eraseIOEvent(ZOVA2IOEvent *event)
{
    QMutexLocker locker(&m_ioEventMutex);
    const auto it =
        std::find_if(m_ioEventQueue.begin(), m_ioEventQueue.end(),
                     [event](const std::unique_ptr<ZOVA2IOEvent> &entry) { return entry.get() == event; });
    if (it != m_ioEventQueue.end())
        m_ioEventQueue.erase(it);
}

QString ZOVA2_DB_DATA::insertStatement(const ZOVA2IOEvent &event) const
{
    const QStringList values = {
        quoteSqlText(event.getType()),      quoteSqlText(event.getAddress()),
        quoteSqlText(event.getTimestamp()), quoteSqlText(event.getValueStr()),
        quoteSqlText(event.getOrigin()),    quoteSqlText(QString::number(event.getHand()))};
    return QStringLiteral("INSERT INTO ioevents (type,address,timestamp,valuestr,origin,hand) VALUES (") +
           values.join(QLatin1Char(',')) + QStringLiteral(");");
}

bool ZOVA2_DB_DATA::isPaused()
{
    QMutexLocker locker(&m_stateMutex);
    return m_paused;
}

ZOVA2_DB_DATA::WriteResult ZOVA2_DB_DATA::writeStatement(const QString &sql, const QString &caller)
{
    QSqlQuery query(m_partitions->database());
    if (query.prepare(sql) && query.exec())
        return WriteResult::Written;
    const QSqlError error = query.lastError();
    if (isRetryable(error)) {
        logDebug(
            errorArgs(caller + QStringLiteral(", will retry database query after error (%1): %2"), error));
        return WriteResult::Retry;
    }
    logError(errorArgs(caller + QStringLiteral(", Error: cannot execute database query (%1): %2"), error));
    return WriteResult::Dropped;
}

/* Opens the connection first when it is closed (after a pause or a failed rotation). */
bool ZOVA2_DB_DATA::startTransaction(QSqlError *error)
{
    QSqlDatabase &db = m_partitions->database();
    if (!db.isOpen() && !db.open()) {
        *error = db.lastError();
        return false;
    }
    QSqlQuery query(db);
    if (query.exec(QStringLiteral("BEGIN")))
        return true;
    *error = query.lastError();
    return false;
}

bool ZOVA2_DB_DATA::commitTransaction(QSqlError *error)
{
    QSqlQuery query(m_partitions->database());
    if (query.exec(QStringLiteral("COMMIT")))
        return true;
    *error = query.lastError();
    return false;
}

/* Its failure needs no handling: it fails only when SQLite has already cancelled the transaction. */
void ZOVA2_DB_DATA::rollbackTransaction()
{
    QSqlQuery query(m_partitions->database());
    query.exec(QStringLiteral("ROLLBACK"));
}

bool ZOVA2_DB_DATA::isRetryable(const QSqlError &error)
{
    if (!m_partitions->database().isOpen())
        return true;
    const int primaryCode = error.nativeErrorCode().toInt() & 0xff;
    return primaryCode == kSqliteBusy || primaryCode == kSqliteLocked;
}

/* False when the thread is asked to stop while it waits. */
bool ZOVA2_DB_DATA::sleepBeforeRetry()
{
    const QDeadlineTimer deadline(m_retryIntervalMs.load());
    while (!deadline.hasExpired()) {
        if (isInterruptionRequested())
            return false;
        QThread::msleep(static_cast<unsigned long>(std::min(deadline.remainingTime(), kSleepSliceMs)));
    }
    return !isInterruptionRequested();
}
