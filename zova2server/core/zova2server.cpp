/*
 * Runs the server process as a QCoreApplication. startUp() creates the configuration, the log
 * engine, the device-model record and the worker objects in a fixed order, wires their signals and
 * starts their threads; start() then enters the event loop, and the destructor deletes everything
 * again through tearDown(). The object also answers the global front end's device search, turns
 * SIGUSR1 into a reload of the Modbus models through a socket pair, and carries out reboot,
 * power-off and status-LED requests from the health checker, the verifier and the local control
 * thread.
 */
#include "zova2server.h"

#include "devicepath.h"
#include "localconfig.h"
#include "logengineregistry.h"
#include "zova2_db_zovamx.h"
#include "zova2model.h"
#include "zova2syslogengine.h"

#include "device/zova2eepromreadwrite.h"
#include "device/zova2healthchecker.h"
#include "device/zova2statusled.h"
#include "device/zova2verifierthread.h"
#include "io/zova2iocontroller.h"
#include "meters/zova2counterscontroller.h"
#include "net/zova2clientconnection.h"
#include "net/zova2discoverer.h"
#include "net/zova2discoverylistener.h"
#include "net/zova2guicntrthread.h"
#include "net/zova2guiglobalthread.h"
#include "net/zova2guiiothread.h"
#include "net/zova2localcontrolthread.h"
#include "storage/zova2_db_data.h"

#include <QAbstractEventDispatcher>
#include <QDebug>
#include <QDir>
#include <QMetaType>
#include <QProcess>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace {
// The paths of this file pass through devicePath() before use.
const QString kConfigFolder = QStringLiteral("/var/opt/etc/");
const QString kIniFile = QStringLiteral("/var/opt/etc/zova2server.ini");
const QString kRebootProgram = QStringLiteral("/sbin/reboot");
const QString kPowerOffProgram = QStringLiteral("/sbin/poweroff");
const QString kUtcModelPrefix = QStringLiteral("RIMO unit+ V2");
const QString kUtcKey = QStringLiteral("utc_time_stamp");
const QChar kSeparator(0x00AE); // "®", the field separator of the web-interface texts
constexpr int kLedOff = 0;
// The highest behaviour that onSetStatusLed() hands to the LED; higher values become a refresh
// request to the health checker.
constexpr int kLedBlinking = 2;

/*
 * The SIGUSR1 socket pair: the handler writes to the first descriptor, the notifier watches the
 * second. The handler reads only the published write descriptor, which is -1 until the notifier
 * exists; a lock-free atomic is safe to read in a signal handler.
 */
int s_sigUsr1Fds[2] = {-1, -1};
std::atomic<int> s_sigUsr1WriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the SIGUSR1 handler needs a lock-free descriptor");

/* The timer interval of a delay in seconds: computed in 64 bits, negative delays count as 0. */
int delayMs(int delaySeconds)
{
    // delayMs(5) is 5000; delayMs(3000000) would be 3000000000 and is cut to INT_MAX; delayMs(-3)
    // is 0.
    const qint64 ms = qint64(delaySeconds) * 1000;
    return int(qBound<qint64>(0, ms, INT_MAX));
}

/* The info text of a discovery answer: host name, model, serial, version and up to two more fields. */
QString discoveryInfoText(const QString &deviceInfo)
{
    const QStringList fields = deviceInfo.split(kSeparator, Qt::KeepEmptyParts);
    // Fewer than five fields give the raw text behind "INCOMPLETE: ".
    if (fields.size() <= 4)
        return QStringLiteral("INCOMPLETE: ") + deviceInfo;
    // The fields are reordered: "a®b®c®d®e" becomes "e®a®c®b". A non-empty sixth field is
    // appended, and a non-empty seventh only after it.
    QString info = fields[4] + kSeparator + fields[0] + kSeparator + fields[2] + kSeparator + fields[1];
    if (fields.size() > 5 && !fields[5].isEmpty()) {
        info += kSeparator + fields[5];
        if (fields.size() > 6 && !fields[6].isEmpty())
            info += kSeparator + fields[6];
    }
    return info;
}

void closeSigUsr1Pair()
{
    for (int &fd : s_sigUsr1Fds) {
        if (fd >= 0)
            ::close(fd);
        // Both entries go back to -1, so a second call closes nothing twice.
        fd = -1;
    }
}

bool installHandler(int signalNumber, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by these signals resume instead of failing with
    // EINTR; no further signals are blocked while a handler runs.
    action.sa_flags = SA_RESTART;
    return ::sigaction(signalNumber, &action, nullptr) == 0;
}
} // namespace

ZOVA2SERVER::ZOVA2SERVER(int &argc, char **argv)
    : QCoreApplication(argc, argv), Logable(QStringLiteral("zova2"), QStringLiteral("ServerApp"))
{
}

ZOVA2SERVER::~ZOVA2SERVER()
{
    tearDown();
}

int ZOVA2SERVER::start()
{
    // Gives -1 only when the configuration folder cannot be made; the other start-up failures end
    // the process through qFatal().
    if (!startUp())
        return -1;
    return exec();
}

bool ZOVA2SERVER::startUp()
{
    // Connected first, so the LED is switched off whenever the application quits.
    connect(this, &QCoreApplication::aboutToQuit, this, &ZOVA2SERVER::onAboutToQuit);
    m_statusLed = new ZOVA2StatusLed;
    m_statusLed->setBehaviour(kLedOff);
    if (!makeConfigFolder())
        return false;
    // The configuration is read before the log engine is created; until the engine is registered,
    // every log call is refused and lost.
    if (!LocalConfig::load(devicePath(kIniFile)))
        qFatal("Initialisation of LocalConfig failed");
    if (!initLogEngine())
        qFatal("Initialisation of LogEngine failed");
    logStartup(QStringLiteral("ZOVA2SERVER::start : ZOVA2-Server started"));

    m_ioController = new ZOVA2IOCOntroller;
    // Created with an empty name, so every capability flag is false until readDeviceIdentity()
    // sets the EEPROM model.
    if (!ZOVA2Model::init(QString()))
        qFatal("Initialisation of ZOVA2Model failed");
    readDeviceIdentity();
    createFrontEnds();
    registerMetaTypes();
    connectGuiAndData();
    openSettingsDatabase();
    // m_utcTimeStamps is known only after openSettingsDatabase(), so the data database is created
    // after it.
    m_dataDb = new ZOVA2_DB_DATA(m_utcTimeStamps);
    createHealthChecker();
    // connectStatus() and createVerifier() use the health checker, so they follow its creation.
    connectStatus();
    if (LocalConfig::getVerifierEnabled())
        createVerifier();
    connectStorageAndLiveData();
    startComponents();
    if (LocalConfig::getUdpDiscoveryEnabled())
        createDiscoveryListener();
    m_discoverer = nullptr;
    // The health checker's thread starts only after all components are wired and started.
    m_healthChecker->startThread();
    createSigUsr1Notifier();
    // writeIdentityFiles() hands the EEPROM object to the verifier or deletes it; only after that
    // may the verifier's thread start.
    writeIdentityFiles();
    if (m_verifierThread)
        m_verifierThread->startThread();
    return true;
}

bool ZOVA2SERVER::makeConfigFolder() const
{
    const QString folder = QDir(devicePath(kConfigFolder)).absolutePath();
    // True when the folder exists or mkpath() creates it, parent folders included.
    return QDir(folder).exists() || QDir().mkpath(folder);
}

bool ZOVA2SERVER::initLogEngine()
{
    m_logEngine = new ZOVA2SyslogLogEngine;
    // The engine stays in m_logEngine whatever happens; tearDown() deletes it.
    if (!m_logEngine->open())
        return false;
    return LogEngineRegistry::registerEngine(m_logEngine);
}

void ZOVA2SERVER::readDeviceIdentity()
{
    m_eeprom = new ZOVA2EepromReadWrite(QString());
    m_eeprom->readEeprom();
    m_eepromModel = m_eeprom->getModel();
    // An empty EEPROM model leaves the model name empty, so startComponents() starts neither
    // controller.
    if (!m_eepromModel.isEmpty())
        ZOVA2Model::setModelName(m_eepromModel);
    m_eepromSerial = m_eeprom->getSerial();
}

void ZOVA2SERVER::createFrontEnds()
{
    m_guiGlobalThread = new ZOVA2GuiGlobalThread;
    m_guiIOThread = new ZOVA2GuiIOThread;
    m_guiCntrThread = new ZOVA2GuiCntrThread;
    m_countersController = new ZOVA2CountersController;
    m_localControlThread = new ZOVA2LocalControlThread;
}

void ZOVA2SERVER::registerMetaTypes()
{
    qRegisterMetaType<ZOVA2ClientConnection::ClientConnectionType>(
        "ZOVA2ClientConnection::ClientConnectionType");
    // Queued connections between threads need these argument types registered under the names used
    // in the signals.
    qRegisterMetaType<uint64_t>("uint64_t");
}

/* Connections 1 to 13: commands from the front ends, answers and live data back to them. */
void ZOVA2SERVER::connectGuiAndData()
{
    // Only commands of the global front end come to this object; the IO and counter front ends
    // talk to their controllers directly.
    connect(m_guiGlobalThread, &ZOVA2GuiGlobalThread::sigNewGuiCommand, this, &ZOVA2SERVER::onNewGUICommand);
    connect(m_guiCntrThread, &ZOVA2GuiCntrThread::sigNewGuiCommand, m_countersController,
            &ZOVA2CountersController::onNewGUICommand);
    connect(m_guiIOThread, &ZOVA2GuiIOThread::sigNewGuiCommand, m_ioController,
            &ZOVA2IOCOntroller::onNewGUICommand);
    connect(m_ioController, &ZOVA2IOCOntroller::sigNewLiveDataToGUIClients, m_guiIOThread,
            &ZOVA2GuiIOThread::onNewLiveDataToGuiClients);
    connect(m_ioController, &ZOVA2IOCOntroller::sigNewAnswerToGUIClient, m_guiIOThread,
            &ZOVA2GuiIOThread::onNewAnswerToGuiClient);
    connect(m_countersController, &ZOVA2CountersController::sigNewDataToGUIClient, m_guiCntrThread,
            &ZOVA2GuiCntrThread::onNewAnswerToGuiClient);
    connect(m_ioController, &ZOVA2IOCOntroller::sigRequestCountersData, m_countersController,
            &ZOVA2CountersController::onRequestCountersData);
    connect(m_countersController, &ZOVA2CountersController::sigNewAnswerToUiGUIClient, m_guiIOThread,
            &ZOVA2GuiIOThread::onNewAnswerToGuiClient);
    connect(m_guiCntrThread, &ZOVA2GuiCntrThread::sigTcpConnectionClosed, m_countersController,
            &ZOVA2CountersController::onTcpServerDisconnected);
    connect(m_ioController, &ZOVA2IOCOntroller::sigSynchroConfigChange, m_countersController,
            &ZOVA2CountersController::onSynchroConfigChange);
    connect(m_ioController, &ZOVA2IOCOntroller::sigSynchroEvent, m_countersController,
            &ZOVA2CountersController::onSynchroEvent);
    connect(m_ioController, &ZOVA2IOCOntroller::sigDiCounterValueChanged, m_countersController,
            &ZOVA2CountersController::onDiCounterValueChanged);
    connect(m_ioController, &ZOVA2IOCOntroller::sigDiValueChanged, m_countersController,
            &ZOVA2CountersController::onDiValueChanged);
}

void ZOVA2SERVER::openSettingsDatabase()
{
    m_settingsDb = new ZOVA2_DB_ZOVAMX;
    if (!m_settingsDb->openDatabase()) {
        logError(QStringLiteral("ZOVA2SERVER::start : initialization of zovamx database failed!"));
        // Without the database no setting is read or written, and the data database is given
        // false.
        m_utcTimeStamps = false;
        return;
    }
    logUser(QStringLiteral("ZOVA2SERVER::start : zovamx database initialized!"));
    m_utcTimeStamps = resolveUtcTimeStamp(*m_settingsDb, m_eepromModel);
}

bool ZOVA2SERVER::resolveUtcTimeStamp(ZOVA2_DB_ZOVAMX &settingsDb, const QString &eepromModel)
{
    // A missing key or a failed read gives "ERROR", which is not empty. Nothing is written then,
    // and "ERROR".toInt() is 0, so the result is false.
    QString value = settingsDb.getSettingsStrValueByKeyword(kUtcKey);
    if (value.isEmpty()) {
        // Only a stored empty or NULL value gets a default: "1" for a model starting with "RIMO
        // unit+ V2", otherwise "0".
        value = eepromModel.startsWith(kUtcModelPrefix) ? QStringLiteral("1") : QStringLiteral("0");
        settingsDb.setSyncPulseAttribByKeyword(kUtcKey, value);
    }
    // "1" gives true; "0" or any non-number gives false.
    return value.toInt() > 0;
}

void ZOVA2SERVER::createHealthChecker()
{
    m_healthChecker = new ZOVA2HealthChecker;
    // The checker gets both controllers and both databases, so all of them must exist before this
    // call.
    m_healthChecker->init(m_ioController, m_countersController, m_dataDb, m_settingsDb);
}

/* Connections 14 to 20: supervisor status, LED requests and the answers of the device search. */
void ZOVA2SERVER::connectStatus()
{
    connect(m_healthChecker, &ZOVA2HealthChecker::sigSetStatusLed, this, &ZOVA2SERVER::onSetStatusLed);
    connect(m_healthChecker, &ZOVA2HealthChecker::sigNewStatusToGUIClients, m_guiGlobalThread,
            &ZOVA2GuiGlobalThread::onSystemStatusChanged);
    connect(m_healthChecker, &ZOVA2HealthChecker::sigNewStatusToIOController, m_ioController,
            &ZOVA2IOCOntroller::onUpdateSystemStatus);
    connect(m_ioController, &ZOVA2IOCOntroller::sigNewStatusToGUIClients, m_guiGlobalThread,
            &ZOVA2GuiGlobalThread::onSystemStatusChanged);
    connect(m_healthChecker, &ZOVA2HealthChecker::sigHalopointActive, m_ioController,
            &ZOVA2IOCOntroller::onHalopointActive);
    // Unique: the supervisor connects it too when it starts the counters controller late.
    if (ZOVA2Model::hasMBus())
        connect(m_healthChecker, &ZOVA2HealthChecker::sigSystemInitDone, m_countersController,
                &ZOVA2CountersController::onSystemInitCompleted, Qt::UniqueConnection);
    connect(this, &ZOVA2SERVER::sigNewDataToGUIClients, m_guiGlobalThread,
            &ZOVA2GuiGlobalThread::onNewAnswerToGuiClient);
}

/*
 * The production-test server takes over the EEPROM object; connections 21 to 24. It is started
 * only after the identity files are written, so that no command of it uses the EEPROM object
 * while the start-up still does.
 */
void ZOVA2SERVER::createVerifier()
{
    // The verifier gets the EEPROM object as well; writeIdentityFiles() then leaves that object
    // alive for it.
    m_verifierThread = new ZOVA2VerifierThread;
    m_verifierThread->setObjects(m_ioController, m_countersController, m_healthChecker, m_eeprom);
    connect(m_verifierThread, &ZOVA2VerifierThread::sigReboot, this, &ZOVA2SERVER::onRestartOS);
    connect(m_verifierThread, &ZOVA2VerifierThread::sigShutdown, this, &ZOVA2SERVER::onShutdownOS);
    connect(m_verifierThread, &ZOVA2VerifierThread::sigSetStatusLed, this, &ZOVA2SERVER::onSetStatusLed);
    connect(m_countersController, &ZOVA2CountersController::sigNewMessageToVerifier, m_verifierThread,
            &ZOVA2VerifierThread::onNewDataFromCountersController);
}

/* Connections 25 to 33: storage pause and resume, live data, extension-module status. */
void ZOVA2SERVER::connectStorageAndLiveData()
{
    connect(m_guiGlobalThread, &ZOVA2GuiGlobalThread::sigPauseStorage, m_dataDb,
            &ZOVA2_DB_DATA::onPauseStore);
    connect(m_guiGlobalThread, &ZOVA2GuiGlobalThread::sigResumeStorage, m_dataDb,
            &ZOVA2_DB_DATA::onResumeStore);
    connect(m_dataDb, &ZOVA2_DB_DATA::sigAcknowledgePauseStore, m_guiGlobalThread,
            &ZOVA2GuiGlobalThread::onAcknowledgePauseStore);
    connect(m_dataDb, &ZOVA2_DB_DATA::sigAcknowledgeResumeStore, m_guiGlobalThread,
            &ZOVA2GuiGlobalThread::onAcknowledgeResumeStore);
    connect(m_dataDb, &ZOVA2_DB_DATA::sigNewLiveDataToGUIIoClients, m_guiIOThread,
            &ZOVA2GuiIOThread::onNewLiveDataToGuiClients);
    connect(m_countersController, &ZOVA2CountersController::sigNewLiveDataToGUIIoClients, m_guiIOThread,
            &ZOVA2GuiIOThread::onNewLiveDataToGuiClients);
    connect(m_countersController, &ZOVA2CountersController::sigNewDataAddExtensionToGUIClient, m_dataDb,
            &ZOVA2_DB_DATA::onNewMessageToGuiClient);
    connect(m_dataDb, &ZOVA2_DB_DATA::sigNewDataToGUIClient, m_guiIOThread,
            &ZOVA2GuiIOThread::onNewAnswerToGuiClient);
    connect(m_guiGlobalThread, &ZOVA2GuiGlobalThread::sigRequestExtModuleStatus, m_ioController,
            &ZOVA2IOCOntroller::onRequestExtModuleStatus);
}

/*
 * Starts the worker threads and, when the device model is already known, the controllers; otherwise
 * the supervisor starts them once a model is set at run time.
 */
void ZOVA2SERVER::startComponents()
{
    m_dataDb->startThread();
    // The local control thread gets the IO controller before its thread starts below.
    m_localControlThread->setIOController(m_ioController);
    connect(m_localControlThread, &ZOVA2LocalControlThread::sigSetStatusLed, this,
            &ZOVA2SERVER::onSetStatusLed);
    m_guiGlobalThread->startThread();
    m_guiIOThread->startThread();
    // The IO controller gets its databases before sigStart, and it is started only when the EEPROM
    // named a model.
    if (!m_eepromModel.isEmpty()) {
        m_ioController->setDatabases(m_dataDb, m_settingsDb);
        emit m_ioController->sigStart();
    }
    m_guiCntrThread->startThread();
    m_localControlThread->startThread();
    // The counters controller starts only when hasMBus() is true for the model read at start-up.
    if (ZOVA2Model::hasMBus()) {
        m_countersController->setObjects(m_ioController, m_dataDb);
        emit m_countersController->sigStart();
    }
}

void ZOVA2SERVER::createDiscoveryListener()
{
    m_discoveryListener = new ZOVA2DiscoveryListener;
    // The listener uses the same UDP port from LocalConfig as the discoverer in startDiscovery().
    m_discoveryListener->configure(quint16(LocalConfig::getUdpDiscoveryPort()), m_settingsDb);
    // The model name is the one read from the EEPROM, or empty when it gave none.
    m_discoveryListener->setDeviceInfo(ZOVA2Model::getModelName(), m_eepromSerial);
    m_discoveryListener->bind();
}

/*
 * Both ends are non-blocking, so the handler can never block on a full pair, and close-on-exec, so
 * started programs do not inherit them. Failures are logged; SIGUSR1 then has no effect.
 */
void ZOVA2SERVER::createSigUsr1Notifier()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, s_sigUsr1Fds) != 0) {
        logError(QStringLiteral("ZOVA2SERVER::start : cannot create the SIGUSR1 socket pair: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno))));
        // The entries are reset so that closeSigUsr1Pair() closes nothing that was never opened.
        s_sigUsr1Fds[0] = s_sigUsr1Fds[1] = -1;
        return;
    }
    // A QSocketNotifier needs an event dispatcher in this object's thread. Without one the pair is
    // closed, and the handler does nothing, since the write descriptor stays -1.
    if (!QAbstractEventDispatcher::instance(thread())) {
        logError(
            QStringLiteral("ZOVA2SERVER::start : cannot watch the SIGUSR1 socket pair: no event dispatcher"));
        closeSigUsr1Pair();
        return;
    }
    m_sigUsr1Notifier = new QSocketNotifier(s_sigUsr1Fds[1], QSocketNotifier::Read, this);
    connect(m_sigUsr1Notifier, &QSocketNotifier::activated, this, &ZOVA2SERVER::handleSigUsr1);
    // Published last: the handler writes only once the notifier watches the reading end.
    s_sigUsr1WriteFd.store(s_sigUsr1Fds[0]);
}

void ZOVA2SERVER::writeIdentityFiles()
{
    m_eeprom->writeInfoFiles();
    // With a verifier the object now belongs to it; clearing the pointer keeps tearDown() from
    // deleting it.
    if (!m_verifierThread)
        delete m_eeprom;
    m_eeprom = nullptr;
}

void ZOVA2SERVER::releaseDataDatabase()
{
    // The registry holder goes first; the engine itself stays alive.
    LogEngineRegistry::destroy();
    if (!m_dataDb)
        return;
    // The worker's destructor does not stop its thread, and a running QThread must not be deleted.
    m_dataDb->stopThread();
    delete m_dataDb;
    m_dataDb = nullptr;
}

void ZOVA2SERVER::onRebootSystem()
{
    qDebug() << "rebooting now";
    m_statusLed->setBehaviour(kLedOff);
    // The LED goes off before the reboot program is started detached, so this process does not
    // wait for it.
    QProcess::startDetached(devicePath(kRebootProgram), QStringList());
}

void ZOVA2SERVER::onShutdownSystem()
{
    qDebug() << "shutting down now";
    m_statusLed->setBehaviour(kLedOff);
    QProcess::startDetached(devicePath(kPowerOffProgram), QStringList());
}

void ZOVA2SERVER::onAboutToQuit()
{
    qDebug() << "on about to quit";
    // Runs when the event loop is about to end, while the LED object still exists.
    m_statusLed->setBehaviour(kLedOff);
}

void ZOVA2SERVER::onNewDiscoveredDevice(const QString &device_info, const QString &ip_addr)
{
    logDebug(QStringLiteral("ZOVA2SERVER::onNewDiscoveredDevice : ip='%1' telegram='%2'")
                 .arg(ip_addr, device_info));
    const QString label = QStringLiteral("ZOVA2 (") + ip_addr + QLatin1Char(')');
    const QString address = QStringLiteral("http://") + ip_addr;
    emit sigNewDataToGUIClients(QStringLiteral("disc") + kSeparator + label + kSeparator + address +
                                    kSeparator + discoveryInfoText(device_info) + QLatin1Char('\n'),
                                m_requesterUuid);
}

void ZOVA2SERVER::onDiscoveryFinished()
{
    logDebug(QStringLiteral("ZOVA2SERVER::onDiscoveryFinished()"));
    // The end marker has no trailing newline, unlike the device lines.
    emit sigNewDataToGUIClients(QStringLiteral("disc") + kSeparator + QStringLiteral("end"), m_requesterUuid);
    // Called from inside the discoverer's own signal: it may only go once that emission has returned.
    if (m_discoverer)
        m_discoverer->deleteLater();
    m_discoverer = nullptr;
}

void ZOVA2SERVER::handleSigUsr1()
{
    // The notifier is off while the byte is read. One byte is read per activation; bytes left in
    // the pair keep the reading end readable, so the notifier fires again once it is re-enabled.
    m_sigUsr1Notifier->setEnabled(false);
    char byte = 0;
    // Nothing is reloaded when the read finds no byte or no counters controller exists.
    if (::read(s_sigUsr1Fds[1], &byte, 1) == 1 && m_countersController)
        m_countersController->loadModbusModels();
    m_sigUsr1Notifier->setEnabled(true);
}

void ZOVA2SERVER::onRestartOS(int delay_seconds)
{
    qDebug() << "... will reboot in " << delay_seconds << "seconds";
    m_statusLed->setBehaviour(kLedBlinking);
    // The request waits on a precise single-shot timer, and the LED blinks meanwhile.
    QTimer::singleShot(delayMs(delay_seconds), Qt::PreciseTimer, this, &ZOVA2SERVER::onRebootSystem);
}

void ZOVA2SERVER::onShutdownOS(int delay_seconds)
{
    qDebug() << "... will shutdown in " << delay_seconds << "seconds";
    m_statusLed->setBehaviour(kLedBlinking);
    QTimer::singleShot(delayMs(delay_seconds), Qt::PreciseTimer, this, &ZOVA2SERVER::onShutdownSystem);
}

void ZOVA2SERVER::onSetStatusLed(int behaviour)
{
    qint64 value = behaviour; // 64 bits, so that negating INT_MIN cannot overflow
    // A negative value sets the health checker's override, true for -1 and -2 and false below -2,
    // and the value goes on without its sign. -1 shows LED behaviour 1; -3 becomes 3 and asks for
    // a refresh.
    if (value < 0) {
        m_healthChecker->setLedOverride(value >= -2);
        value = -value;
    }
    // Values above 2 never reach the LED: 5, and INT_MIN (then 2147483648), only ask the health
    // checker to refresh.
    if (value > kLedBlinking) {
        m_healthChecker->setLedRefresh(true);
        return;
    }
    m_statusLed->setBehaviour(int(value));
}

void ZOVA2SERVER::onNewGUICommand(const QString &gui_cmd, const QString &conn_uuid)
{
    // The requester is stored for every command, including those ignored below, so discovery
    // answers go to whoever sent the last one.
    m_requesterUuid = conn_uuid;
    logDebug(QStringLiteral("ZOVA2SERVER: global GUI command received: %1").arg(gui_cmd));
    const QStringList fields = gui_cmd.split(kSeparator, Qt::KeepEmptyParts);
    // Only "put®disc®start" starts a search; any fields after these three are ignored.
    if (fields.size() < 3 || fields[0] != QLatin1String("put") || fields[1] != QLatin1String("disc") ||
        fields[2] != QLatin1String("start"))
        return;
    startDiscovery();
}

/* At most one search runs: a new one replaces the running one, which then reports nothing more. */
void ZOVA2SERVER::startDiscovery()
{
    delete m_discoverer;
    // Deleting the old discoverer also disconnects its signals, so it cannot reach
    // onDiscoveryFinished() afterwards.
    m_discoverer = new ZOVA2Discoverer(quint16(LocalConfig::getUdpDiscoveryPort()));
    connect(m_discoverer, &ZOVA2Discoverer::sigNewDiscoveredDevice, this,
            &ZOVA2SERVER::onNewDiscoveredDevice);
    connect(m_discoverer, &ZOVA2Discoverer::sigDiscoveryFinished, this, &ZOVA2SERVER::onDiscoveryFinished);
    m_discoverer->start();
}

/* Components in reverse order of creation; threads are stopped before their objects go. */
void ZOVA2SERVER::tearDown()
{
    // The handler is told first that there is no pair; only then do the notifier and the pair go.
    s_sigUsr1WriteFd.store(-1);
    delete m_sigUsr1Notifier;
    m_sigUsr1Notifier = nullptr;
    closeSigUsr1Pair();
    // The health checker goes first, as it holds pointers to the controllers and databases deleted
    // after it.
    delete m_healthChecker;
    delete m_discoverer;
    delete m_discoveryListener;
    delete m_verifierThread;
    delete m_localControlThread;
    delete m_guiCntrThread;
    delete m_guiIOThread;
    delete m_guiGlobalThread;
    if (m_dataDb)
        m_dataDb->stopThread();
    delete m_dataDb;
    delete m_countersController;
    delete m_settingsDb;
    // m_eeprom is null here once writeIdentityFiles() has run.
    delete m_eeprom;
    delete m_ioController;
    delete m_statusLed;
    const LogEngineRegistry *registry = LogEngineRegistry::instance();
    // The registry is destroyed only while it holds this engine; releaseDataDatabase() may have
    // destroyed it already.
    if (registry && registry->engine() == m_logEngine)
        LogEngineRegistry::destroy();
    delete m_logEngine;
}

void installSignalHandlers()
{
    // Catching SIGTSTP with an empty handler replaces its default action, so the signal does not
    // stop the process.
    installHandler(SIGTSTP, sigTstpHandler);
    // The SIGCONT handler does nothing; a stopped process continues regardless of it.
    installHandler(SIGCONT, sigContHandler);
    installHandler(SIGUSR1, sigUsr1Handler);
}

void sigTstpHandler(int) {}

void sigContHandler(int) {}

void sigUsr1Handler(int)
{
    // Reads only the lock-free descriptor; -1 means there is no pair to write to.
    const int fd = s_sigUsr1WriteFd.load();
    if (fd < 0)
        return;
    // write() may change errno, which the interrupted code may be about to read, so the handler
    // restores it.
    const int savedErrno = errno;
    const char byte = 1;
    const ssize_t written = ::write(fd, &byte, 1);
    (void)written; // a full pair drops the request; nothing more may be done in a handler
    errno = savedErrno;
}
