#ifndef ZOVA2HEALTHCHECKER_H
#define ZOVA2HEALTHCHECKER_H

#include "core/logable.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <cstdint>

class ZOVA2CountersController;
class ZOVA2IOCOntroller;
class ZOVA2_DB_DATA;
class ZOVA2_DB_ZOVAMX;

/*
 * Process and status supervisor. Once a second it looks at the I/O controller's output short
 * circuits, the sibling processes of the device (pidof), the meter-bus link of the counters
 * controller, the extension modules and the time-sync marker, and folds them into a 32-bit status
 * word in which a set bit is a fault. From the word it drives the status LED, sends the status
 * text to the I/O controller, mails new faults after 5 s of quiet, reports the BACnet server and
 * tells the counters controller when the system has come up. In the first pass after the device
 * model changed it starts missing siblings through their init scripts and hands the controllers
 * that have not started their objects, in one queued call into the main thread.
 *
 * The object moves itself into its own thread, so its slot runs there. Shared with other threads,
 * and therefore atomic: the two LED flags (written by the application's LED slot), the stop flag
 * and the status word (read by the production-test server). Everything else belongs to the
 * supervisor thread.
 */
class ZOVA2HealthChecker : public QThread, public Logable
{
    Q_OBJECT

public:
    ZOVA2HealthChecker();
    /* Stops the thread (stopThread). */
    ~ZOVA2HealthChecker() override;

    /*
     * Stores the four objects (not owned; the counters controller may be null), builds the list of
     * watched processes, clears the status word (bit 20 set on M-Bus models with a counters
     * controller) and arms the first pass to report. Called once, before startThread.
     */
    void init(ZOVA2IOCOntroller *ioController, ZOVA2CountersController *countersController,
              ZOVA2_DB_DATA *dataDb, ZOVA2_DB_ZOVAMX *settingsDb);
    /* Clears the stop flag and starts the thread with normal priority. */
    void startThread();
    /*
     * Asks the loop to stop, which it does at once when it is pausing between passes and otherwise
     * at the end of its pass; waits up to 5000 ms, then terminates the thread.
     */
    void stopThread();

    /* Bits 32 and above are ignored (set) or read as clear (isStatusBitSet). */
    void setStatusBit(unsigned bit, bool set);
    bool isStatusBitSet(unsigned bit) const;
    uint32_t getStatusWord() const;
    /* The status word as 8 lower-case hexadecimal digits. */
    QString getStatusWordHex() const;
    /* The faults collected for the next mail as 8 lower-case hexadecimal digits; then none are left. */
    QString takeMailStatusHex();
    /* Replaces bits 0-7, the output short circuits. */
    void setShortageByte(uint8_t shortage);
    uint8_t getShortageByte() const;
    /* Bits 8-21: the watched processes and the meter-bus link. Callable from any thread. */
    uint32_t getProcessStatusBits() const;
    /* The word without bits 8-21. Callable from any thread. */
    uint32_t getNonProcessStatusBits() const;

    /* Runs "pidof -x name" (from PATH); true when it ends with code 0 within 30000 ms. */
    bool isProcessRunning(const QString &name);
    /* Runs the program; true when it ends with code 0 within 30000 ms (a late one is killed). */
    bool runProcess(const QString &program, const QStringList &arguments);

    /* While set, a pass with a status change does not set the LED. */
    void setLedOverride(bool on);
    bool isLedOverride() const;
    /* When set, the next pass without a status change sends the supervisor's LED state once. */
    void setLedRefresh(bool on);
    bool isLedRefresh() const;

signals:
    /* LED behaviour 0 (red, a fault), 1 (green, healthy) or 2 (blinking, a short circuit). */
    void sigSetStatusLed(int behaviour);
    /* Declared for the GUI global front end; the status reaches it through the I/O controller. */
    void sigNewStatusToGUIClients(const QString &status_string);
    /* "glob®init®running" while the system comes up, then "glob®state®" and the word in hex. */
    void sigNewStatusToIOController(const QString &status_string);
    void sigNewStatusToSendMail(const QString &status_string, bool io);
    /* The first report without a process fault (on M-Bus models): sampling may begin. */
    void sigSystemInitDone();
    /* Whether the BACnet server runs, every pass on BACnet models. */
    void sigHalopointActive(bool status);

public slots:
    /* Starts the mail script detached with "IO_STATUS" or "SYS_STATUS" and the fault text. */
    void onSendStatusMail(const QString &status_word, bool io);

protected:
    void run() override;

    // The supervision loop in its steps; run() calls them, tests call them without the thread.
    /* Reads the device model the passes start from. */
    void beginPasses();
    /* One pass without its pause: checks, report, LED and mail. */
    void runPass();
    /* Takes the current device model after a pass; a changed name re-reads its flags. */
    void followModel();

private:
    void checkProcess(const QString &name, bool modelChanged);
    void startAfterModelChange(const QString &name, bool running);
    void handOverToIoController();
    void handOverToCountersController();
    void checkMeterBus();
    void report();
    void sendStatusText(uint32_t word);
    void collectMailFaults(uint32_t word);
    void checkMail();
    void readModelFlags();
    void clearChecksNotMade();
    bool watchesIoDriver() const;
    /* Waits up to ms unless a stop is asked for; true when the loop is to stop. */
    bool pauseOrStop(int ms);

    std::atomic<bool> m_ledOverride{false};
    std::atomic<bool> m_ledRefresh{false};
    ZOVA2IOCOntroller *m_ioController = nullptr;
    ZOVA2CountersController *m_countersController = nullptr;
    ZOVA2_DB_DATA *m_dataDb = nullptr;
    ZOVA2_DB_ZOVAMX *m_settingsDb = nullptr;
    std::atomic<bool> m_stopRequested{false};
    QStringList m_processNames;
    std::atomic<uint32_t> m_statusWord{0};
    uint32_t m_mailStatus = 0;
    QElapsedTimer m_mailTimer;
    uint32_t m_lastStatusWord = 0;
    uint8_t m_lastShortage = 0;
    bool m_firstReport = true;
    QString m_previousModel;
    QString m_currentModel;
    bool m_hasMBus = false;
    bool m_hasBacnet = false;
    QMutex m_pauseLock;
    QWaitCondition m_stopWake;
};

#endif // ZOVA2HEALTHCHECKER_H
