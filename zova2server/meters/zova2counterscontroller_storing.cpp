#include "zova2counterscontroller.h"

/* Values answers and failed meters become measurements for the data database. */

void ZOVA2CountersController::saveCounterValues(const ZOVA2CounterPtr &, const QDateTime &, const QString &,
                                                QStringList *)
{
}
