#include "mbus_client_communication.h"

#include "mbus_alloc.h"
#include "mbus_client_thread.h"
#include "mbus_log.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>

#define SEP "\xC2\xAE"

const CommandInfo commandTable[MSG_ID_CMD_COUNT] = {
    {MSG_ID_CMD_EXIT, 0, 1, -1, -1, -1, "EXIT", "X"},
    {MSG_ID_CMD_RESTART, 0, 1, -1, -1, -1, "RESTART", "R"},
    {MSG_ID_CMD_ABORT, 0, 1, -1, -1, -1, "ABORT", "A"},
    {MSG_ID_CMD_LOGLEVEL, 0, 1, -1, -1, -1, "LOGLEVEL" SEP, "LL" SEP},
    {MSG_ID_CMD_LOGDOMAIN, 0, 1, -1, -1, -1, "LOGDOMAIN" SEP, "LD" SEP},
    {MSG_ID_CMD_FILELOG, 0, 1, -1, -1, -1, "FILELOG" SEP, "FL" SEP},
    {MSG_ID_CMD_MEM, -1, 1, -1, -1, -1, "MEM", "M"},
    {MSG_ID_CMD_TEST, 0, 1, -1, 4, -1, "TEST" SEP, "T" SEP},
    {MSG_ID_CMD_TELEGRAM, -1, 6, -1, 5, -1, "TELEGRAM" SEP, "TG" SEP},
    {MSG_ID_CMD_SEARCH, 7, 1, 8, 12, 9, "SEARCH" SEP, "S" SEP},
    {MSG_ID_CMD_GETADDRLIST, -1, 1, -1, 10, -1, "GETADDRLIST" SEP, "GA" SEP},
    {MSG_ID_CMD_RESETADDRLIST, -1, 1, -1, 11, -1, "RESETADDRLIST" SEP, "RA" SEP},
    {MSG_ID_CMD_GETVALS_MBUS, -1, 14, -1, 13, -1, "GETVALS" SEP, "GV" SEP},
    {MSG_ID_CMD_GETVALS_MODBUS, -1, 16, -1, 15, -1, "GETVALS" SEP, "GV" SEP},
    {MSG_ID_CMD_SETBAUD, -1, 18, -1, 17, -1, "SETBAUD" SEP, "SB" SEP},
    {MSG_ID_CMD_TESTALIVE, -1, 20, -1, 19, -1, "TESTALIVE" SEP, "TA" SEP},
    {MSG_ID_CMD_ASSIGN, -1, 22, -1, 21, -1, "ASSIGN" SEP, "AP" SEP},
    {MSG_ID_CMD_FREEZE, -1, 24, -1, 23, -1, "FREEZE" SEP, "F" SEP},
    {MSG_ID_CMD_TMCONFIG, -1, 26, -1, 25, -1, "TMCONFIG" SEP, "TC" SEP},
    {MSG_ID_CMD_SMCONFIG, -1, 28, -1, 27, -1, "SMCONFIG" SEP, "SC" SEP},
    {MSG_ID_CMD_DIZCONFIG, -1, 30, -1, 29, -1, "DIZCONFIG" SEP, "DZC" SEP},
    {MSG_ID_CMD_DATAPOINTS, -1, 32, -1, 31, -1, "DATAPOINTS" SEP, "DP" SEP},
    {MSG_ID_CMD_DIZGETCLOCK, -1, 34, -1, 33, -1, "DIZGETCLOCK" SEP, "DGC" SEP},
    {MSG_ID_CMD_DIZSETCLOCK, -1, 36, -1, 35, -1, "DIZSETCLOCK" SEP, "DSC" SEP},
    {MSG_ID_CMD_NONE, -1, 1, -1, -1, -1, "<keine Nachricht>", "<keine Nachricht>"},
};

#define RSP(id, text)                                                                                        \
    {                                                                                                        \
        id, -1, -1, -1, -1, -1, text, "<keine Antwort>"                                                      \
    }

const CommandInfo responseTable[MSG_ID_RSP_COUNT] = {
    RSP(MSG_ID_RSP_ACK, "ACK"),
    RSP(MSG_ID_RSP_NACK, "NACK"),
    RSP(MSG_ID_RSP_COMMON_ERROR, "ERROR: <REASON>"),
    RSP(MSG_ID_RSP_FREE_TEXT, "<TEXT>"),
    RSP(MSG_ID_RSP_TEST_RECEIVE, "TEST" SEP "MBUS" SEP "RECEIVED" SEP "<MESSAGE>"),
    RSP(MSG_ID_RSP_TELEGRAM_ACK, "TELEGRAM" SEP "RECEIVED" SEP "<BYTE>"),
    RSP(MSG_ID_RSP_TELEGRAM_NACK, "TELEGRAM" SEP "NACK" SEP "<REASON>"),
    RSP(MSG_ID_RSP_SEARCH_START, "SEARCH" SEP "START"),
    RSP(MSG_ID_RSP_SEARCH_PROGRESS, "SEARCH" SEP "PROGRESS" SEP "<PATTERN>"),
    RSP(MSG_ID_RSP_SEARCH_END, "SEARCH" SEP "END"),
    RSP(MSG_ID_RSP_GETADDRLIST, "ADDRLIST" SEP "COUNTER" SEP "<PRI_ADDR>" SEP "<SEC_ADDR>"),
    RSP(MSG_ID_RSP_RESETADDRLIST, "ADDRESSLIST DELETED"),
    RSP(MSG_ID_RSP_COUNTER, "COUNTER" SEP "<PRI_ADDR>" SEP "<SEC_ADDR>" SEP "DP" SEP "<TYPENAME>" SEP
                            "<FACTOR>" SEP "<UNIT>" SEP "<TELE>"),
    RSP(MSG_ID_RSP_CNTRVALS_MBUS_ACK,
        "CNTRVALS" SEP "MBUS" SEP "<ADDR_TYPE>" SEP "<ADDR>" SEP "<TYPENAME>" SEP "<VALUE>"),
    RSP(MSG_ID_RSP_CNTRVALS_MBUS_NACK,
        "GETVALS" SEP "NACK" SEP "<BUS_TYPE>" SEP "<ADDR_TYPE>" SEP "<ADDR>" SEP "<REASON>"),
    RSP(MSG_ID_RSP_CNTRVALS_MODBUS_ACK,
        "CNTRVALS" SEP "MODBUS" SEP "<ADDR_TYPE>" SEP "<ADDR>" SEP "<REGISTER>" SEP "<VALUE>"),
    RSP(MSG_ID_RSP_CNTRVALS_MODBUS_NACK,
        "GETVALS" SEP "NACK" SEP "<BUS_TYPE>" SEP "<ADDR_TYPE>" SEP "<ADDR>" SEP "<REASON>"),
    RSP(MSG_ID_RSP_SETBAUD_ACK, "SETBAUD" SEP "ACK"),
    RSP(MSG_ID_RSP_SETBAUD_NACK, "SETBAUD" SEP "NACK" SEP "<REASON>"),
    RSP(MSG_ID_RSP_TESTALIVE_ACK, "TESTALIVE" SEP "ACK"),
    RSP(MSG_ID_RSP_TESTALIVE_NACK, "TESTALIVE" SEP "NACK" SEP "<REASON>"),
    RSP(MSG_ID_RSP_ASSIGN_ACK, "ASSIGN" SEP "ACK"),
    RSP(MSG_ID_RSP_ASSIGN_NACK, "ASSIGN" SEP "NACK" SEP "<REASON>"),
    RSP(MSG_ID_RSP_FREEZE_ACK, "FREEZE" SEP "ACK"),
    RSP(MSG_ID_RSP_FREEZE_NACK, "FREEZE" SEP "NACK" SEP "<REASON>"),
    RSP(MSG_ID_RSP_TMCONFIG_ACK, "TMCONFIG" SEP "ACK"),
    RSP(MSG_ID_RSP_TMCONFIG_NACK, "TMCONFIG" SEP "NACK" SEP "<REASON>"),
    RSP(MSG_ID_RSP_SMCONFIG_ACK, "SMCONFIG" SEP "ACK"),
    RSP(MSG_ID_RSP_SMCONFIG_NACK, "SMCONFIG" SEP "NACK" SEP "<REASON>"),
    RSP(MSG_ID_RSP_DIZCONFIG_ACK, "DIZCONFIG" SEP "ACK"),
    RSP(MSG_ID_RSP_DIZCONFIG_NACK, "DIZCONFIG" SEP "NACK" SEP "<REASON>"),
    RSP(MSG_ID_RSP_DATAPOINTS, "DATAPOINTS" SEP "<ADDR_TYPE>" SEP "<ADDR>" SEP "DP" SEP "<TYPENAME>" SEP
                               "<FACTOR>" SEP "<UNIT>" SEP "<TELE>"),
    RSP(MSG_ID_RSP_DATAPOINTS_NACK, "DATAPOINTS" SEP "NACK" SEP "<REASON>"),
    RSP(MSG_ID_RSP_DIZGETCLOCK,
        "DIZGETCLOCK" SEP "MBUS" SEP "<ADDR_TYPE>" SEP "<ADDR>" SEP "<CID>" SEP "<TYPENAME>" SEP "<VALUE>"),
    RSP(MSG_ID_RSP_DIZGETCLOCK_NACK, "DIZGETCLOCK" SEP "NACK" SEP "<REASON>"),
    RSP(MSG_ID_RSP_DIZSETCLOCK_ACK,
        "DIZSETCLOCK" SEP "ACK" SEP "MBUS" SEP "<ADDR_TYPE>" SEP "<ADDR>" SEP "<CID>"),
    RSP(MSG_ID_RSP_DIZSETCLOCK_NACK, "DIZSETCLOCK" SEP "NACK" SEP "<REASON>"),
    RSP(MSG_ID_RSP_BUSY, "BUSY"),
    RSP(MSG_ID_RSP_NONE, "<keine Antwort>"),
};

namespace {

constexpr int FIRST_ARG_CAPACITY = 16;

int clientIndex(const TCPIoCtrl *block)
{
    return block->clientIndex.load();
}

/* A row matches when its text has exactly the keyword's length and equals it in any case. */
bool keywordMatches(const char *rowText, const char *message, size_t keywordLength)
{
    return strlen(rowText) == keywordLength && strncasecmp(rowText, message, keywordLength) == 0;
}

char *copyText(TCPIoCtrl *block, const char *text)
{
    const size_t size = strlen(text) + 1;
    char *copy = static_cast<char *>(
        myAlloc(size, "mbus_client_communication", __LINE__, blockThreadName(block), "addClientResponseArg"));
    if (copy)
        memcpy(copy, text, size);
    return copy;
}

bool growArgumentStore(TCPIoCtrl *block)
{
    if (block->sndMsgArgc < block->sndMsgArgCapacity)
        return true;
    const int32_t capacity = block->sndMsgArgCapacity > 0 ? block->sndMsgArgCapacity * 2 : FIRST_ARG_CAPACITY;
    ClientResponseArg *store = static_cast<ClientResponseArg *>(
        myAlloc(sizeof(ClientResponseArg) * static_cast<size_t>(capacity), "mbus_client_communication",
                __LINE__, blockThreadName(block), "addClientResponseArg"));
    if (!store)
        return false;
    if (block->sndMsgArgc > 0)
        memcpy(store, block->sndMsgArgv, sizeof(ClientResponseArg) * static_cast<size_t>(block->sndMsgArgc));
    myFree(block->sndMsgArgv, "mbus_client_communication", __LINE__, blockThreadName(block),
           "addClientResponseArg");
    block->sndMsgArgv = store;
    block->sndMsgArgCapacity = capacity;
    return true;
}

bool isTextType(BusDataType type)
{
    return type == BusDataTypeString || type == BusDataTypeBoolean;
}

/* The value text of an argument in this build's answers: the text of text arguments. */
const char *argumentText(const ClientResponseArg &argument)
{
    return isTextType(argument.type) && argument.value.text ? argument.value.text : "";
}

/* The answer text: the template, or for the plain NACK row "NACK®" and the reasons; with text
 * arguments in the order they were added, joined by "®". */
void buildAnswer(TCPIoCtrl *block, int row)
{
    const char *text = row >= 0 && row <= MSG_ID_RSP_BUSY ? responseTable[row].commandText : "NACK";
    if (row == MSG_ID_RSP_FREE_TEXT)
        text = block->sndMsgArgc > 0 ? "" : "emtpy message";
    int used = snprintf(block->sendBuffer, MBUS_MESSAGE_BUFFER_SIZE, "%s", text);
    const bool appendArguments = row == MSG_ID_RSP_FREE_TEXT || row == MSG_ID_RSP_NACK;
    for (int i = 0; appendArguments && i < block->sndMsgArgc && used < MBUS_MAX_ANSWER_LENGTH; ++i) {
        const bool separator = used > 0;
        used += snprintf(block->sendBuffer + used, static_cast<size_t>(MBUS_MAX_ANSWER_LENGTH - used), "%s%s",
                         separator ? SEP : "", argumentText(block->sndMsgArgv[i]));
    }
    if (used > MBUS_MAX_ANSWER_LENGTH)
        used = MBUS_MAX_ANSWER_LENGTH - 1;
    block->sendBuffer[used] = '\n';
    block->sendBuffer[used + 1] = '\0';
    block->sendSize = used + 1;
}

int sendAnswer(TCPIoCtrl *block, int row)
{
    buildAnswer(block, row);
    return writeClientSocket(block, block->sendBuffer, static_cast<size_t>(block->sendSize));
}

void logDuplicate(int *result, int code, const char *format, int first, int second, const char *text)
{
    *result |= code;
    mbusServerLogD(LogDomain::CONTROL, ERROR, format, "checkCommandTable", first, second, text);
}

} // namespace

int checkCommandTable(void)
{
    int result = 0;
    for (int i = 0; i < MSG_ID_CMD_COUNT; ++i) {
        for (int j = i + 1; j < MSG_ID_CMD_COUNT; ++j) {
            const CommandInfo &a = commandTable[i];
            const CommandInfo &b = commandTable[j];
            if (a.id == b.id) {
                result |= RET_ERROR_DUP_COMMAND_ID;
                mbusServerLogD(LogDomain::CONTROL, ERROR,
                               "%s: Die Tabelleneinträge (%d) und (%d) haben dieselbe Nachrichten-ID: %d.\n",
                               __func__, i, j, a.id);
            }
            if (strcasecmp(a.commandText, b.commandText) == 0 && strcmp(a.commandText, "GETVALS" SEP) != 0)
                logDuplicate(&result, RET_ERROR_DUP_COMMAND,
                             "%s: Die Tabelleneinträge (%d) und (%d) haben dasselbe Schlüsselwort: %s.\n", i,
                             j, a.commandText);
            if (strcasecmp(a.commandShortText, b.commandShortText) == 0 &&
                strcmp(a.commandShortText, "GV" SEP) != 0)
                logDuplicate(
                    &result, RET_ERROR_DUP_COMMAND_ST,
                    "%s: Die Tabelleneinträge (%d) und (%d) haben dasselbe Schlüsselwort (Kurztext): %s.\n",
                    i, j, a.commandShortText);
            if (strcasecmp(a.commandShortText, b.commandText) == 0 ||
                strcasecmp(a.commandText, b.commandShortText) == 0)
                logDuplicate(
                    &result, RET_ERROR_DUP_COMMAND_ST,
                    "%s: Kurztext und Schlüsselwort der Tabelleneinträge (%d) und (%d) sind gleich: %s.\n", i,
                    j, a.commandShortText);
        }
    }
    mbusServerLogD(LogDomain::CONTROL, result ? ERROR : INFO, "%s: Die interne Kommandotabelle ist %s.\n",
                   __func__, result ? "fehlerhaft" : "in Ordnung");
    return result;
}

int checkResponseTable(void)
{
    int result = 0;
    for (int i = 0; i < MSG_ID_RSP_COUNT; ++i) {
        for (int j = i + 1; j < MSG_ID_RSP_COUNT; ++j) {
            if (responseTable[i].id != responseTable[j].id)
                continue;
            result = RET_ERROR_DUP_RESPONSE_ID;
            mbusServerLogD(LogDomain::CONTROL, ERROR,
                           "%s: Die Tabelleneinträge (%d) und (%d) haben dieselbe Antwort-ID: %d.\n",
                           __func__, i, j, responseTable[i].id);
        }
    }
    mbusServerLogD(LogDomain::CONTROL, result ? ERROR : INFO, "%s: Die interne Antwortentabelle ist %s.\n",
                   __func__, result ? "fehlerhaft" : "in Ordnung");
    return result;
}

const CommandInfo *parseCommandInfo(TCPIoCtrl *block)
{
    if (block->receiveSize <= 0) {
        mbusServerLogD(LogDomain::TCP_COMM, FINE,
                       "%s->%s(%d): Leerer Eingabetext - kein passendes Kommando gefunden.\n",
                       blockThreadName(block), __func__, clientIndex(block));
        return &commandTable[MSG_ID_CMD_NONE];
    }
    const char *message = block->rcvMsgBuffer;
    const char *separator = strstr(message, SEP);
    const size_t keywordLength = separator ? static_cast<size_t>(separator - message) + 2 : strlen(message);
    for (int i = 0; i < MSG_ID_CMD_COUNT; ++i) {
        const CommandInfo &row = commandTable[i];
        if (keywordMatches(row.commandText, message, keywordLength)) {
            block->shortFormUsed = 0;
            mbusServerLogD(LogDomain::TCP_COMM, FINE,
                           "%s->%s(%d): Gefundene Nachricht (über Kommandotext: %d - \"%s\" (%s).\n",
                           blockThreadName(block), __func__, clientIndex(block), row.id, row.commandText,
                           message);
            return &row;
        }
        if (keywordMatches(row.commandShortText, message, keywordLength)) {
            block->shortFormUsed = 1;
            mbusServerLogD(LogDomain::TCP_COMM, FINE,
                           "%s->%s(%d): Gefundene Nachricht (über Kurztext): %d - \"%s\" (%s).\n",
                           blockThreadName(block), __func__, clientIndex(block), row.id, row.commandShortText,
                           message);
            return &row;
        }
    }
    return &commandTable[MSG_ID_CMD_NONE];
}

int parseClientMessage(TCPIoCtrl *block)
{
    const CommandInfo *running =
        block->parentBlock ? block->parentBlock->clientCommand.load() : block->clientCommand.load();
    block->clientCommand = &commandTable[MSG_ID_CMD_NONE];
    const CommandInfo *row = parseCommandInfo(block);
    const bool waiting = block->threadState == CTH_ST_WAIT_CLIENT_MESSAGE;
    const bool searchOrTest = row->id == MSG_ID_CMD_TEST || row->id == MSG_ID_CMD_SEARCH;
    const bool refused = waiting ? (block->parentBlock && searchOrTest) : row->id != MSG_ID_CMD_ABORT;
    block->clientCommand = row;
    if (refused) {
        mbusServerLogD(LogDomain::TCP_COMM, NOTICE,
                       "%s->%s(%d): Server beschäftigt - Ausführung des Kommandos wurde abgewiesen.\n",
                       blockThreadName(block), __func__, clientIndex(block));
        block->ret = RET_ERROR_COMMAND_BUSY;
        return block->ret;
    }
    block->ret = RET_OK;
    block->restartServer = 0;
    block->shutdownServer = 0;
    switch (row->id) {
    case MSG_ID_CMD_EXIT:
        block->shutdownServer = 1;
        mbusServerLogD(LogDomain::TCP_COMM, INFO, "%s->%s(%d): Shutdown wurde von Client geschickt.\n",
                       blockThreadName(block), __func__, clientIndex(block));
        break;
    case MSG_ID_CMD_RESTART:
        block->restartServer = 1;
        mbusServerLogD(LogDomain::TCP_COMM, INFO, "%s->%s(%d): Neustart wurde von Client angefordert.\n",
                       blockThreadName(block), __func__, clientIndex(block));
        break;
    case MSG_ID_CMD_ABORT:
        abortClientCommand(block, running);
        break;
    default:
        block->clientCommand = &commandTable[MSG_ID_CMD_NONE];
        block->ret = RET_ERROR_INV_TELEGRAM;
        break;
    }
    return block->ret;
}

int abortClientCommand(TCPIoCtrl *block, const CommandInfo *command)
{
    const TCPIoCtrl *owner = block->parentBlock ? block->parentBlock : block;
    if (owner->threadState.load() == CTH_ST_WAIT_CLIENT_MESSAGE) {
        mbusServerLogD(LogDomain::TCP_COMM, WARNING,
                       "%s->%s(%d): Es ist kein Kommando aktiv oder Abbruch wurde bereits angefordert...\n",
                       blockThreadName(block), __func__, clientIndex(block));
        return RET_OK;
    }
    if (block->abortRequested)
        return RET_OK;
    block->abortRequested = 1;
    mbusServerLogD(LogDomain::TCP_COMM, NOTICE, "%s->%s(%d): Breche laufendes Kommando \"%s\" ab.\n",
                   blockThreadName(block), __func__, clientIndex(block),
                   command ? command->commandText : "NULL");
    block->ret = RET_OK;
    block->oldThreadState = block->threadState.load();
    /* The block keeps the ABORT row, so the ABORT is acknowledged; the running command's row is
     * gone with it. */
    block->restartServer = 0;
    block->shutdownServer = 0;
    block->threadState = CTH_ST_WAIT_CLIENT_MESSAGE;
    return RET_OK;
}

int handleClientCommand(TCPIoCtrl *block)
{
    const CommandInfo *command = block->clientCommand.load();
    mbusServerLogD(LogDomain::CTH, FINE, "%s->%s(%d): Thread-Status: %s.\n", blockThreadName(block), __func__,
                   clientIndex(block), getClientThreadStateName(block->threadState));
    if (!command) {
        mbusServerLogD(LogDomain::TCP_COMM, ERROR,
                       "%s->%s(%d): Empfangene Nachricht \"%s\" wurde noch nicht erfolgreich geparst.\n",
                       blockThreadName(block), __func__, clientIndex(block), block->rcvMsgBuffer);
        return RET_OK;
    }
    if (command->id == MSG_ID_CMD_NONE) {
        mbusServerLogD(LogDomain::TCP_COMM, ERROR,
                       "%s->%s(%d): FEHLER: Unbehandelte Nachricht von Client empfangen: \"%s\".\n",
                       blockThreadName(block), __func__, clientIndex(block), block->rcvMsgBuffer);
        return RET_OK;
    }
    mbusServerLogD(LogDomain::TCP_COMM, INFO, "%s->%s(%d): Kommando(%d) von Client: \"%s\"\n",
                   blockThreadName(block), __func__, clientIndex(block), command->id, block->rcvMsgBuffer);
    return RET_OK;
}

void processClientCommand(TCPIoCtrl *block)
{
    switch (block->threadState.load()) {
    case CTH_ST_IDLE:
        block->threadState = CTH_ST_WAIT_CLIENT_MESSAGE;
        break;
    case CTH_ST_WAIT_CLIENT_MESSAGE:
        block->abortRequested = 0;
        deleteResponseArgs(block);
        break;
    case CTH_ST_TO_BE_CANCELLED:
    case CTH_ST_SEND_BUSY_REPLY_TO_CLIENT:
        break;
    default:
        /* No command of this build has execution steps. */
        block->ret = RET_ERROR_INV_TELEGRAM;
        sendClientNACKResponse(block);
        deleteResponseArgs(block);
        block->abortRequested = 0;
        block->threadState = CTH_ST_WAIT_CLIENT_MESSAGE;
        break;
    }
}

int addClientResponseArg(TCPIoCtrl *block, const char *name, const void *value, BusDataType type)
{
    if (type < BusDataTypeString || type > BusDataTypeBoolean || !value) {
        mbusServerLogD(
            LogDomain::TCP_COMM, ERROR,
            "%s->%s(%d): Ungültiger Typ für Argument { name = \"%.30s\", typ = %d, value = <none> }.\n",
            blockThreadName(block), __func__, clientIndex(block), name ? name : "", static_cast<int>(type));
        return RET_ERROR_INV_ARG_TYPE;
    }
    if (!growArgumentStore(block)) {
        mbusServerLogD(LogDomain::TCP_COMM, ERROR, "%s->%s(%d): Ungenügend Speicher für Wert.\n",
                       blockThreadName(block), __func__, clientIndex(block));
        return RET_ERROR_INSUFFICIENT_MEM;
    }
    ClientResponseArg argument{};
    argument.type = type;
    argument.name = copyText(block, name ? name : "");
    if (!argument.name) {
        mbusServerLogD(LogDomain::TCP_COMM, ERROR, "%s->%s(%d): Ungenügend Speicher für Name.\n",
                       blockThreadName(block), __func__, clientIndex(block));
        return RET_OK;
    }
    if (type == BusDataTypeString)
        argument.value.text = copyText(block, static_cast<const char *>(value));
    else if (type == BusDataTypeBoolean)
        argument.value.text = copyText(block, *static_cast<const int32_t *>(value) ? "1" : "0");
    else if (type == BusDataTypeInteger)
        argument.value.integer = *static_cast<const int64_t *>(value);
    else if (type == BusDataTypeUnsignedInteger)
        argument.value.unsignedInteger = *static_cast<const uint64_t *>(value);
    else
        argument.value.real = *static_cast<const double *>(value);
    if (isTextType(type) && !argument.value.text) {
        myFree(argument.name, "mbus_client_communication", __LINE__, blockThreadName(block), __func__);
        mbusServerLogD(LogDomain::TCP_COMM, ERROR, "%s->%s(%d): Ungenügend Speicher für Wert.\n",
                       blockThreadName(block), __func__, clientIndex(block));
        return RET_ERROR_INSUFFICIENT_MEM;
    }
    block->sndMsgArgv[block->sndMsgArgc++] = argument;
    mbusServerLogD(LogDomain::TCP_COMM, FINE,
                   "%s->%s(%d): Argument { name = \"%s\", typ = %d } hinzugefügt.\n", blockThreadName(block),
                   __func__, clientIndex(block), argument.name, static_cast<int>(type));
    return RET_OK;
}

void deleteResponseArgs(TCPIoCtrl *block)
{
    for (int i = 0; i < block->sndMsgArgc; ++i) {
        ClientResponseArg &argument = block->sndMsgArgv[i];
        myFree(argument.name, "mbus_client_communication", __LINE__, blockThreadName(block), __func__);
        if (isTextType(argument.type))
            myFree(argument.value.text, "mbus_client_communication", __LINE__, blockThreadName(block),
                   __func__);
    }
    myFree(block->sndMsgArgv, "mbus_client_communication", __LINE__, blockThreadName(block), __func__);
    block->sndMsgArgv = nullptr;
    block->sndMsgArgc = 0;
    block->sndMsgArgCapacity = 0;
}

int sendClientACKResponse(TCPIoCtrl *block)
{
    const CommandInfo *command = block->clientCommand.load();
    if (!command || command->responseIdACK < 0) {
        mbusServerLogD(LogDomain::TCP_COMM, WARNING,
                       "%s->%s(%d): WARNUNG: keine ACK-Antwort für Kommando \"%s\" definiert.\n",
                       blockThreadName(block), __func__, clientIndex(block),
                       command ? command->commandText : "NULL");
        return RET_OK;
    }
    return sendAnswer(block, block->ret != 0 ? command->responseIdNACK : command->responseIdACK);
}

int sendClientNACKResponse(TCPIoCtrl *block)
{
    const CommandInfo *command = block->clientCommand.load();
    buildAnswer(block, command ? command->responseIdNACK : MSG_ID_RSP_NACK);
    block->clientCommand = nullptr;
    const int result = writeClientSocket(block, block->sendBuffer, static_cast<size_t>(block->sendSize));
    if (result == RET_OK)
        block->ret = RET_OK;
    return result;
}

int sendClientBUSYResponse(TCPIoCtrl *block)
{
    const CommandInfo *command = block->clientCommand.load();
    const char *text = command && command->id == MSG_ID_CMD_TESTALIVE ? "TESTALIVE" SEP "BUSY\n" : "BUSY\n";
    block->clientCommand = nullptr;
    return writeClientSocket(block, text, strlen(text));
}

int sendClientFreeTextResponse(TCPIoCtrl *block)
{
    return sendAnswer(block, MSG_ID_RSP_FREE_TEXT);
}
