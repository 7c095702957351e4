#include "zova2counterscontroller.h"

/* Meter search and counter setup: found meters, the baud-rate change and its setup lock. */

void ZOVA2CountersController::resetCounterSetup() {}

void ZOVA2CountersController::onTcpServerDisconnected(const QString &) {}

int ZOVA2CountersController::handleNewCounter(const QString &)
{
    return -1;
}

void ZOVA2CountersController::updateCounter(quint32) {}

bool ZOVA2CountersController::testNextSetupAddress(bool)
{
    return false;
}

void ZOVA2CountersController::continueCounterSetup() {}

QString ZOVA2CountersController::nextSecondaryAddress()
{
    return QString();
}
