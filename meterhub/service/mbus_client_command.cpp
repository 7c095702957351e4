/*
 * Drives the command that a client connection is running through a state machine kept in
 * block->threadState. processClientCommand is called once per step: it reads the state and hands
 * it first to the table of plain commands, whose steps follow in four consecutive states
 * (RECEIVED, FWD_TO_MBUS, WAIT_MBUS, REPLY_TO_CLIENT), then to the switch for GETVALS and
 * TESTALIVE, which branch by bus. A step's work runs only while block->ret is RET_OK, and every
 * step ends in advanceClientCommandState, which moves on or, on an error, sends the NACK and goes
 * back to waiting. Forward steps fill block->mbusParameter and run it through getMbusParameter;
 * reply steps collect answer arguments and send them. The steps share ret, the response argument
 * list and the datapoint lists, so a step that turns an error into success must delete the reason
 * it already added.
 */
#include "mbus_client_command.h"

#include "mbus_client_communication.h"
#include "mbus_client_response.h"
#include "mbus_client_thread.h"
#include "mbus_control.h"
#include "mbus_log.h"
#include "modbus_client_communication.h"
#include "transceiver.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

/* Pause after each COUNTER line of a search, so the client can keep up. */
constexpr long COUNTER_LINE_PAUSE_NS = 100L * 1000;

/* ---- Reasons and arguments ------------------------------------------------------------------- */

const char *jobErrorReason(int error, bool sending)
{
    // Maps a job error code to the reason text of the NACK; unknown codes give COMMON_ERROR.
    // sending is true from sendMBUSTelegram and false from waitMBUSTelegram, and swaps two cases:
    // RET_ERROR_POINTER_EXCEEDS_MEM gives POINTER_EXCEEDS_MEMORY when sending but COMMON_ERROR
    // when waiting, and RET_ERROR_INV_TARGETBUS gives COMMON_ERROR when sending but
    // INVALID_TARGETBUS when waiting.
    switch (error) {
    case RET_ERROR_DUP_PRIMADDR:
        return "DUPLICATE_PRIMARY_ADDRESS";
    case RET_ERROR_INV_ADDRESSTYPE:
        return "AMBIGUOUS_ADDRESS_TYPE";
    case RET_ERROR_INV_TELEGRAM:
        return "INVALID_TELEGRAM";
    case RET_ERROR_INV_ARG:
        return "INVALID_ARGUMENT";
    case RET_ERROR_NO_ACK_ON_REQ:
        return "NO_ACK_ON_REQ";
    case RET_ERROR_COLLISION:
        return "COLLISION";
    case RET_ERROR_NO_ANSWER:
    case RET_ERROR_RECEIVE_MESSAGE:
        return "NO_ANSWER";
    case RET_ERROR_POINTER_EXCEEDS_MEM:
        return sending ? "POINTER_EXCEEDS_MEMORY" : "COMMON_ERROR";
    case RET_ERROR_INSUFFICIENT_MEM:
        return "INSUFFICIENT_MEMORY";
    case RET_ERROR_INV_TARGETBUS:
        return sending ? "COMMON_ERROR" : "INVALID_TARGETBUS";
    default:
        return "COMMON_ERROR";
    }
}

/* Adds an answer argument; without memory for it ret becomes RET_ERROR_INSUFFICIENT_MEM and the
 * error names what was not stored. False then, and once ret is set. */
bool addArgument(TCPIoCtrl *block, const char *name, const void *value, BusDataType type, const char *what)
{
    // Once any earlier step or add has set ret, every later add does nothing. In a chain of adds,
    // the first failure therefore ends the chain and leaves its error code in place for the NACK.
    if (block->ret != RET_OK)
        return false;
    // Strings go through the meter-text adder as a C string. Every other type goes to
    // addClientResponseArg as a pointer to the value, together with the type that tells it how to
    // read that pointer.
    const int result = type == BusDataTypeString
                           ? addClientResponseMeterText(block, name, static_cast<const char *>(value))
                           : addClientResponseArg(block, name, value, type);
    if (result == RET_OK)
        return true;
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Nicht genügend Speicher für %s.\n", what);
    block->ret = RET_ERROR_INSUFFICIENT_MEM;
    return false;
}

// A null text is sent as an empty string, so the argument still appears in the answer.
bool addText(TCPIoCtrl *block, const char *name, const char *text, const char *what)
{
    return addArgument(block, name, text ? text : "", BusDataTypeString, what);
}

bool addUnsigned(TCPIoCtrl *block, const char *name, uint64_t value, const char *what)
{
    // The value is passed as the address of this function's own parameter, so that pointer is
    // valid only while the call lasts.
    return addArgument(block, name, &value, BusDataTypeUnsignedInteger, what);
}

bool addSigned(TCPIoCtrl *block, const char *name, int64_t value, const char *what)
{
    return addArgument(block, name, &value, BusDataTypeInteger, what);
}

bool addFloat(TCPIoCtrl *block, const char *name, double value, const char *what)
{
    return addArgument(block, name, &value, BusDataTypeFloat, what);
}

/* A reason of the execution itself, added while ret already holds its code. */
void addReason(TCPIoCtrl *block, const char *reason)
{
    // Unlike the add helpers, this does not check ret and ignores its own result, so the reason is
    // added even after ret holds an error code. The NACK needs exactly that case.
    addClientResponseArg(block, "<REASON>", reason, BusDataTypeString);
}

void fail(TCPIoCtrl *block, int code, const char *reason)
{
    block->ret = code;
    addReason(block, reason);
}

/* "<ADDR_TYPE>" and "<ADDR>" of an M-Bus command as it addressed the meter. */
void addMeterAddress(TCPIoCtrl *block)
{
    // Secondary addressing answers "SA" with the secAdr text. Every other mode answers "PA" with
    // the numeric primAdr.
    if (block->addressMode == BusAddressModeSecondary) {
        addText(block, "<ADDR_TYPE>", "SA", "Adresstyp");
        addText(block, "<ADDR>", block->secAdr, "Sekundäradresse");
        return;
    }
    addText(block, "<ADDR_TYPE>", "PA", "Adresstyp");
    addUnsigned(block, "<ADDR>", static_cast<uint64_t>(block->primAdr), "Primäradresse");
}

/* "<ADDR_TYPE>" and "<ADDR>" of a Modbus command: the unit address, or the address text. */
void addModbusAddress(TCPIoCtrl *block)
{
    addText(block, "<ADDR_TYPE>", "PA", "Adresstyp");
    // A primAdr of -1 means the Modbus address was given as text, which is held in routerPrefix,
    // so that text is sent in place of a number.
    if (block->primAdr == -1)
        addText(block, "<ADDR>", block->routerPrefix, "Modbus-Adresse");
    else
        addUnsigned(block, "<ADDR>", static_cast<uint64_t>(block->primAdr), "Modbus-Adresse");
}

/* The fields of a GETVALS refusal besides its reason. Added whatever ret holds. */
void addGetValsRefusal(TCPIoCtrl *block, const char *busName)
{
    // The add helpers refuse to add while ret is set, so ret is cleared for the adds and then
    // restored. Example: ret = RET_ERROR_INV_TARGETBUS → cleared → <BUS_TYPE> and the address are
    // added → ret is put back, so the NACK still goes out, now with these fields.
    const int saved = block->ret;
    block->ret = RET_OK;
    addText(block, "<BUS_TYPE>", busName, "Bus-Typ");
    if (block->targetBus == BusTypeModbus)
        addModbusAddress(block);
    else
        addMeterAddress(block);
    block->ret = saved;
}

/* An answer that could not be built ends the command with its NACK and the reason. */
void refuseUnbuiltAnswer(TCPIoCtrl *block, int result, const char *getValsBus = nullptr)
{
    // Only the two memory errors of the send are handled here; any other result leaves ret and the
    // arguments as they were.
    if (result != RET_ERROR_POINTER_EXCEEDS_MEM && result != RET_ERROR_INSUFFICIENT_MEM)
        return;
    // Drops the partly built answer, so the NACK carries only the reason and, for GETVALS, the
    // refusal fields.
    deleteResponseArgs(block);
    fail(block, result,
         result == RET_ERROR_POINTER_EXCEEDS_MEM ? "POINTER_EXCEEDS_MEMORY" : "INSUFFICIENT_MEMORY");
    if (getValsBus)
        addGetValsRefusal(block, getValsBus);
}

void sendRegularAnswer(TCPIoCtrl *block, const char *getValsBus = nullptr)
{
    // After an earlier error nothing is sent here; advanceClientCommandState sends the NACK
    // instead.
    if (block->ret != RET_OK)
        return;
    refuseUnbuiltAnswer(block, sendClientRegularResponse(block), getValsBus);
}

void releaseDatapointTables(TCPIoCtrl *block)
{
    // Releases both M-Bus lists and the Modbus table, so no datapoints of one command survive into
    // the next.
    eraseMBusDatapointInfo(block, MBUS_LIST_PERMANENT);
    eraseMBusDatapointInfo(block, MBUS_LIST_SEARCH);
    eraseModbusDatapointInfo(block);
}

/* One job of the block with its baud rate and addresses; the error goes to ret. */
void runJob(TCPIoCtrl *block, const char *command, int param)
{
    // The job always uses id 1 and the bus path from tty_getBusPath. The error it returns becomes
    // ret, and sendMBUSTelegram has by then already added the matching reason.
    block->ret = sendMBUSTelegram(block, tty_getBusPath(), 1, block->baudrate, block->primAdr, block->secAdr,
                                  command, param);
}

void fillJob(TCPIoCtrl *block, const char *busPath, int id, int baudrate, int primAdr, const char *secAdr,
             const char *command, int param)
{
    // The whole job record is zeroed first, so nothing of an earlier job survives. The snprintf
    // copies are cut to the size of each field and always end with a terminator.
    MbusParameter &job = block->mbusParameter;
    memset(&job, 0, sizeof job);
    job.fd = -1;
    snprintf(job.BUS, sizeof job.BUS, "%s", busPath ? busPath : "");
    job.id = id;
    job.baudrate = baudrate;
    // Only the low byte of the address is kept. Example: -1 becomes 255, and 256 becomes 0.
    job.primAdr = static_cast<uint8_t>(primAdr & 0xFF);
    snprintf(job.secAdr, sizeof job.secAdr, "%s", secAdr ? secAdr : "");
    snprintf(job.command, sizeof job.command, "%s", command ? command : "");
    job.param = param;
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO, "Übernehme Buspfad: \"%s\".\n", job.BUS);
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO,
                   "Übernehme Auftrag: \"%s\", ID %d, Baudrate %d, Primäradresse %d, "
                   "Sekundäradresse \"%s\", Parameter %d.\n",
                   job.command, job.id, job.baudrate, job.primAdr, job.secAdr, job.param);
}

/* ---- The steps of the commands --------------------------------------------------------------- */

void forwardTestTransmit(TCPIoCtrl *block)
{
    // The dump leaves out the last byte of the buffer, which is the terminator's place.
    if (isLogEnabled(LogDomain::MBUS, NOTICE))
        dumpBytes(block->testString, MBUS_TEST_STRING_SIZE - 1);
    // A test transmission goes to the broadcast primary address, with secondary address "0".
    block->primAdr = MBUS_PRIMARY_ADDRESS_BROADCAST;
    snprintf(block->secAdr, sizeof block->secAdr, "%s", "0");
    runJob(block, "TEST_TRANSMIT", 0);
}

void waitTestReceive(TCPIoCtrl *block)
{
    block->primAdr = MBUS_PRIMARY_ADDRESS_BROADCAST;
    snprintf(block->secAdr, sizeof block->secAdr, "%s", "0");
    // Clears the test text before the wait, so no text of an earlier test can show in the reply.
    memset(block->testString, 0, sizeof block->testString);
    waitMBUSTelegram(block, tty_getBusPath(), 1, block->baudrate, block->primAdr, block->secAdr,
                     "TEST_RECEIVE");
}

void replyTestReceive(TCPIoCtrl *block)
{
    // Forces a terminator into the last byte, so strlen and the add stop inside the buffer even
    // when the received text filled it.
    block->testString[MBUS_TEST_STRING_SIZE - 1] = '\0';
    if (isLogEnabled(LogDomain::MBUS, NOTICE))
        dumpBytes(block->testString, static_cast<int>(strlen(block->testString)));
    addText(block, "<MESSAGE>", block->testString, "Testtext");
    sendRegularAnswer(block);
}

void forwardTelegram(TCPIoCtrl *block)
{
    // Resets the received length first, so a path that fails or never receives replies with no
    // bytes.
    block->telegram.len_rx = 0;
    // M-Bus runs a TELEGRAM job. Modbus sends the raw telegram, but only with primary addressing;
    // any other mode ends with AMBIGUOUS_ADDRESS_TYPE. Any other bus ends with INVALID_TARGETBUS.
    if (block->targetBus == BusTypeMBus) {
        runJob(block, "TELEGRAM", 0);
    } else if (block->targetBus == BusTypeModbus && block->addressMode == BusAddressModePrimary) {
        MBUS_LOG_BLOCK(block, LogDomain::MODBUS, INFO, "Sende Roh-Telegramm an Modbus-Adresse: %s.\n",
                       block->routerPrefix[0] ? block->routerPrefix : "(Unit-ID)");
        block->ret = sendModbusRawTelegram(block);
    } else if (block->targetBus == BusTypeModbus) {
        MBUS_LOG_BLOCK(block, LogDomain::MODBUS, ERROR, "Ungültige Adressierungsart für Modbus: %s.\n",
                       getBusAddressModeName(block->addressMode));
        fail(block, RET_ERROR_INV_ADDRESSTYPE, "AMBIGUOUS_ADDRESS_TYPE");
    } else {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Ungültiger Bus-Typ: %d.\n", block->targetBus);
        fail(block, RET_ERROR_INV_TARGETBUS, "INVALID_TARGETBUS");
    }
}

void replyTelegram(TCPIoCtrl *block)
{
    int received = block->telegram.len_rx;
    // Clamps the length to the stored range. Example: -3 → 0; a length above
    // MBUS_TELEGRAM_RX_STORED → MBUS_TELEGRAM_RX_STORED.
    received = received < 0 ? 0 : received > MBUS_TELEGRAM_RX_STORED ? MBUS_TELEGRAM_RX_STORED : received;
    if (received > 0 && isLogEnabled(LogDomain::MBUS, NOTICE))
        dumpBytes(block->telegram.rx, received);
    // Each byte becomes its own <BYTE> argument of two hex digits, e.g. 10 → "0A". The three chars
    // of byteText hold the two digits and the terminator.
    for (int i = 0; i < received; ++i) {
        char byteText[3];
        snprintf(byteText, sizeof byteText, "%02X", block->telegram.rx[i]);
        addText(block, "<BYTE>", byteText, "Telegramm-Byte");
    }
    sendRegularAnswer(block);
}

void forwardSearch(TCPIoCtrl *block)
{
    if (block->addressMode == BusAddressModePrimary)
        MBUS_LOG_BLOCK(block, LogDomain::MBUS, NOTICE,
                       "Starte M-Bus-Suche über Primäradressen: Vorwahl %d bis %d, Baudrate %d.\n",
                       block->searchFrom, block->searchTo, block->baudrate);
    else
        MBUS_LOG_BLOCK(block, LogDomain::MBUS, NOTICE,
                       "Starte M-Bus-Suche über Sekundäradressen: Suchmuster \"%s\", Baudrate %d.\n",
                       block->searchMask, block->baudrate);
    // The reader starts before the job and is stopped only after it, so it runs for the whole
    // search.
    startClientBackgroundCommunicationThread(block);
    snprintf(block->secAdr, sizeof block->secAdr, "%s", "0");
    runJob(block, "SLAVE_SEARCH", 0);
    /* The background reader (it takes ABORT while the job runs) ends with the job, before any
     * COUNTER line, the end line or the refusal goes out: what the client sends after those runs
     * on this block and its lists, never on the reader's empty ones. */
    stopClientBackgroundCommunicationThread(block);
    // Waits for the reader to end after asking it to stop; without this wait, the comment below
    // would not hold.
    awaitClientBackgroundCommunicationThread(block);
    /* A search that found meters succeeds even when its job ended with an error. */
    if (getAddressesCountFromList(block, MBUS_LIST_SEARCH) > 0) {
        block->ret = RET_OK;
        // Drops the reason that sendMBUSTelegram added for the job's error, so the successful
        // answer does not carry it.
        deleteResponseArgs(block);
    }
}

/* The datapoints of a meter's table as "<TYPENAME>", "<FACTOR>", "<UNIT>", "<TELE>" groups. */
void addDatapointGroups(TCPIoCtrl *block, const MbusDatapointInfo *table)
{
    // Stops at the table's count, at the fixed capacity MBUS_MAX_DATAPOINTS, or at the first
    // failed add, whichever comes first.
    for (int i = 0; i < table->count && i < MBUS_MAX_DATAPOINTS && block->ret == RET_OK; ++i) {
        addText(block, "<TYPENAME>", table->descriptor[i], "Typname eines Datenpunkts");
        addFloat(block, "<FACTOR>", table->factor[i], "Faktor eines Datenpunkts");
        addText(block, "<UNIT>", table->unit[i], "Einheit eines Datenpunkts");
        addUnsigned(block, "<TELE>", static_cast<uint64_t>(table->tele[i]),
                    "Telegrammnummer eines Datenpunkts");
    }
}

/* The datapoints of a meter's table as "<TYPENAME>", "<VALUE>" pairs. */
void addDatapointValues(TCPIoCtrl *block, const MbusDatapointInfo *table)
{
    for (int i = 0; i < table->count && i < MBUS_MAX_DATAPOINTS && block->ret == RET_OK; ++i) {
        addText(block, "<TYPENAME>", table->descriptor[i], "Typname eines Datenpunkts");
        addText(block, "<VALUE>", table->value[i], "Wert eines Datenpunkts");
    }
}

// Sends one found meter as its own regular answer. An index that cannot be read sends nothing and
// leaves ret untouched, so the search goes on with the next index.
void sendCounterLine(TCPIoCtrl *block, int index)
{
    uint8_t primary = 0;
    char secondary[MBUS_SEC_ADDR_CELL_SIZE] = "";
    if (getAddressesFromListByIndex(block, MBUS_LIST_SEARCH, index, &primary, secondary, nullptr) != 0)
        return;
    addUnsigned(block, "<PRI_ADDR>", primary, "Primäradresse");
    char address[MBUS_ADDRESS_TEXT_SIZE + MBUS_SEC_ADDR_CELL_SIZE + 1];
    // With a router prefix the address reads "prefix:secondary"; without one it is the secondary
    // address alone.
    if (block->routerPrefix[0] != '\0')
        snprintf(address, sizeof address, "%s:%s", block->routerPrefix, secondary);
    else
        snprintf(address, sizeof address, "%s", secondary);
    addText(block, "<SEC_ADDR>", address, "Sekundäradresse");
    MbusDatapointInfo *table = nullptr;
    // The meter is looked up by its secondary address when there is one, and by its primary
    // address otherwise.
    const int found = secondary[0] != '\0'
                          ? getDatapointInfoBySecAddr(block, MBUS_LIST_SEARCH, secondary, &table)
                          : getDatapointInfoByPriAddr(block, MBUS_LIST_SEARCH, primary, &table);
    if (found == RET_OK)
        addDatapointGroups(block, table);
    // Only a meter with a secondary address has its datapoint entry erased from the search list
    // here.
    if (secondary[0] != '\0')
        eraseMBusDatapointInfoBySecAddr(block, MBUS_LIST_SEARCH, secondary);
    sendRegularAnswer(block);
    // On a failed send, ret stays set and the refusal arguments stay, so the loop in replySearch
    // stops and the NACK follows.
    if (block->ret != RET_OK)
        return;
    // Empties the arguments after a successful line, so the next COUNTER line starts from an empty
    // answer.
    deleteResponseArgs(block);
    struct timespec pause
    {
        0, COUNTER_LINE_PAUSE_NS
    };
    // The pause is 100 * 1000 ns, which is 0.1 ms after each line.
    nanosleep(&pause, nullptr);
}

void replySearch(TCPIoCtrl *block)
{
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO, "Verarbeite Adressliste mit Primäradressen.\n");
    // The count is taken once, before the loop starts.
    const int count = getAddressesCountFromList(block, MBUS_LIST_SEARCH);
    for (int i = 0; i < count && block->ret == RET_OK; ++i)
        sendCounterLine(block, i);
    // The search list is released whether or not every line went out.
    eraseMBusDatapointInfo(block, MBUS_LIST_SEARCH);
    // The final response goes out only when every COUNTER line was sent.
    if (block->ret == RET_OK) {
        sendClientFinalResponse(block);
        MBUS_LOG_BLOCK(block, LogDomain::MBUS, NOTICE, "M-BUS-Suche beendet.\n");
    }
}

void forwardGetAddressList(TCPIoCtrl *block)
{
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO, "Frage Adressliste für M-Bus ab.\n");
    runJob(block, "GET_ADDRESS_LIST", 0);
    // As with the search, finding any address turns a failed job into success and drops its
    // reason.
    if (getAddressesCountFromList(block, MBUS_LIST_SEARCH) > 0) {
        block->ret = RET_OK;
        deleteResponseArgs(block);
    }
}

void replyGetAddressList(TCPIoCtrl *block)
{
    const int count = getAddressesCountFromList(block, MBUS_LIST_SEARCH);
    for (int i = 0; i < count && block->ret == RET_OK; ++i) {
        uint8_t primary = 0;
        char secondary[MBUS_SEC_ADDR_CELL_SIZE] = "";
        // An entry that cannot be read is skipped, and the answer goes on with the next one.
        if (getAddressesFromListByIndex(block, MBUS_LIST_SEARCH, i, &primary, secondary, nullptr) != 0)
            continue;
        addUnsigned(block, "<PRI_ADDR>", primary, "Primäradresse");
        addText(block, "<SEC_ADDR>", secondary, "Sekundäradresse");
    }
    sendRegularAnswer(block);
}

void forwardResetAddressList(TCPIoCtrl *block)
{
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO, "Lösche Adressliste für M-Bus.\n");
    runJob(block, "RESET_ADDRESS_LIST", 0);
}

void replyRegular(TCPIoCtrl *block)
{
    sendRegularAnswer(block);
}

void receiveMBusOnly(TCPIoCtrl *block)
{
    // SETBAUD is refused for every bus except M-Bus.
    if (block->targetBus != BusTypeMBus)
        fail(block, RET_ERROR_INV_TARGETBUS, "INVALID_TARGETBUS");
}

/* The meter's datapoint table in the permanent list, as the command addressed it; null when the
 * meter is not there or has no datapoints. */
MbusDatapointInfo *meterTable(TCPIoCtrl *block)
{
    MbusDatapointInfo *table = nullptr;
    // The lookup uses secAdr in secondary mode and primAdr in every other mode.
    const int found = block->addressMode == BusAddressModeSecondary
                          ? getDatapointInfoBySecAddr(block, MBUS_LIST_PERMANENT, block->secAdr, &table)
                          : getDatapointInfoByPriAddr(block, MBUS_LIST_PERMANENT, block->primAdr, &table);
    return found == RET_OK ? table : nullptr;
}

int meterDatapointCount(TCPIoCtrl *block)
{
    return block->addressMode == BusAddressModeSecondary
               ? getDatapointCountBySecondaryAddress(block, MBUS_LIST_PERMANENT, block->secAdr)
               : getDatapointCountByPrimaryAddress(block, MBUS_LIST_PERMANENT, block->primAdr);
}

void logMeterNotFound(TCPIoCtrl *block)
{
    if (block->addressMode == BusAddressModeSecondary)
        MBUS_LOG_BLOCK(block, LogDomain::MBUS, ERROR, "Zähler mit Sekundäradresse \"%s\" nicht gefunden.\n",
                       block->secAdr);
    else
        MBUS_LOG_BLOCK(block, LogDomain::MBUS, ERROR, "Zähler mit Primäradresse %d nicht gefunden.\n",
                       block->primAdr);
}

/* A read of a meter's datapoints: tables of earlier commands are released first, so an answer
 * can only carry what this job read. */
void readMeter(TCPIoCtrl *block, int param)
{
    eraseMBusDatapointInfo(block, MBUS_LIST_PERMANENT);
    runJob(block, "GET_DATA", param);
}

void receiveGetVals(TCPIoCtrl *block)
{
    // M-Bus and Modbus pass. An S0 bus is refused with the GETVALS fields; any other bus is
    // refused with the reason alone.
    if (block->targetBus == BusTypeMBus || block->targetBus == BusTypeModbus)
        return;
    fail(block, RET_ERROR_INV_TARGETBUS, "INVALID_TARGETBUS");
    if (block->targetBus == BusTypeS0Bus)
        addGetValsRefusal(block, "S0BUS");
}

void forwardGetValsMBus(TCPIoCtrl *block)
{
    if (block->addressMode == BusAddressModeSecondary)
        MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO, "Frage Datenpunkte ab für Sekundäradresse: \"%s\".\n",
                       block->secAdr);
    else
        MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO, "Frage Datenpunkte ab für Primäradresse: %d.\n",
                       block->primAdr);
    readMeter(block, -block->mbusParameter.param);
    // A meter that now has datapoints counts as success even after a job error, and that error's
    // reason is dropped. Without datapoints, an error keeps ret and gets the GETVALS fields.
    if (meterDatapointCount(block) > 0) {
        block->ret = RET_OK;
        deleteResponseArgs(block);
    } else if (block->ret != RET_OK) {
        addGetValsRefusal(block, "MBUS");
    }
}

/* The meter's table for a reply; a missing meter ends the command with SLAVE_NOT_FOUND (for
 * GETVALS with the refusal's fields). */
MbusDatapointInfo *tableForReply(TCPIoCtrl *block, const char *getValsBus)
{
    MbusDatapointInfo *table = meterTable(block);
    if (table)
        return table;
    logMeterNotFound(block);
    // Drops whatever the caller had already added, such as the address. The GETVALS refusal then
    // adds its own fields back.
    deleteResponseArgs(block);
    // Both primary and secondary lookups report a missing meter with RET_ERROR_INV_PRIMADDR.
    fail(block, RET_ERROR_INV_PRIMADDR, "SLAVE_NOT_FOUND");
    if (getValsBus)
        addGetValsRefusal(block, getValsBus);
    return nullptr;
}

void replyGetValsMBus(TCPIoCtrl *block)
{
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO,
                   "Datenabfrage für Zähler { Primäradresse = %d, Sekundäradresse = \"%s\" }.\n",
                   block->primAdr, block->secAdr);
    // The address goes first in the answer. If the meter turns out to be missing, tableForReply
    // deletes it again.
    addMeterAddress(block);
    const MbusDatapointInfo *table = tableForReply(block, "MBUS");
    if (!table)
        return;
    addDatapointValues(block, table);
    sendRegularAnswer(block, "MBUS");
    // The permanent list is released after every send. The arguments are deleted only when the
    // send succeeded; after a failure they hold the refusal for the NACK.
    eraseMBusDatapointInfo(block, MBUS_LIST_PERMANENT);
    if (block->ret == RET_OK)
        deleteResponseArgs(block);
}

/* The table of the unit the request went to (getModbusRequestUnitID: the unit address, the unit
 * of the address text, or 255 for an address text without one); null when it holds no values. */
ModbusDatapointInfo *unitTable(TCPIoCtrl *block)
{
    ModbusDatapointInfo *table = nullptr;
    // A failed lookup, a null table and a table of zero entries all count as no table.
    if (getDatapointInfoByUnitID(block, getModbusRequestUnitID(block), &table) != RET_OK || !table ||
        table->count <= 0)
        return nullptr;
    return table;
}

void forwardGetValsModbus(TCPIoCtrl *block)
{
    if (block->addressMode == BusAddressModePrimary) {
        MBUS_LOG_BLOCK(block, LogDomain::MODBUS, INFO, "Frage Datenpunkte ab für Modbus-Adresse: %d.\n",
                       block->primAdr);
        block->ret = sendModbusRequest(block);
    } else {
        MBUS_LOG_BLOCK(block, LogDomain::MODBUS, ERROR, "Ungültige Adressierungsart für Modbus: \"%s\".\n",
                       getBusAddressModeName(block->addressMode));
        fail(block, RET_ERROR_INV_ADDRESSTYPE, "AMBIGUOUS_ADDRESS_TYPE");
    }
    // As for M-Bus, a unit holding values turns the result into success and drops the reason;
    // otherwise an error gets the refusal fields.
    if (unitTable(block)) {
        block->ret = RET_OK;
        deleteResponseArgs(block);
    } else if (block->ret != RET_OK) {
        addGetValsRefusal(block, "MODBUS");
    }
}

void replyGetValsModbus(TCPIoCtrl *block)
{
    MBUS_LOG_BLOCK(block, LogDomain::MODBUS, INFO, "Datenabfrage für Zähler { Unit-ID (Adresse) = %d }.\n",
                   getModbusRequestUnitID(block));
    // Sets ret without adding a reason; advanceClientCommandState then sends the NACK with the
    // refusal fields.
    if (block->addressMode != BusAddressModePrimary) {
        MBUS_LOG_BLOCK(block, LogDomain::MODBUS, ERROR, "Falsche Zähleradressierungsart für Modbus %d.\n",
                       block->addressMode);
        block->ret = RET_ERROR_INV_ARG;
        addGetValsRefusal(block, "MODBUS");
        return;
    }
    addModbusAddress(block);
    const ModbusDatapointInfo *table = unitTable(block);
    if (!table) {
        MBUS_LOG_BLOCK(block, LogDomain::MODBUS, ERROR, "Zähler mit Unit-ID %d nicht gefunden.\n",
                       getModbusRequestUnitID(block));
        deleteResponseArgs(block);
        fail(block, RET_ERROR_INV_PRIMADDR, "SLAVE_NOT_FOUND");
        addGetValsRefusal(block, "MODBUS");
        return;
    }
    // Sends one <REGISTER>, <VALUE> pair per datapoint. The loop stops at the table's count, at
    // MODBUS_DATAPOINT_PLACES, or at the first failed add.
    for (int i = 0; i < table->count && i < MODBUS_DATAPOINT_PLACES && block->ret == RET_OK; ++i) {
        addUnsigned(block, "<REGISTER>", table->registerNumber[i], "Registernummer eines Datenpunkts");
        addText(block, "<VALUE>", table->value[i], "Wert eines Datenpunkts");
    }
    sendRegularAnswer(block, "MODBUS");
    eraseModbusDatapointInfo(block);
    if (block->ret == RET_OK)
        deleteResponseArgs(block);
}

void forwardSetBaud(TCPIoCtrl *block)
{
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO, "Stelle neue Baudrate %d für Primäradresse %d ein.\n",
                   block->mbusParameter.param, block->primAdr);
    runJob(block, "SET_BAUDRATE", block->mbusParameter.param);
}

void forwardTestAliveMBus(TCPIoCtrl *block)
{
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO,
                   "Teste M-BUS-Kommunikation mit Baudrate %d für Primäradresse %d.\n", block->baudrate,
                   block->primAdr);
    runJob(block, "HALLO", block->mbusParameter.param);
}

/* A meter that answers with a Modbus exception from 1 to 8 is alive. */
bool answeredWithException(TCPIoCtrl *block, int result)
{
    // A meter counts as alive only when the result is RET_ERROR_FROM_BUS with an exception code
    // from 1 to 8. Example: code 2 → alive; code 0x0B → not alive.
    const int code = block->modbusExceptionCode;
    if (result != RET_ERROR_FROM_BUS)
        return false;
    if (code >= 1 && code <= 8) {
        MBUS_LOG_BLOCK(block, LogDomain::MODBUS, NOTICE,
                       "Zähler mit Adresse %d antwortete mit Ausnahme-Code 0x%02X -> Zähler lebt!\n",
                       block->primAdr, code);
        return true;
    }
    return false;
}

void forwardTestAliveModbus(TCPIoCtrl *block)
{
    if (block->addressMode != BusAddressModePrimary) {
        fail(block, RET_ERROR_INV_ADDRESSTYPE, "AMBIGUOUS_ADDRESS_TYPE");
        return;
    }
    MBUS_LOG_BLOCK(block, LogDomain::MODBUS, INFO, "Teste Modbus-Kommunikation für Adresse %d.\n",
                   block->primAdr);
    // Two requests are tried in turn. The comm event counter request is sent only when the live
    // check neither succeeded nor drew a counted exception, and anything the first attempt added
    // is dropped before it.
    int result = sendModbusLiveCheckRequest(block);
    bool alive = result == RET_OK || answeredWithException(block, result);
    if (!alive) {
        deleteResponseArgs(block);
        result = sendModbusGetCommEventCounterRequest(block);
        alive = result == RET_OK || answeredWithException(block, result);
        if (!alive && result == RET_ERROR_FROM_BUS)
            MBUS_LOG_BLOCK(
                block, LogDomain::MODBUS, ERROR,
                "Zähler mit Adresse %d antwortete mit Ausnahme-Code 0x%02X -> Zähler ist tot oder nicht am "
                "Bus!\n",
                block->primAdr, block->modbusExceptionCode);
    }
    // Either answer proving the meter alive gives success with no leftover arguments. Otherwise
    // ret takes the result of the last request made.
    if (alive) {
        block->ret = RET_OK;
        deleteResponseArgs(block);
        return;
    }
    block->ret = result;
}

void forwardAssign(TCPIoCtrl *block)
{
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO,
                   "Versuche Primäradresse %d an Zähler mit der Sekundäradresse %s zuzuweisen.\n",
                   block->primAdr, block->secAdr);
    runJob(block, "SET_PRIMARY_ADDRESS_MANUAL", block->primAdr);
}

void forwardFreeze(TCPIoCtrl *block)
{
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO,
                   "Einfrieren der Daten für Zähler mit der Primäradresse %d.\n", block->primAdr);
    runJob(block, "FREEZE_DATA", 0);
}

void receiveTmConfig(TCPIoCtrl *block)
{
    // Every TMCONFIG starts with the sensor pass, whatever an earlier command left behind.
    block->commandPass = 0;
}

/* Two telegrams: the sensor configuration, then (in a second pass) the offset. */
bool forwardTmConfig(TCPIoCtrl *block)
{
    const bool sensor = block->commandPass == 0;
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO,
                   "T/M-Konverter %s-Konfiguration setzen für Zähler mit der Primäradresse %d.\n",
                   sensor ? "Sensor" : "Offset", block->primAdr);
    // The sensor telegram uses the parsed parameter, which is then replaced by parsedInteger for
    // the offset telegram. Returning false keeps the state, so the next call runs the offset pass.
    // If the sensor pass fails, advanceClientCommandState sends the NACK instead of repeating the
    // step.
    if (sensor) {
        runJob(block, "SND_UD_SET_SENSOR", block->mbusParameter.param);
        block->mbusParameter.param = block->parsedInteger;
        block->commandPass = 1;
        return false;
    }
    runJob(block, "SND_UD_SET_TEMP", block->mbusParameter.param);
    block->commandPass = 0;
    return true;
}

void forwardSmConfig(TCPIoCtrl *block)
{
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO,
                   "S0/M-Konverter Konfiguration setzen für Zähler mit der Primäradresse %d.\n",
                   block->primAdr);
    runJob(block, "SND_UD_RESET_FLAG", block->mbusParameter.param);
}

void forwardDizConfig(TCPIoCtrl *block)
{
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO,
                   "EMH-DIZ-Zähler Konfiguration setzen für Zähler mit der Primäradresse %d.\n",
                   block->primAdr);
    runJob(block, "SND_UD_DIZ_CONFIG", block->mbusParameter.param);
}

void forwardDatapoints(TCPIoCtrl *block)
{
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO,
                   "Verfügbare Datenpunkte lesen für Zähler mit der Primäradresse %d.\n", block->primAdr);
    readMeter(block, -block->mbusParameter.param);
}

void replyDatapoints(TCPIoCtrl *block)
{
    addMeterAddress(block);
    const MbusDatapointInfo *table = tableForReply(block, nullptr);
    if (!table)
        return;
    addDatapointGroups(block, table);
    sendRegularAnswer(block);
    eraseMBusDatapointInfo(block, MBUS_LIST_PERMANENT);
    if (block->ret == RET_OK)
        deleteResponseArgs(block);
}

void forwardDizGetClock(TCPIoCtrl *block)
{
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO,
                   "EMH-DIZ-Zähler Echtzeituhr lesen für Zähler mit der Primäradresse %d.\n", block->primAdr);
    runJob(block, "SND_UD_DIZ_GETCLOCK", block->mbusParameter.param);
    // Meter data is read only after the clock telegram succeeded, using a fixed parameter of -8.
    if (block->ret == RET_OK)
        readMeter(block, -8);
}

void replyDizGetClock(TCPIoCtrl *block)
{
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO,
                   "Zeitabfrage für Zähler { Primäradresse = %d, Sekundäradresse = \"%s\" }.\n",
                   block->primAdr, block->secAdr);
    addMeterAddress(block);
    // The counter id is sent as a signed integer.
    addSigned(block, "<CID>", block->counterId, "Zähler-ID");
    const MbusDatapointInfo *table = tableForReply(block, nullptr);
    if (!table)
        return;
    addDatapointValues(block, table);
    sendRegularAnswer(block);
    eraseMBusDatapointInfo(block, MBUS_LIST_PERMANENT);
    if (block->ret == RET_OK)
        deleteResponseArgs(block);
}

void forwardDizSetClock(TCPIoCtrl *block)
{
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO,
                   "EMH-DIZ-Zähler Echtzeituhr setzen Zähler mit der Primäradresse %d.\n", block->primAdr);
    runJob(block, "SND_UD_DIZ_SETCLOCK", block->mbusParameter.param);
}

void replyDizSetClock(TCPIoCtrl *block)
{
    addMeterAddress(block);
    addSigned(block, "<CID>", block->counterId, "Zähler-ID");
    sendRegularAnswer(block);
}

/* ---- The state machine ----------------------------------------------------------------------- */

/* A command of four states in a row: RECEIVED, FWD_TO_MBUS, WAIT_MBUS, REPLY_TO_CLIENT. Each step
 * may be absent; forwardAgain runs instead of forward for a command that forwards more than once
 * and returns true when it is done. */
struct PlainCommand
{
    // The RECEIVED state of the command. Its next three steps must be the states received + 1 to
    // received + 3, and the ranges of any two commands must not overlap, because the first entry
    // that matches wins.
    int received;
    void (*receive)(TCPIoCtrl *);
    void (*forward)(TCPIoCtrl *);
    bool (*forwardAgain)(TCPIoCtrl *);
    void (*wait)(TCPIoCtrl *);
    void (*reply)(TCPIoCtrl *);
};

// A null step is skipped, but its state still advances. Example: TEST_TRANSMIT has only a forward,
// so its wait and reply states just move on.
const PlainCommand kPlainCommands[] = {
    {CTH_ST_CMD_TEST_TRANSMIT_RECEIVED, nullptr, forwardTestTransmit, nullptr, nullptr, nullptr},
    {CTH_ST_CMD_TEST_RECEIVE_RECEIVED, nullptr, nullptr, nullptr, waitTestReceive, replyTestReceive},
    {CTH_ST_CMD_TELEGRAM_RECEIVED, nullptr, forwardTelegram, nullptr, nullptr, replyTelegram},
    {CTH_ST_CMD_SEARCH_RECEIVED, nullptr, forwardSearch, nullptr, nullptr, replySearch},
    {CTH_ST_CMD_GETADDRLIST_RECEIVED, nullptr, forwardGetAddressList, nullptr, nullptr, replyGetAddressList},
    {CTH_ST_CMD_RESETADDRLIST_RECEIVED, nullptr, forwardResetAddressList, nullptr, nullptr, replyRegular},
    {CTH_ST_CMD_SETBAUD_RECEIVED, receiveMBusOnly, forwardSetBaud, nullptr, nullptr, replyRegular},
    {CTH_ST_CMD_ASSIGN_RECEIVED, nullptr, forwardAssign, nullptr, nullptr, replyRegular},
    {CTH_ST_CMD_FREEZE_RECEIVED, nullptr, forwardFreeze, nullptr, nullptr, replyRegular},
    {CTH_ST_CMD_TMCONFIG_RECEIVED, receiveTmConfig, nullptr, forwardTmConfig, nullptr, replyRegular},
    {CTH_ST_CMD_SMCONFIG_RECEIVED, nullptr, forwardSmConfig, nullptr, nullptr, replyRegular},
    {CTH_ST_CMD_DIZCONFIG_RECEIVED, nullptr, forwardDizConfig, nullptr, nullptr, replyRegular},
    {CTH_ST_CMD_DATAPOINTS_RECEIVED, nullptr, forwardDatapoints, nullptr, nullptr, replyDatapoints},
    {CTH_ST_CMD_DIZGETCLOCK_RECEIVED, nullptr, forwardDizGetClock, nullptr, nullptr, replyDizGetClock},
    {CTH_ST_CMD_DIZSETCLOCK_RECEIVED, nullptr, forwardDizSetClock, nullptr, nullptr, replyDizSetClock},
};

/* Runs a step's work while ret is 0. */
void work(TCPIoCtrl *block, void (*step)(TCPIoCtrl *))
{
    // When the step is absent or ret is already set, nothing runs. The caller still advances, and
    // the NACK is sent there.
    if (step && block->ret == RET_OK)
        step(block);
}

bool stepPlainCommand(TCPIoCtrl *block, int state)
{
    for (const PlainCommand &command : kPlainCommands) {
        // Example: state = received + 2 gives step 2, the wait step.
        const int step = state - command.received;
        if (step < 0 || step > 3)
            continue;
        int next = state + 1;
        if (step == 0) {
            work(block, command.receive);
        } else if (step == 1 && command.forwardAgain) {
            // A forwardAgain that returns false leaves next at the same state, so the next call
            // repeats step 1. It is skipped once ret is set.
            if (block->ret == RET_OK && !command.forwardAgain(block))
                next = state;
        } else if (step == 1) {
            work(block, command.forward);
        } else if (step == 2) {
            work(block, command.wait);
        } else {
            work(block, command.reply);
            // After the reply, every command goes back to waiting for a client message.
            next = CTH_ST_WAIT_CLIENT_MESSAGE;
        }
        advanceClientCommandState(block, next);
        return true;
    }
    return false;
}

/* GETVALS and TESTALIVE branch by bus after their RECEIVED state. */
bool stepBusCommand(TCPIoCtrl *block, int state)
{
    // Any bus other than M-Bus takes the Modbus path. For a bus that is neither, ret is already
    // set by then, so advanceClientCommandState sends the NACK instead of entering that path.
    const bool mbus = block->targetBus == BusTypeMBus;
    switch (state) {
    case CTH_ST_CMD_GETVALS_RECEIVED:
        work(block, receiveGetVals);
        advanceClientCommandState(block,
                                  mbus ? CTH_ST_CMD_GETVALS_FWD_TO_MBUS : CTH_ST_CMD_GETVALS_FWD_TO_MODBUS);
        return true;
    case CTH_ST_CMD_GETVALS_FWD_TO_MBUS:
        work(block, forwardGetValsMBus);
        advanceClientCommandState(block, CTH_ST_CMD_GETVALS_WAIT_MBUS);
        return true;
    case CTH_ST_CMD_GETVALS_FWD_TO_MODBUS:
        work(block, forwardGetValsModbus);
        advanceClientCommandState(block, CTH_ST_CMD_GETVALS_WAIT_MODBUS);
        return true;
    case CTH_ST_CMD_GETVALS_WAIT_MBUS:
        advanceClientCommandState(block, CTH_ST_CMD_GETVALS_REPLY_TO_CLIENT_MBUS);
        return true;
    case CTH_ST_CMD_GETVALS_WAIT_MODBUS:
        advanceClientCommandState(block, CTH_ST_CMD_GETVALS_REPLY_TO_CLIENT_MODBUS);
        return true;
    case CTH_ST_CMD_GETVALS_REPLY_TO_CLIENT_MBUS:
        work(block, replyGetValsMBus);
        advanceClientCommandState(block, CTH_ST_WAIT_CLIENT_MESSAGE);
        return true;
    case CTH_ST_CMD_GETVALS_REPLY_TO_CLIENT_MODBUS:
        work(block, replyGetValsModbus);
        advanceClientCommandState(block, CTH_ST_WAIT_CLIENT_MESSAGE);
        return true;
    case CTH_ST_CMD_TESTALIVE_RECEIVED:
        // TESTALIVE checks the bus here itself rather than in a receive step.
        if (block->ret == RET_OK && !mbus && block->targetBus != BusTypeModbus)
            fail(block, RET_ERROR_INV_TARGETBUS, "INVALID_TARGETBUS");
        advanceClientCommandState(block, mbus ? CTH_ST_CMD_TESTALIVE_FWD_TO_MBUS
                                              : CTH_ST_CMD_TESTALIVE_FWD_TO_MODBUS);
        return true;
    case CTH_ST_CMD_TESTALIVE_FWD_TO_MBUS:
        work(block, forwardTestAliveMBus);
        advanceClientCommandState(block, CTH_ST_CMD_TESTALIVE_WAIT_MBUS);
        return true;
    case CTH_ST_CMD_TESTALIVE_FWD_TO_MODBUS:
        work(block, forwardTestAliveModbus);
        advanceClientCommandState(block, CTH_ST_CMD_TESTALIVE_WAIT_MODBUS);
        return true;
    // Both wait states do no work and lead to the shared reply state.
    case CTH_ST_CMD_TESTALIVE_WAIT_MBUS:
    case CTH_ST_CMD_TESTALIVE_WAIT_MODBUS:
        advanceClientCommandState(block, CTH_ST_CMD_TESTALIVE_REPLY_TO_CLIENT);
        return true;
    case CTH_ST_CMD_TESTALIVE_REPLY_TO_CLIENT:
        work(block, replyRegular);
        advanceClientCommandState(block, CTH_ST_WAIT_CLIENT_MESSAGE);
        return true;
    default:
        return false;
    }
}

} // namespace

void processClientCommand(TCPIoCtrl *block)
{
    // Gives a block without a thread name a fixed name, so later log lines for this block carry a
    // thread name.
    if (!block->threadName) {
        MBUS_LOG_BLOCK(block, LogDomain::CTH, WARNING, "Name des aufrufenden Threads ist unbekannt.\n");
        block->threadName = "clientCommunicationThread (assumed)";
    }
    // The state is read once, and every branch below works from that one value.
    const int state = block->threadState.load();
    if (state == CTH_ST_IDLE) {
        advanceClientCommandState(block, CTH_ST_WAIT_CLIENT_MESSAGE);
        return;
    }
    // While waiting, each call clears the abort flag and any leftover answer arguments, and the
    // state stays.
    if (state == CTH_ST_WAIT_CLIENT_MESSAGE) {
        block->abortRequested = 0;
        deleteResponseArgs(block);
        return;
    }
    // Plain commands are tried first, then GETVALS and TESTALIVE. An unknown state does nothing.
    if (!stepPlainCommand(block, state))
        stepBusCommand(block, state);
}

void advanceClientCommandState(TCPIoCtrl *block, int newState)
{
    // On success the state is set as asked, and entering WAIT_CLIENT_MESSAGE also clears the abort
    // flag.
    if (block->ret == RET_OK) {
        MBUS_LOG_BLOCK(block, LogDomain::CTH, FINE, "Status ist OK -> schalte weiter zu Thread-Status %s.\n",
                       getClientThreadStateName(newState));
        block->threadState = newState;
        if (newState == CTH_ST_WAIT_CLIENT_MESSAGE)
            block->abortRequested = 0;
        return;
    }
    MBUS_LOG_BLOCK(block, LogDomain::CTH, NOTICE,
                   "Status ist %s (%d) -> sende NACK und schalte weiter zu Thread-Status %s.\n",
                   mbusServerGetErrorTextFromInt(block->ret), block->ret,
                   getClientThreadStateName(CTH_ST_WAIT_CLIENT_MESSAGE));
    // On an error, newState is ignored. The NACK goes out with the reasons collected so far; then
    // the arguments and all datapoint tables are released, ret is cleared and the block waits for
    // the next message.
    sendClientNACKResponse(block);
    deleteResponseArgs(block);
    releaseDatapointTables(block);
    block->ret = RET_OK;
    block->threadState = CTH_ST_WAIT_CLIENT_MESSAGE;
    block->abortRequested = 0;
}

int sendMBUSTelegram(TCPIoCtrl *block, const char *busPath, int id, int baudrate, int primAdr,
                     const char *secAdr, const char *command, int param)
{
    // Returns the job's error without setting ret; runJob stores it in ret. Any error also adds
    // its reason, using the sending mapping.
    fillJob(block, busPath, id, baudrate, primAdr, secAdr, command, param);
    getMbusParameter(block);
    const int error = block->mbusParameter.error;
    if (error != RET_OK) {
        MBUS_LOG_BLOCK(block, LogDomain::MBUS, ERROR, "Fehler entdeckt: %d.\n", error);
        addReason(block, jobErrorReason(error, true));
    }
    return error;
}

int waitMBUSTelegram(TCPIoCtrl *block, const char *busPath, int id, int baudrate, int primAdr,
                     const char *secAdr, const char *command)
{
    MBUS_LOG_BLOCK(block, LogDomain::MBUS, INFO, "Warte auf Telegram von MBUS.\n");
    fillJob(block, busPath, id, baudrate, primAdr, secAdr, command, 0);
    getMbusParameter(block);
    // Unlike sendMBUSTelegram, this sets ret itself and takes its reason from the waiting mapping.
    block->ret = block->mbusParameter.error;
    if (block->ret != RET_OK) {
        MBUS_LOG_BLOCK(block, LogDomain::MBUS, ERROR, "Fehler entdeckt: %d.\n", block->ret);
        addReason(block, jobErrorReason(block->ret, false));
    }
    return block->mbusParameter.error;
}
