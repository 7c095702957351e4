/*
 * Runs the device health check in its own thread. The object moves itself into that thread, and
 * run() makes passes a second apart until stopThread sets the stop flag and wakes the pause. Each
 * pass gathers faults into the 32-bit status word: the I/O shortage byte in bits 0 to 7, one bit
 * per watched process, then the meter-bus link, sampling overflow, extension module and time sync.
 * report() compares the word with the last pass and sends the status text and LED state on a
 * change; checkMail mails new faults once they have been quiet for about five seconds. init() must
 * come before startThread.
 */
#include "zova2healthchecker.h"

#include "spawnandwait.h"

#include "core/devicepath.h"
#include "core/zova2model.h"
#include "io/zova2iocontroller.h"
#include "meters/zova2counterscontroller.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QMetaObject>
#include <QMutexLocker>
#include <QProcess>

namespace {
// How long stopThread waits for run() to end before it terminates the thread.
constexpr unsigned long kStopWaitMs = 5000;
constexpr int kPassPauseMs = 1000;
// Limit for each pidof lookup and each start script; one that runs longer is killed.
constexpr int kProgramWaitMs = 30000;
// A mail goes out once the last new fault is more than this old, so that a burst makes one mail.
constexpr qint64 kMailQuietMs = 4999;

constexpr uint32_t bit(int n)
{
    return uint32_t(1) << n;
}

// Bits 0 to 7 mirror the I/O controller's shortage byte.
constexpr uint32_t kShortageBits = 0xFF;
constexpr int kPinmillBit = 8;
constexpr int kMeterhubBit = 12;
constexpr int kMeterBusLinkBit = 20;
constexpr int kRegrelay3Bit = 21;
constexpr int kExtModuleBit = 22;
constexpr int kSampleOverflowBit = 23;
constexpr int kTimeSyncBit = 24;
// Bits 8 to 21: the watched processes and the meter-bus link.
constexpr uint32_t kProcessBits = 0x003FFF00;
// The LED stays green with a sampling overflow or a failed time sync.
constexpr uint32_t kNotUnhealthyBits = bit(kSampleOverflowBit) | bit(kTimeSyncBit);
// Bits 0 to 24 set: the first pass differs in bits 11 and 19, which are never set, so it reports.
constexpr uint32_t kFirstPassLastWord = 0x01FFFFFF;
// Any shortage byte except 0xFF differs from this value, so a first pass with no shortage counts
// as changed.
constexpr uint8_t kFirstPassLastShortage = 0xFF;

constexpr int kLedFault = 0;
constexpr int kLedHealthy = 1;
constexpr int kLedBlinking = 2;

const QString kNtpErrorMarker = QStringLiteral("/var/run/.ntperror");
const QString kMailScript = QStringLiteral("/usr/bin/send_mail_shell.php");
const QString kMailFolder = QStringLiteral("/usr/bin");
// Separates the fields of a status text, as in glob®state®00000000.
const QString kSep = QString(QChar(0x00AE)); // "®"

/* On which models a process is looked up, and which bit of the status word it drives. */
enum class Watch { EveryModel, IoDriverModels, MBusModels, BacnetModels, Never };
// A watched rule with this bit drives sigHalopointActive instead of a bit of the status word.
constexpr int kNoBit = -1;

struct ProcessRule
{
    const char *name;
    Watch watch;
    int bit;
};

// No rule has bit 11 or 19, so those bits are never set. Regdepot is listed but never looked up.
const ProcessRule kProcessRules[] = {
    {"Pinmill", Watch::IoDriverModels, kPinmillBit},
    {"Regrelay", Watch::EveryModel, 9},
    {"Regrelay2", Watch::EveryModel, 10},
    {"Regrelay3", Watch::MBusModels, kRegrelay3Bit},
    {"Regdepot", Watch::Never, kNoBit},
    {"meterhub", Watch::MBusModels, kMeterhubBit},
    {"Tubeline-apps", Watch::EveryModel, 13},
    {"Tubeline-meters", Watch::EveryModel, 14},
    {"Tubeline-pins", Watch::EveryModel, 15},
    {"Tubeline-net", Watch::EveryModel, 16},
    {"Tubeline-all", Watch::EveryModel, 17},
    {"Tubeline-sig", Watch::EveryModel, 18},
    {"Halopoint", Watch::BacnetModels, kNoBit},
};

/* The rule of a watched name; null for a name that is never looked up. */
const ProcessRule *ruleFor(const QString &name)
{
    // A linear search over the 13 rules, made once per name in each pass.
    for (const ProcessRule &rule : kProcessRules) {
        if (name == QLatin1String(rule.name))
            return &rule;
    }
    return nullptr;
}

QString hex8(uint32_t value)
{
    // Eight lower-case hex digits with leading zeros: 0x1200 gives "00001200".
    return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0'));
}

} // namespace

ZOVA2HealthChecker::ZOVA2HealthChecker() : Logable(QStringLiteral("zova2"), QStringLiteral("HealthChecker"))
{
    // The object's thread affinity becomes the checking thread it starts, not the creating thread.
    moveToThread(this);
}

ZOVA2HealthChecker::~ZOVA2HealthChecker()
{
    // The thread is no longer running when the object goes away.
    stopThread();
}

void ZOVA2HealthChecker::init(ZOVA2IOCOntroller *ioController, ZOVA2CountersController *countersController,
                              ZOVA2_DB_DATA *dataDb, ZOVA2_DB_ZOVAMX *settingsDb)
{
    m_ioController = ioController;
    m_countersController = countersController;
    m_dataDb = dataDb;
    m_settingsDb = settingsDb;
    // Rebuilt from the rule table, so a second init does not add the names twice.
    m_processNames.clear();
    for (const ProcessRule &rule : kProcessRules)
        m_processNames.append(QLatin1String(rule.name));
    m_statusWord = 0;
    m_mailStatus = 0;
    // On meter-bus models the link starts as faulty until checkMeterBus sees a connection.
    if (ZOVA2Model::hasMBus() && m_countersController)
        setStatusBit(kMeterBusLinkBit, true);
    m_lastStatusWord = kFirstPassLastWord;
    m_lastShortage = kFirstPassLastShortage;
    // Emitted only by the passes, in this object's thread: the mail starts at once.
    connect(this, &ZOVA2HealthChecker::sigNewStatusToSendMail, this, &ZOVA2HealthChecker::onSendStatusMail,
            Qt::ConnectionType(Qt::DirectConnection | Qt::UniqueConnection));
    m_ledOverride = false;
    m_ledRefresh = false;
    m_firstReport = true;
}

void ZOVA2HealthChecker::startThread()
{
    // Cleared before the start, so a thread restarted after stopThread runs its passes again.
    m_stopRequested = false;
    start(QThread::NormalPriority);
}

void ZOVA2HealthChecker::stopThread()
{
    {
        // Set under the pause lock, so pauseOrStop cannot test the flag and then miss the wake.
        QMutexLocker locker(&m_pauseLock);
        m_stopRequested = true;
        m_stopWake.wakeAll();
    }
    quit();
    // A pass can take longer than 5 s, since each lookup may last up to 30 s; in that case the
    // thread is terminated.
    if (wait(kStopWaitMs))
        return;
    terminate();
    wait();
}

void ZOVA2HealthChecker::run()
{
    logStartup(QStringLiteral("ZOVA2HealthChecker::run : Health checker thread started!"));
    beginPasses();
    // pauseOrStop returns at once when the flag is set, and the flag is tested again before each
    // pass.
    while (!m_stopRequested) {
        runPass();
        if (pauseOrStop(kPassPauseMs))
            return;
        // The model is read after the pause, so the next pass sees a change as modelChanged.
        followModel();
    }
}

bool ZOVA2HealthChecker::pauseOrStop(int ms)
{
    const QDeadlineTimer deadline(ms);
    QMutexLocker locker(&m_pauseLock);
    // Loops because a wait can wake early without a stop; the deadline keeps the whole pause
    // within ms.
    while (!m_stopRequested && !deadline.hasExpired())
        m_stopWake.wait(&m_pauseLock, deadline);
    return m_stopRequested;
}

void ZOVA2HealthChecker::beginPasses()
{
    // Previous and current are equal here, so the first pass counts as no model change and starts
    // nothing.
    m_currentModel = ZOVA2Model::getModelName();
    m_previousModel = m_currentModel;
    readModelFlags();
    clearChecksNotMade();
}

void ZOVA2HealthChecker::followModel()
{
    m_previousModel = m_currentModel;
    m_currentModel = ZOVA2Model::getModelName();
    // Flags and cleared bits change only when the model name does.
    if (m_currentModel == m_previousModel)
        return;
    readModelFlags();
    clearChecksNotMade();
}

void ZOVA2HealthChecker::readModelFlags()
{
    m_hasMBus = ZOVA2Model::hasMBus();
    m_hasBacnet = ZOVA2Model::hasBacnet();
}

bool ZOVA2HealthChecker::watchesIoDriver() const
{
    // The empty model name matches neither test, so it drops the Pinmill check.
    return m_currentModel.startsWith(QLatin1String("ZOVA2")) ||
           m_currentModel.contains(QLatin1String("RIMO"));
}

/* A model that no longer has a check must not keep its last fault: the LED and the state would stay in error.
 */
void ZOVA2HealthChecker::clearChecksNotMade()
{
    uint32_t notMade = 0;
    if (!watchesIoDriver())
        notMade |= bit(kPinmillBit);
    if (!m_hasMBus)
        notMade |= bit(kMeterhubBit) | bit(kRegrelay3Bit);
    if (!m_hasMBus || !m_countersController)
        notMade |= bit(kMeterBusLinkBit) | bit(kSampleOverflowBit);
    // Only clears: the bits of checks still made keep their value until the next pass sets them.
    m_statusWord &= ~notMade;
}

void ZOVA2HealthChecker::runPass()
{
    // The whole low byte is replaced in one atomic step.
    setShortageByte(m_ioController->getShortageStatus());
    // True only for the first pass after followModel saw a new name.
    const bool modelChanged = m_previousModel != m_currentModel;
    const QStringList names = m_processNames;
    for (const QString &name : names)
        checkProcess(name, modelChanged);
    checkMeterBus();
    // The extension module bit is set when the controller's check reports false.
    setStatusBit(kExtModuleBit, !m_ioController->checkExtModuleStatus());
    // The marker file's existence alone sets bit 24; its content is not read.
    setStatusBit(kTimeSyncBit, QFileInfo::exists(devicePath(kNtpErrorMarker)));
    // report comes before checkMail, so a fault collected in this pass starts the quiet time
    // before the mail check runs.
    report();
    checkMail();
}

void ZOVA2HealthChecker::checkProcess(const QString &name, bool modelChanged)
{
    const ProcessRule *rule = ruleFor(name);
    if (!rule)
        return;
    switch (rule->watch) {
    case Watch::EveryModel:
        break;
    case Watch::IoDriverModels:
        if (!watchesIoDriver())
            return;
        break;
    case Watch::MBusModels:
        if (!m_hasMBus)
            return;
        break;
    case Watch::BacnetModels:
        if (!m_hasBacnet)
            return;
        break;
    case Watch::Never:
        return;
    }
    // One pidof -x lookup per watched name, true when pidof ends with code 0, that is when a
    // process of that name was found.
    const bool running = isProcessRunning(name);
    if (modelChanged)
        startAfterModelChange(name, running);
    if (rule->bit == kNoBit) {
        emit sigHalopointActive(running);
        return;
    }
    // A process that is not running sets its bit.
    setStatusBit(unsigned(rule->bit), !running);
}

/* The bit of this pass still shows the lookup made before the start; the next pass looks again. */
void ZOVA2HealthChecker::startAfterModelChange(const QString &name, bool running)
{
    if (name == QLatin1String("Pinmill")) {
        if (!running)
            runProcess(devicePath(QStringLiteral("/etc/init.d/pinmill")), {QStringLiteral("start")});
        // Handed over whether or not the start script ran, so the controller also starts when the
        // driver was already running.
        handOverToIoController();
    } else if (name == QLatin1String("Regrelay3")) {
        if (!running)
            runProcess(devicePath(QStringLiteral("/etc/init.d/regrelay")),
                       {QStringLiteral("start"), QStringLiteral("3")});
    } else if (name == QLatin1String("meterhub")) {
        if (!running)
            runProcess(devicePath(QStringLiteral("/etc/init.d/meterhub")), {QStringLiteral("start")});
        handOverToCountersController();
    }
}

/* The I/O controller lives in the main thread: its start is decided and made there. */
void ZOVA2HealthChecker::handOverToIoController()
{
    ZOVA2IOCOntroller *ioController = m_ioController;
    ZOVA2_DB_DATA *dataDb = m_dataDb;
    ZOVA2_DB_ZOVAMX *settingsDb = m_settingsDb;
    // Queued to the controller's thread. The lambda captures copies of the pointers, so it does
    // not read this object's members later.
    QMetaObject::invokeMethod(
        ioController,
        [ioController, dataDb, settingsDb] {
            // Started only once: after a later model change the controller is found started and
            // nothing happens.
            if (ioController->isStarted())
                return;
            ioController->setDatabases(dataDb, settingsDb);
            emit ioController->sigStart();
        },
        Qt::QueuedConnection);
}

/*
 * The connection is made here, before this pass can report, so that its sigSystemInitDone is not
 * lost; it is made once however often the model changes (the application may have made it too).
 */
void ZOVA2HealthChecker::handOverToCountersController()
{
    ZOVA2CountersController *countersController = m_countersController;
    // Without a counters controller nothing is connected or started.
    if (!countersController)
        return;
    connect(this, &ZOVA2HealthChecker::sigSystemInitDone, countersController,
            &ZOVA2CountersController::onSystemInitCompleted, Qt::UniqueConnection);
    ZOVA2IOCOntroller *ioController = m_ioController;
    ZOVA2_DB_DATA *dataDb = m_dataDb;
    QMetaObject::invokeMethod(
        countersController,
        [countersController, ioController, dataDb] {
            if (countersController->isStarted())
                return;
            countersController->setObjects(ioController, dataDb);
            emit countersController->sigStart();
        },
        Qt::QueuedConnection);
}

void ZOVA2HealthChecker::checkMeterBus()
{
    if (!m_hasMBus || !m_countersController)
        return;
    setStatusBit(kMeterBusLinkBit, !m_countersController->isConnected());
    // exchange clears the seen flag as it reads it, so an overflow seen between passes counts in
    // one pass only. The pending flag keeps the bit set for as long as it stays true.
    const bool overflowSeen = m_countersController->sampleOverflowSeen.exchange(false);
    setStatusBit(kSampleOverflowBit, m_countersController->sampleOverflowPending || overflowSeen);
}

void ZOVA2HealthChecker::report()
{
    const uint32_t word = m_statusWord;
    const uint8_t shortage = uint8_t(word & kShortageBits);
    // Every bit counts against health except sampling overflow and time sync.
    const bool healthy = (word & ~kNotUnhealthyBits) == 0;
    const bool errChanged = word != m_lastStatusWord;
    m_lastStatusWord = word;
    const bool shortageChanged = shortage != m_lastShortage;
    m_lastShortage = shortage;
    // A shortage blinks whatever else is set; otherwise the LED is green when healthy and shows a
    // fault when not. For example, 0x00000001 blinks, 0x01000000 is green and 0x00000200 is a
    // fault.
    const int led = shortage != 0 ? kLedBlinking : (healthy ? kLedHealthy : kLedFault);

    // When nothing changed, the LED is sent again only if a refresh was asked for, and the request
    // is used up. This happens even under the LED override.
    if (!errChanged && !shortageChanged) {
        if (m_ledRefresh.exchange(false))
            emit sigSetStatusLed(led);
        return;
    }
    logDebug(QStringLiteral("ZOVA2HealthChecker::run : err_changed '%1' shortage_changed '%2' health '%3'")
                 .arg(errChanged ? QStringLiteral("true") : QStringLiteral("false"),
                      shortageChanged ? QStringLiteral("true") : QStringLiteral("false"), hex8(word)));
    sendStatusText(word);
    // Under the override the status text still goes out, but the LED is not sent and a pending
    // refresh stays asked for.
    if (m_ledOverride)
        return;
    m_ledRefresh = false;
    emit sigSetStatusLed(led);
}

/*
 * While the system comes up (a process fault before the first clean report) the text says so and
 * no fault is collected for a mail; the first clean report lets the counters controller begin.
 */
void ZOVA2HealthChecker::sendStatusText(uint32_t word)
{
    // Word 0x00000200 gives glob®state®00000200.
    const QString stateText = QStringLiteral("glob") + kSep + QStringLiteral("state") + kSep + hex8(word);
    const bool processFault = (word & kProcessBits) != 0;
    const bool meterBusModel = m_hasMBus && m_countersController;
    if (m_firstReport && processFault) {
        emit sigNewStatusToIOController(QStringLiteral("glob") + kSep + QStringLiteral("init") + kSep +
                                        QStringLiteral("running"));
        return;
    }
    if (m_firstReport) {
        // The first report without a process fault ends the start-up phase; later reports take the
        // else branch.
        m_firstReport = false;
        emit sigNewStatusToIOController(stateText);
        if (meterBusModel)
            emit sigSystemInitDone();
        // With no process bit set, only a word of 0 stops here. Any other bit, such as a shortage
        // of 0x04, sends the state text again below and is collected for a mail.
        if ((word & ~kProcessBits) == 0)
            return;
    } else if (!processFault && meterBusModel && m_countersController->isStarted() &&
               !m_countersController->isSystemInitCompleted()) {
        // A later clean report on a meter-bus model repeats sigSystemInitDone while the counters
        // controller runs but has not completed its initialisation.
        emit sigSystemInitDone();
    }
    emit sigNewStatusToIOController(stateText);
    collectMailFaults(word);
}

void ZOVA2HealthChecker::collectMailFaults(uint32_t word)
{
    const uint32_t before = m_mailStatus;
    // Faults accumulate until a mail takes them, and the sampling overflow bit is never mailed.
    // For example, 0x00000200 and then 0x00400000 give 0x00400200.
    m_mailStatus |= word & ~bit(kSampleOverflowBit);
    // Only a newly added bit restarts the quiet time, so a fault repeated in every report does not
    // hold back the mail.
    if (m_mailStatus != before)
        m_mailTimer.restart();
}

void ZOVA2HealthChecker::checkMail()
{
    // Waits until something was collected and nothing new was added for more than kMailQuietMs.
    if (m_mailStatus == 0 || !m_mailTimer.isValid() || m_mailTimer.elapsed() <= kMailQuietMs)
        return;
    // IO_STATUS when the collection holds only the extension module bit; any other bit makes the
    // mail SYS_STATUS.
    const bool io = (m_mailStatus & ~bit(kExtModuleBit)) == 0;
    // takeMailStatusHex empties the collection, and the direct connection runs onSendStatusMail
    // before emit returns.
    emit sigNewStatusToSendMail(takeMailStatusHex(), io);
}

void ZOVA2HealthChecker::onSendStatusMail(const QString &status_word, bool io)
{
    const QString kind = io ? QStringLiteral("IO_STATUS") : QStringLiteral("SYS_STATUS");
    logDebug(QStringLiteral("ZOVA2HealthChecker::onSendStatusMail : %1 '%2' '%3'")
                 .arg(kMailScript, kind, status_word));
    QProcess mail;
    mail.setProgram(devicePath(kMailScript));
    mail.setArguments({kind, status_word});
    mail.setWorkingDirectory(devicePath(kMailFolder));
    mail.setStandardOutputFile(QProcess::nullDevice());
    mail.setStandardErrorFile(QProcess::nullDevice());
    // Returns at once: the script is not waited for, and its exit code is not checked.
    mail.startDetached();
}

bool ZOVA2HealthChecker::isProcessRunning(const QString &name)
{
    // With -x, pidof also finds scripts running under that name.
    return spawnAndWait(QStringLiteral("pidof"), {QStringLiteral("-x"), name}, kProgramWaitMs);
}

bool ZOVA2HealthChecker::runProcess(const QString &program, const QStringList &arguments)
{
    return spawnAndWait(program, arguments, kProgramWaitMs);
}

void ZOVA2HealthChecker::setStatusBit(unsigned bitNumber, bool set)
{
    // Numbers outside 0 to 31 are ignored instead of being shifted.
    if (bitNumber >= 32)
        return;
    if (set)
        m_statusWord |= bit(int(bitNumber));
    else
        m_statusWord &= ~bit(int(bitNumber));
}

bool ZOVA2HealthChecker::isStatusBitSet(unsigned bitNumber) const
{
    return bitNumber < 32 && (m_statusWord & bit(int(bitNumber))) != 0;
}

uint32_t ZOVA2HealthChecker::getStatusWord() const
{
    return m_statusWord;
}

QString ZOVA2HealthChecker::getStatusWordHex() const
{
    return hex8(m_statusWord);
}

QString ZOVA2HealthChecker::takeMailStatusHex()
{
    // Cleared as it is read, so the next mail covers only the faults collected after this one.
    const QString text = hex8(m_mailStatus);
    m_mailStatus = 0;
    return text;
}

void ZOVA2HealthChecker::setShortageByte(uint8_t shortage)
{
    uint32_t current = m_statusWord.load();
    // Retries while another thread changed the word between load and exchange; a failed exchange
    // refreshes current. For example, 0x00000203 with shortage 0x10 becomes 0x00000210.
    while (!m_statusWord.compare_exchange_weak(current, (current & ~kShortageBits) | shortage)) {
    }
}

uint8_t ZOVA2HealthChecker::getShortageByte() const
{
    return uint8_t(m_statusWord & kShortageBits);
}

uint32_t ZOVA2HealthChecker::getProcessStatusBits() const
{
    // Bits 8 to 21: the watched processes and the meter-bus link.
    return m_statusWord & kProcessBits;
}

uint32_t ZOVA2HealthChecker::getNonProcessStatusBits() const
{
    // The shortage byte and bits 22 and up.
    return m_statusWord & ~kProcessBits;
}

void ZOVA2HealthChecker::setLedOverride(bool on)
{
    // Affects only the LED of changed reports; unchanged passes with a pending refresh still send
    // it.
    m_ledOverride = on;
}

bool ZOVA2HealthChecker::isLedOverride() const
{
    return m_ledOverride;
}

void ZOVA2HealthChecker::setLedRefresh(bool on)
{
    m_ledRefresh = on;
}

bool ZOVA2HealthChecker::isLedRefresh() const
{
    return m_ledRefresh;
}
