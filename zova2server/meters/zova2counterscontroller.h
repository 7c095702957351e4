#ifndef ZOVA2COUNTERSCONTROLLER_H
#define ZOVA2COUNTERSCONTROLLER_H

#include "core/logable.h"
#include "io/zova2synceventemitter.h"
#include "meters/zova2counter.h"
#include "meters/zova2datapoint.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <atomic>
#include <cstdint>
#include <set>

class QFileInfo;
class QTimer;
class ZOVA2IOCOntroller;
class ZOVA2TcpClient;
class ZOVA2_DB_COUNTER;
class ZOVA2_DB_COUNTER_DISCOVERY;
class ZOVA2_DB_DATA;

/*
 * Meter reading: the configured meters and their datapoints, the link to the meter-bus service
 * (meterhub, 127.0.0.1:15010) with its request queue, the sampling clock, value conversion and the
 * meter part of the web-interface protocol.
 *
 * Start-up in two steps: sigStart runs onStart (databases, Modbus models, reconnect timer); the
 * supervisor's sigSystemInitDone runs onSystemInitCompleted (sampling and answer timers), and only
 * from then on requests go out. At most one request is outstanding: the link carries no request
 * identifier, so each answer belongs to the request sent last. An answer, the 20000 ms answer timer
 * or a change of the connection ends the wait; the next queued request then goes out.
 *
 * Threads. The controller, its client, its timers and both counter databases live in the main
 * thread and take no lock. The supervisor reads isStarted, isSystemInitCompleted and isConnected
 * from its own thread (atomics); sigStart and sigSystemInitDone may come from there too (queued).
 * enqueueControllerRequest may be called from any thread: from another one it is carried into the
 * main thread as a queued call.
 *
 * The implementation is spread by concern:
 *   zova2counterscontroller.cpp            life cycle: construction, start, system initialisation
 *   zova2counterscontroller_link.cpp       the link to meterhub: connection, request queue, answer timer
 *   zova2counterscontroller_requests.cpp   the values and presence-test request lines of a meter
 *   zova2counterscontroller_models.cpp     the Modbus meter models
 *   zova2counterscontroller_dispatch.cpp   the answers of meterhub
 *   zova2counterscontroller_sampling.cpp   the sampling clock and cycle
 *   zova2counterscontroller_values.cpp     value conversion and digital-input events
 *   zova2counterscontroller_gui.cpp        the GUI counter protocol and meter lists for the GUI I/O front end
 *   zova2counterscontroller_setup.cpp      meter search and counter setup
 */
class ZOVA2CountersController : public QObject, public Logable
{
    Q_OBJECT

public:
    /* Kind bits of a meter-bus request; they take effect when the request is sent. */
    enum RequestKind {
        REQUEST_GUI_CONFIG = 0x01,          // configRequestPending; the answer goes back to the GUI
        REQUEST_SEARCH = 0x02,              // searchActive
        REQUEST_KEEP_LINE = 0x04,           // keptRequestText: the answer is matched by its keyword
        REQUEST_SETUP_TEST = 0x08,          // setupTestPending: presence test of the counter setup
        REQUEST_VALUES_WITH_PROFILE = 0x10, // ordinary values followed by a load-profile request
        REQUEST_LOAD_PROFILE = 0x20,        // load-profile values
        REQUEST_S0M_CONFIG = 0x40,          // smConfigPending: S0/M converter configuration
    };

    /* How long an answer is awaited. */
    static constexpr int kAnswerTimeoutMs = 20000;

    /* One meter-bus request: the line without its line end and its kind bits. */
    struct ControllerRequest
    {
        QString line;
        int kind = 0;
    };

    // ---- Life cycle (zova2counterscontroller.cpp)

    /* Makes the client for meterhub (no connection attempt yet) and connects sigStart to onStart. */
    ZOVA2CountersController();
    /* Deletes the timers, closes and deletes the client, then the databases. */
    ~ZOVA2CountersController() override;

    /* Stores the I/O controller and the data database (not owned); called before sigStart. */
    void setObjects(ZOVA2IOCOntroller *ioController, ZOVA2_DB_DATA *dataDb);
    /* onStart has run. Callable from any thread. */
    bool isStarted() const { return m_started; }
    /* onSystemInitCompleted has made the answer timer: requests go out. Callable from any thread. */
    bool isSystemInitCompleted() const { return m_systemInitCompleted; }
    /* The last connection state the client reported. Callable from any thread. */
    bool isConnected() const { return m_connected; }

    /*
     * A sampling overflow whose put-off tick has not been worked off yet, and one that happened
     * since the supervisor last looked (only the supervisor clears it). Read from its thread.
     */
    std::atomic<bool> sampleOverflowPending{false};
    std::atomic<bool> sampleOverflowSeen{false};

    // ---- Meter-bus link (zova2counterscontroller_link.cpp)

    /*
     * Queues a request and sends the oldest queued one when the link is idle. Before
     * onSystemInitCompleted requests only wait. While an answer is awaited they wait too, except
     * "ABORT", which is sent at once. From another thread the call is queued into the controller's
     * thread and returns at once (the production-test server's hand-over).
     */
    void enqueueControllerRequest(const QString &line, int kind);

    // ---- Request lines (zova2counterscontroller_requests.cpp)

    /*
     * The "GETVALS" line of the meter being read (reloaded from the counter database first), with
     * the registers of its due datapoints for a Modbus meter. Empty when no request is to be sent: no
     * meter, a meter on bus "SYSTEM", a Modbus meter without due datapoints, or a meter whose
     * address, template or register text could inject a field or a line (logged).
     */
    QString buildValuesRequest();
    /* Queues a "TESTALIVE" line for the meter with that kind; addressText, when given, addresses an
     * M-Bus meter by that secondary address. Nothing is queued for an unsafe text (logged). */
    void sendTestAlive(const ZOVA2CounterPtr &counter, int kind, const QString &addressText);

    // ---- Modbus meter models (zova2counterscontroller_models.cpp)

    /*
     * Replaces the model tables of the counter database by the template files of the templates
     * folder, in one transaction; true when every file was stored. False, logged, without a counter
     * database (the controller has not started). Blocks the main thread while it works.
     */
    bool loadModbusModels();

signals:
    void sigNewDataToGUIClient(const QString &gui_msg, const QString &client_conn_uuid);
    void sigNewDataAddExtensionToGUIClient(const QString &gui_msg, const QString &gui_msg_part2,
                                           const QString &dpDbId, const QString &client_conn_uuid);
    /* A request line for the client, which adds the line end. */
    void sigNewDataToMBusCountersController(const QByteArray &send_data);
    /* A "TEST" line of meterhub for the production-test server. */
    void sigNewMessageToVerifier(const QString &str_msg);
    void sigSamplingTick();
    void sigCntrCtrlConnectionStateChanged(bool connected);
    void sigNewAnswerToUiGUIClient(const QString &answer_str, const QString &conn_uuid);
    void sigStart();
    void sigNewLiveDataToGUIIoClients(const QString &livedata_msg, const QString &category_str);

public slots:
    // GUI counter protocol (zova2counterscontroller_gui.cpp).
    void onNewGUICommand(const QString &gui_cmd, const QString &conn_uuid);
    // Counter setup (zova2counterscontroller_setup.cpp).
    void onTcpServerDisconnected(const QString &conn_uuid);
    // Sampling clock (zova2counterscontroller_sampling.cpp).
    void onSynchroConfigChange(ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER pulse_raster);
    void onSynchroEvent();
    // Digital-input events (zova2counterscontroller_values.cpp).
    void onDiCounterValueChanged(const QString &di_addr, uint64_t new_value);
    void onDiValueChanged(const QString &di_addr, uint new_value);
    /* Makes the sampling timer (started for the next tick boundary) and the answer timer; from then
     * on requests go out. Runs once. */
    void onSystemInitCompleted();
    // Meter lists for the GUI I/O front end (zova2counterscontroller_gui.cpp).
    void onRequestCountersData(const QString &counter_id, const QString &conn_uuid);

private slots:
    /* Opens both databases, reloads the Modbus models when asked to, connects to meterhub and starts
     * the reconnect timer. Runs once. */
    void onStart();
    // Meter-bus link (zova2counterscontroller_link.cpp).
    void onDataReceived(const QByteArray &rcvd_data);
    void onConnectionStateChanged(bool connected);
    void onConnectToMeterhub();
    // Sampling clock (zova2counterscontroller_sampling.cpp).
    void onSamplingTick();
    // Meter-bus link (zova2counterscontroller_link.cpp).
    void onTimeout();

private:
    friend struct ZOVA2CountersControllerProbe; // the tests' view of the link state

    // ---- Meter-bus link (zova2counterscontroller_link.cpp)

    /* Sends the request: applies its kind bits, writes the line and starts the answer timer. An
     * "ABORT" while no search runs is answered to the search client instead; false then. */
    bool sendControllerRequest(const ControllerRequest &request);
    /* Sends the oldest queued request once the answer timer exists; true when one went out. */
    bool sendNextQueuedRequest();
    /* The meter being read failed with the reason: noted for the cycle, its follow-up requests
     * (kinds 0x10 and 0x20) at the head of the queue dropped. */
    void failCurrentCounter(const QString &reason);

    // ---- Request lines (zova2counterscontroller_requests.cpp)

    /* An M-Bus meter is addressed by its primary address. */
    bool usesPrimaryAddress(const ZOVA2Counter &counter) const;
    /* Its primary address text: the router part of its address (up to the last ":") and prim. */
    static QString primaryAddressText(const ZOVA2Counter &counter);
    /* The template file of a Modbus meter's model; empty without one or before the start. */
    QString modelTemplateOf(const ZOVA2Counter &counter) const;
    /* False, logged, when a text of the meter would inject a field or line into a request. */
    bool isSafeRequestText(const ZOVA2Counter &counter, const QStringList &texts,
                           const QString &caller) const;

    // ---- Modbus meter models (zova2counterscontroller_models.cpp)

    /* The reload inside its transaction: reset the tables, store every template file. */
    bool reloadModels();
    /* One template file as a model; false, logged, when it is refused, no template or not stored. */
    bool storeModel(const QFileInfo &file);

    // ---- Answer dispatcher (zova2counterscontroller_dispatch.cpp)

    /* One answer line of meterhub: ends the wait and lets the link go on. */
    void parseAndDispatchControllerMessage(const QString &line);
    /* After an answer: restarts the answer timer while a request is still outstanding, else sends
     * the next queued request or goes on with the sampling cycle. */
    void finishDispatch();

    // ---- Sampling clock (zova2counterscontroller_sampling.cpp)

    /* Replaces the sampled datapoints by those of the counter database. */
    void reloadSampledDatapoints();
    /* Goes on with the running cycle after its current request has ended. */
    void continueSamplingTick();
    /* Milliseconds from now to the next boundary of the tick grid (local time less syncOffsetMs). */
    int msToNextTick() const;

    // ---- Counter setup (zova2counterscontroller_setup.cpp)

    void resetCounterSetup();

    // Collaborators; the client and the databases are the controller's own.
    ZOVA2TcpClient *m_tcpClient = nullptr;
    ZOVA2IOCOntroller *m_ioController = nullptr;
    ZOVA2_DB_DATA *m_dataDb = nullptr;
    ZOVA2_DB_COUNTER *m_counterDb = nullptr;
    ZOVA2_DB_COUNTER_DISCOVERY *m_discoveryDb = nullptr;
    QTimer *m_reconnectTimer = nullptr;
    QTimer *m_samplingTimer = nullptr;
    QTimer *m_answerTimer = nullptr;

    // Read by other threads.
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_systemInitCompleted{false};
    std::atomic<bool> m_connected{false};

    // The link: what is queued and what the outstanding request's kind set.
    QList<ControllerRequest> m_requestQueue;
    bool m_requestPending = true;
    bool m_searchActive = false;
    bool m_configRequestPending = false;
    bool m_smConfigPending = false;
    bool m_ordinaryValuesPending = false;
    bool m_loadProfilePending = false;
    bool m_setupTestPending = false;
    QString m_configRequestText;
    QString m_keptRequestText;

    // GUI clients and meters under test.
    QString m_searchClientUuid;
    QString m_configClientUuid;
    QSet<QString> m_setupWaitingClients;
    bool m_counterFound = false;
    int m_testAliveZnr = 0;
    QSet<quint32> m_primConfirmed;
    QSet<quint32> m_primRetry;

    // Sampling clock and cycle.
    int m_samplingIntervalMs = 60000;
    int m_syncOffsetMs = 0;
    bool m_firstTickPending = true;
    bool m_firstCyclePending = true;
    bool m_samplingActive = false;
    ZOVA2DatapointMap m_sampledDatapoints;
    std::set<quint32> m_dueDatapoints;
    ZOVA2CounterPtr m_currentCounter;
    QSet<ZOVA2CounterPtr> m_failedCounters;
};

#endif // ZOVA2COUNTERSCONTROLLER_H
