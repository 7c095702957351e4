/*
 * Turns one client message held in a control block into parsed command fields. parseClientMessage
 * takes note of the command that is running, looks up the row that the keyword names, applies the
 * busy rule and hands the text behind the keyword to the reader of that command. Each reader walks
 * the message field by field, with fields split at "®", and stores bus, baud rate, address mode,
 * addresses, numbers and byte lists in the block. A fault goes through refuse, which sets ret,
 * adds a reason word as an answer argument and returns null. Each later step takes that null and
 * passes it on, so ret keeps the code of the first fault. EXIT, RESTART, ABORT and the log
 * commands take effect during this parse.
 */
#include "mbus_client_parse.h"

#include "mbus_alloc.h"
#include "mbus_client_communication.h"
#include "mbus_client_response.h"
#include "mbus_config.h"
#include "mbus_control.h"
#include "mbus_log.h"
#include "mbus_parser.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

/* Codes of the SEARCH address part and of TMCONFIG that the code table leaves without a name. */
constexpr int RET_SEARCH_RANGE_FAULT = -116;
constexpr int RET_SEARCH_PATTERN_FAULT = -125;
constexpr int RET_SENSOR_CONFIG_MISSING = -141;
constexpr int RET_SENSOR_OFFSET_MISSING = -143;

// One less than the size of the address text place, so a copied router prefix keeps room for its
// terminating zero; parseAdressMode refuses any longer prefix.
constexpr int MAX_ADDRESS_TEXT = MBUS_ADDRESS_TEXT_SIZE - 1;

/* ---- Fields ---------------------------------------------------------------------------------- */

bool atSeparator(const char *text)
{
    // Compares MBUS_SEP_LENGTH characters at text, the whole separator; at the end of the message
    // strncmp stops at the terminating zero and the result is false.
    return strncmp(text, MBUS_SEP, MBUS_SEP_LENGTH) == 0;
}

/* The end of the field at text: the next "®" or the end of the message. */
const char *fieldEnd(const char *text)
{
    // Without a later separator the field runs to the terminating zero, so the last field of a
    // message needs no closing "®".
    const char *separator = strstr(text, MBUS_SEP);
    return separator ? separator : text + strlen(text);
}

bool fieldEmpty(const char *text)
{
    // A field is empty when the message ends at text or when a separator follows at once, as the
    // second field of "MBUS®®" does.
    return *text == '\0' || atSeparator(text);
}

/* The start of the next field when a "®" stands at text, else null (the message ends). */
const char *nextField(const char *text)
{
    return atSeparator(text) ? text + MBUS_SEP_LENGTH : nullptr;
}

/* Copies the field of the given length into a text place of size bytes. */
void copyField(char *target, size_t size, const char *field, size_t length)
{
    // Keeps at most size - 1 characters so the terminating zero always fits: a 40-character field
    // copied into a 33-byte place keeps 32. size must be at least 1.
    const size_t kept = length < size - 1 ? length : size - 1;
    memcpy(target, field, kept);
    target[kept] = '\0';
}

/* Ends the parse with a fault: ret becomes code, the reason word (when given) is added. Returns
 * null for the readers' early returns. */
const char *refuse(TCPIoCtrl *block, int code, const char *reason)
{
    // The code replaces any earlier ret; in practice only the first fault reaches here, because a
    // null position stops every later step.
    block->ret = code;
    if (reason)
        addClientResponseArg(block, "<REASON>", reason, BusDataTypeString);
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "FEHLER(%d): Nachricht wird abgewiesen, Grund: %s.\n",
                   code, reason ? reason : "-");
    return nullptr;
}

/* The "®" that must precede the next field; null stays null (an earlier fault). */
const char *expectSeparator(TCPIoCtrl *block, const char *text)
{
    // A null from the previous step means a fault already sits in ret, so it is passed on without
    // a second message or a second reason.
    if (!text)
        return nullptr;
    if (atSeparator(text))
        return text + MBUS_SEP_LENGTH;
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Trennzeichen '%s' fehlt vor: \"%.30s\".\n", MBUS_SEP,
                   text);
    return refuse(block, RET_ERROR_MISSING_DELIMITER, "MISSING_DELIMITER");
}

/* A free-text answer of the parse (the allowed values of a field); it is sent at once. A text
 * that does not fit an answer line is not sent. */
void sendFreeText(TCPIoCtrl *block, const char *format, ...) __attribute__((format(printf, 2, 3)));
void sendFreeText(TCPIoCtrl *block, const char *format, ...)
{
    // The buffer is one byte longer than an answer line, so a text of exactly
    // MBUS_MAX_ANSWER_LENGTH characters still fits together with its zero.
    char *text = static_cast<char *>(myAlloc(MBUS_MAX_ANSWER_LENGTH + 1, "mbus_client_communication",
                                             __LINE__, blockThreadName(block), __func__));
    if (!text) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Konnte nicht genügend Speicher allokieren.\n");
        return;
    }
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(text, MBUS_MAX_ANSWER_LENGTH + 1, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have; a value above MBUS_MAX_ANSWER_LENGTH
    // means the text was cut, and a cut text is only logged, never sent.
    if (length >= 0 && length <= MBUS_MAX_ANSWER_LENGTH) {
        addClientResponseArg(block, "<TEXT>", text, BusDataTypeString);
        sendClientFreeTextResponse(block);
        // All answer arguments are removed once the text is sent, so the reason that callers add
        // through refuse afterwards is left for the command's own answer.
        deleteResponseArgs(block);
    } else {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                       "FEHLER: Hinweistext zu lang - wird nicht gesendet.\n");
    }
    myFree(text, "mbus_client_communication", __LINE__, blockThreadName(block), __func__);
}

/* A copy of the text without blanks (allocation tracker); null without memory (ret set). */
char *copyWithoutBlanks(TCPIoCtrl *block, const char *text)
{
    // The tracked allocation is recorded under the name parseClientMessage, and releaseCopy
    // records its release under the same name.
    char *copy = static_cast<char *>(myAlloc(strlen(text) + 1, "mbus_client_communication", __LINE__,
                                             blockThreadName(block), "parseClientMessage"));
    if (!copy) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Konnte nicht genügend Speicher allokieren.\n");
        refuse(block, RET_ERROR_INSUFFICIENT_MEM, nullptr);
        return nullptr;
    }
    char *out = copy;
    // Only the space character is dropped, so "5 - 20" becomes "5-20"; tabs and other blank
    // characters stay in the copy.
    for (; *text; ++text) {
        if (*text != ' ')
            *out++ = *text;
    }
    *out = '\0';
    return copy;
}

void releaseCopy(TCPIoCtrl *block, char *copy)
{
    myFree(copy, "mbus_client_communication", __LINE__, blockThreadName(block), "parseClientMessage");
}

/* A numeric field read with the base into *target (left alone when the field holds no number);
 * returns the end of the field. */
const char *readNumberField(TCPIoCtrl *block, int32_t *target, const char *field, int base)
{
    // The position that parseInteger returns is not used; the field end is returned instead, so
    // any text after the number inside the field is skipped.
    parseInteger(block, target, field, base);
    return fieldEnd(field);
}

/* A numeric field that must be present: the fault's code and reason when it is empty. */
const char *readRequiredNumber(TCPIoCtrl *block, int32_t *target, const char *field, int code,
                               const char *reason)
{
    // A null field stays null. An empty field is the caller's missing-value fault; anything else
    // is read with base 0 and may still leave the target unchanged.
    if (!field)
        return nullptr;
    if (fieldEmpty(field))
        return refuse(block, code, reason);
    return readNumberField(block, target, field, 0);
}

/* ---- The bus, the baud rate and the address ------------------------------------------------- */

const char *busFaultReason(int code)
{
    // Maps the bus fault codes to reason words; any other code yields null, and refuse then adds
    // no reason argument.
    switch (code) {
    case RET_ERROR_INV_TARGETBUS:
        return "INVALID_TARGETBUS";
    case RET_ERROR_MISSING_DELIMITER:
        return "MISSING_DELIMITER";
    case RET_ERROR_MISSING_TARGETBUS:
        return "MISSING_TARGETBUS";
    default:
        return nullptr;
    }
}

const char *readBus(TCPIoCtrl *block, const char *text, int isLastParameter)
{
    // parseTargetBus reports its fault in ret; the returned position is used only while ret stays
    // RET_OK.
    const char *behind = parseTargetBus(block, text, isLastParameter);
    if (block->ret != RET_OK)
        return refuse(block, block->ret, busFaultReason(block->ret));
    return behind;
}

/* Commands without a Modbus form accept the M-Bus only. */
const char *requireMBus(TCPIoCtrl *block, const char *busText, const char *position)
{
    // A null position from an earlier fault passes through unchanged; busText serves only the log
    // line.
    if (!position || block->targetBus == BusTypeMBus)
        return position;
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "FEHLER: ungültiger Ziel-Bus: \"%.30s\".\n", busText);
    return refuse(block, RET_ERROR_INV_TARGETBUS, "INVALID_TARGETBUS");
}

/* The baud rate (decimal). With distinctFaults an empty field is RET_ERROR_MISSING_BAUDRATE and a
 * field without a number RET_ERROR_INV_BAUDRATE; otherwise both read as 0, which is refused. */
const char *readBaudrate(TCPIoCtrl *block, const char *field, bool distinctFaults)
{
    if (!field)
        return nullptr;
    // With distinctFaults, "®" directly after the bus gives MISSING_BAUDRATE and a field like
    // "abc" gives INVALID_BAUDRATE before any number is read.
    if (distinctFaults && fieldEmpty(field))
        return refuse(block, RET_ERROR_MISSING_BAUDRATE, "MISSING_BAUDRATE");
    if (distinctFaults && !hasIntegerLiteral(field, 10))
        return refuse(block, RET_ERROR_INV_BAUDRATE, "INVALID_BAUDRATE");
    const char *end = readNumberField(block, &block->baudrate, field, 10);
    if (verifyBaudrate(block, 0) != RET_OK)
        return refuse(block, RET_ERROR_INV_BAUDRATE, "INVALID_BAUDRATE");
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, INFO, "Erkannte Baudrate: %d.\n", block->baudrate);
    return end;
}

/* The baud field of the Modbus forms: skipped, the rate is 0. */
const char *skipBaudrate(TCPIoCtrl *block, const char *field)
{
    // The Modbus forms keep a baud field only for its position; its content is not read and the
    // rate becomes 0. field must not be null.
    block->baudrate = 0;
    return expectSeparator(block, fieldEnd(field));
}

const char *readPrimaryAddress(TCPIoCtrl *block, const char *field, bool digitRequired)
{
    if (fieldEmpty(field)) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Keine Primäradresse angegeben!\n");
        return refuse(block, RET_ERROR_MISSING_PRIMADDR, "MISSING_PRIMARY_ADDRESS");
    }
    // With digitRequired a field like "x5" is refused as missing; without it the text goes to
    // parseInteger as it stands.
    if (digitRequired && !isdigit(static_cast<unsigned char>(*field))) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "FEHLER: Primäradresse fehlt: \"%.30s\".\n", field);
        return refuse(block, RET_ERROR_MISSING_PRIMADDR, "MISSING_PRIMARY_ADDRESS");
    }
    const char *end = readNumberField(block, &block->primAdr, field, 0);
    // Clearing secAdr before the check means a primary address never carries a secondary address
    // left over from an earlier message.
    block->secAdr[0] = '\0';
    // Whatever non-OK code the check returns becomes ret, always with the reason
    // AMBIGUOUS_PRIMARY_ADDRESS.
    const int code = verifyPrimaryAddress(block, 0, BusTypeNone, 0);
    if (code != RET_OK)
        return refuse(block, code, "AMBIGUOUS_PRIMARY_ADDRESS");
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, INFO, "Erkannte Primäradresse: %d.\n", block->primAdr);
    return end;
}

/* A secondary address of at most 32 characters (the rest of the field, or of the message). */
const char *readSecondaryAddress(TCPIoCtrl *block, const char *field, const char *end, int primAdr)
{
    // end equals field when the field is empty, as for "SA®" at the end of the message or "SA®®".
    if (end == field) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Keine Sekundäradresse angegeben!\n");
        return refuse(block, RET_ERROR_MISSING_SECADDR, "MISSING_SECONDARY_ADDRESS");
    }
    // The address is cut to one less than the size of secAdr; verifySecondaryAddress then checks
    // the text that was kept.
    copyField(block->secAdr, sizeof block->secAdr, field, static_cast<size_t>(end - field));
    // primAdr takes the caller's value: MBUS_PRIMARY_ADDRESS_SELECTED for the readers built on
    // readCommonPart, 0 for GETVALS and TESTALIVE, the newly read address for ASSIGN.
    block->primAdr = primAdr;
    if (verifySecondaryAddress(block) != RET_OK)
        return refuse(block, RET_ERROR_INV_SECADDR, "AMBIGUOUS_SECONDARY_ADDRESS");
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, INFO, "Erkannte Sekundäradresse: \"%s\".\n", block->secAdr);
    return end;
}

/* The address behind its type on the M-Bus; primAdrForSA is what a secondary address sets. */
const char *readAddressValue(TCPIoCtrl *block, const char *field, int primAdrForSA, bool digitRequired)
{
    // The mode is the one parseAdressMode has just stored; a secondary address runs to the end of
    // its field.
    if (block->addressMode == BusAddressModeSecondary)
        return readSecondaryAddress(block, field, fieldEnd(field), primAdrForSA);
    return readPrimaryAddress(block, field, digitRequired);
}

/* Type and address of the addressed M-Bus commands, behind the baud rate's "®". */
const char *readMeterAddress(TCPIoCtrl *block, const char *text, int primAdrForSA, bool digitRequired)
{
    if (!text)
        return nullptr;
    // The address type is mandatory here; after a fault parseAdressMode leaves the code in ret and
    // its returned position is not used.
    const char *field = parseAdressMode(block, text, AddressModeMandatory, BusAddressModePrimary);
    if (block->ret != RET_OK)
        return nullptr;
    return readAddressValue(block, field, primAdrForSA, digitRequired);
}

/* The common part of the addressed M-Bus commands behind the bus word: the bus must be the
 * M-Bus, then baud rate, address type and address. Returns the position behind the address. */
const char *readCommonPartBehindBus(TCPIoCtrl *block, const char *args, const char *position,
                                    int primAdrForSA, bool distinctBaudFaults = false,
                                    bool digitRequired = false)
{
    // Each step accepts a null position and returns null, so the chain stops at the first fault:
    // with a Modbus bus requireMBus refuses, and neither baud rate nor address is read.
    position = readBaudrate(block, requireMBus(block, args, position), distinctBaudFaults);
    return readMeterAddress(block, expectSeparator(block, position), primAdrForSA, digitRequired);
}

/* The whole common part: bus, baud rate, address type and address. */
const char *readCommonPart(TCPIoCtrl *block, const char *args, int primAdrForSA)
{
    const char *position = readBus(block, args, 0);
    return position ? readCommonPartBehindBus(block, args, position, primAdrForSA) : nullptr;
}

/* The unit id of the Modbus forms, unless the address was an IP text; returns the end of the
 * field. */
const char *readUnitId(TCPIoCtrl *block, const char *field)
{
    // When parseAdressMode found an address text on the Modbus, it has already consumed the field,
    // stored the prefix and set primAdr to -1, so field is already the field end and no unit id is
    // read.
    if (block->routerPrefix[0] != '\0')
        return field;
    if (fieldEmpty(field)) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Keine Primäradresse angegeben!\n");
        return refuse(block, RET_ERROR_MISSING_PRIMADDR, "MISSING_PRIMARY_ADDRESS");
    }
    // The unit id is not range-checked here; the callers that need a checked id call
    // verifyPrimaryAddress afterwards.
    const char *end = readNumberField(block, &block->primAdr, field, 0);
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, INFO, "Erkannte Modbus-Adresse: %d.\n", block->primAdr);
    return end;
}

/* ---- Commands -------------------------------------------------------------------------------- */

void readLogLevel(TCPIoCtrl *block, const char *args)
{
    int level = -1;
    // A leading digit selects the number form, checked by isValidLogLevel, so "5" gives level 5;
    // any other text is looked up by name, such as "INFO". Both ways leave -1 on failure.
    if (isdigit(static_cast<unsigned char>(*args))) {
        int32_t number = -1;
        parseInteger(block, &number, args, 10);
        level = isValidLogLevel(number) ? number : -1;
    } else {
        level = getLogLevelFromName(args);
    }
    if (level < 0) {
        // The allowed values go out first as a free-text answer; refuse then adds the reason word
        // for the command's own answer.
        sendFreeText(block,
                     "Ungültiger Wert für Log-Level: \"%.30s\".\nErlaubte Werte: 0 - 7, OFF, ERROR, WARNING, "
                     "NOTICE, INFO, FINE, SUPERFINE, DYNMEM.",
                     args);
        refuse(block, RET_ERROR_INV_LOGLEVEL, "INVALID_LOGLEVEL");
        return;
    }
    // The level is a global atomic, so every thread that reads it sees the change, not just this
    // block.
    mbusServerLogLevel.store(level);
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, NOTICE, "Log-Level wurde auf %s (%d) geändert.\n",
                   getLogLevelName(level), level);
}

void readLogDomain(TCPIoCtrl *block, const char *args)
{
    static const char *const kListReason = "DOMAINFLAG_LIST_AMBIGUOUS_OR_MISSING";
    if (fieldEmpty(args)) {
        refuse(block, RET_ERROR_MISSING_DOMFLAG_LIST, kListReason);
        return;
    }
    // The selected flags land in domainFlags, which the next checks read; the returned position
    // lies behind the list.
    const char *behind = parseDomainFlagList(block, args);
    if (block->ret != RET_OK) {
        sendFreeText(
            block,
            "Ungültige Auswahl für Log-Domain-Flags: \"%.80s\".\nErlaubte Werte: ALL, LOG, SERIAL, "
            "FILE_IO, CONTROL, DECODE, ENCODE, TRANSCEIVER, TCP_CONN, TCP_COMM, MBUS, MODBUS, THREAD, "
            "STH, CTH, DYNMEM.",
            args);
        refuse(block, RET_ERROR_MISSING_DOMFLAG_LIST, kListReason);
        return;
    }
    // A list that parses but selects no flag, leaving domainFlags at 0, is refused like a missing
    // list.
    if (block->domainFlags == 0) {
        refuse(block, RET_ERROR_MISSING_DOMFLAG_LIST, kListReason);
        return;
    }
    const char *state = expectSeparator(block, behind);
    if (!state)
        return;
    // With "TCP_COMM®1" the flag is switched on; with "TCP_COMM®" the parse ends here as
    // DOMAINFLAG_VALUE_MISSING.
    if (*state == '\0') {
        refuse(block, RET_ERROR_MISSING_DOMFLAG_VALUE, "DOMAINFLAG_VALUE_MISSING");
        return;
    }
    int32_t set = 0;
    parseBool(block, &set, state);
    if (block->ret != RET_OK) {
        sendFreeText(block,
                     "Ungültiger Wert für Log-Domain-Status: \"%.30s\".\nErlaubte Werte: 1, 0, true, false.",
                     state);
        refuse(block, RET_ERROR_INV_ARG, "DOMAINFLAG_VALUE_INVALID");
        return;
    }
    MBUS_LOG_BLOCK(
        block, LogDomain::TCP_COMM, NOTICE,
        "Änderung des Status der Log-Domain-Flags 0x%016llX auf %d wurde von Client angefordert.\n",
        static_cast<unsigned long long>(block->domainFlags), set);
    // The flags change globally, not for this block alone; null is passed as the first argument.
    setLogDomainFlags(nullptr, block->domainFlags, set);
}

void switchFileLogging(TCPIoCtrl *block, bool on)
{
    const char *onText = on ? "true" : "false";
    // Asking for the state that already holds only logs, so no file is opened or closed a second
    // time.
    if (mbusServerLogToFile.load() == on) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, NOTICE,
                       "Datei-Logging wurde unverändert auf \"%s\" belassen.\n", onText);
        return;
    }
    if (on) {
        // The flag is set before the file is opened and stays set when no file name is defined or
        // the open fails; both cases only log.
        mbusServerLogToFile.store(true);
        if (mbusServerLogFileName[0] == '\0')
            MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, WARNING,
                           "Name für Log-Datei ist nicht definiert - kann Datei nicht öffnen.\n");
        else if (mbusServerOpenLogFile() == 0)
            MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, NOTICE, "Log-Datei \"%s\" wurde geöffnet.\n",
                           mbusServerLogFileName);
        else
            MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Konnte Log-Datei \"%s\" nicht öffnen.\n",
                           mbusServerLogFileName);
    } else {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, NOTICE, "Versuche Log-Datei \"%s\" zu schliessen\n",
                       mbusServerLogFileName);
        mbusServerLogToFile.store(false);
        mbusServerCloseLogFile();
    }
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, NOTICE, "Datei-Logging wurde auf \"%s\" geändert.\n", onText);
}

void readFileLog(TCPIoCtrl *block, const char *args)
{
    int32_t on = 0;
    // A text that parseBool rejects, such as "maybe", sends the allowed values and is refused with
    // INVALID_ARGUMENT; 0 switches file logging off and any other value switches it on.
    parseBool(block, &on, args);
    if (block->ret != RET_OK) {
        sendFreeText(
            block,
            "Ungültiger Wert für die Aktivierung von Datei-Logausgaben: \"%s\".\nErlaubte Werte: 1, 0, "
            "true, false.",
            args);
        refuse(block, RET_ERROR_INV_ARG, "INVALID_ARGUMENT");
        return;
    }
    switchFileLogging(block, on != 0);
}

void readTest(TCPIoCtrl *block, const char *args)
{
    // TEST accepts the M-Bus only and reads the baud rate with separate missing and invalid
    // faults.
    const char *position = requireMBus(block, args, readBus(block, args, 0));
    position = expectSeparator(block, readBaudrate(block, position, true));
    if (!position)
        return;
    const char *behind = parseBusTestFunction(block, position);
    if (block->ret != RET_OK) {
        refuse(block, block->ret, "INVALID_TEST_FUNCTION");
        return;
    }
    // Only the transmit function takes a text; the other test functions end the parse here, and
    // any text after them is not looked at.
    if (block->testCommand != BusTestCommandTransmit)
        return;
    const char *text = expectSeparator(block, behind);
    if (!text)
        return;
    if (*text == '\0') {
        refuse(block, RET_ERROR_MISSING_TEST_STRING, "TEST_STRING_MISSING");
        return;
    }
    // The test text is the whole rest of the message, separators included, cut to the size of
    // testString.
    copyField(block->testString, sizeof block->testString, text, strlen(text));
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, INFO, "Erkannter Testtext: \"%s\".\n", block->testString);
}

/* The telegram type and the byte list of TELEGRAM. */
void readTelegramBytes(TCPIoCtrl *block, const char *field)
{
    const char *bytes = parseTelegramType(block, field);
    if (block->ret != RET_OK) {
        refuse(block, block->ret, "INVALID_TELEGRAM_TYPE");
        return;
    }
    const BusTelegramType type = block->telegramType;
    // Short and control telegrams on the M-Bus need a primary address; on the Modbus only the raw
    // and Modbus types pass. Both faults report RET_ERROR_INV_ADDRESSTYPE with the reason
    // INVALID_TELEGRAM_TYPE.
    const bool needsPrimary = type == BusTelegramTypeMBusShort || type == BusTelegramTypeMBusControl;
    const bool modbusType = type == BusTelegramTypeRaw || type == BusTelegramTypeModbus;
    if (block->targetBus == BusTypeMBus && needsPrimary && block->addressMode != BusAddressModePrimary) {
        refuse(block, RET_ERROR_INV_ADDRESSTYPE, "INVALID_TELEGRAM_TYPE");
        return;
    }
    if (block->targetBus == BusTypeModbus && !modbusType) {
        refuse(block, RET_ERROR_INV_ADDRESSTYPE, "INVALID_TELEGRAM_TYPE");
        return;
    }
    // A Modbus telegram addressed by unit id, not by an address text, has that id checked before
    // the bytes are read.
    if (block->targetBus == BusTypeModbus && type == BusTelegramTypeModbus &&
        block->routerPrefix[0] == '\0') {
        const int code = verifyPrimaryAddress(block, 0, BusTypeNone, 0);
        if (code != RET_OK) {
            refuse(block, code, "AMBIGUOUS_PRIMARY_ADDRESS");
            return;
        }
    }
    // parseByteList fills byteList and byteCount; if it fails, its own code stays in ret.
    parseByteList(block, bytes);
    if (block->ret != RET_OK)
        refuse(block, block->ret, "BYTE_LIST_AMBIGUOUS_OR_MISSING");
}

void readTelegram(TCPIoCtrl *block, const char *args)
{
    const char *position = readBus(block, args, 0);
    if (!position)
        return;
    // The Modbus form skips the baud rate, needs a mandatory address type and reads a unit id; the
    // M-Bus form reads the common part and requires a digit at the start of a primary address.
    if (block->targetBus == BusTypeModbus) {
        position = skipBaudrate(block, position);
        if (!position)
            return;
        position = parseAdressMode(block, position, AddressModeMandatory, BusAddressModePrimary);
        if (block->ret != RET_OK)
            return;
        position = expectSeparator(block, readUnitId(block, position));
    } else {
        position =
            expectSeparator(block, readCommonPartBehindBus(block, args, position,
                                                           MBUS_PRIMARY_ADDRESS_SELECTED, false, true));
    }
    if (position)
        readTelegramBytes(block, position);
}

/* The primary address range of a primary SEARCH (blanks already removed). */
void readSearchRange(TCPIoCtrl *block, const char *range)
{
    // An empty range leaves searchFrom and searchTo at the -1 that readSearch set.
    if (*range == '\0')
        return;
    // Traced forms: "5-20" gives 5 to 20; "-20" starts at mbusServerPrimaryAddressSearchStart;
    // "5-" ends at 250; "5" alone sets only searchFrom; "20-5" is refused as not ascending.
    if (isdigit(static_cast<unsigned char>(*range))) {
        range = parseInteger(block, &block->searchFrom, range, 0);
        // A range search clears primAdr and secAdr; the bounds are checked as plain values on the
        // M-Bus, with no block passed to verifyPrimaryAddress.
        block->primAdr = 0;
        block->secAdr[0] = '\0';
        const int code = verifyPrimaryAddress(nullptr, block->searchFrom, BusTypeMBus, 0);
        if (code != RET_OK) {
            refuse(block, code, "AMBIGUOUS_PRIMARY_ADDRESS");
            return;
        }
        if (*range == '\0')
            return;
    } else if (*range == '-') {
        block->searchFrom = mbusServerPrimaryAddressSearchStart;
    }
    // Reached with a first character that is neither a digit nor '-', or when a number is followed
    // by something other than '-', such as "5x".
    if (*range != '-') {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "FEHLER: ungültiger Adressbereich: \"%.30s\".\n",
                       range);
        refuse(block, RET_SEARCH_RANGE_FAULT, "INVALID_ADDRESS_RANGE");
        return;
    }
    ++range;
    if (*range == '\0') {
        block->searchTo = 250;
    } else if (isdigit(static_cast<unsigned char>(*range))) {
        range = parseInteger(block, &block->searchTo, range, 0);
        const int code = verifyPrimaryAddress(nullptr, block->searchTo, BusTypeMBus, 0);
        if (code != RET_OK) {
            refuse(block, code, "AMBIGUOUS_PRIMARY_ADDRESS");
            return;
        }
        if (*range != '\0') {
            MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                           "FEHLER: ungültiger Adressbereich: \"%.30s\".\n", range);
            refuse(block, RET_SEARCH_RANGE_FAULT, "INVALID_ADDRESS_RANGE");
            return;
        }
    } else {
        // A second bound that does not start with a digit, such as "5-x", gets the range code but
        // the reason AMBIGUOUS_PRIMARY_ADDRESS.
        refuse(block, RET_SEARCH_RANGE_FAULT, "AMBIGUOUS_PRIMARY_ADDRESS");
        return;
    }
    if (block->searchTo < block->searchFrom) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                       "FEHLER: Adressbereich nicht aufsteigend: [ %d, %d ].\n", block->searchFrom,
                       block->searchTo);
        refuse(block, RET_SEARCH_RANGE_FAULT, "INVALID_ADDRESS_RANGE");
    }
}

/* The mask of a secondary SEARCH (blanks already removed): "0x" prefixes dropped, digits and F
 * only; the first eight characters are the mask. */
void readSearchMask(TCPIoCtrl *block, const char *pattern)
{
    int length = 0;
    for (const char *c = pattern; *c; ++c) {
        // At a '0' followed by 'x' or 'X', both characters are skipped, one by this step and one
        // by the loop, so "0x12FF" gives the mask "12FF"; a "0x" is dropped wherever it stands.
        if (c[0] == '0' && (c[1] == 'x' || c[1] == 'X')) {
            ++c;
            continue;
        }
        // Only decimal digits and F in either case are allowed, so the hex letters A to E are
        // refused.
        if (!isdigit(static_cast<unsigned char>(*c)) && *c != 'F' && *c != 'f') {
            MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                           "FEHLER: ungültiges Zeichen im Suchmuster: '%c'.\n", *c);
            refuse(block, RET_SEARCH_PATTERN_FAULT, "INVALID_SEARCH_PATTERN");
            return;
        }
        // Characters past MBUS_SEARCH_MASK_SIZE - 1 are still checked but dropped, so the mask
        // always keeps room for its zero.
        if (length < MBUS_SEARCH_MASK_SIZE - 1)
            block->searchMask[length++] = *c;
    }
    // A pattern that is empty after removing blanks leaves searchMask empty and logs nothing.
    block->searchMask[length] = '\0';
    if (length > 0)
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, INFO, "Erkannte Vorwahl-Suchmaske: %s.\n",
                       block->searchMask);
}

void readSearch(TCPIoCtrl *block, const char *args)
{
    // The bounds start at -1, so any bound the message does not give stays -1.
    block->searchFrom = -1;
    block->searchTo = -1;
    const char *position = requireMBus(block, args, readBus(block, args, 0));
    position = readBaudrate(block, position, false);
    if (!position)
        return;
    // The address part is optional: without a "®" behind the baud rate the search ends here
    // without fault, with no address mode read.
    const char *part = nextField(position);
    if (!part)
        return;
    // A missing type means a secondary search; a type may stand alone, as "PA" does with no range
    // behind it.
    part = parseAdressMode(block, part, AddressModeOptional, BusAddressModeSecondary);
    if (block->ret != RET_OK)
        return;
    char *compact = copyWithoutBlanks(block, part);
    if (!compact)
        return;
    if (block->addressMode == BusAddressModePrimary)
        readSearchRange(block, compact);
    else
        readSearchMask(block, compact);
    releaseCopy(block, compact);
}

void readAddressListBus(TCPIoCtrl *block, const char *args, int isLastParameter)
{
    parseTargetBus(block, args, isLastParameter);
    // The code to report is the bus parser's own fault or, when the bus parsed but is not the
    // M-Bus, RET_ERROR_INV_TARGETBUS.
    const int code = block->ret != RET_OK ? block->ret : RET_ERROR_INV_TARGETBUS;
    if (block->ret == RET_OK && block->targetBus == BusTypeMBus)
        return;
    sendFreeText(block, "Ungültiger Wert für Ziel-Bus: \"%.30s\".\nErlaubte Werte: MBUS.", args);
    refuse(block, code, busFaultReason(code));
}

void readResetAddressList(TCPIoCtrl *block, const char *args)
{
    // Without any separator the bus is the last parameter and the flag takes its default of false.
    const bool lastParameter = strstr(args, MBUS_SEP) == nullptr;
    readAddressListBus(block, args, lastParameter ? 1 : 0);
    if (block->ret != RET_OK)
        return;
    // The flag is the text behind the first separator; "MBUS®" with nothing after it also takes
    // the default.
    const char *flag = lastParameter ? nullptr : fieldEnd(args) + MBUS_SEP_LENGTH;
    if (!flag || *flag == '\0') {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, INFO,
                       "Bool-Wert fehlt - Default FALSE wird angenommen.\n");
        block->parsedBool = 0;
        return;
    }
    parseBool(block, &block->parsedBool, flag);
    // A flag that parseBool rejects is refused with RET_ERROR_INV_ARG and no reason word.
    if (block->ret != RET_OK)
        refuse(block, RET_ERROR_INV_ARG, nullptr);
}

/* An optional numeric field behind the position: 0 when the message ends; a "®" without a value
 * is refused with the reason. */
void readOptionalNumber(TCPIoCtrl *block, const char *position, int32_t *target, const char *reason)
{
    // A null position from an earlier fault, or a message that ends at position, leaves target as
    // it was.
    const char *field = position ? nextField(position) : nullptr;
    if (!field)
        return;
    readRequiredNumber(block, target, field, RET_ERROR_MISSING_ARGUMENT, reason);
}

const char *templateFaultReason(int code)
{
    if (code == RET_ERROR_INV_TEMPLATENAME)
        return "TEMPLATE_NAME_AMBIGUOUS_OR_MISSING";
    return code == RET_ERROR_MISSING_DELIMITER ? "MISSING_DELIMITER" : "UNKNOWN_ERROR";
}

void readGetValsModbus(TCPIoCtrl *block, const char *position)
{
    position = skipBaudrate(block, position);
    if (!position)
        return;
    position = parseAdressMode(block, position, AddressModeMandatory, BusAddressModePrimary);
    if (block->ret != RET_OK)
        return;
    position = readUnitId(block, position);
    if (!position)
        return;
    /* A unit id out of range and a missing "®" are reported with the template's faults. */
    if (block->routerPrefix[0] == '\0')
        block->ret = verifyPrimaryAddress(block, 0, BusTypeNone, 0);
    if (atSeparator(position))
        position += MBUS_SEP_LENGTH;
    else if (block->ret == RET_OK)
        block->ret = RET_ERROR_MISSING_DELIMITER;
    const char *behind = parseTemplateName(block, position);
    if (block->ret != RET_OK) {
        refuse(block, block->ret, templateFaultReason(block->ret));
        return;
    }
    if (*behind == '\0') {
        refuse(block, RET_ERROR_MISSING_REG_LIST, "REGISTER_LIST_MISSING");
        return;
    }
    // REGISTER is compared without regard to case over eight characters, so "register" also
    // passes; a separator and the register list must follow.
    const size_t word = strncasecmp(behind, "REGISTER", 8) == 0 ? 8 : 0;
    if (word == 0) {
        refuse(block, RET_ERROR_MISSING_REG_LIST, "REGISTER_LIST_AMBIGUOUS_OR_MISSING");
        return;
    }
    const char *list = expectSeparator(block, behind + word);
    if (!list)
        return;
    parseRegisterList(block, list);
    if (block->ret != RET_OK)
        refuse(block, block->ret, "REGISTER_LIST_AMBIGUOUS_OR_MISSING");
}

void readGetVals(TCPIoCtrl *block, const char *args)
{
    const char *position = readBus(block, args, 0);
    if (!position)
        return;
    if (block->targetBus == BusTypeModbus) {
        // Both GETVALS rows share one keyword, so the bus decides which row the block keeps for
        // the execution.
        block->clientCommand = &commandTable[MSG_ID_CMD_GETVALS_MODBUS];
        readGetValsModbus(block, position);
        return;
    }
    block->clientCommand = &commandTable[MSG_ID_CMD_GETVALS_MBUS];
    // The M-Bus form reads the common part with 0 as primAdr for a secondary address, then an
    // optional parameter.
    readOptionalNumber(block, readCommonPartBehindBus(block, args, position, 0), &block->mbusParameter.param,
                       "MISSING_ARGUMENT");
}

void readSetBaud(TCPIoCtrl *block, const char *args)
{
    const char *field = expectSeparator(block, readCommonPart(block, args, MBUS_PRIMARY_ADDRESS_SELECTED));
    // readRequiredNumber returns null after its own fault or an earlier one, which ends SETBAUD;
    // the new rate is then checked as a plain value.
    if (!readRequiredNumber(block, &block->mbusParameter.param, field, RET_ERROR_MISSING_BAUDRATE,
                            "MISSING_BAUDRATE"))
        return;
    if (verifyBaudrate(nullptr, block->mbusParameter.param) != RET_OK)
        refuse(block, RET_ERROR_INV_BAUDRATE, "INVALID_BAUDRATE");
}

void readTestAliveModbus(TCPIoCtrl *block, const char *field)
{
    if (fieldEmpty(field)) {
        refuse(block, RET_ERROR_MISSING_BAUDRATE, "MISSING_BAUDRATE");
        return;
    }
    // The baud field must hold a decimal number even though skipBaudrate ignores it afterwards and
    // sets the rate to 0.
    if (!hasIntegerLiteral(field, 10)) {
        refuse(block, RET_ERROR_INV_BAUDRATE, "INVALID_BAUDRATE");
        return;
    }
    const char *position = skipBaudrate(block, field);
    if (!position)
        return;
    position = parseAdressMode(block, position, AddressModeMandatory, BusAddressModePrimary);
    if (block->ret != RET_OK)
        return;
    position = readUnitId(block, position);
    if (!position)
        return;
    if (block->routerPrefix[0] == '\0') {
        const int code = verifyPrimaryAddress(block, 0, BusTypeNone, 0);
        if (code != RET_OK) {
            // The reason word follows the code: INVALID_TARGETBUS for RET_ERROR_INV_TARGETBUS,
            // AMBIGUOUS_PRIMARY_ADDRESS for any other code.
            refuse(block, code,
                   code == RET_ERROR_INV_TARGETBUS ? "INVALID_TARGETBUS" : "AMBIGUOUS_PRIMARY_ADDRESS");
            return;
        }
    }
    // The template name is optional, so a message that ends after the unit id parses without
    // fault.
    const char *name = nextField(position);
    if (!name)
        return;
    parseTemplateName(block, name);
    if (block->ret != RET_OK)
        refuse(block, block->ret, nullptr);
}

void readTestAlive(TCPIoCtrl *block, const char *args)
{
    const char *position = readBus(block, args, 0);
    if (!position)
        return;
    if (block->targetBus != BusTypeMBus) {
        readTestAliveModbus(block, position);
        return;
    }
    // The M-Bus form reads the common part with separate baud faults and 0 as primAdr for a
    // secondary address.
    readCommonPartBehindBus(block, args, position, 0, true);
}

void readAssign(TCPIoCtrl *block, const char *args)
{
    const char *position = requireMBus(block, args, readBus(block, args, 0));
    const char *field = expectSeparator(block, readBaudrate(block, position, false));
    if (!field)
        return;
    if (fieldEmpty(field)) {
        refuse(block, RET_ERROR_MISSING_PRIMADDR, "MISSING_PRIMARY_ADDRESS");
        return;
    }
    // The new primary address comes from a plain field with no address type in front; the range
    // check passes 1 as its last argument, where the other readers pass 0.
    const char *end = readNumberField(block, &block->primAdr, field, 0);
    const int code = verifyPrimaryAddress(block, 0, BusTypeNone, 1);
    if (code != RET_OK) {
        refuse(block, code, "PRIMARY_ADDRESS_OUT_OF_BOUNDS");
        return;
    }
    // An address already in the permanent list is refused as a duplicate before the secondary
    // address is read.
    if (existPrimaryAdrInList(block, MBUS_LIST_PERMANENT, block->primAdr)) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Primäradresse %d existiert bereits!\n",
                       block->primAdr);
        refuse(block, RET_ERROR_DUP_PRIMADDR, "DUPLICATE_PRIMARY_ADDRESS");
        return;
    }
    const char *secondary = expectSeparator(block, end);
    if (secondary)
        readSecondaryAddress(block, secondary, secondary + strlen(secondary), block->primAdr);
}

void readFreeze(TCPIoCtrl *block, const char *args)
{
    const char *position = requireMBus(block, args, readBus(block, args, 0));
    position = readBaudrate(block, position, true);
    if (!position)
        return;
    const char *part = nextField(position);
    // Without an address part the address fields are cleared and the message is refused as missing
    // a delimiter, because the timestamp must follow.
    if (!part) {
        block->addressMode = BusAddressModeNone;
        block->primAdr = 0;
        block->secAdr[0] = '\0';
        refuse(block, RET_ERROR_MISSING_DELIMITER, "MISSING_DELIMITER");
        return;
    }
    const char *field = parseAdressMode(block, part, AddressModeOptional, BusAddressModeNone);
    if (block->ret != RET_OK)
        return;
    const char *stamp = field;
    // With a type, the address is read and a separator must follow it. Without a type, as when the
    // timestamp bytes follow the baud rate directly, FREEZE goes to the broadcast address.
    if (block->addressMode != BusAddressModeNone) {
        stamp = expectSeparator(block, readAddressValue(block, field, 0, false));
        if (!stamp)
            return;
    } else {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, INFO,
                       "Adressmodus und Adresse fehlen oder sind ungültig - verwende Broadcast-Adresse.\n");
        block->addressMode = BusAddressModePrimary;
        block->primaryAddressing = 1;
        block->primAdr = MBUS_PRIMARY_ADDRESS_BROADCAST;
    }
    if (*stamp == '\0') {
        refuse(block, RET_ERROR_MISSING_TIMESTAMP, "MISSING_TIMESTAMP");
        return;
    }
    parseByteList(block, stamp);
    // The timestamp must be exactly four bytes; a wrong count gets the same code and reason as an
    // unreadable list.
    if (block->ret != RET_OK || block->byteCount != 4)
        refuse(block, RET_ERROR_INV_BYTE_LIST, "BYTE_LIST_AMBIGUOUS_OR_MISSING");
}

void readTmConfig(TCPIoCtrl *block, const char *args)
{
    const char *field = expectSeparator(block, readCommonPart(block, args, MBUS_PRIMARY_ADDRESS_SELECTED));
    field = expectSeparator(block, readRequiredNumber(block, &block->mbusParameter.param, field,
                                                      RET_SENSOR_CONFIG_MISSING, "SENSOR_CONFIG_MISSING"));
    if (!field)
        return;
    if (fieldEmpty(field)) {
        refuse(block, RET_SENSOR_OFFSET_MISSING, "SENSOR_OFFSET_MISSING");
        return;
    }
    /* The offset is the last number of the message; a field without one reads as 0. */
    int32_t offset = 0;
    parseInteger(block, &offset, field, 0);
    // The configuration number stays in mbusParameter.param; the offset is kept apart in
    // parsedInteger.
    block->parsedInteger = offset;
}

void readSmConfig(TCPIoCtrl *block, const char *args)
{
    const char *field = expectSeparator(block, readCommonPart(block, args, MBUS_PRIMARY_ADDRESS_SELECTED));
    readRequiredNumber(block, &block->mbusParameter.param, field, RET_ERROR_MISSING_ARGUMENT,
                       "MISSING_ARGUMENT");
}

void readDizConfig(TCPIoCtrl *block, const char *args)
{
    const char *field = expectSeparator(block, readCommonPart(block, args, MBUS_PRIMARY_ADDRESS_SELECTED));
    field = expectSeparator(block, readRequiredNumber(block, &block->mbusParameter.param, field,
                                                      RET_ERROR_MISSING_ARGUMENT, "COUNT_MISSING"));
    readRequiredNumber(block, &block->mbusParameter.param, field, RET_ERROR_MISSING_ARGUMENT,
                       "COUNT_MISSING");
}

void readDatapoints(TCPIoCtrl *block, const char *args)
{
    readOptionalNumber(block, readCommonPart(block, args, MBUS_PRIMARY_ADDRESS_SELECTED),
                       &block->mbusParameter.param, "MISSING_ARGUMENT");
}

/* DIZ type and counter id of DIZGETCLOCK and DIZSETCLOCK; returns the end of the counter id. */
const char *readDizClock(TCPIoCtrl *block, const char *args)
{
    // The DIZ type goes into mbusParameter.param and the counter id into counterId; both must be
    // present.
    const char *field = expectSeparator(block, readCommonPart(block, args, MBUS_PRIMARY_ADDRESS_SELECTED));
    field = expectSeparator(block, readRequiredNumber(block, &block->mbusParameter.param, field,
                                                      RET_ERROR_MISSING_ARGUMENT, "MISSING_ARGUMENT"));
    return readRequiredNumber(block, &block->counterId, field, RET_ERROR_MISSING_ARGUMENT,
                              "MISSING_ARGUMENT");
}

void readClockTime(TCPIoCtrl *block, const char *time)
{
    const size_t length = strlen(time);
    const char zone = static_cast<char>(toupper(static_cast<unsigned char>(time[0])));
    // A one- or two-character time starting with L or U, in any case, picks a time zone instead of
    // bytes: "l" gives byteList "L", "uc" gives "U" then "C"; any other second character is
    // dropped.
    if ((length == 1 || length == 2) && (zone == 'L' || zone == 'U')) {
        if (zone == 'L')
            MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, INFO, "Erkannter Zeitzonentyp: Lokalzeit (%s).\n",
                           time);
        else
            MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, INFO, "Erkannter Zeitzonentyp: UTC-Zeit (%s).\n",
                           time);
        block->byteList[0] = zone;
        block->byteCount = 1;
        if (length == 2 && toupper(static_cast<unsigned char>(time[1])) == 'C')
            block->byteList[block->byteCount++] = 'C';
        return;
    }
    parseByteList(block, time);
    // Any other time must be a list of exactly six bytes.
    if (block->ret != RET_OK || block->byteCount != 6) {
        MBUS_LOG_BLOCK(
            block, LogDomain::TCP_COMM, ERROR,
            "Die Liste von sechs Bytes für den Zeitstempel fehlt oder wurde nicht erkannt: %.30s.\n", time);
        refuse(block, RET_ERROR_INV_BYTE_LIST, "BYTE_LIST_AMBIGUOUS_OR_MISSING");
        return;
    }
    uint64_t clock = 0;
    // The bytes are packed with byteList[5] highest and byteList[0] lowest, so 01 02 03 04 05 06
    // gives 0x060504030201, which is stored in domainFlags.
    for (int i = 5; i >= 0; --i)
        clock = (clock << 8) | static_cast<uint64_t>(block->byteList[i]);
    block->domainFlags = clock;
}

void readDizSetClock(TCPIoCtrl *block, const char *args)
{
    const char *end = readDizClock(block, args);
    // The time is optional: without it, or with an empty field, DIZSETCLOCK parses like
    // DIZGETCLOCK.
    const char *time = end ? nextField(end) : nullptr;
    if (!time || *time == '\0')
        return;
    readClockTime(block, time);
    // After a time that parsed well, all answer arguments collected so far are removed from the
    // block.
    if (block->ret == RET_OK)
        deleteResponseArgs(block);
}

void readUnknownMessage(TCPIoCtrl *block)
{
    block->ret = RET_ERROR_INV_TELEGRAM;
    // ret is set before the log check, so the message is refused even when error logging is off;
    // the dump runs only when it is on.
    if (!isLogEnabled(LogDomain::TCP_COMM, ERROR))
        return;
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                   "FEHLER: Unbehandelte Nachricht von Client empfangen: \"%.80s\".\n", block->rcvMsgBuffer);
    dumpBytesLimited(block->rcvMsgBuffer, block->receiveSize);
}

void readArguments(TCPIoCtrl *block, int id, const char *args, const CommandInfo *running)
{
    switch (id) {
    // EXIT and RESTART only set their request flags here; parseClientMessage cleared both flags
    // before the dispatch.
    case MSG_ID_CMD_EXIT:
        block->shutdownServer = 1;
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, NOTICE, "Shutdown wurde von Client geschickt.\n");
        break;
    case MSG_ID_CMD_RESTART:
        block->restartServer = 1;
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, NOTICE, "Neustart wurde von Client angefordert.\n");
        break;
    // ABORT gets the command that was running before this message replaced clientCommand.
    case MSG_ID_CMD_ABORT:
        abortClientCommand(block, running);
        break;
    case MSG_ID_CMD_LOGLEVEL:
        readLogLevel(block, args);
        break;
    case MSG_ID_CMD_LOGDOMAIN:
        readLogDomain(block, args);
        break;
    case MSG_ID_CMD_FILELOG:
        readFileLog(block, args);
        break;
    // MEM has no arguments to read; the listing is sent by handleClientCommand.
    case MSG_ID_CMD_MEM:
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, INFO,
                       "Dynamische Speicherliste wurde von Client angefordert.\n");
        break;
    case MSG_ID_CMD_TEST:
        readTest(block, args);
        break;
    case MSG_ID_CMD_TELEGRAM:
        readTelegram(block, args);
        break;
    case MSG_ID_CMD_SEARCH:
        readSearch(block, args);
        break;
    case MSG_ID_CMD_GETADDRLIST:
        readAddressListBus(block, args, 1);
        break;
    case MSG_ID_CMD_RESETADDRLIST:
        readResetAddressList(block, args);
        break;
    case MSG_ID_CMD_GETVALS_MBUS:
    case MSG_ID_CMD_GETVALS_MODBUS:
        readGetVals(block, args);
        break;
    case MSG_ID_CMD_SETBAUD:
        readSetBaud(block, args);
        break;
    case MSG_ID_CMD_TESTALIVE:
        readTestAlive(block, args);
        break;
    case MSG_ID_CMD_ASSIGN:
        readAssign(block, args);
        break;
    case MSG_ID_CMD_FREEZE:
        readFreeze(block, args);
        break;
    case MSG_ID_CMD_TMCONFIG:
        readTmConfig(block, args);
        break;
    case MSG_ID_CMD_SMCONFIG:
        readSmConfig(block, args);
        break;
    case MSG_ID_CMD_DIZCONFIG:
        readDizConfig(block, args);
        break;
    case MSG_ID_CMD_DATAPOINTS:
        readDatapoints(block, args);
        break;
    case MSG_ID_CMD_DIZGETCLOCK:
        readDizClock(block, args);
        break;
    case MSG_ID_CMD_DIZSETCLOCK:
        readDizSetClock(block, args);
        break;
    // Row MSG_ID_CMD_NONE, which an unmatched keyword gives, and any id without a reader end here.
    default:
        readUnknownMessage(block);
        break;
    }
}

/* The busy rule: true when the command is refused. */
bool refusedAsBusy(const TCPIoCtrl *block, int id)
{
    // A waiting block accepts any command, except that a background copy (a block with a parent)
    // refuses TEST and SEARCH. A busy block accepts only ABORT.
    if (block->threadState.load() == CTH_ST_WAIT_CLIENT_MESSAGE) {
        if (block->parentBlock && (id == MSG_ID_CMD_TEST || id == MSG_ID_CMD_SEARCH)) {
            MBUS_LOG_BLOCK(
                block, LogDomain::TCP_COMM, NOTICE,
                "Server beschäftigt/Ausführung von M-Bus-Suche oder Test im Hintergrund-Thread nicht "
                "möglich - Ausführung des Kommandos wurde abgewiesen.\n");
            return true;
        }
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, FINE, "Server bereit - führe Kommando aus.\n");
        return false;
    }
    if (id == MSG_ID_CMD_ABORT) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, NOTICE,
                       "Server beschäftigt - führe ABORT-Kommando aus.\n");
        return false;
    }
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, NOTICE,
                   "Server beschäftigt - Ausführung des Kommandos wurde abgewiesen.\n");
    return true;
}

} // namespace

int parseClientMessage(TCPIoCtrl *block)
{
    // The running command is read before clientCommand changes; a background copy reads its
    // parent's, the one that ABORT has to reach.
    const CommandInfo *running =
        block->parentBlock ? block->parentBlock->clientCommand.load() : block->clientCommand.load();
    // The block names the NONE row while the keyword is looked up; the row that is found then
    // takes its place.
    block->clientCommand = &commandTable[MSG_ID_CMD_NONE];
    const CommandInfo *row = parseCommandInfo(block);
    block->clientCommand = row;
    // A busy refusal returns RET_ERROR_COMMAND_BUSY before the request flags are cleared and
    // before any argument is read.
    if (refusedAsBusy(block, row->id)) {
        block->ret = RET_ERROR_COMMAND_BUSY;
        return block->ret;
    }
    block->ret = RET_OK;
    block->restartServer = 0;
    block->shutdownServer = 0;
    // The arguments start behind whichever keyword form the client used, short or full, as
    // parseCommandInfo recorded in shortFormUsed.
    const char *keyword = block->shortFormUsed ? row->commandShortText : row->commandText;
    // An unknown message gets empty arguments, so its text is never walked by a reader.
    const char *args = row->id == MSG_ID_CMD_NONE ? "" : block->rcvMsgBuffer + strlen(keyword);
    readArguments(block, row->id, args, running);
    // The result is RET_OK or the code of the first fault; any reason argument added by refuse
    // stays in the block.
    return block->ret;
}

const char *parseAdressMode(TCPIoCtrl *block, const char *text, int addressModePresence,
                            int addressModeDefault)
{
    // A mandatory type starts with no mode; an optional one starts with the default, and
    // primaryAddressing follows it. SEARCH passes optional with a secondary default, FREEZE
    // optional with none.
    const bool mandatory = addressModePresence == AddressModeMandatory;
    block->addressMode = mandatory ? BusAddressModeNone : static_cast<BusAddressMode>(addressModeDefault);
    block->primaryAddressing = !mandatory && addressModeDefault == BusAddressModePrimary ? 1 : 0;
    // An empty part is fine when the type is optional, and the default stays; when the type is
    // mandatory it is a missing type.
    if (*text == '\0') {
        if (!mandatory)
            return text;
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Adressierungsmodus fehlt: '%s'.\n", text);
        refuse(block, RET_ERROR_MISSING_ADDRESSTYPE, "MISSING_ADDRESS_TYPE");
        return text;
    }
    BusAddressMode mode = BusAddressModeNone;
    // Only the first two characters decide, in any case; SA counts only on the M-Bus, so "SA" on
    // the Modbus is not taken as a type.
    if (strncasecmp(text, "PA", 2) == 0)
        mode = BusAddressModePrimary;
    else if (strncasecmp(text, "SA", 2) == 0 && block->targetBus == BusTypeMBus)
        mode = BusAddressModeSecondary;
    // When the type is optional, text that is not a type is left to the caller, such as a range or
    // mask right after the baud rate.
    if (mode == BusAddressModeNone) {
        if (!mandatory) {
            MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, INFO, "Optionale Adressangabe fehlt.\n");
            return text;
        }
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Unbekannter Adressierungs-Modus: %.30s.\n", text);
        refuse(block, RET_ERROR_INV_ADDRESSTYPE, "AMBIGUOUS_ADDRESS_TYPE");
        return text;
    }
    const char *behind = text + 2;
    // A type at the very end of the message is enough when optional, as "PA" for SEARCH; a
    // mandatory type needs its address behind a separator.
    if (*behind == '\0') {
        if (!mandatory) {
            block->addressMode = mode;
            block->primaryAddressing = mode == BusAddressModePrimary ? 1 : 0;
            return behind;
        }
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                       "Trennzeichen '%s' fehlt nach Adressierungs-Modus: \"%s\".\n", MBUS_SEP, text);
        refuse(block, RET_ERROR_MISSING_DELIMITER, "MISSING_DELIMITER");
        return text;
    }
    // Text stuck to the type, such as "PAX", is refused and resets the mode even when the type is
    // optional.
    if (!atSeparator(behind)) {
        block->addressMode = BusAddressModeNone;
        block->primaryAddressing = 0;
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Unbekannter Adressierungs-Modus: %.30s.\n", text);
        refuse(block, RET_ERROR_INV_ADDRESSTYPE, "AMBIGUOUS_ADDRESS_TYPE");
        return text;
    }
    block->addressMode = mode;
    block->primaryAddressing = mode == BusAddressModePrimary ? 1 : 0;
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, INFO, "Erkannter Adressierungsmodus: %s.\n",
                   mode == BusAddressModePrimary ? "PA" : "SA");
    // From here the address field is checked for a router or gateway text that stands in front of
    // the meter address.
    block->routerPrefix[0] = '\0';
    const char *address = behind + MBUS_SEP_LENGTH;
    const char *end = fieldEnd(address);
    const char *prefixEnd = nullptr;
    // On the Modbus a field that is not a single integer literal running to the field end, such as
    // "gw1", is taken whole as address text.
    if (block->targetBus == BusTypeModbus && address != end) {
        int32_t unit = 0;
        const bool plainNumber =
            hasIntegerLiteral(address, 0) && parseInteger(nullptr, &unit, address, 0) == end;
        if (!plainNumber)
            prefixEnd = end;
    } else if (block->targetBus == BusTypeMBus) {
        // On the M-Bus everything before the last ':' is the address text and the meter address
        // follows it: "gw1:12" gives the prefix "gw1" and returns "12".
        for (const char *c = address; c < end; ++c) {
            if (*c == ':')
                prefixEnd = c;
        }
    }
    // Without such text the address field itself is returned for the caller to read.
    if (!prefixEnd)
        return address;
    /* The router or gateway address fills its field or is refused; it is never cut. */
    if (prefixEnd - address > MAX_ADDRESS_TEXT) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "FEHLER: Adresse zu lang: \"%.40s\".\n", address);
        refuse(block, RET_ERROR_INV_IP_ADDRESS, "INVALID_IP_ADDRESS");
        return text;
    }
    copyField(block->routerPrefix, sizeof block->routerPrefix, address,
              static_cast<size_t>(prefixEnd - address));
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, INFO, "Erkannte IP-Adresse: %s.\n", block->routerPrefix);
    // A Modbus address text takes up the whole field and sets primAdr to -1, so readUnitId reads
    // no id; the position returned is the field end.
    if (block->targetBus == BusTypeModbus) {
        block->primAdr = -1;
        return end;
    }
    return prefixEnd + 1;
}
