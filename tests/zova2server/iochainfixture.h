#ifndef IOCHAINFIXTURE_H
#define IOCHAINFIXTURE_H

#include "iocontrollerfixture.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QSignalSpy>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <string>

/*
 * The I/O controller with its polling thread on the simulated hardware and a running storage
 * worker, for tests that change the hardware and follow what reaches the web interface (live data),
 * the data database (I/O events) and meter reading.
 */
namespace iotest {

/* An I/O event without its time stamp: type, address, value, origin, hand. */
inline QStringList event(const char *type, const char *address, const char *value, const char *origin,
                         const char *hand)
{
    return {QLatin1String(type), QLatin1String(address), QLatin1String(value), QLatin1String(origin),
            QLatin1String(hand)};
}

/* The stored events without their time stamps, which must be times of today. */
inline QList<QStringList> eventsWithoutTime(const QList<QStringList> &rows)
{
    QList<QStringList> events;
    for (QStringList row : rows) {
        const QDateTime stamp = QDateTime::fromString(row.takeAt(2), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        EXPECT_TRUE(stamp.isValid() && stamp.date() >= QDate::currentDate().addDays(-1))
            << row.join(' ').toStdString();
        events << row;
    }
    return events;
}

/* Texts of the live-data signals seen so far, "category: text". */
inline QStringList liveData(const QSignalSpy &spy)
{
    QStringList texts;
    for (const QList<QVariant> &args : spy)
        texts << args.at(1).toString() + QStringLiteral(": ") + args.at(0).toString();
    return texts;
}

/* Runs a command of the simulator's control language. */
inline ::testing::AssertionResult hardware(const std::string &command)
{
    const std::string answer = qjiosim::execute(command);
    if (answer == "ok")
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << command << ": " << answer;
}

class IoChainFixture : public ::testing::Test, public IoBench
{
protected:
    /* The hardware, the io database and the storage worker; called by SetUp. */
    ::testing::AssertionResult prepare(const qjiosim::Layout &layout, const QStringList &ioSettings)
    {
        qRegisterMetaType<uint64_t>("uint64_t");
        if (!qjiosim::reset(layout))
            return ::testing::AssertionFailure() << "layout refused";
        const ::testing::AssertionResult written = writeIoDatabase(ioSettings);
        return written ? startDataDatabase() : written;
    }

    /* Stopping ends the poller in its pause; terminating it could leave the controller's mutex held. */
    void TearDown() override
    {
        controller.reset();
        EXPECT_EQ(log.count(QStringLiteral("ZOVA2IOQueryThread::stopThread")), 0);
    }

    /* Starts the controller with spies on what leaves it, made before its start. */
    ::testing::AssertionResult start()
    {
        return startController([this](ZOVA2IOCOntroller &c) {
            live = std::make_unique<QSignalSpy>(&c, &ZOVA2IOCOntroller::sigNewLiveDataToGUIClients);
            diValues = std::make_unique<QSignalSpy>(&c, &ZOVA2IOCOntroller::sigDiValueChanged);
            diCounts = std::make_unique<QSignalSpy>(&c, &ZOVA2IOCOntroller::sigDiCounterValueChanged);
            baseDi = std::make_unique<QSignalSpy>(&c, &ZOVA2IOCOntroller::sigBaseModuleDiValueChanged);
        });
    }

    void clearSpies()
    {
        for (QSignalSpy *spy : {live.get(), diValues.get(), diCounts.get(), baseDi.get()})
            spy->clear();
    }

    std::unique_ptr<QSignalSpy> live;
    std::unique_ptr<QSignalSpy> diValues;
    std::unique_ptr<QSignalSpy> diCounts;
    std::unique_ptr<QSignalSpy> baseDi;
};

} // namespace iotest

#endif // IOCHAINFIXTURE_H
