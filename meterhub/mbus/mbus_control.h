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

/* ---- Address lists and datapoint tables (mbus_control_lists.cpp) ------------------------------- */

/* A stored datapoint text: at most 253 characters and its terminator. */
constexpr int MBUS_DATAPOINT_TEXT_SIZE = 254;

/* Clears every entry of the list (count 0, no table references); tables are not released, so it
 * runs only on a block whose tables are not allocated (a fresh block or a fresh copy). */
void initMbusAddressList(TCPIoCtrl *block, int list);
/* Leaves every entry of both lists without a datapoint table, releasing nothing. */
void initMBusDatapointInfo(TCPIoCtrl *block);
/* Releases the tables of the list and then clears it: the engine's way to empty a list in use. */
void clearMbusAddressList(TCPIoCtrl *block, int list);

/*
 * Enters a meter: an entry with that secondary address (compared on its first 31 characters)
 * takes the new primary address and flag (result 0); otherwise a new entry with a copy of the
 * text cut to 31 characters is appended (result the primary address), or -1 when the list holds
 * 251 entries. *appended (may be null) tells the two successes apart, as the primary address 0 is
 * a result of both. An invalid list gives RET_ERROR_INV_ARG.
 */
int setManualPrimaryAddressToList(TCPIoCtrl *block, int list, const char *secAdr, uint8_t primAdr,
                                  int32_t notUnique, bool *appended = nullptr);
/* Removes the permanent-list entry with that secondary address and releases its table; the later
 * entries move up. 0, or -1 when there is none. */
int erasePrimaryAddressBySecondaryAddressFromList(TCPIoCtrl *block, const char *secAdr);

/* Number of entries; 0 for an invalid list. */
int getAddressesCountFromList(TCPIoCtrl *block, int list);
/* 0 and the entry's primary address, secondary address (MBUS_SEC_ADDR_CELL_SIZE bytes) and
 * not-unique flag; -1 when the index is outside the entries or the entry is empty. */
int getAddressesFromListByIndex(TCPIoCtrl *block, int list, int index, uint8_t *primAdr, char *secAdr,
                                int32_t *notUnique);
/* The secondary address of the first entry with that primary address and a non-empty secondary
 * address, read in place; null when there is none. */
const char *getSecondaryAdrFromList(TCPIoCtrl *block, int list, int primAdr);
/* The listed primary address of the meter, -1 when the text is empty or not listed. */
int getPrimaryAdrFromList(TCPIoCtrl *block, int list, const char *secAdr);
/* 1 when an entry has that secondary address (resp. primary address), else 0. */
int existSecondaryAdrInList(TCPIoCtrl *block, int list, const char *secAdr);
int existPrimaryAdrInList(TCPIoCtrl *block, int list, int primAdr);
/* 0 when two entries with a non-empty secondary address hold the primary address, else 1. */
int isUniquePrimaryAdrInList(TCPIoCtrl *block, int list, int primAdr);
/* A primary address for the meter: its listed one when that is in the search range and unique,
 * else the first address from mbusServerPrimaryAddressStart to 250 that no entry with a secondary
 * address holds; -1 when none is free. An invalid list gives mbusServerPrimaryAddressStart. */
int getFreePrimaryAddressInList(TCPIoCtrl *block, int list, const char *secAdr);
/* mbusServerPrimaryAddressSearchStart <= primAdr <= mbusServerPrimaryAddressReset. */
bool isPrimaryAddressInSearchRange(int primAdr);

/*
 * Appends a datapoint to the table of the meter (created on first use); the texts are copied, cut
 * to 253 characters (null stores an empty text). 0; RET_ERROR_INV_PRIMADDR resp.
 * RET_ERROR_INV_SECADDR when the meter is not listed (or the list is invalid);
 * RET_ERROR_TOO_MANY_DP when the table holds MBUS_MAX_DATAPOINTS; RET_ERROR_INSUFFICIENT_MEM.
 */
int saveDatapointInfoByPrimaryAddress(TCPIoCtrl *block, int list, int primAdr, double factor,
                                      const char *descriptor, const char *value, const char *unit, int tele);
int saveDatapointInfoBySecondaryAddress(TCPIoCtrl *block, int list, const char *secAdr, double factor,
                                        const char *descriptor, const char *value, const char *unit,
                                        int tele);

/* Datapoints stored for the meter: 0 without a table, RET_ERROR_INV_PRIMADDR when not listed.
 * getDatapointCount finds the meter by its secondary address. */
int getDatapointCountByPrimaryAddress(TCPIoCtrl *block, int list, int primAdr);
int getDatapointCountBySecondaryAddress(TCPIoCtrl *block, int list, const char *secAdr);
int getDatapointCount(TCPIoCtrl *block, int list, int primAdr, const char *secAdr);
/* 0 and the meter's table (still owned by the list); RET_ERROR_INV_PRIMADDR when the meter is not
 * listed or its table is missing or empty; RET_ERROR_NULL_POINTER without an out place. */
int getDatapointInfoByPriAddr(TCPIoCtrl *block, int list, int primAdr, MbusDatapointInfo **info);
int getDatapointInfoBySecAddr(TCPIoCtrl *block, int list, const char *secAdr, MbusDatapointInfo **info);
/* Copies datapoint index of the meter: texts into buffers of MBUS_DATAPOINT_TEXT_SIZE, factor and
 * telegram number. 0; RET_ERROR_NULL_POINTER for a missing out place; RET_ERROR_INV_PRIMADDR when
 * the meter is not listed or has no datapoints; RET_ERROR_INV_DP_INDEX for an index outside them. */
int getDatapointInfoBySecAddrAndDatapointIndex(TCPIoCtrl *block, int list, const char *secAdr, int index,
                                               char *descriptor, char *value, char *unit, double *factor,
                                               int32_t *tele);

/* Releases the datapoint tables of every entry of the list, texts first. */
void eraseMBusDatapointInfo(TCPIoCtrl *block, int list);
/* Releases the table of the first entry with that primary address (resp. of the entry with that
 * secondary address); nothing when there is none. */
void eraseMBusDatapointInfoByPriAddr(TCPIoCtrl *block, int list, int primAdr);
void eraseMBusDatapointInfoBySecAddr(TCPIoCtrl *block, int list, const char *secAdr);

/* Manufacturer tests of a meter given by its secondary address text, or (text null) by its 8-byte
 * form in telegram order. EMU meters above identification 23171353 need their own re-addressing
 * telegram; SON and END meters are asked for at most two telegrams in a row. */
bool isEmuDeviceAboveIdLimit(const char *secAdr, const uint8_t *address);
bool isSonOrEndDeviceId(const char *secAdr, const uint8_t *address);

/* ---- Job executor (mbus_executor.cpp) ---------------------------------------------------------- */

/*
 * Runs the job of the block's mbusParameter (its job word in command) and leaves its result code in
 * its error; a job word that is none of the executor's does nothing. Every job but FUNCTION_TEST
 * and SLAVE_SEARCH takes the bus semaphore and releases it before returning; the search takes it
 * per step (mbus_search.h). When the last telegram of a job expected an acknowledgement, its answer
 * decides the result: a single E5 gives 0, nothing RET_ERROR_NO_ANSWER, anything else
 * RET_ERROR_COLLISION (0 after a selection). RET_ERROR_INSUFFICIENT_MEM when the job's work
 * buffers cannot be had. Blocks for the job's exchanges: a reading some seconds, a search minutes.
 */
void getMbusParameter(TCPIoCtrl *block);

#endif // MBUS_CONTROL_H
