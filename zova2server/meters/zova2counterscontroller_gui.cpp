#include "zova2counterscontroller.h"

/* The GUI counter protocol and the meter lists of the GUI I/O front end. */

void ZOVA2CountersController::onNewGUICommand(const QString &, const QString &) {}

void ZOVA2CountersController::onRequestCountersData(const QString &, const QString &) {}
