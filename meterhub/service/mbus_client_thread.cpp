/*
 * Runs one thread per client connection, plus an optional background thread that works on a heap
 * copy of the client's control block. The client thread loops: it reads newline-ended messages
 * from the socket and drives the command state machine with processClientCommand(). While a
 * background copy runs, the client thread stops reading, and the copy reads and answers messages
 * instead. When the copy ends, it hands its partial line and surplus bytes back to the client
 * block. waitClientMessage() parses each line on a scratch copy, so a BUSY refusal never disturbs
 * a command in progress. Socket writes, close and shutdown all take one mutex; the stop functions
 * only set flags, and the await functions join.
 */
#include "mbus_client_thread.h"

#include "mbus_alloc.h"
#include "mbus_client_command.h"
#include "mbus_client_communication.h"
#include "mbus_client_parse.h"
#include "mbus_client_response.h"
#include "mbus_config.h"
#include "mbus_control.h"
#include "mbus_log.h"
#include "mbus_server.h"
#include "modbus_client_communication.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Poll timeout of receiveBytes() in the idle and wait states, so an idle pass returns within about
// 100 ms and the loop can recheck its stop flags.
constexpr int READ_WAIT_MS = 100;
// Longest wait in writeClientSocket() for the socket to become writable again after EAGAIN; after
// it the write fails with ETIMEDOUT.
constexpr int WRITE_WAIT_MS = 5000;
/* Pause of the client thread while its background thread reads the messages. */
constexpr long BACKGROUND_PAUSE_NS = 10L * 1000 * 1000;

// Value-initialised block that clearTCPIoCtrl() assigns to reset every field in one step.
const TCPIoCtrl kEmptyBlock{};

/* Serialises writes to the client socket with its close and shutdown. */
pthread_mutex_t sSocketMutex = PTHREAD_MUTEX_INITIALIZER;

// Makes checkCommandTable() and checkResponseTable() run once per process, on the first
// startClientCommunicationThread().
pthread_once_t sTableCheckOnce = PTHREAD_ONCE_INIT;

// Indexed by thread state: the order must match the CTH_ST_ values and hold CTH_ST_COUNT entries;
// getClientThreadStateName() checks the range before indexing.
const char *const kClientStateNames[CTH_ST_COUNT] = {
    "CTH_ST_IDLE",
    "CTH_ST_TO_BE_CANCELLED",
    "CTH_ST_WAIT_CLIENT_MESSAGE",
    "CTH_ST_CMD_TEST_TRANSMIT_RECEIVED",
    "CTH_ST_CMD_TEST_TRANSMIT_FWD_TO_MBUS",
    "CTH_ST_CMD_TEST_TRANSMIT_WAIT_MBUS",
    "CTH_ST_CMD_TEST_TRANSMIT_REPLY_TO_CLIENT",
    "CTH_ST_CMD_TEST_RECEIVE_RECEIVED",
    "CTH_ST_CMD_TEST_RECEIVE_FWD_TO_MBUS",
    "CTH_ST_CMD_TEST_RECEIVE_WAIT_MBUS",
    "CTH_ST_CMD_TEST_RECEIVE_REPLY_TO_CLIENT",
    "CTH_ST_CMD_TELEGRAM_RECEIVED",
    "CTH_ST_CMD_TELEGRAM_FWD_TO_MBUS",
    "CTH_ST_CMD_TELEGRAM_WAIT_MBUS",
    "CTH_ST_CMD_TELEGRAM_REPLY_TO_CLIENT",
    "CTH_ST_CMD_SEARCH_RECEIVED",
    "CTH_ST_CMD_SEARCH_FWD_TO_MBUS",
    "CTH_ST_CMD_SEARCH_WAIT_MBUS",
    "CTH_ST_CMD_SEARCH_REPLY_TO_CLIENT",
    "CTH_ST_CMD_GETADDRLIST_RECEIVED",
    "CTH_ST_CMD_GETADDRLIST_FWD_TO_MBUS",
    "CTH_ST_CMD_GETADDRLIST_WAIT_MBUS",
    "CTH_ST_CMD_GETADDRLIST_REPLY_TO_CLIENT",
    "CTH_ST_CMD_RESETADDRLIST_RECEIVED",
    "CTH_ST_CMD_RESETADDRLIST_FWD_TO_MBUS",
    "CTH_ST_CMD_RESETADDRLIST_WAIT_MBUS",
    "CTH_ST_CMD_RESETADDRLIST_REPLY_TO_CLIENT",
    "CTH_ST_CMD_GETVALS_RECEIVED",
    "CTH_ST_CMD_GETVALS_FWD_TO_MBUS",
    "CTH_ST_CMD_GETVALS_FWD_TO_MODBUS",
    "CTH_ST_CMD_GETVALS_WAIT_MBUS",
    "CTH_ST_CMD_GETVALS_WAIT_MODBUS",
    "CTH_ST_CMD_GETVALS_REPLY_TO_CLIENT_MBUS",
    "CTH_ST_CMD_GETVALS_REPLY_TO_CLIENT_MODBUS",
    "CTH_ST_CMD_SETBAUD_RECEIVED",
    "CTH_ST_CMD_SETBAUD_FWD_TO_MBUS",
    "CTH_ST_CMD_SETBAUD_WAIT_MBUS",
    "CTH_ST_CMD_SETBAUD_REPLY_TO_CLIENT",
    "CTH_ST_CMD_TESTALIVE_RECEIVED",
    "CTH_ST_CMD_TESTALIVE_FWD_TO_MBUS",
    "CTH_ST_CMD_TESTALIVE_FWD_TO_MODBUS",
    "CTH_ST_CMD_TESTALIVE_WAIT_MBUS",
    "CTH_ST_CMD_TESTALIVE_WAIT_MODBUS",
    "CTH_ST_CMD_TESTALIVE_REPLY_TO_CLIENT",
    "CTH_ST_CMD_ASSIGN_RECEIVED",
    "CTH_ST_CMD_ASSIGN_FWD_TO_MBUS",
    "CTH_ST_CMD_ASSIGN_WAIT_MBUS",
    "CTH_ST_CMD_ASSIGN_REPLY_TO_CLIENT",
    "CTH_ST_CMD_FREEZE_RECEIVED",
    "CTH_ST_CMD_FREEZE_FWD_TO_MBUS",
    "CTH_ST_CMD_FREEZE_WAIT_MBUS",
    "CTH_ST_CMD_FREEZE_REPLY_TO_CLIENT",
    "CTH_ST_CMD_TMCONFIG_RECEIVED",
    "CTH_ST_CMD_TMCONFIG_FWD_TO_MBUS",
    "CTH_ST_CMD_TMCONFIG_WAIT_MBUS",
    "CTH_ST_CMD_TMCONFIG_REPLY_TO_CLIENT",
    "CTH_ST_CMD_SMCONFIG_RECEIVED",
    "CTH_ST_CMD_SMCONFIG_FWD_TO_MBUS",
    "CTH_ST_CMD_SMCONFIG_WAIT_MBUS",
    "CTH_ST_CMD_SMCONFIG_REPLY_TO_CLIENT",
    "CTH_ST_CMD_DIZCONFIG_RECEIVED",
    "CTH_ST_CMD_DIZCONFIG_FWD_TO_MBUS",
    "CTH_ST_CMD_DIZCONFIG_WAIT_MBUS",
    "CTH_ST_CMD_DIZCONFIG_REPLY_TO_CLIENT",
    "CTH_ST_CMD_DATAPOINTS_RECEIVED",
    "CTH_ST_CMD_DATAPOINTS_FWD_TO_MBUS",
    "CTH_ST_CMD_DATAPOINTS_WAIT_MBUS",
    "CTH_ST_CMD_DATAPOINTS_REPLY_TO_CLIENT",
    "CTH_ST_CMD_DIZGETCLOCK_RECEIVED",
    "CTH_ST_CMD_DIZGETCLOCK_FWD_TO_MBUS",
    "CTH_ST_CMD_DIZGETCLOCK_WAIT_MBUS",
    "CTH_ST_CMD_DIZGETCLOCK_REPLY_TO_CLIENT",
    "CTH_ST_CMD_DIZSETCLOCK_RECEIVED",
    "CTH_ST_CMD_DIZSETCLOCK_FWD_TO_MBUS",
    "CTH_ST_CMD_DIZSETCLOCK_WAIT_MBUS",
    "CTH_ST_CMD_DIZSETCLOCK_REPLY_TO_CLIENT",
    "CTH_ST_SEND_BUSY_REPLY_TO_CLIENT",
};

int clientIndex(const TCPIoCtrl *block)
{
    return block->clientIndex.load();
}

// Only for the "%lX" log output; the static_cast compiles only where pthread_t is an integer type.
unsigned long threadValue(pthread_t thread)
{
    return static_cast<unsigned long>(thread);
}

// pthread_once() needs a function without arguments, so both table checks are wrapped here.
void runTableChecks()
{
    checkCommandTable();
    checkResponseTable();
}

/* Starts a thread on a stack of MBUS_THREAD_STACK_SIZE bytes; 0 or the pthread error. */
int startThread(pthread_t *thread, void *(*run)(void *), void *argument)
{
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error != 0)
        return error;
    // The stack size is applied before creation; if it is refused, no thread is created and the
    // error is returned.
    error = pthread_attr_setstacksize(&attributes, MBUS_THREAD_STACK_SIZE);
    if (error == 0)
        error = pthread_create(thread, &attributes, run, argument);
    // The attributes are destroyed on every path after a successful init, whether pthread_create()
    // succeeded or not.
    pthread_attr_destroy(&attributes);
    return error;
}

// Sleeps 10 ms; a signal only shortens the pause, which the caller's loop tolerates.
void pauseBriefly()
{
    struct timespec pause
    {
        0, BACKGROUND_PAUSE_NS
    };
    nanosleep(&pause, nullptr);
}

/* ---- Scratch copy of waitClientMessage -------------------------------------------------------- */

void clearParsedCommand(TCPIoCtrl *block)
{
    // Blanks every command field of the scratch block, so the parse starts from an empty command.
    // The socket, receive buffers and thread state copied from the block stay as they are.
    block->clientEvent = nullptr;
    block->clientCommand = nullptr;
    block->clientResponse = nullptr;
    block->shortFormUsed = 0;
    block->primaryAddressing = 0;
    block->targetBus = BusTypeNone;
    block->testCommand = BusTestCommandNone;
    block->telegramType = BusTelegramTypeNone;
    block->baudrate = 0;
    block->primAdr = 0;
    block->searchFrom = 0;
    block->searchTo = 0;
    block->addressMode = BusAddressModeNone;
    memset(block->searchMask, 0, sizeof block->searchMask);
    memset(block->secAdr, 0, sizeof block->secAdr);
    memset(block->routerPrefix, 0, sizeof block->routerPrefix);
    memset(block->templateName, 0, sizeof block->templateName);
    memset(block->testString, 0, sizeof block->testString);
    block->byteCount = 0;
    memset(block->byteList, 0, sizeof block->byteList);
    block->registerCount = 0;
    memset(block->registerList, 0, sizeof block->registerList);
    block->counterId = 0;
    block->domainFlags = 0;
    block->parsedInteger = 0;
    block->parsedBool = 0;
    memset(&block->mbusParameter, 0, sizeof block->mbusParameter);
    // -1 marks that the parsed command holds no open bus handle; zero would be a valid descriptor.
    block->mbusParameter.fd = -1;
    // The scratch was copy-constructed, so these still point at the block's argument store;
    // without this, deleting the scratch's arguments would free the block's.
    block->sndMsgArgv = nullptr;
    block->sndMsgArgc = 0;
    block->sndMsgArgCapacity = 0;
}

/* What a parse may change, from the scratch block into the block; the answer arguments move. */
void copyParseResult(TCPIoCtrl *block, TCPIoCtrl *scratch)
{
    // Only fields a parse may set are copied; threadState is among them, so a parsed command moves
    // the block's state machine on.
    block->ret = scratch->ret;
    block->shortFormUsed = scratch->shortFormUsed;
    block->primaryAddressing = scratch->primaryAddressing;
    block->restartServer = scratch->restartServer;
    block->shutdownServer = scratch->shutdownServer;
    block->abortRequested = scratch->abortRequested;
    block->threadState = scratch->threadState;
    block->oldThreadState = scratch->oldThreadState;
    block->clientEvent = scratch->clientEvent;
    block->clientCommand = scratch->clientCommand;
    block->clientResponse = scratch->clientResponse;
    block->targetBus = scratch->targetBus;
    block->testCommand = scratch->testCommand;
    block->telegramType = scratch->telegramType;
    block->baudrate = scratch->baudrate;
    block->primAdr = scratch->primAdr;
    block->searchFrom = scratch->searchFrom;
    block->searchTo = scratch->searchTo;
    block->addressMode = scratch->addressMode;
    memcpy(block->searchMask, scratch->searchMask, sizeof block->searchMask);
    memcpy(block->secAdr, scratch->secAdr, sizeof block->secAdr);
    memcpy(block->routerPrefix, scratch->routerPrefix, sizeof block->routerPrefix);
    memcpy(block->templateName, scratch->templateName, sizeof block->templateName);
    memcpy(block->testString, scratch->testString, sizeof block->testString);
    block->byteCount = scratch->byteCount;
    memcpy(block->byteList, scratch->byteList, sizeof block->byteList);
    block->registerCount = scratch->registerCount;
    memcpy(block->registerList, scratch->registerList, sizeof block->registerList);
    block->counterId = scratch->counterId;
    block->domainFlags = scratch->domainFlags;
    block->parsedInteger = scratch->parsedInteger;
    block->parsedBool = scratch->parsedBool;
    block->mbusParameter = scratch->mbusParameter;
    // The block's old answer arguments are released before it takes over the scratch's store;
    // otherwise they would leak.
    deleteResponseArgs(block);
    block->sndMsgArgv = scratch->sndMsgArgv;
    block->sndMsgArgc = scratch->sndMsgArgc;
    block->sndMsgArgCapacity = scratch->sndMsgArgCapacity;
    // The scratch gives up the store, so the deleteResponseArgs() on it in parseOnScratch() frees
    // nothing a second time.
    scratch->sndMsgArgv = nullptr;
    scratch->sndMsgArgc = 0;
    scratch->sndMsgArgCapacity = 0;
}

/* Runs the parser on a scratch copy and applies its result to the block (steps 7 to 9). */
int parseOnScratch(TCPIoCtrl *block, void *memory)
{
    // Placement copy into memory the caller owns; it is destroyed explicitly below and freed by
    // waitClientMessage().
    TCPIoCtrl *scratch = new (memory) TCPIoCtrl(*block);
    clearParsedCommand(scratch);
    const int result = parseClientMessage(scratch);
    mbusServerLogD(LogDomain::TCP_COMM, FINE, "%s->%s(%d): ret nach parseClientMessage: %d\n",
                   blockThreadName(block), "waitClientMessage", clientIndex(block), result);
    // For BUSY the block stays untouched and keeps its running command. The BUSY answer is built
    // from the scratch's parsed command, and the copy's parentBlock routes the write to the right
    // socket.
    if (result == RET_ERROR_COMMAND_BUSY) {
        sendClientBUSYResponse(scratch);
    } else {
        copyParseResult(block, scratch);
        if (result == RET_OK) {
            // copyParseResult() copied the scratch's ret; it is forced to 0 here so the ACK sender
            // picks the ACK row, not the NACK row.
            block->ret = RET_OK;
            const CommandInfo *command = block->clientCommand.load();
            // Only commands with an ACK row are acknowledged; for others the ACK sender would only
            // log a warning.
            if (command && command->responseIdACK >= 0)
                sendClientACKResponse(block);
        }
    }
    // Frees arguments still in the scratch (the BUSY case); after a copy the store pointer is
    // null.
    deleteResponseArgs(scratch);
    // Explicit destructor call to pair with the placement new; the memory itself is freed by the
    // caller.
    scratch->~TCPIoCtrl();
    return result;
}

/* ---- Receiving -------------------------------------------------------------------------------- */

/* The peer has closed: the client thread closes its socket; a background copy shuts the
 * connection down for the client thread, which owns the socket. */
void handlePeerClosed(TCPIoCtrl *block)
{
    mbusServerLogD(LogDomain::TCP_CONN, INFO,
                   "%s->%s(%d): Client hat die Verbindung geschlossen. Schließe Socket %d\n",
                   blockThreadName(block), "waitClientMessage", clientIndex(block), block->newSocket.load());
    // A block with a parentBlock is a background copy, which must not close the parent's socket.
    // It shuts the connection down instead, so the client thread ends and closes the descriptor
    // itself.
    TCPIoCtrl *parent = block->parentBlock;
    if (!parent) {
        closeClientSocket(block);
        return;
    }
    shutdownClientSocket(parent);
    parent->clientConnected = 0;
    block->clientConnected = 0;
    // The copy drops its descriptor, so its next receiveBytes() returns -1 at once.
    block->newSocket = -1;
}

/* Waits for data where the state allows it and receives behind the held partial line. Returns the
 * number of new bytes (0: none), or -1 when the connection has ended. */
int receiveBytes(TCPIoCtrl *block)
{
    const int fd = block->newSocket.load();
    // A closed socket (-1) counts as an ended connection.
    if (fd < 0)
        return -1;
    // Waiting happens only in the idle and wait states; in a command state recv runs without
    // waiting, so reading new lines never delays the running command.
    if (block->threadState.load() <= CTH_ST_WAIT_CLIENT_MESSAGE) {
        struct pollfd readable
        {
            fd, POLLIN, 0
        };
        const int ready = poll(&readable, 1, READ_WAIT_MS);
        // A timeout and a poll error (EINTR too) are both treated as "no data this pass".
        if (ready <= 0) {
            mbusServerLogD(LogDomain::TCP_COMM, SUPERFINE,
                           "%s->%s(%d): Keine Daten empfangen von Socket %d, errno = %d\n",
                           blockThreadName(block), "waitClientMessage", clientIndex(block), fd,
                           ready < 0 ? errno : 0);
            return 0;
        }
    }
    // New bytes go behind the held partial line. partialLength stays below MBUS_MAX_MESSAGE_LENGTH
    // because dropOverlongLine() resets it, so space is at least 1.
    const size_t space = static_cast<size_t>(MBUS_MAX_MESSAGE_LENGTH - block->partialLength);
    const ssize_t received = recv(fd, block->rcvMsgBuffer + block->partialLength, space, MSG_DONTWAIT);
    if (received > 0)
        return static_cast<int>(received);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        mbusServerLogD(LogDomain::TCP_COMM, SUPERFINE,
                       "%s->%s(%d): Keine Daten empfangen von Socket %d, errno = %d\n",
                       blockThreadName(block), "waitClientMessage", clientIndex(block), fd, errno);
        return 0;
    }
    // recv returning 0 (an orderly close by the peer) and every other error both end the
    // connection.
    return -1;
}

/* Moves the bytes behind a line end into the surplus buffer. */
void keepSurplus(TCPIoCtrl *block, const char *bytes, int length)
{
    // Length 0 also clears any earlier surplus. Example: new bytes "A\nB" give one surplus byte
    // "B".
    block->surplusLength = length;
    if (length <= 0)
        return;
    memcpy(block->surplusBuffer, bytes, static_cast<size_t>(length));
    mbusServerLogD(
        LogDomain::TCP_COMM, FINE, "%s->%s(%d): Überzählige Daten empfangen von Socket %d, Länge = %d\n",
        blockThreadName(block), "waitClientMessage", clientIndex(block), block->newSocket.load(), length);
}

/* An over-long line: answered "NACK" and dropped up to its line end. */
void dropOverlongLine(TCPIoCtrl *block)
{
    mbusServerLogD(
        LogDomain::TCP_COMM, ERROR,
        "%s->%s(%d): FEHLER: Nachricht ohne Zeilenende ist länger als %d Bytes - wird verworfen.\n",
        blockThreadName(block), "waitClientMessage", clientIndex(block), MBUS_MAX_MESSAGE_LENGTH - 1);
    // The held bytes are dropped, and discardingLine makes frameMessage() skip everything up to
    // the next '\n'.
    block->partialLength = 0;
    block->discardingLine = 1;
    // Written directly, not through the answer builder, since no command was parsed.
    writeClientSocket(block, "NACK\n", 5);
}

/* Frames the held and new bytes: 1 when a complete message stands in rcvMsgBuffer (receiveSize),
 * else 0. */
int frameMessage(TCPIoCtrl *block, int received)
{
    // Only the new bytes are searched; the held partial bytes are known to contain no '\n'.
    char *fresh = block->rcvMsgBuffer + block->partialLength;
    char *lineEnd = static_cast<char *>(memchr(fresh, '\n', static_cast<size_t>(received)));
    // While discarding, bytes before the line end are lost; bytes behind it become surplus and are
    // framed on the next call.
    if (block->discardingLine) {
        if (lineEnd) {
            block->discardingLine = 0;
            keepSurplus(block, lineEnd + 1, static_cast<int>(fresh + received - (lineEnd + 1)));
        }
        return 0;
    }
    if (!lineEnd) {
        block->partialLength += received;
        mbusServerLogD(LogDomain::TCP_COMM, FINE,
                       "%s->%s(%d): Teilweise Daten empfangen von Socket %d, Länge = %d\n",
                       blockThreadName(block), "waitClientMessage", clientIndex(block),
                       block->newSocket.load(), block->partialLength);
        // Reaching the limit without a line end drops the line.
        if (block->partialLength >= MBUS_MAX_MESSAGE_LENGTH)
            dropOverlongLine(block);
        return 0;
    }
    // The length counts from the buffer start, so held bytes are included and the '\n' is not.
    // Example: held "GETVA" (5), new "LS\nX": lineEnd at 7, length 7, one surplus byte "X".
    const int length = static_cast<int>(lineEnd - block->rcvMsgBuffer);
    mbusServerLogD(
        LogDomain::TCP_COMM, FINE, "%s->%s(%d): Komplette Nachricht empfangen von Socket %d, Länge = %d\n",
        blockThreadName(block), "waitClientMessage", clientIndex(block), block->newSocket.load(), length);
    block->partialLength = 0;
    keepSurplus(block, lineEnd + 1, static_cast<int>(fresh + received - (lineEnd + 1)));
    // Zeroing from the '\n' on ends the message text and clears bytes left over from earlier,
    // longer messages.
    memset(block->rcvMsgBuffer + length, 0, static_cast<size_t>(MBUS_MESSAGE_BUFFER_SIZE - length));
    block->receiveSize = length;
    // Only the first line is framed; further lines stay in the surplus and come back one per call
    // through takeSurplus().
    return 1;
}

/* Takes the surplus bytes as received bytes (the partial line is empty while there are any). */
int takeSurplus(TCPIoCtrl *block)
{
    const int length = block->surplusLength;
    // partialLength is 0 here, so the surplus lands at the buffer start and is framed like freshly
    // received bytes.
    memcpy(block->rcvMsgBuffer + block->partialLength, block->surplusBuffer, static_cast<size_t>(length));
    block->surplusLength = 0;
    mbusServerLogD(LogDomain::TCP_COMM, FINE,
                   "%s->%s(%d): Überzählige Daten weitervearbeitet von Socket %d, Länge = %d\n",
                   blockThreadName(block), "waitClientMessage", clientIndex(block), block->newSocket.load(),
                   length);
    return length;
}

void replaceSeparatorAlias(TCPIoCtrl *block)
{
    // Runs only when the alias is enabled and not empty.
    if (!mbusServerUseSeparatorAlias.load() || mbusServerSeparatorAlias[0] == '\0')
        return;
    // Replaces each alias in place with MBUS_SEP; receiveSize is then recounted because the
    // replacement can change the length.
    strReplace(block->rcvMsgBuffer, mbusServerSeparatorAlias, MBUS_SEP);
    block->receiveSize = static_cast<int32_t>(strlen(block->rcvMsgBuffer));
}

/* ---- Threads ---------------------------------------------------------------------------------- */

/* Reads one message and handles its result as the client and the background thread do. Returns
 * 1 when the caller starts its next pass at once (a refused message), else 0. */
int readClientMessage(TCPIoCtrl *block, const char *logName)
{
    const int result = waitClientMessage(block);
    // BUSY was already answered in parseOnScratch(); returning 1 makes the caller read again at
    // once without processing.
    if (result == RET_ERROR_COMMAND_BUSY) {
        mbusServerLogD(LogDomain::CTH, NOTICE,
                       "%s(%d): SERVER BUSY; Status nach waitClientMessage(...): %s\n", logName,
                       clientIndex(block), mbusServerGetErrorTextFromInt(result));
        return 1;
    }
    // On an error ret is set to it only for the NACK, which carries it as the reason. No NACK is
    // sent for a lost connection, and the old ret is restored so a running command keeps its
    // status.
    if (result != RET_OK) {
        mbusServerLogD(LogDomain::CTH, ERROR, "%s(%d): FEHLER; Status nach waitClientMessage(...): %s\n",
                       logName, clientIndex(block), mbusServerGetErrorTextFromInt(result));
        const int saved = block->ret;
        block->ret = result;
        if (result != RET_ERROR_TCP_CONNECTION)
            sendClientNACKResponse(block);
        deleteResponseArgs(block);
        block->ret = saved;
        return 0;
    }
    // receiveSize is above 0 only when a line was framed and parsed; a pass without data does
    // nothing here.
    if (block->receiveSize > 0) {
        block->ret = RET_OK;
        // The bus error of the last command is reset, so it does not carry over into the new one.
        block->mbusParameter.error = RET_OK;
        handleClientCommand(block);
    }
    return 0;
}

void logStateChange(const TCPIoCtrl *block, int *lastState, const char *format)
{
    // lastState belongs to the caller, so each thread logs only its own state changes.
    const int state = block->threadState.load();
    if (state == *lastState)
        return;
    *lastState = state;
    mbusServerLogD(LogDomain::CTH, FINE, format, blockThreadName(block), clientIndex(block),
                   getClientThreadStateName(state));
}

/* Fresh lists, tables and answer arguments of a block taken into use. */
void prepareTables(TCPIoCtrl *block)
{
    // A block copy still holds the parent's store pointers; they are dropped, not freed, so the
    // copy gets its own store and never frees the parent's.
    block->sndMsgArgv = nullptr;
    block->sndMsgArgc = 0;
    block->sndMsgArgCapacity = 0;
    initMbusAddressList(block, MBUS_LIST_PERMANENT);
    initMbusAddressList(block, MBUS_LIST_SEARCH);
    initMBusDatapointInfo(block);
    initModbusDatapointInfo(block);
}

void releaseTables(TCPIoCtrl *block)
{
    eraseMBusDatapointInfo(block, MBUS_LIST_PERMANENT);
    eraseMBusDatapointInfo(block, MBUS_LIST_SEARCH);
    eraseModbusDatapointInfo(block);
    deleteResponseArgs(block);
}

bool clientLoopGoesOn(const TCPIoCtrl *block)
{
    // A command in progress always runs to its end; disconnect and the stop flags take effect only
    // in the idle and wait states.
    if (block->threadState.load() > CTH_ST_WAIT_CLIENT_MESSAGE)
        return true;
    return block->clientConnected && !block->shutdownServer && !block->restartServer && !block->stopRequested;
}

void *clientCommunicationThread(void *argument)
{
    TCPIoCtrl *block = static_cast<TCPIoCtrl *>(argument);
    // The loop starts idle with the NONE command, so processClientCommand() moves it into the wait
    // state first.
    block->ret = RET_OK;
    block->oldThreadState = -1;
    block->threadState = CTH_ST_IDLE;
    block->clientCommand = &commandTable[MSG_ID_CMD_NONE];
    prepareTables(block);
    int lastState = -1;
    while (clientLoopGoesOn(block)) {
        logStateChange(block, &lastState, "%s(%d): CLIENT-COMMUNICATION-THREAD-STATUS: %s\n");
        // In the wait and command states messages are read each pass, unless a background copy
        // runs. Then the client thread reads nothing, only pauses while waiting, and otherwise
        // keeps processing its own command.
        if (block->threadState.load() >= CTH_ST_WAIT_CLIENT_MESSAGE) {
            if (block->backgroundRuns) {
                if (block->threadState.load() == CTH_ST_WAIT_CLIENT_MESSAGE)
                    pauseBriefly();
            } else {
                // Joins a background thread that has already ended (returns at once if none is
                // pending), then reads.
                awaitClientBackgroundCommunicationThread(block);
                if (readClientMessage(block, blockThreadName(block)))
                    continue;
            }
        }
        // Advances the state machine by one step on every pass, including idle passes that skip
        // reading.
        processClientCommand(block);
    }
    mbusServerLogD(LogDomain::THREAD, INFO, "%s(%d): Thread 0x%lX regulär beendet\n", blockThreadName(block),
                   clientIndex(block), threadValue(pthread_self()));
    // The background thread is stopped and joined before the socket closes, because it writes
    // through this block's socket.
    stopClientBackgroundCommunicationThread(block);
    awaitClientBackgroundCommunicationThread(block);
    closeClientSocket(block);
    releaseTables(block);
    noteClientRequests(block);
    // Cleared last, so the block is marked free only after everything is released;
    // threadJoinPending stays set for awaitClientCommunicationThread().
    block->clientIndex = 0;
    block->threadRuns = 0;
    return nullptr;
}

bool backgroundLoopEnds(const TCPIoCtrl *copy, const TCPIoCtrl *parent)
{
    // Like the client loop, the copy finishes a running command before any stop condition is
    // checked; the conditions are read from the parent.
    if (copy->threadState.load() > CTH_ST_WAIT_CLIENT_MESSAGE)
        return false;
    return !parent->clientConnected || parent->shutdownServer || parent->restartServer ||
           parent->backgroundStopRequested;
}

/* EXIT and RESTART read in the copy take effect in the client block once its command is done. */
void passRequestsToParent(TCPIoCtrl *copy, TCPIoCtrl *parent)
{
    // Only sets the flags; the client loop acts on them in its next idle or wait pass.
    if (copy->shutdownServer)
        parent->shutdownServer = 1;
    if (copy->restartServer)
        parent->restartServer = 1;
}

void moveReceiveState(TCPIoCtrl *to, const TCPIoCtrl *from)
{
    // Only the held partial line and surplus bytes are copied; a framed message has already been
    // handled.
    memcpy(to->rcvMsgBuffer, from->rcvMsgBuffer, static_cast<size_t>(from->partialLength));
    to->partialLength = from->partialLength;
    memcpy(to->surplusBuffer, from->surplusBuffer, static_cast<size_t>(from->surplusLength));
    to->surplusLength = from->surplusLength;
    to->discardingLine = from->discardingLine;
}

void clearReceiveState(TCPIoCtrl *block)
{
    block->partialLength = 0;
    block->surplusLength = 0;
    block->discardingLine = 0;
}

void *clientBackgroundCommunicationThread(void *argument)
{
    TCPIoCtrl *copy = static_cast<TCPIoCtrl *>(argument);
    TCPIoCtrl *parent = copy->parentBlock;
    int lastParentState = -1;
    int lastCopyState = -1;
    while (!backgroundLoopEnds(copy, parent)) {
        logStateChange(parent, &lastParentState, "%s(%d): CLIENT-COMMUNICATION-THREAD-STATUS: %s\n");
        logStateChange(copy, &lastCopyState, "%s(%d): CLIENT-BACKGROUND-COMMUNICATION-THREAD-STATUS: %s\n");
        // Reading starts only once the copy has left the idle and to-be-cancelled states.
        if (copy->threadState.load() > CTH_ST_TO_BE_CANCELLED &&
            readClientMessage(copy, blockThreadName(copy)))
            continue;
        passRequestsToParent(copy, parent);
        // An abort read by the copy is handed to the client block, which owns the interrupted
        // command; the copy skips processing for this pass.
        if (copy->abortRequested) {
            parent->abortRequested = 1;
            copy->abortRequested = 0;
            continue;
        }
        processClientCommand(copy);
    }
    mbusServerLogD(LogDomain::THREAD, INFO, "%s(%d): Thread 0x%lX regulär beendet\n", blockThreadName(copy),
                   clientIndex(copy), threadValue(pthread_self()));
    releaseTables(copy);
    // Returns unprocessed bytes to the client block, so no input read by the copy is lost when the
    // client thread resumes reading.
    moveReceiveState(parent, copy);
    parent->psLocalTCPIoCtrl = nullptr;
    parent->backgroundStopRequested = 0;
    deleteTCPIoCtrlCopy(copy, __func__);
    // Cleared last: the client thread resumes reading only after the receive state is back and the
    // copy is gone.
    parent->backgroundRuns = 0;
    return nullptr;
}

TCPIoCtrl *prepareBackgroundCopy(TCPIoCtrl *block)
{
    // The copy first shares every pointer of the block; the fields below and prepareTables() give
    // it its own identity and tables.
    TCPIoCtrl *copy = newTCPIoCtrlCopy(block, "startClientBackgroundCommunicationThread");
    if (!copy)
        return nullptr;
    copy->threadName = "clientBackgroundCommunicationThread";
    copy->threadState = CTH_ST_IDLE;
    copy->oldThreadState = -1;
    // A set parentBlock makes writes go to the parent's socket and makes a peer close a shutdown
    // instead of a close.
    copy->parentBlock = block;
    copy->psLocalTCPIoCtrl = nullptr;
    copy->threadRuns = 1;
    copy->backgroundRuns = 0;
    copy->threadJoinPending = 0;
    copy->backgroundJoinPending = 0;
    copy->ret = RET_OK;
    copy->abortRequested = 0;
    copy->clientCommand = &commandTable[MSG_ID_CMD_NONE];
    // Background numbers start at 1001 above the client index, keeping them apart from client
    // thread numbers (index + 1).
    copy->backgroundThreadNum = block->clientIndex + 1001;
    prepareTables(copy);
    return copy;
}

} // namespace

void clearTCPIoCtrl(TCPIoCtrl *block)
{
    *block = kEmptyBlock;
}

TCPIoCtrl *newTCPIoCtrlCopy(const TCPIoCtrl *block, const char *function)
{
    void *memory = myAlloc(sizeof(TCPIoCtrl), "mbus_server", __LINE__, blockThreadName(block), function);
    // Null when allocation fails; otherwise a member-wise copy, whose pointers still refer to the
    // source block's data.
    return memory ? new (memory) TCPIoCtrl(*block) : nullptr;
}

void deleteTCPIoCtrlCopy(TCPIoCtrl *copy, const char *function)
{
    // A null copy is ignored; the copy's answer arguments and tables are not released here.
    if (!copy)
        return;
    copy->~TCPIoCtrl();
    myFree(copy, "mbus_server", __LINE__, "<genericThread>", function);
}

const char *getClientThreadStateName(int state)
{
    // Out-of-range states give a fixed marker instead of reading past the table.
    return state >= 0 && state < CTH_ST_COUNT ? kClientStateNames[state] : "<UNKNOWN STATE>";
}

int writeClientSocket(TCPIoCtrl *block, const char *data, size_t length)
{
    // The lock is held for the whole write, so answers from the client and background threads
    // never interleave and no close can happen mid-write; it is also held while waiting for the
    // socket.
    pthread_mutex_lock(&sSocketMutex);
    // A copy writes to its parent's socket, which the copy's own descriptor may no longer match.
    const int fd = block->parentBlock ? block->parentBlock->newSocket.load() : block->newSocket.load();
    int error = fd < 0 ? EBADF : 0;
    size_t written = 0;
    while (error == 0 && written < length) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE; MSG_DONTWAIT with the
        // poll below limits each stall to WRITE_WAIT_MS.
        const ssize_t sent = send(fd, data + written, length - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            written += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd writable
            {
                fd, POLLOUT, 0
            };
            if (poll(&writable, 1, WRITE_WAIT_MS) > 0)
                continue;
            error = ETIMEDOUT;
            break;
        }
        // send returning 0 without progress is treated as EPIPE, which ends the loop.
        error = sent < 0 ? errno : EPIPE;
    }
    pthread_mutex_unlock(&sSocketMutex);
    if (error == 0)
        return RET_OK;
    mbusServerLogD(LogDomain::TCP_COMM, ERROR, "%s->%s(%d): FEHLER(%d): Senden der Nachricht ging schief.\n",
                   blockThreadName(block), __func__, clientIndex(block), RET_ERROR_SEND_MESSAGE);
    mbusServerLogD(LogDomain::TCP_COMM, ERROR, "%s->%s(%d): errno = %d, \"%s\"\n", blockThreadName(block),
                   __func__, clientIndex(block), error, strerror(error));
    return RET_ERROR_SEND_MESSAGE;
}

int closeClientSocket(TCPIoCtrl *block)
{
    pthread_mutex_lock(&sSocketMutex);
    // exchange() takes the descriptor and leaves -1 in one step, so it is closed at most once; the
    // result is 1 only when one was closed.
    const int fd = block->newSocket.exchange(-1);
    if (fd >= 0)
        close(fd);
    block->clientConnected = 0;
    pthread_mutex_unlock(&sSocketMutex);
    return fd >= 0 ? 1 : 0;
}

void shutdownClientSocket(TCPIoCtrl *block)
{
    pthread_mutex_lock(&sSocketMutex);
    const int fd = block->newSocket.load();
    // Shutdown leaves the descriptor open, so only the owning thread closes it; any blocked reads
    // and writes end.
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
    pthread_mutex_unlock(&sSocketMutex);
}

int waitClientMessage(TCPIoCtrl *block)
{
    // Reset first: the caller treats receiveSize 0 as "no message", whatever the result.
    block->receiveSize = 0;
    if (!block->threadName) {
        mbusServerLogD(LogDomain::TCP_COMM, WARNING,
                       "%s->%s(%d): Name des aufrufenden Threads ist unbekannt.\n", blockThreadName(block),
                       __func__, clientIndex(block));
        block->threadName = "clientCommunicationThread (assumed)";
    }
    // Scratch memory is allocated on every pass. On failure the pass returns 0 with ret set and no
    // message, so the caller goes on without handling input.
    void *scratch = myAlloc(sizeof(TCPIoCtrl), "mbus_server", __LINE__, blockThreadName(block), __func__);
    if (!scratch) {
        mbusServerLogD(LogDomain::TCP_COMM, ERROR, "%s->%s(%d): Ungenügend Speicher für psLocalTCPIoCtrl.\n",
                       blockThreadName(block), __func__, clientIndex(block));
        block->ret = RET_ERROR_INSUFFICIENT_MEM;
        return RET_OK;
    }
    int result = RET_OK;
    // Surplus lines are served before the socket is read again, so lines already received keep
    // their order and no recv call is made for them.
    const int received = block->surplusLength > 0 ? takeSurplus(block) : receiveBytes(block);
    if (received < 0) {
        handlePeerClosed(block);
        result = RET_ERROR_TCP_CONNECTION;
    } else if (received > 0 && frameMessage(block, received)) {
        replaceSeparatorAlias(block);
        mbusServerLogD(LogDomain::TCP_COMM, INFO, "%s->%s(%d): Nachricht mit Länge %d empfangen: \"%s\"\n",
                       blockThreadName(block), __func__, clientIndex(block), block->receiveSize,
                       block->rcvMsgBuffer);
        result = parseOnScratch(block, scratch);
    }
    myFree(scratch, "mbus_server", __LINE__, blockThreadName(block), __func__);
    return result;
}

int startClientCommunicationThread(TCPIoCtrl *block)
{
    // Checks the command and response tables once before any client thread can use them.
    pthread_once(&sTableCheckOnce, runTableChecks);
    if (block->threadRuns) {
        mbusServerLogD(LogDomain::THREAD, ERROR,
                       "%s->%s(%d): FEHLER(%d) kann Client-Thread nicht beenden - Abbruch...\n",
                       blockThreadName(block), __func__, clientIndex(block), RET_ERROR_THREAD_RUNNING);
        return RET_ERROR_THREAD_RUNNING;
    }
    // Joins a previous thread of this block that has ended, so its resources are freed before the
    // block is reused.
    awaitClientCommunicationThread(block);
    block->threadNum = block->clientIndex + 1;
    block->stopRequested = 0;
    // Set before the thread starts so the block counts as running at once; reset if creation
    // fails.
    block->threadRuns = 1;
    pthread_t thread;
    const int error = startThread(&thread, clientCommunicationThread, block);
    if (error != 0) {
        block->threadRuns = 0;
        mbusServerLogD(LogDomain::THREAD, ERROR,
                       "%s->%s(%d): FEHLER(%d) kann Thread nicht erzeugen - Abbruch...\n",
                       blockThreadName(block), __func__, clientIndex(block), error);
        return RET_ERROR;
    }
    block->threadId = thread;
    block->threadJoinPending = 1;
    mbusServerLogD(LogDomain::THREAD, INFO, "%s->%s(%d): Thread 0x%lX wurde gestartet.\n",
                   blockThreadName(block), __func__, clientIndex(block), threadValue(thread));
    return RET_OK;
}

void stopClientCommunicationThread(TCPIoCtrl *block)
{
    if (!block->threadRuns) {
        mbusServerLogD(LogDomain::THREAD, WARNING,
                       "%s->%s(%d): Client-Thread läuft nicht - nichts zu tun...\n", blockThreadName(block),
                       __func__, clientIndex(block));
        return;
    }
    // Only flags are set; the threads end at their next check in an idle or wait state, and the
    // await functions join them.
    if (block->backgroundRuns)
        stopClientBackgroundCommunicationThread(block);
    mbusServerLogD(LogDomain::THREAD, INFO, "%s->%s(%d): Beendigung von Thread 0x%lX wurde angefordert.\n",
                   blockThreadName(block), __func__, clientIndex(block), threadValue(block->threadId));
    block->stopRequested = 1;
}

void awaitClientCommunicationThread(TCPIoCtrl *block)
{
    if (!block->threadJoinPending)
        return;
    // Blocks until the client thread has ended; threadJoinPending keeps one join per started
    // thread.
    pthread_join(block->threadId, nullptr);
    block->threadJoinPending = 0;
}

int startClientBackgroundCommunicationThread(TCPIoCtrl *block)
{
    // A running background thread is not an error; the call returns 0.
    if (block->backgroundRuns) {
        mbusServerLogD(LogDomain::THREAD, WARNING,
                       "%s->%s(%d): Client-Hintergrund-Kommunikations-Thread 0x%lX läuft bereits...\n",
                       blockThreadName(block), __func__, clientIndex(block),
                       threadValue(block->backgroundThreadId));
        return RET_OK;
    }
    awaitClientBackgroundCommunicationThread(block);
    TCPIoCtrl *copy = prepareBackgroundCopy(block);
    if (!copy) {
        mbusServerLogD(LogDomain::THREAD, ERROR, "%s->%s(%d): Ungenügend Speicher für psLocalTCPIoCtrl.\n",
                       blockThreadName(block), __func__, clientIndex(block));
        return RET_ERROR_INSUFFICIENT_MEM;
    }
    // The copy took the partial line and surplus from the block, so the block drops its own to
    // avoid processing them twice.
    clearReceiveState(block);
    block->backgroundThreadNum = copy->backgroundThreadNum;
    block->backgroundStopRequested = 0;
    block->psLocalTCPIoCtrl = copy;
    // Set before the thread starts, so the client thread stops reading immediately.
    block->backgroundRuns = 1;
    pthread_t thread;
    const int error = startThread(&thread, clientBackgroundCommunicationThread, copy);
    if (error != 0) {
        mbusServerLogD(LogDomain::THREAD, ERROR,
                       "%s->%s(%d): FEHLER(%d) kann Thread nicht erzeugen - Abbruch...\n",
                       blockThreadName(block), __func__, clientIndex(block), error);
        // On failure the receive state goes back to the block, and the copy is deleted without
        // running.
        moveReceiveState(block, copy);
        block->psLocalTCPIoCtrl = nullptr;
        block->backgroundRuns = 0;
        deleteTCPIoCtrlCopy(copy, __func__);
        return RET_ERROR;
    }
    block->backgroundThreadId = thread;
    block->backgroundJoinPending = 1;
    mbusServerLogD(LogDomain::THREAD, INFO, "%s->%s(%d): Thread 0x%lX wurde gestartet.\n",
                   blockThreadName(block), __func__, clientIndex(block), threadValue(thread));
    return RET_OK;
}

void stopClientBackgroundCommunicationThread(TCPIoCtrl *block)
{
    if (!block->backgroundRuns) {
        mbusServerLogD(LogDomain::THREAD, FINE,
                       "%s->%s(%d): Client-Hintergrund-Thread läuft nicht - nichts zu tun...\n",
                       blockThreadName(block), __func__, clientIndex(block));
        return;
    }
    mbusServerLogD(LogDomain::THREAD, INFO, "%s->%s(%d): Beendigung von Thread 0x%lX wurde angefordert.\n",
                   blockThreadName(block), __func__, clientIndex(block),
                   threadValue(block->backgroundThreadId));
    // The copy sees the flag only in its idle or wait states, so a running command completes
    // first.
    block->backgroundStopRequested = 1;
}

void awaitClientBackgroundCommunicationThread(TCPIoCtrl *block)
{
    if (!block->backgroundJoinPending)
        return;
    // Joins the ended background thread; this returns only after it has handed its receive state
    // back.
    pthread_join(block->backgroundThreadId, nullptr);
    block->backgroundJoinPending = 0;
}
