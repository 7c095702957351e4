#include "zova2synceventemitter.h"

#include <QMetaType>

ZOVA2SyncEventEmitter::ZOVA2SyncEventEmitter()
    : Logable(QStringLiteral("zova2"), QStringLiteral("SyncEventEmitter"))
{
    qRegisterMetaType<ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER>(
        "ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER");
}

void ZOVA2SyncEventEmitter::onDIValueChanged(int, int) {}
