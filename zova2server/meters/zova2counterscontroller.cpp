#include "zova2counterscontroller.h"

#include <QDebug>

ZOVA2CountersController::ZOVA2CountersController()
    : Logable(QStringLiteral("zova2"), QStringLiteral("MBusCounters"))
{
    connect(this, &ZOVA2CountersController::sigStart, this, &ZOVA2CountersController::onStart);
}

void ZOVA2CountersController::setObjects(ZOVA2IOCOntroller *ioController, ZOVA2_DB_DATA *dataDb)
{
    m_ioController = ioController;
    m_dataDb = dataDb;
}

bool ZOVA2CountersController::loadModbusModels()
{
    qDebug() << "loading modbus counter models ....";
    qDebug() << "done";
    return false;
}

void ZOVA2CountersController::onNewGUICommand(const QString &, const QString &) {}

void ZOVA2CountersController::onRequestCountersData(const QString &, const QString &) {}

void ZOVA2CountersController::onTcpServerDisconnected(const QString &) {}

void ZOVA2CountersController::onSynchroConfigChange(ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER) {}

void ZOVA2CountersController::onSynchroEvent() {}

void ZOVA2CountersController::onDiValueChanged(const QString &, uint) {}

void ZOVA2CountersController::onDiCounterValueChanged(const QString &, uint64_t) {}

void ZOVA2CountersController::onSystemInitCompleted()
{
    m_systemInitCompleted = true;
}

void ZOVA2CountersController::onStart()
{
    m_started = true;
}

void ZOVA2CountersController::onConnectionStateChanged(bool connected)
{
    m_connected = connected;
}
