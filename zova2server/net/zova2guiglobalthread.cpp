#include "zova2guiglobalthread.h"

namespace {
constexpr unsigned long kStopWaitMs = 5000;
}

ZOVA2GuiGlobalThread::ZOVA2GuiGlobalThread()
    : Logable(QStringLiteral("zova2"), QStringLiteral("GUIGlobalThread"))
{
    moveToThread(this);
}

ZOVA2GuiGlobalThread::~ZOVA2GuiGlobalThread()
{
    stopThread();
}

void ZOVA2GuiGlobalThread::startThread()
{
    start(QThread::NormalPriority);
}

void ZOVA2GuiGlobalThread::stopThread()
{
    quit();
    if (wait(kStopWaitMs))
        return;
    terminate();
    wait();
}

void ZOVA2GuiGlobalThread::onNewLiveDataToGuiClients(const QString &, const QString &) {}

void ZOVA2GuiGlobalThread::onNewAnswerToGuiClient(const QString &, const QString &) {}

void ZOVA2GuiGlobalThread::onSystemStatusChanged(const QString &) {}

void ZOVA2GuiGlobalThread::onAcknowledgePauseStore(const QString &) {}

void ZOVA2GuiGlobalThread::onAcknowledgeResumeStore(const QString &) {}

void ZOVA2GuiGlobalThread::onNewGuiCommand(const QString &, const QString &) {}
