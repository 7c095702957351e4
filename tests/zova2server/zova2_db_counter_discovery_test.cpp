/*
 * Tests ZOVA2_DB_COUNTER_DISCOVERY against a counter discovery SQLite file that each test builds
 * in a TestRoot from counterDiscoveryDbSchema and its own rows, before init opens it. Results are
 * checked both on the ZOVA2Counter objects the class fills and on the stored rows read back as
 * texts with queryRows. A CapturingLogEngine registered in SetUp lets a test look for the exact
 * error line a failing call logs. The cases cover lookups by secondary and primary address, saving
 * found meters, clearing by baud rate, replacing datapoints with their undo on failure, and
 * single-field updates.
 */
#include "core/logengineregistry.h"
#include "core/logentry.h"
#include "meters/zova2_db_counter_discovery.h"

#include "capturinglogengine.h"
#include "counterdbfixture.h"
#include "sqlitefixture.h"
#include "testroot.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFileInfo>

#include <memory>
#include <ostream>

/* The counter discovery database on real SQLite files laid out as the web interface makes them. */

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

class DiscoveryDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The engine is registered before any database object exists, and TearDown resets db
        // before it destroys the registry, so the object goes before its log engine does.
        ASSERT_TRUE(LogEngineRegistry::registerEngine(&log));
        // Only the directory is made, not the file, so a test that calls init without openWith
        // finds no database.
        root.mkdir(QStringLiteral("/var/www/html/resources/data"));
    }

    void TearDown() override
    {
        db.reset();
        LogEngineRegistry::destroy();
    }

    void openWith(const QStringList &rows)
    {
        // Schema and rows are written in a single execSql call before the object is made, so init
        // opens a file already holding the test's data.
        ASSERT_TRUE(execSql(root.file(kCounterDiscoveryDb), counterDiscoveryDbSchema() + rows));
        db = std::make_unique<ZOVA2_DB_COUNTER_DISCOVERY>();
        ASSERT_TRUE(db->init());
    }

    bool sql(const QStringList &statements) { return execSql(root.file(kCounterDiscoveryDb), statements); }
    QList<QStringList> rows(const QString &query) { return queryRows(root.file(kCounterDiscoveryDb), query); }

    /* A found meter with datapoints 1 to count, as a COUNTER line gives it. */
    static ZOVA2CounterPtr foundMeter(const QString &address, int prim, int baud, int count)
    {
        // Datapoint 1 gets an empty register and every other one '1'; saveCounter stores the empty
        // one as -1, as the Datapoints rows in the search test show.
        ZOVA2CounterPtr counter = ZOVA2CounterPtr::create(ZOVA2Counter::BUS_MBUS, prim, address);
        counter->setBaud(baud);
        counter->setName(QStringLiteral("meter's name"));
        for (int n = 1; n <= count; ++n)
            counter->getDatapoints().insert(
                quint32(n),
                ZOVA2DatapointPtr::create(quint32(n), QStringLiteral("dp %1").arg(n), QStringLiteral("1"),
                                          QStringLiteral("UNKNOWN"), QStringLiteral("Wh"),
                                          n == 1 ? QString() : QStringLiteral("1"), QString()));
        return counter;
    }

    TestRoot root;
    CapturingLogEngine log;
    std::unique_ptr<ZOVA2_DB_COUNTER_DISCOVERY> db;
};

TEST_F(DiscoveryDbTest, OpensOnlyAnExistingFile)
{
    db = std::make_unique<ZOVA2_DB_COUNTER_DISCOVERY>();
    // Without the file init fails, logs the connection error and does not create the file.
    EXPECT_FALSE(db->init());
    EXPECT_TRUE(
        log.has(QStringLiteral("ZOVA2_DB_COUNTER_DISCOVERY::init : connection with 'counter_discovery' "
                               "database failed!"),
                LogEntry::Error));
    EXPECT_FALSE(QFileInfo::exists(root.file(kCounterDiscoveryDb)));
}

TEST_F(DiscoveryDbTest, LookupsBySecondaryAndPrimaryAddress)
{
    // Meter 3 has two datapoints and first_lp_dp 6; meter 4 has none and a word in its prim
    // column.
    openWith(
        {QStringLiteral("INSERT INTO Counter (znr,address,prim,name,bus,devicetype,baud,first_lp_dp) VALUES "
                        "(3,'12345678-ABC-1-7',5,'Heat','MBUS','4',2400,6)"),
         QStringLiteral("INSERT INTO Counter (znr,address,prim,bus,baud) VALUES (4,'87654321-ABC-1-7','x',"
                        "'MBUS',300)"),
         QStringLiteral("INSERT INTO Datapoints (znr,dpnr,register,name,range) VALUES (3,1,'1','Energy',0)"),
         QStringLiteral(
             "INSERT INTO Datapoints (znr,dpnr,register,name,range) VALUES (3,2,'2','Volume',0)")});

    ZOVA2Counter bySecondary(ZOVA2Counter::BUS_NONE, 0, QStringLiteral("12345678-ABC-1-7"));
    // The lookup asked for datapoints (true) loads both rows; the primary lookup below passes
    // false, so its map stays empty while the meter's own fields are filled alike.
    ASSERT_TRUE(db->getCounterDataBySecondaryAddress(bySecondary, true));
    ZOVA2Counter byPrimary(ZOVA2Counter::BUS_MBUS, 5, QString());
    ASSERT_TRUE(db->getCounterDataByPrimaryAddress(byPrimary, false));
    for (ZOVA2Counter *counter : {&bySecondary, &byPrimary}) {
        EXPECT_EQ(counter->getZnr(), 3u);
        EXPECT_EQ(counter->getAddress(), QStringLiteral("12345678-ABC-1-7"));
        EXPECT_EQ(counter->getName(), QStringLiteral("Heat"));
        EXPECT_EQ(counter->getBusType(), ZOVA2Counter::BUS_MBUS);
        EXPECT_EQ(counter->getDeviceType(), QStringLiteral("4"));
        EXPECT_EQ(counter->getBaud(), 2400);
        EXPECT_EQ(counter->getFirstLpDp(), 6) << "both lookups take the first load-profile datapoint";
    }
    EXPECT_EQ(bySecondary.getDatapoints().keys(), (QList<quint32>{1, 2}));
    EXPECT_TRUE(byPrimary.getDatapoints().isEmpty());

    ZOVA2Counter withoutDatapoints(ZOVA2Counter::BUS_NONE, 0, QStringLiteral("87654321-ABC-1-7"));
    // Asked for datapoints and finding none, the lookup returns false, yet the Counter fields were
    // already set on the meter by then.
    EXPECT_FALSE(db->getCounterDataBySecondaryAddress(withoutDatapoints, true));
    EXPECT_EQ(withoutDatapoints.getZnr(), 4u) << "filled before the datapoints were looked for";
    EXPECT_EQ(withoutDatapoints.getPrimaryAddress(), 0) << "a word reads as 0";

    ZOVA2Counter missingPrimary(ZOVA2Counter::BUS_MBUS, 9, QString());
    // A primary address with no matching row fails and logs the address together with the bus
    // name.
    EXPECT_FALSE(db->getCounterDataByPrimaryAddress(missingPrimary, true));
    EXPECT_TRUE(
        log.has(QStringLiteral("ZOVA2_DB_COUNTER_DISCOVERY::getCounterDataByPrimaryAddress, Error: cannot "
                               "find counter with primary address 9 at bus 'MBUS'!"),
                LogEntry::Error));
    ZOVA2Counter missingSecondary(ZOVA2Counter::BUS_MBUS, 0, QStringLiteral("00000000-XYZ-0-0"));
    EXPECT_FALSE(db->getCounterDataBySecondaryAddress(missingSecondary, false));
    EXPECT_TRUE(
        log.has(QStringLiteral("ZOVA2_DB_COUNTER_DISCOVERY::getCounterDataBySecondaryAddress, Error: cannot "
                               "find counter with secondary address '00000000-XYZ-0-0'!"),
                LogEntry::Error));
}

TEST_F(DiscoveryDbTest, DatapointsAreKeyedByNumberWithThePreviousMinute)
{
    // Datapoint 2 has no factor, unit or range columns set, so only datapoint 1 is checked for
    // them.
    openWith(
        {QStringLiteral("INSERT INTO Counter (znr,address,prim,bus) VALUES (1,'a',1,'MODBUS')"),
         QStringLiteral("INSERT INTO Datapoints (znr,dpnr,register,name,factor,unit,range) VALUES "
                        "(1,1,'40001','Energy','0.1','Wh',3)"),
         QStringLiteral("INSERT INTO Datapoints (znr,dpnr,register,name) VALUES (1,2,'40003','Power')")});
    ZOVA2Counter counter(ZOVA2Counter::BUS_MODBUS, 0, QStringLiteral("a"));
    ASSERT_TRUE(db->getCounterDataBySecondaryAddress(counter, true));
    // Datapoints come keyed by their number (1 and 2), not by their register (40001, 40003).
    EXPECT_EQ(counter.getDatapoints().keys(), (QList<quint32>{1, 2}));
    const ZOVA2Datapoint &energy = *counter.getDatapoints().value(1);
    EXPECT_EQ(energy.getRegister(), QStringLiteral("40001"));
    EXPECT_EQ(energy.getFactor(), QStringLiteral("0.1"));
    EXPECT_EQ(energy.getRange(), 3);
    const QDateTime now = QDateTime::currentDateTime();
    // The last time is the start of the minute before now: at 10:07:42 it is 10:06:00, 102 s back,
    // and it lies between 60 s and just under 120 s back, with one second of room for a slow run.
    EXPECT_EQ(energy.getLast().time().second(), 0);
    EXPECT_GE(energy.getLast().secsTo(now), 60);
    EXPECT_LT(energy.getLast().secsTo(now), 121);
}

TEST_F(DiscoveryDbTest, SearchesReplaceMetersByAddressAndClearTheirBaudRate)
{
    openWith({});
    // Each new meter gets the next znr, and the rows below show the empty register of datapoint 1
    // stored as -1.
    ASSERT_TRUE(db->saveCounter(*foundMeter(QStringLiteral("11111111-ABC-1-7"), 1, 2400, 2)));
    ASSERT_TRUE(db->saveCounter(*foundMeter(QStringLiteral("22222222-ABC-1-7"), 2, 9600, 1)));
    EXPECT_EQ(rows(QStringLiteral("SELECT znr,address,prim,name,bus,baud FROM Counter ORDER BY znr")),
              (QList<QStringList>{{"1", "11111111-ABC-1-7", "1", "meter's name", "MBUS", "2400"},
                                  {"2", "22222222-ABC-1-7", "2", "meter's name", "MBUS", "9600"}}));
    EXPECT_EQ(rows(QStringLiteral("SELECT znr,dpnr,register,name,range FROM Datapoints ORDER BY id")),
              (QList<QStringList>{{"1", "1", "-1", "dp 1", "0"},
                                  {"1", "2", "1", "dp 2", "0"},
                                  {"2", "1", "-1", "dp 1", "0"}}));

    // Found again: a new row; the old row's datapoints stay until the next clearing.
    ASSERT_TRUE(db->saveCounter(*foundMeter(QStringLiteral("11111111-ABC-1-7"), 4, 2400, 1)));
    EXPECT_EQ(rows(QStringLiteral("SELECT znr,prim FROM Counter ORDER BY znr")),
              (QList<QStringList>{{"2", "2"}, {"3", "4"}}));
    EXPECT_EQ(rows(QStringLiteral("SELECT COUNT(*) FROM Datapoints")), (QList<QStringList>{{"4"}}));

    // No meter runs at 300 baud, yet the two datapoints still pointing at the removed znr 1 are
    // deleted, leaving those of meters 2 and 3.
    ASSERT_TRUE(db->deleteCountersByBaud(300)) << "orphans go whatever baud rate is cleared";
    EXPECT_EQ(rows(QStringLiteral("SELECT znr FROM Datapoints ORDER BY id")),
              (QList<QStringList>{{"2"}, {"3"}}));
    // Meter 3 runs at 2400 baud, so it and its datapoint go, and meter 2 at 9600 remains.
    ASSERT_TRUE(db->deleteCountersByBaud(2400));
    EXPECT_EQ(rows(QStringLiteral("SELECT znr FROM Counter")), (QList<QStringList>{{"2"}}));
    EXPECT_EQ(rows(QStringLiteral("SELECT znr FROM Datapoints")), (QList<QStringList>{{"2"}}));
}

TEST_F(DiscoveryDbTest, AFailedSaveKeepsTheMeterFoundEarlier)
{
    // The trigger makes the insert of datapoint 2 fail after the new Counter row and datapoint 1
    // were written.
    openWith({QStringLiteral("INSERT INTO Counter (znr,address,prim,bus,baud) VALUES (1,'11111111-ABC-1-7',1,"
                             "'MBUS',2400)"),
              QStringLiteral("INSERT INTO Datapoints (znr,dpnr,name) VALUES (1,1,'earlier')"),
              QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Datapoints WHEN NEW.dpnr = 2 BEGIN "
                             "SELECT RAISE(ABORT, 'refused'); END")});
    // The whole save is undone: the earlier row with znr 1 and prim 1 and its datapoint stay,
    // nothing of the new meter remains, and the error is logged once.
    EXPECT_FALSE(db->saveCounter(*foundMeter(QStringLiteral("11111111-ABC-1-7"), 7, 2400, 2)));
    EXPECT_EQ(rows(QStringLiteral("SELECT znr,prim FROM Counter")), (QList<QStringList>{{"1", "1"}}));
    EXPECT_EQ(rows(QStringLiteral("SELECT znr,name FROM Datapoints")),
              (QList<QStringList>{{"1", "earlier"}}));
    EXPECT_EQ(
        log.countAtLevel(QStringLiteral("ZOVA2_DB_COUNTER_DISCOVERY::saveCounter, Error: cannot execute "
                                        "database query: refused"),
                         LogEntry::Error),
        1);
}

TEST_F(DiscoveryDbTest, ReplacingDatapointsAndUpdates)
{
    // Meter 1 starts with datapoints 1 to 5 named 'old n' and first_lp_dp 0.
    QStringList inserts{QStringLiteral("INSERT INTO Counter (znr,address,prim,bus,baud,first_lp_dp) VALUES "
                                       "(1,'11111111-ABC-1-7',1,'MBUS',2400,0)")};
    for (int dpnr = 1; dpnr <= 5; ++dpnr)
        inserts << QStringLiteral("INSERT INTO Datapoints (znr,dpnr,name) VALUES (1,%1,'old %1')").arg(dpnr);
    openWith(inserts);
    ZOVA2CounterPtr counter = foundMeter(QStringLiteral("11111111-ABC-1-7"), 1, 2400, 6);
    counter->setZnr(1);

    // Replacing from number 4 keeps 1 to 3, rewrites 4 and 5 and adds 6 from the meter's six
    // datapoints, and sets first_lp_dp to 4.
    ASSERT_TRUE(db->replaceCounterDatapoints(*counter, 4, 4));
    EXPECT_EQ(
        rows(QStringLiteral("SELECT dpnr,name FROM Datapoints ORDER BY dpnr")),
        (QList<QStringList>{
            {"1", "old 1"}, {"2", "old 2"}, {"3", "old 3"}, {"4", "dp 4"}, {"5", "dp 5"}, {"6", "dp 6"}}));
    EXPECT_EQ(rows(QStringLiteral("SELECT first_lp_dp FROM Counter")), (QList<QStringList>{{"4"}}));
    // From number 0 every stored datapoint is replaced, so all 6 rows now hold the meter's 'dp n'
    // names and none of the old ones is left.
    ASSERT_TRUE(db->replaceCounterDatapoints(*counter, 0, 0));
    EXPECT_EQ(rows(QStringLiteral("SELECT COUNT(*) FROM Datapoints WHERE name LIKE 'dp %'")),
              (QList<QStringList>{{"6"}}));
    EXPECT_EQ(rows(QStringLiteral("SELECT COUNT(*) FROM Datapoints")), (QList<QStringList>{{"6"}}));

    ASSERT_TRUE(
        sql({QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Datapoints WHEN NEW.dpnr = 3 BEGIN "
                            "SELECT RAISE(ABORT, 'refused'); END")}));
    // With the insert of number 3 refused, the call fails and the 6 rows and first_lp_dp 0 stay as
    // they were.
    EXPECT_FALSE(db->replaceCounterDatapoints(*counter, 0, 9));
    EXPECT_EQ(rows(QStringLiteral("SELECT COUNT(*) FROM Datapoints")), (QList<QStringList>{{"6"}}))
        << "a failure leaves the stored datapoints as they were";
    EXPECT_EQ(rows(QStringLiteral("SELECT first_lp_dp FROM Counter")), (QList<QStringList>{{"0"}}));

    // Device type and configuration are written by meter, the primary address by secondary
    // address.
    counter->setDeviceType(QStringLiteral("5"));
    counter->setConfig(QStringLiteral("2;1"));
    EXPECT_TRUE(db->saveCounterConfigAndType(*counter));
    EXPECT_TRUE(db->setPrimAddrByCounterId(QStringLiteral("11111111-ABC-1-7"), 33));
    EXPECT_EQ(rows(QStringLiteral("SELECT devicetype,config,prim FROM Counter")),
              (QList<QStringList>{{"5", "2;1", "33"}}));
}

} // namespace
