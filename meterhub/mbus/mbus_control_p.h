#ifndef MBUS_CONTROL_P_H
#define MBUS_CONTROL_P_H

/*
 * The list steps of the jobs of the executor (mbus_executor.cpp), kept with the address lists.
 */

#include "mbus_common.h"

/* RESET_ADDRESS_LIST: both lists emptied, their tables released. */
void clearAddressLists(TCPIoCtrl *block);

#endif // MBUS_CONTROL_P_H
