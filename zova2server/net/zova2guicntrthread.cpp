#include "zova2guicntrthread.h"

namespace {
constexpr unsigned long kStopWaitMs = 5000;
}

ZOVA2GuiCntrThread::ZOVA2GuiCntrThread() : Logable(QStringLiteral("zova2"), QStringLiteral("GUICntrThread"))
{
    moveToThread(this);
}

ZOVA2GuiCntrThread::~ZOVA2GuiCntrThread()
{
    stopThread();
}

void ZOVA2GuiCntrThread::startThread()
{
    start(QThread::NormalPriority);
}

void ZOVA2GuiCntrThread::stopThread()
{
    quit();
    if (wait(kStopWaitMs))
        return;
    terminate();
    wait();
}

void ZOVA2GuiCntrThread::onNewGuiCommand(const QString &, const QString &) {}

void ZOVA2GuiCntrThread::onTcpServerConnClosed(const QString &) {}

void ZOVA2GuiCntrThread::onNewAnswerToGuiClient(const QString &, const QString &) {}
