/*
 * Turns the client's text messages into command rows and holds the static command and answer
 * tables, their consistency checks, readable names for ids and enum values, and the entry points
 * that start or abort a command on a control block. parseCommandInfo() matches the received buffer
 * against commandTable and returns the first matching row. handleClientCommand() takes the parsed
 * row from block->clientCommand and sets threadState to that command's RECEIVED state, from which
 * processClientCommand() steps it. abortClientCommand() sends a running command's block back to
 * CTH_ST_WAIT_CLIENT_MESSAGE. The row and name arrays are read by id as index, so their order must
 * follow the id enumerations.
 */
#include "mbus_client_communication.h"

#include "mbus_alloc.h"
#include "mbus_client_communication_p.h"
#include "mbus_client_thread.h"
#include "mbus_log.h"

#include <cstring>
#include <strings.h>

// parseCommandInfo() takes commandTable[MSG_ID_CMD_NONE] as its "no match" row, so each row must
// sit at the index of its id and the NONE row must stay at its own id. Both GETVALS rows share
// their long and short keywords. checkCommandRows() lets only that pair share a keyword, and
// parseCommandInfo(), taking the first match in table order, yields the MBUS row for either
// keyword.
const CommandInfo commandTable[MSG_ID_CMD_COUNT] = {
    {MSG_ID_CMD_EXIT, 0, 1, -1, -1, -1, "EXIT", "X"},
    {MSG_ID_CMD_RESTART, 0, 1, -1, -1, -1, "RESTART", "R"},
    {MSG_ID_CMD_ABORT, 0, 1, -1, -1, -1, "ABORT", "A"},
    {MSG_ID_CMD_LOGLEVEL, 0, 1, -1, -1, -1, "LOGLEVEL" MBUS_SEP, "LL" MBUS_SEP},
    {MSG_ID_CMD_LOGDOMAIN, 0, 1, -1, -1, -1, "LOGDOMAIN" MBUS_SEP, "LD" MBUS_SEP},
    {MSG_ID_CMD_FILELOG, 0, 1, -1, -1, -1, "FILELOG" MBUS_SEP, "FL" MBUS_SEP},
    {MSG_ID_CMD_MEM, -1, 1, -1, -1, -1, "MEM", "M"},
    {MSG_ID_CMD_TEST, 0, 1, -1, 4, -1, "TEST" MBUS_SEP, "T" MBUS_SEP},
    {MSG_ID_CMD_TELEGRAM, -1, 6, -1, 5, -1, "TELEGRAM" MBUS_SEP, "TG" MBUS_SEP},
    {MSG_ID_CMD_SEARCH, 7, 1, 8, 12, 9, "SEARCH" MBUS_SEP, "S" MBUS_SEP},
    {MSG_ID_CMD_GETADDRLIST, -1, 1, -1, 10, -1, "GETADDRLIST" MBUS_SEP, "GA" MBUS_SEP},
    {MSG_ID_CMD_RESETADDRLIST, -1, 1, -1, 11, -1, "RESETADDRLIST" MBUS_SEP, "RA" MBUS_SEP},
    {MSG_ID_CMD_GETVALS_MBUS, -1, 14, -1, 13, -1, "GETVALS" MBUS_SEP, "GV" MBUS_SEP},
    {MSG_ID_CMD_GETVALS_MODBUS, -1, 16, -1, 15, -1, "GETVALS" MBUS_SEP, "GV" MBUS_SEP},
    {MSG_ID_CMD_SETBAUD, -1, 18, -1, 17, -1, "SETBAUD" MBUS_SEP, "SB" MBUS_SEP},
    {MSG_ID_CMD_TESTALIVE, -1, 20, -1, 19, -1, "TESTALIVE" MBUS_SEP, "TA" MBUS_SEP},
    {MSG_ID_CMD_ASSIGN, -1, 22, -1, 21, -1, "ASSIGN" MBUS_SEP, "AP" MBUS_SEP},
    {MSG_ID_CMD_FREEZE, -1, 24, -1, 23, -1, "FREEZE" MBUS_SEP, "F" MBUS_SEP},
    {MSG_ID_CMD_TMCONFIG, -1, 26, -1, 25, -1, "TMCONFIG" MBUS_SEP, "TC" MBUS_SEP},
    {MSG_ID_CMD_SMCONFIG, -1, 28, -1, 27, -1, "SMCONFIG" MBUS_SEP, "SC" MBUS_SEP},
    {MSG_ID_CMD_DIZCONFIG, -1, 30, -1, 29, -1, "DIZCONFIG" MBUS_SEP, "DZC" MBUS_SEP},
    {MSG_ID_CMD_DATAPOINTS, -1, 32, -1, 31, -1, "DATAPOINTS" MBUS_SEP, "DP" MBUS_SEP},
    {MSG_ID_CMD_DIZGETCLOCK, -1, 34, -1, 33, -1, "DIZGETCLOCK" MBUS_SEP, "DGC" MBUS_SEP},
    {MSG_ID_CMD_DIZSETCLOCK, -1, 36, -1, 35, -1, "DIZSETCLOCK" MBUS_SEP, "DSC" MBUS_SEP},
    {MSG_ID_CMD_NONE, -1, 1, -1, -1, -1, "<keine Nachricht>", "<keine Nachricht>"},
};

// Builds an answer row: all five numeric fields are -1 and the short text is "<keine Antwort>", so
// every answer row has the same short text.
#define RSP(id, text)                                                                                        \
    {                                                                                                        \
        id, -1, -1, -1, -1, -1, text, "<keine Antwort>"                                                      \
    }

// The parts in angle brackets, such as <REASON>, mark where a command's answer arguments go.
// checkResponseRows() compares only ids, so the short text that every row shares raises no error.
const CommandInfo responseTable[MSG_ID_RSP_COUNT] = {
    RSP(MSG_ID_RSP_ACK, "ACK"),
    RSP(MSG_ID_RSP_NACK, "NACK"),
    RSP(MSG_ID_RSP_COMMON_ERROR, "ERROR: <REASON>"),
    RSP(MSG_ID_RSP_FREE_TEXT, "<TEXT>"),
    RSP(MSG_ID_RSP_TEST_RECEIVE, "TEST" MBUS_SEP "MBUS" MBUS_SEP "RECEIVED" MBUS_SEP "<MESSAGE>"),
    RSP(MSG_ID_RSP_TELEGRAM_ACK, "TELEGRAM" MBUS_SEP "RECEIVED" MBUS_SEP "<BYTE>"),
    RSP(MSG_ID_RSP_TELEGRAM_NACK, "TELEGRAM" MBUS_SEP "NACK" MBUS_SEP "<REASON>"),
    RSP(MSG_ID_RSP_SEARCH_START, "SEARCH" MBUS_SEP "START"),
    RSP(MSG_ID_RSP_SEARCH_PROGRESS, "SEARCH" MBUS_SEP "PROGRESS" MBUS_SEP "<PATTERN>"),
    RSP(MSG_ID_RSP_SEARCH_END, "SEARCH" MBUS_SEP "END"),
    RSP(MSG_ID_RSP_GETADDRLIST, "ADDRLIST" MBUS_SEP "COUNTER" MBUS_SEP "<PRI_ADDR>" MBUS_SEP "<SEC_ADDR>"),
    RSP(MSG_ID_RSP_RESETADDRLIST, "ADDRESSLIST DELETED"),
    RSP(MSG_ID_RSP_COUNTER, "COUNTER" MBUS_SEP "<PRI_ADDR>" MBUS_SEP "<SEC_ADDR>" MBUS_SEP "DP" MBUS_SEP
                            "<TYPENAME>" MBUS_SEP "<FACTOR>" MBUS_SEP "<UNIT>" MBUS_SEP "<TELE>"),
    RSP(MSG_ID_RSP_CNTRVALS_MBUS_ACK, "CNTRVALS" MBUS_SEP "MBUS" MBUS_SEP "<ADDR_TYPE>" MBUS_SEP
                                      "<ADDR>" MBUS_SEP "<TYPENAME>" MBUS_SEP "<VALUE>"),
    RSP(MSG_ID_RSP_CNTRVALS_MBUS_NACK, "GETVALS" MBUS_SEP "NACK" MBUS_SEP "<BUS_TYPE>" MBUS_SEP
                                       "<ADDR_TYPE>" MBUS_SEP "<ADDR>" MBUS_SEP "<REASON>"),
    RSP(MSG_ID_RSP_CNTRVALS_MODBUS_ACK, "CNTRVALS" MBUS_SEP "MODBUS" MBUS_SEP "<ADDR_TYPE>" MBUS_SEP
                                        "<ADDR>" MBUS_SEP "<REGISTER>" MBUS_SEP "<VALUE>"),
    RSP(MSG_ID_RSP_CNTRVALS_MODBUS_NACK, "GETVALS" MBUS_SEP "NACK" MBUS_SEP "<BUS_TYPE>" MBUS_SEP
                                         "<ADDR_TYPE>" MBUS_SEP "<ADDR>" MBUS_SEP "<REASON>"),
    RSP(MSG_ID_RSP_SETBAUD_ACK, "SETBAUD" MBUS_SEP "ACK"),
    RSP(MSG_ID_RSP_SETBAUD_NACK, "SETBAUD" MBUS_SEP "NACK" MBUS_SEP "<REASON>"),
    RSP(MSG_ID_RSP_TESTALIVE_ACK, "TESTALIVE" MBUS_SEP "ACK"),
    RSP(MSG_ID_RSP_TESTALIVE_NACK, "TESTALIVE" MBUS_SEP "NACK" MBUS_SEP "<REASON>"),
    RSP(MSG_ID_RSP_ASSIGN_ACK, "ASSIGN" MBUS_SEP "ACK"),
    RSP(MSG_ID_RSP_ASSIGN_NACK, "ASSIGN" MBUS_SEP "NACK" MBUS_SEP "<REASON>"),
    RSP(MSG_ID_RSP_FREEZE_ACK, "FREEZE" MBUS_SEP "ACK"),
    RSP(MSG_ID_RSP_FREEZE_NACK, "FREEZE" MBUS_SEP "NACK" MBUS_SEP "<REASON>"),
    RSP(MSG_ID_RSP_TMCONFIG_ACK, "TMCONFIG" MBUS_SEP "ACK"),
    RSP(MSG_ID_RSP_TMCONFIG_NACK, "TMCONFIG" MBUS_SEP "NACK" MBUS_SEP "<REASON>"),
    RSP(MSG_ID_RSP_SMCONFIG_ACK, "SMCONFIG" MBUS_SEP "ACK"),
    RSP(MSG_ID_RSP_SMCONFIG_NACK, "SMCONFIG" MBUS_SEP "NACK" MBUS_SEP "<REASON>"),
    RSP(MSG_ID_RSP_DIZCONFIG_ACK, "DIZCONFIG" MBUS_SEP "ACK"),
    RSP(MSG_ID_RSP_DIZCONFIG_NACK, "DIZCONFIG" MBUS_SEP "NACK" MBUS_SEP "<REASON>"),
    RSP(MSG_ID_RSP_DATAPOINTS, "DATAPOINTS" MBUS_SEP "<ADDR_TYPE>" MBUS_SEP "<ADDR>" MBUS_SEP "DP" MBUS_SEP
                               "<TYPENAME>" MBUS_SEP "<FACTOR>" MBUS_SEP "<UNIT>" MBUS_SEP "<TELE>"),
    RSP(MSG_ID_RSP_DATAPOINTS_NACK, "DATAPOINTS" MBUS_SEP "NACK" MBUS_SEP "<REASON>"),
    RSP(MSG_ID_RSP_DIZGETCLOCK, "DIZGETCLOCK" MBUS_SEP "MBUS" MBUS_SEP "<ADDR_TYPE>" MBUS_SEP
                                "<ADDR>" MBUS_SEP "<CID>" MBUS_SEP "<TYPENAME>" MBUS_SEP "<VALUE>"),
    RSP(MSG_ID_RSP_DIZGETCLOCK_NACK, "DIZGETCLOCK" MBUS_SEP "NACK" MBUS_SEP "<REASON>"),
    RSP(MSG_ID_RSP_DIZSETCLOCK_ACK, "DIZSETCLOCK" MBUS_SEP "ACK" MBUS_SEP "MBUS" MBUS_SEP
                                    "<ADDR_TYPE>" MBUS_SEP "<ADDR>" MBUS_SEP "<CID>"),
    RSP(MSG_ID_RSP_DIZSETCLOCK_NACK, "DIZSETCLOCK" MBUS_SEP "NACK" MBUS_SEP "<REASON>"),
    RSP(MSG_ID_RSP_BUSY, "BUSY"),
    RSP(MSG_ID_RSP_NONE, "<keine Antwort>"),
};

namespace {

// Read by getCommandIdName() with the id as index, so the order must match the MSG_ID_CMD_ ids.
// The array is sized by MSG_ID_CMD_COUNT, so an added id without a name here would give a null
// entry instead of the fallback.
const char *const kCommandIdNames[MSG_ID_CMD_COUNT] = {
    "MSG_ID_CMD_EXIT",         "MSG_ID_CMD_RESTART",        "MSG_ID_CMD_ABORT",
    "MSG_ID_CMD_LOGLEVEL",     "MSG_ID_CMD_LOGDOMAIN",      "MSG_ID_CMD_FILELOG",
    "MSG_ID_CMD_MEM",          "MSG_ID_CMD_TEST",           "MSG_ID_CMD_TELEGRAM",
    "MSG_ID_CMD_SEARCH",       "MSG_ID_CMD_GETADDRLIST",    "MSG_ID_CMD_RESETADDRLIST",
    "MSG_ID_CMD_GETVALS_MBUS", "MSG_ID_CMD_GETVALS_MODBUS", "MSG_ID_CMD_SETBAUD",
    "MSG_ID_CMD_TESTALIVE",    "MSG_ID_CMD_ASSIGN",         "MSG_ID_CMD_FREEZE",
    "MSG_ID_CMD_TMCONFIG",     "MSG_ID_CMD_SMCONFIG",       "MSG_ID_CMD_DIZCONFIG",
    "MSG_ID_CMD_DATAPOINTS",   "MSG_ID_CMD_DIZGETCLOCK",    "MSG_ID_CMD_DIZSETCLOCK",
    "MSG_ID_CMD_NONE",
};

// Same rule as kCommandIdNames: index equals the MSG_ID_RSP_ id, and the array is sized by
// MSG_ID_RSP_COUNT.
const char *const kResponseIdNames[MSG_ID_RSP_COUNT] = {
    "MSG_ID_RSP_ACK",
    "MSG_ID_RSP_NACK",
    "MSG_ID_RSP_COMMON_ERROR",
    "MSG_ID_RSP_FREE_TEXT",
    "MSG_ID_RSP_TEST_RECEIVE",
    "MSG_ID_RSP_TELEGRAM_ACK",
    "MSG_ID_RSP_TELEGRAM_NACK",
    "MSG_ID_RSP_SEARCH_START",
    "MSG_ID_RSP_SEARCH_PROGRESS",
    "MSG_ID_RSP_SEARCH_END",
    "MSG_ID_RSP_GETADDRLIST",
    "MSG_ID_RSP_RESETADDRLIST",
    "MSG_ID_RSP_COUNTER",
    "MSG_ID_RSP_CNTRVALS_MBUS_ACK",
    "MSG_ID_RSP_CNTRVALS_MBUS_NACK",
    "MSG_ID_RSP_CNTRVALS_MODBUS_ACK",
    "MSG_ID_RSP_CNTRVALS_MODBUS_NACK",
    "MSG_ID_RSP_SETBAUD_ACK",
    "MSG_ID_RSP_SETBAUD_NACK",
    "MSG_ID_RSP_TESTALIVE_ACK",
    "MSG_ID_RSP_TESTALIVE_NACK",
    "MSG_ID_RSP_ASSIGN_ACK",
    "MSG_ID_RSP_ASSIGN_NACK",
    "MSG_ID_RSP_FREEZE_ACK",
    "MSG_ID_RSP_FREEZE_NACK",
    "MSG_ID_RSP_TMCONFIG_ACK",
    "MSG_ID_RSP_TMCONFIG_NACK",
    "MSG_ID_RSP_SMCONFIG_ACK",
    "MSG_ID_RSP_SMCONFIG_NACK",
    "MSG_ID_RSP_DIZCONFIG_ACK",
    "MSG_ID_RSP_DIZCONFIG_NACK",
    "MSG_ID_RSP_DATAPOINTS",
    "MSG_ID_RSP_DATAPOINTS_NACK",
    "MSG_ID_RSP_DIZGETCLOCK",
    "MSG_ID_RSP_DIZGETCLOCK_NACK",
    "MSG_ID_RSP_DIZSETCLOCK_ACK",
    "MSG_ID_RSP_DIZSETCLOCK_NACK",
    "MSG_ID_RSP_BUSY",
    "MSG_ID_RSP_NONE",
};

// Each of these arrays is read by an enum value as index, so the entries follow the order of the
// enum values.
const char *const kBusTypeNames[] = {"BusTypeNone", "BusTypeMBus", "BusTypeModbus", "BusTypeS0Bus"};
const char *const kBusDataTypeNames[] = {"BusDataTypeNone",    "BusDataTypeString",
                                         "BusDataTypeInteger", "BusDataTypeUnsignedInteger",
                                         "BusDataTypeFloat",   "BusDataTypeBoolean"};
const char *const kBusTelegramTypeNames[] = {"BusTelegramTypeNone",           "BusTelegramTypeRaw",
                                             "BusTelegramTypeMBusSingleChar", "BusTelegramTypeMBusShort",
                                             "BusTelegramTypeMBusControl",    "BusTelegramTypeMBusLong",
                                             "BusTelegramTypeModbus"};
// The last entry of each of these three arrays is also the fallback of its getter, taken through
// the Max enumerator as index.
const char *const kAddressModeNames[] = {"AddressModeNone", "AddressModeMandatory", "AddressModeOptional",
                                         "AddressModeMax"};
const char *const kBusAddressModeNames[] = {"BusAddressModeNone", "BusAddressModePrimary",
                                            "BusAddressModeSecondary", "BusAddressModeMax"};
const char *const kBusTestCommandNames[] = {"BusTestCommandNone", "BusTestCommandTransmit",
                                            "BusTestCommandReceive", "BusTestCommandMax"};

template <size_t N>
const char *nameOf(const char *const (&names)[N], int value, const char *fallback)
{
    // Bounds-checks before indexing: a negative value or one at or past the array length gets the
    // fallback. For example, getBusTypeName(4) with four names returns "<unbekannter BusT-typ>".
    return value >= 0 && static_cast<size_t>(value) < N ? names[value] : fallback;
}

/* A row matches when its text has exactly the keyword's length and equals it in any case. */
bool keywordMatches(const char *rowText, const char *message, size_t keywordLength)
{
    // The length test comes first, so strncasecmp cannot accept a row that only starts with the
    // keyword. For example, with a keyword length of 4, the row "EXIT" can match, but "X" cannot,
    // and neither can a row "EXIT" followed by the separator.
    return strlen(rowText) == keywordLength && strncasecmp(rowText, message, keywordLength) == 0;
}

// ORs the flag into the caller's result and logs under the name "checkCommandTable", so several
// kinds of duplicate can be reported in one result.
void noteDuplicate(int *result, int code, const char *format, int first, int second, const char *text)
{
    *result |= code;
    mbusServerLogD(LogDomain::CONTROL, ERROR, format, "checkCommandTable", first, second, text);
}

// A non-zero result is logged at ERROR with "fehlerhaft", and zero at INFO with "in Ordnung".
void logTableVerdict(const char *function, const char *format, int result)
{
    mbusServerLogD(LogDomain::CONTROL, result ? ERROR : INFO, format, function,
                   result ? "fehlerhaft" : "in Ordnung");
}

/* The RECEIVED state of a command row; CTH_ST_IDLE for the rows without execution. */
int receivedState(const TCPIoCtrl *block, int id)
{
    // Rows that return CTH_ST_IDLE here (EXIT, RESTART, ABORT, LOGLEVEL, LOGDOMAIN, FILELOG, MEM,
    // NONE) make handleClientCommand() leave threadState unchanged.
    switch (id) {
    // Only BusTestCommandTransmit selects the transmit path. Every other testCommand value,
    // BusTestCommandNone included, leads to the receive state.
    case MSG_ID_CMD_TEST:
        return block->testCommand == BusTestCommandTransmit ? CTH_ST_CMD_TEST_TRANSMIT_RECEIVED
                                                            : CTH_ST_CMD_TEST_RECEIVE_RECEIVED;
    case MSG_ID_CMD_TELEGRAM:
        return CTH_ST_CMD_TELEGRAM_RECEIVED;
    case MSG_ID_CMD_SEARCH:
        return CTH_ST_CMD_SEARCH_RECEIVED;
    case MSG_ID_CMD_GETADDRLIST:
        return CTH_ST_CMD_GETADDRLIST_RECEIVED;
    case MSG_ID_CMD_RESETADDRLIST:
        return CTH_ST_CMD_RESETADDRLIST_RECEIVED;
    // Both GETVALS ids start in the same state, so any difference between M-Bus and Modbus must be
    // drawn from the block rather than from the state.
    case MSG_ID_CMD_GETVALS_MBUS:
    case MSG_ID_CMD_GETVALS_MODBUS:
        return CTH_ST_CMD_GETVALS_RECEIVED;
    case MSG_ID_CMD_SETBAUD:
        return CTH_ST_CMD_SETBAUD_RECEIVED;
    case MSG_ID_CMD_TESTALIVE:
        return CTH_ST_CMD_TESTALIVE_RECEIVED;
    case MSG_ID_CMD_ASSIGN:
        return CTH_ST_CMD_ASSIGN_RECEIVED;
    case MSG_ID_CMD_FREEZE:
        return CTH_ST_CMD_FREEZE_RECEIVED;
    case MSG_ID_CMD_TMCONFIG:
        return CTH_ST_CMD_TMCONFIG_RECEIVED;
    case MSG_ID_CMD_SMCONFIG:
        return CTH_ST_CMD_SMCONFIG_RECEIVED;
    case MSG_ID_CMD_DIZCONFIG:
        return CTH_ST_CMD_DIZCONFIG_RECEIVED;
    case MSG_ID_CMD_DATAPOINTS:
        return CTH_ST_CMD_DATAPOINTS_RECEIVED;
    case MSG_ID_CMD_DIZGETCLOCK:
        return CTH_ST_CMD_DIZGETCLOCK_RECEIVED;
    case MSG_ID_CMD_DIZSETCLOCK:
        return CTH_ST_CMD_DIZSETCLOCK_RECEIVED;
    default:
        return CTH_ST_IDLE;
    }
}

} // namespace

// Compares every pair (i < j) once and ORs in one flag for each kind of clash. All clashes are
// logged, and a table passes only with result 0.
int checkCommandRows(const CommandInfo *rows, int count)
{
    int result = 0;
    for (int i = 0; i < count; ++i) {
        for (int j = i + 1; j < count; ++j) {
            const CommandInfo &a = rows[i];
            const CommandInfo &b = rows[j];
            if (a.id == b.id) {
                result |= RET_ERROR_DUP_COMMAND_ID;
                mbusServerLogD(LogDomain::CONTROL, ERROR,
                               "%s: Die Tabelleneinträge (%d) und (%d) haben dieselbe Nachrichten-ID: %d.\n",
                               "checkCommandTable", i, j, a.id);
            }
            // The GETVALS exemption tests only a's text, case-sensitively, so any other case
            // spelling of it would still be reported.
            if (strcasecmp(a.commandText, b.commandText) == 0 &&
                strcmp(a.commandText, "GETVALS" MBUS_SEP) != 0)
                noteDuplicate(&result, RET_ERROR_DUP_COMMAND,
                              "%s: Die Tabelleneinträge (%d) und (%d) haben dasselbe Schlüsselwort: %s.\n", i,
                              j, a.commandText);
            if (strcasecmp(a.commandShortText, b.commandShortText) == 0 &&
                strcmp(a.commandShortText, "GV" MBUS_SEP) != 0)
                noteDuplicate(
                    &result, RET_ERROR_DUP_COMMAND_ST,
                    "%s: Die Tabelleneinträge (%d) und (%d) haben dasselbe Schlüsselwort (Kurztext): %s.\n",
                    i, j, a.commandShortText);
            // These two cross checks catch a short keyword equal to another row's long keyword.
            // Without them, parseCommandInfo() would silently pick whichever of the two rows comes
            // first, since it tries both texts of each row before moving on.
            if (strcasecmp(a.commandShortText, b.commandText) == 0)
                noteDuplicate(
                    &result, RET_ERROR_DUP_COMMAND_ST,
                    "%s: Kurztext von Eintrag (%d) und Schlüsselwort von Eintrag (%d) sind gleich: %s.\n", i,
                    j, a.commandShortText);
            if (strcasecmp(a.commandText, b.commandShortText) == 0)
                noteDuplicate(
                    &result, RET_ERROR_DUP_COMMAND_ST,
                    "%s: Schlüsselwort von Eintrag (%d) und Kurztext von Eintrag (%d) sind gleich: %s.\n", i,
                    j, a.commandText);
        }
    }
    logTableVerdict("checkCommandTable", "%s: Die interne Kommandotabelle ist %s.\n", result);
    return result;
}

// Checks only duplicate ids; texts are not compared.
int checkResponseRows(const CommandInfo *rows, int count)
{
    int result = 0;
    for (int i = 0; i < count; ++i) {
        for (int j = i + 1; j < count; ++j) {
            if (rows[i].id != rows[j].id)
                continue;
            // Assigned rather than ORed, which gives the same value here because this is the only
            // flag the function sets.
            result = RET_ERROR_DUP_RESPONSE_ID;
            mbusServerLogD(LogDomain::CONTROL, ERROR,
                           "%s: Die Tabelleneinträge (%d) und (%d) haben dieselbe Antwort-ID: %d.\n",
                           "checkResponseTable", i, j, rows[i].id);
        }
    }
    logTableVerdict("checkResponseTable", "%s: Die interne Antwortentabelle ist %s.\n", result);
    return result;
}

int checkCommandTable(void)
{
    return checkCommandRows(commandTable, MSG_ID_CMD_COUNT);
}

int checkResponseTable(void)
{
    return checkResponseRows(responseTable, MSG_ID_RSP_COUNT);
}

const char *getCommandIdName(int id)
{
    return nameOf(kCommandIdNames, id, "<unbekannte Kommando-ID>");
}

const char *getResponseIdName(int id)
{
    return nameOf(kResponseIdNames, id, "<unbekannte Antwort-ID>");
}

const char *getBusTypeName(int value)
{
    return nameOf(kBusTypeNames, value, "<unbekannter BusT-typ>");
}

const char *getBusDataTypeName(int value)
{
    return nameOf(kBusDataTypeNames, value, "<unbekannter Datentyp>");
}

const char *getBusTelegramTypeName(int value)
{
    return nameOf(kBusTelegramTypeNames, value, "<unbekannter Telegrammtyp>");
}

// The fallback is the array's "AddressModeMax" entry, so an out-of-range value logs as the Max
// name.
const char *getAddressModeName(int value)
{
    return nameOf(kAddressModeNames, value, kAddressModeNames[AddressModeMax]);
}

const char *getBusAddressModeName(int value)
{
    return nameOf(kBusAddressModeNames, value, kBusAddressModeNames[BusAddressModeMax]);
}

const char *getBusTestCommandName(int value)
{
    return nameOf(kBusTestCommandNames, value, kBusTestCommandNames[BusTestCommandMax]);
}

// rcvMsgBuffer must be NUL-terminated, since strstr and strlen read it to its end. On a match,
// shortFormUsed records which of the two texts matched; on no match it is left as it was.
const CommandInfo *parseCommandInfo(TCPIoCtrl *block)
{
    // An empty or failed receive is treated as no command, without looking at the buffer.
    if (block->receiveSize <= 0) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, FINE,
                       "Leerer Eingabetext - kein passendes Kommando gefunden.\n");
        return &commandTable[MSG_ID_CMD_NONE];
    }
    const char *message = block->rcvMsgBuffer;
    // Only the first separator counts; everything after it is left for the command's own argument
    // parsing.
    const char *separator = strstr(message, MBUS_SEP);
    // The keyword length includes the separator when there is one. For example, "TEST" followed by
    // the separator and "x" gives 4 + MBUS_SEP_LENGTH, which the row "TEST" MBUS_SEP matches.
    // Plain "EXIT" gives 4 and matches "EXIT", but "EXIT" followed by the separator matches no
    // row.
    const size_t keywordLength =
        separator ? static_cast<size_t>(separator - message) + MBUS_SEP_LENGTH : strlen(message);
    // The first row in table order wins, and for each row the long text is tried before the short
    // text.
    for (const CommandInfo &row : commandTable) {
        if (keywordMatches(row.commandText, message, keywordLength)) {
            block->shortFormUsed = 0;
            MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, FINE,
                           "Gefundene Nachricht (über Kommandotext: %d - \"%s\" (%s).\n", row.id,
                           row.commandText, getCommandIdName(row.id));
            return &row;
        }
        if (keywordMatches(row.commandShortText, message, keywordLength)) {
            block->shortFormUsed = 1;
            MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, FINE,
                           "Gefundene Nachricht (über Kurztext): %d - \"%s\" (%s).\n", row.id,
                           row.commandShortText, getCommandIdName(row.id));
            return &row;
        }
    }
    // Returned for unknown keywords; the caller sees the NONE row, never null.
    return &commandTable[MSG_ID_CMD_NONE];
}

// Always returns RET_OK. A second ABORT while one is pending, or an ABORT with nothing running,
// changes nothing. The command pointer is used only for the log and may be null.
int abortClientCommand(TCPIoCtrl *block, const CommandInfo *command)
{
    // A child block's activity is judged by its parent's state, while the changes below are made
    // on the block itself.
    const TCPIoCtrl *owner = block->parentBlock ? block->parentBlock : block;
    // CTH_ST_WAIT_CLIENT_MESSAGE on the owner means no command is running, so there is nothing to
    // abort.
    if (owner->threadState.load() == CTH_ST_WAIT_CLIENT_MESSAGE) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, WARNING,
                       "Es ist kein Kommando aktiv oder Abbruch wurde bereits angefordert...\n");
        return RET_OK;
    }
    // advanceClientCommandState() clears this flag when the block returns to
    // CTH_ST_WAIT_CLIENT_MESSAGE, so each running command can be aborted once.
    if (block->abortRequested)
        return RET_OK;
    block->abortRequested = 1;
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, NOTICE, "Breche laufendes Kommando \"%s\" ab.\n",
                   command ? command->commandText : "NULL");
    block->ret = RET_OK;
    // Saves the state the command was in before it is overwritten below, so the interrupted step
    // can still be seen on the block.
    block->oldThreadState = block->threadState.load();
    /* The block keeps the ABORT row, so that the ABORT is acknowledged; the running command's row
     * is gone with it. */
    block->restartServer = 0;
    // Clearing both flags keeps a pending restart or shutdown from taking effect once the command
    // has been aborted.
    block->shutdownServer = 0;
    block->threadState = CTH_ST_WAIT_CLIENT_MESSAGE;
    return RET_OK;
}

// Only records which step comes next; the command's work is done by the steps
// processClientCommand() takes from the new state. Always returns RET_OK, so unparsed or unknown
// messages are reported only in the log.
int handleClientCommand(TCPIoCtrl *block)
{
    // A null row means parseCommandInfo() has not yet stored a result for the buffer.
    const CommandInfo *command = block->clientCommand.load();
    MBUS_LOG_BLOCK(block, LogDomain::CTH, FINE, "Thread-Status: %s.\n",
                   getClientThreadStateName(block->threadState));
    if (!command) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                       "Empfangene Nachricht \"%s\" wurde noch nicht erfolgreich geparst.\n",
                       block->rcvMsgBuffer);
        return RET_OK;
    }
    // parseCommandInfo() returns the NONE row for empty or unknown text, so this catches both
    // cases.
    if (command->id == MSG_ID_CMD_NONE) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                       "FEHLER: Unbehandelte Nachricht von Client empfangen: \"%s\".\n", block->rcvMsgBuffer);
        return RET_OK;
    }
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, INFO, "Kommando(%d) von Client: \"%s\"\n", command->id,
                   block->rcvMsgBuffer);
    // MEM is answered at once in this call and never enters the state machine.
    if (command->id == MSG_ID_CMD_MEM) {
        listMemUsage(block);
        return RET_OK;
    }
    const int state = receivedState(block, command->id);
    // The IDLE check keeps commands without a RECEIVED state from changing the block's current
    // state.
    if (state != CTH_ST_IDLE)
        block->threadState = state;
    return RET_OK;
}
