#include "zova2_db_data.h"

#include "zova2datapartitions.h"
#include "zova2ioevent.h"
#include "zova2measurement.h"
#include "zova2sqlitestatement.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringBuilder>
#include <QTimer>

#include <algorithm>
#include <array>
#include <charconv>

namespace {
const QChar kSeparator(0x00AE);
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");
const QString kStoreCaller = QStringLiteral("ZOVA2_DB_DATA::onConcludeMeasurementCycle");
const QString kIOEventCaller = QStringLiteral("ZOVA2_DB_DATA::storeIOEvent");
const QString kMeasurementInsert =
    QStringLiteral("INSERT INTO Measurements (dpid,sampletime,value,flags,reason) VALUES (?,?,?,?,?)");
const QString kIOEventInsert =
    QStringLiteral("INSERT INTO ioevents (type,address,timestamp,valuestr,origin,hand) VALUES (?,?,?,?,?,?)");
// SQLite's primary result codes; the low byte of an extended code is its primary code.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteReadOnly = 8;
constexpr int kSqliteIoError = 10;
constexpr int kSqliteFull = 13;
constexpr int kSqliteCantOpen = 14;
constexpr int kStopWaitMs = 5000;
constexpr qint64 kSleepSliceMs = 50;

QString errorArgs(const QString &text, const QSqlError &error)
{
    return text.arg(static_cast<int>(error.type())).arg(error.text());
}

int primaryCode(const QSqlError &error)
{
    return error.nativeErrorCode().toInt() & 0xff;
}

/* The first letter of the n-th part (1-based) of a split flags text; NUL when there is none. */
QChar storedPart(const QStringList &parts, int n)
{
    return parts.size() >= n ? parts.at(n - 1).at(0) : QChar();
}

/*
 * The letter of a flag position in a flags text: the text always holds the eight letters of
 * positions 1 to 8, one character each, joined by ";".
 */
QChar flagLetter(const QString &flags, int position)
{
    return flags.at(2 * (position - 1));
}

} // namespace

ZOVA2_DB_DATA::ZOVA2_DB_DATA(bool utc)
    : QThread(nullptr), Logable(QStringLiteral("zova2"), QStringLiteral("DB_DATA")), m_utcTimeStamps(utc)
{
    moveToThread(this);
    // Connected before the thread runs: what the controllers queue while the partitions are being
    // opened waits in the thread's event queue until its event loop takes it.
    connect(this, &ZOVA2_DB_DATA::sigConcludeMeasurementCycle, this,
            &ZOVA2_DB_DATA::onConcludeMeasurementCycle);
    connect(this, &ZOVA2_DB_DATA::sigStoreIOEvent, this, &ZOVA2_DB_DATA::onStoreIOEvent);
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
        setWriteBlocker(QStringLiteral("the data database could not be opened"));
        m_partitions.reset();
        return;
    }
    m_ioRetryTimer = std::make_unique<QTimer>();
    m_ioRetryTimer->setSingleShot(true);
    connect(m_ioRetryTimer.get(), &QTimer::timeout, this, &ZOVA2_DB_DATA::onStoreIOEvent);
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
    auto copy = std::make_unique<ZOVA2Measurement>(measurement);
    Dropped dropped;
    {
        QMutexLocker locker(&m_measurementMutex);
        m_measurementQueue.push_back(std::move(copy));
        ++m_recordsHeld;
        dropped = limitMeasurements();
    }
    reportDropped(dropped);
}

void ZOVA2_DB_DATA::enqueueEventMeasurement(const ZOVA2Measurement &measurement)
{
    auto copy = std::make_unique<ZOVA2Measurement>(measurement);
    Dropped dropped;
    {
        QMutexLocker locker(&m_measurementMutex);
        const bool wasEmpty = m_measurementQueue.empty();
        m_measurementQueue.push_back(std::move(copy));
        ++m_recordsHeld;
        dropped = limitMeasurements();
        if (wasEmpty)
            emit sigConcludeMeasurementCycle();
    }
    reportDropped(dropped);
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
    auto event =
        std::make_unique<ZOVA2IOEvent>(type, address, valueStr, origin, stamp.toString(kTimeFormat), hand);
    size_t dropped = 0;
    {
        QMutexLocker locker(&m_ioEventMutex);
        m_ioEventQueue.push_back(std::move(event));
        dropped = limitIOEvents();
    }
    reportDropped(dropped);
    emit sigStoreIOEvent();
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
    // The web interface may change the files while storage is paused.
    m_partitions->forgetNewestRows();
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
        if (ioEventsQueued())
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
        sent = sendLiveDataOnce(entry.get()) || sent;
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
        if (result != BatchResult::Committed) {
            if (writeAgain(result, &ZOVA2_DB_DATA::releasePass, m_repeatTimer))
                continue;
            return;
        }
        dequeueBatch(batch);
        m_partitions->checkAndRotateDb();
        if (!queueHoldsMarker())
            break;
    }
    endStorePass();
}

/*
 * After a batch that was not committed: true when the pass writes it again now (after the wait for
 * a busy database); false when the pass ends, the retry timer started or the thread stopping. The
 * pass lets go of its batch first, so that the queue limit may drop it meanwhile.
 */
bool ZOVA2_DB_DATA::writeAgain(BatchResult result, void (ZOVA2_DB_DATA::*releasePass)(), QTimer *retryTimer)
{
    if (result == BatchResult::Restart)
        return true;
    (this->*releasePass)();
    if (result == BatchResult::Busy)
        return sleepBeforeRetry();
    retryTimer->start(m_retryIntervalMs);
    return false;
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

/* The records up to the first marker; they stay in the queue, out of the limit's reach, until released. */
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
    m_entriesInPass = batch.records.size() + (batch.endsAtMarker ? 1 : 0);
    return batch;
}

/*
 * One transaction with the INSERT compiled once. Any failed write rolls the transaction back,
 * because SQLite may already have cancelled it: a refused record leaves the queue and the batch is
 * written again without it; a busy database is waited for, then the batch is written again.
 */
ZOVA2_DB_DATA::BatchResult ZOVA2_DB_DATA::storeBatch(const Batch &batch)
{
    ZOVA2SqliteStatement insert;
    BatchResult notStarted = BatchResult::RetryLater;
    if (!beginBatch(insert, kMeasurementInsert, kStoreCaller, &notStarted))
        return notStarted;
    sendPendingLiveData(batch);
    QString utcFlags;
    for (ZOVA2Measurement *record : batch.records) {
        const QString &flags = storedFlags(*record, &utcFlags);
        if (isDuplicate(*record, flags))
            continue;
        const WriteResult result = writeMeasurement(insert, *record, flags);
        if (result == WriteResult::Written) {
            m_partitions->noteStored(record->getDpId(), insert.lastInsertId());
            continue;
        }
        if (result == WriteResult::Dropped)
            eraseMeasurement(record);
        return abandonBatch(insert, result);
    }
    insert.finalize();
    return commitBatch(kStoreCaller);
}

/* Records that joined the batch after their conclusion had been handled (event-driven ones). */
void ZOVA2_DB_DATA::sendPendingLiveData(const Batch &batch)
{
    QMutexLocker locker(&m_measurementMutex);
    for (ZOVA2Measurement *record : batch.records)
        sendLiveDataOnce(record);
}

/* Under m_measurementMutex, which guards the sent mark. */
bool ZOVA2_DB_DATA::sendLiveDataOnce(ZOVA2Measurement *record)
{
    if (record->isLiveDataSent())
        return false;
    record->setLiveDataSent(true);
    sendLiveData(*record);
    return true;
}

void ZOVA2_DB_DATA::sendLiveData(const ZOVA2Measurement &measurement)
{
    // The records of a cycle come meter by meter: the meter's part is made once per meter.
    if (measurement.getZnr() != m_liveDataZnr || m_liveDataPrefix.isEmpty()) {
        m_liveDataZnr = measurement.getZnr();
        const QString znr = QString::number(m_liveDataZnr);
        m_liveDataCategory = QLatin1String("datapoints") % kSeparator % znr;
        m_liveDataPrefix = QLatin1String("datapoints") % kSeparator % QLatin1String("livedata") % kSeparator %
                           znr % kSeparator;
    }
    // The datapoint id is written in place: a text of its own would be one more allocation per row.
    std::array<char, 16> digits{};
    const std::to_chars_result end =
        std::to_chars(digits.data(), digits.data() + digits.size(), measurement.getDpId());
    const QLatin1String dpid(digits.data(), int(end.ptr - digits.data()));
    QString text = m_liveDataPrefix % dpid % kSeparator % measurement.getSampleTime() % kSeparator %
                   measurement.getFlags() % kSeparator % measurement.getValue();
    const QString &reason = measurement.getReason();
    if (!reason.isEmpty())
        text += kSeparator + reason;
    emit sigNewLiveDataToGUIIoClients(text, m_liveDataCategory);
}

/*
 * In UTC mode a position-1 letter S or W is stored as T; the queued record keeps its letters. The
 * rewritten text is built in *utcFlags, whose buffer serves the whole batch.
 */
const QString &ZOVA2_DB_DATA::storedFlags(const ZOVA2Measurement &record, QString *utcFlags) const
{
    const QString &flags = record.getFlags();
    const QChar first = flagLetter(flags, 1);
    if (!m_utcTimeStamps || (first != QLatin1Char('S') && first != QLatin1Char('W')))
        return flags;
    utcFlags->resize(0);
    utcFlags->append(flags);
    (*utcFlags)[0] = QLatin1Char('T');
    return *utcFlags;
}

bool ZOVA2_DB_DATA::isDuplicate(const ZOVA2Measurement &record, const QString &flags)
{
    if (!record.getDiscardIfSameTime() && !record.getDiscardIfSameValue())
        return false;
    const ZOVA2StoredMeasurement stored = m_partitions->saveMeasurement(record.getDpId());
    QStringList parts = stored.flags.split(QLatin1Char(';'));
    parts.removeAll(QString());
    const bool fullFlags = parts.size() >= 8;
    const auto letter = [&](int position) { return flagLetter(flags, position); };

    if (record.getDiscardIfSameTime() && !stored.sampleTime.isEmpty() &&
        stored.sampleTime == record.getSampleTime() && fullFlags && storedPart(parts, 1) == letter(1) &&
        storedPart(parts, 2) == letter(2) &&
        (storedPart(parts, 4) != QLatin1Char('U') || letter(4) == QLatin1Char('U')) &&
        (letter(7) != QLatin1Char('L') || storedPart(parts, 7) == QLatin1Char('L'))) {
        logDebug(QStringLiteral(
                     "ZOVA2_DB_DATA::onConcludeMeasurementCycle, will discard measurement with dpid %1, "
                     "timestamp %2 and flags %3 which is already in database")
                     .arg(record.getDpId())
                     .arg(stored.sampleTime, flags));
        return true;
    }
    if (record.getDiscardIfSameValue() && stored.value == record.getValue() && fullFlags &&
        storedPart(parts, 4) == letter(4) && storedPart(parts, 6) == letter(6) &&
        storedPart(parts, 8) == letter(8)) {
        logDebug(QStringLiteral(
                     "ZOVA2_DB_DATA::onConcludeMeasurementCycle, will discard measurement with dpid %1, "
                     "value %2 and flags %3 which is already in database")
                     .arg(record.getDpId())
                     .arg(stored.value, flags));
        return true;
    }
    return false;
}

ZOVA2_DB_DATA::WriteResult ZOVA2_DB_DATA::writeMeasurement(ZOVA2SqliteStatement &insert,
                                                           const ZOVA2Measurement &record,
                                                           const QString &flags)
{
    insert.bindNumber(1, record.getDpId());
    if (!insert.bindText(2, record.getSampleTime()) || !insert.bindText(3, record.getValue()) ||
        !insert.bindText(4, flags) || !insert.bindText(5, record.getReason()))
        return refuseNulText(kStoreCaller);
    return insert.run() ? WriteResult::Written : failedWrite(insert.error(), kStoreCaller);
}

void ZOVA2_DB_DATA::dequeueBatch(const Batch &batch)
{
    QMutexLocker locker(&m_measurementMutex);
    logDebug(QStringLiteral(
                 "ZOVA2_DB_DATA::onConcludeMeasurementCycle, commited data to database, size of queue: %1")
                 .arg(m_measurementQueue.size()));
    for (size_t i = 0; i < batch.records.size(); ++i)
        m_measurementQueue.pop_front();
    m_recordsHeld -= batch.records.size();
    if (batch.endsAtMarker && !m_measurementQueue.empty() && !m_measurementQueue.front())
        m_measurementQueue.pop_front();
    m_entriesInPass = 0;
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
    if (it != m_measurementQueue.end()) {
        m_measurementQueue.erase(it);
        --m_recordsHeld;
    }
    m_entriesInPass = 0;
}

/* The pass lets go of its batch, which the limit may now drop like any other cycle. */
void ZOVA2_DB_DATA::releasePass()
{
    Dropped dropped;
    {
        QMutexLocker locker(&m_measurementMutex);
        m_entriesInPass = 0;
        dropped = limitMeasurements();
    }
    reportDropped(dropped);
}

/*
 * Under m_measurementMutex. While more records are held than the limit allows, drops the oldest
 * concluded cycle that the store pass is not using, whole. Records that no conclusion has closed
 * yet (event-driven ones, a cycle still being handed over) go one by one from the oldest, and only
 * when no concluded cycle is left, not even the pass's own.
 */
ZOVA2_DB_DATA::Dropped ZOVA2_DB_DATA::limitMeasurements()
{
    Dropped dropped;
    const size_t limit = static_cast<size_t>(std::max(0, m_queueLimit.load()));
    const bool passHoldsCycle = m_entriesInPass > 0 && !m_measurementQueue.at(m_entriesInPass - 1);
    while (m_recordsHeld > limit) {
        const auto first = m_measurementQueue.begin() + static_cast<std::ptrdiff_t>(m_entriesInPass);
        const auto marker = std::find(first, m_measurementQueue.end(), nullptr);
        if (marker != m_measurementQueue.end()) {
            const auto records = static_cast<size_t>(marker - first);
            m_measurementQueue.erase(first, marker + 1);
            m_recordsHeld -= records;
            dropped.records += records;
            dropped.cycles += records > 0 ? 1 : 0;
            continue;
        }
        if (passHoldsCycle || first == m_measurementQueue.end())
            break;
        m_measurementQueue.erase(first);
        --m_recordsHeld;
        ++dropped.records;
    }
    return dropped;
}

void ZOVA2_DB_DATA::onStoreIOEvent()
{
    if (isPaused())
        return;
    for (;;) {
        const BatchResult result = storeIOEventBatch();
        if (result == BatchResult::Committed ||
            !writeAgain(result, &ZOVA2_DB_DATA::releaseIOEventPass, m_ioRetryTimer.get()))
            return;
    }
}

/* Every queued event, also those that arrive meanwhile, in one transaction; dequeued after COMMIT. */
ZOVA2_DB_DATA::BatchResult ZOVA2_DB_DATA::storeIOEventBatch()
{
    if (!ioEventsQueued())
        return BatchResult::Committed;
    ZOVA2SqliteStatement insert;
    BatchResult notStarted = BatchResult::RetryLater;
    if (!beginBatch(insert, kIOEventInsert, kIOEventCaller, &notStarted))
        return notStarted;
    size_t handled = 0;
    for (ZOVA2IOEvent *event = ioEventForPass(0); event; event = ioEventForPass(handled)) {
        const WriteResult result = writeIOEvent(insert, *event);
        if (result == WriteResult::Written) {
            ++handled;
            continue;
        }
        if (result == WriteResult::Dropped)
            eraseIOEvent(event);
        return abandonBatch(insert, result);
    }
    insert.finalize();
    const BatchResult result = commitBatch(kIOEventCaller);
    if (result != BatchResult::Committed)
        return result;
    dequeueIOEvents(handled);
    m_partitions->checkAndRotateDb();
    return BatchResult::Committed;
}

bool ZOVA2_DB_DATA::ioEventsQueued()
{
    QMutexLocker locker(&m_ioEventMutex);
    return !m_ioEventQueue.empty();
}

/* The event at index, kept out of the limit's reach with those before it until released. */
ZOVA2IOEvent *ZOVA2_DB_DATA::ioEventForPass(size_t index)
{
    QMutexLocker locker(&m_ioEventMutex);
    if (index >= m_ioEventQueue.size())
        return nullptr;
    m_eventsInPass = index + 1;
    return m_ioEventQueue.at(index).get();
}

void ZOVA2_DB_DATA::dequeueIOEvents(size_t count)
{
    QMutexLocker locker(&m_ioEventMutex);
    for (size_t i = 0; i < count; ++i)
        m_ioEventQueue.pop_front();
    m_eventsInPass = 0;
}

void ZOVA2_DB_DATA::eraseIOEvent(ZOVA2IOEvent *event)
{
    QMutexLocker locker(&m_ioEventMutex);
    const auto it =
        std::find_if(m_ioEventQueue.begin(), m_ioEventQueue.end(),
                     [event](const std::unique_ptr<ZOVA2IOEvent> &entry) { return entry.get() == event; });
    if (it != m_ioEventQueue.end())
        m_ioEventQueue.erase(it);
    m_eventsInPass = 0;
}

ZOVA2_DB_DATA::WriteResult ZOVA2_DB_DATA::writeIOEvent(ZOVA2SqliteStatement &insert,
                                                       const ZOVA2IOEvent &event)
{
    const QString type = event.getType();
    const QString address = event.getAddress();
    const QString timestamp = event.getTimestamp();
    const QString valueStr = event.getValueStr();
    const QString origin = event.getOrigin();
    if (!insert.bindText(1, type) || !insert.bindText(2, address) || !insert.bindText(3, timestamp) ||
        !insert.bindText(4, valueStr) || !insert.bindText(5, origin))
        return refuseNulText(kIOEventCaller);
    insert.bindNumber(6, event.getHand());
    return insert.run() ? WriteResult::Written : failedWrite(insert.error(), kIOEventCaller);
}

void ZOVA2_DB_DATA::releaseIOEventPass()
{
    size_t dropped = 0;
    {
        QMutexLocker locker(&m_ioEventMutex);
        m_eventsInPass = 0;
        dropped = limitIOEvents();
    }
    reportDropped(dropped);
}

/* Under m_ioEventMutex. Drops the oldest events the store pass is not using, down to the limit. */
size_t ZOVA2_DB_DATA::limitIOEvents()
{
    const size_t limit = static_cast<size_t>(std::max(0, m_queueLimit.load()));
    size_t dropped = 0;
    while (m_ioEventQueue.size() > limit && m_ioEventQueue.size() > m_eventsInPass) {
        m_ioEventQueue.erase(m_ioEventQueue.begin() + static_cast<std::ptrdiff_t>(m_eventsInPass));
        ++dropped;
    }
    return dropped;
}

bool ZOVA2_DB_DATA::isPaused()
{
    QMutexLocker locker(&m_stateMutex);
    return m_paused;
}

/*
 * BEGIN and compile the INSERT. False when the batch cannot start; then *next tells when to try
 * again (compiling reads the schema, so a locked database shows here first).
 */
bool ZOVA2_DB_DATA::beginBatch(ZOVA2SqliteStatement &insert, const QString &sql, const QString &caller,
                               BatchResult *next)
{
    QSqlError error;
    if (!startTransaction(&error)) {
        logDebug(errorArgs(caller + QStringLiteral(", will retry database transaction after error (%1): %2"),
                           error));
        noteWriteBlocked(error);
        *next = BatchResult::RetryLater;
        return false;
    }
    if (insert.prepare(m_partitions->database(), sql))
        return true;
    error = insert.error();
    rollbackTransaction();
    noteWriteBlocked(error);
    if (isRetryable(error)) {
        logDebug(
            errorArgs(caller + QStringLiteral(", will retry database query after error (%1): %2"), error));
        *next = BatchResult::Busy;
    } else {
        logFault(caller + QStringLiteral(", Error: cannot prepare database query (%1): %2"), error);
        *next = BatchResult::RetryLater;
    }
    return false;
}

ZOVA2_DB_DATA::BatchResult ZOVA2_DB_DATA::commitBatch(const QString &caller)
{
    QSqlError error;
    if (commitTransaction(&error)) {
        m_failedAttempts = 0;
        setWriteBlocker(QString());
        return BatchResult::Committed;
    }
    noteWriteBlocked(error);
    if (isRetryable(error))
        logDebug(
            errorArgs(caller + QStringLiteral(", will retry database commit after error (%1): %2"), error));
    else
        logFault(caller + QStringLiteral(", Error: cannot execute database commit (%1): %2"), error);
    rollbackTransaction();
    closeIfStale(error);
    return BatchResult::RetryLater;
}

/* After a failed write: rolls back and says what the pass does next. */
ZOVA2_DB_DATA::BatchResult ZOVA2_DB_DATA::abandonBatch(ZOVA2SqliteStatement &insert, WriteResult result)
{
    insert.finalize();
    rollbackTransaction();
    switch (result) {
    case WriteResult::Busy:
        return BatchResult::Busy;
    case WriteResult::Fault:
        closeIfStale(insert.error());
        return BatchResult::RetryLater;
    default:
        return BatchResult::Restart;
    }
}

/* A connection opened read-only stays so, and one that met an I/O error may point at a stale file. */
void ZOVA2_DB_DATA::closeIfStale(const QSqlError &error)
{
    const int code = primaryCode(error);
    if (code == kSqliteReadOnly || code == kSqliteIoError || code == kSqliteCantOpen)
        m_partitions->database().close();
}

ZOVA2_DB_DATA::WriteResult ZOVA2_DB_DATA::failedWrite(const QSqlError &error, const QString &caller)
{
    if (isRetryable(error)) {
        noteWriteBlocked(error);
        logDebug(
            errorArgs(caller + QStringLiteral(", will retry database query after error (%1): %2"), error));
        return WriteResult::Busy;
    }
    switch (primaryCode(error)) {
    case kSqliteReadOnly:
    case kSqliteIoError:
    case kSqliteFull:
    case kSqliteCantOpen:
        // The reason first: a drop that follows the error line must already name it.
        noteWriteBlocked(error);
        logFault(caller + QStringLiteral(", Error: database cannot be written, will retry (%1): %2"), error);
        return WriteResult::Fault;
    default:
        logError(
            errorArgs(caller + QStringLiteral(", Error: cannot execute database query (%1): %2"), error));
        return WriteResult::Dropped;
    }
}

/*
 * The text INSERT these rows were once written with ended its literal at a NUL character and was
 * refused; a bound value would keep it, so such a record is still refused.
 */
ZOVA2_DB_DATA::WriteResult ZOVA2_DB_DATA::refuseNulText(const QString &caller)
{
    logError(caller + QStringLiteral(", Error: cannot execute database query (%1): %2")
                          .arg(static_cast<int>(QSqlError::StatementError))
                          .arg(QStringLiteral("a value holds a NUL character")));
    return WriteResult::Dropped;
}

/* The first failure of a run at error level; while it lasts, at debug level every retry interval. */
void ZOVA2_DB_DATA::logFault(const QString &message, const QSqlError &error)
{
    if (m_failedAttempts++ == 0)
        logError(errorArgs(message, error));
    else
        logDebug(errorArgs(message, error));
}

void ZOVA2_DB_DATA::noteWriteBlocked(const QSqlError &error)
{
    setWriteBlocker(QStringLiteral("the database cannot be written: ") + error.text());
}

void ZOVA2_DB_DATA::setWriteBlocker(const QString &reason)
{
    QMutexLocker locker(&m_stateMutex);
    m_writeBlocker = reason;
}

/* The reports of the limit are made without a queue lock held: they take m_stateMutex. */
void ZOVA2_DB_DATA::reportDropped(const Dropped &measurements)
{
    if (measurements.records > 0)
        logDropped(measurements.records,
                   QStringLiteral("measurements (%1 whole cycles)").arg(measurements.cycles));
}

void ZOVA2_DB_DATA::reportDropped(size_t events)
{
    if (events > 0)
        logDropped(events, QStringLiteral("I/O events"));
}

void ZOVA2_DB_DATA::logDropped(size_t records, const QString &what)
{
    QString reason;
    {
        QMutexLocker locker(&m_stateMutex);
        reason = m_paused ? QStringLiteral("storage is paused") : m_writeBlocker;
    }
    if (reason.isEmpty())
        reason = QStringLiteral("records arrive faster than they are stored");
    logError(
        QStringLiteral("ZOVA2_DB_DATA::limitQueue, Error: queue limit of %1 records reached, dropped the "
                       "%2 oldest %3 because %4")
            .arg(m_queueLimit.load())
            .arg(records)
            .arg(what, reason));
}

/* Opens the connection first when it is closed (after a pause, a fault or a failed rotation). */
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
    if (!query.exec(QStringLiteral("COMMIT"))) {
        *error = query.lastError();
        return false;
    }
    m_partitions->keepNotedRows();
    return true;
}

/* Its failure needs no handling: it fails only when SQLite has already cancelled the transaction. */
void ZOVA2_DB_DATA::rollbackTransaction()
{
    QSqlQuery query(m_partitions->database());
    query.exec(QStringLiteral("ROLLBACK"));
    m_partitions->forgetNotedRows();
}

bool ZOVA2_DB_DATA::isRetryable(const QSqlError &error)
{
    if (!m_partitions->database().isOpen())
        return true;
    const int code = primaryCode(error);
    return code == kSqliteBusy || code == kSqliteLocked;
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
