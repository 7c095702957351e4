/*
 * Manages a control block's two address lists, the permanent list and the search list, and the
 * datapoint tables their entries own. Each function that takes a list selector passes it through
 * selectList, which returns one of the two lists or, for any other value, logs the error, leaves
 * RET_ERROR_INV_ARG in block->ret and makes the caller return its fallback. Lookups scan entries 0
 * to count-1 and return the first match, by primary address or by the secondary address text.
 * Releasing covers every cell of a list and nulls each reference, so releasing the same list a
 * second time frees nothing.
 */
#include "mbus_control.h"
#include "mbus_control_p.h"

#include "mbus_alloc.h"

#include <cstring>

namespace {

// The function argument only names the caller in the error line; the null result tells the caller
// to stop.
MbusAddressList *selectList(TCPIoCtrl *block, int list, const char *function)
{
    if (list == MBUS_LIST_PERMANENT)
        return &block->permanentAddressList;
    if (list == MBUS_LIST_SEARCH)
        return &block->searchList;
    mbusServerLogD(LogDomain::MBUS, ERROR, "%s->%s(%d): Ungültige Listenauswahl: %d.\n",
                   blockThreadName(block), function, block->clientIndex.load(), list);
    block->ret = RET_ERROR_INV_ARG;
    return nullptr;
}

// Used for log text only: any selector other than MBUS_LIST_PERMANENT is named as the search list,
// so it receives only selectors that selectList has already accepted.
const char *listName(int list)
{
    return list == MBUS_LIST_PERMANENT ? "permanenten Adressliste" : "temporären Suchliste";
}

// Returns the first entry holding primAdr, or -1; later entries with the same address are never
// reached.
int indexOfPrimary(const MbusAddressList *entries, int primAdr)
{
    for (int i = 0; i < entries->count; ++i) {
        if (entries->primAdr[i] == primAdr)
            return i;
    }
    return -1;
}

// An exact full-text match. A null or empty text returns -1 at once, so an entry stored with an
// empty secondary cell cannot be found by text.
int indexOfSecondary(const MbusAddressList *entries, const char *secAdr)
{
    if (!secAdr || secAdr[0] == '\0')
        return -1;
    for (int i = 0; i < entries->count; ++i) {
        if (strcmp(entries->secAdr[i], secAdr) == 0)
            return i;
    }
    return -1;
}

// Nulls the slot after freeing, so a later release of the same table has nothing left to free.
void freeText(char **text, TCPIoCtrl *block)
{
    myFree(*text, "mbus_control", __LINE__, blockThreadName(block), "eraseMBusDatapointInfo");
    *text = nullptr;
}

// Walks all MBUS_MAX_DATAPOINTS slots rather than the first count, then frees the table and nulls
// the cell's reference, so the cell reads as having no table.
void releaseTable(TCPIoCtrl *block, MbusAddressList *entries, int index, int list)
{
    MbusDatapointInfo *table = entries->datapointInfo[index];
    if (!table)
        return;
    mbusServerLogD(
        LogDomain::MBUS, FINE,
        "%s->%s(%d): Lösche alle %d M-BUS-Datenpunkte für Sekundäradresse \"%s\", Primäradresse %d aus "
        "der %s.\n",
        blockThreadName(block), "eraseMBusDatapointInfo", block->clientIndex.load(), table->count,
        entries->secAdr[index], entries->primAdr[index], listName(list));
    for (int i = 0; i < MBUS_MAX_DATAPOINTS; ++i) {
        freeText(&table->descriptor[i], block);
        freeText(&table->value[i], block);
        freeText(&table->unit[i], block);
    }
    myFree(table, "mbus_control", __LINE__, blockThreadName(block), "eraseMBusDatapointInfo");
    entries->datapointInfo[index] = nullptr;
}

// A negative index means the lookup found nothing and gives RET_ERROR_INV_PRIMADDR. A listed entry
// without a table counts 0 datapoints.
int datapointCount(const MbusAddressList *entries, int index)
{
    if (index < 0)
        return RET_ERROR_INV_PRIMADDR;
    const MbusDatapointInfo *table = entries->datapointInfo[index];
    return table ? table->count : 0;
}

// The info check comes first, so a missing out place wins over a missing meter. A table with count
// 0 is treated as missing. The table is handed out in place and still belongs to the list.
int datapointInfo(const MbusAddressList *entries, int index, MbusDatapointInfo **info)
{
    if (!info)
        return RET_ERROR_NULL_POINTER;
    if (index < 0 || !entries->datapointInfo[index] || entries->datapointInfo[index]->count == 0)
        return RET_ERROR_INV_PRIMADDR;
    *info = entries->datapointInfo[index];
    return RET_OK;
}

} // namespace

// The search list's tables are released first because the memset would otherwise drop the only
// references to them. Only count, addresses and flags are copied, so the copy's table references
// stay null and each permanent table keeps a single owner.
void copyPermanentToSearchList(TCPIoCtrl *block)
{
    eraseMBusDatapointInfo(block, MBUS_LIST_SEARCH);
    const MbusAddressList &permanent = block->permanentAddressList;
    MbusAddressList &search = block->searchList;
    memset(&search, 0, sizeof search);
    search.count = permanent.count;
    memcpy(search.secAdr, permanent.secAdr, sizeof search.secAdr);
    memcpy(search.primAdr, permanent.primAdr, sizeof search.primAdr);
    memcpy(search.isNotUnique, permanent.isNotUnique, sizeof search.isNotUnique);
}

// Tables are released before the memsets; the reverse order would zero the references while the
// tables were still allocated.
void clearAddressLists(TCPIoCtrl *block)
{
    eraseMBusDatapointInfo(block, MBUS_LIST_PERMANENT);
    eraseMBusDatapointInfo(block, MBUS_LIST_SEARCH);
    memset(&block->permanentAddressList, 0, sizeof block->permanentAddressList);
    memset(&block->searchList, 0, sizeof block->searchList);
}

// The memset drops the table references along with everything else, so any tables still referenced
// stay allocated with no reference left to them.
void initMbusAddressList(TCPIoCtrl *block, int list)
{
    MbusAddressList *entries = selectList(block, list, __func__);
    if (!entries)
        return;
    mbusServerLogD(LogDomain::MBUS, FINE,
                   "%s->%s(%d): Lösche alle Einträge aus der M-BUS-Address-Liste (Länge = %d) in der %s.\n",
                   blockThreadName(block), __func__, block->clientIndex.load(), entries->count,
                   listName(list));
    memset(entries, 0, sizeof *entries);
}

void initMBusDatapointInfo(TCPIoCtrl *block)
{
    mbusServerLogD(
        LogDomain::MBUS, FINE,
        "%s->%s(%d): Initialisiere die M-BUS-Datenpunkt-Tabellen für alle Zähler in allen Listen (Länge "
        "jeweils: %d Bytes).\n",
        blockThreadName(block), __func__, block->clientIndex.load(),
        static_cast<int>(sizeof(MbusDatapointInfo)));
    for (int i = 0; i < MBUS_ADDRESS_LIST_SIZE; ++i) {
        block->permanentAddressList.datapointInfo[i] = nullptr;
        block->searchList.datapointInfo[i] = nullptr;
    }
}

void eraseMBusDatapointInfo(TCPIoCtrl *block, int list)
{
    MbusAddressList *entries = selectList(block, list, __func__);
    if (!entries)
        return;
    // Walks up to MBUS_ADDRESS_LIST_SIZE rather than count, so tables on cells beyond count are
    // released too.
    for (int i = 0; i < MBUS_ADDRESS_LIST_SIZE; ++i)
        releaseTable(block, entries, i, list);
}

void eraseMBusDatapointInfoBySecAddr(TCPIoCtrl *block, int list, const char *secAdr)
{
    MbusAddressList *entries = selectList(block, list, __func__);
    if (!entries)
        return;
    const int index = indexOfSecondary(entries, secAdr);
    if (index >= 0)
        releaseTable(block, entries, index, list);
}

int getAddressesCountFromList(TCPIoCtrl *block, int list)
{
    const MbusAddressList *entries = selectList(block, list, __func__);
    return entries ? entries->count : 0;
}

int getAddressesFromListByIndex(TCPIoCtrl *block, int list, int index, uint8_t *primAdr, char *secAdr,
                                int32_t *notUnique)
{
    const MbusAddressList *entries = selectList(block, list, __func__);
    if (!entries)
        return -1;
    if (index < 0 || index >= entries->count) {
        mbusServerLogD(LogDomain::MBUS, ERROR, "%s->%s(%d): Index = %d - außerhalb des gültigen Bereichs!\n",
                       blockThreadName(block), __func__, block->clientIndex.load(), index);
        return -1;
    }
    // A cell with primary address 0 and an empty text counts as empty and gives -1 even when it
    // lies inside count.
    if (entries->primAdr[index] == 0 && entries->secAdr[index][0] == '\0')
        return -1;
    if (primAdr)
        *primAdr = entries->primAdr[index];
    if (secAdr)
        memcpy(secAdr, entries->secAdr[index], MBUS_SEC_ADDR_CELL_SIZE);
    if (notUnique)
        *notUnique = entries->isNotUnique[index];
    return 0;
}

int getDatapointCountByPrimaryAddress(TCPIoCtrl *block, int list, int primAdr)
{
    const MbusAddressList *entries = selectList(block, list, __func__);
    return entries ? datapointCount(entries, indexOfPrimary(entries, primAdr)) : RET_ERROR_INV_PRIMADDR;
}

int getDatapointCountBySecondaryAddress(TCPIoCtrl *block, int list, const char *secAdr)
{
    const MbusAddressList *entries = selectList(block, list, __func__);
    return entries ? datapointCount(entries, indexOfSecondary(entries, secAdr)) : RET_ERROR_INV_PRIMADDR;
}

int getDatapointInfoByPriAddr(TCPIoCtrl *block, int list, int primAdr, MbusDatapointInfo **info)
{
    const MbusAddressList *entries = selectList(block, list, __func__);
    return entries ? datapointInfo(entries, indexOfPrimary(entries, primAdr), info) : RET_ERROR_INV_PRIMADDR;
}

int getDatapointInfoBySecAddr(TCPIoCtrl *block, int list, const char *secAdr, MbusDatapointInfo **info)
{
    const MbusAddressList *entries = selectList(block, list, __func__);
    return entries ? datapointInfo(entries, indexOfSecondary(entries, secAdr), info) : RET_ERROR_INV_PRIMADDR;
}

int getPrimaryAdrFromList(TCPIoCtrl *block, int list, const char *secAdr)
{
    const MbusAddressList *entries = selectList(block, list, __func__);
    if (!entries)
        return -1;
    const int index = indexOfSecondary(entries, secAdr);
    return index < 0 ? -1 : entries->primAdr[index];
}

const char *getSecondaryAdrFromList(TCPIoCtrl *block, int list, int primAdr)
{
    const MbusAddressList *entries = selectList(block, list, __func__);
    if (!entries)
        return nullptr;
    for (int i = 0; i < entries->count; ++i) {
        // Entries holding primAdr with an empty text are skipped. The result points into the list
        // cell itself, so its text changes whenever the list is rewritten.
        if (entries->primAdr[i] == primAdr && entries->secAdr[i][0] != '\0')
            return entries->secAdr[i];
    }
    return nullptr;
}

int existPrimaryAdrInList(TCPIoCtrl *block, int list, int primAdr)
{
    const MbusAddressList *entries = selectList(block, list, __func__);
    if (!entries)
        return 0;
    const int index = indexOfPrimary(entries, primAdr);
    if (index < 0) {
        mbusServerLogD(LogDomain::MBUS, FINE,
                       "%s->%s(%d): Kein Listeneintrag für Primäradresse %d gefunden.\n",
                       blockThreadName(block), __func__, block->clientIndex.load(), primAdr);
        return 0;
    }
    mbusServerLogD(
        LogDomain::MBUS, FINE,
        "%s->%s(%d): gefundener Listeneintrag für Primäradresse %d: Index = %d: Sekundäradresse = \"%s\" "
        "aus der %s.\n",
        blockThreadName(block), __func__, block->clientIndex.load(), primAdr, index, entries->secAdr[index],
        listName(list));
    return 1;
}
