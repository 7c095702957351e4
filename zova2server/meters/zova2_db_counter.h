#ifndef ZOVA2_DB_COUNTER_H
#define ZOVA2_DB_COUNTER_H

#include "core/logable.h"
#include "meters/zova2counter.h"
#include "meters/zova2datapoint.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

/*
 * The counter database: the configured meters (tables Counter and Counter_Extension) with their
 * datapoints (Datapoints and Datapoints_extension), which the web interface creates and fills, and
 * the Modbus meter models (ModbusCounterModels and ModbusCounterModelsDatapoints), which the model
 * reload replaces. Every operation prepares a fresh statement on the connection "zova_db_counter"
 * and reads into new records; nothing is cached.
 *
 * Only the main thread uses the object. The web interface uses the file at the same time: a
 * statement that meets its lock waits up to 300000 ms, and the main thread with it. The file is
 * opened read-write and never created; a connection that could not open is tried again by every
 * later operation.
 *
 * Readers give the "nothing found" result (false, 0, null, empty) when their statement fails and
 * log nothing, except populateCounterDatapoints. Writers log a failed statement as their fixed text
 * followed by the database's error and return false. Operations that write several statements run
 * in one transaction and roll it back on failure.
 */
class ZOVA2_DB_COUNTER : public QObject, public Logable
{
    Q_OBJECT

public:
    ZOVA2_DB_COUNTER();
    /* Removes the connection this object registered. */
    ~ZOVA2_DB_COUNTER() override;

    /* Registers and opens the connection; false, logged, when the file cannot be opened. */
    [[nodiscard]] bool init();

    // ---- Meters and datapoints

    /* True when the meter's row exists and its status is non-zero. */
    bool getCounterStatus(quint32 znr);
    /* The ids of the meters whose status is non-zero: getCounterStatus of every meter in one
     * statement; empty when it fails, and then error (when given) holds the database's message. */
    QSet<quint32> getActiveCounterIds(QString *error = nullptr);
    /* True when the meter has a row. */
    bool hasCounter(quint32 znr);
    /* The meters on bus "MBUS" of device type 4 or 5 whose configuration number is positive, without
     * datapoints. */
    QSet<ZOVA2CounterPtr> getDizCounters();
    /* Fills the meter from its Counter row (when there is one), then loads its datapoints; the result
     * is that of loading the datapoints. */
    bool populateCounter(ZOVA2Counter &counter);
    /* Replaces the meter's datapoint map by its rows (keyed by register on bus "MODBUS", else by
     * dpnr); true when at least one row was read. A failed statement is logged and keeps the map. */
    bool populateCounterDatapoints(ZOVA2Counter &counter);
    /*
     * populateCounter for meters of distinct ids at once: one statement over their Counter rows and
     * one over their datapoints, each meter filled as populateCounter fills it. A failed datapoint
     * statement is logged once and keeps every meter's map.
     */
    void populateCounters(const QList<ZOVA2CounterPtr> &counters);
    /* The datapoint with that id; null when there is none. */
    ZOVA2DatapointPtr getDatapointById(quint32 id);
    /* Every datapoint with a range other than 0, by id. */
    ZOVA2DatapointMap getSampledDatapoints();
    /* Start value and start pulse count of an S0/M meter; 0 without a row. */
    double getS0MStartValue(quint32 znr);
    int getS0MStartPulse(quint32 znr);
    bool hasCounterExtension(quint32 znr);
    /* A meter on bus "MBUS" has the primary address. */
    bool isPrimAddrInUse(int prim);
    /* False outside 1 to 250 (without a statement), else no meter on bus "MBUS" has it. */
    bool isPrimAddrFree(quint32 prim);

    /* Single-statement updates of the meter's or datapoint's row by its id. */
    bool saveDPLastSamplingOrConfigChange(const ZOVA2Datapoint &datapoint);
    /* saveDPLastSamplingOrConfigChange for each datapoint (of distinct ids), in few statements; true
     * when every statement ran. Each failure is logged as the single update logs it. */
    bool saveDPLastSamplingTimes(const QList<ZOVA2DatapointPtr> &datapoints);
    bool saveCounterFirstLPDP(const ZOVA2Counter &counter);
    bool saveCounterConfigAndType(const ZOVA2Counter &counter);
    bool saveCounterLastSync(const ZOVA2Counter &counter);
    bool setPrimAddrByCounterId(quint32 znr, int prim);
    /*
     * Replaces the meter's datapoint rows (with their extension rows) from number `from` on (all of
     * them for from <= 0) by the entries of its map from that key on, then stores firstLpDp as its
     * first load-profile datapoint. All or nothing: a failure rolls the whole change back.
     */
    bool replaceCounterDatapoints(ZOVA2Counter &counter, int from, int firstLpDp);
    /* Inserts the meter and its datapoints (without extension rows); all or nothing. */
    bool saveCounter(ZOVA2Counter &counter);

    // ---- Modbus meter models

    /* The template file of the model with that name; empty when there is none. */
    QString getModbusModelTemplate(const QString &modelName);
    /* Drops (when present) and re-creates both model tables; true when all four statements ran. */
    bool emptyModbusTemplatesTables();
    /* Inserts the model and its datapoints, which belong to the model row just inserted. */
    bool saveCounterAsModel(ZOVA2Counter &counter);
    /* Begin, commit or roll back a transaction on the connection; the database's result. */
    bool startTransaction();
    bool commitTransaction();
    bool rollbackTransaction();

private:
    /* Steps of replaceCounterDatapoints and saveCounter, inside their transaction. */
    bool replaceRows(ZOVA2Counter &counter, int from, int firstLpDp, const QString &errorText);
    bool storeCounter(ZOVA2Counter &counter, const QString &errorText);
    bool insertDatapoints(ZOVA2Counter &counter, quint32 znr, int from, bool withExtension,
                          const QString &errorText);
    /* One statement of saveDPLastSamplingTimes: the last time of up to kIdsPerUpdate datapoints. */
    bool updateLastTimes(const QString &last, const QList<qint64> &ids);

    // Within the 999 variables that every SQLite allows in a statement.
    static constexpr int kIdsPerUpdate = 500;

    bool m_added = false;
};

#endif // ZOVA2_DB_COUNTER_H
