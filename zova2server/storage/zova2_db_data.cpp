#include "zova2_db_data.h"

namespace {
constexpr unsigned long kStopWaitMs = 5000;
}

ZOVA2_DB_DATA::ZOVA2_DB_DATA(bool utc)
    : Logable(QStringLiteral("zova2"), QStringLiteral("DB_DATA")), m_utcTimeStamps(utc)
{
    moveToThread(this);
}

void ZOVA2_DB_DATA::startThread()
{
    start(QThread::NormalPriority);
}

void ZOVA2_DB_DATA::stopThread()
{
    quit();
    if (wait(kStopWaitMs))
        return;
    terminate();
    wait();
}

bool ZOVA2_DB_DATA::utcTimeStamps() const
{
    return m_utcTimeStamps;
}

void ZOVA2_DB_DATA::onPauseStore(const QString &connection_uuid)
{
    emit sigAcknowledgePauseStore(connection_uuid);
}

void ZOVA2_DB_DATA::onResumeStore(const QString &connection_uuid)
{
    emit sigAcknowledgeResumeStore(connection_uuid);
}

void ZOVA2_DB_DATA::onNewMessageToGuiClient(const QString &gui_data, const QString &gui_data_part2,
                                            const QString &, const QString &connection_uuid)
{
    emit sigNewDataToGUIClient(gui_data + gui_data_part2, connection_uuid);
}
