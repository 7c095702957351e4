#ifndef ZOVA2DATAPARTITIONS_H
#define ZOVA2DATAPARTITIONS_H

#include "core/logable.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

/* The three texts of the newest stored row of a datapoint, each trimmed; all empty when none. */
struct ZOVA2StoredMeasurement
{
    QString sampleTime;
    QString flags;
    QString value;
};

/*
 * The data database of the storage worker: either one file at data_db_path, never rotated, or a
 * series of partitions named data_db_path's file name, "-" and ten digits, of which the last is
 * written. A partition that grows beyond data_db_partition_size MiB is followed by a new one made
 * from the template with "/bin/cp" "-a"; data_db_partitions older ones are kept and the row-id
 * sequences carry over, so ids keep rising from one partition to the next.
 *
 * Owns the connection "zova_db_data" (and, during a lookup, "zova_db_old_data"). Create, use and
 * destroy it in one thread; the destructor removes the connection. Calls block on SQLite and on
 * the copy program.
 */
class ZOVA2DataPartitions : public Logable
{
public:
    ZOVA2DataPartitions();
    ~ZOVA2DataPartitions() override;
    ZOVA2DataPartitions(const ZOVA2DataPartitions &) = delete;
    ZOVA2DataPartitions &operator=(const ZOVA2DataPartitions &) = delete;

    /*
     * Opens the single file or the newest partition; with no partition it copies the template to
     * the first one (once). True on success; on failure the connection stays closed.
     */
    [[nodiscard]] bool init();
    /*
     * Rotates when the current partition with its -wal and -shm files is larger than the limit.
     * Does nothing in single-file mode. Failures are logged and retried at the next call.
     */
    void checkAndRotateDb();
    /* The newest stored row of the datapoint, looking back through older partitions. */
    ZOVA2StoredMeasurement saveMeasurement(quint32 dpid);

    /* The connection of the current partition. */
    QSqlDatabase &database() { return m_dataDb; }
    /* Partition file names without folder, oldest first; empty in single-file mode. */
    QStringList partitions() const { return m_partitions; }
    int partitionSize() const { return m_partitionSize; }
    int partitionCount() const { return m_partitionCount; }

private:
    bool openDataDatabase();
    QStringList listPartitions() const;
    QString partitionPath(const QString &name) const;
    bool copyTemplate(const QString &target) const;
    bool readMaxId(const QString &table, quint64 *maxId);
    void removeOldPartitions();
    void carrySequences(quint64 maxMeasurementId, quint64 maxEventId);
    void runSequenceStatement(const QString &sql);
    ZOVA2StoredMeasurement searchOlderPartitions(quint32 dpid);

    QStringList m_partitions;
    QSqlDatabase m_dataDb;
    int m_partitionSize = 0;
    int m_partitionCount = 0;
};

#endif // ZOVA2DATAPARTITIONS_H
