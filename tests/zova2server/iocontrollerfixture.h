#ifndef IOCONTROLLERFIXTURE_H
#define IOCONTROLLERFIXTURE_H

#include "core/logengineregistry.h"
#include "core/logentry.h"
#include "core/zova2_db_zovamx.h"
#include "io/zova2iocontroller.h"
#include "storage/zova2_db_data.h"

#include "capturinglogengine.h"
#include "qj_io_sim.h"
#include "sqlitefixture.h"
#include "testroot.h"
#include "waituntil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>
#include <vector>

/*
 * The I/O controller on the simulated hardware in a temporary device root: a test lays out the
 * hardware and the io database, starts the controller as the application does (sigStart), and
 * reads what it did from the simulator's call log, its outputs and the captured log.
 */
namespace iotest {

const QString kIoDb = QStringLiteral("/var/www/html/resources/data/iodatabase");
const QString kDataDb = QStringLiteral("/var/www/html/resources/data/data");
const QString kSettingsDb = QStringLiteral("/var/www/html/resources/data/zovamx");
const QString kSep = QString(QChar(0x00AE));

inline void ensureApplication()
{
    static int argc = 1;
    static char name[] = "zova2_io_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
}

/* An iosettings row. */
inline QString ioRow(const QString &address, const QString &description, int record = 0, int role = 0,
                     int pcCapable = 1, int pcActive = 0)
{
    return QStringLiteral("INSERT INTO iosettings (address, description, record, role, pccapable, pcactive) "
                          "VALUES ('%1', '%2', %3, %4, %5, %6)")
        .arg(address, description)
        .arg(record)
        .arg(role)
        .arg(pcCapable)
        .arg(pcActive);
}

/* Texts joined by "®". */
inline QString fields(const QStringList &parts)
{
    return parts.join(kSep);
}

inline std::vector<std::string> calls()
{
    return qjiosim::calls();
}

using ::waitUntil;

/*
 * Waits until the polling thread has run a whole pass that began after this call and delivers its
 * reports to the controller. The key reads end every pass and nothing else makes them, so their
 * count is the number of passes finished.
 */
inline ::testing::AssertionResult onePass()
{
    const uint64_t finished = qjiosim::callCount("QJzovaGet_IoKeys");
    if (!waitUntil([&] { return qjiosim::callCount("QJzovaGet_IoKeys") >= finished + 2; }))
        return ::testing::AssertionFailure() << "the polling thread made no pass";
    QCoreApplication::processEvents();
    return ::testing::AssertionSuccess();
}

/* A device root, a captured log and the controller; usable by one test or by a whole suite. */
class IoBench
{
public:
    IoBench()
    {
        ensureApplication();
        m_registered = LogEngineRegistry::registerEngine(&log);
    }

    ~IoBench()
    {
        controller.reset();
        if (dataDb)
            dataDb->stopThread();
        dataDb.reset();
        settingsDb.reset();
        if (m_registered)
            LogEngineRegistry::destroy();
    }

    /* The io database with the iosettings table and these INSERT statements. */
    ::testing::AssertionResult writeIoDatabase(const QStringList &inserts = QStringList())
    {
        root.mkdir(QStringLiteral("/var/www/html/resources/data"));
        QString error;
        if (!execSql(root.file(kIoDb), QStringList{ioSettingsSchema()} + inserts, &error))
            return ::testing::AssertionFailure() << error.toStdString();
        return ::testing::AssertionSuccess();
    }

    /* The data database as a single file and its storage worker, running. */
    ::testing::AssertionResult startDataDatabase()
    {
        root.mkdir(QStringLiteral("/var/www/html/resources/data"));
        QString error;
        if (!execSql(root.file(kDataDb), dataTemplateSchema(), &error))
            return ::testing::AssertionFailure() << error.toStdString();
        dataDb = std::make_unique<ZOVA2_DB_DATA>(false);
        dataDb->startThread();
        if (!waitUntil([this] {
                return log.count(QStringLiteral("ZOVA2_DB_DATA::run : Data database initialized!"));
            }))
            return ::testing::AssertionFailure() << "the storage worker did not open the data database";
        return ::testing::AssertionSuccess();
    }

    /* The settings database with its table and these key-value rows. */
    ::testing::AssertionResult writeSettingsDatabase(const QList<QPair<QString, QString>> &rows = {})
    {
        root.mkdir(QStringLiteral("/var/www/html/resources/data"));
        QStringList statements{settingsSchema()};
        for (const auto &row : rows)
            statements << QStringLiteral("INSERT INTO settings (key, value) VALUES ('%1', '%2')")
                              .arg(row.first, row.second);
        QString error;
        if (!execSql(root.file(kSettingsDb), statements, &error))
            return ::testing::AssertionFailure() << error.toStdString();
        settingsDb = std::make_unique<ZOVA2_DB_ZOVAMX>();
        return ::testing::AssertionSuccess();
    }

    /* The stored I/O events, oldest first: type, address, timestamp, value, origin, hand. */
    QList<QStringList> ioEvents() const
    {
        return queryRows(
            root.file(kDataDb),
            QStringLiteral(
                "SELECT type, address, timestamp, valuestr, origin, hand FROM ioevents ORDER BY id"));
    }

    /* Waits until count I/O events are stored. */
    bool waitForIoEvents(int count) const
    {
        return waitUntil([&] { return ioEvents().size() >= count; });
    }

    /*
     * Starts the controller as the application does, with the databases made so far; prepare runs
     * between construction and start. Clears the call log after the start.
     */
    ::testing::AssertionResult startController(const std::function<void(ZOVA2IOCOntroller &)> &prepare = {})
    {
        if (!m_registered)
            return ::testing::AssertionFailure() << "another log engine is registered";
        controller = std::make_unique<ZOVA2IOCOntroller>();
        controller->setDatabases(dataDb.get(), settingsDb.get());
        if (prepare)
            prepare(*controller);
        emit controller->sigStart();
        qjiosim::clearCalls();
        if (!controller->isStarted())
            return ::testing::AssertionFailure() << "the controller did not start";
        return ::testing::AssertionSuccess();
    }

    TestRoot root;
    CapturingLogEngine log;
    std::unique_ptr<ZOVA2_DB_DATA> dataDb;
    std::unique_ptr<ZOVA2_DB_ZOVAMX> settingsDb;
    std::unique_ptr<ZOVA2IOCOntroller> controller;

private:
    bool m_registered = false;
};

class IoControllerFixture : public ::testing::Test, public IoBench
{
};

} // namespace iotest

#endif // IOCONTROLLERFIXTURE_H
