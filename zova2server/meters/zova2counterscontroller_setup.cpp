#include "zova2counterscontroller.h"

/* Meter search and counter setup: found meters, the baud-rate change and its setup lock. */

void ZOVA2CountersController::resetCounterSetup() {}

void ZOVA2CountersController::onTcpServerDisconnected(const QString &) {}
