#include "zova2ioquerythread.h"

namespace {
constexpr unsigned long kPollPeriodMs = 250;
constexpr unsigned long kStopWaitMs = 5000;
} // namespace

ZOVA2IOQueryThread::ZOVA2IOQueryThread(ZOVA2IOCOntroller *controller)
    : QThread(nullptr), Logable(QStringLiteral("zova2"), QStringLiteral("InputsQueryThread")),
      m_controller(controller)
{
    moveToThread(this);
}

ZOVA2IOQueryThread::~ZOVA2IOQueryThread()
{
    stopThread();
}

void ZOVA2IOQueryThread::initBaseUnitStorage(uint aiCount, uint pulseCounterCount, uint aoCount)
{
    m_baseAiCount = aiCount;
    m_basePulseCounterCount = pulseCounterCount;
    m_baseAoCount = aoCount;
}

void ZOVA2IOQueryThread::setExtModulesInternalStorageFromConfig(const ZOVA2IOPointMap &,
                                                                const ZOVA2IOPointMap &,
                                                                const ZOVA2IOPointMap &,
                                                                const ZOVA2IOPointMap &)
{
}

void ZOVA2IOQueryThread::startThread()
{
    m_stop = false;
    start(QThread::NormalPriority);
}

void ZOVA2IOQueryThread::stopThread()
{
    m_stop = true;
    quit();
    if (wait(kStopWaitMs))
        return;
    terminate();
    wait();
}

uint ZOVA2IOQueryThread::getAiSensorId(uint, uint)
{
    return 0;
}

void ZOVA2IOQueryThread::run()
{
    logStartup(QStringLiteral("ZOVA2IOQueryThread::run : InputsQuery thread started!"));
    while (!m_stop)
        msleep(kPollPeriodMs);
}
