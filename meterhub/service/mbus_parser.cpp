/*
 * Turns the fields of a client command into values of its TCPIoCtrl block and checks addresses and
 * baud rates. Integer literals share one scanner that picks the base from a prefix and clamps to
 * the int32 range; lists are split into tokens on separator characters. Most field parsers return
 * the position behind what they took, or their input on an error, and report errors through
 * block->ret, where setFault keeps only the first. parseTelegramType and parseTargetBus check
 * strictly only while ret is still RET_OK, and parseByteList takes its length limits from the
 * telegram type, so the type must be parsed first. The verify functions return a result code and
 * leave ret alone.
 */
#include "mbus_parser.h"

#include "mbus_config.h"
#include "mbus_log.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

/* The list separators of byte and register lists, and of domain lists. */
const char *const kListSeparators = ",; ";
// Also accepts '|', so "LOG|MBUS" and "LOG, MBUS" give the same flags.
const char *const kDomainSeparators = ",;| ";

// Skips spaces only; a tab stops it.
const char *skipBlanks(const char *text)
{
    while (*text == ' ')
        ++text;
    return text;
}

/* The value of a digit character in bases up to 36, or 36 for any other character. */
int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    // 36 is at least any base scanInteger accepts, so the terminator and every non-alphanumeric
    // character end a number.
    return 36;
}

const char *chooseBase(const char *text, int *base)
{
    // Used for base 0, after blanks and before the sign: "0x1F" gives 16, "0b101" 2, "017" 8 with
    // only the 0 skipped, "0" alone or "17" 10. With a sign in front, "-0x10" stays base 10 and
    // reads -0, that is 0, stopping at the x.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        *base = 16;
        return text + 2;
    }
    if (text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
        *base = 2;
        return text + 2;
    }
    if (text[0] == '0' && isdigit(static_cast<unsigned char>(text[1]))) {
        *base = 8;
        return text + 1;
    }
    *base = 10;
    return text;
}

/* Reads the literal; *stored tells whether a value was read into *result. Returns the text for an
 * invalid base, the position behind the sign when no digit follows, else the position behind the
 * last digit. */
const char *scanInteger(const char *text, int base, int32_t *result, bool *stored)
{
    *stored = false;
    // Bases 2 to 36 and 0, meaning automatic, are accepted; any other leaves nothing stored.
    if (base > 36 || base < 0 || base == 1)
        return text;
    const char *position = skipBlanks(text);
    if (base == 0)
        position = chooseBase(position, &base);
    bool negative = false;
    if (*position == '+' || *position == '-') {
        negative = *position == '-';
        ++position;
    }
    // A sign or prefix with no digit behind it stores nothing: "0xg", or "09", whose 9 is no octal
    // digit.
    if (digitValue(*position) >= base)
        return position;
    int64_t magnitude = 0;
    for (; digitValue(*position) < base; ++position) {
        // Growth stops once the magnitude passes INT32_MAX + 1, so further digits are consumed
        // without overflowing int64: 2^31 times 36 plus 35 still fits.
        if (magnitude <= static_cast<int64_t>(INT32_MAX) + 1)
            magnitude = magnitude * base + digitValue(*position);
    }
    // Clamped to int32: "4294967296" stores INT32_MAX, and "-2147483648" gives exactly INT32_MIN
    // because the magnitude 2^31 is still kept.
    const int64_t signedValue = negative ? -magnitude : magnitude;
    *result = static_cast<int32_t>(signedValue > INT32_MAX   ? INT32_MAX
                                   : signedValue < INT32_MIN ? INT32_MIN
                                                             : signedValue);
    *stored = true;
    return position;
}

bool startsWithSeparator(const char *text)
{
    return strncmp(text, MBUS_SEP, MBUS_SEP_LENGTH) == 0;
}

/* The end of the field that begins at text: the next "®" or the end of the text. */
const char *fieldEnd(const char *text)
{
    const char *separator = strstr(text, MBUS_SEP);
    return separator ? separator : text + strlen(text);
}

/* The length of word when the text begins with it in any case, else 0. */
size_t matchWord(const char *text, const char *word)
{
    // Prefix match only: "LONGER" matches "LONG" with length 4, so callers must check what
    // follows.
    const size_t length = strlen(word);
    return strncasecmp(text, word, length) == 0 ? length : 0;
}

// Keeps the first fault: later errors of the same command are logged but do not replace ret; a
// null block is ignored.
void setFault(TCPIoCtrl *block, int code)
{
    if (block && block->ret == RET_OK)
        block->ret = code;
}

/* The next token of a list (separators skipped): its start, and its end in *end; null at the end
 * of the text or at stop. */
const char *nextToken(const char *text, const char *stop, const char *separators, const char **end)
{
    // stop must not lie past the text's terminator, because strchr also finds '\0' in any
    // separator set.
    while (text < stop && strchr(separators, *text))
        ++text;
    if (text >= stop)
        return nullptr;
    const char *behind = text;
    while (behind < stop && !strchr(separators, *behind))
        ++behind;
    *end = behind;
    return text;
}

struct ByteListBounds
{
    int minimum;
    int maximum;
};

// parseByteList warns when a list reaches the maximum and records a fault when it stays below the
// minimum.
ByteListBounds byteListBounds(BusTelegramType type)
{
    switch (type) {
    case BusTelegramTypeMBusSingleChar:
    case BusTelegramTypeMBusShort:
        return {1, 1};
    case BusTelegramTypeMBusControl:
        return {2, 2};
    case BusTelegramTypeMBusLong:
        return {14, 253};
    default:
        return {1, MBUS_BYTE_LIST_SIZE};
    }
}

struct DomainName
{
    const char *name;
    uint64_t bits;
};

// Looked up case-insensitively by domainBits with an exact length, so "lo" matches nothing while
// "log" matches LOG.
const DomainName kDomainNames[] = {
    {"ALL", LogDomain::ALL},           {"LOG", LogDomain::LOG},
    {"SERIAL", LogDomain::SERIAL},     {"FILE_IO", LogDomain::FILE_IO},
    {"CONTROL", LogDomain::CONTROL},   {"DECODE", LogDomain::DECODE},
    {"ENCODE", LogDomain::ENCODE},     {"TRANSCEIVER", LogDomain::TRANSCEIVER},
    {"TCP_CONN", LogDomain::TCP_CONN}, {"TCP_COMM", LogDomain::TCP_COMM},
    {"MBUS", LogDomain::MBUS},         {"MODBUS", LogDomain::MODBUS},
    {"THREAD", LogDomain::THREAD},     {"STH", LogDomain::STH},
    {"CTH", LogDomain::CTH},           {"DYNMEM", LogDomain::DYNMEM},
};

/* The bits of a domain name given by pointer and length; 0 for an unknown name. */
uint64_t domainBits(const char *name, size_t length)
{
    for (const DomainName &domain : kDomainNames) {
        if (strlen(domain.name) == length && strncasecmp(domain.name, name, length) == 0)
            return domain.bits;
    }
    return 0;
}

/* Reads at most maxDigits decimal digits; *value gets their value, the result is the position
 * behind them. */
const char *readDecimalDigits(const char *text, int maxDigits, int *value)
{
    *value = 0;
    // Stops after maxDigits even when more digits follow; the caller checks the character at the
    // returned position.
    for (int i = 0; i < maxDigits && isdigit(static_cast<unsigned char>(*text)); ++i, ++text)
        *value = *value * 10 + (*text - '0');
    return text;
}

} // namespace

// Nothing is written and no fault is set when no literal is found; the return then points where
// the scan stopped, e.g. behind a lone "-" or "0x". block->parsedInteger and *value get the same
// number, and either may be null.
const char *parseInteger(TCPIoCtrl *block, int32_t *value, const char *text, int base)
{
    if (!text)
        return text;
    int32_t result = 0;
    bool stored = false;
    const char *behind = scanInteger(text, base, &result, &stored);
    if (!stored)
        return behind;
    if (block)
        block->parsedInteger = result;
    if (value)
        *value = result;
    return behind;
}

// TRUE and FALSE are matched in any case as prefixes, so "TRUEX" reads TRUE and returns at the X;
// otherwise a literal of any base is read, non-zero meaning 1, so "0x10" gives 1. On failure ret
// is set to RET_ERROR_INV_ARG directly, over any earlier fault, and the input is returned.
const char *parseBool(TCPIoCtrl *block, int32_t *value, const char *text)
{
    if (!text)
        return text;
    const char *position = skipBlanks(text);
    int32_t result = 0;
    const char *end = nullptr;
    if (strncasecmp(position, "TRUE", 4) == 0) {
        result = 1;
        end = position + 4;
    } else if (strncasecmp(position, "FALSE", 5) == 0) {
        result = 0;
        end = position + 5;
    } else if (*position == '+' || *position == '-' || isdigit(static_cast<unsigned char>(*position))) {
        int32_t number = 0;
        bool stored = false;
        const char *behind = scanInteger(position, 0, &number, &stored);
        if (stored) {
            result = number != 0 ? 1 : 0;
            end = behind;
        }
    }
    if (!end) {
        mbusServerLogD(LogDomain::CONTROL | LogDomain::TCP_COMM, ERROR,
                       "%s->%s(%d): Unbekannter Bool-Wert: %.30s.\n", logThreadName(block), __func__,
                       logClientIndex(block), text);
        if (block)
            block->ret = RET_ERROR_INV_ARG;
        return text;
    }
    if (block)
        block->parsedBool = result;
    if (value)
        *value = result;
    return end;
}

// Runs the same scan as parseInteger without storing anything, so a caller can test a token first.
int hasIntegerLiteral(const char *text, int base)
{
    if (!text)
        return 0;
    int32_t value = 0;
    bool stored = false;
    scanInteger(text, base, &value, &stored);
    return stored ? 1 : 0;
}

// The block must not be null. The word must end the text or be followed by the separator; the
// return points at that separator, not behind it, so the caller skips it. "TRANSMITX" is refused
// and leaves testCommand at BusTestCommandNone.
const char *parseBusTestFunction(TCPIoCtrl *block, const char *text)
{
    size_t length = matchWord(text, "TRANSMIT");
    BusTestCommand command = BusTestCommandTransmit;
    if (length == 0) {
        length = matchWord(text, "RECEIVE");
        command = BusTestCommandReceive;
    }
    const char *behind = text + length;
    if (length == 0 || (*behind != '\0' && !startsWithSeparator(behind))) {
        block->testCommand = BusTestCommandNone;
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Unbekannte Testfunktion: %.30s.\n", text);
        setFault(block, RET_ERROR_INV_TEST_COMMAND);
        return text;
    }
    block->testCommand = command;
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, INFO, "Erkannte Testfunktion: %s.\n",
                   command == BusTestCommandTransmit ? "TRANSMIT" : "RECEIVE");
    return behind;
}

// With ret already failed, any word prefix sets the type and a following separator is skipped, so
// later fields can still be reached. While ret is RET_OK the word must be followed by the
// separator: at the end of the text the type is still set but RET_ERROR_MISSING_DELIMITER is
// recorded, and any other follower, as in "LONGX", ends the search as an unknown type.
const char *parseTelegramType(TCPIoCtrl *block, const char *text)
{
    static const struct
    {
        const char *word;
        BusTelegramType type;
    } kTypes[] = {
        {"RAWDATA", BusTelegramTypeRaw},     {"SINGLECHAR", BusTelegramTypeMBusSingleChar},
        {"SHORT", BusTelegramTypeMBusShort}, {"CONTROL", BusTelegramTypeMBusControl},
        {"LONG", BusTelegramTypeMBusLong},   {"MODBUS", BusTelegramTypeModbus},
    };
    const bool check = block->ret == RET_OK;
    // Reset first, so every path that does not set a type leaves BusTelegramTypeNone.
    block->telegramType = BusTelegramTypeNone;
    for (const auto &entry : kTypes) {
        const size_t length = matchWord(text, entry.word);
        if (length == 0)
            continue;
        const char *behind = text + length;
        if (!check) {
            block->telegramType = entry.type;
            return startsWithSeparator(behind) ? behind + MBUS_SEP_LENGTH : behind;
        }
        if (*behind == '\0') {
            block->telegramType = entry.type;
            MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                           "Trennzeichen '%s' fehlt nach Telegrammtyp: \"%s\".\n", MBUS_SEP, text);
            setFault(block, RET_ERROR_MISSING_DELIMITER);
            return text;
        }
        if (!startsWithSeparator(behind))
            break;
        block->telegramType = entry.type;
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, INFO, "Erkannter Telegrammtyp: %s.\n", entry.word);
        return behind + MBUS_SEP_LENGTH;
    }
    if (check) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Unbekannter Telegrammtyp: %.30s.\n", text);
        setFault(block, RET_ERROR_INV_TELEGRAM);
    }
    return text;
}

// The block must not be null. An empty field is reported as missing even when ret already holds a
// fault, though setFault then keeps the older code. For the last parameter the bus word must end
// the text and any follower, a separator included, gives RET_ERROR_INV_TARGETBUS; otherwise it
// must be followed by the separator, and the return lies behind it.
const char *parseTargetBus(TCPIoCtrl *block, const char *text, int isLastParameter)
{
    static const struct
    {
        const char *word;
        BusType bus;
    } kBuses[] = {{"MBUS", BusTypeMBus}, {"MODBUS", BusTypeModbus}, {"S0BUS", BusTypeS0Bus}};
    const bool check = block->ret == RET_OK;
    block->targetBus = BusTypeNone;
    if (*text == '\0' || startsWithSeparator(text)) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Fehlende Ziel-Bus-Angabe.\n");
        setFault(block, RET_ERROR_MISSING_TARGETBUS);
        return text;
    }
    size_t length = 0;
    BusType bus = BusTypeNone;
    for (const auto &entry : kBuses) {
        length = matchWord(text, entry.word);
        if (length > 0) {
            bus = entry.bus;
            break;
        }
    }
    // With no match length stays 0, so behind is text itself and the lenient path returns the
    // input unchanged.
    const char *behind = text + length;
    if (!check) {
        block->targetBus = bus;
        return startsWithSeparator(behind) ? behind + MBUS_SEP_LENGTH : behind;
    }
    if (bus != BusTypeNone && *behind == '\0') {
        if (isLastParameter) {
            block->targetBus = bus;
            return behind;
        }
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Trennzeichen '%s' fehlt nach Ziel-Bus: \"%s\".\n",
                       MBUS_SEP, text);
        setFault(block, RET_ERROR_MISSING_DELIMITER);
        return text;
    }
    if (bus != BusTypeNone && isLastParameter) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Überflüssige Zeichen nach Ziel-Bus: %.30s.\n",
                       behind);
        setFault(block, RET_ERROR_INV_TARGETBUS);
        return text;
    }
    if (bus == BusTypeNone || !startsWithSeparator(behind)) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Unbekannter Ziel-Bus: %.30s.\n", text);
        setFault(block, RET_ERROR_INV_TARGETBUS);
        return text;
    }
    block->targetBus = bus;
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, INFO, "Erkannter Ziel-Bus: %.*s.\n", static_cast<int>(length),
                   text);
    return behind + MBUS_SEP_LENGTH;
}

// The name is the field up to the separator, cut to MBUS_TEMPLATE_NAME_SIZE - 1 characters. A cut
// name stays in the block with RET_ERROR_INV_TEMPLATENAME and the field is still consumed; an
// empty name, or one with a leading dot, a slash or "..", is cleared and the input returned.
// "meter.xml" is kept, while "../x" and ".hidden" are refused.
const char *parseTemplateName(TCPIoCtrl *block, const char *text)
{
    const char *end = fieldEnd(text);
    const size_t length = static_cast<size_t>(end - text);
    const size_t kept = length < MBUS_TEMPLATE_NAME_SIZE - 1 ? length : MBUS_TEMPLATE_NAME_SIZE - 1;
    memcpy(block->templateName, text, kept);
    block->templateName[kept] = '\0';
    const char *behind = startsWithSeparator(end) ? end + MBUS_SEP_LENGTH : end;
    if (length > kept) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM | LogDomain::MODBUS, ERROR,
                       "Zu langer Template-Name - auf Puffergröße abgeschnitten: \"%s\".\n",
                       block->templateName);
        setFault(block, RET_ERROR_INV_TEMPLATENAME);
        return behind;
    }
    /* The name is a file of the template folder, never a path out of it. */
    const bool plainFileName = length > 0 && block->templateName[0] != '.' &&
                               !strchr(block->templateName, '/') && !strstr(block->templateName, "..");
    if (!plainFileName) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM | LogDomain::MODBUS, ERROR,
                       "Fehlerhafter Template-Name: \"%.30s\".\n", block->templateName);
        block->templateName[0] = '\0';
        setFault(block, RET_ERROR_INV_TEMPLATENAME);
        return text;
    }
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM | LogDomain::MODBUS, INFO, "Erkannter Template-Name: \"%s\".\n",
                   block->templateName);
    return behind;
}

// telegramType must be set before, as it gives the count limits. Takes the whole rest of the text,
// not one field, and returns its end. Tokens split on ',', ';' or blanks and are read with an
// automatic base, so "0x68 104 0150" gives 104 three times; unused entries stay -1.
const char *parseByteList(TCPIoCtrl *block, const char *text)
{
    const ByteListBounds bounds = byteListBounds(block->telegramType);
    for (int32_t &value : block->byteList)
        value = -1;
    block->byteCount = 0;
    const char *stop = text + strlen(text);
    const char *tokenEnd = nullptr;
    for (const char *token = nextToken(text, stop, kListSeparators, &tokenEnd); token;
         token = nextToken(tokenEnd, stop, kListSeparators, &tokenEnd)) {
        int32_t value = -1;
        const bool read = hasIntegerLiteral(token, 0) != 0;
        if (read)
            parseInteger(block, &value, token, 0);
        // Reaching the maximum only warns: the bytes already read are kept and no fault is set.
        if (block->byteCount >= bounds.maximum) {
            MBUS_LOG_BLOCK(
                block, LogDomain::TCP_COMM, WARNING,
                "Zu viele Daten: erstes überflüssiges gefundenes Rohdaten-Byte(%d): 0x%02X (%d).\n",
                block->byteCount, static_cast<unsigned>(value) & 0xFFu, value);
            break;
        }
        // A token without a literal or below 0 ends the list without a fault of its own, so "0x10
        // x 3" keeps one byte and records a fault only when that is below the type's minimum.
        if (!read || value < 0 || value > 255) {
            MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Byte[ %d ] ist fehlerhaft: %.*s.\n",
                           block->byteCount, static_cast<int>(tokenEnd - token), token);
            /* A value that does not fit a byte is never sent cut to one. */
            if (read && value > 255)
                setFault(block, RET_ERROR_INV_BYTE_LIST);
            break;
        }
        block->byteList[block->byteCount++] = value;
    }
    // A control telegram with only "0x53" gives count 1 of the two needed, so the line reports one
    // byte short.
    if (block->byteCount == 0) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Byte-Liste ist leer oder fehlerhaft.\n");
        setFault(block, RET_ERROR_INV_BYTE_LIST);
    } else if (block->byteCount < bounds.minimum) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Byte-Liste ist um %d Bytes zu kurz.\n",
                       bounds.minimum - block->byteCount);
        setFault(block, RET_ERROR_INV_BYTE_LIST);
    }
    return stop;
}

// Reads one field, up to the next separator, and returns that separator's position, not behind it.
// Flags start from 0 and collect each known name; the first unknown name records
// RET_ERROR_INV_DOMFLAG_LIST and returns the input, keeping the flags gathered so far. An empty
// field yields 0 without a fault.
const char *parseDomainFlagList(TCPIoCtrl *block, const char *text)
{
    if (!text) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                       "Übergebener Zeiger auf zu parsenden String ist NULL.\n");
        setFault(block, RET_ERROR_NULL_POINTER);
        return text;
    }
    const char *stop = fieldEnd(text);
    block->domainFlags = 0;
    const char *tokenEnd = nullptr;
    for (const char *token = nextToken(text, stop, kDomainSeparators, &tokenEnd); token;
         token = nextToken(tokenEnd, stop, kDomainSeparators, &tokenEnd)) {
        const uint64_t bits = domainBits(token, static_cast<size_t>(tokenEnd - token));
        if (bits == 0) {
            MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                           "Ungültige Auswahl für Log-Domain-Flags: \"%.30s\".\nErlaubte Werte: ALL, LOG, "
                           "SERIAL, FILE_IO, CONTROL, DECODE, ENCODE, TRANSCEIVER, TCP_CONN, TCP_COMM, MBUS, "
                           "MODBUS, THREAD, STH, CTH, DYNMEM.\n",
                           token);
            setFault(block, RET_ERROR_INV_DOMFLAG_LIST);
            return text;
        }
        block->domainFlags |= bits;
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, INFO, "Erkanntes Log-Domain-Flag %.*s: 0x%016llX.\n",
                       static_cast<int>(tokenEnd - token), token,
                       static_cast<unsigned long long>(block->domainFlags));
    }
    return stop;
}

// Takes the rest of the text like parseByteList and fills at most MBUS_REGISTER_LIST_SIZE entries;
// further tokens are ignored without a line. A token with no literal still takes a slot, which
// keeps -1, so only a text with no token at all counts as empty.
const char *parseRegisterList(TCPIoCtrl *block, const char *text)
{
    for (int32_t &value : block->registerList)
        value = -1;
    block->registerCount = 0;
    const char *stop = text + strlen(text);
    const char *tokenEnd = nullptr;
    for (const char *token = nextToken(text, stop, kListSeparators, &tokenEnd);
         token && block->registerCount < MBUS_REGISTER_LIST_SIZE;
         token = nextToken(tokenEnd, stop, kListSeparators, &tokenEnd))
        parseInteger(block, &block->registerList[block->registerCount++], token, 0);
    if (block->registerCount == 0) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM | LogDomain::MODBUS, ERROR,
                       "Register-Liste ist leer oder fehlerhaft.\n");
        setFault(block, RET_ERROR_INV_REG_LIST);
    }
    return stop;
}

// The block's baudrate wins over the argument whenever a block is given. Only the eight listed
// rates pass; any other logs a line and returns RET_ERROR_INV_BAUDRATE.
int verifyBaudrate(TCPIoCtrl *block, int32_t baudrate)
{
    static const int32_t kRates[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400};
    const int32_t rate = block ? block->baudrate : baudrate;
    for (int32_t allowed : kRates) {
        if (rate == allowed)
            return RET_OK;
    }
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "FEHLER: Ungültige Baudrate entdeckt: %d.\n", rate);
    return RET_ERROR_INV_BAUDRATE;
}

// With a block, its primAdr and targetBus replace both arguments. An M-Bus address must lie in
// 0..250, or from mbusServerPrimaryAddressStart to 250 when fromStart is exactly 1; a Modbus
// address in 0..247; any other bus type gives RET_ERROR_INV_TARGETBUS. With a start setting of 1,
// M-Bus address 0 passes only when fromStart is not 1.
int verifyPrimaryAddress(TCPIoCtrl *block, int32_t address, int32_t busType, int fromStart)
{
    if (block) {
        address = block->primAdr;
        busType = block->targetBus;
    }
    int32_t lowest = 0;
    int32_t highest = 0;
    if (busType == BusTypeMBus) {
        lowest = fromStart == 1 ? mbusServerPrimaryAddressStart : 0;
        highest = 250;
    } else if (busType == BusTypeModbus) {
        highest = 247;
    } else {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "FEHLER: Ungültiger Bus-Typ entdeckt: %d.\n",
                       busType);
        return RET_ERROR_INV_TARGETBUS;
    }
    if (address < lowest || address > highest) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "FEHLER: Ungültige Primäradresse entdeckt: %d.\n",
                       address);
        return RET_ERROR_INV_PRIMADDR;
    }
    return RET_OK;
}

// The block must not be null. Checks 8 digits, '-', three characters (the first in 0x40..0x7F, the
// others in 0x40..0x5F), '-', up to three digits at most 255, '-', up to three digits at most 255.
// "12345678-ABC-1-7" passes; "12345678-abc-1-7" fails at 'b', as lower case lies above 0x5F. The
// length check keeps the reads of positions 0 to 13 inside the text.
int verifySecondaryAddress(TCPIoCtrl *block)
{
    const char *address = block->secAdr;
    if (strlen(address) < 14) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                       "FEHLER: Zu kurze Sekundäradresse entdeckt: \"%s\".\n", address);
        return RET_ERROR_INV_SECADDR;
    }
    for (int i = 0; i < 8; ++i) {
        if (!isdigit(static_cast<unsigned char>(address[i]))) {
            MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                           "FEHLER: Nicht-numerisches Zeichen in den ersten acht Zeichen entdeckt: '%c'.\n",
                           address[i]);
            return RET_ERROR_INV_SECADDR;
        }
    }
    if (address[8] != '-') {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                       "FEHLER: Ungültiges Zeichen anstatt des ersten Bindestrichs entdeckt: '%c'.\n",
                       address[8]);
        return RET_ERROR_INV_SECADDR;
    }
    for (int i = 9; i < 12; ++i) {
        const unsigned char c = static_cast<unsigned char>(address[i]);
        const bool valid = i == 9 ? (c >= 0x40 && c <= 0x7F) : (c >= 0x40 && c <= 0x5F);
        if (!valid) {
            MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                           "FEHLER: Ungültiges Zeichen in der Herstellerkennung entdeckt: '%c'.\n",
                           address[i]);
            return RET_ERROR_INV_SECADDR;
        }
    }
    if (address[12] != '-') {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                       "FEHLER: Ungültiges Zeichen anstatt des zweiten Bindestrichs entdeckt: '%c'.\n",
                       address[12]);
        return RET_ERROR_INV_SECADDR;
    }
    int version = 0;
    const char *position = readDecimalDigits(address + 13, 3, &version);
    // A fourth digit passes this check but then fails the dash test below, as in "1234".
    if (*position != '-' && !isdigit(static_cast<unsigned char>(*position)) && *position != '\0') {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                       "FEHLER: Nicht-numerisches Zeichen in Generation entdeckt: '%c'.\n", *position);
        return RET_ERROR_INV_SECADDR;
    }
    if (version > 255) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                       "FEHLER: Generation außerhalb des gültigen Bereichs: %d.\n", version);
        return RET_ERROR_INV_SECADDR;
    }
    if (*position != '-') {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                       "FEHLER: Ungültiges Zeichen anstatt des dritten Bindestrichs entdeckt: '%c'.\n",
                       *position);
        return RET_ERROR_INV_SECADDR;
    }
    /* The medium: up to three digits end the address; what follows three digits is not looked at. */
    int medium = 0;
    const char *mediumStart = position + 1;
    position = readDecimalDigits(mediumStart, 3, &medium);
    if (position - mediumStart < 3 && *position != '\0') {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                       "FEHLER: Nicht-numerisches Zeichen in Medium entdeckt: '%c'.\n", *position);
        return RET_ERROR_INV_SECADDR;
    }
    if (medium > 255) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                       "FEHLER: Medium außerhalb des gültigen Bereichs: %d.\n", medium);
        return RET_ERROR_INV_SECADDR;
    }
    return RET_OK;
}

int isHexDigit(char c)
{
    return isxdigit(static_cast<unsigned char>(c)) ? 1 : 0;
}
