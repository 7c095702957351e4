/*
 * Reads and writes the counter discovery database through one named connection, which init
 * registers and the destructor removes. The lookups fill a ZOVA2Counter from the Counter row found
 * by its secondary or primary address, and can then load the meter's Datapoints rows. The writers
 * insert or replace a meter and its datapoints. Each writer that runs several statements begins a
 * transaction, runs a private step (storeCounter or replaceRows) that stops at its first failure,
 * and passes that step's result to CounterDb::finishTransaction.
 */
#include "zova2_db_counter_discovery.h"

#include "core/localconfig.h"
#include "meters/zova2counterdb_p.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {
// Every operation fetches the connection by this name, so it must match the name used by init and
// by the destructor.
const QString kConnectionName = QStringLiteral("zova_db_counter_discovery");
const QString kZnr = QStringLiteral(":znr");
const QString kAddress = QStringLiteral(":address");
// %1 takes the operation's name, and the database's error text is appended after the colon.
const QString kQueryError =
    QStringLiteral("ZOVA2_DB_COUNTER_DISCOVERY::%1, Error: cannot execute database query: ");
// The trailing blank lets a FROM clause be appended directly. readCounterRow reads these columns
// by position, so the two must change together.
const QString kCounterColumns =
    QStringLiteral("SELECT znr,address,prim,name,bus,devicetype,baud,first_lp_dp ");

QSqlDatabase connection()
{
    // With its default open argument, QSqlDatabase::database tries to open a registered connection
    // that is closed. A connection that failed to open at init is therefore tried again here.
    return QSqlDatabase::database(kConnectionName);
}

// Copies one row, in kCounterColumns order from index 0 to 7, over the meter's fields, including
// its id.
void readCounterRow(const QSqlQuery &query, ZOVA2Counter &counter)
{
    counter.setZnr(query.value(0).toUInt());
    counter.setAddress(query.value(1).toString());
    counter.setPrimaryAddress(query.value(2).toInt());
    counter.setName(query.value(3).toString());
    counter.setBusText(query.value(4).toString());
    counter.setDeviceType(query.value(5).toString());
    counter.setBaud(query.value(6).toInt());
    counter.setFirstLpDp(query.value(7).toInt());
}
} // namespace

ZOVA2_DB_COUNTER_DISCOVERY::ZOVA2_DB_COUNTER_DISCOVERY()
    : Logable(QStringLiteral("zova2"), QStringLiteral("ZOVA2_DB_COUNTER_DISCOVERY"))
{
}

ZOVA2_DB_COUNTER_DISCOVERY::~ZOVA2_DB_COUNTER_DISCOVERY()
{
    if (m_added)
        CounterDb::removeConnection(kConnectionName);
}

/* No busy timeout of its own: the driver's default applies. */
bool ZOVA2_DB_COUNTER_DISCOVERY::init()
{
    // Set before the attempt, so the destructor also removes a connection that was registered but
    // failed to open.
    m_added = true;
    if (!CounterDb::openConnection(kConnectionName, LocalConfig::getCounterDiscoveryDbPath(), QString())) {
        logError(QStringLiteral(
            "ZOVA2_DB_COUNTER_DISCOVERY::init : connection with 'counter_discovery' database failed!"));
        return false;
    }
    logUser(QStringLiteral("ZOVA2_DB_COUNTER_DISCOVERY::init : connected to database"));
    return true;
}

bool ZOVA2_DB_COUNTER_DISCOVERY::getCounterDataBySecondaryAddress(ZOVA2Counter &counter, bool loadDatapoints)
{
    logDebug(QStringLiteral("ZOVA2_DB_COUNTER_DISCOVERY::getCounterDataBySecondaryAddress: sec-addr = %1")
                 .arg(counter.getAddress()));
    return lookUpCounter(counter, loadDatapoints, false);
}

bool ZOVA2_DB_COUNTER_DISCOVERY::getCounterDataByPrimaryAddress(ZOVA2Counter &counter, bool loadDatapoints)
{
    return lookUpCounter(counter, loadDatapoints, true);
}

// Both lookups take only the first matching row. A failed statement returns false without a log,
// while a missing row returns false with a log naming the address. The primary lookup also needs
// the bus text to match, so prim 5 on "MBUS" does not find prim 5 on "MODBUS".
bool ZOVA2_DB_COUNTER_DISCOVERY::lookUpCounter(ZOVA2Counter &counter, bool loadDatapoints, bool byPrimary)
{
    {
        // The braces end this statement before populateCounterDatapoints prepares its own on the
        // same connection.
        QSqlQuery query(connection());
        const bool ran =
            byPrimary ? CounterDb::exec(query,
                                        kCounterColumns + QStringLiteral("FROM Counter WHERE prim = (:prim) "
                                                                         "AND bus = (:bus)"),
                                        {{QStringLiteral(":prim"), counter.getPrimaryAddress()},
                                         {QStringLiteral(":bus"), counter.getBusText()}})
                      : CounterDb::exec(query,
                                        kCounterColumns + QStringLiteral("from Counter where address = "
                                                                         "(:address)"),
                                        {{kAddress, counter.getAddress()}});
        if (!ran)
            return false;
        if (!query.next()) {
            if (byPrimary)
                logError(QStringLiteral(
                             "ZOVA2_DB_COUNTER_DISCOVERY::getCounterDataByPrimaryAddress, Error: cannot "
                             "find counter with primary address %1 at bus '%2'!")
                             .arg(counter.getPrimaryAddress())
                             .arg(counter.getBusText()));
            else
                logError(
                    QStringLiteral("ZOVA2_DB_COUNTER_DISCOVERY::getCounterDataBySecondaryAddress, Error: "
                                   "cannot find counter with secondary address '%1'!")
                        .arg(counter.getAddress()));
            return false;
        }
        readCounterRow(query, counter);
    }
    // Without loadDatapoints the map is left as it was. With it, a meter that has no datapoint
    // rows makes the lookup false even though its fields were already filled.
    return loadDatapoints ? populateCounterDatapoints(counter) : true;
}

bool ZOVA2_DB_COUNTER_DISCOVERY::populateCounterDatapoints(ZOVA2Counter &counter)
{
    // Computed once, so every datapoint read here gets the same last sampling time.
    const QDateTime defaultLast = CounterDb::defaultLastTime();
    QSqlQuery query(connection());
    if (!CounterDb::exec(
            query,
            QStringLiteral("SELECT id,znr,dpnr,register,name,factor,unit,range from Datapoints where znr "
                           "= (:znr)"),
            {{kZnr, int(counter.getZnr())}})) {
        logError(QStringLiteral(
                     "ZOVA2_DB_COUNTER::populateCounterDatapoints, Error: cannot execute database query: ") +
                 query.lastError().text());
        return false;
    }
    // Built apart and set only after the loop, so a failed statement leaves the old map in place.
    // Zero rows still replace the map with an empty one and give false.
    ZOVA2DatapointMap datapoints;
    while (query.next()) {
        const ZOVA2DatapointPtr datapoint = CounterDb::readDatapointHead(query);
        datapoint->setLast(defaultLast);
        datapoints.insert(datapoint->getDpnr(), datapoint);
    }
    counter.setDatapoints(datapoints);
    return !datapoints.isEmpty();
}

bool ZOVA2_DB_COUNTER_DISCOVERY::insertDatapoints(ZOVA2Counter &counter, quint32 znr, int from,
                                                  const QString &errorText)
{
    const ZOVA2DatapointMap datapoints = counter.getDatapoints();
    QSqlQuery query(connection());
    for (auto it = datapoints.constBegin(); it != datapoints.constEnd(); ++it) {
        // The key is widened before the comparison. Compared against an int, a quint32 key would
        // turn from = -1 into 4294967295 and skip every datapoint. With from 3 and keys 1 to 5,
        // rows 3, 4 and 5 are inserted.
        if (qint64(it.key()) < from)
            continue;
        const ZOVA2Datapoint &datapoint = *it.value();
        // An empty register is stored as "-1", and range is always stored as 0.
        const QString reg =
            datapoint.getRegister().isEmpty() ? QStringLiteral("-1") : datapoint.getRegister();
        if (!CounterDb::insertTexts(
                query, QStringLiteral("INSERT INTO Datapoints (znr,dpnr,register,name,factor,unit,range)"),
                {QString::number(znr), QString::number(it.key()), reg, datapoint.getName(),
                 datapoint.getFactor(), datapoint.getUnit(), QStringLiteral("0")})) {
            // Returns at the first failed insert; rows inserted before it are undone by the
            // caller's rollback.
            logError(errorText + query.lastError().text());
            return false;
        }
    }
    return true;
}

bool ZOVA2_DB_COUNTER_DISCOVERY::saveCounter(ZOVA2Counter &counter)
{
    const QString errorText = kQueryError.arg(QStringLiteral("saveCounter"));
    if (!CounterDb::beginTransaction(connection(), *this, errorText))
        return false;
    // storeCounter runs before finishTransaction is called, and its result decides between commit
    // and rollback.
    return CounterDb::finishTransaction(connection(), storeCounter(counter, errorText), *this, errorText);
}

bool ZOVA2_DB_COUNTER_DISCOVERY::storeCounter(ZOVA2Counter &counter, const QString &errorText)
{
    const QString failed = QStringLiteral("ZOVA2_DB_COUNTER_DISCOVERY::saveCounter, Error: ");
    QSqlQuery query(connection());
    // Deleting by address first makes a second save of the same found meter replace its row
    // instead of adding another.
    if (!CounterDb::exec(query, QStringLiteral("DELETE FROM Counter WHERE address = (:address)"),
                         {{kAddress, counter.getAddress()}})) {
        logError(failed + QStringLiteral("cannot execute database query DELETE counter: ") +
                 query.lastError().text());
        return false;
    }
    if (!CounterDb::insertTexts(
            query, QStringLiteral("INSERT INTO Counter (address,prim,name,bus,devicetype,baud,first_lp_dp)"),
            {counter.getAddress(), QString::number(counter.getPrimaryAddress()), counter.getName(),
             counter.getBusText(), counter.getDeviceType(), QString::number(counter.getBaud()),
             QString::number(counter.getFirstLpDp())})) {
        logError(failed + QStringLiteral("cannot execute database query INSERT counter: ") +
                 query.lastError().text());
        return false;
    }
    logDebug(
        QStringLiteral("ZOVA2_DB_COUNTER_DISCOVERY::saveCounter : counter stored in counter discovery db!"));
    // The new row's id becomes the znr of the inserted datapoints. An id below 1 fails the save,
    // which rolls back the delete and the insert as well.
    const qint64 znr = CounterDb::insertedId(query);
    if (znr < 1) {
        logError(failed + QStringLiteral("cannot retrieve valid counter-id!"));
        return false;
    }
    return insertDatapoints(counter, quint32(znr), 0, errorText);
}

bool ZOVA2_DB_COUNTER_DISCOVERY::replaceCounterDatapoints(ZOVA2Counter &counter, int from, int firstLpDp)
{
    const QString errorText = kQueryError.arg(QStringLiteral("replaceCounterDatapoints"));
    if (!CounterDb::beginTransaction(connection(), *this, errorText))
        return false;
    return CounterDb::finishTransaction(connection(), replaceRows(counter, from, firstLpDp, errorText), *this,
                                        errorText);
}

bool ZOVA2_DB_COUNTER_DISCOVERY::replaceRows(ZOVA2Counter &counter, int from, int firstLpDp,
                                             const QString &errorText)
{
    const quint32 znr = counter.getZnr();
    QVariantMap values{{kZnr, int(znr)}};
    // Only a positive from binds dpnr; for from <= 0 every datapoint row of the meter is deleted.
    // With from 4, rows with dpnr 4 and up are deleted, and map entries 4 and up are inserted.
    if (from > 0)
        values.insert(QStringLiteral(":dpnr"), from);
    QSqlQuery query(connection());
    // No blank before AND: SQLite parses ")AND" as two tokens.
    if (!CounterDb::exec(query,
                         QStringLiteral("DELETE FROM Datapoints WHERE znr = (:znr)") +
                             (from > 0 ? QStringLiteral("AND dpnr >= (:dpnr)") : QString()),
                         values)) {
        logError(errorText + query.lastError().text());
        return false;
    }
    if (!insertDatapoints(counter, znr, from, errorText))
        return false;
    // Stored in the meter first so that saveCounterFirstLPDP writes the new value. It runs on the
    // same connection inside this transaction.
    counter.setFirstLpDp(firstLpDp);
    return saveCounterFirstLPDP(counter);
}

// Runs its own transaction directly on the connection and logs no failure.
bool ZOVA2_DB_COUNTER_DISCOVERY::deleteCountersByBaud(int baud)
{
    QSqlDatabase db = connection();
    if (!db.transaction())
        return false;
    QSqlQuery query(db);
    // The && skips the second delete when the first one fails. The second statement removes every
    // datapoint whose znr has no Counter row, not only the datapoints of meters at this baud rate.
    const bool done = CounterDb::exec(query, QStringLiteral("DELETE FROM Counter WHERE baud = (:baud)"),
                                      {{QStringLiteral(":baud"), baud}}) &&
                      query.exec(QStringLiteral(
                          "DELETE FROM Datapoints where id IN (SELECT d.id FROM Datapoints d LEFT JOIN "
                          "Counter c ON (d.znr = c.znr) WHERE c.znr IS NULL)"));
    // A failed statement or a failed commit ends in a rollback and false.
    if (done && db.commit())
        return true;
    db.rollback();
    return false;
}

bool ZOVA2_DB_COUNTER_DISCOVERY::saveCounterFirstLPDP(const ZOVA2Counter &counter)
{
    return CounterDb::saveFirstLpDp(connection(), counter, *this,
                                    kQueryError.arg(QStringLiteral("saveCounterFirstLPDP")));
}

bool ZOVA2_DB_COUNTER_DISCOVERY::saveCounterConfigAndType(const ZOVA2Counter &counter)
{
    return CounterDb::saveConfigAndType(connection(), counter, *this,
                                        kQueryError.arg(QStringLiteral("saveCounterConfigAndType")));
}

/* The row is chosen by its secondary address, not by its id. */
bool ZOVA2_DB_COUNTER_DISCOVERY::setPrimAddrByCounterId(const QString &secondaryAddress, int prim)
{
    return CounterDb::execLogged(
        connection(), QStringLiteral("UPDATE Counter SET prim=:prim WHERE address=:sec"),
        {{QStringLiteral(":prim"), prim}, {QStringLiteral(":sec"), secondaryAddress}}, *this,
        QStringLiteral("ZOVA2_DB_COUNTER::setPrimAddrByCounterId, Error: cannot execute database query: "));
}

bool ZOVA2_DB_COUNTER_DISCOVERY::startTransaction()
{
    return connection().transaction();
}

bool ZOVA2_DB_COUNTER_DISCOVERY::commitTransaction()
{
    return connection().commit();
}
