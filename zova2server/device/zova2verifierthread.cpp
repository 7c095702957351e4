#include "zova2verifierthread.h"

#include "zova2eepromreadwrite.h"

namespace {
constexpr unsigned long kStopWaitMs = 5000;
}

ZOVA2VerifierThread::ZOVA2VerifierThread()
    : Logable(QStringLiteral("zova2"), QStringLiteral("VerifierThread"))
{
    moveToThread(this);
}

ZOVA2VerifierThread::~ZOVA2VerifierThread()
{
    stopThread();
    delete m_eeprom;
}

void ZOVA2VerifierThread::setObjects(ZOVA2IOCOntroller *ioController,
                                     ZOVA2CountersController *countersController,
                                     ZOVA2HealthChecker *healthChecker, ZOVA2EepromReadWrite *eeprom)
{
    m_ioController = ioController;
    m_countersController = countersController;
    m_healthChecker = healthChecker;
    m_eeprom = eeprom;
}

void ZOVA2VerifierThread::startThread()
{
    start(QThread::NormalPriority);
}

void ZOVA2VerifierThread::stopThread()
{
    quit();
    if (wait(kStopWaitMs))
        return;
    terminate();
    wait();
}

void ZOVA2VerifierThread::onNewDataFromCountersController(const QString &) {}
