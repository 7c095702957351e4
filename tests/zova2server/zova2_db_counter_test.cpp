/*
 * Tests ZOVA2_DB_COUNTER on a counter SQLite file that each test builds in a TestRoot from
 * counterDbSchema and its own rows, checking both what the class fills into ZOVA2Counter and
 * ZOVA2Datapoint objects and what it writes, read back as texts with queryRows. A
 * CapturingLogEngine registered in SetUp lets a test count the exact error line a failing call
 * logs. The cases cover opening on demand, how meters and datapoints are keyed and defaulted, a
 * batch load that must match single loads field for field, single-row lookups and updates,
 * replacing datapoints inside a transaction, and saving a meter with its datapoints.
 */
#include "core/logengineregistry.h"
#include "core/logentry.h"
#include "meters/zova2_db_counter.h"

#include "capturinglogengine.h"
#include "counterdbfixture.h"
#include "sqlitefixture.h"
#include "testroot.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFileInfo>

#include <memory>
#include <ostream>
#include <utility>

/* The counter database on real SQLite files laid out as the web interface makes them. */

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// Second-precision text that the stored time columns also use; since it sorts as text in time
// order, stored times can be bracketed with plain string comparison.
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");

/* The start of the minute before now, as a datapoint without a last time gets it. */
QDateTime previousMinute()
{
    // Seconds and milliseconds are dropped before stepping back one minute: at 10:07:42.5 the
    // result is 10:06:00.
    QDateTime now = QDateTime::currentDateTime();
    now.setTime(QTime(now.time().hour(), now.time().minute()));
    return now.addSecs(-60);
}

class CounterDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The engine is registered before any database object exists, and TearDown resets db
        // before it destroys the registry.
        ASSERT_TRUE(LogEngineRegistry::registerEngine(&log));
        root.mkdir(QStringLiteral("/var/www/html/resources/data"));
    }

    void TearDown() override
    {
        db.reset();
        LogEngineRegistry::destroy();
    }

    /* The file with the tables and the given rows, opened. */
    void openWith(const QStringList &rows)
    {
        // Schema and rows go in one execSql call before the object is made, so init opens a file
        // already holding the test's data.
        ASSERT_TRUE(execSql(root.file(kCounterDb), counterDbSchema() + rows));
        db = std::make_unique<ZOVA2_DB_COUNTER>();
        ASSERT_TRUE(db->init());
    }

    bool sql(const QStringList &statements) { return execSql(root.file(kCounterDb), statements); }
    QList<QStringList> rows(const QString &query) { return queryRows(root.file(kCounterDb), query); }

    TestRoot root;
    CapturingLogEngine log;
    std::unique_ptr<ZOVA2_DB_COUNTER> db;
};

TEST_F(CounterDbTest, OpensOnlyAnExistingFileAndRetriesOnDemand)
{
    db = std::make_unique<ZOVA2_DB_COUNTER>();
    // init on a missing file fails and logs, and the next check shows it does not create the file.
    EXPECT_FALSE(db->init());
    EXPECT_TRUE(log.has(QStringLiteral("ZOVA2_DB_COUNTER: Error: connection with 'counter' database failed!"),
                        LogEntry::Error));
    EXPECT_FALSE(QFileInfo::exists(root.file(kCounterDb))) << "the web interface's file is never made here";

    // Once the file exists, getCounterStatus opens it and finds meter 4 without another init call.
    ASSERT_TRUE(sql(counterDbSchema() << QStringLiteral("INSERT INTO Counter (znr, status) VALUES (4, 1)")));
    EXPECT_TRUE(db->getCounterStatus(4)) << "the next operation opens the file";
}

TEST_F(CounterDbTest, CounterRowsAndTheirPrimaryAddressColumn)
{
    // The four rows differ in bus and prim: a NULL prim, a meter on MODBUS, a SYSTEM meter whose
    // prim column holds text, and a bus name in lower case.
    openWith(
        {QStringLiteral(
             "INSERT INTO Counter (znr,address,prim,name,bus,devicetype,baud,rank,use_sec,config,"
             "first_lp_dp,last_sync,status) VALUES (1,'12345678-ABC-1-7',7,'Heat','MBUS','4',2400,3,1,"
             "'2;5',11,'2024-01-02 03:04:05',1)"),
         QStringLiteral(
             "INSERT INTO Counter (znr,address,prim,bus) VALUES (2,'87654321-ABC-1-7',NULL,'MODBUS')"),
         QStringLiteral("INSERT INTO Counter (znr,address,prim,bus) VALUES (3,'ignored','192.168.0.9:502',"
                        "'SYSTEM')"),
         QStringLiteral("INSERT INTO Counter (znr,address,prim,bus) VALUES (4,'x',5,'mbus')")});
    struct Case
    {
        quint32 znr;
        int prim;
        const char *address;
        int bus;
    };
    // Expected: a NULL prim reads as -1; a MODBUS meter's address comes out empty; on SYSTEM the
    // prim text becomes the address and the primary address is -1; the lower-case bus name matches
    // no bus, so the meter is BUS_NONE.
    const Case cases[] = {{1, 7, "12345678-ABC-1-7", ZOVA2Counter::BUS_MBUS},
                          {2, -1, "", ZOVA2Counter::BUS_MODBUS},
                          {3, -1, "192.168.0.9:502", ZOVA2Counter::BUS_SYSTEM},
                          {4, 5, "x", ZOVA2Counter::BUS_NONE}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.znr);
        ZOVA2Counter counter;
        counter.setZnr(c.znr);
        // With no datapoint rows populateCounter returns false, yet the meter's fields are filled
        // all the same.
        EXPECT_FALSE(db->populateCounter(counter)) << "no datapoint rows";
        EXPECT_EQ(counter.getPrimaryAddress(), c.prim);
        EXPECT_EQ(counter.getAddress(), QString::fromLatin1(c.address));
        EXPECT_EQ(counter.getBusType(), c.bus);
    }

    ZOVA2Counter counter;
    counter.setZnr(1);
    // A datapoint placed in the map beforehand must be gone afterwards, because the map is rebuilt
    // from the rows.
    counter.getDatapoints().insert(1, ZOVA2DatapointPtr::create());
    db->populateCounter(counter);
    EXPECT_EQ(counter.getName(), QStringLiteral("Heat"));
    EXPECT_EQ(counter.getDeviceType(), QStringLiteral("4"));
    EXPECT_EQ(counter.getBaud(), 2400);
    EXPECT_EQ(counter.getRank(), 3);
    EXPECT_EQ(counter.getUseSec(), 1);
    EXPECT_EQ(counter.getConfig(), QStringLiteral("2;5"));
    EXPECT_EQ(counter.getFirstLpDp(), 11);
    EXPECT_EQ(counter.getLastSync(), QStringLiteral("2024-01-02 03:04:05"));
    EXPECT_EQ(counter.getStatus(), 1);
    EXPECT_TRUE(counter.getDatapoints().isEmpty()) << "the map follows the rows, also when there are none";

    // A znr with no Counter row leaves the meter's primary address and address as they were.
    ZOVA2Counter unknown(ZOVA2Counter::BUS_MBUS, 9, QStringLiteral("kept"));
    unknown.setZnr(99);
    EXPECT_FALSE(db->populateCounter(unknown));
    EXPECT_EQ(unknown.getPrimaryAddress(), 9);
    EXPECT_EQ(unknown.getAddress(), QStringLiteral("kept"));
}

TEST_F(CounterDbTest, DatapointRowsWithTheirExtensionAndKeys)
{
    // Meter 1 on MODBUS has datapoints 10 and 11; meter 2 on MBUS has 20, 21 and 22, where 22 has
    // no extension row and ranges are -3, 0 and 5.
    openWith(
        {QStringLiteral("INSERT INTO Counter (znr,bus) VALUES (1,'MODBUS')"),
         QStringLiteral("INSERT INTO Counter (znr,bus) VALUES (2,'MBUS')"),
         QStringLiteral("INSERT INTO Datapoints (id,znr,dpnr,register,name,factor,unit,range,last,freeze_id) "
                        "VALUES (10,1,1,'12','Energy','0.1','Wh',4,'2024-02-03 04:05:06',3)"),
         QStringLiteral("INSERT INTO Datapoints (id,znr,dpnr,register,name,factor,unit,range,last) VALUES "
                        "(11,1,2,'14','Power','1','W',0,NULL)"),
         QStringLiteral(
             "INSERT INTO Datapoints (id,znr,dpnr,register,name,range) VALUES (20,2,1,'1','Heat',-3)"),
         QStringLiteral(
             "INSERT INTO Datapoints (id,znr,dpnr,register,name,range) VALUES (21,2,2,'1','Flow',0)"),
         QStringLiteral(
             "INSERT INTO Datapoints (id,znr,dpnr,register,name,range) VALUES (22,2,3,'1','Lonely',5)"),
         QStringLiteral(
             "INSERT INTO Datapoints_extension VALUES (10,'2023-12-24 18:00:00',2,3,230,5,'float',7,"
             "1.5,'1.8.0','scale','FACTOR RANGE','cfg')"),
         QStringLiteral("INSERT INTO Datapoints_extension (id) VALUES (11)"),
         QStringLiteral("INSERT INTO Datapoints_extension (id) VALUES (20)"),
         QStringLiteral("INSERT INTO Datapoints_extension (id) VALUES (21)")});

    // The previous minute is taken before and after the call, so a minute boundary passed during
    // the load still matches one of the two.
    const QDateTime before = previousMinute();
    ZOVA2Counter modbus;
    modbus.setZnr(1);
    ASSERT_TRUE(db->populateCounter(modbus));
    const QDateTime after = previousMinute();
    // On MODBUS the map key is the register, 12 and 14, not the datapoint number.
    EXPECT_EQ(modbus.getDatapoints().keys(), (QList<quint32>{12, 14})) << "keyed by register";
    const ZOVA2Datapoint &energy = *modbus.getDatapoints().value(12);
    EXPECT_EQ(energy.getId(), 10u);
    EXPECT_EQ(energy.getZnr(), 1u);
    EXPECT_EQ(energy.getDpnr(), 1u);
    EXPECT_EQ(energy.getName(), QStringLiteral("Energy"));
    EXPECT_EQ(energy.getFactor(), QStringLiteral("0.1"));
    EXPECT_EQ(energy.getUnit(), QStringLiteral("Wh"));
    EXPECT_EQ(energy.getRange(), 4);
    EXPECT_EQ(energy.getLastString(), QStringLiteral("2024-02-03 04:05:06"));
    EXPECT_EQ(energy.getFreezeId(), 3u);
    EXPECT_EQ(energy.getReadout().toString(kTimeFormat), QStringLiteral("2023-12-24 18:00:00"));
    EXPECT_EQ(energy.getMeasuring(), 2u);
    EXPECT_EQ(energy.getPrim(), 3u);
    EXPECT_EQ(energy.getFactorU(), 230u);
    EXPECT_EQ(energy.getFactorI(), 5u);
    EXPECT_EQ(energy.getDataType(), QStringLiteral("float"));
    EXPECT_EQ(energy.getSensType(), 7u);
    EXPECT_FLOAT_EQ(energy.getSensOffset(), 1.5f);
    EXPECT_EQ(energy.getObisId(), QStringLiteral("1.8.0"));
    EXPECT_EQ(energy.getApp(), QStringLiteral("scale"));
    EXPECT_EQ(energy.getAppArgs(), QStringLiteral("FACTOR RANGE"));
    EXPECT_EQ(energy.getConfig(), QStringLiteral("cfg"));
    const QDateTime last = modbus.getDatapoints().value(14)->getLast();
    EXPECT_TRUE(last == before || last == after) << "a NULL last is the start of the previous minute";
    EXPECT_FALSE(modbus.getDatapoints().value(14)->getReadout().isValid());

    ZOVA2Counter mbus;
    mbus.setZnr(2);
    ASSERT_TRUE(db->populateCounter(mbus));
    // On MBUS the key is the datapoint number, and datapoint 22 is missing because it has no
    // extension row.
    EXPECT_EQ(mbus.getDatapoints().keys(), (QList<quint32>{1, 2})) << "keyed by dpnr; rows without extension "
                                                                      "are left out";

    // getDatapointById returns the same extension fields as a meter load, and an empty pointer for
    // an id without an extension row or without any row.
    const ZOVA2DatapointPtr byId = db->getDatapointById(10);
    ASSERT_TRUE(byId);
    EXPECT_EQ(byId->getAppArgs(), QStringLiteral("FACTOR RANGE"));
    EXPECT_FALSE(db->getDatapointById(22)) << "no extension row";
    EXPECT_FALSE(db->getDatapointById(99));

    // Sampled datapoints are keyed by id: 10 (range 4) and 20 (range -3) pass, 11 and 21 have
    // range 0, and 22 lacks its extension row.
    const ZOVA2DatapointMap sampled = db->getSampledDatapoints();
    EXPECT_EQ(sampled.keys(), (QList<quint32>{10, 20})) << "range other than 0, with extension and meter";
    EXPECT_EQ(sampled.value(10)->getDataType(), QStringLiteral("float"));
    EXPECT_EQ(sampled.value(10)->getFreezeId(), 3u);
    EXPECT_EQ(sampled.value(10)->getConfig(), QStringLiteral("cfg"));
    // This query reads fewer columns, so sensor type and app keep their defaults although row 10
    // has values for them.
    EXPECT_EQ(sampled.value(10)->getSensType(), 0u) << "not selected";
    EXPECT_TRUE(sampled.value(10)->getApp().isEmpty()) << "not selected";
}

/* Every field of a meter and of its datapoints, by key, as one list of texts. */
QStringList describe(ZOVA2Counter &counter)
{
    // Flattening to one list of texts lets EXPECT_EQ show the first field that differs between two
    // meters; datapoints follow in the map's iteration order, each headed by its key.
    QStringList fields{QString::number(counter.getZnr()),
                       counter.getAddress(),
                       QString::number(counter.getPrimaryAddress()),
                       counter.getName(),
                       counter.getBusText(),
                       counter.getDeviceType(),
                       QString::number(counter.getBaud()),
                       QString::number(counter.getRank()),
                       QString::number(counter.getUseSec()),
                       counter.getConfig(),
                       QString::number(counter.getFirstLpDp()),
                       counter.getLastSync(),
                       QString::number(counter.getStatus())};
    const ZOVA2DatapointMap datapoints = counter.getDatapoints();
    for (auto it = datapoints.cbegin(); it != datapoints.cend(); ++it) {
        const ZOVA2Datapoint &d = *it.value();
        fields << QStringLiteral("key %1").arg(it.key()) << QString::number(d.getId())
               << QString::number(d.getZnr()) << QString::number(d.getDpnr()) << d.getRegister()
               << d.getName() << d.getFactor() << d.getUnit() << QString::number(d.getRange())
               << d.getLastString() << d.getReadout().toString(kTimeFormat)
               << QString::number(d.getMeasuring()) << QString::number(d.getPrim())
               << QString::number(d.getFactorU()) << QString::number(d.getFactorI()) << d.getDataType()
               << QString::number(d.getSensType()) << QString::number(d.getSensOffset()) << d.getObisId()
               << d.getApp() << d.getAppArgs() << QString::number(d.getFreezeId()) << d.getConfig();
    }
    return fields;
}

/* The meters of a sampling cycle read together are filled as each one alone would be. */
TEST_F(CounterDbTest, MetersReadTogetherAsEachAlone)
{
    // Meter 1 on MODBUS has registers '40' and 'x'; meter 2 on MBUS has datapoint 2 twice (ids 21
    // 'Old' then 22 'New') and datapoint 3 without an extension row; meter 3 has no datapoints;
    // meter 4 is not asked for; znr 99 has no row.
    openWith(
        {QStringLiteral("INSERT INTO Counter (znr,address,prim,name,bus,devicetype,baud,rank,use_sec,config,"
                        "first_lp_dp,last_sync,status) VALUES (1,'10.0.0.2:502',NULL,'Power','MODBUS','PM',"
                        "9600,2,0,'',0,'',1)"),
         QStringLiteral("INSERT INTO Counter (znr,address,prim,name,bus,devicetype,baud,rank,use_sec,config,"
                        "first_lp_dp,last_sync,status) VALUES (2,'12345678-ABC-1-7',5,'Heat','MBUS','4',2400,"
                        "1,1,'2;5',3,'2024-01-02 03:04:05',1)"),
         QStringLiteral("INSERT INTO Counter (znr,address,bus,status) VALUES (3,'empty','MBUS',0)"),
         QStringLiteral("INSERT INTO Counter (znr,address,bus) VALUES (4,'not asked for','MBUS')"),
         QStringLiteral("INSERT INTO Datapoints (id,znr,dpnr,register,name,factor,unit,range,last,freeze_id) "
                        "VALUES (10,1,1,'40','P1','0.1','W',4,'2024-02-03 04:05:06',0)"),
         QStringLiteral("INSERT INTO Datapoints (id,znr,dpnr,register,name,range,last) VALUES "
                        "(11,1,2,'x','P2',1,NULL)"),
         QStringLiteral("INSERT INTO Datapoints (id,znr,dpnr,register,name,range,last) VALUES "
                        "(20,2,1,'-1','Energy',1,'2024-02-03 04:05:00')"),
         QStringLiteral(
             "INSERT INTO Datapoints (id,znr,dpnr,register,name,range) VALUES (21,2,2,'-1','Old',1)"),
         QStringLiteral(
             "INSERT INTO Datapoints (id,znr,dpnr,register,name,range) VALUES (22,2,2,'-1','New',1)"),
         QStringLiteral(
             "INSERT INTO Datapoints (id,znr,dpnr,register,name,range) VALUES (23,2,3,'-1','None',1)"),
         QStringLiteral(
             "INSERT INTO Datapoints (id,znr,dpnr,register,name,range) VALUES (40,4,1,'-1','Z',1)"),
         QStringLiteral(
             "INSERT INTO Datapoints_extension VALUES (10,'2023-12-24 18:00:00',2,3,230,5,'float',7,"
             "1.5,'1.8.0','scale','FACTOR RANGE','cfg')"),
         QStringLiteral("INSERT INTO Datapoints_extension (id) VALUES (11)"),
         QStringLiteral("INSERT INTO Datapoints_extension (id) VALUES (20)"),
         QStringLiteral("INSERT INTO Datapoints_extension (id) VALUES (21)"),
         QStringLiteral("INSERT INTO Datapoints_extension (id,app) VALUES (22,'later row')"),
         QStringLiteral("INSERT INTO Datapoints_extension (id) VALUES (40)")});
    QList<ZOVA2CounterPtr> together;
    // Every meter starts like the lone one below, on MBUS at primary 9 with address 'kept' and a
    // stray datapoint at key 7, and the list order 2, 1, 3, 99 is not znr order.
    for (const quint32 znr : {2u, 1u, 3u, 99u}) {
        together << ZOVA2CounterPtr::create(ZOVA2Counter::BUS_MBUS, 9, QStringLiteral("kept"));
        together.last()->setZnr(znr);
        together.last()->getDatapoints().insert(7, ZOVA2DatapointPtr::create());
    }
    db->populateCounters(together);
    for (const ZOVA2CounterPtr &counter : together) {
        SCOPED_TRACE(counter->getZnr());
        ZOVA2Counter alone(ZOVA2Counter::BUS_MBUS, 9, QStringLiteral("kept"));
        alone.setZnr(counter->getZnr());
        // Each lone load starts from the same state as the batched meter, so any field that
        // differs comes from how the batch load fills it.
        db->populateCounter(alone);
        EXPECT_EQ(describe(*counter), describe(alone));
    }
    // The rows for datapoint 2 come in id order, so the later id 22 wins the key.
    EXPECT_EQ(together.at(0)->getDatapoints().value(2)->getName(), QStringLiteral("New"))
        << "a later row with the same key replaces the earlier one";
    // Register 'x' reads as 0, hence the key 0 next to 40.
    EXPECT_EQ(together.at(1)->getDatapoints().keys(), (QList<quint32>{0, 40})) << "keyed by register";
    EXPECT_TRUE(together.at(2)->getDatapoints().isEmpty()) << "a meter without rows has none";
    EXPECT_EQ(together.at(3)->getAddress(), QStringLiteral("kept")) << "a meter without a Counter row";

    const ZOVA2DatapointMap loaded = together.at(0)->getDatapoints();
    // Without the extension table the datapoint query fails; the maps loaded before stay as they
    // were, and only one error line is logged for the four meters.
    ASSERT_TRUE(sql({QStringLiteral("DROP TABLE Datapoints_extension")}));
    db->populateCounters(together);
    EXPECT_EQ(together.at(0)->getDatapoints(), loaded) << "a failed statement keeps the maps";
    EXPECT_EQ(log.countAtLevel(QStringLiteral("ZOVA2_DB_COUNTER::populateCounterDatapoints, Error: cannot "
                                              "execute database query: no such table"),
                               LogEntry::Error),
              1);
}

TEST_F(CounterDbTest, SingleRowLookups)
{
    // Setting id to znr makes id and znr agree on every row, so the Counter_Extension row applies
    // to meter 1 whichever of the two the lookups use.
    openWith({QStringLiteral("INSERT INTO Counter (znr,prim,bus,status) VALUES (1,5,'MBUS',1)"),
              QStringLiteral("INSERT INTO Counter (znr,prim,bus,status) VALUES (2,6,'MODBUS',0)"),
              QStringLiteral("INSERT INTO Counter (znr,prim,bus,status) VALUES (3,7,'MBUS','off')"),
              QStringLiteral("UPDATE Counter SET id = znr"),
              QStringLiteral("INSERT INTO Counter_Extension VALUES (1, 1234.5, 17)")});
    EXPECT_TRUE(db->getCounterStatus(1));
    EXPECT_FALSE(db->getCounterStatus(2));
    // The status 'off' reads as 0, and an unknown znr reads as not active.
    EXPECT_FALSE(db->getCounterStatus(3)) << "a word reads as 0";
    EXPECT_FALSE(db->getCounterStatus(9));
    // Only meter 1 has status 1.
    EXPECT_EQ(db->getActiveCounterIds(), QSet<quint32>{1}) << "every meter's status in one statement";
    EXPECT_DOUBLE_EQ(db->getS0MStartValue(1), 1234.5);
    EXPECT_EQ(db->getS0MStartPulse(1), 17);
    // Without an extension row the start value and start pulse come back as 0.
    EXPECT_DOUBLE_EQ(db->getS0MStartValue(2), 0.0);
    EXPECT_EQ(db->getS0MStartPulse(2), 0);
    EXPECT_TRUE(db->hasCounterExtension(1));
    EXPECT_FALSE(db->hasCounterExtension(2));
    // Meter 2 uses primary address 6, but only meters on MBUS count as using one.
    EXPECT_TRUE(db->isPrimAddrInUse(5));
    EXPECT_FALSE(db->isPrimAddrInUse(6)) << "only meters on MBUS";
    // 0, the used 5 and 251 are not free, while 6, which only a MODBUS meter holds, and 250 are.
    for (quint32 prim : {0u, 5u, 251u})
        EXPECT_FALSE(db->isPrimAddrFree(prim)) << prim;
    EXPECT_TRUE(db->isPrimAddrFree(6));
    EXPECT_TRUE(db->isPrimAddrFree(250));
}

TEST_F(CounterDbTest, DizMetersAreThoseWithAPositiveConfigurationNumber)
{
    struct Row
    {
        int znr;
        const char *bus;
        const char *devicetype;
        const char *config;
        bool taken;
    };
    // Rows 1 and 2 are taken: MBUS, device type 5 or 4, and a positive number as the whole
    // configuration or as the second of two ';' fields. Each other row fails in one respect: zero,
    // a word, empty, device type 3, bus MODBUS, or three fields.
    const Row rows[] = {
        {1, "MBUS", "5", "7", true},     {2, "MBUS", "4", "any;2", true},  {3, "MBUS", "5", "1;0", false},
        {4, "MBUS", "5", "word", false}, {5, "MBUS", "5", "", false},      {6, "MBUS", "3", "7", false},
        {7, "MODBUS", "5", "7", false},  {8, "MBUS", "4", "a;b;3", false},
    };
    QStringList inserts;
    for (const Row &row : rows)
        inserts << QStringLiteral("INSERT INTO Counter (znr,address,prim,bus,devicetype,config) VALUES "
                                  "(%1,'addr%1',%1,'%2','%3','%4')")
                       .arg(row.znr)
                       .arg(QString::fromLatin1(row.bus), QString::fromLatin1(row.devicetype),
                            QString::fromLatin1(row.config));
    openWith(inserts);
    QList<quint32> taken;
    // The meters come with their address but with no datapoints loaded, and in no set order, so
    // the znrs are sorted before comparing.
    for (const ZOVA2CounterPtr &counter : db->getDizCounters()) {
        taken << counter->getZnr();
        EXPECT_EQ(counter->getAddress(), QStringLiteral("addr%1").arg(counter->getZnr()));
        EXPECT_TRUE(counter->getDatapoints().isEmpty());
    }
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (QList<quint32>{1, 2}));
}

TEST_F(CounterDbTest, SingleStatementUpdates)
{
    // One meter with primary 5 and three datapoints whose last time is NULL, for one update of
    // each kind.
    openWith({QStringLiteral("INSERT INTO Counter (znr,prim,devicetype,config) VALUES (1,5,'2','old')"),
              QStringLiteral("INSERT INTO Datapoints (id,znr,dpnr,last) VALUES (10,1,1,NULL)"),
              QStringLiteral("INSERT INTO Datapoints (id,znr,dpnr,last) VALUES (11,1,2,NULL)"),
              QStringLiteral("INSERT INTO Datapoints (id,znr,dpnr,last) VALUES (12,1,3,NULL)")});
    ZOVA2Counter counter;
    counter.setZnr(1);
    counter.setFirstLpDp(6);
    counter.setDeviceType(QStringLiteral("5"));
    counter.setConfig(QStringLiteral("0;1"));
    counter.setLastSync(QStringLiteral("2024-03-04 05:06:07"));
    ZOVA2Datapoint datapoint;
    datapoint.setId(10);
    datapoint.setLast(QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5)));
    // Each call writes one field or a small group; the Counter row and datapoint 10 below show all
    // five took effect.
    EXPECT_TRUE(db->saveCounterFirstLPDP(counter));
    EXPECT_TRUE(db->saveCounterConfigAndType(counter));
    EXPECT_TRUE(db->saveCounterLastSync(counter));
    EXPECT_TRUE(db->setPrimAddrByCounterId(1, 17));
    EXPECT_TRUE(db->saveDPLastSamplingOrConfigChange(datapoint));
    EXPECT_EQ(rows(QStringLiteral("SELECT prim,devicetype,config,first_lp_dp,last_sync FROM Counter")),
              (QList<QStringList>{{QStringLiteral("17"), QStringLiteral("5"), QStringLiteral("0;1"),
                                   QStringLiteral("6"), QStringLiteral("2024-03-04 05:06:07")}}));
    EXPECT_EQ(rows(QStringLiteral("SELECT last FROM Datapoints WHERE id = 10")),
              (QList<QStringList>{{QStringLiteral("2024-01-02 03:04:05")}}));
    // An update that matches no row still returns true.
    EXPECT_TRUE(db->setPrimAddrByCounterId(99, 3)) << "no row is no failure";

    // The last times of a cycle: many datapoints share one, more than one statement takes.
    QStringList more;
    // 600 more rows, ids 100 to 699, so the batch below is far larger than one statement.
    for (int id = 100; id < 700; ++id)
        more << QStringLiteral("INSERT INTO Datapoints (id,znr,dpnr,last) VALUES (%1,1,%1,'old')").arg(id);
    ASSERT_TRUE(sql(more));
    QList<ZOVA2DatapointPtr> sampled;
    // The step jumps from 12 to 100, giving ids 10 to 12 and 100 to 699: 603 datapoints. Id 11
    // gets no time, 12 gets 03:02 and the rest 03:01.
    for (quint32 id = 10; id < 700; id = id == 12 ? 100 : id + 1) {
        sampled << ZOVA2DatapointPtr::create();
        sampled.last()->setId(id);
        if (id != 11)
            sampled.last()->setLast(QDateTime(QDate(2024, 1, 2), QTime(3, id == 12 ? 2 : 1)));
    }
    EXPECT_TRUE(db->saveDPLastSamplingTimes(sampled));
    // Grouped by time: the one NULL, the 601 rows at 03:01 from id 10 to 699, and the one at
    // 03:02.
    EXPECT_EQ(
        rows(QStringLiteral("SELECT last,count(*),min(id),max(id) FROM Datapoints GROUP BY last")),
        (QList<QStringList>{{QString(), QStringLiteral("1"), QStringLiteral("11"), QStringLiteral("11")},
                            {QStringLiteral("2024-01-02 03:01:00"), QStringLiteral("601"),
                             QStringLiteral("10"), QStringLiteral("699")},
                            {QStringLiteral("2024-01-02 03:02:00"), QStringLiteral("1"), QStringLiteral("12"),
                             QStringLiteral("12")}}))
        << "a datapoint without a time gets NULL";

    // With the Counter table gone the update fails and logs exactly one error.
    ASSERT_TRUE(sql({QStringLiteral("DROP TABLE Counter")}));
    EXPECT_FALSE(db->setPrimAddrByCounterId(1, 18));
    EXPECT_EQ(
        log.countAtLevel(QStringLiteral("ZOVA2_DB_COUNTER::setPrimAddrByCounterId, Error: cannot execute "
                                        "database query: no such table"),
                         LogEntry::Error),
        1);
}

/* The meter's map as the web interface's reload after a configuration change would give it. */
void fillDatapoints(ZOVA2Counter &counter, std::initializer_list<quint32> keys)
{
    // Key 4 gets an empty register and every other key '2'; all get factor 0.5 and unit kWh.
    for (quint32 key : keys)
        counter.getDatapoints().insert(
            key, ZOVA2DatapointPtr::create(key, QStringLiteral("new %1").arg(key), QStringLiteral("0.5"),
                                           QStringLiteral("UNKNOWN"), QStringLiteral("kWh"),
                                           key == 4 ? QString() : QStringLiteral("2"), QString()));
}

TEST_F(CounterDbTest, ReplacingDatapointsFromANumberOn)
{
    // Meter 1 has datapoints 1 to 5 with range 3 and extension app 'keep'; meter 2's datapoint 3
    // shows that only meter 1's rows are touched.
    QStringList inserts{QStringLiteral("INSERT INTO Counter (znr,first_lp_dp) VALUES (1,0)"),
                        QStringLiteral("INSERT INTO Counter (znr,first_lp_dp) VALUES (2,0)")};
    for (int dpnr = 1; dpnr <= 5; ++dpnr)
        inserts
            << QStringLiteral(
                   "INSERT INTO Datapoints (id,znr,dpnr,register,name,range) VALUES (%1,1,%2,'1','old "
                   "%2',3)")
                   .arg(100 + dpnr)
                   .arg(dpnr)
            << QStringLiteral("INSERT INTO Datapoints_extension (id,app) VALUES (%1,'keep')").arg(100 + dpnr);
    inserts << QStringLiteral("INSERT INTO Datapoints (id,znr,dpnr,name) VALUES (200,2,3,'other meter')")
            << QStringLiteral("INSERT INTO Datapoints_extension (id) VALUES (200)");
    openWith(inserts);

    ZOVA2Counter counter;
    counter.setZnr(1);
    fillDatapoints(counter, {1, 2, 3, 4, 5});
    const QString before = QDateTime::currentDateTime().toString(kTimeFormat);
    // Replacing from number 3 keeps datapoints 1 and 2 with their range and extension, and
    // rewrites 3 to 5 from the map.
    ASSERT_TRUE(db->replaceCounterDatapoints(counter, 3, 3));
    const QString after = QDateTime::currentDateTime().toString(kTimeFormat);

    const QList<QStringList> stored = rows(QStringLiteral(
        "SELECT dp.dpnr,dp.register,dp.name,dp.factor,dp.unit,dp.range,dp.bacnet_id,de.app,dp.last FROM "
        "Datapoints dp "
        "LEFT JOIN Datapoints_extension de ON dp.id = de.id WHERE dp.znr = 1 ORDER BY dp.dpnr"));
    ASSERT_EQ(stored.size(), 5);
    EXPECT_EQ(stored[0].mid(0, 8), (QStringList{"1", "1", "old 1", "", "", "3", "0", "keep"}));
    EXPECT_EQ(stored[1].mid(0, 8), (QStringList{"2", "1", "old 2", "", "", "3", "0", "keep"}));
    // New rows get range 0 and bacnet_id 0 and an extension row with an empty app.
    EXPECT_EQ(stored[2].mid(0, 8), (QStringList{"3", "2", "new 3", "0.5", "kWh", "0", "0", ""}));
    EXPECT_EQ(stored[3].mid(0, 8), (QStringList{"4", "-1", "new 4", "0.5", "kWh", "0", "0", ""}))
        << "an empty register is stored as -1";
    EXPECT_EQ(stored[4].mid(0, 8), (QStringList{"5", "2", "new 5", "0.5", "kWh", "0", "0", ""}));
    // The text comparison works because kTimeFormat sorts in time order, so the insert time lies
    // between the two strings.
    EXPECT_GE(stored[2][8], before) << "the local time of the insert";
    EXPECT_LE(stored[2][8], after);
    // 2 kept + 3 new extension rows of meter 1 and the one of meter 2 make 6.
    EXPECT_EQ(rows(QStringLiteral("SELECT COUNT(*) FROM Datapoints_extension")),
              (QList<QStringList>{{QStringLiteral("6")}}))
        << "one extension row per datapoint, the old ones of the replaced rows gone";
    EXPECT_EQ(rows(QStringLiteral("SELECT first_lp_dp FROM Counter WHERE znr = 1")),
              (QList<QStringList>{{QStringLiteral("3")}}));
    EXPECT_EQ(counter.getFirstLpDp(), 3);

    counter.getDatapoints().clear();
    fillDatapoints(counter, {1, 2});
    // From number 0 with only keys 1 and 2 in the map, every datapoint of meter 1 is replaced, so
    // 3 to 5 are gone, and meter 2's row stays.
    ASSERT_TRUE(db->replaceCounterDatapoints(counter, 0, 0));
    EXPECT_EQ(rows(QStringLiteral("SELECT dpnr,name FROM Datapoints WHERE znr = 1 ORDER BY dpnr")),
              (QList<QStringList>{{"1", "new 1"}, {"2", "new 2"}}));
    EXPECT_EQ(rows(QStringLiteral("SELECT name FROM Datapoints WHERE znr = 2")),
              (QList<QStringList>{{"other meter"}}));
    // 2 new extension rows of meter 1 plus the one of meter 2 make 3.
    EXPECT_EQ(rows(QStringLiteral("SELECT COUNT(*) FROM Datapoints_extension")),
              (QList<QStringList>{{QStringLiteral("3")}}));
}

/* A failure half-way must not lose the datapoints already stored. */
TEST_F(CounterDbTest, AFailedReplacementKeepsTheStoredDatapoints)
{
    openWith({QStringLiteral("INSERT INTO Counter (znr,first_lp_dp) VALUES (1,2)"),
              QStringLiteral("INSERT INTO Datapoints (id,znr,dpnr,name) VALUES (10,1,1,'kept 1')"),
              QStringLiteral("INSERT INTO Datapoints (id,znr,dpnr,name) VALUES (11,1,2,'kept 2')"),
              QStringLiteral("INSERT INTO Datapoints_extension (id) VALUES (10)"),
              QStringLiteral("INSERT INTO Datapoints_extension (id) VALUES (11)"),
              // Every insert of a datapoint numbered 2 fails.
              QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Datapoints WHEN NEW.dpnr = 2 BEGIN "
                             "SELECT RAISE(ABORT, 'refused'); END")});
    ZOVA2Counter counter;
    counter.setZnr(1);
    fillDatapoints(counter, {1, 2});

    // The insert of datapoint 2 fails after datapoint 1 was written; the datapoints, extension
    // rows and first_lp_dp 2 are all as before, and one error is logged.
    EXPECT_FALSE(db->replaceCounterDatapoints(counter, 0, 7));
    EXPECT_EQ(rows(QStringLiteral("SELECT id,name FROM Datapoints ORDER BY id")),
              (QList<QStringList>{{"10", "kept 1"}, {"11", "kept 2"}}));
    EXPECT_EQ(rows(QStringLiteral("SELECT id FROM Datapoints_extension ORDER BY id")),
              (QList<QStringList>{{"10"}, {"11"}}));
    EXPECT_EQ(rows(QStringLiteral("SELECT first_lp_dp FROM Counter")), (QList<QStringList>{{"2"}}));
    EXPECT_EQ(
        log.countAtLevel(QStringLiteral("ZOVA2_DB_COUNTER::replaceCounterDatapoints, Error: cannot execute "
                                        "database query: refused"),
                         LogEntry::Error),
        1);

    ASSERT_TRUE(sql({QStringLiteral("DROP TRIGGER refuse")}));
    // The same call now succeeds, which it could not if the failed call had left its transaction
    // open.
    EXPECT_TRUE(db->replaceCounterDatapoints(counter, 0, 7)) << "no transaction was left open";
}

TEST_F(CounterDbTest, SavingAMeterWithItsDatapoints)
{
    openWith(
        {QStringLiteral("INSERT INTO Counter (znr,address,name) VALUES (4,'12345678-ABC-1-7','older')")});
    ZOVA2Counter counter(ZOVA2Counter::BUS_MBUS, 5, QStringLiteral("12345678-ABC-1-7"));
    // Name and configuration hold quotes and a backslash, which must be stored as given.
    counter.setName(QStringLiteral("O'Brien's \\ meter"));
    counter.setDeviceType(QStringLiteral("4"));
    counter.setBaud(2400);
    counter.setConfig(QStringLiteral("it's"));
    fillDatapoints(counter, {1, 2});
    ASSERT_TRUE(db->saveCounter(counter));

    // The prim and baud values come out of the Counter row as integers, and the meter's new row
    // takes znr 5, after the existing 4.
    EXPECT_EQ(rows(QStringLiteral(
                  "SELECT znr,address,prim,name,bus,devicetype,baud,config,typeof(prim),typeof(baud) "
                  "FROM Counter WHERE znr <> 4")),
              (QList<QStringList>{{"5", "12345678-ABC-1-7", "5", "O'Brien's \\ meter", "MBUS", "4", "2400",
                                   "it's", "integer", "integer"}}))
        << "numbers given as texts are stored as the columns' types take them";
    // Both datapoints carry znr 5, the new row, although znr 4 has the same address.
    EXPECT_EQ(rows(QStringLiteral("SELECT znr,dpnr,name FROM Datapoints ORDER BY dpnr")),
              (QList<QStringList>{{"5", "1", "new 1"}, {"5", "2", "new 2"}}))
        << "the datapoints belong to the new row, not to the older one with the same address";
    // saveCounter writes no extension rows.
    EXPECT_TRUE(rows(QStringLiteral("SELECT id FROM Datapoints_extension")).isEmpty());

    ASSERT_TRUE(sql({QStringLiteral("DROP TABLE Datapoints")}));
    // With the Datapoints table gone the save fails, and the Counter count stays at 2: the row
    // written in the first save and the older one, with no further row added.
    EXPECT_FALSE(db->saveCounter(counter));
    EXPECT_EQ(rows(QStringLiteral("SELECT COUNT(*) FROM Counter")), (QList<QStringList>{{"2"}}))
        << "no meter without its datapoints";
}

TEST_F(CounterDbTest, ModelTemplateByModelName)
{
    openWith({QStringLiteral("INSERT INTO ModbusCounterModels (address,modelname,template) VALUES "
                             "(1,'EM 24','em24.json')")});
    // The template is looked up by model name; an unknown name gives an empty string.
    EXPECT_EQ(db->getModbusModelTemplate(QStringLiteral("EM 24")), QStringLiteral("em24.json"));
    EXPECT_EQ(db->getModbusModelTemplate(QStringLiteral("EM 25")), QString());
}

} // namespace
