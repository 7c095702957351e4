/*
 * Keeps the measurement database open and splits it into numbered partition files, each a copy of
 * a template, or uses data_db_path as one file when that file exists. After opening,
 * checkAndRotateDb() starts a new partition once the current one outgrows its size and drops the
 * oldest. saveMeasurement() answers with the newest stored row of a datapoint. It keeps a map from
 * datapoint to that row's location, filled from recent rows, whole-file scans and per-partition
 * queries. noteStored() records rows written in an open transaction, and keepNotedRows() or
 * forgetNotedRows() then keeps or undoes those notes.
 */
#include "zova2datapartitions.h"

#include "zova2sqlitestatement.h"

#include "core/devicepath.h"
#include "core/localconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <functional>
#include <limits>

namespace {
const QString kConnectionName = QStringLiteral("zova_db_data");
// A second name, so an older partition can be open while the current connection stays open.
const QString kOldConnectionName = QStringLiteral("zova_db_old_data");
const QString kDriver = QStringLiteral("QSQLITE");
// SQLite waits up to 1000 ms for a lock before a statement fails as busy.
const QString kConnectOptions = QStringLiteral("QSQLITE_BUSY_TIMEOUT=1000");
const QString kCopyProgram = QStringLiteral("/bin/cp");
const QString kFirstPartitionSuffix = QStringLiteral("-0000000000");
// Numbers are zero-padded to this width, so sorting names also sorts partitions by number:
// "-0000000009" comes before "-0000000010".
constexpr int kPartitionDigits = 10;
constexpr qint64 kMiB = 1048576;
const QString kLatestQuery = QStringLiteral(
    "SELECT id,dpid,sampletime,flags,value FROM Measurements WHERE dpid = :dpid ORDER BY id DESC LIMIT 1");
const QString kRowByIdQuery =
    QStringLiteral("SELECT id,dpid,sampletime,flags,value FROM Measurements WHERE id = :id");
// In row-id order, so that the last row of a datapoint read is its newest.
const QString kNewestRowsScan = QStringLiteral("SELECT id,dpid FROM Measurements ORDER BY id");
/*
 * The newest rows of the current partition, where a datapoint written in the last sampling cycles
 * has its newest row: looking there costs at most about a hundredth of reading 1,000,000 rows.
 */
constexpr int kRecentRows = 10000;
// For example, with MAX(id) 1234567 only ids from 1224568 upward are searched; an empty table
// gives a NULL bound and no row.
const QString kRecentQuery =
    QStringLiteral("SELECT id,dpid,sampletime,flags,value FROM Measurements WHERE dpid = :dpid AND id > "
                   "(SELECT MAX(id) FROM Measurements) - :recent ORDER BY id DESC LIMIT 1");
const QString kRotateQueryError =
    QStringLiteral("ZOVA2_DB_DATA::checkAndRotateDb, Error: cannot execute database query: ");
const QString kRotateOpenError =
    QStringLiteral("ZOVA2_DB_DATA::checkAndRotateDb, Error: could not open new database partition");

/* 0 for a missing file; one stat call (the size check runs after every commit). */
qint64 fileSize(const QString &path)
{
    return QFileInfo(path).size();
}

ZOVA2StoredMeasurement storedFromRow(const QSqlQuery &query)
{
    // Columns 2 to 4 are sampletime, flags and value, without surrounding whitespace.
    return {query.value(2).toString().trimmed(), query.value(3).toString().trimmed(),
            query.value(4).toString().trimmed()};
}

/* Runs the prepared lookup on a connection; false when it cannot be executed. */
bool queryLatest(QSqlQuery &query, quint32 dpid)
{
    query.prepare(kLatestQuery);
    query.bindValue(QStringLiteral(":dpid"), dpid);
    return query.exec();
}

/* The row with that id when it still belongs to the datapoint; false otherwise. */
bool readRowById(const QSqlDatabase &db, qint64 id, quint32 dpid, ZOVA2StoredMeasurement *row)
{
    QSqlQuery query(db);
    query.prepare(kRowByIdQuery);
    query.bindValue(QStringLiteral(":id"), id);
    // A row with that id but another datapoint counts as gone, just like a missing one.
    if (!query.exec() || !query.next() || query.value(1).toLongLong() != dpid)
        return false;
    *row = storedFromRow(query);
    return true;
}

/* Runs work on the connection "zova_db_old_data" to path; false when the file is missing or does
 * not open. Opening a file that is not there would create an empty one in the data folder. */
bool withOldDatabase(const QString &path, const std::function<bool(const QSqlDatabase &)> &work)
{
    if (!QFileInfo::exists(path))
        return false;
    bool done = false;
    {
        // The handle lives in this block so none is left when removeDatabase runs below.
        QSqlDatabase oldDb = QSqlDatabase::addDatabase(kDriver, kOldConnectionName);
        oldDb.setConnectOptions(kConnectOptions);
        oldDb.setDatabaseName(path);
        done = oldDb.open() && work(oldDb);
        oldDb.close();
    }
    QSqlDatabase::removeDatabase(kOldConnectionName);
    return done;
}

} // namespace

ZOVA2DataPartitions::ZOVA2DataPartitions() : Logable(QStringLiteral("zova2"), QStringLiteral("DB_DATA")) {}

ZOVA2DataPartitions::~ZOVA2DataPartitions()
{
    // Nothing was added when init() never ran, so there is nothing to remove.
    if (!m_dataDb.isValid())
        return;
    m_dataDb.close();
    // The last handle is dropped first, as removeDatabase expects no handle to the connection
    // still in use.
    m_dataDb = QSqlDatabase();
    QSqlDatabase::removeDatabase(kConnectionName);
}

bool ZOVA2DataPartitions::init()
{
    // m_dataDb keeps this named connection until the destructor.
    m_dataDb = QSqlDatabase::addDatabase(kDriver, kConnectionName);
    m_dataDb.setConnectOptions(kConnectOptions);
    if (!openDataDatabase()) {
        logError(QStringLiteral("ZOVA2_DB_DATA: Error: connection with 'data' database failed!"));
        return false;
    }
    logUser(QStringLiteral("ZOVA2_DB_DATA::init : connected to database"));
    return true;
}

void ZOVA2DataPartitions::setCurrentFile(const QString &path)
{
    m_dataDb.setDatabaseName(path);
    // Only the name is set here; it takes effect with the next open().
    m_currentFile = rowFile(path);
}

int ZOVA2DataPartitions::rowFile(const QString &path)
{
    // File indices are never removed, so an index held in a RowLocation still names its path after
    // that partition is deleted.
    const int index = m_rowFiles.indexOf(path);
    if (index >= 0)
        return index;
    m_rowFiles.append(path);
    return m_rowFiles.size() - 1;
}

bool ZOVA2DataPartitions::openDataDatabase()
{
    const QString path = LocalConfig::getDataDbPath();
    // data_db_path is a file in its own right: one database is used, and no partition size or
    // count is read.
    if (QFileInfo(path).isFile()) {
        setCurrentFile(path);
        return m_dataDb.open();
    }
    m_partitions = listPartitions();
    if (m_partitions.isEmpty()) {
        // With no partitions, the first one is copied from the template as
        // "<data_db_path>-0000000000".
        if (!copyTemplate(path + kFirstPartitionSuffix)) {
            logError(QStringLiteral(
                "ZOVA2_DB_DATA::init, Error: could not copy template for first database partition"));
            return false;
        }
        m_partitions = listPartitions();
        if (m_partitions.isEmpty())
            return false;
    }
    // The list is sorted by number, so the last entry is the newest partition, which takes the
    // writes.
    setCurrentFile(partitionPath(m_partitions.last()));
    if (!m_dataDb.open())
        return false;
    m_partitionSize = LocalConfig::getDataDbPartitionSize();
    m_partitionCount = LocalConfig::getDataDbPartitions();
    // A partition that outgrew its size while the server was down is rotated right at start.
    checkAndRotateDb();
    return true;
}

/* Matches the whole file name of data_db_path, so a name with a dot finds its partitions too. */
QStringList ZOVA2DataPartitions::listPartitions() const
{
    const QFileInfo dataPath(LocalConfig::getDataDbPath());
    const QRegularExpression pattern(QStringLiteral("^%1-[0-9]{%2}$")
                                         .arg(QRegularExpression::escape(dataPath.fileName()))
                                         .arg(kPartitionDigits));
    QStringList names = QDir(dataPath.absolutePath()).entryList(QDir::Files);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const QString &name) { return !pattern.match(name).hasMatch(); }),
                names.end());
    std::sort(names.begin(), names.end());
    return names;
}

QString ZOVA2DataPartitions::partitionPath(const QString &name) const
{
    return QFileInfo(LocalConfig::getDataDbPath()).absolutePath() + QLatin1Char('/') + name;
}

bool ZOVA2DataPartitions::copyTemplate(const QString &target) const
{
    QProcess copy;
    // With "-a", cp keeps the template's file mode and times.
    copy.start(devicePath(kCopyProgram),
               {QStringLiteral("-a"), LocalConfig::getDataDbTemplatePath(), target});
    // Waits without a time limit; this thread blocks until cp ends.
    if (!copy.waitForFinished(-1))
        return false;
    return copy.exitStatus() == QProcess::NormalExit && copy.exitCode() == 0;
}

void ZOVA2DataPartitions::checkAndRotateDb()
{
    // A size of zero or less turns rotation off.
    if (m_partitionSize <= 0)
        return;
    const QString current = m_dataDb.databaseName();
    const qint64 bytes = fileSize(current) + fileSize(current + QStringLiteral("-wal")) +
                         fileSize(current + QStringLiteral("-shm"));
    // Whole MiB are compared. For a limit of 100, 101 MiB (105906176 bytes) rotates, while 100.9
    // MiB rounds down to 100 and does not.
    if (bytes / kMiB <= m_partitionSize)
        return;
    // For example, "data.db-0000000041" becomes "data.db-0000000042", padded again to ten digits
    // below.
    const quint64 nextNumber = current.right(kPartitionDigits).toULongLong() + 1;
    quint64 maxMeasurementId = 0;
    quint64 maxEventId = 0;
    // Without both maxima the new partition would restart the ids; try again at the next check.
    if (!readMaxId(QStringLiteral("Measurements"), &maxMeasurementId) ||
        !readMaxId(QStringLiteral("ioevents"), &maxEventId))
        return;
    // The connection is closed before the copy, and reopened on the old file if the copy fails.
    m_dataDb.close();
    const QString next = current.left(current.size() - kPartitionDigits) +
                         QStringLiteral("%1").arg(nextNumber, kPartitionDigits, 10, QLatin1Char('0'));
    if (!copyTemplate(next)) {
        logError(
            QStringLiteral("ZOVA2_DB_DATA::checkAndRotateDb, Error: could not copy template for new database "
                           "partition"));
        if (!m_dataDb.open())
            logError(kRotateOpenError);
        return;
    }
    // Trims the list to m_partitionCount before the new partition is added, so that many older
    // partitions stay beside it.
    removeOldPartitions();
    m_partitions.append(QFileInfo(next).fileName());
    setCurrentFile(next);
    if (!m_dataDb.open()) {
        logError(kRotateOpenError);
        return;
    }
    // The maxima were read before the close, because the new file starts from the template.
    carrySequences(maxMeasurementId, maxEventId);
}

bool ZOVA2DataPartitions::readMaxId(const QString &table, quint64 *maxId)
{
    QSqlQuery query(m_dataDb);
    if (!query.prepare(QStringLiteral("SELECT MAX(id) FROM ") + table) || !query.exec() || !query.next()) {
        logError(kRotateQueryError + query.lastError().text());
        return false;
    }
    const QVariant value = query.value(0);
    // An empty table has a NULL maximum, taken as 0.
    if (value.isNull()) {
        *maxId = 0;
        return true;
    }
    bool ok = false;
    *maxId = value.toULongLong(&ok);
    if (!ok)
        logError(kRotateQueryError + QStringLiteral("MAX(id) of %1 is not a number").arg(table));
    return ok;
}

void ZOVA2DataPartitions::removeOldPartitions()
{
    static const char *const kSideSuffixes[] = {"", "-wal", "-shm", "-journal"};
    // Removes oldest first, since the list is sorted by number; side files go too, and a missing
    // one is simply not removed.
    while (m_partitions.size() > m_partitionCount) {
        const QString path = partitionPath(m_partitions.takeFirst());
        for (const char *suffix : kSideSuffixes)
            QFile::remove(path + QLatin1String(suffix));
        // Cached locations in the deleted file would point at rows that can no longer be read.
        forgetRowsOf(path);
        logDebug(
            QStringLiteral("ZOVA2_DB_DATA::checkAndRotateDb, removed old database partition %1").arg(path));
    }
}

void ZOVA2DataPartitions::carrySequences(quint64 maxMeasurementId, quint64 maxEventId)
{
    // The old entries are deleted first, so the insert cannot clash with a row the template
    // already has.
    runSequenceStatement(
        QStringLiteral("DELETE FROM SQLITE_SEQUENCE WHERE name = 'Measurements' OR name = 'ioevents'"));
    // Each seq is one past the old maximum, so AUTOINCREMENT ids in the new partition stay above
    // all ids of the one before.
    runSequenceStatement(QStringLiteral("INSERT INTO SQLITE_SEQUENCE (name,seq) VALUES ('ioevents',%1),"
                                        "('Measurements',%2)")
                             .arg(maxEventId + 1)
                             .arg(maxMeasurementId + 1));
}

void ZOVA2DataPartitions::runSequenceStatement(const QString &sql)
{
    QSqlQuery query(m_dataDb);
    if (!query.prepare(sql) || !query.exec())
        logError(kRotateQueryError + query.lastError().text());
}

// Answers from the map when the datapoint is there. Otherwise it tries the newest 10000 rows of
// the current partition, then whole-file scans, then per-partition queries. An empty result means
// no row, or a lookup that failed.
ZOVA2StoredMeasurement ZOVA2DataPartitions::saveMeasurement(quint32 dpid)
{
    auto known = m_newestRows.constFind(dpid);
    if (known == m_newestRows.constEnd()) {
        ZOVA2StoredMeasurement recent;
        switch (findRecentRow(dpid, &recent)) {
        case Lookup::Known:
            return recent;
        case Lookup::Failed:
            return {};
        case Lookup::Uncertain:
            break;
        }
        switch (learnNewestRows(dpid)) {
        case Lookup::Known:
            // The insertions while learning can move hash entries, so the iterator is looked up
            // again.
            known = m_newestRows.constFind(dpid);
            break;
        case Lookup::Failed:
            return {};
        case Lookup::Uncertain:
            return searchPartitions(dpid);
        }
    }
    // The datapoint is known to have no stored row.
    if (!known->exists)
        return {};
    ZOVA2StoredMeasurement row;
    if (readKnownRow(*known, dpid, &row))
        return row;
    // The cached row is gone or cannot be read; the search stores a fresh location.
    return searchPartitions(dpid);
}

void ZOVA2DataPartitions::noteStored(quint32 dpid, qint64 id)
{
    // Rows are written to the current partition only.
    const RowLocation row{id, m_currentFile, true};
    const auto known = m_newestRows.find(dpid);
    if (known == m_newestRows.end()) {
        // The entry did not exist before, so undoing it means removing it again.
        m_notedRows.push_back({dpid, false, {}});
        m_newestRows.insert(dpid, row);
        return;
    }
    // The entry being replaced is kept so forgetNotedRows() can put it back.
    m_notedRows.push_back({dpid, true, *known});
    *known = row;
}

void ZOVA2DataPartitions::keepNotedRows()
{
    m_notedRows.clear();
}

/*
 * A datapoint whose first noted row goes may have older rows that a partition learnt during the
 * transaction passed over, since the noted row was newer: such a partition must be learnt again.
 */
void ZOVA2DataPartitions::forgetNotedRows()
{
    // Walks newest to oldest, so a datapoint noted twice ends up with the entry it had before its
    // first note.
    for (auto noted = m_notedRows.rbegin(); noted != m_notedRows.rend(); ++noted) {
        if (noted->wasKnown) {
            m_newestRows.insert(noted->dpid, noted->before);
            continue;
        }
        m_newestRows.remove(noted->dpid);
        m_learntFiles.clear();
    }
    m_notedRows.clear();
}

void ZOVA2DataPartitions::forgetNewestRows()
{
    m_newestRows.clear();
    m_notedRows.clear();
    m_learntFiles.clear();
}

/* False when the row is not there any more or cannot be read: the partitions are searched then. */
bool ZOVA2DataPartitions::readKnownRow(const RowLocation &location, quint32 dpid, ZOVA2StoredMeasurement *row)
{
    // The current partition is read on the open connection; an older one is opened only for this
    // one read.
    if (location.file == m_currentFile)
        return readRowById(m_dataDb, location.id, dpid, row);
    return withOldDatabase(m_rowFiles.at(location.file),
                           [&](const QSqlDatabase &db) { return readRowById(db, location.id, dpid, row); });
}

/*
 * A datapoint written lately has its newest row among the newest rows of the current partition:
 * found there, it is remembered. Not worth asking once the partition is learnt.
 */
ZOVA2DataPartitions::Lookup ZOVA2DataPartitions::findRecentRow(quint32 dpid, ZOVA2StoredMeasurement *row)
{
    // Once the current file is scanned, any datapoint with a row there is in the map, so a miss
    // here is not new.
    if (m_learntFiles.contains(m_currentFile))
        return Lookup::Uncertain;
    QSqlQuery query(m_dataDb);
    query.prepare(kRecentQuery);
    query.bindValue(QStringLiteral(":dpid"), dpid);
    query.bindValue(QStringLiteral(":recent"), kRecentRows);
    if (!query.exec()) {
        logLookupError(QString(), query.lastError());
        return Lookup::Failed;
    }
    // No row among the recent ones; older rows or partitions may still hold one.
    if (!query.next())
        return Lookup::Uncertain;
    m_newestRows.insert(dpid, {query.value(0).toLongLong(), m_currentFile, true});
    *row = storedFromRow(query);
    return Lookup::Known;
}

/* Learns the files not learnt yet, the current one first, until one holds the datapoint. */
ZOVA2DataPartitions::Lookup ZOVA2DataPartitions::learnNewestRows(quint32 dpid)
{
    if (!m_learntFiles.contains(m_currentFile) && !learnRows(m_dataDb, m_currentFile, QString()))
        return Lookup::Failed;
    // Starts one below the last entry, since the last is the current partition, and stops at the
    // first file that holds the datapoint.
    for (int i = m_partitions.size() - 2; i >= 0 && !m_newestRows.contains(dpid); --i) {
        const QString path = partitionPath(m_partitions.at(i));
        const int file = rowFile(path);
        // A partition that cannot be scanned makes the answer uncertain, and the caller falls back
        // to per-partition queries.
        if (!m_learntFiles.contains(file) && !learnOlderFile(path, file, dpid))
            return Lookup::Uncertain;
    }
    // Every partition was scanned without a row for dpid, so the datapoint is stored with a
    // default location, checked through exists on the next call.
    if (!m_newestRows.contains(dpid))
        m_newestRows.insert(dpid, RowLocation());
    return Lookup::Known;
}

bool ZOVA2DataPartitions::learnOlderFile(const QString &path, int file, quint32 dpid)
{
    logDebug(QStringLiteral("ZOVA2_DB_DATA::saveMeasurement, will check old database '%1' for measurement "
                            "with dpid %2")
                 .arg(path)
                 .arg(dpid));
    return withOldDatabase(path, [&](const QSqlDatabase &db) { return learnRows(db, file, path); });
}

/*
 * One pass over the rows of the file: the newest row of each datapoint found is remembered unless a
 * newer one is known already. A row whose datapoint is not an unsigned 32-bit integer belongs to
 * no datapoint that can be asked for.
 */
bool ZOVA2DataPartitions::learnRows(const QSqlDatabase &db, int file, const QString &oldPath)
{
    ZOVA2SqliteStatement scan;
    QHash<quint32, qint64> newest;
    // Starts as Failed, so a statement that does not prepare is logged and reported like a failed
    // scan.
    ZOVA2SqliteStatement::Step step = ZOVA2SqliteStatement::Step::Failed;
    if (scan.prepare(db, kNewestRowsScan)) {
        while ((step = scan.nextRow()) == ZOVA2SqliteStatement::Step::Row) {
            qint64 id = 0;
            qint64 dpid = 0;
            if (scan.integerColumn(0, &id) && scan.integerColumn(1, &dpid) && dpid >= 0 &&
                dpid <= std::numeric_limits<quint32>::max())
                newest.insert(quint32(dpid), id);
        }
    }
    // A scan that stopped early is not taken in part, so the file stays unlearnt.
    if (step != ZOVA2SqliteStatement::Step::Done) {
        logLookupError(oldPath, scan.error());
        return false;
    }
    for (auto row = newest.constBegin(); row != newest.constEnd(); ++row) {
        // Files are learnt newest first and noted rows are newer still, so an entry already
        // present always points at a newer row.
        if (!m_newestRows.contains(row.key()))
            m_newestRows.insert(row.key(), {row.value(), file, true});
    }
    m_learntFiles.insert(file);
    logDebug(
        QStringLiteral("ZOVA2_DB_DATA::saveMeasurement, learnt the newest rows of %1 datapoints from '%2'")
            .arg(newest.size())
            .arg(db.databaseName()));
    return true;
}

/* The current partition first, then the older ones newest first; the answer is kept when certain. */
ZOVA2StoredMeasurement ZOVA2DataPartitions::searchPartitions(quint32 dpid)
{
    ZOVA2StoredMeasurement row;
    {
        // The query is scoped so it is finished before any older partition is opened.
        QSqlQuery query(m_dataDb);
        if (!queryLatest(query, dpid)) {
            logLookupError(QString(), query.lastError());
            return {};
        }
        if (query.next()) {
            m_newestRows.insert(dpid, {query.value(0).toLongLong(), m_currentFile, true});
            return storedFromRow(query);
        }
    }
    RowLocation found;
    bool certain = true;
    // With one partition there is nothing older, and the missing row is certain.
    if (m_partitions.size() > 1) {
        certain = searchOlderPartitions(dpid, &found, &row);
        // Called after searchOlderPartitions() has returned and its handle is destroyed.
        QSqlDatabase::removeDatabase(kOldConnectionName);
    }
    // An uncertain miss is not cached, so the next call searches again.
    if (certain)
        m_newestRows.insert(dpid, found);
    return row;
}

/*
 * Newest to oldest; a partition that does not open or answer is passed over, and then the answer
 * is not certain (false).
 */
bool ZOVA2DataPartitions::searchOlderPartitions(quint32 dpid, RowLocation *found, ZOVA2StoredMeasurement *row)
{
    QSqlDatabase oldDb = QSqlDatabase::addDatabase(kDriver, kOldConnectionName);
    oldDb.setConnectOptions(kConnectOptions);
    bool certain = true;
    for (int i = m_partitions.size() - 2; i >= 0; --i) {
        const QString path = partitionPath(m_partitions.at(i));
        oldDb.setDatabaseName(path);
        logDebug(
            QStringLiteral("ZOVA2_DB_DATA::saveMeasurement, will check old database '%1' for measurement "
                           "with dpid %2")
                .arg(path)
                .arg(dpid));
        // A partition that does not open is skipped, but then a miss is no longer certain.
        if (!oldDb.open()) {
            certain = false;
            continue;
        }
        QSqlQuery query(oldDb);
        if (!queryLatest(query, dpid)) {
            logLookupError(path, query.lastError());
            certain = false;
        } else if (query.next()) {
            *found = {query.value(0).toLongLong(), rowFile(path), true};
            *row = storedFromRow(query);
            // The query is finished before close(), so no statement stays open on the connection.
            query.finish();
            oldDb.close();
            return certain;
        }
        query.finish();
        oldDb.close();
    }
    return certain;
}

/* oldPath: the older partition the lookup failed on; empty for the current one. */
void ZOVA2DataPartitions::logLookupError(const QString &oldPath, const QSqlError &error)
{
    // The QSqlError type is logged as its number.
    const QString type = QString::number(static_cast<int>(error.type()));
    if (oldPath.isEmpty())
        logError(QStringLiteral("ZOVA2_DB_DATA::saveMeasurement, Error: cannot execute latest measurement "
                                "retrieval database query (%1): %2")
                     .arg(type, error.text()));
    else
        logError(QStringLiteral("ZOVA2_DB_DATA::saveMeasurement, Error: cannot execute latest measurement "
                                "retrieval for old database '%1' query (%2): %3")
                     .arg(oldPath, type, error.text()));
}

void ZOVA2DataPartitions::forgetRowsOf(const QString &path)
{
    // Gives the index the path already had, or a new one when it had none.
    const int file = rowFile(path);
    m_learntFiles.remove(file);
    for (auto known = m_newestRows.begin(); known != m_newestRows.end();) {
        // Entries that mark a datapoint as having no row carry no file, so they stay.
        if (known->exists && known->file == file)
            known = m_newestRows.erase(known);
        else
            ++known;
    }
}
