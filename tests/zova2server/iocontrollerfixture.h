#ifndef IOCONTROLLERFIXTURE_H
#define IOCONTROLLERFIXTURE_H

#include "core/logengineregistry.h"
#include "core/logentry.h"
#include "io/zova2iocontroller.h"

#include "capturinglogengine.h"
#include "qj_io_sim.h"
#include "sqlitefixture.h"
#include "testroot.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QString>
#include <QStringList>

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

    /* Starts the controller as the application does; clears the call log after the start. */
    ::testing::AssertionResult startController()
    {
        if (!m_registered)
            return ::testing::AssertionFailure() << "another log engine is registered";
        controller = std::make_unique<ZOVA2IOCOntroller>();
        emit controller->sigStart();
        qjiosim::clearCalls();
        if (!controller->isStarted())
            return ::testing::AssertionFailure() << "the controller did not start";
        return ::testing::AssertionSuccess();
    }

    TestRoot root;
    CapturingLogEngine log;
    std::unique_ptr<ZOVA2IOCOntroller> controller;

private:
    bool m_registered = false;
};

class IoControllerFixture : public ::testing::Test, public IoBench
{
};

} // namespace iotest

#endif // IOCONTROLLERFIXTURE_H
