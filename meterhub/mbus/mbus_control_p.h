#ifndef MBUS_CONTROL_P_H
#define MBUS_CONTROL_P_H

/*
 * The list steps of the jobs of the executor (mbus_executor.cpp), kept with the address lists.
 */

#include "mbus_common.h"

/* GET_ADDRESS_LIST: every entry of the permanent list, without datapoint tables, into the cleared
 * search list. */
void copyPermanentToSearchList(TCPIoCtrl *block);
/* RESET_ADDRESS_LIST: both lists emptied, their tables released. */
void clearAddressLists(TCPIoCtrl *block);

#endif // MBUS_CONTROL_P_H
