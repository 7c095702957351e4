/*
 * Builds the controller's model of the base unit and starts the threads that keep it current. The
 * start slot probes the driver and opens the io database. Then, under the mutex, it builds slot 0
 * from the library's counts, has the extension modules built and computes the record tick. Only
 * after that does it create the polling thread, seed it from the point maps and start it, wire the
 * synchronisation-pulse detector and arm the record timer. Each record takes its description,
 * record range, role and pulse-counter switches from the io database by I/O address. Labels name a
 * point's terminals.
 */
#include "zova2iocontroller.h"

#include "zova2_db_io.h"
#include "zova2iocontroller_p.h"
#include "zova2ioquerythread.h"

#include "qj_io_api.h"

#include <QMetaType>
#include <QMutexLocker>
#include <QThread>
#include <QTime>
#include <QTimer>

#include <initializer_list>

namespace {
// Attempts of probeDriver; with the 200 ms pause between tries, a driver that never gets ready
// costs nine pauses, about 1.8 s, before the start gives up.
constexpr int kDriverProbes = 10;
// Used both between driver probes and once after a successful probe, before the io database is
// opened.
constexpr unsigned long kStartPauseMs = 200;
// Highest slot number getConfigList lists; keys above it in a point map are skipped.
constexpr uint8_t kLastSlot = 6;

// Example: n "2" gives "REL2 (21/22/24)".
QString relayLabel(const QString &n)
{
    return QStringLiteral("REL") + n + QStringLiteral(" (") + n + QStringLiteral("1/") + n +
           QStringLiteral("2/") + n + QStringLiteral("4)");
}

// Example: n "2" gives "TRI2 (T23/T24)".
QString triacLabel(const QString &n)
{
    return QStringLiteral("TRI") + n + QStringLiteral(" (T") + n + QStringLiteral("3/T") + n +
           QStringLiteral("4)");
}

// terminals is an arg() pattern with %1 for the number; prefix "DI", n "3", terminals "%1+/%1-"
// give "DI3 (3+/3-)".
QString terminalLabel(const char *prefix, const QString &n, const char *terminals)
{
    return QLatin1String(prefix) + n + QStringLiteral(" (") + QString::fromLatin1(terminals).arg(n) +
           QLatin1Char(')');
}

// Base-unit labels; subType matters only for DO, where a value other than the three LabelSubType
// values falls through to "UNKNOWN".
QString baseLabel(int kind, int subType, const QString &n)
{
    switch (kind) {
    case ZOVA2IOItemCfg::KIND_DI:
        return terminalLabel("DI", n, "%1+/%1-");
    case ZOVA2IOItemCfg::KIND_AI:
        return terminalLabel("AI", n, "E%1/-");
    case ZOVA2IOItemCfg::KIND_AO:
        return terminalLabel("AO", n, "O%1/-");
    case ZOVA2IOItemCfg::KIND_DO:
        if (subType == ZOVA2IOCOntroller::LABEL_RELAY)
            return relayLabel(n);
        if (subType == ZOVA2IOCOntroller::LABEL_TRIAC)
            return triacLabel(n);
        if (subType == ZOVA2IOCOntroller::LABEL_TRANSISTOR)
            return terminalLabel("DO", n, "D%1/-");
        break;
    }
    return QStringLiteral("UNKNOWN");
}

/* Extension-module labels by the library's module type codes. */
QString moduleLabel(int kind, uint type, const QString &n, const QString &givenName)
{
    // Type 6 yields a relay label for its DO points and a "%1/C1" label for its DI points, so one
    // module code serves two kinds.
    if (kind == ZOVA2IOItemCfg::KIND_DO && (type == 1 || type == 6))
        return relayLabel(n);
    if (kind == ZOVA2IOItemCfg::KIND_DO && type == 2)
        return triacLabel(n);
    if (kind == ZOVA2IOItemCfg::KIND_DI && type == 3)
        return terminalLabel("DI", n, "%1+/%1-");
    if (kind == ZOVA2IOItemCfg::KIND_DI && (type == 4 || type == 6))
        return terminalLabel("DI", n, "%1/C1");
    if (kind == ZOVA2IOItemCfg::KIND_DI && type == 5)
        return terminalLabel("SI", n, "S0%1+/S0%1-");
    if (kind == ZOVA2IOItemCfg::KIND_AO && (type == 7 || type == 8))
        return terminalLabel("AO", n, "%1/C2");
    if (kind == ZOVA2IOItemCfg::KIND_AI && type == 9)
        return terminalLabel("AI", n, "%1/C2");
    if (kind == ZOVA2IOItemCfg::KIND_AI && type == 10)
        return terminalLabel("CI", n, "I%1/%1-");
    // For these two type codes the caller's name is used as it is, not built from the number.
    if (kind == ZOVA2IOItemCfg::KIND_AI && (type == 11 || type == 12))
        return givenName;
    return QStringLiteral("UNKNOWN");
}
} // namespace

ZOVA2IOCOntroller::ZOVA2IOCOntroller() : Logable(QStringLiteral("zova2"), QStringLiteral("IOController"))
{
    connect(this, &ZOVA2IOCOntroller::sigStart, this, &ZOVA2IOCOntroller::onStart);
}

ZOVA2IOCOntroller::~ZOVA2IOCOntroller()
{
    // The polling thread was given this controller, so it is removed before the detector, the
    // database and the records it could still reach.
    m_queryThread.reset();
    m_syncEventEmitter.reset();
    m_ioDb.reset();
    m_recordTimer.reset();
    // The records are owned through the point maps; each slot's map holds raw pointers that are
    // deleted here and nowhere else at shutdown.
    for (ZOVA2IOPointMap *map : {&m_diPoints, &m_doPoints, &m_aiPoints, &m_aoPoints}) {
        for (const ZOVA2IOSlotMap &points : qAsConst(*map))
            qDeleteAll(points);
    }
}

void ZOVA2IOCOntroller::setDatabases(ZOVA2_DB_DATA *dataDb, ZOVA2_DB_ZOVAMX *settingsDb)
{
    m_dataDb = dataDb;
    m_settingsDb = settingsDb;
}

bool ZOVA2IOCOntroller::isStarted() const
{
    return m_started;
}

QRecursiveMutex *ZOVA2IOCOntroller::getMutex() const
{
    return &m_mutex;
}

void ZOVA2IOCOntroller::onStart()
{
    // A repeated sigStart after a completed start is ignored; m_started is set only at the very
    // end, so a failed probe leaves it false and a later sigStart tries again.
    if (m_started)
        return;
    if (!probeDriver()) {
        logError(QStringLiteral("ZOVA2IOCOntroller::start : initialization of io driver failed!"));
        return;
    }
    QThread::msleep(kStartPauseMs);
    m_ioDb = std::make_unique<ZOVA2_DB_IO>();
    // A failed open does not stop the start; the getters then fall back to their defaults, so
    // records get empty descriptions, record 0, role 0 and pulse counters capable but off.
    if (m_ioDb->openDatabase())
        logUser(QStringLiteral("ZOVA2IOCOntroller::start : io database initialized!"));
    else
        logError(QStringLiteral("ZOVA2IOCOntroller::start : initialization of io database failed!"));
    {
        // One lock around the whole build, so no caller sees slot 0 rebuilt while the modules are
        // still missing. The builders lock again, which the recursive mutex allows.
        QMutexLocker locker(&m_mutex);
        buildInternalConfig();
        zova_IoTransaction();
        buildExtModulesConfig();
        zova_IoTransaction();
        // The record timer does not exist yet, so here the tick is only computed; startRecordTimer
        // uses it below.
        updateRecordTickInterval();
    }
    // The polling thread's signals carry these types across threads; queued delivery needs them
    // registered before the thread is created and started.
    qRegisterMetaType<int16_t>("int16_t");
    qRegisterMetaType<uint64_t>("uint64_t");
    qRegisterMetaType<uint8_t>("uint8_t");
    createQueryThread();
    createSyncEventEmitter();
    m_calibrationMode = false;
    m_nextCalibrationStep = 0;
    m_calibrationStepRunning = false;
    // Started only after createQueryThread has seeded its storage and the detector is wired, so
    // its first readings find both.
    m_queryThread->startThread();
    startRecordTimer();
    // Last step, so isStarted reports true only when the thread, detector and timer all exist.
    m_started = true;
}

/* Up to kDriverProbes tries, 200 ms apart; true once the driver reports ready. Runs without the
 * mutex: nothing else reaches the library before the start. */
bool ZOVA2IOCOntroller::probeDriver()
{
    // Trace: a driver ready at the third transaction returns true after two pauses. Ten non-zero
    // statuses return false without a pause after the last.
    for (int attempt = 1;; ++attempt) {
        QJzova_IoTransaction();
        if (QJzovaGet_DriverStatus() == 0)
            return true;
        if (attempt == kDriverProbes)
            return false;
        QThread::msleep(kStartPauseMs);
    }
}

void ZOVA2IOCOntroller::createQueryThread()
{
    m_queryThread = std::make_unique<ZOVA2IOQueryThread>(this);
    ZOVA2IOQueryThread *poller = m_queryThread.get();
    connect(poller, &ZOVA2IOQueryThread::sigNewDIValues, this, &ZOVA2IOCOntroller::onDIValuesChanged);
    connect(poller, &ZOVA2IOQueryThread::sigNewTOValues, this, &ZOVA2IOCOntroller::onTOValuesChanged);
    connect(poller, &ZOVA2IOQueryThread::sigNewTOManualModeValues, this,
            &ZOVA2IOCOntroller::onTOManualModeValuesChanged);
    connect(poller, &ZOVA2IOQueryThread::sigNewTOShortedValues, this,
            &ZOVA2IOCOntroller::onTOShortedValuesChanged);
    connect(poller, &ZOVA2IOQueryThread::sigNewAOManualModeValues, this,
            &ZOVA2IOCOntroller::onAOManualModeValuesChanged);
    connect(poller, &ZOVA2IOQueryThread::sigNewAOShortedValues, this,
            &ZOVA2IOCOntroller::onAOShortedValuesChanged);
    connect(poller, &ZOVA2IOQueryThread::sigNewTOManualModeEnabledValues, this,
            &ZOVA2IOCOntroller::onTOManualModeEnabledValuesChanged);
    connect(poller, &ZOVA2IOQueryThread::sigNewSwitchesValues, this,
            &ZOVA2IOCOntroller::onSwitchesValuesChanged);
    connect(poller, &ZOVA2IOQueryThread::sigNewSwitchesManualModeValues, this,
            &ZOVA2IOCOntroller::onSwitchesManualModeValuesChanged);
    connect(poller, &ZOVA2IOQueryThread::sigNewSwitchesManualModeEnabledValues, this,
            &ZOVA2IOCOntroller::onSwitchesManualModeEnabledValuesChanged);
    connect(poller, &ZOVA2IOQueryThread::sigNewAOValueAsString, this,
            &ZOVA2IOCOntroller::onAnalogOutputValueChanged);
    connect(poller, &ZOVA2IOQueryThread::sigNewAIValueAsString, this,
            &ZOVA2IOCOntroller::onAnalogInputValueChanged);
    connect(poller, &ZOVA2IOQueryThread::sigNewAISensorId, this,
            &ZOVA2IOCOntroller::onAnalogInputSensorIdChanged);
    connect(poller, &ZOVA2IOQueryThread::sigNewPulseCounterValue, this,
            &ZOVA2IOCOntroller::onPulseCounterValueChanged);
    connect(poller, &ZOVA2IOQueryThread::sigMBusShortedChanged, this,
            &ZOVA2IOCOntroller::onMBusShortedChanged);
    connect(poller, &ZOVA2IOQueryThread::sigMBusActiveChanged, this, &ZOVA2IOCOntroller::onMBusActiveChanged);
    connect(poller, &ZOVA2IOQueryThread::sigNewIoKeys, this, &ZOVA2IOCOntroller::onIoKeysPressedChanged);
    connect(poller, &ZOVA2IOQueryThread::sigNewRelKeys, this, &ZOVA2IOCOntroller::onRelKeysPressedChanged);
    // Wired before the first readings, so that states already present at start-up are reported.
    QMutexLocker locker(&m_mutex);
    // A missing slot 0 gives an empty map here, so each count is 0 rather than a failure.
    poller->initBaseUnitStorage(uint(m_aiPoints.value(0).size()), uint(m_diPoints.value(0).size()),
                                uint(m_aoPoints.value(0).size()));
    poller->setExtModulesInternalStorageFromConfig(m_aiPoints, m_diPoints, m_aoPoints, m_doPoints);
}

/* The detector's configuration signal is relayed through ours, so it must be wired before its
 * settings are loaded. */
void ZOVA2IOCOntroller::createSyncEventEmitter()
{
    // The detector gets the DI count from the last build, so it must be created after
    // buildInternalConfig.
    m_syncEventEmitter = std::make_unique<ZOVA2SyncEventEmitter>();
    ZOVA2SyncEventEmitter *detector = m_syncEventEmitter.get();
    detector->setSettingsDatabase(m_settingsDb);
    detector->setDiCount(m_diCount);
    // Base-unit DI changes reach the detector only through this signal.
    connect(this, &ZOVA2IOCOntroller::sigBaseModuleDiValueChanged, detector,
            &ZOVA2SyncEventEmitter::onDIValueChanged);
    connect(detector, &ZOVA2SyncEventEmitter::sigSynchroConfigChange, this,
            &ZOVA2IOCOntroller::sigSynchroConfigChange);
    connect(detector, &ZOVA2SyncEventEmitter::sigSynchroEvent, this, &ZOVA2IOCOntroller::sigSynchroEvent);
    detector->loadSettings();
}

void ZOVA2IOCOntroller::startRecordTimer()
{
    m_recordTimer = std::make_unique<QTimer>();
    // Single-shot: each expiry fires once, so another period needs a new start.
    m_recordTimer->setSingleShot(true);
    m_recordTimer->setTimerType(Qt::PreciseTimer);
    connect(m_recordTimer.get(), &QTimer::timeout, this, &ZOVA2IOCOntroller::onAIORecordTick);
    // The first expiry falls on the next boundary of the record tick, counted from the clock of
    // currentTime.
    m_recordTimer->start(msUntilTickBoundary(currentTime().time(), getRecordTick()));
}

void ZOVA2IOCOntroller::buildInternalConfig()
{
    // Taken here as well, because this builder is public and may run outside onStart.
    QMutexLocker locker(&m_mutex);
    QJzova_IoTransaction();
    const int switchChannels = QJzovaCount_Rel();
    // Only 4 and 8 switch channels are known. Four give four relays; eight give six relays and two
    // triacs. Any other count builds no relays or triacs.
    const uint8_t relays = switchChannels == 4 ? 4 : switchChannels == 8 ? 6 : 0;
    const uint8_t triacs = switchChannels == 8 ? 2 : 0;
    m_relayCount = relays;
    m_triacCount = triacs;
    m_transistorOutputCount = uint8_t(QJzovaCount_Do());
    m_aoCount = uint8_t(QJzovaCount_Ao());
    m_diCount = uint8_t(QJzovaCount_Di());
    m_aiCount = uint8_t(QJzovaCount_Ai());
    logDebug(
        QStringLiteral("ZOVA2IOCOntroller::buildInternalConfig : relays %1, transistor-out %2, triacs %3, "
                       "aos %4, ais %5 dis %6")
            .arg(relays)
            .arg(m_transistorOutputCount.load())
            .arg(triacs)
            .arg(m_aoCount.load())
            .arg(m_aiCount.load())
            .arg(m_diCount.load()));
    // Slot 0's last bitmasks restart at 0, so every bit set in the first reported mask counts as a
    // change. insert replaces an existing entry rather than adding another.
    for (QMap<uint, quint32> *last :
         {&m_lastDiValues, &m_lastToValues, &m_lastSwitchValues, &m_lastToManualModes, &m_lastToShorted,
          &m_lastSwitchManualModes, &m_lastAoShorted, &m_lastAoManualModes})
        last->insert(0, 0);
    for (ZOVA2IOPointMap *map : {&m_diPoints, &m_doPoints, &m_aiPoints, &m_aoPoints}) {
        // Deletes the records of an earlier build of slot 0 before the slot is emptied; other
        // slots stay as they are.
        removeSlot(*map, 0);
        map->insert(0, ZOVA2IOSlotMap());
    }
    buildBaseSwitches(relays, triacs);
    // Transistor outputs take the channel numbers after the switches, e.g. 8 with six relays and
    // two triacs, 4 with four relays.
    buildBaseTransistorOutputs(uint(relays) + triacs);
    buildBaseInputs();
    buildBaseAnalogs(ZOVA2IOItemCfg::KIND_AO, m_aoCount);
    buildBaseAnalogs(ZOVA2IOItemCfg::KIND_AI, m_aiCount);
}

/* With six relays and two triacs the triacs sit on channels 3 and 4, between relays 3 and 4. */
void ZOVA2IOCOntroller::buildBaseSwitches(uint8_t relays, uint8_t triacs)
{
    for (uint n = 0; n < uint(relays) + triacs; ++n) {
        const bool triac = triacs > 0 && (n == 3 || n == 4);
        // With triacs, n 0 to 7 become REL1, REL2, REL3, TRI1, TRI2, REL4, REL5, REL6. Without
        // triacs, n is labelled n + 1.
        const uint number = triac ? n - 2 : (triacs > 0 && n > 4 ? n - 1 : n + 1);
        const QString ioAddress = ZOVA2IOItemCfg::makeIoAddress(ZOVA2IOItemCfg::KIND_DO, n, 0);
        auto *item = new ZOVA2IOItemCfg(
            ZOVA2IOItemCfg::KIND_DO, ZOVA2IOItemCfg::SUBTYPE_SWITCH, n, 0, int(n), 0, recordOf(ioAddress),
            buildIoPointLabel(ZOVA2IOItemCfg::KIND_DO, triac ? LABEL_TRIAC : LABEL_RELAY, number, 0, 0,
                              QString()),
            descriptionOf(ioAddress));
        item->setRole(roleOf(ioAddress));
        m_doPoints[0].insert(item->getAddress(), item);
    }
}

void ZOVA2IOCOntroller::buildBaseTransistorOutputs(uint firstNumber)
{
    for (uint i = 0; i < m_transistorOutputCount; ++i) {
        // The I/O address counts from firstNumber, while the channel argument and the label count
        // from 0 and 1 among the transistor outputs alone.
        const QString ioAddress = ZOVA2IOItemCfg::makeIoAddress(ZOVA2IOItemCfg::KIND_DO, firstNumber + i, 0);
        auto *item = new ZOVA2IOItemCfg(
            ZOVA2IOItemCfg::KIND_DO, ZOVA2IOItemCfg::SUBTYPE_TRANSISTOR, firstNumber + i, 0, int(i), 0,
            recordOf(ioAddress),
            buildIoPointLabel(ZOVA2IOItemCfg::KIND_DO, LABEL_TRANSISTOR, i + 1, 0, 0, QString()),
            descriptionOf(ioAddress));
        m_doPoints[0].insert(item->getAddress(), item);
    }
}

void ZOVA2IOCOntroller::buildBaseInputs()
{
    for (uint i = 0; i < m_diCount; ++i) {
        const QString ioAddress = ZOVA2IOItemCfg::makeIoAddress(ZOVA2IOItemCfg::KIND_DI, i, 0);
        // Pulse-counter switches come from the io database. Without one they default to capable
        // and off.
        auto *item = new ZOVA2IOItemCfg(
            ZOVA2IOItemCfg::KIND_DI, i, 0, int(i), 0, uint(pcCapableOf(ioAddress)),
            uint(pcActiveOf(ioAddress)), 0, recordOf(ioAddress),
            buildIoPointLabel(ZOVA2IOItemCfg::KIND_DI, 0, i + 1, 0, 0, QString()), descriptionOf(ioAddress));
        item->setRole(roleOf(ioAddress));
        m_diPoints[0].insert(item->getAddress(), item);
    }
}

void ZOVA2IOCOntroller::buildBaseAnalogs(int kind, uint8_t count)
{
    // Any kind other than KIND_AI goes to the AO map.
    ZOVA2IOPointMap &map = kind == ZOVA2IOItemCfg::KIND_AI ? m_aiPoints : m_aoPoints;
    for (uint i = 0; i < count; ++i) {
        const QString ioAddress = ZOVA2IOItemCfg::makeIoAddress(kind, i, 0);
        // The value text starts as "0.0" until the polling thread reports a value.
        auto *item =
            new ZOVA2IOItemCfg(kind, i, 0, int(i), QStringLiteral("0.0"), 0, recordOf(ioAddress),
                               buildIoPointLabel(kind, 0, i + 1, 0, 0, QString()), descriptionOf(ioAddress));
        map[0].insert(item->getAddress(), item);
    }
}

QString ZOVA2IOCOntroller::buildIoPointLabel(int kind, int subType, uint number, uint slot, uint moduleType,
                                             const QString &givenName)
{
    const QString n = QString::number(number);
    // Slot 0 uses subType and ignores moduleType; other slots do the reverse. Example: (KIND_DO,
    // LABEL_TRIAC, 2, 0, 0, "") gives "TRI2 (T23/T24)".
    return slot == 0 ? baseLabel(kind, subType, n) : moduleLabel(kind, moduleType, n, givenName);
}

void ZOVA2IOCOntroller::removeSlot(ZOVA2IOPointMap &map, uint8_t slot)
{
    const auto found = map.find(slot);
    // A slot not yet in the map is nothing to remove.
    if (found == map.end())
        return;
    qDeleteAll(*found);
    map.erase(found);
}

QString ZOVA2IOCOntroller::descriptionOf(const QString &ioAddress) const
{
    // These lookups run before onStart has created the database object, if buildInternalConfig is
    // called early. Their fallbacks match the database's defaults for a missing row.
    return m_ioDb ? m_ioDb->getDescriptionByAddress(ioAddress) : QString();
}

int ZOVA2IOCOntroller::recordOf(const QString &ioAddress) const
{
    return m_ioDb ? m_ioDb->getRecordByAddress(ioAddress) : 0;
}

int ZOVA2IOCOntroller::roleOf(const QString &ioAddress) const
{
    return m_ioDb ? m_ioDb->getRoleByAddress(ioAddress) : 0;
}

int ZOVA2IOCOntroller::pcCapableOf(const QString &ioAddress) const
{
    return m_ioDb ? m_ioDb->getPcCapableByAddress(ioAddress) : 1;
}

int ZOVA2IOCOntroller::pcActiveOf(const QString &ioAddress) const
{
    return m_ioDb ? m_ioDb->getPcActiveByAddress(ioAddress) : 0;
}

ZOVA2IOSlotMap ZOVA2IOCOntroller::slotCopy(const ZOVA2IOPointMap &map, uint8_t slot) const
{
    QMutexLocker locker(&m_mutex);
    return map.value(slot);
}

ZOVA2IOSlotMap ZOVA2IOCOntroller::getDiConfigOfSlot(uint8_t slot) const
{
    return slotCopy(m_diPoints, slot);
}

ZOVA2IOSlotMap ZOVA2IOCOntroller::getDoConfigOfSlot(uint8_t slot) const
{
    return slotCopy(m_doPoints, slot);
}

ZOVA2IOSlotMap ZOVA2IOCOntroller::getAiConfigOfSlot(uint8_t slot) const
{
    return slotCopy(m_aiPoints, slot);
}

ZOVA2IOSlotMap ZOVA2IOCOntroller::getAoConfigOfSlot(uint8_t slot) const
{
    return slotCopy(m_aoPoints, slot);
}

QStringList ZOVA2IOCOntroller::getConfigList(const QString &kind, const QString &selector) const
{
    const QMap<QString, const ZOVA2IOPointMap *> maps = {{QStringLiteral("di"), &m_diPoints},
                                                         {QStringLiteral("do"), &m_doPoints},
                                                         {QStringLiteral("ai"), &m_aiPoints},
                                                         {QStringLiteral("ao"), &m_aoPoints}};
    // An unknown kind gives a null pointer from value(), refused before the mutex is taken.
    const ZOVA2IOPointMap *map = maps.value(kind);
    if (!map || selector != QLatin1String("all"))
        return QStringList();
    QMutexLocker locker(&m_mutex);
    // One copy of the module table serves every telegram of this call.
    const ZOVA2ExtModuleTable extModules = m_extModules;
    QStringList telegrams;
    // QMap iterates slots in ascending order, so the loop can stop at the first slot above
    // kLastSlot.
    for (auto slot = map->constBegin(); slot != map->constEnd() && slot.key() <= kLastSlot; ++slot) {
        for (const ZOVA2IOItemCfg *item : slot.value())
            telegrams << item->buildConfigTelegram(extModules);
    }
    return telegrams;
}
