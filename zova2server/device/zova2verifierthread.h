#ifndef ZOVA2VERIFIERTHREAD_H
#define ZOVA2VERIFIERTHREAD_H

#include "core/logable.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QThread>

#include <optional>

class ZOVA2CountersController;
class ZOVA2EepromReadWrite;
class ZOVA2HealthChecker;
class ZOVA2IOCOntroller;
class ZOVA2PowerModules;
class ZOVA2TcpServer;

/*
 * Production-test and provisioning server on TCP port 15070 of every address. A test station sends
 * one command per line; each answer is a text of fields joined by "®" whose first field is "ACK" or
 * "NACK", written without a line end to the connection that sent the latest command, as are the
 * "EVENT®" texts of the receive tests. The server does not authenticate the station: it is meant
 * for the production line and is switched off afterwards through the ini key verifier_enabled
 * (DISABLE®VERIFIER writes it).
 *
 * The object moves itself into its own thread: its slots and every command run there, one at a
 * time; commands that run programs or wait on a serial port block it (30000 ms per program, 5 s
 * per serial read and 60 s per receive test at most). The TCP server and the module power switch
 * are made and deleted in that thread. From setObjects on it owns the EEPROM object; it calls the
 * I/O controller, the device-model record, LocalConfig and the supervisor's status bits directly
 * and hands meter-bus test requests into the counters controller's thread.
 *
 * The implementation is spread by concern:
 *   zova2verifierthread.cpp             life cycle, intake, answers and events, dispatch
 *   zova2verifierthread_operations.cpp  storage tests, I/O driver reset, factory reset, system facts
 *   zova2verifierthread_hardware.cpp    TEST, CALIBRATE and CALIBSTEP
 *   zova2verifierthread_system.cpp      SET, GET, RESTART, SHUTDOWN, FFR, DISABLE and CLEAR
 *   zova2verifierthread_io.cpp          the I/O commands and GET®MODULES
 *   zova2verifierthread_fields.cpp      field rules and text forms (zova2verifierthread_p.h)
 */
class ZOVA2VerifierThread : public QThread, public Logable
{
    Q_OBJECT

public:
    ZOVA2VerifierThread();
    /* Stops the thread, then deletes what it still owns (the EEPROM object among it). */
    ~ZOVA2VerifierThread() override;

    /* Stores the collaborators (only the EEPROM object is owned); called before startThread. */
    void setObjects(ZOVA2IOCOntroller *ioController, ZOVA2CountersController *countersController,
                    ZOVA2HealthChecker *healthChecker, ZOVA2EepromReadWrite *eeprom);
    /* Starts the thread with normal priority. */
    void startThread();
    /* Quits the thread's event loop, waits up to 5000 ms, terminates it when it has not ended. */
    void stopThread();

    /*
     * Interprets one simplified command line, carries it out and sends its answer (none for an
     * empty answer text). Runs in this object's thread.
     */
    void parseAndDispatchVerifierCommand(const QString &verifier_cmd);

    // ---- Operations of the commands (zova2verifierthread_operations.cpp)

    /* count bytes, each the low 8 bits of a value of the system-wide random generator. */
    static QByteArray createRandomData(int count);
    /* The mount point of the device node in /proc/mounts; empty when not mounted or unreadable. */
    static QString getMountPoint(const QString &device);
    /* Writes, reads back and compares a test file in the (host) directory: 0 success, 1 no such
     * directory, 2 not writable, 3 not readable, 4 content differs. The file is removed again. */
    int testFileSystem(const QString &directory);
    /* "OK", "NO_DEVICE" or "IO_ERROR" for the SD card partition /dev/mmcblk0p1. */
    QString testSdCard();
    /* "OK", "NO_DEVICE", "IO_ERROR" or "CANNOT_UNMOUNT" for the USB stick /dev/sda1; a stick that is
     * not mounted is mounted on /mnt for the test and unmounted after it. Up to three program runs. */
    QString testUsb();
    /* Stops the I/O driver, removes its configuration, power-cycles the extension modules and starts
     * the driver again; false when the configuration could not be removed. */
    bool resetPinmill();
    /* "ACK®FFR®LEVEL®<level>", "NACK®REASON®FILE_ERROR" or "NACK®REASON®WRONG_LEVEL". */
    QString performFactoryReset(int level);
    /* The last non-blank line of the software version file; "ERROR" when there is none. */
    QString getSwVersion();
    /* The build number file, trimmed; "ERROR" when it cannot be read. */
    QString getBuildNumber();
    /* "OK" when the I/O driver's restart ended with exit code 0, else "ERROR". */
    QString restartPinmill();
    /* The last line "cat /etc/hostname" prints; empty on failure. */
    QString getHostname();
    /* True when the host-name script took the name (exit code 0). */
    bool setHostname(const QString &name);
    /* "dd.MM.yyyy hh:mm:ss" from hwclock; "ERROR" when it fails, empty for a date it cannot parse. */
    QString getHwClock();
    /* The MAC script's answer for the interface, lower case; "ERROR" when it fails or holds none. */
    QString getInterfaceMacAddr(const QString &interface_name);

    // ---- Calibration and the module count (zova2verifierthread_hardware.cpp, _io.cpp)

    /* Runs a calibration step (0 to 255) on the I/O controller; its ACK or NACK text. */
    QString performCalibrationStep(uint step);
    /* The answer of GET®MODULES for a kind ("DI", "DO", "AI" or "AO"). */
    QString buildAnswerConfig(const QString &kind);

signals:
    /* Answer or event bytes for the connection with that uuid. */
    void sigNewMessageToClient(const QByteArray &data, const QString &conn_uuid);
    /* Delay in seconds. */
    void sigReboot(int delay_seconds);
    void sigShutdown(int delay_seconds);
    /* 0 red, 1 green. */
    void sigSetStatusLed(int behaviour);

public slots:
    /* Relays a meter-bus receive-test line ("TEST®MBUS®RECEIVED®...") as an event; drops others. */
    void onNewDataFromCountersController(const QString &message);
    /* Takes a command line of a connection: ignored when empty, else simplified and dispatched. */
    void onNewVerifierCommand(const QString &verifier_cmd, const QString &conn_uuid);

protected:
    /* Makes the TCP server, runs the event loop, deletes what the thread made. */
    void run() override;

private:
    using CommandHandler = QString (ZOVA2VerifierThread::*)(const QStringList &fields);
    struct CommandRow
    {
        const char *word;
        CommandHandler handle;
    };
    static const CommandRow kCommandRows[];

    /* What a reading I/O command got for one point. */
    struct PointReading
    {
        bool served = false;          // the command serves this kind of point
        std::optional<QString> value; // none: the controller has no such point
    };
    using PointReader = PointReading (ZOVA2VerifierThread::*)(const QString &kind, const QString &key);
    struct ReadCommandRow
    {
        const char *word;
        const char *logText;
        bool incompleteNamesKind;
        const char *valueWord;
        PointReader read;
    };
    static const ReadCommandRow kReadCommandRows[];

    /* Sends an answer or event to the connection of the latest command; nothing for an empty text or
     * before the first command. */
    void sendMessage(const QString &text);
    /* Deletes the TCP server and the module power switch, in the thread that made them. */
    void deleteOwnedObjects();
    /* The module power switch, made on first use. */
    ZOVA2PowerModules *powerModules();
    /* Runs a program of the device with the 30000 ms limit; output, when given, gets its standard output. */
    bool runProgram(const QString &program, const QStringList &arguments, QByteArray *output = nullptr);
    /* Starts a program of the device detached, not waiting for it. */
    void startDetached(const QString &program, const QStringList &arguments);
    /* A debug line of the dispatcher: "ZOVA2VerifierThread::parseAndDispatchVerifierCommand : " and rest. */
    void logCommand(const QString &rest) const;
    void logCommandError(const QString &rest) const;

    // Commands of zova2verifierthread_hardware.cpp.
    QString commandTest(const QStringList &f);
    QString testMbus(const QStringList &f);
    QString testUart(const QStringList &f);
    QString commandCalibrate(const QStringList &f);
    QString commandCalibStep(const QStringList &f);

    // Commands of zova2verifierthread_system.cpp.
    QString commandSet(const QStringList &f);
    QString setIdentity(const QStringList &f);
    QString setName(const QStringList &f);
    QString setStatusLed(const QStringList &f);
    QString setPower(const QStringList &f);
    QString commandGet(const QStringList &f);
    QString getMacAddr(const QStringList &f);
    QString getWlanMac(const QStringList &f);
    QString getVersion(const QStringList &f);
    QString commandRestart(const QStringList &f);
    QString commandShutdown(const QStringList &f);
    QString commandFactoryReset(const QStringList &f);
    QString commandDisable(const QStringList &f);
    QString commandClear(const QStringList &f);

    // Commands of zova2verifierthread_io.cpp.
    QString ioRead(const QStringList &f);
    QString ioSetValue(const QStringList &f);
    QString ioSetState(const QStringList &f);
    QString ioSetConfig(const QStringList &f);
    QString ioSetHand(const QStringList &f);
    QString ioSetLed(const QStringList &f);
    QString ioGetPressed(const QStringList &f);
    QString ioGetShortedMbus();
    QString getModules(const QStringList &f);
    PointReading readValue(const QString &kind, const QString &key);
    PointReading readShorted(const QString &kind, const QString &key);
    PointReading readHand(const QString &kind, const QString &key);
    PointReading readState(const QString &kind, const QString &key);
    PointReading readConfig(const QString &kind, const QString &key);

    ZOVA2TcpServer *m_tcpServer = nullptr;
    ZOVA2EepromReadWrite *m_eeprom = nullptr;
    ZOVA2IOCOntroller *m_ioController = nullptr;
    ZOVA2CountersController *m_countersController = nullptr;
    ZOVA2HealthChecker *m_healthChecker = nullptr;
    QString m_replyUuid;
    ZOVA2PowerModules *m_powerModules = nullptr;
};

#endif // ZOVA2VERIFIERTHREAD_H
