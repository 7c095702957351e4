/*
 * Turns a JSON template file from the template folder into a ModbusTemplate and answers lookups in
 * it. loadModbusTemplate checks the name, reads the file whole into a temporary text and hands it
 * to parseModbusTemplate. The parser keeps the cJSON tree in tpl->root and points tx, rx and lc
 * into it, so the text can be freed right after parsing. findModbusTxGroup, findModbusRxEntry and
 * findModbusLiveCheckGroup walk those arrays, so they work only between a load and
 * releaseModbusTemplate, which deletes the tree. Every failure is logged and returned as a RET_*
 * code.
 */
#include "modbus_template.h"

#include "mbus_alloc.h"
#include "mbus_config.h"
#include "mbus_devicepath.h"
#include "modbus_client_communication.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const kModule = "modbus_template";

// A file of exactly 1048576 bytes is still read; one byte more is refused before anything is
// allocated.
constexpr off_t TEMPLATE_MAX_BYTES = 1024 * 1024;
constexpr size_t TEMPLATE_PATH_SIZE = 8192;
/* Bytes of outside text shown in a log line. */
constexpr size_t LOG_EXCERPT_LENGTH = 40;

// Log lines read the block's client index through one atomic load.
int clientIndex(const TCPIoCtrl *block)
{
    return block->clientIndex.load();
}

/* Up to LOG_EXCERPT_LENGTH bytes of an outside text for a log line, every byte that is not
 * printable ASCII replaced by ".". */
void excerptOf(const char *text, size_t length, char *out, size_t outSize)
{
    size_t used = 0;
    // Stops at length, at a NUL, after 40 bytes or one byte before outSize runs out, whichever
    // comes first; with outSize 41 that is at most 40 characters and the terminator.
    for (size_t i = 0; i < length && text[i] && i < LOG_EXCERPT_LENGTH && used + 1 < outSize; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out[used++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
    }
    out[used] = '\0';
}

/* A template name names a file in the template folder and nothing else. */
bool isPlainFileName(const char *name, size_t size)
{
    const size_t length = strnlen(name, size);
    // length < size proves a NUL inside the buffer. "meter.json" passes, while "", ".meter", "a/b"
    // and "a..b" are refused; ".." is refused anywhere in the name, not only as a path part.
    return length > 0 && length < size && name[0] != '.' && !memchr(name, '/', length) && !strstr(name, "..");
}

/* A JSON number with an integral value in the int range. */
bool integerOf(const cJSON *item, int *value)
{
    if (!cJSON_IsNumber(item))
        return false;
    const double number = item->valuedouble;
    // 3.0 gives 3, while 2.5 or 3e10 are refused, so a value never overflows the int cast.
    if (number < INT_MIN || number > INT_MAX || number != std::floor(number))
        return false;
    *value = static_cast<int>(number);
    return true;
}

const cJSON *member(const cJSON *object, const char *key)
{
    return cJSON_GetObjectItemCaseSensitive(object, key);
}

int missingKey(TCPIoCtrl *block, const char *function, const char *key)
{
    // Every missing or mistyped key gives the same code; only the log line names the key.
    mbusServerLogD(LogDomain::MODBUS, ERROR, "%s->%s(%d): FEHLER: JSON-Objekt \"%s\" nicht gefunden.\n",
                   blockThreadName(block), function, clientIndex(block), key);
    return RET_ERROR_INV_ARG;
}

/* The whole file (at most TEMPLATE_MAX_BYTES) as a text in *content (allocation tracker). */
int readTemplateFile(TCPIoCtrl *block, const char *path, char **content)
{
    // O_NONBLOCK keeps open from hanging on a FIFO and O_NOCTTY keeps a terminal from becoming the
    // controlling one; S_ISREG below then refuses both.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat info
    {
    };
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0)
            close(fd);
        mbusServerLogD(LogDomain::MODBUS, ERROR, "%s->%s(%d): FEHLER: Datei %s nicht gefunden.\n",
                       blockThreadName(block), __func__, clientIndex(block), path);
        return RET_ERROR_FILE_NOT_FOUND;
    }
    if (info.st_size > TEMPLATE_MAX_BYTES) {
        close(fd);
        mbusServerLogD(LogDomain::MODBUS, ERROR, "%s->%s(%d): FEHLER: Datei %s ist größer als %ld Bytes.\n",
                       blockThreadName(block), __func__, clientIndex(block), path,
                       static_cast<long>(TEMPLATE_MAX_BYTES));
        return RET_ERROR_INV_ARG;
    }
    const size_t size = static_cast<size_t>(info.st_size);
    // One byte more than the file for the terminating NUL.
    char *text = static_cast<char *>(myAlloc(size + 1, kModule, __LINE__, blockThreadName(block), __func__));
    if (!text) {
        close(fd);
        return RET_ERROR_INSUFFICIENT_MEM;
    }
    size_t have = 0;
    // EINTR is retried. A read error or an early end stops the loop and keeps what came so far, so
    // the parser sees a shorter text and the function still returns RET_OK.
    while (have < size) {
        const ssize_t n = read(fd, text + have, size - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
    }
    close(fd);
    text[have] = '\0';
    *content = text;
    return RET_OK;
}

bool readRequestGroup(const cJSON *item, ModbusRequestGroup *group)
{
    // Fields are written one after another, so a group that fails halfway leaves earlier fields
    // set. Only length is range-checked; start may be any int.
    return cJSON_IsObject(item) && integerOf(member(item, "function"), &group->function) &&
           integerOf(member(item, "start"), &group->start) &&
           integerOf(member(item, "length"), &group->length) && group->length > 0;
}

/* The last register number a group covers: "length" registers for functions 3 and 4, for the bit
 * functions 1 and 2 one more than ("length" + 15) / 16. */
int64_t groupEnd(const ModbusRequestGroup &group)
{
    // Functions 3 and 4: start 100, length 10 ends at 109. Bit functions: start 100, length 20
    // ends at 100 + 35 / 16 = 102. The int64 sums cannot overflow for start near INT_MAX.
    if (group.function >= 3)
        return int64_t{group.start} + group.length - 1;
    return int64_t{group.start} + (int64_t{group.length} + 15) / 16;
}

bool copyStringMember(const cJSON *object, const char *key, char *out, size_t size)
{
    const cJSON *item = member(object, key);
    if (!cJSON_IsString(item) || !item->valuestring)
        return false;
    // A longer text is cut to size - 1 characters without a warning.
    snprintf(out, size, "%s", item->valuestring);
    return true;
}

} // namespace

int parseModbusTemplate(TCPIoCtrl *block, const char *content, bool needRegisters, ModbusTemplate *tpl)
{
    /* cJSON_ParseWithOpts hands out the error position itself; the error pointer of cJSON_Parse is
     * one process-wide variable that the client and the background thread would share. */
    const char *errorAt = nullptr;
    // The last argument 0 lets text follow the JSON value; it is ignored.
    tpl->root = cJSON_ParseWithOpts(content, &errorAt, 0);
    if (!tpl->root) {
        char excerpt[LOG_EXCERPT_LENGTH + 1];
        // errorAt may stay null, and the excerpt is then empty.
        excerptOf(errorAt ? errorAt : "", LOG_EXCERPT_LENGTH, excerpt, sizeof excerpt);
        mbusServerLogD(LogDomain::MODBUS, ERROR, "%s->%s(%d): FEHLER: JSON-Parser-Fehler an Stelle %s.\n",
                       blockThreadName(block), __func__, clientIndex(block), excerpt);
        return RET_ERROR_INV_ARG;
    }
    // From here on a failure returns with tpl->root still holding the tree; releaseModbusTemplate
    // deletes it.
    const cJSON *device = member(tpl->root, "device");
    if (!cJSON_IsObject(device))
        return missingKey(block, __func__, "device");
    // Address must be a number, but its value is not kept.
    if (!cJSON_IsNumber(member(device, "Address")))
        return missingKey(block, __func__, "Address");
    if (!integerOf(member(device, "AddressBase"), &tpl->addressBase))
        return missingKey(block, __func__, "AddressBase");
    const cJSON *type = member(device, "Type");
    if (!cJSON_IsString(type) || !type->valuestring)
        return missingKey(block, __func__, "Type");
    // Only warns: the cut-down type is still stored and parsing goes on.
    if (strlen(type->valuestring) >= sizeof tpl->type)
        mbusServerLogD(LogDomain::MODBUS, WARNING,
                       "%s->%s(%d): WARNUNG: Typ ist länger als %d Zeichen und wird gekürzt.\n",
                       blockThreadName(block), __func__, clientIndex(block),
                       static_cast<int>(sizeof tpl->type - 1));
    snprintf(tpl->type, sizeof tpl->type, "%s", type->valuestring);
    tpl->tx = member(device, "TX");
    tpl->rx = member(device, "RX");
    // A live check needs no TX or RX, so tx and rx may then be null or any JSON type.
    if (needRegisters && !cJSON_IsArray(tpl->tx))
        return missingKey(block, __func__, "TX");
    if (needRegisters && !cJSON_IsArray(tpl->rx))
        return missingKey(block, __func__, "RX");
    const cJSON *lc = member(device, "LC");
    // An LC that is present but not an array counts as absent.
    tpl->lc = cJSON_IsArray(lc) ? lc : nullptr;
    return RET_OK;
}

void releaseModbusTemplate(ModbusTemplate *tpl)
{
    cJSON_Delete(tpl->root);
    // Clearing root keeps a later release from deleting the same tree twice.
    tpl->root = nullptr;
}

int loadModbusTemplate(TCPIoCtrl *block, bool needRegisters, ModbusTemplate *tpl)
{
    if (!isPlainFileName(block->templateName, sizeof block->templateName)) {
        char excerpt[LOG_EXCERPT_LENGTH + 1];
        // The rejected name is logged as an excerpt, since it may hold any bytes.
        excerptOf(block->templateName, sizeof block->templateName, excerpt, sizeof excerpt);
        mbusServerLogD(LogDomain::MODBUS, ERROR, "%s->%s(%d): FEHLER: Ungültiger Template-Name \"%s\".\n",
                       blockThreadName(block), __func__, clientIndex(block), excerpt);
        return RET_ERROR_INV_TEMPLATENAME;
    }
    mbusServerLogD(LogDomain::MODBUS, INFO, "%s->%s(%d): Lade Template \"%s\" für Zähler mit Adresse %d.\n",
                   blockThreadName(block), __func__, clientIndex(block), block->templateName,
                   getModbusRequestUnitID(block));
    char name[TEMPLATE_PATH_SIZE];
    char path[TEMPLATE_PATH_SIZE];
    const int written =
        snprintf(name, sizeof name, "%s%s", mbusServerMODBUSTemplateRoot, block->templateName);
    // A joined name that does not fit, or one that mbusDevicePath refuses, counts as a missing
    // file.
    if (written < 0 || static_cast<size_t>(written) >= sizeof name ||
        !mbusDevicePath(name, path, sizeof path)) {
        mbusServerLogD(LogDomain::MODBUS, ERROR, "%s->%s(%d): FEHLER: Datei %s nicht gefunden.\n",
                       blockThreadName(block), __func__, clientIndex(block), block->templateName);
        return RET_ERROR_FILE_NOT_FOUND;
    }
    char *content = nullptr;
    int result = readTemplateFile(block, path, &content);
    if (result != RET_OK)
        return result;
    result = parseModbusTemplate(block, content, needRegisters, tpl);
    // Freed whether parsing worked or not, because tpl keeps only pointers into the cJSON tree.
    myFree(content, kModule, __LINE__, blockThreadName(block), __func__);
    return result;
}

int64_t modbusProtocolAddress(const ModbusTemplate &tpl, int registerNumber)
{
    // With AddressBase 40001, register 40001 gives 0. The int64 result can be negative or above
    // 65535 for registers outside the base's range.
    return int64_t{registerNumber} - tpl.addressBase;
}

int findModbusTxGroup(const ModbusTemplate &tpl, int registerNumber, bool report, int *index,
                      ModbusRequestGroup *group)
{
    int position = 0;
    const cJSON *item = nullptr;
    // Groups are tried in file order, and the first one that covers the register wins, so with
    // overlapping groups the earlier one is used. TX [{3,100,10},{3,200,4}] and register 202 give
    // index 1.
    cJSON_ArrayForEach(item, tpl.tx)
    {
        // A malformed group ends the whole search, even when a later group would cover the
        // register.
        if (!readRequestGroup(item, group)) {
            if (report)
                mbusServerLogD(LogDomain::MODBUS, ERROR,
                               "%s: FEHLER: TX-Parameter für Register-%d sind fehlerhaft.\n", __func__,
                               registerNumber);
            return RET_ERROR_INV_ARG;
        }
        if (group->function < 1 || group->function > 4) {
            if (report)
                mbusServerLogD(LogDomain::MODBUS, ERROR,
                               "%s: FEHLER: Modbus-Funktions-Code %d der TX-Parameter für Register-%d.\n",
                               __func__, group->function, registerNumber);
            return RET_ERROR_INV_FUNCTION_CODE;
        }
        if (registerNumber >= group->start && registerNumber <= groupEnd(*group)) {
            *index = position;
            return RET_OK;
        }
        ++position;
    }
    // report false keeps a probe silent. In that case group still holds the last group read.
    if (report)
        mbusServerLogD(LogDomain::MODBUS, ERROR,
                       "%s: FEHLER: konnte TX-Parameter für Register-%d nicht finden.\n", __func__,
                       registerNumber);
    return RET_ERROR_UNKNOWN_REGADDR;
}

int findModbusRxEntry(const ModbusTemplate &tpl, int registerNumber, ModbusRxEntry *entry)
{
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, tpl.rx)
    {
        int number = 0;
        const bool wellFormed = cJSON_IsObject(item) && integerOf(member(item, "register"), &number);
        // Entries for other registers are skipped. A malformed entry met before the match ends the
        // search with an error.
        if (wellFormed && number != registerNumber)
            continue;
        // The matching entry needs all four texts; each is cut to its field's size, and a failure
        // leaves earlier fields written.
        if (wellFormed && copyStringMember(item, "format", entry->format, sizeof entry->format) &&
            copyStringMember(item, "unit", entry->unit, sizeof entry->unit) &&
            copyStringMember(item, "description", entry->description, sizeof entry->description) &&
            copyStringMember(item, "select", entry->select, sizeof entry->select))
            return RET_OK;
        mbusServerLogD(LogDomain::MODBUS, ERROR,
                       "%s: FEHLER: RX-Parameter für Register-%d sind fehlerhaft.\n", __func__,
                       registerNumber);
        return RET_ERROR_INV_ARG;
    }
    mbusServerLogD(LogDomain::MODBUS, ERROR,
                   "%s: FEHLER: konnte RX-Parameter für Register-%d nicht finden.\n", __func__,
                   registerNumber);
    return RET_ERROR_UNKNOWN_REGADDR;
}

int findModbusLiveCheckGroup(TCPIoCtrl *block, const ModbusTemplate &tpl, bool *found,
                             ModbusRequestGroup *group)
{
    *found = tpl.lc && tpl.lc->child;
    if (!*found)
        return RET_OK;
    if (!readRequestGroup(tpl.lc->child, group)) {
        mbusServerLogD(LogDomain::MODBUS, ERROR, "%s->%s(%d): FEHLER: LC-Parameter sind fehlerhaft.\n",
                       blockThreadName(block), __func__, clientIndex(block));
        return RET_ERROR_INV_ARG;
    }
    if (group->function < 1 || group->function > 4) {
        mbusServerLogD(LogDomain::MODBUS, ERROR,
                       "%s->%s(%d): FEHLER: Modbus-Funktions-Code %d der LC-Parameter.\n",
                       blockThreadName(block), __func__, clientIndex(block), group->function);
        return RET_ERROR_INV_FUNCTION_CODE;
    }
    return RET_OK;
}
