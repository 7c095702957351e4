#include "zova2iocontroller.h"

ZOVA2IOCOntroller::ZOVA2IOCOntroller() : Logable(QStringLiteral("zova2"), QStringLiteral("IOController"))
{
    connect(this, &ZOVA2IOCOntroller::sigStart, this, &ZOVA2IOCOntroller::onStart);
}

void ZOVA2IOCOntroller::setDatabases(ZOVA2_DB_DATA *dataDb, ZOVA2_DB_ZOVAMX *settingsDb)
{
    m_dataDb = dataDb;
    m_settingsDb = settingsDb;
}

bool ZOVA2IOCOntroller::isStarted() const
{
    return m_started;
}

void ZOVA2IOCOntroller::onNewGUICommand(const QString &, const QString &) {}

void ZOVA2IOCOntroller::onHalopointActive(bool) {}

void ZOVA2IOCOntroller::onUpdateSystemStatus(const QString &) {}

void ZOVA2IOCOntroller::onRequestExtModuleStatus() {}

void ZOVA2IOCOntroller::onStart()
{
    m_started = true;
}
