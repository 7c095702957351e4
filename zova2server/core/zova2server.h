#ifndef ZOVA2SERVER_H
#define ZOVA2SERVER_H

#include "logable.h"

#include <QCoreApplication>
#include <QString>

class QSocketNotifier;
class ZOVA2CountersController;
class ZOVA2Discoverer;
class ZOVA2DiscoveryListener;
class ZOVA2EepromReadWrite;
class ZOVA2GuiCntrThread;
class ZOVA2GuiGlobalThread;
class ZOVA2GuiIOThread;
class ZOVA2HealthChecker;
class ZOVA2IOCOntroller;
class ZOVA2LocalControlThread;
class ZOVA2StatusLed;
class ZOVA2SyslogLogEngine;
class ZOVA2VerifierThread;
class ZOVA2_DB_DATA;
class ZOVA2_DB_ZOVAMX;

/*
 * The application object of zova2Server. start() creates every top-level component once, in a
 * fixed order, wires them, starts the worker threads and runs the main thread's event loop. After
 * that the object serves status-LED requests, delayed reboot and power-off, the device search of
 * the web interface and the SIGUSR1 request to reload the Modbus meter models. Everything here
 * runs in the main thread.
 */
class ZOVA2SERVER : public QCoreApplication, public Logable
{
    Q_OBJECT

public:
    ZOVA2SERVER(int &argc, char **argv);
    /* Stops and deletes the components in reverse order of creation. */
    ~ZOVA2SERVER() override;

    /*
     * The whole start-up, then the event loop: -1 when the configuration folder cannot be made,
     * otherwise the event loop's result. The fatal start-up failures end the process (qFatal).
     */
    [[nodiscard]] int start();
    /* Everything start() does before the event loop; false when the configuration folder cannot be made. */
    [[nodiscard]] bool startUp();
    /* Unregisters the log engine, stops the data database's thread and deletes the data database. */
    virtual void releaseDataDatabase();

    /*
     * The "utc_time_stamp" rule on an opened settings database: an empty value becomes "1" when
     * eepromModel begins with "RIMO unit+ V2", else "0", and is stored; a missing key or a failed
     * read ("ERROR") stores nothing. True (UTC time stamps) when the value is a number above 0.
     */
    static bool resolveUtcTimeStamp(ZOVA2_DB_ZOVAMX &settingsDb, const QString &eepromModel);

    ZOVA2HealthChecker *healthChecker() const { return m_healthChecker; }
    ZOVA2_DB_DATA *dataDatabase() const { return m_dataDb; }
    ZOVA2IOCOntroller *ioController() const { return m_ioController; }
    ZOVA2CountersController *countersController() const { return m_countersController; }
    ZOVA2VerifierThread *verifierThread() const { return m_verifierThread; }

signals:
    /* An answer line for the GUI global connection with that uuid. */
    void sigNewDataToGUIClients(const QString &gui_msg, const QString &client_conn_uuid);

public slots:
    void onRebootSystem();
    void onShutdownSystem();
    void onAboutToQuit();
    /* Turns one device's discovery answer into a "disc®" line for the requester. */
    void onNewDiscoveredDevice(const QString &device_info, const QString &ip_addr);
    /* Sends "disc®end" and releases the discoverer once its own signal has returned. */
    void onDiscoveryFinished();
    /* Reads one byte that the SIGUSR1 handler wrote and reloads the Modbus meter models. */
    void handleSigUsr1();
    /* Blinks the LED and reboots after delay_seconds (not earlier); a negative delay counts as 0. */
    void onRestartOS(int delay_seconds);
    /* Blinks the LED and powers off after delay_seconds (not earlier); a negative delay counts as 0. */
    void onShutdownOS(int delay_seconds);
    /*
     * -1 and -2 take the LED over from the supervisor, -3 and below give it back; a value above 2
     * (after negation) asks the supervisor to re-apply its LED state; 0 to 2 set the LED.
     */
    void onSetStatusLed(int behaviour);
    /* Keeps the uuid for the answers; "put®disc®start" starts a new device search. */
    void onNewGUICommand(const QString &gui_cmd, const QString &conn_uuid);

private:
    bool initLogEngine();
    bool makeConfigFolder() const;
    void readDeviceIdentity();
    void createFrontEnds();
    void registerMetaTypes();
    void connectGuiAndData();
    void openSettingsDatabase();
    void createHealthChecker();
    void connectStatus();
    void createVerifier();
    void connectStorageAndLiveData();
    void startComponents();
    void createDiscoveryListener();
    void createSigUsr1Notifier();
    void writeIdentityFiles();
    void startDiscovery();
    void tearDown();

    ZOVA2SyslogLogEngine *m_logEngine = nullptr;
    ZOVA2GuiIOThread *m_guiIOThread = nullptr;
    ZOVA2GuiCntrThread *m_guiCntrThread = nullptr;
    ZOVA2GuiGlobalThread *m_guiGlobalThread = nullptr;
    ZOVA2IOCOntroller *m_ioController = nullptr;
    ZOVA2CountersController *m_countersController = nullptr;
    ZOVA2VerifierThread *m_verifierThread = nullptr;
    ZOVA2LocalControlThread *m_localControlThread = nullptr;
    ZOVA2StatusLed *m_statusLed = nullptr;
    ZOVA2HealthChecker *m_healthChecker = nullptr;
    ZOVA2_DB_DATA *m_dataDb = nullptr;
    ZOVA2_DB_ZOVAMX *m_settingsDb = nullptr;
    ZOVA2DiscoveryListener *m_discoveryListener = nullptr;
    ZOVA2Discoverer *m_discoverer = nullptr;
    QString m_requesterUuid;
    ZOVA2EepromReadWrite *m_eeprom = nullptr;
    QString m_eepromModel;
    QString m_eepromSerial;
    bool m_utcTimeStamps = false;
    QSocketNotifier *m_sigUsr1Notifier = nullptr;
};

/* Installs the three handlers below with an empty mask and SA_RESTART; each is tried even when another fails.
 */
void installSignalHandlers();
/* Caught so that SIGTSTP does not stop the process; nothing else. */
void sigTstpHandler(int signalNumber);
/* Caught; nothing else. */
void sigContHandler(int signalNumber);
/* Writes one byte to the SIGUSR1 socket pair once start-up has made it; async-signal-safe. */
void sigUsr1Handler(int signalNumber);

#endif // ZOVA2SERVER_H
