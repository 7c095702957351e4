/*
 * Runs a local TCP server for the client protocol on two threads. The server main thread steps
 * through a state machine: it starts the server thread, watches for the EXIT and RESTART requests
 * that noteClientRequests records, waits until the client thread has ended, and then either starts
 * over from IDLE or exits. The server thread opens a listening socket on the loopback address in
 * tmpIoCtrl and polls it every 100 ms. Each accepted connection is copied into the single client
 * block and served by a client communication thread; a connection that arrives while that block is
 * in use is closed at once. On a request the server thread stops the client, closes both sockets,
 * erases the tables and sets threadRuns to 0, which the main thread waits for before it joins the
 * server thread.
 */
#include "mbus_server.h"

#include "mbus_client_thread.h"
#include "mbus_control.h"
#include "mbus_log.h"
#include "mbus_server_p.h"
#include "modbus_client_communication.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Serves as both the poll timeout and the sleep of sleepPollInterval. It must stay below 1000,
// because sleepPollInterval puts the whole interval into tv_nsec with tv_sec 0.
constexpr int POLL_INTERVAL_MS = 100;
// The listener binds only to the loopback address, so only processes on the same host can connect.
constexpr const char *kListenAddress = "127.0.0.1";

/* The server thread's control record. threadRuns is written by the server main thread (start)
 * and the server thread (end); the thread id only by the server main thread. */
struct ServerCtrl
{
    // The main thread sets this to 1 before pthread_create, and the server thread sets it to 0 as
    // its very last step; the main thread polls it to learn that the thread has ended.
    AtomicField<int32_t> threadRuns;
    // The server thread stores its current STH_ST_ state here on every loop pass and once more on
    // exit.
    AtomicField<int32_t> state;
    // Holds the last server-thread state that was logged; resetServerCtrl sets it to -1, so the
    // first state is always logged.
    AtomicField<int32_t> oldState;
    pthread_t threadId;
    // Is 1 from a successful pthread_create until joinServerThread has joined that thread; it
    // prevents a second join or a join of a thread that was never created.
    int32_t threadJoinPending;
    // Is set to 1 on each start and is used only in the log line.
    int32_t threadNum;
};

// Its address is the argument passed to serverThread.
ServerCtrl sServerCtrl;

/* EXIT and RESTART requests of the client, kept until the server main thread has acted. */
std::atomic<int> sShutdownRequested{0};
// Both flags are set only by noteClientRequests and cleared only by clearServerRequests on the
// restart path; a shutdown request is never cleared, because that path ends in EXIT.
std::atomic<int> sRestartRequested{0};

/* psTCPIoCtrl: the one client block; tmpIoCtrl: the server thread's own block, which holds the
 * listening socket and receives each new connection before it is handed over. */
TCPIoCtrl sClientBlock;
TCPIoCtrl sTmpIoCtrl;

// Starts at -1, which noClientsConnected never returns (it returns 0 or 1), so the first call
// always logs the connection count.
std::atomic<int> sLastOpenConnections{-1};

// Is indexed by the state value itself, so the order must follow the enum, with SERVER_ST_IDLE at
// index 0; the same holds for the thread-state table below.
const char *const kServerStateNames[] = {
    "SERVER_ST_IDLE",
    "SERVER_ST_RUNNING",
    "SERVER_ST_QUIT",
    "SERVER_ST_RESTART_PENDING",
    "SERVER_ST_SHUTDOWN_PENDING",
    "SERVER_ST_RESTART",
    "SERVER_ST_SHUTDOWN",
    "SERVER_ST_EXIT",
};

const char *const kServerThreadStateNames[] = {
    "STH_ST_IDLE", "STH_ST_OPEN_SOCKET", "STH_ST_WAIT_CONNECTION_REQ", "STH_ST_CLOSE_CONNECTIONS",
    "STH_ST_EXIT",
};

const char *serverStateName(int state)
{
    // Any value outside the enum, such as the -1 that oldState is reset to, yields "<UNKNOWN
    // STATE>".
    return state >= SERVER_ST_IDLE && state <= SERVER_ST_EXIT ? kServerStateNames[state] : "<UNKNOWN STATE>";
}

const char *serverThreadStateName(int state)
{
    return state >= STH_ST_IDLE && state <= STH_ST_EXIT ? kServerThreadStateNames[state] : "<UNKNOWN STATE>";
}

unsigned long threadValue(pthread_t thread)
{
    // The thread id is converted only so it can be printed with %lX.
    return static_cast<unsigned long>(thread);
}

void sleepPollInterval()
{
    struct timespec pause
    {
        0, POLL_INTERVAL_MS * 1000L * 1000L
    };
    // 100 * 1000 * 1000 = 100,000,000 ns, i.e. 0.1 s. With a null remainder, a sleep that a signal
    // interrupts ends early and is not resumed.
    nanosleep(&pause, nullptr);
}

void logSocketError(const TCPIoCtrl *block, const char *function)
{
    // errno is saved before mbusServerLogD runs, because the logging call may change it.
    const int error = errno;
    mbusServerLogD(LogDomain::TCP_CONN, ERROR, "%s->%s(%d): errno = %d, \"%s\"\n", blockThreadName(block),
                   function, block->clientIndex.load(), error, strerror(error));
}

// Leaves threadId alone. The main thread calls this before the first start and, after a join, on
// restart or on an unknown state.
void resetServerCtrl()
{
    sServerCtrl.threadRuns = 0;
    sServerCtrl.state = STH_ST_IDLE;
    sServerCtrl.oldState = -1;
    sServerCtrl.threadJoinPending = 0;
    sServerCtrl.threadNum = 0;
}

/* ---- Server thread ---------------------------------------------------------------------------- */

bool requestPending()
{
    // Each pending function logs at FINE every time it sees its flag, so every check made while a
    // request is pending writes a line.
    return serverShutdownPending() || serverRestartPending();
}

/* Waits up to one poll interval for a connection request on the listening socket. */
void waitForConnectionRequest()
{
    // Without a listening socket the thread sleeps instead of polling, so the loop keeps its 100
    // ms pace.
    if (sTmpIoCtrl.createSocket < 0) {
        sleepPollInterval();
        return;
    }
    struct pollfd readable
    {
        sTmpIoCtrl.createSocket, POLLIN, 0
    };
    // The result of poll is ignored: the accept that follows is non-blocking, so a timeout only
    // leads to the no-connection path.
    poll(&readable, 1, POLL_INTERVAL_MS);
}

/* Hands the new connection of tmpIoCtrl to the free client block and starts its thread. */
void serveNewClient()
{
    awaitClientCommunicationThread(&sClientBlock);
    // Index 1 is given to tmpIoCtrl before the copy, so the client block receives it;
    // noClientsConnected counts clientIndex > 0 as in use.
    sTmpIoCtrl.clientIndex = 1;
    mbusServerLogD(LogDomain::STH, FINE, "%s: initialisiere interne Adress- und Datenpunkt-Tabellen.\n",
                   "serverThread");
    // The address and datapoint tables are initialised in tmpIoCtrl, so the copy below hands them
    // over to the client block.
    initMbusAddressList(&sTmpIoCtrl, MBUS_LIST_PERMANENT);
    initMbusAddressList(&sTmpIoCtrl, MBUS_LIST_SEARCH);
    initMBusDatapointInfo(&sTmpIoCtrl);
    initModbusDatapointInfo(&sTmpIoCtrl);
    sClientBlock = sTmpIoCtrl;
    // After the copy the listener must belong only to tmpIoCtrl and the connection socket only to
    // the client block. tmpIoCtrl is then reset so it can accept the next connection without
    // touching the client's socket.
    sClientBlock.createSocket = -1;
    sTmpIoCtrl.newSocket = -1;
    sTmpIoCtrl.clientConnected = 0;
    sTmpIoCtrl.clientIndex = 0;
    mbusServerLogD(LogDomain::STH, INFO, "%s: Starte Kommunikations-Thread für Client %d.\n", "serverThread",
                   sClientBlock.clientIndex.load());
    // If the thread fails to start, the connection is closed and the block cleared, so the block
    // counts as free again.
    if (startClientCommunicationThread(&sClientBlock) != RET_OK) {
        mbusServerLogD(
            LogDomain::STH, ERROR,
            "%s: FEHLER: konnte Client-Kommunikations-Thread nicht starten - Verbindung wird geschlossen.\n",
            "serverThread");
        closeTCPConnectionSocket(&sClientBlock);
        clearTCPIoCtrl(&sClientBlock);
    }
    // Only refreshes the once-only log of open connections; the return value is not used.
    noClientsConnected();
}

void waitConnectionPass(int *state, int *lastHadConnection)
{
    // A request ends the server thread before it accepts anything more.
    if (requestPending()) {
        *state = STH_ST_CLOSE_CONNECTIONS;
        return;
    }
    waitForConnectionRequest();
    // This returns an error only when the listener is missing; an empty accept also returns
    // RET_OK, so newSocket decides below.
    if (waitTCPSocketClientConnection(&sTmpIoCtrl) != RET_OK)
        mbusServerLogD(LogDomain::STH, ERROR,
                       "%s: FEHLER: die Verarbeitung von Client-Verbindungs anfragen ging schief.\n",
                       "serverThread");
    const int hasConnection = sTmpIoCtrl.newSocket.load() >= 0 ? 1 : 0;
    if (!hasConnection) {
        // lastHadConnection starts at -1, so the first empty pass after a start logs. After that
        // only the first empty pass following a connection logs, e.g. -1 logs, then 0 stays
        // silent, and 1 followed by an empty pass logs again.
        if (*lastHadConnection != 0) {
            mbusServerLogD(LogDomain::STH, FINE, "%s: Es kam keine Client-Verbindung zustande.\n",
                           "serverThread");
            mbusServerLogD(
                LogDomain::STH, FINE,
                "%s: HINWEIS: diese Nachricht erscheint nur einmalig - bis sich eine Änderung ergibt.\n",
                "serverThread");
        }
        *lastHadConnection = 0;
        return;
    }
    *lastHadConnection = 1;
    // With only one client block, a new connection that finds the block still in use is refused by
    // closing its socket.
    if (noClientsConnected() == 1) {
        mbusServerLogD(
            LogDomain::STH | LogDomain::TCP_CONN, WARNING,
            "%s: WARNUNG: die max. Zahl Client-Verbindungen erreicht - Anfragen werden ignoriert.\n",
            "serverThread");
        closeTCPConnectionSocket(&sTmpIoCtrl);
        return;
    }
    /* A client thread records its EXIT or RESTART before its block becomes free: a connection
     * that finds the block free while a request is pending is not served by this server. */
    if (requestPending()) {
        closeTCPConnectionSocket(&sTmpIoCtrl);
        *state = STH_ST_CLOSE_CONNECTIONS;
        return;
    }
    serveNewClient();
}

void closeConnections()
{
    // Captured before the stop and the wait below, so the final clear depends on whether a client
    // thread had run or was still waiting to be joined when closing began.
    const bool clientRan = sClientBlock.threadRuns.load() != 0 || sClientBlock.threadJoinPending != 0;
    if (sClientBlock.threadRuns) {
        mbusServerLogD(LogDomain::STH, INFO, "%s: Halte Kommunikationsthread 0x%lX für Client %d an...\n",
                       "serverThread", threadValue(sClientBlock.threadId), sClientBlock.clientIndex.load());
        // The thread is stopped and its socket shut down before it is awaited, so the wait below
        // does not start while the thread is still serving its connection.
        stopClientCommunicationThread(&sClientBlock);
        shutdownClientSocket(&sClientBlock);
    }
    awaitClientCommunicationThread(&sClientBlock);
    if (sClientBlock.newSocket.load() >= 0) {
        mbusServerLogD(LogDomain::STH, INFO, "%s: Schliesse Socket-Verbindung für Client %d an...\n",
                       "serverThread", sClientBlock.clientIndex.load());
        closeTCPConnectionSocket(&sClientBlock);
    }
    // The listener is closed after the client has been dealt with, and the tables are erased after
    // that; the erase happens whether or not a client had run.
    closeTCPListenerSocket(&sTmpIoCtrl);
    eraseMBusDatapointInfo(&sClientBlock, MBUS_LIST_PERMANENT);
    eraseMBusDatapointInfo(&sClientBlock, MBUS_LIST_SEARCH);
    eraseModbusDatapointInfo(&sClientBlock);
    if (clientRan)
        clearTCPIoCtrl(&sClientBlock);
}

void *serverThread(void *argument)
{
    ServerCtrl *control = static_cast<ServerCtrl *>(argument);
    clearTCPIoCtrl(&sClientBlock);
    int state = STH_ST_IDLE;
    int lastHadConnection = -1;
    // States up to STH_ST_CLOSE_CONNECTIONS loop. STH_ST_CLOSE_CONNECTIONS always moves to
    // STH_ST_EXIT, so every exit runs closeConnections once.
    while (state <= STH_ST_CLOSE_CONNECTIONS) {
        if (state != control->oldState.load()) {
            control->oldState = state;
            mbusServerLogD(LogDomain::STH, FINE, "%s: SERVER-THREAD-STATUS: %s\n", __func__,
                           serverThreadStateName(state));
        }
        control->state = state;
        switch (state) {
        case STH_ST_IDLE:
            // The cleared client block gets its thread name and becomes the template for
            // tmpIoCtrl. The name then travels back into each client block through the copy in
            // serveNewClient.
            sClientBlock.threadName = "clientCommunicationThread";
            sTmpIoCtrl = sClientBlock;
            state = STH_ST_OPEN_SOCKET;
            break;
        case STH_ST_OPEN_SOCKET:
            // A failed open is retried every 100 ms, and a request still ends the thread even
            // while no listener exists.
            if (requestPending()) {
                state = STH_ST_CLOSE_CONNECTIONS;
            } else if (openTCPListenerSocket(&sTmpIoCtrl) != RET_OK) {
                mbusServerLogD(LogDomain::STH, ERROR,
                               "%s: FEHLER: konnte TCP-Listener Socket nicht öffnen...\n", __func__);
                sleepPollInterval();
            } else {
                state = STH_ST_WAIT_CONNECTION_REQ;
            }
            break;
        case STH_ST_WAIT_CONNECTION_REQ:
            waitConnectionPass(&state, &lastHadConnection);
            break;
        case STH_ST_CLOSE_CONNECTIONS:
            closeConnections();
            state = STH_ST_EXIT;
            break;
        default:
            mbusServerLogD(LogDomain::STH, ERROR,
                           "%s: unbekannter Server-Status %d => NEUER SERVER-THREAD-STATUS: %s.\n", __func__,
                           state, serverThreadStateName(STH_ST_CLOSE_CONNECTIONS));
            // An unknown state still passes through closeConnections, so the sockets are closed
            // before the thread ends.
            state = STH_ST_CLOSE_CONNECTIONS;
            break;
        }
    }
    control->state = state;
    // This must remain the last write, after closeConnections: once the main thread sees 0 it
    // joins the thread and may reset the control record.
    control->threadRuns = 0;
    return nullptr;
}

/* ---- Server main thread ----------------------------------------------------------------------- */

void joinServerThread()
{
    if (!sServerCtrl.threadJoinPending)
        return;
    pthread_join(sServerCtrl.threadId, nullptr);
    sServerCtrl.threadJoinPending = 0;
}

// Returns 0 or the pthread error code. A failure to set MBUS_THREAD_STACK_SIZE skips the create
// and returns that error, and the attributes are destroyed on every path after a successful init.
int startThreadWithStack(pthread_t *thread, void *(*run)(void *), void *argument, const char *function)
{
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error != 0) {
        mbusServerLogD(LogDomain::THREAD, ERROR,
                       "%s: FEHLER: %d kann Thread-Attribute nicht initialisieren - Abbruch...\n", function,
                       error);
        return error;
    }
    mbusServerLogD(LogDomain::THREAD, FINE, "%s: Setze Stackgröße für Thread auf %d Bytes.\n", function,
                   static_cast<int>(MBUS_THREAD_STACK_SIZE));
    error = pthread_attr_setstacksize(&attributes, MBUS_THREAD_STACK_SIZE);
    if (error != 0) {
        mbusServerLogD(LogDomain::THREAD, ERROR,
                       "%s: FEHLER: %d kann Stackgröße für Thread nicht setzen - Abbruch...\n", function,
                       error);
    } else {
        error = pthread_create(thread, &attributes, run, argument);
        if (error != 0)
            mbusServerLogD(LogDomain::THREAD, ERROR,
                           "%s: FEHLER: %d kann Thread nicht starten - Abbruch...\n", function, error);
    }
    pthread_attr_destroy(&attributes);
    return error;
}

/* Starts the server thread; a thread that failed to start is tried again on the next poll. */
void startServerThread()
{
    // A server thread that has ended is joined before its id in the control record is overwritten.
    joinServerThread();
    mbusServerLogD(LogDomain::THREAD, INFO, "%s: Starte Server-Thread - &sServerCtrl = 0x%lX\n",
                   "mbusServerMainThread",
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&sServerCtrl)));
    sServerCtrl.threadNum = 1;
    // threadRuns is set before the thread exists. If it were set after, a thread that ended
    // quickly would write its 0 first and then be overwritten by 1, so the main thread would wait
    // for it forever.
    sServerCtrl.threadRuns = 1;
    pthread_t thread;
    if (startThreadWithStack(&thread, serverThread, &sServerCtrl, "mbusServerMainThread") != 0) {
        sServerCtrl.threadRuns = 0;
        return;
    }
    sServerCtrl.threadId = thread;
    // Only a created thread is marked for joining; after a failed create, threadRuns falls back to
    // 0 and nothing is joined.
    sServerCtrl.threadJoinPending = 1;
    mbusServerLogD(LogDomain::THREAD, INFO, "%s: Thread(%d) 0x%lX wurde gestartet.\n", "mbusServerMainThread",
                   sServerCtrl.threadNum, threadValue(thread));
}

int waitForClients(int nextState)
{
    // Only the client block's threadRuns counts here. While it is set, the step sleeps one
    // interval and returns -1, meaning stay in the current state.
    if (!clientsConnected())
        return nextState;
    mbusServerLogD(LogDomain::THREAD, FINE, "%s: warte darauf, dass alle Clients die Verbindung beenden...\n",
                   "mbusServerMainThread");
    sleepPollInterval();
    return -1;
}

/* One step of the server main thread; returns the next state. */
int serverMainStep(int state)
{
    switch (state) {
    // The machine moves to RUNNING even if the start failed, because RUNNING starts the thread
    // again whenever threadRuns is 0.
    case SERVER_ST_IDLE:
        clearTCPIoCtrl(&sClientBlock);
        startServerThread();
        return SERVER_ST_RUNNING;
    case SERVER_ST_RUNNING:
        // Restart wins when both requests are pending.
        if (serverRestartPending())
            return SERVER_ST_RESTART_PENDING;
        if (serverShutdownPending())
            return SERVER_ST_SHUTDOWN_PENDING;
        // A server thread that ended without a request, or never started, is started again here.
        if (!sServerCtrl.threadRuns)
            startServerThread();
        sleepPollInterval();
        return state;
    // The server thread sees the same request and shuts the client down itself; this state only
    // waits for the client thread to end.
    case SERVER_ST_RESTART_PENDING: {
        const int next = waitForClients(SERVER_ST_RESTART);
        return next < 0 ? state : next;
    }
    case SERVER_ST_SHUTDOWN_PENDING: {
        const int next = waitForClients(SERVER_ST_SHUTDOWN);
        return next < 0 ? state : next;
    }
    case SERVER_ST_RESTART:
    case SERVER_ST_SHUTDOWN:
        // Waits for the server thread's final threadRuns write before it is joined.
        if (sServerCtrl.threadRuns) {
            sleepPollInterval();
            return state;
        }
        joinServerThread();
        if (state == SERVER_ST_SHUTDOWN)
            return SERVER_ST_EXIT;
        resetServerCtrl();
        // Requests must be cleared before IDLE starts a new server thread; otherwise the new
        // thread would see the old request and close at once.
        clearServerRequests();
        return SERVER_ST_IDLE;
    default:
        mbusServerLogD(LogDomain::THREAD, ERROR,
                       "%s: FEHLER: unbekannter Server-Status %d => NEUER SERVER-STATUS: %s.\n",
                       "mbusServerMainThread", state, serverStateName(SERVER_ST_IDLE));
        // An unknown state joins any finished thread and restarts from IDLE.
        joinServerThread();
        resetServerCtrl();
        return SERVER_ST_IDLE;
    }
}

void *mbusServerMainThread(void *)
{
    resetServerCtrl();
    int state = SERVER_ST_IDLE;
    int oldState = -1;
    // Only SERVER_ST_SHUTDOWN leads to SERVER_ST_EXIT; the log file is closed after the loop ends.
    while (state < SERVER_ST_EXIT) {
        if (state != oldState) {
            mbusServerLogD(LogDomain::THREAD, INFO, "%s: NEUER SERVER-STATUS: %s\n", __func__,
                           serverStateName(state));
            oldState = state;
        }
        state = serverMainStep(state);
    }
    mbusServerLogD(LogDomain::THREAD, INFO, "%s: NEUER SERVER-STATUS: %s.\n", __func__,
                   serverStateName(state));
    mbusServerLogD(LogDomain::THREAD, INFO, "%s: Verlasse mbusServerMainThread.\n", __func__);
    mbusServerCloseLogFile();
    return nullptr;
}

} // namespace

// Returns 0 with the id stored in *threadId when one is given, or -1 when the thread could not be
// started. The log file, if one is configured, is opened before the thread starts and closed by
// the thread when it exits.
int startServerMainThread(pthread_t *threadId)
{
    if (mbusServerLogToFile.load())
        mbusServerOpenLogFile();
    pthread_t thread;
    if (startThreadWithStack(&thread, mbusServerMainThread, nullptr, __func__) != 0)
        return -1;
    if (threadId)
        *threadId = thread;
    mbusServerLogD(LogDomain::THREAD, INFO, "%s: Thread 0x%lX wurde gestartet.\n", __func__,
                   threadValue(thread));
    return 0;
}

int serverShutdownPending(void)
{
    if (!sShutdownRequested.load())
        return 0;
    // The client index is always logged as 1, because there is only one client block.
    mbusServerLogD(LogDomain::THREAD, FINE, "%s: Shutdown wurde von Client %d angefordert.\n", __func__, 1);
    return 1;
}

int serverRestartPending(void)
{
    if (!sRestartRequested.load())
        return 0;
    mbusServerLogD(LogDomain::THREAD, FINE, "%s: Neustart wurde von Client %d angefordert.\n", __func__, 1);
    return 1;
}

// Each flag is only ever set here, to 1, so a later block without flags cannot withdraw an earlier
// request.
void noteClientRequests(const TCPIoCtrl *block)
{
    if (block->shutdownServer)
        sShutdownRequested.store(1);
    if (block->restartServer)
        sRestartRequested.store(1);
}

void clearServerRequests(void)
{
    sShutdownRequested.store(0);
    sRestartRequested.store(0);
}

int noClientsConnected(void)
{
    const TCPIoCtrl &block = sClientBlock;
    // Returns 1 when the single block is in use by any of three marks: an index, a running thread
    // or a connected socket. For example, clientIndex 0, threadRuns 0 and clientConnected 1 still
    // gives 1.
    const int inUse =
        block.clientIndex.load() > 0 || block.threadRuns.load() || block.clientConnected.load() ? 1 : 0;
    mbusServerLogD(LogDomain::STH, SUPERFINE,
                   "%s: Status zu Client %d ist: threadRuns = %s, clientConnected = %s.\n", __func__, 1,
                   block.threadRuns.load() ? "true" : "false",
                   block.clientConnected.load() ? "true" : "false");
    // exchange stores the new count and returns the old one, so the line is logged only on a
    // change, e.g. -1 to 0 on the first call or 0 to 1 when a client is served.
    if (sLastOpenConnections.exchange(inUse) != inUse) {
        mbusServerLogD(LogDomain::STH, INFO, "%s: Server hat %d offene Client-Verbindungen.\n", __func__,
                       inUse);
        mbusServerLogD(
            LogDomain::STH, INFO,
            "%s: HINWEIS: diese Nachricht erscheint nur einmalig - bis sich eine Änderung ergibt.\n",
            __func__);
    }
    return inUse;
}

int clientsConnected(void)
{
    // Unlike noClientsConnected, only a running client thread counts here.
    const int runs = sClientBlock.threadRuns.load() ? 1 : 0;
    mbusServerLogD(LogDomain::THREAD, SUPERFINE, "%s: Verbindung zu Client %d ist %s.\n", __func__, 1,
                   runs ? "offen" : "geschlossen");
    mbusServerLogD(LogDomain::THREAD, SUPERFINE, "%s: Server hat %s.\n", __func__,
                   runs ? "noch offene Client-Verbindungen" : "keine Client-Verbindungen mehr");
    return runs;
}

int openTCPListenerSocket(TCPIoCtrl *block)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        mbusServerLogD(LogDomain::TCP_CONN, ERROR, "%s->%s(%d): FEHLER: Konnte Socket nicht erzeugen.\n",
                       blockThreadName(block), __func__, block->clientIndex.load());
        logSocketError(block, __func__);
        return RET_ERROR_TCP_OPEN;
    }
    const int on = 1;
    // A failure to set SO_REUSEADDR is only logged, and binding is still attempted.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        logSocketError(block, __func__);
    struct sockaddr_in address
    {
    };
    address.sin_family = AF_INET;
    address.sin_port = htons(MBUS_SERVER_PORT);
    inet_pton(AF_INET, kListenAddress, &address.sin_addr);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        const uint32_t host = ntohl(address.sin_addr.s_addr);
        mbusServerLogD(
            LogDomain::TCP_CONN, ERROR,
            "%s->%s(%d): FEHLER: Binden an IP-Addresse %d.%d.%d.%d und (0x%08X) Port %d schlug fehl.\n",
            blockThreadName(block), __func__, block->clientIndex.load(), static_cast<int>(host >> 24),
            static_cast<int>((host >> 16) & 0xFF), static_cast<int>((host >> 8) & 0xFF),
            static_cast<int>(host & 0xFF), host, MBUS_SERVER_PORT);
        logSocketError(block, __func__);
        close(fd);
        return RET_ERROR_TCP_NO_PORT;
    }
    // A backlog of 1 matches the single client block, and the non-blocking mode makes accept4
    // return at once when no request is waiting.
    if (listen(fd, 1) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        logSocketError(block, __func__);
        close(fd);
        return RET_ERROR_TCP_OPEN;
    }
    mbusServerLogD(
        LogDomain::TCP_CONN, INFO,
        "%s->%s(%d): Socket wurde zur Annahme von max. %d Verbindung(en) gleichzeitig konfiguriert.\n",
        blockThreadName(block), __func__, block->clientIndex.load(), 1);
    block->addrLen = sizeof(struct sockaddr_in);
    // createSocket is set only on success; every failure path closes the new descriptor first.
    block->createSocket = fd;
    return RET_OK;
}

int waitTCPSocketClientConnection(TCPIoCtrl *block)
{
    if (block->createSocket < 0) {
        // lastAcceptResult suppresses the repeat, so a missing listener is logged once while it
        // stays missing.
        if (block->lastAcceptResult != RET_ERROR_TCP_NO_SOCK)
            mbusServerLogD(LogDomain::TCP_CONN, ERROR,
                           "%s->%s(%d): FEHLER: Listener-Socket ist nicht offen\n", blockThreadName(block),
                           __func__, block->clientIndex.load());
        block->lastAcceptResult = RET_ERROR_TCP_NO_SOCK;
        return RET_ERROR_TCP_NO_SOCK;
    }
    struct sockaddr_in peer
    {
    };
    socklen_t peerLength = sizeof peer;
    // SOCK_NONBLOCK makes the accepted connection socket non-blocking as well.
    const int fd = accept4(block->createSocket, reinterpret_cast<struct sockaddr *>(&peer), &peerLength,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        block->newSocket = fd;
        block->clientConnected = 1;
        block->socketAddress = peer;
        block->lastAcceptResult = fd;
        block->lastAcceptErrno = 0;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        mbusServerLogD(LogDomain::TCP_CONN, INFO, "%s->%s(%d): ein Client (%s) ist verbunden ...\n",
                       blockThreadName(block), __func__, block->clientIndex.load(), text);
        return RET_OK;
    }
    const int error = errno;
    // Logs only when the previous attempt succeeded or had no listener, or when errno has changed.
    // An EAGAIN that repeats every 100 ms is therefore logged once.
    if (block->lastAcceptResult != -1 || block->lastAcceptErrno != error) {
        mbusServerLogD(LogDomain::TCP_CONN, FINE,
                       "%s->%s(%d): INFO: keine Verbindungsanfrage da - Kommunikations-Socket = %d\n",
                       blockThreadName(block), __func__, block->clientIndex.load(), fd);
        mbusServerLogD(LogDomain::TCP_CONN, FINE, "%s->%s(%d): errno = %d, \"%s\"\n", blockThreadName(block),
                       __func__, block->clientIndex.load(), error, strerror(error));
        mbusServerLogD(
            LogDomain::TCP_CONN, FINE,
            "%s->%s(%d): HINWEIS: diese Nachricht erscheint nur einmalig - bis eine neue Fehlerursache "
            "vorliegt.\n",
            blockThreadName(block), __func__, block->clientIndex.load());
    }
    block->lastAcceptResult = -1;
    block->lastAcceptErrno = error;
    // With no request waiting, this returns RET_OK and leaves newSocket unchanged; the caller
    // decides by newSocket alone.
    return RET_OK;
}

int closeTCPConnectionSocket(TCPIoCtrl *block)
{
    // Always returns RET_OK; it only warns when there was no open connection socket to close.
    if (closeClientSocket(block))
        return RET_OK;
    mbusServerLogD(LogDomain::TCP_CONN, WARNING,
                   "%s->%s(%d): WARNUNG: Verbindungs-Socket ist nicht offen - nichts zu tun...\n",
                   blockThreadName(block), __func__, block->clientIndex.load());
    return RET_OK;
}

int closeTCPListenerSocket(TCPIoCtrl *block)
{
    if (block->createSocket < 0) {
        mbusServerLogD(LogDomain::TCP_CONN, WARNING,
                       "%s->%s(%d): WARNUNG: Listener-Socket ist nicht offen - nichts zu tun...\n",
                       blockThreadName(block), __func__, block->clientIndex.load());
        return RET_OK;
    }
    close(block->createSocket);
    // Resetting createSocket to -1 means a second call only warns, and waitForConnectionRequest
    // falls back to sleeping.
    block->createSocket = -1;
    return RET_OK;
}
