/*
 * Keeps the UDP port that a device search is constructed with.
 */
#include "zova2discoverer.h"

ZOVA2Discoverer::ZOVA2Discoverer(quint16 port) : m_port(port) {}

void ZOVA2Discoverer::start() {}

void ZOVA2Discoverer::onUdpListeningTimeout() {}

void ZOVA2Discoverer::readPendingDatagrams() {}
