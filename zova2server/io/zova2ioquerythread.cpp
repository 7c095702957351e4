/*
 * Polls the I/O library on its own thread and turns its readings into change signals. Each pass of
 * run() calls pollOnce, which reads the base unit and the configured extension modules in slots 1
 * to 6 and hands each reading to a setter; the setter compares it with a cached copy and emits a
 * signal only when it differs. Base-unit caches are member fields; module caches sit in
 * m_extModules, rebuilt from the point maps by setExtModulesInternalStorageFromConfig. Module
 * caches are guarded by the controller's recursive mutex, the base transistor-output masks by
 * m_baseOutputsLock, and the sleep between passes by m_sleepLock so that stopThread can end it at
 * once.
 */
#include "zova2ioquerythread.h"

#include "zova2iocontroller.h"

#include "qj_io_api.h"

#include <QMutexLocker>

#include <initializer_list>
#include <limits>

namespace {
// Upper bound of the sleep after a pass; the pass's own time comes on top, and a wake from
// stopThread cuts the sleep short.
constexpr unsigned long kPollPeriodMs = 250;
// How long stopThread waits for run() to return before it terminates the thread.
constexpr unsigned long kStopWaitMs = 5000;
constexpr uint kFirstModuleSlot = 1;
constexpr uint kLastModuleSlot = 6;
// Keeps the low byte of readings stored in the 8-bit caches (AO short circuits and keys).
constexpr quint32 kMask8 = 0xFF;
// Bit 0 of the M-Bus status byte reports the bus active, bit 1 reports it shorted.
constexpr uint8_t kMbusActiveBit = 0x01;
constexpr uint8_t kMbusShortedBit = 0x02;
// Measuring modules show no sensor: their inputs always carry this id.
constexpr uint kMeasuringSensorId = 3;
// Full scale of an analog output: the raw value 32767 stands for 10.24.
constexpr float kAoFullScale = 10.24f;
// A raw value of 16384 gives 16384 * 10.24 / 32767, about 5.12, sent as "5.12"; a raw value of
// -32767 gives "-10.24".
constexpr float kAoRawFullScale = 32767.0f;

bool isMeasuringModule(const QString &productName)
{
    // Matched by exact product name; any other name is read as an ordinary analog-input module.
    return productName == QLatin1String("TQ-AX5c") || productName == QLatin1String("TQ-AX5v");
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

/* The product name carried by the records of slot in any of the maps; empty when none. */
QString productNameOf(uint slot, std::initializer_list<const ZOVA2IOPointMap *> maps)
{
    // The maps are tried in the order given, and the first with records for the slot supplies the
    // name from its first record in point-key text order.
    for (const ZOVA2IOPointMap *map : maps) {
        const ZOVA2IOSlotMap points = map->value(uint8_t(slot));
        if (!points.isEmpty())
            return points.first()->getProductName();
    }
    return QString();
}

bool hasSubType(const ZOVA2IOSlotMap &points, int subType)
{
    // An empty slot map yields false.
    for (const ZOVA2IOItemCfg *item : points) {
        if (item->getSubType() == subType)
            return true;
    }
    return false;
}
} // namespace

ZOVA2IOQueryThread::ZOVA2IOQueryThread(ZOVA2IOCOntroller *controller)
    : QThread(nullptr), Logable(QStringLiteral("zova2"), QStringLiteral("InputsQueryThread")),
      m_controller(controller)
{
    // Gives the object affinity with the thread it starts rather than the thread that created it.
    moveToThread(this);
}

ZOVA2IOQueryThread::~ZOVA2IOQueryThread()
{
    // Stopping first keeps run() from touching members while they are destroyed.
    stopThread();
}

void ZOVA2IOQueryThread::initBaseUnitStorage(uint aiCount, uint pulseCounterCount, uint aoCount)
{
    m_baseAiCount = aiCount;
    m_basePulseCounterCount = pulseCounterCount;
    m_baseAoCount = aoCount;
    // The base caches are cleared and rebuilt with one entry per counted input or output, at the
    // values that the first readings are compared against.
    m_baseAiTexts.clear();
    m_baseAoValues.clear();
    m_basePulseCounters.clear();
    for (uint i = 0; i < aiCount; ++i)
        m_baseAiTexts.insert(i, QStringLiteral("0.0"));
    for (uint i = 0; i < aoCount; ++i)
        m_baseAoValues.insert(i, 0);
    for (uint i = 0; i < pulseCounterCount; ++i)
        m_basePulseCounters.insert(i, 0);
    {
        // The transistor-output masks are cleared under the lock that queryTransistorOutputs
        // writes them under.
        QMutexLocker locker(&m_baseOutputsLock);
        m_baseToMask = m_baseToManualMask = m_baseToManualEnabledMask = m_baseToShortedMask = 0;
    }
    m_baseDiMask = m_baseSwitchMask = m_baseSwitchManualMask = m_baseSwitchManualEnabledMask = 0;
    m_baseAoManualMask = m_baseAoShortedMask = m_ioKeys = m_relKeys = 0;
    // The bus starts as active and not shorted, so the first pass reports only an inactive or
    // shorted bus.
    m_mbusActive = true;
    m_mbusShorted = false;
}

void ZOVA2IOQueryThread::setExtModulesInternalStorageFromConfig(const ZOVA2IOPointMap &aiPoints,
                                                                const ZOVA2IOPointMap &diPoints,
                                                                const ZOVA2IOPointMap &aoPoints,
                                                                const ZOVA2IOPointMap &doPoints)
{
    // Held across the whole rebuild, so a pass, which holds the same mutex from its first module
    // read on, never sees half-built module caches.
    QMutexLocker locker(m_controller->getMutex());
    // A copy taken before clearing, so the caches of unchanged modules can be restored below.
    const QMap<uint, ExtModuleCache> previous = m_extModules;
    clearInternalStorage();
    seedExtModules(aiPoints, diPoints, aoPoints, doPoints);
    for (auto module = m_extModules.begin(); module != m_extModules.end(); ++module) {
        const auto kept = previous.find(module.key());
        // A module keeps its old cache only under the same non-empty product name: its readings
        // then emit only real changes, while a new or replaced module starts from zero caches and
        // reports its first readings as changes.
        if (kept != previous.end() && !kept->productName.isEmpty() &&
            kept->productName == module->productName)
            *module = *kept;
    }
    // The new modules are read at once instead of on the next pass; switches and pulse counters
    // wait for the next pass.
    queryExtDigitalInputs();
    queryTransistorOutputs();
    queryExtAnalogOutputs();
    queryExtAnalogInputs();
    logDebug(QStringLiteral("ZOVA2IOQueryThread::setExtModulesInternalStorageFromConfig : finished"));
}

void ZOVA2IOQueryThread::clearInternalStorage()
{
    m_extModules.clear();
}

/* Fresh caches from the point records: every point of a kind that a module carries starts at 0. */
void ZOVA2IOQueryThread::seedExtModules(const ZOVA2IOPointMap &aiPoints, const ZOVA2IOPointMap &diPoints,
                                        const ZOVA2IOPointMap &aoPoints, const ZOVA2IOPointMap &doPoints)
{
    // Only slots 1 to 6 get a module cache; points of any other slot in the maps are ignored here.
    for (uint slot = kFirstModuleSlot; slot <= kLastModuleSlot; ++slot) {
        const uint8_t key = uint8_t(slot);
        if (!aiPoints.contains(key) && !diPoints.contains(key) && !aoPoints.contains(key) &&
            !doPoints.contains(key))
            continue;
        ExtModuleCache &module = m_extModules[slot];
        module.productName = productNameOf(slot, {&diPoints, &doPoints, &aiPoints, &aoPoints});
        if (aiPoints.contains(key)) {
            module.hasAi = true;
            for (const ZOVA2IOItemCfg *item : aiPoints.value(key)) {
                // "0.00" is the text of a zero reading, so a new module emits only for inputs that
                // read other than zero.
                module.aiTexts.insert(uint(item->getPinIndex()), QStringLiteral("0.00"));
                module.sensorIds.insert(uint(item->getPinIndex()), 0);
            }
        }
        if (aoPoints.contains(key)) {
            module.hasAo = true;
            for (const ZOVA2IOItemCfg *item : aoPoints.value(key))
                module.aoValues.insert(uint(item->getPinIndex()), 0);
        }
        if (diPoints.contains(key)) {
            module.hasDi = true;
            for (const ZOVA2IOItemCfg *item : diPoints.value(key))
                module.pulseCounters.insert(uint(item->getPinIndex()), 0);
        }
        if (doPoints.contains(key)) {
            // A slot may carry both sub-types and then has both flags set; a DO slot with neither
            // has neither.
            module.hasTransistorOutputs = hasSubType(doPoints.value(key), ZOVA2IOItemCfg::SUBTYPE_TRANSISTOR);
            module.hasSwitches = hasSubType(doPoints.value(key), ZOVA2IOItemCfg::SUBTYPE_SWITCH);
        }
    }
}

void ZOVA2IOQueryThread::startThread()
{
    // Cleared before start so that a thread stopped earlier runs again.
    m_stop = false;
    start(QThread::NormalPriority);
}

void ZOVA2IOQueryThread::stopThread()
{
    {
        // Setting the flag and waking under m_sleepLock closes the gap in waitForNextPass: run()
        // holds that lock from its test of m_stop until the wait releases it, so the wake cannot
        // fall between the two.
        QMutexLocker locker(&m_sleepLock);
        m_stop = true;
        m_wakeUp.wakeAll();
    }
    // Waits up to kStopWaitMs; only then is the thread terminated and waited for without limit.
    quit();
    if (wait(kStopWaitMs))
        return;
    logError(QStringLiteral("ZOVA2IOQueryThread::stopThread : thread did not end, terminating it"));
    terminate();
    wait();
}

uint ZOVA2IOQueryThread::getAiSensorId(uint slot, uint index)
{
    // Base ids are read without a lock; for a module, a missing slot or index yields 0 through the
    // default of value().
    if (slot == 0)
        return m_baseSensorIds.value(index);
    QMutexLocker locker(m_controller->getMutex());
    return m_extModules.value(slot).sensorIds.value(index);
}

void ZOVA2IOQueryThread::run()
{
    logStartup(QStringLiteral("ZOVA2IOQueryThread::run : InputsQuery thread started!"));
    // The loop ends when the stop flag is set before a pass or during the wait that follows it.
    while (!m_stop) {
        pollOnce();
        if (!waitForNextPass())
            break;
    }
}

/*
 * The analog inputs are converted with the sensor ids of the previous pass: the ids are read after
 * them. The base unit's inputs are read without the controller's mutex; from the first module read
 * on, the pass holds the mutex once to its end (the reads take it again, recursively): the main
 * thread takes it for every GUI command, and a pass that took it anew for every module read could
 * wait behind a busy main thread for each of them, so that input changes went unseen for seconds.
 */
void ZOVA2IOQueryThread::pollOnce()
{
    // The library transaction runs before any reading of the pass.
    zova_IoTransaction();
    setDiValues(0, QJzovaGet_DiValue());
    QMutexLocker locker(m_controller->getMutex());
    queryExtDigitalInputs();
    queryTransistorOutputs();
    querySwitches();
    queryAnalogOutputs();
    queryAnalogInputs();
    queryAiSensorIds();
    queryPulseCounters();
    queryMBusStatus();
    queryKeys();
}

bool ZOVA2IOQueryThread::waitForNextPass()
{
    QMutexLocker locker(&m_sleepLock);
    // The wait ends after the poll period, on a wake from stopThread, or early on a spurious wake,
    // which only starts the next pass sooner.
    if (!m_stop)
        m_wakeUp.wait(&m_sleepLock, kPollPeriodMs);
    return !m_stop;
}

void ZOVA2IOQueryThread::queryExtDigitalInputs()
{
    for (uint slot = kFirstModuleSlot; slot <= kLastModuleSlot; ++slot) {
        // Taken for each slot; during a pass the mutex is already held, and being recursive it is
        // simply taken again.
        QMutexLocker locker(m_controller->getMutex());
        if (!m_extModules.value(slot).hasDi)
            continue;
        // Only slots whose cache has hasDi are read; the library value is narrowed to 16 bits
        // before it is stored.
        const quint16 mask = zovaGet_DiValue(uint8_t(slot));
        setDiValues(slot, mask);
        logDebug(QStringLiteral("ZOVA2IOQueryThread::queryAllDgitalInputs  slot=%1  value=%2")
                     .arg(slot)
                     .arg(mask));
    }
}

void ZOVA2IOQueryThread::queryTransistorOutputs()
{
    // Held across all four base readings; the lock is recursive, so each setter takes it again.
    QMutexLocker locker(&m_baseOutputsLock);
    const quint16 values = QJzovaGet_DoValueOut();
    const quint16 manual = QJzovaGet_DoHandIn();
    const quint16 manualEnabled = QJzovaGet_DoHandEnableIn();
    const quint16 shorted = QJzovaGet_DoShorted();
    setTOValues(0, values);
    setTOManualModeValues(0, manual);
    setTOManualModeEnabledValues(0, manualEnabled);
    setTOShortedValues(0, shorted);
}

/* A module's third switch mask is its DO short-circuit word, carried by the manual-mode-enabled
 * setter and signal; the controller ignores that signal. */
void ZOVA2IOQueryThread::querySwitches()
{
    // The base relay readings come without the controller's mutex; only the module readings below
    // take it.
    const quint16 values = QJzovaGet_RelValueOut();
    const quint16 manual = QJzovaGet_RelHandIn();
    const quint16 manualEnabled = QJzovaGet_RelHandEnableIn();
    setSwitchesValues(0, values);
    setSwitchesManualModeValues(0, manual);
    setSwitchesManualModeEnabledValues(0, manualEnabled);
    QMutexLocker locker(m_controller->getMutex());
    for (uint slot = kFirstModuleSlot; slot <= kLastModuleSlot; ++slot) {
        if (!m_extModules.value(slot).hasSwitches)
            continue;
        setSwitchesValues(slot, zovaGet_DoValueIn(uint8_t(slot)));
        setSwitchesManualModeValues(slot, zovaGet_DoHandIn(uint8_t(slot)));
        setSwitchesManualModeEnabledValues(slot, zovaGet_DoShorted(uint8_t(slot)));
    }
}

void ZOVA2IOQueryThread::queryAnalogOutputs()
{
    // The base short-circuit word is read first, then each base AO value, then the manual-mode
    // word, then the modules.
    setAoShortedValues(0, QJzovaGet_AoShorted());
    for (uint index = 0; index < m_baseAoCount; ++index)
        setAoValue(0, index, zovaGet_AoValueIn(0, uint8_t(index)));
    setAoManualModeValues(0, zovaGet_AoHandIn(0));
    queryExtAnalogOutputs();
}

void ZOVA2IOQueryThread::queryExtAnalogOutputs()
{
    QMutexLocker locker(m_controller->getMutex());
    for (uint slot = kFirstModuleSlot; slot <= kLastModuleSlot; ++slot) {
        // A copy of the cache, so the loop bound is fixed while setAoValue writes into the live
        // map.
        const ExtModuleCache module = m_extModules.value(slot);
        if (!module.hasAo)
            continue;
        // Indices 0 up to the number of cached values are read.
        for (uint index = 0; index < uint(module.aoValues.size()); ++index)
            setAoValue(slot, index, zovaGet_AoValueIn(uint8_t(slot), uint8_t(index)));
        setAoManualModeValues(slot, zovaGet_AoHandIn(uint8_t(slot)));
    }
}

void ZOVA2IOQueryThread::queryAnalogInputs()
{
    for (uint index = 0; index < m_baseAiCount; ++index) {
        const float reading = QJzovaGet_AiValue(uint8_t(index));
        // The sensor id comes from the base cache and so is the one stored by the previous pass's
        // queryAiSensorIds.
        const float value = zovaSensor_Interpolation(uint8_t(getAiSensorId(0, index)), reading);
        setAiValue(0, index, floatToString(value, 2));
    }
    queryExtAnalogInputs();
    QMutexLocker locker(m_controller->getMutex());
    for (uint slot = kFirstModuleSlot; slot <= kLastModuleSlot; ++slot) {
        // Measuring modules are told apart by the type name the controller reports now, not by the
        // cache's product name.
        if (m_extModules.value(slot).hasAi && isMeasuringModule(m_controller->getModuleTypeName(int(slot))))
            queryMeasuringModuleValues(slot);
    }
}

/* The inputs of every module except the measuring modules, whose datapoints are read apart. */
void ZOVA2IOQueryThread::queryExtAnalogInputs()
{
    QMutexLocker locker(m_controller->getMutex());
    for (uint slot = kFirstModuleSlot; slot <= kLastModuleSlot; ++slot) {
        const ExtModuleCache module = m_extModules.value(slot);
        // The same type-name test as in queryAnalogInputs keeps the measuring modules out of this
        // loop.
        if (!module.hasAi || isMeasuringModule(m_controller->getModuleTypeName(int(slot))))
            continue;
        for (uint index = 0; index < uint(module.aiTexts.size()); ++index) {
            const float reading = zovaGet_AiValue(uint8_t(slot), uint8_t(index));
            const float value = zovaSensor_Interpolation(uint8_t(getAiSensorId(slot, index)), reading);
            setAiValue(slot, index, floatToString(value, 2));
        }
    }
}

/*
 * The datapoints of a measuring module and the AI index that shows each: floats 0-2, 6-8 and 12-36
 * under their own number, doubles 0-19 as the energies 42-45, 47-50, ... 62-65 (every fifth index
 * is a reset register), the power factor (float 43) as 70, then the diagnostic and configuration
 * registers 107 to 112.
 */
void ZOVA2IOQueryThread::queryMeasuringModuleValues(uint slot)
{
    const uint8_t s = uint8_t(slot);
    const auto floatValue = [&](uint16_t datapoint, uint index) {
        // Each float is stored as a two-decimal text.
        setAiValue(slot, index, floatToString(ExtModGet_FloatValue(s, datapoint), 2));
    };
    for (uint16_t d : {0, 1, 2, 6, 7, 8})
        floatValue(d, d);
    for (uint16_t d = 12; d <= 36; ++d)
        floatValue(d, d);
    for (uint d = 0; d < 20; ++d)
        setAiValue(slot, 42 + d + d / 4, floatToString(float(ExtModGet_DoubleValue(s, uint16_t(d))), 2));
    // AI index 43 already holds double 1, so float 43 is stored under 70.
    floatValue(43, 70);
    // The integer registers are stored as plain decimal texts, with no decimals.
    setAiValue(slot, 107, QString::number(ExtModGet_Uint16ReadValue(s, 1)));
    setAiValue(slot, 108, QString::number(ExtModGet_Uint64Value(s, 0)));
    setAiValue(slot, 109, QString::number(ExtModGet_Uint16ReadValue(s, 2)));
    setAiValue(slot, 110, QString::number(ExtModGet_Uint32ReadWriteValue(s, 1)));
    setAiValue(slot, 111, QString::number(ExtModGet_Uint32ReadWriteValue(s, 2)));
    setAiValue(slot, 112, QString::number(ExtModGet_Uint16ReadWriteValue(s, 6)));
}

void ZOVA2IOQueryThread::queryAiSensorIds()
{
    // Base sensor ids are read without the controller's mutex.
    for (uint index = 0; index < m_baseAiCount; ++index)
        setAiSensorId(0, index, zovaGet_AiSensor(0, uint8_t(index)));
    QMutexLocker locker(m_controller->getMutex());
    for (uint slot = kFirstModuleSlot; slot <= kLastModuleSlot; ++slot) {
        const ExtModuleCache module = m_extModules.value(slot);
        if (!module.hasAi)
            continue;
        const bool measuring = isMeasuringModule(m_controller->getModuleTypeName(int(slot)));
        // Only the pin indices seeded from the configuration are refreshed; measuring modules get
        // kMeasuringSensorId instead of a library read.
        for (const uint index : module.sensorIds.keys())
            setAiSensorId(slot, index,
                          measuring ? kMeasuringSensorId : zovaGet_AiSensor(uint8_t(slot), uint8_t(index)));
    }
}

void ZOVA2IOQueryThread::queryPulseCounters()
{
    // Base counters are read without the controller's mutex; the module counters below are read
    // under it for indices 0 up to the number cached.
    for (uint index = 0; index < m_basePulseCounterCount; ++index)
        setPulseCounterValue(0, index, QJzovaGet_DiCounter64(uint8_t(index)));
    QMutexLocker locker(m_controller->getMutex());
    for (uint slot = kFirstModuleSlot; slot <= kLastModuleSlot; ++slot) {
        const ExtModuleCache module = m_extModules.value(slot);
        if (!module.hasDi)
            continue;
        for (uint index = 0; index < uint(module.pulseCounters.size()); ++index)
            setPulseCounterValue(slot, index, zovaGet_DiCounter64(uint8_t(slot), uint8_t(index)));
    }
}

void ZOVA2IOQueryThread::queryMBusStatus()
{
    const uint8_t status = QJzovaGet_MbusStatus();
    // Each bit is tested on its own, so the two states can change independently.
    setMBusActive(status & kMbusActiveBit);
    setMBusShorted(status & kMbusShortedBit);
}

void ZOVA2IOQueryThread::queryKeys()
{
    const uint8_t ioKeys = QJzovaGet_IoKeys();
    const uint8_t relKeys = QJzovaGet_RelKeys();
    setIOKeys(ioKeys);
    setRelKeys(relKeys);
}

QRecursiveMutex *ZOVA2IOQueryThread::cacheLock(uint slot, QRecursiveMutex *baseLock) const
{
    // Slot 0 uses the lock given by the caller, which may be null, and then nothing is locked;
    // every module slot uses the controller's mutex.
    return slot == 0 ? baseLock : m_controller->getMutex();
}

template <typename T>
T *ZOVA2IOQueryThread::cacheOf(uint slot, T &baseCache, bool ExtModuleCache::*present,
                               T ExtModuleCache::*field)
{
    // For a module slot the result is null when the slot has no cache or its presence flag is
    // false, and the reading is then dropped; the pointer points into the live map and must be
    // used only while the lock is held.
    if (slot == 0)
        return &baseCache;
    const auto module = m_extModules.find(slot);
    if (module == m_extModules.end() || !(module.value().*present))
        return nullptr;
    return &(module.value().*field);
}

/* Debug lines of the mask setters: with the slot for every slot, or without it for the base unit only. */
struct ZOVA2IOQueryThread::MaskLog
{
    const char *text;
    bool everySlot;
};

template <typename T>
void ZOVA2IOQueryThread::storeMask(uint slot, quint32 reading, QRecursiveMutex *baseLock, T &baseCache,
                                   bool ExtModuleCache::*present, T ExtModuleCache::*field,
                                   const MaskLog &log, void (ZOVA2IOQueryThread::*signal)(uint, uint))
{
    // The reading is cut to the cache type's range: with an 8-bit cache, 0x1234 keeps 0x34.
    const T values = T(reading & std::numeric_limits<T>::max());
    QMutexLocker locker(cacheLock(slot, baseLock));
    T *cached = cacheOf(slot, baseCache, present, field);
    // An unchanged or dropped reading returns with neither log nor signal, so every signal carries
    // a change.
    if (!cached || *cached == values)
        return;
    *cached = values;
    if (log.everySlot)
        logDebug(QString::fromLatin1(log.text).arg(slot).arg(values));
    else if (slot == 0)
        logDebug(QString::fromLatin1(log.text).arg(values));
    // The signal is emitted while the lock is still held, so directly connected slots run under
    // it.
    emit(this->*signal)(slot, values);
}

void ZOVA2IOQueryThread::setDiValues(uint slot, quint32 reading)
{
    // No base lock is given, so the base DI mask is written unlocked; module masks are written
    // under the controller's mutex.
    storeMask(slot, reading, nullptr, m_baseDiMask, &ExtModuleCache::hasDi, &ExtModuleCache::diMask,
              {"ZOVA2IOQueryThread::setDiValues : slot %1 - new values = %2", true},
              &ZOVA2IOQueryThread::sigNewDIValues);
}

void ZOVA2IOQueryThread::setTOValues(uint slot, quint32 reading)
{
    // Only the transistor-output setters guard their base mask, with m_baseOutputsLock.
    storeMask(slot, reading, &m_baseOutputsLock, m_baseToMask, &ExtModuleCache::hasTransistorOutputs,
              &ExtModuleCache::toMask, {"ZOVA2IOQueryThread::setTOValues new values = %1", false},
              &ZOVA2IOQueryThread::sigNewTOValues);
}

void ZOVA2IOQueryThread::setTOManualModeValues(uint slot, quint32 reading)
{
    storeMask(slot, reading, &m_baseOutputsLock, m_baseToManualMask, &ExtModuleCache::hasTransistorOutputs,
              &ExtModuleCache::toManualMask,
              {"ZOVA2IOQueryThread::setTOManualModeValues new values = %1", false},
              &ZOVA2IOQueryThread::sigNewTOManualModeValues);
}

void ZOVA2IOQueryThread::setTOManualModeEnabledValues(uint slot, quint32 reading)
{
    storeMask(slot, reading, &m_baseOutputsLock, m_baseToManualEnabledMask,
              &ExtModuleCache::hasTransistorOutputs, &ExtModuleCache::toManualEnabledMask,
              {"ZOVA2IOQueryThread::setTOManualModeEnabledValues new values = %1", false},
              &ZOVA2IOQueryThread::sigNewTOManualModeEnabledValues);
}

void ZOVA2IOQueryThread::setTOShortedValues(uint slot, quint32 reading)
{
    storeMask(slot, reading, &m_baseOutputsLock, m_baseToShortedMask, &ExtModuleCache::hasTransistorOutputs,
              &ExtModuleCache::toShortedMask,
              {"ZOVA2IOQueryThread::setTOShortedValues new values = %1", false},
              &ZOVA2IOQueryThread::sigNewTOShortedValues);
}

void ZOVA2IOQueryThread::setSwitchesValues(uint slot, quint32 reading)
{
    storeMask(slot, reading, nullptr, m_baseSwitchMask, &ExtModuleCache::hasSwitches,
              &ExtModuleCache::switchMask, {"ZOVA2IOQueryThread::setSwitchesValues new values = %1", false},
              &ZOVA2IOQueryThread::sigNewSwitchesValues);
}

void ZOVA2IOQueryThread::setSwitchesManualModeValues(uint slot, quint32 reading)
{
    storeMask(slot, reading, nullptr, m_baseSwitchManualMask, &ExtModuleCache::hasSwitches,
              &ExtModuleCache::switchManualMask,
              {"ZOVA2IOQueryThread::setSwitchesManualModeValues new values = %1", false},
              &ZOVA2IOQueryThread::sigNewSwitchesManualModeValues);
}

void ZOVA2IOQueryThread::setSwitchesManualModeEnabledValues(uint slot, quint32 reading)
{
    storeMask(slot, reading, nullptr, m_baseSwitchManualEnabledMask, &ExtModuleCache::hasSwitches,
              &ExtModuleCache::switchManualEnabledMask,
              {"ZOVA2IOQueryThread::setSwitchesManualModeEnabledValues new values = %1", false},
              &ZOVA2IOQueryThread::sigNewSwitchesManualModeEnabledValues);
}

void ZOVA2IOQueryThread::setAoManualModeValues(uint slot, quint32 reading)
{
    storeMask(slot, reading, nullptr, m_baseAoManualMask, &ExtModuleCache::hasAo,
              &ExtModuleCache::aoManualMask,
              {"ZOVA2IOQueryThread::setAoManualModeValues : slot %1 - new values = %2", true},
              &ZOVA2IOQueryThread::sigNewAOManualModeValues);
}

/* The library reports AO short circuits of the base unit only. */
void ZOVA2IOQueryThread::setAoShortedValues(uint slot, quint32 reading)
{
    // Module slots are ignored; only the base unit's low byte is compared and stored.
    const quint8 values = quint8(reading & kMask8);
    if (slot != 0 || values == m_baseAoShortedMask)
        return;
    m_baseAoShortedMask = values;
    logDebug(QStringLiteral("ZOVA2IOQueryThread::setAoShortedValues new values = %1").arg(values));
    emit sigNewAOShortedValues(slot, values);
}

/* Texts are compared as texts: a value changes when its two-decimal text does. */
void ZOVA2IOQueryThread::setAiValue(uint slot, uint index, const QString &text)
{
    QMutexLocker locker(cacheLock(slot, nullptr));
    QMap<uint, QString> *texts =
        cacheOf(slot, m_baseAiTexts, &ExtModuleCache::hasAi, &ExtModuleCache::aiTexts);
    if (!texts)
        return;
    // An index without an entry reads as an empty text, so its first text is stored and emitted.
    const QString old = texts->value(index);
    if (old == text)
        return;
    texts->insert(index, text);
    logDebug(QStringLiteral("ZOVA2IOQueryThread::setAiValue : slot=%1  index=%2  old_val=%3  new_val=%4")
                 .arg(slot)
                 .arg(index)
                 .arg(old, text));
    emit sigNewAIValueAsString(slot, index, text);
}

void ZOVA2IOQueryThread::setAiSensorId(uint slot, uint index, uint sensorId)
{
    QMutexLocker locker(cacheLock(slot, nullptr));
    QMap<uint, uint> *ids =
        cacheOf(slot, m_baseSensorIds, &ExtModuleCache::hasAi, &ExtModuleCache::sensorIds);
    if (!ids)
        return;
    // An index without an entry reads as 0, so a first id of 0 is stored silently and emits
    // nothing.
    const uint old = ids->value(index);
    if (old == sensorId)
        return;
    ids->insert(index, sensorId);
    logDebug(QStringLiteral("ZOVA2IOQueryThread::setAiSensorId: slot=%1  index=%2  old-id=%3   new-id=%4")
                 .arg(slot)
                 .arg(index)
                 .arg(old)
                 .arg(sensorId));
    emit sigNewAISensorId(slot, index, sensorId);
}

void ZOVA2IOQueryThread::setAoValue(uint slot, uint index, qint16 raw)
{
    QMutexLocker locker(cacheLock(slot, nullptr));
    QMap<uint, qint16> *values =
        cacheOf(slot, m_baseAoValues, &ExtModuleCache::hasAo, &ExtModuleCache::aoValues);
    if (!values)
        return;
    const qint16 old = values->value(index);
    if (old == raw)
        return;
    values->insert(index, raw);
    logDebug(QStringLiteral("ZOVA2IOQueryThread::setAoValue : slot=%1  index=%2  old-value=%3 new-value=%4")
                 .arg(slot)
                 .arg(index)
                 .arg(old)
                 .arg(raw));
    // The raw value is cached and compared; only the signal carries the converted two-decimal
    // text.
    emit sigNewAOValueAsString(slot, index, floatToString(float(raw) * kAoFullScale / kAoRawFullScale, 2));
}

void ZOVA2IOQueryThread::setPulseCounterValue(uint slot, uint index, quint64 count)
{
    QMutexLocker locker(cacheLock(slot, nullptr));
    QMap<uint, quint64> *counts =
        cacheOf(slot, m_basePulseCounters, &ExtModuleCache::hasDi, &ExtModuleCache::pulseCounters);
    if (!counts)
        return;
    const quint64 old = counts->value(index);
    if (old == count)
        return;
    counts->insert(index, count);
    // Base counter changes are emitted without a log line; only module changes are logged.
    if (slot != 0)
        logDebug(QStringLiteral("ZOVA2IOQueryThread::setPulseCounterValue : slot=%1  index=%2  old-value=%3 "
                                "new-value=%4")
                     .arg(slot)
                     .arg(index)
                     .arg(old)
                     .arg(count));
    emit sigNewPulseCounterValue(slot, index, count);
}

void ZOVA2IOQueryThread::setMBusActive(bool active)
{
    if (active == m_mbusActive)
        return;
    m_mbusActive = active;
    logDebug(QStringLiteral("ZOVA2IOQueryThread::setMBusActive=%1").arg(boolText(active)));
    emit sigMBusActiveChanged(active);
}

void ZOVA2IOQueryThread::setMBusShorted(bool shorted)
{
    if (shorted == m_mbusShorted)
        return;
    m_mbusShorted = shorted;
    logDebug(QStringLiteral("ZOVA2IOQueryThread::setMBusShorted=%1").arg(boolText(shorted)));
    emit sigMBusShortedChanged(shorted);
}

void ZOVA2IOQueryThread::setIOKeys(quint32 reading)
{
    // Only the low byte of the reading is stored and compared.
    const quint8 keys = quint8(reading & kMask8);
    if (keys == m_ioKeys)
        return;
    m_ioKeys = keys;
    logDebug(QStringLiteral("ZOVA2IOQueryThread::setIOKeys new keys = %1").arg(keys));
    emit sigNewIoKeys(keys);
}

void ZOVA2IOQueryThread::setRelKeys(quint32 reading)
{
    const quint8 keys = quint8(reading & kMask8);
    if (keys == m_relKeys)
        return;
    m_relKeys = keys;
    logDebug(QStringLiteral("ZOVA2IOQueryThread::setRelKeys new keys = %1").arg(keys));
    emit sigNewRelKeys(keys);
}

QString ZOVA2IOQueryThread::floatToString(float value, int precision)
{
    // Fixed notation with precision decimals: 12.5 with precision 2 gives "12.50".
    return QString::number(double(value), 'f', precision);
}
