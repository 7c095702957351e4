#include "zova2healthchecker.h"

namespace {
constexpr unsigned long kStopWaitMs = 5000;
}

ZOVA2HealthChecker::ZOVA2HealthChecker() : Logable(QStringLiteral("zova2"), QStringLiteral("HealthChecker"))
{
    moveToThread(this);
}

ZOVA2HealthChecker::~ZOVA2HealthChecker()
{
    stopThread();
}

void ZOVA2HealthChecker::init(ZOVA2IOCOntroller *ioController, ZOVA2CountersController *countersController,
                              ZOVA2_DB_DATA *dataDb, ZOVA2_DB_ZOVAMX *settingsDb)
{
    m_ioController = ioController;
    m_countersController = countersController;
    m_dataDb = dataDb;
    m_settingsDb = settingsDb;
    m_ledOverride = false;
    m_ledRefresh = false;
}

void ZOVA2HealthChecker::startThread()
{
    start(QThread::NormalPriority);
}

void ZOVA2HealthChecker::stopThread()
{
    quit();
    if (wait(kStopWaitMs))
        return;
    terminate();
    wait();
}

void ZOVA2HealthChecker::setLedOverride(bool on)
{
    m_ledOverride = on;
}

bool ZOVA2HealthChecker::isLedOverride() const
{
    return m_ledOverride;
}

void ZOVA2HealthChecker::setLedRefresh(bool on)
{
    m_ledRefresh = on;
}

bool ZOVA2HealthChecker::isLedRefresh() const
{
    return m_ledRefresh;
}
