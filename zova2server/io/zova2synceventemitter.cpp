#include "zova2synceventemitter.h"

#include <QMetaType>

ZOVA2SyncEventEmitter::ZOVA2SyncEventEmitter()
    : Logable(QStringLiteral("zova2"), QStringLiteral("SyncEventEmitter"))
{
    qRegisterMetaType<ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER>(
        "ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER");
}

void ZOVA2SyncEventEmitter::setSettingsDatabase(ZOVA2_DB_ZOVAMX *settingsDb)
{
    m_settingsDb = settingsDb;
}

void ZOVA2SyncEventEmitter::loadSettings() {}

void ZOVA2SyncEventEmitter::onDIValueChanged(int, int) {}
