#ifndef MBUS_CLIENT_COMMUNICATION_P_H
#define MBUS_CLIENT_COMMUNICATION_P_H

/* The table checks on any rows, so tests can show that faulty tables are found. */

#include "mbus_common.h"

/* checkCommandTable() on the given rows. */
int checkCommandRows(const CommandInfo *rows, int count);
/* checkResponseTable() on the given rows. */
int checkResponseRows(const CommandInfo *rows, int count);

#endif // MBUS_CLIENT_COMMUNICATION_P_H
