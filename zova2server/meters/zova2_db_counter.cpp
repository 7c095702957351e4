/*
 * Reads meters (Counter rows) and their datapoints (Datapoints joined with datapoints_extension)
 * from the counter SQLite database into ZOVA2Counter and ZOVA2Datapoint objects. It writes back
 * last sampling and sync times, primary addresses, whole meters and Modbus model templates. init
 * opens a named connection, every other method fetches it through connection(), and the destructor
 * removes it. The multi-statement writes run their inner steps (replaceRows, storeCounter) inside
 * a transaction opened by CounterDb::beginTransaction and pass the steps' success to
 * CounterDb::finishTransaction. The per-cycle bulk paths (populateCounters,
 * saveDPLastSamplingTimes) bind whole id lists so that a cycle needs few statements.
 */
#include "zova2_db_counter.h"

#include "core/localconfig.h"
#include "meters/zova2counterdb_p.h"
#include "storage/zova2sqlitestatement.h"

#include <QHash>
#include <QMap>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {
// Shared by init, the destructor and connection(). Every method reaches the database only through
// this name.
const QString kConnectionName = QStringLiteral("zova_db_counter");
// A statement waits up to five minutes for a lock the web interface holds on the file.
const QString kConnectOptions = QStringLiteral("QSQLITE_BUSY_TIMEOUT=300000");
// readTime needs row texts in exactly this form; any other text gives an invalid QDateTime.
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");
const QString kZnr = QStringLiteral(":znr");
const QString kMbus = QStringLiteral("MBUS");
// %1 takes the method name, and the driver's error text is appended after the colon.
const QString kQueryError = QStringLiteral("ZOVA2_DB_COUNTER::%1, Error: cannot execute database query: ");

// readCounterRow reads these columns by position (0 to 12), so reordering them changes what it
// reads.
const QString kCounterColumns = QStringLiteral(
    "SELECT znr,address,prim,name,bus,devicetype,baud,rank,use_sec,config,first_lp_dp,last_sync,"
    "status from Counter ");
// readDatapointRow reads from position 8 on by index (up to 21 with the sensor columns), so adding
// or moving a column here shifts every later field.
const QString kDatapointColumns = QStringLiteral(
    "SELECT dp.id,dp.znr,dp.dpnr,dp.register,dp.name,dp.factor,dp.unit,dp.range,dp.last,"
    "de.readout,de.measuring,de.prim,de.u,de.i,de.datatype,de.sens_type,de.sens_offset,de.obis_id,"
    "de.app,de.app_args,dp.freeze_id,de.config ");
// Ends at "znr " so that callers can append either "= (:znr)" or an idList IN clause.
const QString kDatapointsOfMeter =
    QStringLiteral("from Datapoints as dp, datapoints_extension as de WHERE dp.id = de.id and znr ");
const QString kUpdateLast = QStringLiteral("UPDATE Datapoints SET last=:last WHERE id=:id");
const QString kInsertDatapoint =
    QStringLiteral("INSERT INTO Datapoints (znr,dpnr,register,name,factor,unit,range,last,bacnet_id)");
// The seven bound texts fill znr through range. This tail supplies last, as the current local
// time, and bacnet_id 0, and closes the statement.
const QString kInsertDatapointTail = QStringLiteral(",DateTime(CURRENT_TIMESTAMP, 'localtime'),0);");

/* The connection, opened again when it is not open; not open when it was never made or cannot open. */
QSqlDatabase connection()
{
    return QSqlDatabase::database(kConnectionName);
}

/* Fills counter from a row of kCounterColumns. A prim that is no integer (NULL, a word) means the
 * meter has none; the column's text then stands for its address. */
void readCounterRow(const QSqlQuery &query, ZOVA2Counter &counter)
{
    // toInt fails on NULL and on words, so primIsNumber also decides which column is taken as the
    // address.
    bool primIsNumber = false;
    const int prim = query.value(2).toInt(&primIsNumber);
    counter.setZnr(query.value(0).toUInt());
    // Prim 12 gives address from column 1 and primary address 12. Prim "meterA" gives address
    // "meterA" and primary address -1.
    counter.setAddress(query.value(primIsNumber ? 1 : 2).toString());
    counter.setPrimaryAddress(primIsNumber ? prim : -1);
    counter.setName(query.value(3).toString());
    counter.setBusText(query.value(4).toString());
    counter.setDeviceType(query.value(5).toString());
    counter.setBaud(query.value(6).toInt());
    counter.setRank(query.value(7).toInt());
    counter.setUseSec(query.value(8).toInt());
    counter.setConfig(query.value(9).toString());
    counter.setFirstLpDp(query.value(10).toInt());
    counter.setLastSync(query.value(11).toString());
    counter.setStatus(query.value(12).toInt());
}

/* The datapoints of a meter mostly share one time: the text read last is remembered with its
 * result, which spares the time parsing and the time-zone look-ups of the rows that follow. */
QDateTime readTime(const QString &text)
{
    // thread_local gives each thread its own cache, so threads that read rows at the same time do
    // not overwrite each other's last text.
    thread_local QString lastText;
    thread_local QDateTime lastTime;
    // An empty text gives an invalid time and leaves the cache as it is.
    if (text.isEmpty())
        return QDateTime();
    if (text != lastText) {
        // A text that does not fit kTimeFormat is cached as well, as an invalid time.
        lastTime = QDateTime::fromString(text, kTimeFormat);
        lastText = text;
    }
    return lastTime;
}

/* A datapoint from a row of kDatapointColumns, or of the sampled-datapoint statement, whose
 * columns stop after datatype and go on with freeze_id and config (withSensor false). */
template <typename Row>
ZOVA2DatapointPtr readDatapointRow(const Row &row, bool withSensor, const QDateTime &defaultLast)
{
    using namespace CounterDb;
    ZOVA2DatapointPtr datapoint = readDatapointHead(row);
    // A NULL last becomes the caller's defaultLast. A non-NULL text goes through readTime, even
    // when it does not parse.
    datapoint->setLast(nullAt(row, 8) ? defaultLast : readTime(textAt(row, 8)));
    datapoint->setReadout(readTime(textAt(row, 9)));
    datapoint->setMeasuring(unsignedAt(row, 10));
    datapoint->setPrim(unsignedAt(row, 11));
    datapoint->setFactorU(unsignedAt(row, 12));
    datapoint->setFactorI(unsignedAt(row, 13));
    datapoint->setDataType(textAt(row, 14));
    // With sensor columns, freeze_id and config sit at 20 and 21. Without them (the sampled
    // statement), they sit at 15 and 16, right after datatype at 14.
    int next = 15;
    if (withSensor) {
        datapoint->setSensType(unsignedAt(row, 15));
        datapoint->setSensOffset(row.value(16).toFloat());
        datapoint->setObisId(textAt(row, 17));
        datapoint->setApp(textAt(row, 18));
        datapoint->setAppArgs(textAt(row, 19));
        next = 20;
    }
    datapoint->setFreezeId(unsignedAt(row, next));
    datapoint->setConfig(textAt(row, next + 1));
    return datapoint;
}

/* The key of a loaded datapoint in its meter's map: the register number on bus MODBUS (0 when the
 * register is no number), else its dpnr. */
quint32 datapointKey(const ZOVA2Counter &counter, const ZOVA2Datapoint &datapoint)
{
    // For a MODBUS meter, register "40001" gives key 40001, while "0x10" or an empty register
    // gives 0. Other buses key by dpnr.
    if (counter.getBusType() != ZOVA2Counter::BUS_MODBUS)
        return datapoint.getDpnr();
    bool ok = false;
    const quint32 reg = datapoint.getRegister().toUInt(&ok);
    return ok ? reg : 0;
}

/* "IN (?,?,...)" with count placeholders. */
QString idList(int count)
{
    // With 3, the result is "IN (?,?,?)". The caller binds one value to each placeholder, in the
    // same order.
    QStringList placeholders;
    for (int i = 0; i < count; ++i)
        placeholders << QStringLiteral("?");
    return QStringLiteral("IN (") + placeholders.join(QLatin1Char(',')) + QLatin1Char(')');
}

/* " AND dpnr >= (:dpnr)" when only the datapoints from `from` on are meant. */
QString fromClause(int from)
{
    // A from of 0 or below adds no clause, so every datapoint of the meter is affected.
    return from > 0 ? QStringLiteral(" AND dpnr >= (:dpnr)") : QString();
}

QVariantMap meterAndFrom(quint32 znr, int from)
{
    QVariantMap values{{kZnr, int(znr)}};
    // :dpnr is bound exactly when fromClause adds its placeholder, so the values always match the
    // statement text.
    if (from > 0)
        values.insert(QStringLiteral(":dpnr"), from);
    return values;
}
} // namespace

ZOVA2_DB_COUNTER::ZOVA2_DB_COUNTER() : Logable(QStringLiteral("zova2"), QStringLiteral("DB_COUNTER")) {}

ZOVA2_DB_COUNTER::~ZOVA2_DB_COUNTER()
{
    // m_added is set even when opening failed, so a connection that was registered but never
    // opened is removed too.
    if (m_added)
        CounterDb::removeConnection(kConnectionName);
}

bool ZOVA2_DB_COUNTER::init()
{
    m_added = true;
    if (!CounterDb::openConnection(kConnectionName, LocalConfig::getCounterDbPath(), kConnectOptions)) {
        logError(QStringLiteral("ZOVA2_DB_COUNTER: Error: connection with 'counter' database failed!"));
        return false;
    }
    logUser(QStringLiteral("ZOVA2_DB_COUNTER::init : connected to database"));
    return true;
}

bool ZOVA2_DB_COUNTER::getCounterStatus(quint32 znr)
{
    // A missing row, a failed query or a status of 0 all give false.
    QSqlQuery query(connection());
    return CounterDb::exec(query, QStringLiteral("SELECT status from Counter where znr = (:znr)"),
                           {{kZnr, int(znr)}}) &&
           query.next() && query.value(0).toInt() != 0;
}

QSet<quint32> ZOVA2_DB_COUNTER::getActiveCounterIds(QString *error)
{
    QSet<quint32> ids;
    QSqlQuery query(connection());
    if (CounterDb::exec(query, QStringLiteral("SELECT znr,status from Counter"))) {
        while (query.next()) {
            if (query.value(1).toInt() != 0)
                ids.insert(query.value(0).toUInt());
        }
    }
    // A file that is damaged further in fails while its rows are read, not only at the start.
    if (!query.lastError().isValid())
        return ids;
    if (error)
        *error = query.lastError().text();
    return QSet<quint32>();
}

bool ZOVA2_DB_COUNTER::hasCounter(quint32 znr)
{
    QSqlQuery query(connection());
    return CounterDb::exec(query, QStringLiteral("SELECT znr from Counter where znr = (:znr)"),
                           {{kZnr, int(znr)}}) &&
           query.next();
}

QSet<ZOVA2CounterPtr> ZOVA2_DB_COUNTER::getDizCounters()
{
    QSet<ZOVA2CounterPtr> counters;
    QSqlQuery query(connection());
    // Selects M-Bus meters of device type 4 or 5 whose config value is above 0. That value is the
    // part after the first ';' when there is one, otherwise the whole config. SQLite's "+ 0" reads
    // the leading number, so "x;3" and "5" are selected, and "x;0" and "abc" are not.
    if (!CounterDb::exec(
            query,
            kCounterColumns +
                QStringLiteral("WHERE bus = :bus AND (devicetype = 4 OR devicetype = 5) AND "
                               "IIF((INSTR(config, ';') > 0), ((SUBSTR(config, INSTR(config, ';') "
                               "+ 1) + 0) > 0), ((config + 0) > 0))"),
            {{QStringLiteral(":bus"), kMbus}}))
        return counters;
    while (query.next()) {
        // Each row gets its own shared counter object. A failed query returns the empty set.
        ZOVA2CounterPtr counter = ZOVA2CounterPtr::create();
        readCounterRow(query, *counter);
        counters.insert(counter);
    }
    return counters;
}

bool ZOVA2_DB_COUNTER::populateCounter(ZOVA2Counter &counter)
{
    {
        QSqlQuery query(connection());
        if (CounterDb::exec(query, kCounterColumns + QStringLiteral("where znr = (:znr)"),
                            {{kZnr, int(counter.getZnr())}}) &&
            query.next())
            readCounterRow(query, counter);
    }
    return populateCounterDatapoints(counter);
}

bool ZOVA2_DB_COUNTER::populateCounterDatapoints(ZOVA2Counter &counter)
{
    const QDateTime defaultLast = CounterDb::defaultLastTime();
    QSqlQuery query(connection());
    // Forward-only stops Qt from keeping the rows it has passed, which matters for meters with
    // many datapoints.
    query.setForwardOnly(true);
    if (!CounterDb::exec(query, kDatapointColumns + kDatapointsOfMeter + QStringLiteral("= (:znr)"),
                         {{kZnr, int(counter.getZnr())}})) {
        logError(kQueryError.arg(QStringLiteral("populateCounterDatapoints")) + query.lastError().text());
        return false;
    }
    ZOVA2DatapointMap datapoints;
    bool found = false;
    while (query.next()) {
        found = true;
        const ZOVA2DatapointPtr datapoint = readDatapointRow(query, true, defaultLast);
        datapoints.insert(datapointKey(counter, *datapoint), datapoint);
    }
    // The map is replaced even when it is empty. A meter with no datapoints returns false just
    // like a failed query, apart from the log line.
    counter.setDatapoints(datapoints);
    return found;
}

/*
 * The Datapoints table has no index on znr: every statement over it reads the whole table, so the
 * meters of a sampling cycle are read in one. Its rows are read on SQLite's own handle (see
 * ZOVA2SqliteStatement), which spares Qt's row cache; the values are converted as Qt converts them.
 */
void ZOVA2_DB_COUNTER::populateCounters(const QList<ZOVA2CounterPtr> &counters)
{
    if (counters.isEmpty())
        return;
    // The raw pointers stay valid because the counters list holds the shared pointers for the
    // whole call. With a duplicate znr, the later object wins.
    QHash<quint32, ZOVA2Counter *> byZnr;
    for (const ZOVA2CounterPtr &counter : counters)
        byZnr.insert(counter->getZnr(), counter.data());
    // The same "IN (...)" text serves both statements. In each, the placeholders are bound in list
    // order.
    const QString ids = idList(counters.size());
    {
        QSqlQuery query(connection());
        query.prepare(kCounterColumns + QStringLiteral("where znr ") + ids);
        for (const ZOVA2CounterPtr &counter : counters)
            query.addBindValue(int(counter->getZnr()));
        // A failed Counter query is not reported, and the counters keep their old fields while the
        // datapoint load goes on.
        if (query.exec()) {
            while (query.next()) {
                if (ZOVA2Counter *counter = byZnr.value(query.value(0).toUInt()))
                    readCounterRow(query, *counter);
            }
        }
    }
    const QDateTime defaultLast = CounterDb::defaultLastTime();
    ZOVA2SqliteStatement rows;
    QHash<quint32, ZOVA2DatapointMap> datapoints;
    // step starts as Failed, so a failed prepare still reaches the error log below.
    ZOVA2SqliteStatement::Step step = ZOVA2SqliteStatement::Step::Failed;
    if (rows.prepare(connection(), kDatapointColumns + kDatapointsOfMeter + ids)) {
        for (int i = 0; i < counters.size(); ++i)
            rows.bindInteger(i + 1, int(counters.at(i)->getZnr()));
        // nextRow returns Row until the result ends with Done, or stops with Failed. Only Done
        // counts as success.
        while ((step = rows.nextRow()) == ZOVA2SqliteStatement::Step::Row) {
            const ZOVA2DatapointPtr datapoint = readDatapointRow(rows, true, defaultLast);
            if (const ZOVA2Counter *counter = byZnr.value(datapoint->getZnr()))
                datapoints[datapoint->getZnr()].insert(datapointKey(*counter, *datapoint), datapoint);
        }
    }
    // On failure no counter gets a new map, so none is left half-filled from a read that broke
    // off.
    if (step != ZOVA2SqliteStatement::Step::Done) {
        logError(kQueryError.arg(QStringLiteral("populateCounterDatapoints")) + rows.error().text());
        return;
    }
    // Every requested counter is given a map, and one without rows gets an empty one, so
    // datapoints no longer in the table are dropped from it.
    for (auto it = byZnr.constBegin(); it != byZnr.constEnd(); ++it)
        it.value()->setDatapoints(datapoints.value(it.key()));
}

ZOVA2DatapointPtr ZOVA2_DB_COUNTER::getDatapointById(quint32 id)
{
    const QDateTime defaultLast = CounterDb::defaultLastTime();
    QSqlQuery query(connection());
    if (!CounterDb::exec(query,
                         kDatapointColumns +
                             QStringLiteral("FROM Datapoints as dp, datapoints_extension as de "
                                            "WHERE dp.id = de.id AND dp.id = (:id)"),
                         {{QStringLiteral(":id"), id}}) ||
        !query.next())
        return ZOVA2DatapointPtr();
    // The row was read with the sensor columns, so freeze_id and config come from positions 20 and
    // 21.
    return readDatapointRow(query, true, defaultLast);
}

ZOVA2DatapointMap ZOVA2_DB_COUNTER::getSampledDatapoints()
{
    const QDateTime defaultLast = CounterDb::defaultLastTime();
    ZOVA2DatapointMap datapoints;
    QSqlQuery query(connection());
    // The inner join with Counter leaves out datapoints whose meter row is gone, and only
    // datapoints with a nonzero range are returned. The result is keyed by datapoint id.
    if (!CounterDb::exec(query,
                         QStringLiteral("SELECT dp.id,dp.znr,dp.dpnr,dp.register,dp.name,dp.factor,dp.unit,"
                                        "dp.range,dp.last,de.readout,de.measuring,de.prim,de.u,de.i,"
                                        "de.datatype,dp.freeze_id,de.config FROM Datapoints AS dp INNER "
                                        "JOIN Datapoints_extension AS de ON dp.id = de.id INNER JOIN "
                                        "Counter AS c ON dp.znr = c.znr WHERE dp.range <> 0 ORDER BY "
                                        "c.rank ASC")))
        return datapoints;
    while (query.next()) {
        const ZOVA2DatapointPtr datapoint = readDatapointRow(query, false, defaultLast);
        datapoints.insert(datapoint->getId(), datapoint);
    }
    return datapoints;
}

double ZOVA2_DB_COUNTER::getS0MStartValue(quint32 znr)
{
    QSqlQuery query(connection());
    if (!CounterDb::exec(query,
                         QStringLiteral("SELECT s0m_start_value from Counter_extension where znr = (:znr)"),
                         {{kZnr, int(znr)}}) ||
        !query.next())
        return 0;
    return query.value(0).toDouble();
}

int ZOVA2_DB_COUNTER::getS0MStartPulse(quint32 znr)
{
    QSqlQuery query(connection());
    if (!CounterDb::exec(query,
                         QStringLiteral("SELECT s0m_start_pulse from Counter_extension where znr = (:znr)"),
                         {{kZnr, int(znr)}}) ||
        !query.next())
        return 0;
    return query.value(0).toInt();
}

bool ZOVA2_DB_COUNTER::hasCounterExtension(quint32 znr)
{
    QSqlQuery query(connection());
    return CounterDb::exec(query, QStringLiteral("SELECT znr from Counter_Extension where znr = (:znr)"),
                           {{kZnr, int(znr)}}) &&
           query.next();
}

bool ZOVA2_DB_COUNTER::isPrimAddrInUse(int prim)
{
    QSqlQuery query(connection());
    // Only M-Bus meters count, and any matching row makes the address in use.
    return CounterDb::exec(query,
                           QStringLiteral("SELECT id from Counter where prim = (:prim) and bus = (:bus)"),
                           {{QStringLiteral(":prim"), prim}, {QStringLiteral(":bus"), kMbus}}) &&
           query.next();
}

bool ZOVA2_DB_COUNTER::isPrimAddrFree(quint32 prim)
{
    // Address 0 and addresses above 250 are refused without a query; 1 to 250 are free only when
    // no M-Bus meter has them.
    return prim >= 1 && prim <= 250 && !isPrimAddrInUse(int(prim));
}

bool ZOVA2_DB_COUNTER::saveDPLastSamplingOrConfigChange(const ZOVA2Datapoint &datapoint)
{
    return CounterDb::execLogged(
        connection(), kUpdateLast,
        {{QStringLiteral(":last"), datapoint.getLastString()}, {QStringLiteral(":id"), datapoint.getId()}},
        *this, kQueryError.arg(QStringLiteral("saveDPLastSamplingOrConfigChange")));
}

/*
 * The datapoints of a cycle share their last time: its text is made once per time, and the rows of
 * one time are updated together, kIdsPerUpdate at a time. A datapoint without a valid time is saved
 * alone, as saveDPLastSamplingOrConfigChange saves it (NULL).
 */
bool ZOVA2_DB_COUNTER::saveDPLastSamplingTimes(const QList<ZOVA2DatapointPtr> &datapoints)
{
    // saved sums up every write. Each call stays to the left of "&& saved" so that a failure does
    // not skip the writes that follow.
    bool saved = true;
    QMap<QString, QList<qint64>> idsByTime;
    QDateTime time;
    QString text;
    for (const ZOVA2DatapointPtr &datapoint : datapoints) {
        const QDateTime &last = datapoint->getLast();
        if (!last.isValid()) {
            saved = saveDPLastSamplingOrConfigChange(*datapoint) && saved;
            continue;
        }
        // A new text is made only when the date or time differs from the previous valid
        // datapoint's, so a run of equal times formats the text once.
        if (text.isNull() || last.date() != time.date() || last.time() != time.time()) {
            time = last;
            text = datapoint->getLastString();
        }
        // Because idsByTime is keyed by text, equal times anywhere in the list end up in one
        // group.
        idsByTime[text] << datapoint->getId();
    }
    for (auto it = idsByTime.cbegin(); it != idsByTime.cend(); ++it) {
        // Each group is written in slices of at most kIdsPerUpdate ids, the last slice being
        // shorter, which keeps every statement's placeholder count bounded.
        for (int first = 0; first < it.value().size(); first += kIdsPerUpdate)
            saved = updateLastTimes(it.key(), it.value().mid(first, kIdsPerUpdate)) && saved;
    }
    return saved;
}

bool ZOVA2_DB_COUNTER::updateLastTimes(const QString &last, const QList<qint64> &ids)
{
    ZOVA2SqliteStatement update;
    // Placeholder 1 is the time, so the ids are bound from 2 on.
    bool done = update.prepare(connection(), QStringLiteral("UPDATE Datapoints SET last=? WHERE id ") +
                                                 idList(ids.size())) &&
                update.bindText(1, last);
    // done stops the binding once prepare or the time binding has failed.
    for (int i = 0; done && i < ids.size(); ++i)
        update.bindInteger(i + 2, ids.at(i));
    if (done && update.run())
        return true;
    // The error is logged under the single-save name, so a failed bulk write reads as a
    // saveDPLastSamplingOrConfigChange error.
    logError(kQueryError.arg(QStringLiteral("saveDPLastSamplingOrConfigChange")) + update.error().text());
    return false;
}

bool ZOVA2_DB_COUNTER::saveCounterFirstLPDP(const ZOVA2Counter &counter)
{
    return CounterDb::saveFirstLpDp(connection(), counter, *this,
                                    kQueryError.arg(QStringLiteral("saveCounterFirstLPDP")));
}

bool ZOVA2_DB_COUNTER::saveCounterConfigAndType(const ZOVA2Counter &counter)
{
    return CounterDb::saveConfigAndType(connection(), counter, *this,
                                        kQueryError.arg(QStringLiteral("saveCounterConfigAndType")));
}

bool ZOVA2_DB_COUNTER::saveCounterLastSync(const ZOVA2Counter &counter)
{
    return CounterDb::execLogged(
        connection(), QStringLiteral("UPDATE Counter SET last_sync=:last_sync WHERE znr=:znr"),
        {{QStringLiteral(":last_sync"), counter.getLastSync()}, {kZnr, counter.getZnr()}}, *this,
        kQueryError.arg(QStringLiteral("saveCounterLastSync")));
}

bool ZOVA2_DB_COUNTER::setPrimAddrByCounterId(quint32 znr, int prim)
{
    return CounterDb::execLogged(connection(), QStringLiteral("UPDATE Counter SET prim=:prim WHERE znr=:znr"),
                                 {{QStringLiteral(":prim"), prim}, {kZnr, znr}}, *this,
                                 kQueryError.arg(QStringLiteral("setPrimAddrByCounterId")));
}

bool ZOVA2_DB_COUNTER::insertDatapoints(ZOVA2Counter &counter, quint32 znr, int from, bool withExtension,
                                        const QString &errorText)
{
    const ZOVA2DatapointMap datapoints = counter.getDatapoints();
    QSqlQuery query(connection());
    for (auto it = datapoints.constBegin(); it != datapoints.constEnd(); ++it) {
        // Keys below from are skipped. This matches replaceRows, which deletes only dpnr >= from,
        // and from 0 inserts every datapoint.
        if (qint64(it.key()) < from)
            continue;
        const ZOVA2Datapoint &datapoint = *it.value();
        // An empty register is stored as "-1".
        const QString reg =
            datapoint.getRegister().isEmpty() ? QStringLiteral("-1") : datapoint.getRegister();
        if (!CounterDb::insertTexts(query, kInsertDatapoint,
                                    {QString::number(znr), QString::number(it.key()), reg,
                                     datapoint.getName(), datapoint.getFactor(), datapoint.getUnit(),
                                     QStringLiteral("0")},
                                    kInsertDatapointTail)) {
            logError(errorText + query.lastError().text());
            return false;
        }
        if (!withExtension)
            continue;
        // The new datapoint id links its extension row. That row is inserted with only its id, so
        // every other column gets its default.
        const qint64 id = CounterDb::insertedId(query);
        if (id < 1) {
            logError(
                QStringLiteral("ZOVA2_DB_COUNTER::replaceCounterDatapoints, Error: could not determine id of "
                               "inserted data point!"));
            return false;
        }
        if (!CounterDb::insertTexts(query, QStringLiteral("INSERT INTO Datapoints_extension (id)"),
                                    {QString::number(id)})) {
            logError(errorText + query.lastError().text());
            return false;
        }
    }
    return true;
}

bool ZOVA2_DB_COUNTER::replaceCounterDatapoints(ZOVA2Counter &counter, int from, int firstLpDp)
{
    const QString errorText = kQueryError.arg(QStringLiteral("replaceCounterDatapoints"));
    // If the transaction cannot begin, nothing is changed.
    if (!CounterDb::beginTransaction(connection(), *this, errorText))
        return false;
    // replaceRows runs inside the transaction, and its result goes to finishTransaction along with
    // the same error text.
    return CounterDb::finishTransaction(connection(), replaceRows(counter, from, firstLpDp, errorText), *this,
                                        errorText);
}

bool ZOVA2_DB_COUNTER::replaceRows(ZOVA2Counter &counter, int from, int firstLpDp, const QString &errorText)
{
    const quint32 znr = counter.getZnr();
    QSqlQuery query(connection());
    // Extension rows are deleted first, because their subquery finds ids through the Datapoints
    // rows; deleting those first would leave the extension rows behind.
    if (!CounterDb::exec(
            query,
            QStringLiteral("DELETE FROM Datapoints_extension WHERE id IN (SELECT id FROM Datapoints "
                           "WHERE znr = (:znr)") +
                fromClause(from) + QStringLiteral(")"),
            meterAndFrom(znr, from)) ||
        !CounterDb::exec(query,
                         QStringLiteral("DELETE FROM Datapoints WHERE znr = (:znr)") + fromClause(from),
                         meterAndFrom(znr, from))) {
        logError(errorText + query.lastError().text());
        return false;
    }
    if (!insertDatapoints(counter, znr, from, true, errorText))
        return false;
    // first_lp_dp is set on the counter and saved in the same transaction as the rows.
    counter.setFirstLpDp(firstLpDp);
    return saveCounterFirstLPDP(counter);
}

bool ZOVA2_DB_COUNTER::saveCounter(ZOVA2Counter &counter)
{
    const QString errorText = kQueryError.arg(QStringLiteral("saveCounter"));
    if (!CounterDb::beginTransaction(connection(), *this, errorText))
        return false;
    return CounterDb::finishTransaction(connection(), storeCounter(counter, errorText), *this, errorText);
}

// Inserts a new Counter row from the counter's fields and then its datapoints under the znr SQLite
// assigned. No extension rows are written, and the counter object's own znr is not set here.
bool ZOVA2_DB_COUNTER::storeCounter(ZOVA2Counter &counter, const QString &errorText)
{
    QSqlQuery query(connection());
    if (!CounterDb::insertTexts(
            query,
            QStringLiteral(
                "INSERT INTO Counter (address,prim,name,bus,devicetype,baud,rank,use_sec,config,first_lp_dp,"
                "last_sync,status)"),
            {counter.getAddress(), QString::number(counter.getPrimaryAddress()), counter.getName(),
             counter.getBusText(), counter.getDeviceType(), QString::number(counter.getBaud()),
             QString::number(counter.getRank()), QString::number(counter.getUseSec()), counter.getConfig(),
             QString::number(counter.getFirstLpDp()), counter.getLastSync(),
             QString::number(counter.getStatus())})) {
        logError(errorText + query.lastError().text());
        return false;
    }
    // insertedId below 1 means no usable row id came back, so the datapoints would have no meter
    // to belong to.
    const qint64 znr = CounterDb::insertedId(query);
    if (znr < 1) {
        logError(QStringLiteral("ZOVA2_DB_COUNTER::saveCounter, Error: cannot retrieve valid counter-id!"));
        return false;
    }
    return insertDatapoints(counter, quint32(znr), 0, false, errorText);
}

QString ZOVA2_DB_COUNTER::getModbusModelTemplate(const QString &modelName)
{
    QSqlQuery query(connection());
    if (!CounterDb::exec(query,
                         QStringLiteral("SELECT template FROM ModbusCounterModels WHERE modelname = (:name)"),
                         {{QStringLiteral(":name"), modelName}}) ||
        !query.next())
        return QString();
    return query.value(0).toString();
}

bool ZOVA2_DB_COUNTER::emptyModbusTemplatesTables()
{
    struct Table
    {
        const char *name;
        const char *create;
    };
    // Each table is dropped and created again, which empties it and also brings its layout back to
    // this definition.
    static const Table kTables[] = {
        {"ModbusCounterModels",
         "CREATE TABLE `ModbusCounterModels` ( `model_id` INTEGER PRIMARY KEY "
         "AUTOINCREMENT UNIQUE, `address` INTEGER, `modelname` TEXT, `template` TEXT)"},
        {"ModbusCounterModelsDatapoints",
         "CREATE TABLE `ModbusCounterModelsDatapoints` ( `db_id` INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, "
         "`model_id` INTEGER, `dpnr` INTEGER, `register` INTEGER, `name` TEXT, `unit` TEXT, `format` TEXT, "
         "`factor` TEXT, `obis_id` TEXT);"},
    };
    bool done = true;
    for (const Table &table : kTables) {
        const QString name = QString::fromLatin1(table.name);
        QSqlQuery drop(connection());
        // If the drop fails, the create is skipped and the next table is still handled; done
        // reports whether every step succeeded.
        if (!drop.exec(QStringLiteral("DROP TABLE IF EXISTS %1;").arg(name))) {
            logError(QStringLiteral(
                         "ZOVA2_DB_COUNTER::emptyModbusTemplatesTables, Error: cannot drop the table '%1'")
                         .arg(name));
            done = false;
            continue;
        }
        QSqlQuery create(connection());
        if (!create.exec(QString::fromLatin1(table.create))) {
            logError(QStringLiteral(
                         "ZOVA2_DB_COUNTER::emptyModbusTemplatesTables, Error: cannot create table '%1'")
                         .arg(name));
            done = false;
        }
    }
    return done;
}

bool ZOVA2_DB_COUNTER::saveCounterAsModel(ZOVA2Counter &counter)
{
    const QString errorText = kQueryError.arg(QStringLiteral("saveCounterAsModel"));
    QSqlQuery query(connection());
    if (!CounterDb::insertTexts(
            query, QStringLiteral("INSERT INTO ModbusCounterModels (address,modelname,template)"),
            {QString::number(counter.getPrimaryAddress()), counter.getName(), counter.getTemplate()})) {
        logError(errorText + query.lastError().text());
        return false;
    }
    // The new model_id ties each ModbusCounterModelsDatapoints row to this model. These inserts
    // have no transaction of their own here.
    const qint64 modelId = CounterDb::insertedId(query);
    if (modelId < 1) {
        logError(
            QStringLiteral("ZOVA2_DB_COUNTER::saveCounterAsModel, Error: cannot retrieve valid counter-id!"));
        return false;
    }
    const ZOVA2DatapointMap datapoints = counter.getDatapoints();
    for (auto it = datapoints.constBegin(); it != datapoints.constEnd(); ++it) {
        const ZOVA2Datapoint &datapoint = *it.value();
        if (!CounterDb::insertTexts(
                query,
                QStringLiteral("INSERT INTO ModbusCounterModelsDatapoints (model_id,dpnr,register,"
                               "name,unit,format,factor, obis_id)"),
                {QString::number(modelId), QString::number(it.key()), datapoint.getRegister(),
                 datapoint.getName(), datapoint.getUnit(), datapoint.getFormat(), datapoint.getFactor(),
                 datapoint.getObisId()})) {
            logError(errorText + query.lastError().text());
            return false;
        }
    }
    return true;
}

bool ZOVA2_DB_COUNTER::startTransaction()
{
    // These three act on the shared named connection, so they bracket the statements of any method
    // of this class called between them.
    return connection().transaction();
}

bool ZOVA2_DB_COUNTER::commitTransaction()
{
    return connection().commit();
}

bool ZOVA2_DB_COUNTER::rollbackTransaction()
{
    return connection().rollback();
}
