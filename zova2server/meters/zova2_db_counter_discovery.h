#ifndef ZOVA2_DB_COUNTER_DISCOVERY_H
#define ZOVA2_DB_COUNTER_DISCOVERY_H

#include "core/logable.h"
#include "meters/zova2counter.h"

#include <QObject>
#include <QString>

/*
 * The counter discovery database: the meters a search found (table Counter) with their datapoints
 * (Datapoints), apart from the configured meters. Same way of working as the counter database: one
 * connection "zova_db_counter_discovery" for the life of the process, a fresh statement per
 * operation, used only by the main thread, the file opened read-write and never created. A statement
 * that meets a lock of the web interface waits the driver's default busy time (5000 ms).
 *
 * Failed statements are logged as the operation's fixed text followed by the database's error and
 * give false; the two lookups fail silently on a failed statement and log only a missing meter.
 * Operations that write several statements run in one transaction and roll it back on failure.
 */
class ZOVA2_DB_COUNTER_DISCOVERY : public QObject, public Logable
{
    Q_OBJECT

public:
    ZOVA2_DB_COUNTER_DISCOVERY();
    /* Removes the connection this object registered. */
    ~ZOVA2_DB_COUNTER_DISCOVERY() override;

    /* Registers and opens the connection; false, logged, when the file cannot be opened. */
    [[nodiscard]] bool init();

    /*
     * Fill the meter from the first row with its secondary address (or its primary address on its
     * bus): id, address, prim, name, bus, device type, baud rate and first load-profile datapoint;
     * with loadDatapoints its datapoints too (the result is then that of loading them). False,
     * logged, when no row matches.
     */
    bool getCounterDataBySecondaryAddress(ZOVA2Counter &counter, bool loadDatapoints);
    bool getCounterDataByPrimaryAddress(ZOVA2Counter &counter, bool loadDatapoints);
    /* Replaces the meter's datapoint map by its rows, keyed by dpnr, each with the default last
     * sampling time; true when at least one row was read. A failed statement keeps the map. */
    bool populateCounterDatapoints(ZOVA2Counter &counter);
    /* Replaces every row with the meter's secondary address by the meter and its datapoints; all or
     * nothing. */
    bool saveCounter(ZOVA2Counter &counter);
    /* Replaces the meter's datapoint rows from number `from` on (all for from <= 0) by its map's
     * entries from that key on and stores firstLpDp; all or nothing. */
    bool replaceCounterDatapoints(ZOVA2Counter &counter, int from, int firstLpDp);
    /* Removes the meters found at that baud rate and every datapoint row left without a meter. */
    bool deleteCountersByBaud(int baud);
    bool saveCounterFirstLPDP(const ZOVA2Counter &counter);
    bool saveCounterConfigAndType(const ZOVA2Counter &counter);
    /* Sets the primary address of the rows with that secondary address. */
    bool setPrimAddrByCounterId(const QString &secondaryAddress, int prim);
    bool startTransaction();
    bool commitTransaction();

private:
    /* Steps of the lookups and writers; the writers' steps run inside their transaction. */
    bool lookUpCounter(ZOVA2Counter &counter, bool loadDatapoints, bool byPrimary);
    bool storeCounter(ZOVA2Counter &counter, const QString &errorText);
    bool replaceRows(ZOVA2Counter &counter, int from, int firstLpDp, const QString &errorText);
    bool insertDatapoints(ZOVA2Counter &counter, quint32 znr, int from, const QString &errorText);

    bool m_added = false;
};

#endif // ZOVA2_DB_COUNTER_DISCOVERY_H
