/*
 * The address lists of a control block and the datapoint tables of the listed meters.
 *
 * Ownership: a list owns the tables its entries refer to, a table owns its texts; both come from
 * the allocation tracker under the module name "mbus_control". The lists of a block are used only
 * by the thread that works on the block, so nothing here takes a lock. A background copy of a
 * block starts with the tables of its client block still referenced, which is why
 * initMbusAddressList() forgets references without releasing them; everything else that drops an
 * entry or empties a list in use releases the tables first.
 */

#include "mbus_control.h"
#include "mbus_control_p.h"

#include "mbus_alloc.h"
#include "mbus_config.h"
#include "mbus_decode.h"
#include "mbus_log.h"

#include <cstdio>
#include <cstring>

namespace {

// The module name passed to every myAlloc and myFree call here, so the allocation tracker books
// all tables and texts under one name.
const char *const kModule = "mbus_control";

/* The significant characters of a secondary address text in a list cell. */
constexpr size_t SEC_ADDR_CHARS = MBUS_SEC_ADDR_CELL_SIZE - 1;

/* Manufacturer codes (three letters of five bits, the first in the highest bits). */
constexpr unsigned MANUFACTURER_EMU = 0x15B5;
// Compared against manufacturerCode(), which reads bytes 4 and 5 of the 8-byte address, low byte
// first.
constexpr unsigned MANUFACTURER_SON = 0x4DEE;
constexpr unsigned MANUFACTURER_END = 0x15C4;
/* EMU meters above this identification (packed BCD) take the EMU re-addressing telegram. */
constexpr uint32_t EMU_ID_LIMIT = 0x23171353;

// Logs under a named operation rather than under the helper's own function, so lines written by
// shared helpers show the public call that led to them.
#define LIST_LOG(block, level, operation, format, ...)                                                       \
    MBUS_LOG_AS((block), LogDomain::MBUS, (level), (operation), format, ##__VA_ARGS__)

// Any value other than the two list selectors is logged under the caller's operation, leaves
// RET_ERROR_INV_ARG in block->ret and returns null; each caller then returns its own fallback
// value.
MbusAddressList *selectList(TCPIoCtrl *block, int list, const char *operation)
{
    if (list == MBUS_LIST_PERMANENT)
        return &block->permanentAddressList;
    if (list == MBUS_LIST_SEARCH)
        return &block->searchList;
    LIST_LOG(block, ERROR, operation, "Ungültige Listenauswahl: %d.\n", list);
    block->ret = RET_ERROR_INV_ARG;
    return nullptr;
}

// Used for log text only: every selector other than MBUS_LIST_PERMANENT is named as the search
// list, so it is called only with a selector already accepted.
const char *listName(int list)
{
    return list == MBUS_LIST_PERMANENT ? "permanenten Adressliste" : "temporären Suchliste";
}

const char *boolText(int32_t flag)
{
    return flag ? "true" : "false";
}

/* A cell matches a text on the 31 characters a cell can hold. */
bool sameSecondary(const char *cell, const char *secAdr)
{
    // strncmp stops after SEC_ADDR_CHARS characters, so two texts that agree up to that point
    // match even if the longer one differs later. This is the same cut snprintf makes when a text
    // is stored.
    return strncmp(cell, secAdr, SEC_ADDR_CHARS) == 0;
}

// Returns the first counted entry holding primAdr; duplicates after it are never seen.
int indexOfPrimary(const MbusAddressList *entries, int primAdr)
{
    for (int i = 0; i < entries->count; ++i) {
        if (entries->primAdr[i] == primAdr)
            return i;
    }
    return -1;
}

/* The entry with exactly that text, the empty text included. */
int indexOfText(const MbusAddressList *entries, const char *secAdr)
{
    for (int i = 0; i < entries->count; ++i) {
        if (sameSecondary(entries->secAdr[i], secAdr))
            return i;
    }
    return -1;
}

/* The entry of a lookup by secondary address; an empty text finds none. */
int indexOfSecondary(const MbusAddressList *entries, const char *secAdr)
{
    // Lookups never match an empty text, so an entry stored without a secondary address is reached
    // only by primary address or through indexOfText.
    if (!secAdr || secAdr[0] == '\0')
        return -1;
    return indexOfText(entries, secAdr);
}

// Walks all MBUS_MAX_DATAPOINTS slots, not just the first count, because a save that fails
// part-way can leave copied texts in slot count without counting them. Each pointer is nulled
// after it is freed, so releasing the same entry twice does nothing.
void releaseTable(TCPIoCtrl *block, MbusAddressList *entries, int index)
{
    MbusDatapointInfo *table = entries->datapointInfo[index];
    if (!table)
        return;
    for (int i = 0; i < MBUS_MAX_DATAPOINTS; ++i) {
        for (char **text : {&table->descriptor[i], &table->value[i], &table->unit[i]}) {
            if (*text)
                myFree(*text, kModule, __LINE__, blockThreadName(block), "releaseTable");
            *text = nullptr;
        }
    }
    myFree(table, kModule, __LINE__, blockThreadName(block), "releaseTable");
    entries->datapointInfo[index] = nullptr;
}

/* The single-meter release with its log line. */
void releaseTableOf(TCPIoCtrl *block, MbusAddressList *entries, int index, int list, const char *operation)
{
    // A failed lookup, or an entry without a table, does nothing and writes no log line.
    if (index < 0 || !entries->datapointInfo[index])
        return;
    LIST_LOG(block, INFO, operation,
             "Lösche alle M-BUS-Datenpunkte für Sekundäradresse \"%s\", Primäradresse %d aus der %s.\n",
             entries->secAdr[index], entries->primAdr[index], listName(list));
    releaseTable(block, entries, index);
}

void logWholeList(TCPIoCtrl *block, const MbusAddressList *entries, int list)
{
    // Skips the whole walk when INFO is off, since the walk logs one line per entry.
    if (!isLogEnabled(LogDomain::MBUS, INFO))
        return;
    const char *operation = "setManualPrimaryAddressToList";
    // The header line with the count is written for the permanent list only; the entry lines are
    // written for both lists.
    if (list == MBUS_LIST_PERMANENT)
        LIST_LOG(block, INFO, operation, "Liste enthält jetzt %d Einträge:\n", entries->count);
    for (int i = 0; i < entries->count; ++i)
        LIST_LOG(block, INFO, operation,
                 "Eintrag an Listenplatz %d: Sekundäradresse \"%s\", Primäradresse %d, isNotUnique = %s\n", i,
                 entries->secAdr[i], entries->primAdr[i], boolText(entries->isNotUnique[i]));
}

/* The line of an entry found for its primary address; the second entry found holding it is
 * logged as "doppelt" at ERROR. */
void logFoundEntry(TCPIoCtrl *block, const char *operation, const MbusAddressList *entries, int index,
                   int list, bool second)
{
    // The second flag chooses both the ERROR level and the prefix, so isUniquePrimaryAdrInList can
    // log each holder of a shared primary address with a single call.
    LIST_LOG(
        block, second ? ERROR : INFO, operation,
        "%sgefundener Listeneintrag für Primäradresse %d: Index = %d: Sekundäradresse = \"%s\" aus der %s.\n",
        second ? "doppelt " : "", entries->primAdr[index], index, entries->secAdr[index], listName(list));
}

/* A heap copy of text cut to MBUS_DATAPOINT_TEXT_SIZE - 1 characters; null without memory. */
char *copyText(TCPIoCtrl *block, const char *text)
{
    // A null source is stored as an empty text rather than failing, so a stored datapoint always
    // has three non-null texts.
    if (!text)
        text = "";
    size_t length = strlen(text);
    // Example: a 300-character text gives a length of 253 and a 254-byte copy, which fits the
    // MBUS_DATAPOINT_TEXT_SIZE buffers filled on read-out.
    if (length > MBUS_DATAPOINT_TEXT_SIZE - 1)
        length = MBUS_DATAPOINT_TEXT_SIZE - 1;
    char *copy =
        static_cast<char *>(myAlloc(length + 1, kModule, __LINE__, blockThreadName(block), "copyText"));
    if (!copy)
        return nullptr;
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

/* How a datapoint operation names the meter in its log lines. */
struct MeterKey
{
    int primAdr;        /* -1 when the meter is named by its secondary address */
    const char *secAdr; /* null when it is named by its primary address */
};

/* Stores one datapoint into the entry's table (steps 2 to 5 of a save). */
int saveDatapoint(TCPIoCtrl *block, MbusAddressList *entries, int index, const MeterKey &key, double factor,
                  const char *descriptor, const char *value, const char *unit, int tele,
                  const char *operation)
{
    // The table is created zeroed with the entry's first datapoint and is owned by the list cell
    // from then on. A failed allocation leaves the cell without a table and returns before the
    // final log line.
    MbusDatapointInfo *table = entries->datapointInfo[index];
    if (!table) {
        table = static_cast<MbusDatapointInfo *>(
            myAlloc(sizeof(MbusDatapointInfo), kModule, __LINE__, blockThreadName(block), operation));
        if (!table) {
            if (key.secAdr)
                LIST_LOG(block, ERROR, operation,
                         "Ungenügend Speicher für Datenpunkt-Liste von Sekundäradresse %s.\n", key.secAdr);
            else
                LIST_LOG(block, ERROR, operation,
                         "Ungenügend Speicher für Datenpunkt-Liste von Primäradresse %d.\n", key.primAdr);
            return RET_ERROR_INSUFFICIENT_MEM;
        }
        memset(table, 0, sizeof *table);
        entries->datapointInfo[index] = table;
    }
    int result = RET_OK;
    // A full table is not treated as an allocation error: nothing is stored and the count stays at
    // MBUS_MAX_DATAPOINTS.
    if (table->count >= MBUS_MAX_DATAPOINTS) {
        if (key.secAdr)
            LIST_LOG(block, ERROR, operation, "Zu viele Datenpunkte für Sekundäradresse \"%s\".\n",
                     key.secAdr);
        else
            LIST_LOG(block, ERROR, operation, "Zu viele Datenpunkte für Primäradresse %d.\n", key.primAdr);
        result = RET_ERROR_TOO_MANY_DP;
    } else {
        // The new datapoint goes into slot count. The count is raised only after all three texts
        // are copied, so a failed copy leaves the slot uncounted and the next save reuses it.
        const int slot = table->count;
        char **texts[] = {&table->descriptor[slot], &table->value[slot], &table->unit[slot]};
        const char *sources[] = {descriptor, value, unit};
        const char *names[] = {"descriptor", "value", "unit"};
        // The loop stops at the first failed copy. Texts copied before it stay in the slot until
        // the slot is reused or the table is released.
        for (int i = 0; i < 3 && result == RET_OK; ++i) {
            // Frees a text left in this slot by an earlier save that failed part-way, so reusing
            // the slot does not leak it.
            if (*texts[i])
                myFree(*texts[i], kModule, __LINE__, blockThreadName(block), operation);
            *texts[i] = copyText(block, sources[i]);
            if (*texts[i])
                continue;
            LIST_LOG(block, ERROR, operation, "Ungenügend Speicherplatz für %s.\n", names[i]);
            result = RET_ERROR_INSUFFICIENT_MEM;
        }
        // factor and tele are written only on full success, together with the raise of the count.
        if (result == RET_OK) {
            table->factor[slot] = factor;
            table->tele[slot] = tele;
            ++table->count;
            LIST_LOG(block, INFO, operation, "Neue Zahl der gepeicherten M-BUS-Datenpunkte: %d.\n",
                     table->count);
        }
    }
    // Written on every path that has a table, including a full table or a failed copy, and shows
    // the count as it now stands.
    LIST_LOG(block, INFO, operation,
             "Aktuell gepeichert: %d M-BUS-Datenpunkte für Primäradresse %d und Sekundäradresse %s.\n",
             table->count, entries->primAdr[index], entries->secAdr[index]);
    return result;
}

/* The entry's datapoint count, with the log lines of a lookup that finds no table or an empty
 * one. */
int countOf(TCPIoCtrl *block, const MbusAddressList *entries, int index, int list, const MeterKey &key,
            const char *operation)
{
    // A lookup that found no entry gives RET_ERROR_INV_PRIMADDR, whether the meter was named by
    // its primary or its secondary address.
    if (index < 0) {
        if (key.secAdr)
            LIST_LOG(block, ERROR, operation, "Kein Eintrag für Sekundäradresse %s gefunden.\n", key.secAdr);
        else
            LIST_LOG(block, ERROR, operation, "Kein Eintrag für Primäradresse %d gefunden.\n", key.primAdr);
        return RET_ERROR_INV_PRIMADDR;
    }
    const MbusDatapointInfo *table = entries->datapointInfo[index];
    // state is non-null only for a missing or empty table, and it selects the WARNING line; a
    // table that holds datapoints logs nothing.
    const char *state = !table ? "existiert nicht" : table->count == 0 ? "ist leer" : nullptr;
    if (state && key.secAdr)
        LIST_LOG(block, WARNING, operation, "M-BUS-Datenpunkt-Tabelle von Sekundäradresse %s in der %s %s.\n",
                 key.secAdr, listName(list), state);
    else if (state)
        LIST_LOG(block, WARNING, operation, "M-BUS-Datenpunkt-Tabelle für Primäradresse %d in der %s %s.\n",
                 key.primAdr, listName(list), state);
    // A listed meter without a table counts 0 datapoints rather than an error.
    return table ? table->count : 0;
}

int datapointInfoAt(TCPIoCtrl *block, MbusAddressList *entries, int index, int list, const MeterKey &key,
                    MbusDatapointInfo **info, const char *operation)
{
    if (!info)
        return RET_ERROR_NULL_POINTER;
    // countOf returns a negative error for an unlisted meter and 0 for a missing or empty table;
    // both become RET_ERROR_INV_PRIMADDR here, and countOf has already logged. The check for a
    // null info pointer runs first and logs nothing.
    if (countOf(block, entries, index, list, key, operation) <= 0)
        return RET_ERROR_INV_PRIMADDR;
    *info = entries->datapointInfo[index];
    return RET_OK;
}

/* The 8-byte form of a meter given by text or bytes; false when neither gives one. */
bool meterAddress(const char *secAdr, const uint8_t *address, uint8_t *out)
{
    // A text, when given, takes precedence: its parse result decides and address is ignored, even
    // when the text cannot be parsed.
    if (secAdr)
        return mbusParseSecondaryAddress(secAdr, out);
    if (!address)
        return false;
    // Raw bytes are taken as they are, 8 of them in telegram order.
    memcpy(out, address, 8);
    return true;
}

unsigned manufacturerCode(const uint8_t *address)
{
    // Byte 4 is the low byte and byte 5 the high byte: address[4] = 0xB5 and address[5] = 0x15
    // give 0x15B5, which equals MANUFACTURER_EMU.
    return address[4] | (address[5] << 8);
}

} // namespace

void initMbusAddressList(TCPIoCtrl *block, int list)
{
    MbusAddressList *entries = selectList(block, list, __func__);
    if (!entries)
        return;
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO,
                   "Lösche alle Einträge aus der M-BUS-Address-Liste (Länge = %d) in der %s.\n",
                   entries->count, listName(list));
    // Zeroes count, addresses, flags and table references in one step. Tables that are still
    // referenced stay allocated, with no reference to them left in this list.
    memset(entries, 0, sizeof *entries);
}

void initMBusDatapointInfo(TCPIoCtrl *block)
{
    MBUS_LOG_BLOCK(
        block, LogDomain::MBUS, INFO,
        "Initialisiere die M-BUS-Datenpunkt-Tabellen für alle Zähler in allen Listen (Länge jeweils: "
        "%d Bytes).\n",
        static_cast<int>(sizeof(MbusDatapointInfo)));
    for (int i = 0; i < MBUS_ADDRESS_LIST_SIZE; ++i) {
        block->permanentAddressList.datapointInfo[i] = nullptr;
        block->searchList.datapointInfo[i] = nullptr;
    }
}

void clearMbusAddressList(TCPIoCtrl *block, int list)
{
    // The selector is checked once up front, so an invalid list logs one error and sets block->ret
    // before either step runs.
    if (!selectList(block, list, __func__))
        return;
    // Tables are released before initMbusAddressList zeroes the references; the other order would
    // lose the only references to them.
    eraseMBusDatapointInfo(block, list);
    initMbusAddressList(block, list);
}

int setManualPrimaryAddressToList(TCPIoCtrl *block, int list, const char *secAdr, uint8_t primAdr,
                                  int32_t notUnique, bool *appended)
{
    MbusAddressList *entries = selectList(block, list, __func__);
    if (!entries)
        return RET_ERROR_INV_ARG;
    if (appended)
        *appended = false;
    // A null text is treated as empty, and indexOfText also matches empty. Repeated calls without
    // a secondary address therefore update one shared entry rather than appending new ones.
    const char *text = secAdr ? secAdr : "";
    const int index = indexOfText(entries, text);
    if (index >= 0) {
        MBUS_LOG_BLOCK(block, LogDomain::MBUS, WARNING,
                       "Für Sekundäradresse \"%s\" wurde bereits Primäradresse %d in der %s zugewiesen\n",
                       entries->secAdr[index], entries->primAdr[index], listName(list));
        MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO, "Übernehme neue Primäradresse %d, isNotUnique = %s\n",
                       primAdr, boolText(notUnique));
        // Only the primary address and the flag change; the stored text and the entry's table are
        // kept.
        entries->primAdr[index] = primAdr;
        entries->isNotUnique[index] = notUnique;
        logWholeList(block, entries, list);
        return 0;
    }
    // On a full list nothing is stored and -1 is returned. Updating an existing entry, handled
    // above, still works when the list is full.
    if (entries->count >= MBUS_ADDRESS_LIST_SIZE) {
        MBUS_LOG_BLOCK(
            block, LogDomain::MBUS, ERROR,
            "Kann neuen Eintrag [ Sekundäradresse \"%s\", Primäradresse %d } nicht speichern - Liste ist "
            "voll\n",
            text, primAdr);
        return -1;
    }
    // The post-increment yields the first free cell and grows count in one step.
    const int cell = entries->count++;
    // snprintf cuts the copy to the cell size minus one and terminates it, the same length that
    // sameSecondary compares.
    snprintf(entries->secAdr[cell], sizeof entries->secAdr[cell], "%s", text);
    entries->primAdr[cell] = primAdr;
    entries->isNotUnique[cell] = notUnique;
    // Nulled so the new entry starts without a table, whatever the cell held before.
    entries->datapointInfo[cell] = nullptr;
    MBUS_LOG_BLOCK(
        block, LogDomain::MBUS, INFO,
        "Speichere neuen Eintrag an Listenplatz %d in der %s: Sekundäradresse \"%s\", Primäradresse %d, "
        "isNotUnique = %s\n",
        cell, listName(list), entries->secAdr[cell], primAdr, boolText(notUnique));
    logWholeList(block, entries, list);
    if (appended)
        *appended = true;
    return primAdr;
}

int erasePrimaryAddressBySecondaryAddressFromList(TCPIoCtrl *block, const char *secAdr)
{
    // Works on the permanent list only; there is no selector, so selectList is not involved.
    MbusAddressList *entries = &block->permanentAddressList;
    const char *text = secAdr ? secAdr : "";
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO, "Suche Sekundäradresse \"%s\" in der %s.\n", text,
                   listName(MBUS_LIST_PERMANENT));
    // Matches through indexOfText, so a null or empty text can remove an entry stored without a
    // secondary address.
    const int index = indexOfText(entries, text);
    if (index < 0) {
        MBUS_LOG_BLOCK(block, LogDomain::MBUS, WARNING, "Sekundäradresse \"%s\" ist nicht vorhanden.\n",
                       text);
        return -1;
    }
    // count is lowered first so that count - index below is the number of entries after the
    // removed one. Example: count 5 and index 1 give a new count of 4 and moved 3, so cells 2 to 4
    // shift to cells 1 to 3 and cell 4 is cleared.
    --entries->count;
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO,
                   "Sekundäradresse \"%s\" ist gültig - lösche Listeneintrag %d mit Primäradresse %d aus der "
                   "Liste.\n",
                   text, index, entries->primAdr[index]);
    /* Nothing refers to the removed entry's table any more. */
    releaseTable(block, entries, index);
    const int moved = entries->count - index;
    // Table references move together with their entries, so each table is still referenced by the
    // cell of its own meter after the shift.
    memmove(entries->secAdr[index], entries->secAdr[index + 1], moved * sizeof entries->secAdr[0]);
    memmove(&entries->primAdr[index], &entries->primAdr[index + 1], moved * sizeof entries->primAdr[0]);
    memmove(&entries->isNotUnique[index], &entries->isNotUnique[index + 1],
            moved * sizeof entries->isNotUnique[0]);
    memmove(&entries->datapointInfo[index], &entries->datapointInfo[index + 1],
            moved * sizeof entries->datapointInfo[0]);
    // The cell at the new count still holds a copy of the last entry, including its table
    // reference; clearing it keeps that table from being referenced twice.
    const int freed = entries->count;
    memset(entries->secAdr[freed], 0, sizeof entries->secAdr[freed]);
    entries->primAdr[freed] = 0;
    entries->isNotUnique[freed] = 0;
    entries->datapointInfo[freed] = nullptr;
    return 0;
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
        MBUS_LOG_BLOCK(block, LogDomain::MBUS, ERROR, "Index = %d - außerhalb des gültigen Bereichs!\n",
                       index);
        return -1;
    }
    // Primary address 0 with an empty text reads as an empty cell and gives -1, with no log line
    // for that case.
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

const char *getSecondaryAdrFromList(TCPIoCtrl *block, int list, int primAdr)
{
    const MbusAddressList *entries = selectList(block, list, __func__);
    if (!entries)
        return nullptr;
    for (int i = 0; i < entries->count; ++i) {
        // Entries holding primAdr with no text are skipped. The result points into the list cell
        // itself, whose text changes when entries are updated or shifted.
        if (entries->primAdr[i] == primAdr && entries->secAdr[i][0] != '\0')
            return entries->secAdr[i];
    }
    // This line is also written when getFreePrimaryAddressInList probes a free candidate, once per
    // call, because the probe stops at that candidate.
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO, "Kein Listeneintrag für Primäradresse %d gefunden.\n",
                   primAdr);
    return nullptr;
}

int getPrimaryAdrFromList(TCPIoCtrl *block, int list, const char *secAdr)
{
    const MbusAddressList *entries = selectList(block, list, __func__);
    if (!entries)
        return -1;
    // A null, empty or unlisted text gives -1, the same as an invalid list; a listed primary
    // address of 0 is returned as 0.
    const int index = indexOfSecondary(entries, secAdr);
    if (index < 0) {
        MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO,
                       "Kein Listeneintrag für Sekundäradresse \"%s\" gefunden.\n", secAdr ? secAdr : "");
        return -1;
    }
    return entries->primAdr[index];
}

int existSecondaryAdrInList(TCPIoCtrl *block, int list, const char *secAdr)
{
    const MbusAddressList *entries = selectList(block, list, __func__);
    if (!entries)
        return 0;
    if (indexOfSecondary(entries, secAdr) >= 0)
        return 1;
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO, "Kein Listeneintrag für Sekundäradresse \"%s\" gefunden.\n",
                   secAdr ? secAdr : "");
    return 0;
}

int existPrimaryAdrInList(TCPIoCtrl *block, int list, int primAdr)
{
    const MbusAddressList *entries = selectList(block, list, __func__);
    if (!entries)
        return 0;
    // Reports the first entry holding primAdr whether or not it has a secondary text, unlike
    // isUniquePrimaryAdrInList.
    const int index = indexOfPrimary(entries, primAdr);
    if (index < 0) {
        MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO, "Kein Listeneintrag für Primäradresse %d gefunden.\n",
                       primAdr);
        return 0;
    }
    logFoundEntry(block, __func__, entries, index, list, false);
    return 1;
}

int isUniquePrimaryAdrInList(TCPIoCtrl *block, int list, int primAdr)
{
    const MbusAddressList *entries = selectList(block, list, __func__);
    // An invalid list counts as unique.
    if (!entries)
        return 1;
    bool found = false;
    for (int i = 0; i < entries->count; ++i) {
        // Entries without a secondary text are ignored, so several of them may share an address
        // and the address still counts as unique.
        if (entries->primAdr[i] != primAdr || entries->secAdr[i][0] == '\0')
            continue;
        // The first holder is logged at INFO and the second at ERROR, and the scan stops there
        // with 0; a third holder is never examined.
        logFoundEntry(block, __func__, entries, i, list, found);
        if (found)
            return 0;
        found = true;
    }
    return 1;
}

bool isPrimaryAddressInSearchRange(int primAdr)
{
    return primAdr >= mbusServerPrimaryAddressSearchStart && primAdr <= mbusServerPrimaryAddressReset;
}

int getFreePrimaryAddressInList(TCPIoCtrl *block, int list, const char *secAdr)
{
    MbusAddressList *entries = selectList(block, list, __func__);
    // An invalid list yields the start of the free-address scan rather than an error code.
    if (!entries)
        return mbusServerPrimaryAddressStart;
    const char *text = secAdr ? secAdr : "";
    // Only a listed meter can keep its current address; a null or empty text goes straight to the
    // scan.
    const int index = indexOfSecondary(entries, text);
    if (index >= 0) {
        const int current = entries->primAdr[index];
        // A listed address outside the search range, or one that another entry with a text also
        // holds, falls through to the scan below.
        if (!isPrimaryAddressInSearchRange(current)) {
            MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO, "bisherige Primäradresse %d ist ungültig.\n",
                           current);
        } else if (!isUniquePrimaryAdrInList(block, list, current)) {
            MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO,
                           "bisherige Primäradresse %d ist bereits in Gebrauch.\n", current);
        } else {
            MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO, "Verwende weiterhin Primäradresse = %d.\n", current);
            MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO,
                           "Neue Primäradresse %d für Sekundäradresse \"%s\" gefunden.\n", current, text);
            return current;
        }
    }
    // Scans from mbusServerPrimaryAddressStart up to and including 250 and takes the first address
    // that no entry with a text holds. The meter's own shared or out-of-range address is skipped
    // as well, because its own entry still holds it.
    for (int candidate = mbusServerPrimaryAddressStart; candidate <= 250; ++candidate) {
        if (getSecondaryAdrFromList(block, list, candidate))
            continue;
        MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO,
                       "Neue Primäradresse %d für Sekundäradresse \"%s\" gefunden.\n", candidate, text);
        return candidate;
    }
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO,
                   "Keine freie Primäradresse für Sekundäradresse \"%s\" gefunden.\n", text);
    return -1;
}

int saveDatapointInfoByPrimaryAddress(TCPIoCtrl *block, int list, int primAdr, double factor,
                                      const char *descriptor, const char *value, const char *unit, int tele)
{
    MbusAddressList *entries = selectList(block, list, __func__);
    // An invalid list and an unlisted primary address give the same result,
    // RET_ERROR_INV_PRIMADDR.
    if (!entries)
        return RET_ERROR_INV_PRIMADDR;
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO, "Betrete %s - suche Eintrag für Adresse %d in der %s.\n",
                   __func__, primAdr, listName(list));
    const int index = indexOfPrimary(entries, primAdr);
    if (index < 0) {
        MBUS_LOG_BLOCK(block, LogDomain::MBUS, ERROR, "Kein Eintrag für Primäradresse %d gefunden.\n",
                       primAdr);
        return RET_ERROR_INV_PRIMADDR;
    }
    // The datapoint goes to the first entry holding primAdr.
    return saveDatapoint(block, entries, index, MeterKey{primAdr, nullptr}, factor, descriptor, value, unit,
                         tele, __func__);
}

int saveDatapointInfoBySecondaryAddress(TCPIoCtrl *block, int list, const char *secAdr, double factor,
                                        const char *descriptor, const char *value, const char *unit, int tele)
{
    MbusAddressList *entries = selectList(block, list, __func__);
    if (!entries)
        return RET_ERROR_INV_SECADDR;
    const char *text = secAdr ? secAdr : "";
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO, "Betrete %s - suche Eintrag für Adresse %s in der %s.\n",
                   __func__, text, listName(list));
    // Uses indexOfText rather than indexOfSecondary, so an entry stored without a secondary
    // address can take datapoints through a null or empty text.
    const int index = indexOfText(entries, text);
    if (index < 0) {
        MBUS_LOG_BLOCK(block, LogDomain::MBUS, ERROR, "Kein Eintrag für Sekundäradresse \"%s\" gefunden.\n",
                       text);
        return RET_ERROR_INV_SECADDR;
    }
    return saveDatapoint(block, entries, index, MeterKey{-1, text}, factor, descriptor, value, unit, tele,
                         __func__);
}

int getDatapointCountByPrimaryAddress(TCPIoCtrl *block, int list, int primAdr)
{
    const MbusAddressList *entries = selectList(block, list, __func__);
    if (!entries)
        return RET_ERROR_INV_PRIMADDR;
    // An unmatched primary address gives RET_ERROR_INV_PRIMADDR through countOf; a listed meter
    // without a table gives 0.
    return countOf(block, entries, indexOfPrimary(entries, primAdr), list, MeterKey{primAdr, nullptr},
                   __func__);
}

int getDatapointCountBySecondaryAddress(TCPIoCtrl *block, int list, const char *secAdr)
{
    const MbusAddressList *entries = selectList(block, list, __func__);
    if (!entries)
        return RET_ERROR_INV_PRIMADDR;
    // A null text is passed as empty only for the log lines. indexOfSecondary never matches it, so
    // the result is RET_ERROR_INV_PRIMADDR.
    return countOf(block, entries, indexOfSecondary(entries, secAdr), list,
                   MeterKey{-1, secAdr ? secAdr : ""}, __func__);
}

// The primary address is ignored; the meter is found by its text alone, exactly as in
// getDatapointCountBySecondaryAddress.
int getDatapointCount(TCPIoCtrl *block, int list, int /* primAdr */, const char *secAdr)
{
    const MbusAddressList *entries = selectList(block, list, __func__);
    if (!entries)
        return RET_ERROR_INV_PRIMADDR;
    return countOf(block, entries, indexOfSecondary(entries, secAdr), list,
                   MeterKey{-1, secAdr ? secAdr : ""}, __func__);
}

int getDatapointInfoByPriAddr(TCPIoCtrl *block, int list, int primAdr, MbusDatapointInfo **info)
{
    MbusAddressList *entries = selectList(block, list, __func__);
    if (!entries)
        return RET_ERROR_INV_PRIMADDR;
    return datapointInfoAt(block, entries, indexOfPrimary(entries, primAdr), list, MeterKey{primAdr, nullptr},
                           info, __func__);
}

int getDatapointInfoBySecAddr(TCPIoCtrl *block, int list, const char *secAdr, MbusDatapointInfo **info)
{
    MbusAddressList *entries = selectList(block, list, __func__);
    if (!entries)
        return RET_ERROR_INV_PRIMADDR;
    return datapointInfoAt(block, entries, indexOfSecondary(entries, secAdr), list,
                           MeterKey{-1, secAdr ? secAdr : ""}, info, __func__);
}

int getDatapointInfoBySecAddrAndDatapointIndex(TCPIoCtrl *block, int list, const char *secAdr, int index,
                                               char *descriptor, char *value, char *unit, double *factor,
                                               int32_t *tele)
{
    MbusDatapointInfo *table = nullptr;
    // The table lookup runs before the out-place checks, so an unlisted meter or an empty table
    // gives RET_ERROR_INV_PRIMADDR even when the out places are null.
    const int found = getDatapointInfoBySecAddr(block, list, secAdr, &table);
    if (found != RET_OK)
        return found;
    if (!descriptor || !value || !unit || !factor || !tele)
        return RET_ERROR_NULL_POINTER;
    // index counts stored datapoints only, so valid values run from 0 to count-1.
    if (index < 0 || index >= table->count)
        return RET_ERROR_INV_DP_INDEX;
    // Each text is cut to MBUS_DATAPOINT_TEXT_SIZE - 1 characters, and a slot without a text
    // yields an empty string.
    snprintf(descriptor, MBUS_DATAPOINT_TEXT_SIZE, "%s",
             table->descriptor[index] ? table->descriptor[index] : "");
    snprintf(value, MBUS_DATAPOINT_TEXT_SIZE, "%s", table->value[index] ? table->value[index] : "");
    snprintf(unit, MBUS_DATAPOINT_TEXT_SIZE, "%s", table->unit[index] ? table->unit[index] : "");
    *factor = table->factor[index];
    *tele = table->tele[index];
    return RET_OK;
}

void eraseMBusDatapointInfo(TCPIoCtrl *block, int list)
{
    MbusAddressList *entries = selectList(block, list, __func__);
    if (!entries)
        return;
    // Walks every cell up to MBUS_ADDRESS_LIST_SIZE, not just count; releaseTable skips cells that
    // have no table.
    for (int i = 0; i < MBUS_ADDRESS_LIST_SIZE; ++i) {
        const MbusDatapointInfo *table = entries->datapointInfo[i];
        // Tables with no datapoints are freed without a log line.
        if (table && table->count > 0)
            MBUS_LOG_BLOCK(
                block, LogDomain::MBUS, INFO,
                "Lösche alle %d M-BUS-Datenpunkte für Sekundäradresse \"%s\", Primäradresse %d aus der "
                "%s.\n",
                table->count, entries->secAdr[i], entries->primAdr[i], listName(list));
        releaseTable(block, entries, i);
    }
}

void eraseMBusDatapointInfoByPriAddr(TCPIoCtrl *block, int list, int primAdr)
{
    MbusAddressList *entries = selectList(block, list, __func__);
    // Only the first entry holding primAdr loses its table; other entries holding the same address
    // keep theirs.
    if (entries)
        releaseTableOf(block, entries, indexOfPrimary(entries, primAdr), list, __func__);
}

void eraseMBusDatapointInfoBySecAddr(TCPIoCtrl *block, int list, const char *secAdr)
{
    MbusAddressList *entries = selectList(block, list, __func__);
    // A null or empty text finds no entry, so nothing is released.
    if (entries)
        releaseTableOf(block, entries, indexOfSecondary(entries, secAdr), list, __func__);
}

bool isEmuDeviceAboveIdLimit(const char *secAdr, const uint8_t *address)
{
    uint8_t bytes[8];
    // The manufacturer is checked first; the identification is compared only for EMU meters.
    if (!meterAddress(secAdr, address, bytes) || manufacturerCode(bytes) != MANUFACTURER_EMU)
        return false;
    // Bytes 0 to 3 form the identification with byte 3 highest, so the packed BCD digits compare
    // as an unsigned number. Example: bytes 0x53, 0x13, 0x17, 0x23 give 0x23171353, which equals
    // EMU_ID_LIMIT and so is not above it.
    const uint32_t id = static_cast<uint32_t>(bytes[3]) << 24 | static_cast<uint32_t>(bytes[2]) << 16 |
                        static_cast<uint32_t>(bytes[1]) << 8 | bytes[0];
    return id > EMU_ID_LIMIT;
}

bool isSonOrEndDeviceId(const char *secAdr, const uint8_t *address)
{
    uint8_t bytes[8];
    // A text that cannot be parsed, or no address at all, gives false.
    if (!meterAddress(secAdr, address, bytes))
        return false;
    const unsigned code = manufacturerCode(bytes);
    return code == MANUFACTURER_SON || code == MANUFACTURER_END;
}

void clearAddressLists(TCPIoCtrl *block)
{
    // Each list is released and then zeroed by clearMbusAddressList, the permanent list first.
    clearMbusAddressList(block, MBUS_LIST_PERMANENT);
    clearMbusAddressList(block, MBUS_LIST_SEARCH);
}
