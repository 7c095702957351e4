#include "zova2localcontrolthread.h"

namespace {
constexpr unsigned long kStopWaitMs = 5000;
}

ZOVA2LocalControlThread::ZOVA2LocalControlThread()
    : Logable(QStringLiteral("zova2"), QStringLiteral("LocalControlThread"))
{
    moveToThread(this);
}

ZOVA2LocalControlThread::~ZOVA2LocalControlThread()
{
    stopThread();
}

void ZOVA2LocalControlThread::setIOController(ZOVA2IOCOntroller *controller)
{
    m_ioController = controller;
}

void ZOVA2LocalControlThread::startThread()
{
    start(QThread::NormalPriority);
}

void ZOVA2LocalControlThread::stopThread()
{
    quit();
    if (wait(kStopWaitMs))
        return;
    terminate();
    wait();
}

void ZOVA2LocalControlThread::onNewConsoleCommand(const QString &, const QString &) {}
