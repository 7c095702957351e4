#include "zova2counterscontroller.h"

/* Value conversion: factors, S0/M corrections, external value programs, digital-input events. */

void ZOVA2CountersController::onDiValueChanged(const QString &, uint) {}

void ZOVA2CountersController::onDiCounterValueChanged(const QString &, uint64_t) {}
