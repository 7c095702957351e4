#include "zova2guiiothread.h"

namespace {
constexpr unsigned long kStopWaitMs = 5000;
}

ZOVA2GuiIOThread::ZOVA2GuiIOThread() : Logable(QStringLiteral("zova2"), QStringLiteral("GUIIOThread"))
{
    moveToThread(this);
}

ZOVA2GuiIOThread::~ZOVA2GuiIOThread()
{
    stopThread();
}

void ZOVA2GuiIOThread::startThread()
{
    start(QThread::NormalPriority);
}

void ZOVA2GuiIOThread::stopThread()
{
    quit();
    if (wait(kStopWaitMs))
        return;
    terminate();
    wait();
}

void ZOVA2GuiIOThread::onNewLiveDataToGuiClients(const QString &, const QString &) {}

void ZOVA2GuiIOThread::onNewAnswerToGuiClient(const QString &, const QString &) {}

void ZOVA2GuiIOThread::onNewGuiCommand(const QString &, const QString &) {}
