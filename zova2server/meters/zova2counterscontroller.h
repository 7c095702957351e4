#ifndef ZOVA2COUNTERSCONTROLLER_H
#define ZOVA2COUNTERSCONTROLLER_H

#include "core/logable.h"
#include "io/zova2synceventemitter.h"
#include "meters/zova2counter.h"
#include "meters/zova2datapoint.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QMultiMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>

class QFileInfo;
class QTimer;
class ZOVA2IOCOntroller;
class ZOVA2Measurement;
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
 * identifier, so each answer belongs to the request sent last. The one exception is "ABORT", which
 * goes out at once: it takes the place of a search it ends, but any other request it overtakes is
 * still the one waited for, and the abort's "ACK" is only owed. An answer, the 20000 ms answer
 * timer or a change of the connection ends the wait; the next queued request then goes out.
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
 *   zova2counterscontroller_dispatch.cpp   the answers of meterhub, each matched to its request
 *   zova2counterscontroller_valuesanswer.cpp  the answers to values requests
 *   zova2counterscontroller_sampling.cpp   the sampling clock and cycle
 *   zova2counterscontroller_storing.cpp    values answers and failed meters become measurements
 *   zova2counterscontroller_values.cpp     value conversion, meters on bus SYSTEM, digital-input events
 *   zova2counterscontroller_gui.cpp        the GUI counter protocol: command table and the commands
 *                                          answered without meterhub
 *   zova2counterscontroller_guimeters.cpp  the GUI commands that address a meter through meterhub
 *   zova2counterscontroller_maintenance.cpp  counter maintenance and the meter lists for the GUI I/O
 *                                          front end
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

    /* Who a request is for; its answer is matched to it (see parseAndDispatchControllerMessage). */
    enum RequestOrigin {
        ORIGIN_OTHER = 0,    // production-test lines, FREEZE broadcasts, clock settings of the cycle
        ORIGIN_SAMPLING = 1, // the values (or DIZ configuration) of the meter being read
        ORIGIN_GUI = 2,      // a GUI command waits for the answer
        ORIGIN_SEARCH = 3,   // SEARCH and ABORT
        ORIGIN_SETUP = 4,    // presence tests and the baud-rate change of the counter setup
    };

    /* One meter-bus request: the line without its line end, its kind bits, whom it is for and, for
     * the sampling cycle, the id of its meter. */
    struct ControllerRequest
    {
        QString line;
        int kind = 0;
        int origin = ORIGIN_OTHER;
        quint32 znr = 0;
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
     * The "GETVALS" line of the meter being read (reloaded from the counter database first unless
     * the cycle's snapshot still holds, see invalidateCounterSnapshot), with
     * the registers of its due datapoints for a Modbus meter. Empty when no request is to be sent: no
     * meter, a meter on bus "SYSTEM", a Modbus meter without due datapoints, or a meter whose
     * address, template or register text could inject a field or a line (logged).
     */
    QString buildValuesRequest();
    /* Queues a "TESTALIVE" line for the meter with that kind; addressText, when given, addresses an
     * M-Bus meter by that secondary address. False, with nothing queued, for an unsafe text (logged). */
    bool sendTestAlive(const ZOVA2CounterPtr &counter, int kind, const QString &addressText);

    // ---- Modbus meter models (zova2counterscontroller_models.cpp)

    /*
     * Replaces the model tables of the counter database by the template files of the templates
     * folder, in one transaction; true when every file was stored. False, logged, without a counter
     * database (the controller has not started). Blocks the main thread while it works.
     */
    bool loadModbusModels();

    // ---- Sampling clock (zova2counterscontroller_sampling.cpp)

    /* The local time that the sampling clock and the sample times read; tests put their own in. */
    void setClock(std::function<QDateTime()> clock);
    /*
     * Chooses the tick length again: the greatest common divisor of the sub-minute ranges of the
     * sampled datapoints of active meters, or 60000 ms. A running sampling timer is restarted on
     * the new grid when the length changed.
     */
    void updateSamplingInterval();

    // ---- Value conversion (zova2counterscontroller_values.cpp)

    /*
     * Reads meters on bus "SYSTEM" from the I/O controller. With a meter: that meter alone, and
     * with answers every datapoint goes into the list as "dpid®name®value®unit®time" (a GUI read);
     * without a meter: the pending meters of the running cycle, their due datapoints stored as
     * measurements and the meters taken out of the cycle.
     */
    void querySystemCounters(const ZOVA2CounterPtr &counter, const QDateTime &sampleTime,
                             QStringList *answers);
    /* A meter on bus "MBUS" of device type 2. */
    static bool isS0MConverter(const ZOVA2Counter &counter);
    /* Datapoints 1, 6, 11, ... of an S0/M converter carry its counter values. */
    static bool isS0MCounterDpnr(quint32 dpnr);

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
    // Meter lists for the GUI I/O front end (zova2counterscontroller_maintenance.cpp).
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
     * "ABORT" while no search runs is answered to the search client instead; false then. An abort
     * that overtakes a request other than a search leaves that request the one waited for. */
    bool sendControllerRequest(const ControllerRequest &request);
    /* Sends the oldest queued request once the answer timer exists; true when one went out. */
    bool sendNextQueuedRequest();
    /* The meter being read failed with the reason: noted for the cycle, its follow-up requests
     * (kinds 0x10 and 0x20) at the head of the queue dropped. */
    void failCurrentCounter(const QString &reason);
    /* No meter is being read any more; the follow-up requests at the head of the queue go. */
    void dropCurrentCounter();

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

    /*
     * One answer line of meterhub. An "ACK" that an abort is owed is that abort's first of all; a
     * line that does not fit the outstanding request (its keyword, or the meter of a values line) is
     * logged and dropped, and the wait goes on; a "TEST" line is an event for the production-test
     * server and leaves the wait alone. Any other line ends the wait, does what it means and lets
     * the link go on.
     */
    void parseAndDispatchControllerMessage(const QString &line);
    /* Takes an "ACK" while aborts are owed theirs as the oldest one's; true when it answers
     * nothing else, false when the line goes on to be matched (the abort is the request waited
     * for, or no "ACK" is owed). */
    bool consumeAbortAcknowledge(const QString &keyword);
    /* After an answer: restarts the answer timer while a request is still outstanding, else sends
     * the next queued request, moves the counter setup on or goes on with the sampling cycle. */
    void finishDispatch();
    /* The request is queued with its origin as given. */
    void enqueueRequest(const ControllerRequest &request);
    /* Whom a request queued without an origin is for, by its kind bits and keyword. */
    int originOf(const QString &line, int kind) const;
    /* The line fits what is outstanding (see parseAndDispatchControllerMessage). */
    bool fitsOutstandingRequest(const QStringList &fields) const;
    bool valuesLineFitsRequest(const QStringList &fields) const;
    /* The outstanding request is the values request of the meter being read. */
    bool answersCurrentCounter() const;
    /* The wait for the outstanding request ended without an answer (time-out or connection change):
     * a GUI command gets the refusal of its command family and its flags are cleared. */
    void abandonOutstandingRequest();
    /* The refusal a GUI command family answers when its request gets no answer. */
    QString guiRefusalOf(const ControllerRequest &request) const;
    void answerGui(const QString &text);
    void resetConfigurationState();
    void dispatchSearchLine(const QStringList &fields);
    void dispatchDatapoints(const QString &line);
    void dispatchAddressOrBaud(const QStringList &fields);
    void dispatchBusy();
    void dispatchNack();
    void dispatchAck();
    void dispatchSetupTest(const QStringList &fields);
    void dispatchGuiTestAlive(const QStringList &fields);
    /* Step 3 of a GUI presence test: a meter tested by secondary address that did not answer is
     * tried again by its primary address; true when that retry was queued. */
    bool retryTestAliveByPrimary(const QStringList &fields);
    void dispatchTmConfig(const QStringList &fields);
    void dispatchDizConfig(const QStringList &fields);
    /* Stores the DIZ configuration of the running GUI command; false when it could not be stored. */
    bool storeDizConfiguration(const QStringList &request);
    void dispatchDizGetClock(const QStringList &fields);
    void dispatchDizSetClock(const QStringList &fields);
    /* The counter setup's walk after one of its tests was answered. */
    void continueSetupWalk();
    /* Gives the meter being read and the pending meters of that id the primary address; true when
     * one of them had it already. */
    bool adoptPrimaryAddress(quint32 znr, int prim);

    // ---- Values answers (zova2counterscontroller_valuesanswer.cpp)

    /* A "CNTRVALS" line or a "GETVALS" refusal: for the meter being read, for a GUI read or for
     * the S0/M converter configuration, as the outstanding request says. */
    void handleValuesAnswer(QStringList fields);
    /* A line naming both addresses loses the second; the meter being read learns its primary address. */
    QStringList confirmAnswerAddresses(QStringList fields);
    /* A meter by secondary address that did not answer is tried again by primary address; true
     * when it was put back into the cycle for that. */
    bool retryByPrimaryAddress(const QStringList &fields);
    void answerGuiValuesRead(const QStringList &fields);
    void answerS0MConfig(const QStringList &fields);

    // ---- Sampling clock (zova2counterscontroller_sampling.cpp)

    /* Replaces the sampled datapoints by those of the counter database. */
    void reloadSampledDatapoints();
    /* Goes on with the running cycle after its current request has ended. */
    void continueSamplingTick();
    /* Milliseconds from now to the next boundary of the tick grid (local time less syncOffsetMs). */
    int msToNextTick() const;
    /* The local time of the clock. */
    QDateTime now() const;
    /* clockValid from /proc/driver/rtc; kept when the file cannot be read. */
    void readClockState();
    /* One tick at tick time t: the due datapoints, then a cycle over their meters. */
    void doSamplingTick(const QDateTime &t);
    /* The times of the due rule that the datapoints of one grid point share (see its definition). */
    struct DueRuleTimes;
    /* Adds the due datapoints of grid point T; false when a running cycle puts the tick off. */
    bool collectDueDatapoints(const QDateTime &t, const QDateTime &gridPoint, bool *added);
    /* The due rule for one datapoint at grid point T: 0 not due, 1 due, 2 due by the measuring rule. */
    int dueState(const ZOVA2Datapoint &datapoint, const QDateTime &gridPoint);
    int dueState(const ZOVA2Datapoint &datapoint, DueRuleTimes &times);
    /* Loads the meters of the due datapoints into pendingCounters, all in one pass; the baud rates
     * to freeze. */
    QList<int> collectCycleCounters();
    /*
     * The meters of the running cycle were loaded at its start, and their values requests use them
     * as loaded. Called whenever the web interface announces a change of meters or datapoints (the
     * maintenance commands) or the controller changed a meter itself: from then on each meter is
     * loaded again for its request, as it is outside this snapshot.
     */
    void invalidateCounterSnapshot();
    void queueFreezeLines(const QList<int> &bauds);
    void queueDizClockSettings();
    /* Starts the request of the next pending meter. */
    void doRequestCounterValues();
    void endSamplingCycle();
    /* "PA" and the primary address text, or "SA" and the address, as the meter is addressed. */
    QStringList mbusAddressFields(const ZOVA2Counter &counter) const;

    // ---- Storing meter answers (zova2counterscontroller_storing.cpp)

    /*
     * Turns a values answer, a refusal or, without a meter, "TIMEDOUT" for one failed meter into
     * measurements. With answers (a GUI read) the converted values become answer lines instead.
     */
    void saveCounterValues(const ZOVA2CounterPtr &counter, const QDateTime &sampleTime, const QString &answer,
                           QStringList *answers);
    void saveFailedCounter(const ZOVA2CounterPtr &counter, const QDateTime &sampleTime,
                           const QStringList &parts, QStringList *answers);
    void saveValues(const ZOVA2CounterPtr &counter, const QDateTime &sampleTime, const QStringList &parts,
                    QStringList *answers);
    /* The parts a values line of the meter must have in a sampling cycle (see saveValues). */
    bool checkValuesLayout(ZOVA2Counter &counter, const QStringList &parts, int *pairStart,
                           QString *profileTime, QChar *profileFlag);
    /* The measurement of the pair at index pair: frozen value, S0/M reset, conversion. */
    void convertPair(const ZOVA2Counter &counter, const ZOVA2Datapoint &datapoint, quint32 key, int pair,
                     const QStringList &parts, const QDateTime &sampleTime, ZOVA2Measurement &measurement);
    /* Queues SMCONFIG with the parameter for an S0/M converter. */
    void queueSmConfig(const ZOVA2Counter &counter, const QString &parameter);
    /* The meter of the answer leaves the cycle when it is the one being read. */
    void releaseCounter(const ZOVA2CounterPtr &counter);
    /* The datapoint's last sampling time in the meter's record and in the sampled one, which is
     * saved; the sampled record, or none when the datapoint is not sampled. */
    ZOVA2DatapointPtr markSampled(ZOVA2Datapoint &datapoint, const QDateTime &sampleTime);
    /* Writes the last sampling times noted in this cycle, in one transaction. */
    void saveSampledTimes();

    // ---- Value conversion (zova2counterscontroller_values.cpp)

    void applyDpFactors(const ZOVA2Datapoint &datapoint, ZOVA2Measurement &measurement);
    void subtractS0MStartPulses(quint32 startPulses, ZOVA2Measurement &measurement);
    void addS0MStartValue(ZOVA2Measurement &measurement, double startValue);
    void substractS0MHistroyValue(quint32 startPulses, const ZOVA2Datapoint &datapoint,
                                  ZOVA2Measurement &measurement);
    /* Runs the datapoint's external program, when it has one, over the measurement. */
    void transformMeasurementThroughApp(const ZOVA2Datapoint &datapoint, ZOVA2Measurement &measurement);
    /* The program of the upload folder that app names; empty (logged) when it names none. */
    QString valueProgramPath(const QString &app) const;
    /* Flag positions 1 and 5 of a value sampled at the time, and 7 when it is a synchronised sample. */
    void setSampleFlags(ZOVA2Measurement &measurement, const QDateTime &sampleTime, bool synchronised) const;
    /* Sample time, discard switch, external program: the steps every measurement ends with. */
    void completeMeasurement(const ZOVA2Datapoint &datapoint, ZOVA2Measurement &measurement);
    /* The averaging of measuring datapoints; false when the value is only gathered (a whole-minute
     * sample) and nothing is stored. */
    bool applyMeasuring(const ZOVA2Datapoint &datapoint, ZOVA2Measurement &measurement,
                        const QDateTime &sampleTime, const QString &logText, bool systemCounter);
    /* The sample of one datapoint of a meter on bus SYSTEM. */
    QString systemCounterValue(const ZOVA2Datapoint &datapoint);
    /* One meter as it was loaded; false when it is not on bus SYSTEM. */
    bool querySystemCounter(const ZOVA2CounterPtr &counter, const QDateTime &sampleTime,
                            QStringList *answers);
    /* A digital input changed: the range -1 datapoints on it store the value as an event. */
    void storeDiEvent(const QString &diAddr, quint64 value, const QString &slot);

    // ---- GUI counter protocol (zova2counterscontroller_gui.cpp, zova2counterscontroller_guimeters.cpp)

    /* A command handler: the command's fields and the uuid of the connection that sent it. */
    using GuiHandler = void (ZOVA2CountersController::*)(const QStringList &fields, const QString &uuid);
    /* Rules of a command row: no more fields than it reads may come; "busy" while a configuration
     * request is outstanding. */
    enum GuiRowRule { EXACT_COUNT = 0x01, BUSY_RULE = 0x02 };
    /* One row of the command table: the keyword fields that select it, the fields it reads, its
     * rules, the answer to a command that lacks fields (none when empty) and its handler. */
    struct GuiCommandRow
    {
        QStringList keywords;
        int fieldCount;
        int rules;
        QString nack;
        GuiHandler handler;
    };
    static const QList<GuiCommandRow> &guiCommandRows();
    /* Runs the first row whose keywords the command carries; false when none does. */
    bool runGuiCommand(const QStringList &fields, const QString &uuid);

    // Commands that need no meter answer (zova2counterscontroller_gui.cpp).
    void guiSearchAbort(const QStringList &fields, const QString &uuid);
    void guiSearch(const QStringList &fields, const QString &uuid);
    void guiEnable(const QStringList &fields, const QString &uuid);
    void guiUpdateCounter(const QStringList &fields, const QString &uuid);
    void guiDeleteCounter(const QStringList &fields, const QString &uuid);
    void guiGetCounterSetup(const QStringList &fields, const QString &uuid);
    void guiSetCounterSetup(const QStringList &fields, const QString &uuid);
    void guiResetCounterSetup(const QStringList &fields, const QString &uuid);
    void guiAck(const QStringList &fields, const QString &uuid);
    void guiGetSystemConfig(const QStringList &fields, const QString &uuid);
    void guiGetModbusConfig(const QStringList &fields, const QString &uuid);
    void guiSetModbusConfig(const QStringList &fields, const QString &uuid);
    void guiGetErrorCounters(const QStringList &fields, const QString &uuid);

    // Commands that queue a meter-bus request (zova2counterscontroller_guimeters.cpp).
    void guiTestAlive(const QStringList &fields, const QString &uuid);
    void guiGetTmConfig(const QStringList &fields, const QString &uuid);
    void guiSetTmConfig(const QStringList &fields, const QString &uuid);
    void guiSetSmConfig(const QStringList &fields, const QString &uuid);
    void guiSetDizConfig(const QStringList &fields, const QString &uuid);
    void guiGetDizClock(const QStringList &fields, const QString &uuid);
    void guiSetDizClock(const QStringList &fields, const QString &uuid);
    void guiSetMbusPa(const QStringList &fields, const QString &uuid);
    void guiSetMbusBd(const QStringList &fields, const QString &uuid);
    void guiGetData(const QStringList &fields, const QString &uuid);
    /* The meter with that id from the counter database; null, logged, when it has no Counter row or
     * the controller has not started. */
    ZOVA2CounterPtr loadKnownCounter(quint32 znr, const QString &caller);
    void answerSystemCounterRead(const ZOVA2CounterPtr &counter, const QString &prefix, const QString &uuid);

    // ---- Counter maintenance and configuration export (zova2counterscontroller_maintenance.cpp)

    void activateDatapoint(quint32 id);
    void deactivateDatapoint(quint32 id);
    /* Brings the sampled record in line with its row; a sampled record stays the same object. */
    void updateDatapoint(quint32 id);
    void updateCounter(quint32 znr);
    void deleteCounter(quint32 znr);
    /* A changed datapoint starts its measuring afresh. */
    void forgetDatapoint(quint32 id);

    // ---- Meter search and counter setup (zova2counterscontroller_setup.cpp)

    /* Stores a meter a search found ("COUNTER", result 0) or the new datapoints of a DIZ meter
     * ("DATAPOINTS": the number of the first of them, -1 on failure). */
    int handleNewCounter(const QString &line);
    /* Starts the baud-rate change of the meter with that secondary address; true when its first
     * presence test was queued. False for a pattern that is no secondary address. */
    bool startCounterSetup(const QString &pattern, int oldBaud, int newBaud);
    /* Queues the presence test of the address under test; false when there is none. */
    bool testNextSetupAddress(bool useNewBaud);
    /* The pattern's identification number moved by setupOffset, with the rest of the pattern;
     * empty when it leaves 0 to 99999999 or the pattern has fewer than four parts. */
    QString nextSecondaryAddress() const;
    void continueCounterSetup();
    void sendSetBaud();
    /* Answers mbus®bd®ack, with the other addresses found, and ends the setup. */
    void finishCounterSetup();
    void resetCounterSetup();
    /* The DATAPOINTS path of handleNewCounter on the line without its time stamp. */
    int storeNewDatapoints(const QStringList &fields);
    /* The setup's request was refused ("BUSY", "NACK"): a presence test counts as silent, a rate
     * change ends the setup with mbus®bd®nack and the reason. */
    void refuseSetupRequest(const QString &reason);
    /* The setup's request got no answer (time-out, connection change): refused as above, and the
     * walk goes on at once, so that the setup never waits for an answer that will not come. */
    void abandonSetupRequest();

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

    // The request sent last, until its answer, time-out or a connection change ends the wait.
    ControllerRequest m_outstanding;
    bool m_hasOutstanding = false;
    // Aborts sent on this connection whose "ACK" has not come yet: meterhub acknowledges every
    // abort, also one that overtook another request or found no search running.
    int m_abortAcksOwed = 0;

    // GUI commands under way: the datapoint read and the DIZ configuration; the last search's rate.
    int m_dataRequestZnr = -1;
    int m_dizConfigZnr = -1;
    int m_dizConfigType = 0;
    QString m_dizConfigText;
    int m_searchBaud = 0;

    // The counter setup: the meter, its rates, the walk over its neighbours and what answered.
    QString m_setupPattern;
    int m_setupOldBaud = 0;
    int m_setupNewBaud = 0;
    int m_setupOffset = 0;
    QMultiMap<int, QString> m_setupFound;
    bool m_setupUseNewBaud = false;

    // Sampling clock: grid, synchronisation, the cycle's meters.
    std::function<QDateTime()> m_clock;
    int m_syncRasterMs = 0;
    QDateTime m_lastSyncPulse;
    int m_missedSyncPulses = 0;
    int m_syncEarlyToleranceMs = 5000;
    int m_syncLateToleranceMs = 5000;
    bool m_clockValid = true;
    std::set<quint32> m_measuringDatapoints;
    QMultiMap<quint32, ZOVA2CounterPtr> m_pendingCounters; // by rank; equal ranks newest first
    QSet<quint32> m_pendingCounterIds;
    QDateTime m_cycleTime;
    // The meters of pendingCounters and currentCounter are as loaded at the cycle's start.
    bool m_counterSnapshotValid = false;
    QDateTime m_deferredTickTime;
    QSet<quint32> m_dizConfigured;
    QSet<quint32> m_clockSetCounters;
    // Sampled datapoints whose last sampling time changed in this cycle, saved at its end.
    QMap<quint32, ZOVA2DatapointPtr> m_unsavedLastTimes;

    // Value conversion: what measuring datapoints gathered since their last regular sample.
    struct MeasuringAccumulator
    {
        quint32 count = 0;
        double value = 0.0;
    };
    QMap<quint32, MeasuringAccumulator> m_measuringAccumulators;
};

#endif // ZOVA2COUNTERSCONTROLLER_H
