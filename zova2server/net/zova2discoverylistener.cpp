/*
 * Keeps the UDP port, the settings database and the device identity handed in by configure and
 * setDeviceInfo; each call overwrites the earlier values.
 */
#include "zova2discoverylistener.h"

ZOVA2DiscoveryListener::ZOVA2DiscoveryListener(QObject *parent) : QObject(parent) {}

void ZOVA2DiscoveryListener::configure(quint16 port, ZOVA2_DB_ZOVAMX *settingsDb)
{
    m_port = port;
    m_settingsDb = settingsDb;
}

void ZOVA2DiscoveryListener::setDeviceInfo(const QString &modelName, const QString &serial)
{
    m_modelName = modelName;
    m_serial = serial;
}

void ZOVA2DiscoveryListener::bind() {}

void ZOVA2DiscoveryListener::readPendingDatagrams() {}
