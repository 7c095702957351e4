#ifndef MBUS_CONTROL_H
#define MBUS_CONTROL_H

/*
 * M-Bus control: the two address lists of a control block (permanent list 0, search list 1) with
 * the meters' datapoint tables and the job executor getMbusParameter(). The engine's process-wide
 * helpers (frame count bit, long sleeps, lowest regular primary address) are in mbus_helpers.h.
 *
 * The lists and tables of a block are used only by the thread that works on the block; they take
 * no lock.
 *
 * An invalid list selection logs "Ungültige Listenauswahl" and sets the block's ret to
 * RET_ERROR_INV_ARG.
 */

#include "mbus_common.h"
#include "mbus_helpers.h"

#include <cstdint>

/* Clears every entry of the list (count 0, no table references); tables are not released, so it
 * runs only on a block whose tables are not allocated (a fresh block or a fresh copy). */
void initMbusAddressList(TCPIoCtrl *block, int list);
/* Leaves every entry of both lists without a datapoint table, releasing nothing. */
void initMBusDatapointInfo(TCPIoCtrl *block);
/* Releases the datapoint table of every entry of the list, texts first. */
void eraseMBusDatapointInfo(TCPIoCtrl *block, int list);
/* Releases the datapoint table of the meter with that secondary address. */
void eraseMBusDatapointInfoBySecAddr(TCPIoCtrl *block, int list, const char *secAdr);

/* Number of entries; 0 for an invalid list. */
int getAddressesCountFromList(TCPIoCtrl *block, int list);
/* 0 and the entry's primary address, secondary address (MBUS_SEC_ADDR_CELL_SIZE bytes) and
 * not-unique flag; -1 when the index is outside the entries or the entry is empty. */
int getAddressesFromListByIndex(TCPIoCtrl *block, int list, int index, uint8_t *primAdr, char *secAdr,
                                int32_t *notUnique);
/* Datapoints stored for the meter: 0 without a table, RET_ERROR_INV_PRIMADDR when not listed. */
int getDatapointCountByPrimaryAddress(TCPIoCtrl *block, int list, int primAdr);
int getDatapointCountBySecondaryAddress(TCPIoCtrl *block, int list, const char *secAdr);
/* 0 and the meter's table; RET_ERROR_INV_PRIMADDR when the meter is not listed or its table is
 * missing or empty; RET_ERROR_NULL_POINTER without an out place. */
int getDatapointInfoByPriAddr(TCPIoCtrl *block, int list, int primAdr, MbusDatapointInfo **info);
int getDatapointInfoBySecAddr(TCPIoCtrl *block, int list, const char *secAdr, MbusDatapointInfo **info);
/* The listed primary address of the meter, -1 when the text is empty or not listed. */
int getPrimaryAdrFromList(TCPIoCtrl *block, int list, const char *secAdr);
/* The secondary address of the first entry with that primary address and a non-empty secondary
 * address, read in place; null when there is none. */
const char *getSecondaryAdrFromList(TCPIoCtrl *block, int list, int primAdr);
/* 1 when an entry has that primary address, else 0. */
int existPrimaryAdrInList(TCPIoCtrl *block, int list, int primAdr);

/*
 * Runs the job of the block's mbusParameter and leaves its result code in its error
 * (mbus_executor.cpp). Every job but FUNCTION_TEST takes the bus semaphore and releases it before
 * returning. When the last telegram of a job expected an acknowledgement, its answer decides the
 * result: a single E5 gives 0, nothing RET_ERROR_NO_ANSWER, anything else RET_ERROR_COLLISION (0
 * after a selection). This build runs FUNCTION_TEST, the list jobs GET_ADDRESS_LIST and
 * RESET_ADDRESS_LIST (with the broadcast reset of every primary address when parsedBool is set),
 * TEST_TRANSMIT, TEST_RECEIVE and TELEGRAM; every other job ends with RET_ERROR_NO_ANSWER.
 */
void getMbusParameter(TCPIoCtrl *block);

#endif // MBUS_CONTROL_H
