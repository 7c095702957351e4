/*
 * Values, manual modes, shorted states, pulse counters and sensors of single points, named by their
 * point key. Every operation takes the controller's mutex for its whole run; the library calls are
 * made under it.
 */

#include "zova2iocontroller.h"
#include "zova2iocontroller_p.h"

#include "qj_io_api.h"

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QStringList>
#include <QThread>

#include <cmath>

namespace {
// The text answer of the getters when the key names no usable point.
const QString kError = QStringLiteral("ERROR");
const QString kPl5 = QStringLiteral("TQ-PL5");
// These numeric answers are returned when the key names no point, each in the getter's own return
// type.
constexpr uint16_t kMissingDo = 999;
constexpr uint8_t kMissingAo = 254;
constexpr int kMissingShorted = 999;
constexpr uint8_t kMissingSensor = 254;
// The module state that makes findPoint reject the points of an extension module when its module
// check is asked for.
constexpr int kModuleInError = 2;
// Width of the DO words, and also of the bit reads of the cached DI words.
constexpr int kDoWordBits = 16;
// Width of the AO hand word; pins 8 and up get mask 0.
constexpr int kAoWordBits = 8;
constexpr int kTransistorBitOffset = 8; // the base unit's DO word: switches below, transistor outputs above
// Sensor ids above this are refused before the lock is taken.
constexpr uint kMaxSensorId = 37;
// Bounds the wait for the driver to release a hand-enable bit; it never waits for ever under the mutex.
constexpr int kHandEnableWaitMs = 1000;
// Interval between reads of the hand-enable state; at most about 100 reads fit in the wait.
constexpr unsigned long kHandEnablePollMs = 10;
// Pause between writing the hand state and turning hand-enable back on.
constexpr unsigned long kHandSettleMs = 20;
constexpr float kAoFullScale = 10.24f; // the value of the raw 32767
constexpr double kAoRawFullScale = 32767.0;
// The raw value an AO gets for any value above full scale.
constexpr int16_t kAoRawTop = 32766;

/* The three library functions of one manual-mode sequence. */
struct HandFunctions
{
    // Writes hand-enable for the bits in mask.
    void (*setEnable)(uint16_t mask, uint16_t bits);
    // Reads the hand-enable bits the driver reports.
    uint16_t (*enableIn)();
    // Writes the hand state for the bits in mask.
    void (*setHand)(uint16_t mask, uint16_t bits);
};

const HandFunctions kRelayHand = {QJzovaSet_RelHandEnable, QJzovaGet_RelHandEnableIn, QJzovaSet_RelHand};
const HandFunctions kTransistorHand = {QJzovaSet_DoHandEnable, QJzovaGet_DoHandEnableIn, QJzovaSet_DoHand};
// The lambda adapts the AO enable read to a uint16_t result so it fits enableIn.
const HandFunctions kAoHand = {QJzovaSet_AoHandEnable,
                               []() -> uint16_t { return QJzovaGet_AoHandEnableIn(); }, QJzovaSet_AoHand};

/*
 * Hand-enable off, wait until the driver reports it off, hand state, hand-enable on. When the
 * driver does not release the bit within kHandEnableWaitMs the enable is restored and the change
 * is refused.
 */
bool runManualModeSequence(const Logable &log, const HandFunctions &f, uint16_t mask, uint16_t bits,
                           const QString &key)
{
    // Hand-enable must be off before the hand state is written; the loop waits for the driver to
    // confirm this.
    f.setEnable(mask, 0);
    const QDeadlineTimer deadline(kHandEnableWaitMs);
    for (;;) {
        // A transaction runs before each read, so each poll sees the state after the last write.
        QJzova_IoTransaction();
        if (!(f.enableIn() & mask))
            break;
        if (deadline.hasExpired()) {
            // Turning the enable back on before returning leaves the output as it was before the
            // call.
            f.setEnable(mask, mask);
            QJzova_IoTransaction();
            log.logError(QStringLiteral("ZOVA2IOCOntroller::setManualMode : hand-enable of '%1' not released "
                                        "within %2 ms, manual mode unchanged")
                             .arg(key)
                             .arg(kHandEnableWaitMs));
            return false;
        }
        // The caller's mutex stays held through these sleeps, so for up to kHandEnableWaitMs other
        // controller calls wait.
        QThread::msleep(kHandEnablePollMs);
    }
    f.setHand(mask, bits);
    QJzova_IoTransaction();
    QThread::msleep(kHandSettleMs);
    f.setEnable(mask, mask);
    QJzova_IoTransaction();
    return true;
}

/* The bit of an output in its slot's DO word. */
int doWordBit(const ZOVA2IOItemCfg &item, uint8_t slot)
{
    // The offset applies only to base-unit transistor outputs. For example, transistor pin 2 on
    // slot 0 is bit 10, while pin 2 on slot 3 stays bit 2.
    const bool transistor = slot == 0 && item.getSubType() == ZOVA2IOItemCfg::SUBTYPE_TRANSISTOR;
    return item.getPinIndex() + (transistor ? kTransistorBitOffset : 0);
}

/* How the debug lines of the DO reads name the word of an output. */
QString outputGroupText(const ZOVA2IOItemCfg &item)
{
    return item.getSubType() == ZOVA2IOItemCfg::SUBTYPE_TRANSISTOR ? QStringLiteral("transistor-output")
                                                                   : QStringLiteral("switches");
}

/* A whole unsigned 64-bit decimal number, nothing else. */
bool parseCount(const QString &text, quint64 *count)
{
    // An unsigned 64-bit maximum has 20 digits. Longer text, empty text, signs and spaces are
    // refused, and a 20-digit value above the maximum fails in toULongLong.
    if (text.isEmpty() || text.size() > 20)
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    *count = text.toULongLong(&ok, 10);
    return ok;
}

/* The writable datapoints of the measuring modules: AI pin index to register width and number. */
struct MeasuringRegister
{
    int pinIndex;
    int bits;
    uint8_t reg;
};
// Searched from the start: the first entry whose pin index matches decides the register width and
// number.
const MeasuringRegister kMeasuringRegisters[] = {{46, 16, 1}, {51, 16, 2},  {56, 16, 3},  {61, 16, 4},
                                                 {66, 16, 5}, {112, 16, 6}, {110, 32, 1}, {111, 32, 2}};
} // namespace

// Gives 0 for bit width or above and for a negative bit. For example, maskOf(3, 16) is 8 and
// maskOf(16, 16) is 0.
uint maskOf(int bit, int width)
{
    return bit >= 0 && bit < width ? 1u << bit : 0u;
}

uint bitOf(quint32 word, int bit, int width)
{
    return (word & maskOf(bit, width)) ? 1u : 0u;
}

// Empty parts are skipped, so "_12__3" reads slot 3. "12_x" returns true with slot 0, "12" returns
// false, and "12_300" gives 300 cut to 8 bits, which is 44.
bool slotOfPointKey(const QString &key, uint8_t *slot)
{
    const QStringList parts = key.split(QLatin1Char('_'), Qt::SkipEmptyParts);
    if (parts.size() < 2)
        return false;
    bool ok = false;
    const uint number = parts.at(1).toUInt(&ok, 10);
    *slot = uint8_t(ok ? number : 0);
    return true;
}

// The key gives the slot, the slot gives its point map and the key gives the point. *slot is set
// whenever the key has a slot part, even when no point is found.
ZOVA2IOItemCfg *ZOVA2IOCOntroller::findPoint(const ZOVA2IOPointMap &map, const QString &key, bool moduleCheck,
                                             uint8_t *slot) const
{
    if (!slotOfPointKey(key, slot))
        return nullptr;
    const auto points = map.constFind(*slot);
    if (points == map.constEnd())
        return nullptr;
    ZOVA2IOItemCfg *item = points->value(key);
    // The base unit (slot 0) skips the module check. An extension point needs a module entry whose
    // state is not kModuleInError.
    if (!item || !moduleCheck || *slot == 0)
        return item;
    const auto module = m_extModules.constFind(*slot);
    return module != m_extModules.constEnd() && module->second != kModuleInError ? item : nullptr;
}

QString ZOVA2IOCOntroller::floatToString(float value, int precision)
{
    return QString::number(double(value), 'f', precision);
}

QString ZOVA2IOCOntroller::aoValueText(int16_t raw)
{
    return floatToString(float(raw) * kAoFullScale / float(kAoRawFullScale), 2);
}

QString ZOVA2IOCOntroller::getDIValueStrByAddress(const QString &diaddr)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::getDIValueStrByAddress : diaddr '%1' ").arg(diaddr));
    QMutexLocker locker(&m_mutex);
    uint8_t slot = 0;
    const ZOVA2IOItemCfg *item = findPoint(m_diPoints, diaddr, true, &slot);
    if (!item)
        return kError;
    // The DI answer comes from the cached word of the polling thread, not from the library; a slot
    // with no cached word reads 0.
    const quint32 all = m_lastDiValues.value(slot);
    const QString answer = QString::number(bitOf(all, item->getPinIndex(), kDoWordBits));
    logDebug(QStringLiteral(
                 "ZOVA2IOCOntroller::getDIValueStrByAddress : get di all-values '%1' mask '%2' retval=%3")
                 .arg(all)
                 .arg(maskOf(item->getPinIndex(), kDoWordBits))
                 .arg(answer));
    return answer;
}

QString ZOVA2IOCOntroller::getDOValueStrByAddress(const QString &doaddr)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::getDOValueStrByAddress : doaddr '%1' ").arg(doaddr));
    QMutexLocker locker(&m_mutex);
    uint8_t slot = 0;
    const ZOVA2IOItemCfg *item = findPoint(m_doPoints, doaddr, true, &slot);
    QString answer = kError;
    if (item) {
        // A DO read runs a transaction first and then reads the slot's output word from the
        // library.
        zova_IoTransaction();
        const uint16_t word = zovaGet_DoValueIn(slot);
        const int bit = doWordBit(*item, slot);
        logDebug(
            QStringLiteral("ZOVA2IOCOntroller::getDOValueStrByAddress : get %1 all-values '%2' mask '%3' ")
                .arg(outputGroupText(*item))
                .arg(word)
                .arg(maskOf(bit, kDoWordBits)));
        answer = QString::number(bitOf(word, bit, kDoWordBits));
    }
    logDebug(QStringLiteral("ZOVA2IOCOntroller::getDOValueStrByAddress : retval=%1").arg(answer));
    return answer;
}

QString ZOVA2IOCOntroller::getAIValueByAddress(const QString &aiaddr)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::getAIValueByAddress : ai-addr '%1' ").arg(aiaddr));
    QMutexLocker locker(&m_mutex);
    uint8_t slot = 0;
    const ZOVA2IOItemCfg *item = findPoint(m_aiPoints, aiaddr, true, &slot);
    // The value text is the last one reported by the polling thread or set by setAOValueByAddress.
    return item ? item->getValueStr() : kError;
}

QString ZOVA2IOCOntroller::getAOValueByAddress(const QString &aoaddr)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::getAOValueByAddress : ao-addr '%1' ").arg(aoaddr));
    QMutexLocker locker(&m_mutex);
    uint8_t slot = 0;
    const ZOVA2IOItemCfg *item = findPoint(m_aoPoints, aoaddr, true, &slot);
    return item ? item->getValueStr() : kError;
}

QString ZOVA2IOCOntroller::getDICounterValueByAddress(const QString &diaddr)
{
    QMutexLocker locker(&m_mutex);
    uint8_t slot = 0;
    const ZOVA2IOItemCfg *item = findPoint(m_diPoints, diaddr, true, &slot);
    return item ? QString::number(item->getPulseCounterValue()) : kError;
}

bool ZOVA2IOCOntroller::setDICounterValueByAddress(const QString &diaddr, const QString &value)
{
    quint64 count = 0;
    // The text is checked before the lock is taken, so bad input never waits on the mutex.
    if (!parseCount(value, &count)) {
        logError(
            QStringLiteral("ZOVA2IOCOntroller::setDICounterValueByAddress : '%1' is no pulse count for '%2'")
                .arg(excerpt(value), excerpt(diaddr)));
        return false;
    }
    QMutexLocker locker(&m_mutex);
    uint8_t slot = 0;
    const ZOVA2IOItemCfg *item = findPoint(m_diPoints, diaddr, true, &slot);
    if (!item)
        return false;
    const auto pin = uint8_t(item->getPinIndex());
    // The base unit is written through the QJ library calls; extension modules go through the
    // per-slot calls.
    if (slot == 0) {
        QJzovaSet_DiCounter64(pin, count);
        QJzova_IoTransaction();
    } else {
        zovaSet_DiCounter64(slot, pin, count);
        zova_IoTransaction();
    }
    return true;
}

bool ZOVA2IOCOntroller::isPulseCounterActiveByAddress(const QString &diaddr)
{
    QMutexLocker locker(&m_mutex);
    uint8_t slot = 0;
    const ZOVA2IOItemCfg *item = findPoint(m_diPoints, diaddr, true, &slot);
    // A pulse counter counts as active only when the point is both capable and active.
    return item && item->getPulseCounterCapable() && item->getPulseCounterActive();
}

uint16_t ZOVA2IOCOntroller::getDOManualModeByAddress(const QString &doaddr)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::getDOManualModeByAddress : doaddr '%1' ").arg(doaddr));
    QMutexLocker locker(&m_mutex);
    uint8_t slot = 0;
    // Without the module check, the hand state can still be read while an extension module is in
    // error.
    const ZOVA2IOItemCfg *item = findPoint(m_doPoints, doaddr, false, &slot);
    uint16_t answer = kMissingDo;
    if (item) {
        zova_IoTransaction();
        const uint16_t word = zovaGet_DoHandIn(slot);
        const int bit = doWordBit(*item, slot);
        logDebug(QStringLiteral("ZOVA2IOCOntroller::getDOManualModeByAddress : get %1 all-mm-values='%2' "
                                "pin_idx='%3' mask='%4'")
                     .arg(outputGroupText(*item))
                     .arg(word)
                     .arg(item->getPinIndex())
                     .arg(maskOf(bit, kDoWordBits)));
        answer = uint16_t(bitOf(word, bit, kDoWordBits));
    }
    logDebug(QStringLiteral("ZOVA2IOCOntroller::getDOManualModeByAddress : retval=%1").arg(answer));
    return answer;
}

uint8_t ZOVA2IOCOntroller::getAOManualModeByAddress(const QString &aoaddr)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::getAOManualModeByAddress : aoaddr '%1' ").arg(aoaddr));
    QMutexLocker locker(&m_mutex);
    uint8_t slot = 0;
    const ZOVA2IOItemCfg *item = findPoint(m_aoPoints, aoaddr, false, &slot);
    uint8_t answer = kMissingAo;
    if (item) {
        zova_IoTransaction();
        answer = uint8_t(bitOf(zovaGet_AoHandIn(slot), item->getPinIndex(), kAoWordBits));
    }
    logDebug(QStringLiteral("ZOVA2IOCOntroller::getAOManualModeByAddress : retval=%1").arg(answer));
    return answer;
}

int ZOVA2IOCOntroller::getDOShortedByAddress(const QString &doaddr)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::getDOShortedByAddress : do-addr '%1' ").arg(doaddr));
    QMutexLocker locker(&m_mutex);
    uint8_t slot = 0;
    const ZOVA2IOItemCfg *item = findPoint(m_doPoints, doaddr, false, &slot);
    if (!item)
        return kMissingShorted;
    return item->getSubType() == ZOVA2IOItemCfg::SUBTYPE_TRANSISTOR ? item->getShorted() : 0;
}

int ZOVA2IOCOntroller::getAOShortedByAddress(const QString &aoaddr)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::getAOShortedByAddress : ao-addr '%1' ").arg(aoaddr));
    QMutexLocker locker(&m_mutex);
    uint8_t slot = 0;
    const ZOVA2IOItemCfg *item = findPoint(m_aoPoints, aoaddr, false, &slot);
    return item ? item->getShorted() : kMissingShorted;
}

/* The record is not changed here: the polling thread reports the new state. */
bool ZOVA2IOCOntroller::setDOValueByAddress(const QString &doaddr, int value)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::setDOValueByAddress : set '%1' on doaddr '%2' ")
                 .arg(value)
                 .arg(doaddr));
    QMutexLocker locker(&m_mutex);
    uint8_t slot = 0;
    const ZOVA2IOItemCfg *item = findPoint(m_doPoints, doaddr, true, &slot);
    // The mask is 0 when no point is found or when its word bit is 16 or above. For example,
    // transistor pin 9 on slot 0 maps to bit 17, and the call returns false.
    const auto mask = item ? uint16_t(maskOf(doWordBit(*item, slot), kDoWordBits)) : uint16_t(0);
    if (!mask)
        return false;
    const uint16_t bits = value != 0 ? mask : 0;
    if (slot == 0) {
        const bool transistor = item->getSubType() == ZOVA2IOItemCfg::SUBTYPE_TRANSISTOR;
        logDebug(QStringLiteral("ZOVA2IOCOntroller::setDOValueByAddress : set %1 value '%2' mask '%3' ")
                     .arg(transistor ? QStringLiteral("transistor_out") : QStringLiteral("relay/triac"))
                     .arg(bits)
                     .arg(mask));
    }
    // Only this output's bit is written; the mask leaves the slot's other outputs as they are.
    zovaSet_DoValue(slot, mask, bits);
    zova_IoTransaction();
    return true;
}

bool ZOVA2IOCOntroller::setDOManualModeByAddress(const QString &doaddr, int state)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::setDOManualModeByAddress : set '%1' on doaddr '%2' ")
                 .arg(state)
                 .arg(doaddr));
    QMutexLocker locker(&m_mutex);
    uint8_t slot = 0;
    const ZOVA2IOItemCfg *item = findPoint(m_doPoints, doaddr, false, &slot);
    // The mask is the bare pin index, without the transistor offset, because relays and transistor
    // outputs have separate hand words in the library.
    const auto mask = item ? uint16_t(maskOf(item->getPinIndex(), kDoWordBits)) : uint16_t(0);
    // Manual mode can be set only on the base unit; other slots return false.
    if (!mask || slot != 0)
        return false;
    const uint16_t bits = state != 0 ? mask : 0;
    const bool switchOutput = item->getSubType() == ZOVA2IOItemCfg::SUBTYPE_SWITCH;
    logDebug(QStringLiteral("ZOVA2IOCOntroller::setDOManualModeByAddress : set %1 hand '%2' mask '%3' ")
                 .arg(switchOutput ? QStringLiteral("relay") : QStringLiteral("do"))
                 .arg(bits)
                 .arg(mask));
    // Switch outputs take the relay hand functions and all other outputs the DO ones.
    return runManualModeSequence(*this, switchOutput ? kRelayHand : kTransistorHand, mask, bits, doaddr);
}

bool ZOVA2IOCOntroller::setAOManualModeByAddress(const QString &aoaddr, int state)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::setAOManualModeByAddress : set '%1' on aoaddr '%2' ")
                 .arg(state)
                 .arg(aoaddr));
    QMutexLocker locker(&m_mutex);
    uint8_t slot = 0;
    const ZOVA2IOItemCfg *item = findPoint(m_aoPoints, aoaddr, false, &slot);
    const auto mask = item ? uint16_t(maskOf(item->getPinIndex(), kAoWordBits)) : uint16_t(0);
    // As with DO, only base-unit analog outputs take a manual mode.
    if (!mask || slot != 0)
        return false;
    return runManualModeSequence(*this, kAoHand, mask, state != 0 ? mask : 0, aoaddr);
}

bool ZOVA2IOCOntroller::setAOValueByAddress(const QString &aoaddr, const QString &value)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::setAOValueByAddress : set '%1' on ao addr '%2' ")
                 .arg(value, aoaddr));
    bool ok = false;
    const float f = value.toFloat(&ok);
    // Text that does not parse, and infinite or NaN values, are refused before the lock is taken.
    if (!ok || !std::isfinite(f)) {
        logError(QStringLiteral("ZOVA2IOCOntroller::setAOValueByAddress : '%1' is no output value for '%2'")
                     .arg(excerpt(value), excerpt(aoaddr)));
        return false;
    }
    QMutexLocker locker(&m_mutex);
    uint8_t slot = 0;
    ZOVA2IOItemCfg *item = findPoint(m_aoPoints, aoaddr, false, &slot);
    if (!item)
        return false;
    // Above full scale the output gets 32766, not 32767.
    const int16_t raw = f > kAoFullScale ? kAoRawTop
                        : f < 0          ? 0
                                         : int16_t(double(f) / 10.24 * kAoRawFullScale);
    const auto pin = uint8_t(item->getPinIndex());
    zovaSet_AoValue(slot, pin, raw);
    // The raw value is written both as the current value and as the default.
    zovaSet_AoDefault(slot, pin, raw);
    zova_IoTransaction();
    // The point's text is rebuilt from the value the library reports after the transaction, not
    // from the requested one.
    const auto readBack = uint16_t(zovaGet_AoValueIn(slot, pin));
    item->setValueStr(floatToString(float(readBack) * kAoFullScale / float(kAoRawFullScale), 2));
    logDebug(
        QStringLiteral("ZOVA2IOCOntroller::setAOValueByAddress : set '%1' on pin '%2' ").arg(raw).arg(pin));
    return true;
}

/* Only the writable datapoints of the measuring modules TQ-AX5c and TQ-AX5v take a value. */
bool ZOVA2IOCOntroller::setAIValueByAddress(const QString &aiaddr, uint value)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::setAIValueByAddress : set aiaddr '%1' ").arg(aiaddr));
    QMutexLocker locker(&m_mutex);
    uint8_t slot = 0;
    const ZOVA2IOItemCfg *item = findPoint(m_aiPoints, aiaddr, false, &slot);
    // The product name is read by slot even when no point was found; an unknown slot gives an
    // empty name.
    const QString product = m_extModules.value(slot).first;
    if (!item || slot == 0 || (product != QLatin1String("TQ-AX5c") && product != QLatin1String("TQ-AX5v")))
        return false;
    for (const MeasuringRegister &target : kMeasuringRegisters) {
        if (target.pinIndex != item->getPinIndex())
            continue;
        // A 16-bit register gets only the low half of value. For example, 0x12345 is written as
        // 0x2345.
        if (target.bits == 16) {
            const auto low = uint16_t(value & 0xFFFFu);
            logDebug(QStringLiteral(
                         "ZOVA2IOCOntroller::setAIValueByAddress : set 16Bit value %1 for slot '%2' idx '%3'")
                         .arg(low)
                         .arg(slot)
                         .arg(target.reg));
            zovaSet_Set16BitValue(slot, target.reg, low);
        } else {
            logDebug(QStringLiteral(
                         "ZOVA2IOCOntroller::setAIValueByAddress : set 32Bit value %1 for slot '%2' idx '%3'")
                         .arg(value)
                         .arg(slot)
                         .arg(target.reg));
            zovaSet_Set32BitValue(slot, target.reg, value);
        }
        zova_IoTransaction();
        return true;
    }
    // A pin index missing from kMeasuringRegisters is refused without any write.
    return false;
}

uint8_t ZOVA2IOCOntroller::getAISensorConfigByAddress(const QString &aiaddr)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::getAISensorConfigByAddress : AI addr = '%1' ").arg(aiaddr));
    QMutexLocker locker(&m_mutex);
    uint8_t slot = 0;
    const ZOVA2IOItemCfg *item = findPoint(m_aiPoints, aiaddr, false, &slot);
    if (!item)
        return kMissingSensor;
    // The sensor is read back from the library, not from the point's record.
    zova_IoTransaction();
    return zovaGet_AiSensor(slot, uint8_t(item->getPinIndex()));
}

/* The record keeps the web interface's sensor state; a TQ-PL5 module gets its own sensor id. */
bool ZOVA2IOCOntroller::setAISensorConfigByAddress(const QString &aiaddr, uint sensorId, bool notify)
{
    logDebug(
        QStringLiteral("ZOVA2IOCOntroller::setAISensorConfigByAddress : set sensor id '%1' on ai-addr '%2' ")
            .arg(sensorId)
            .arg(aiaddr));
    // Ids from 0 to kMaxSensorId are accepted.
    if (sensorId > kMaxSensorId)
        return false;
    QMutexLocker locker(&m_mutex);
    uint8_t slot = 0;
    ZOVA2IOItemCfg *item = findPoint(m_aiPoints, aiaddr, false, &slot);
    if (!item)
        return false;
    item->setSensorId(int(sensorId));
    const bool pl5 = m_extModules.value(slot).first == kPl5;
    // A TQ-PL5 module gets the library sensor converted from the state; all other modules get the
    // id as it is.
    const uint8_t librarySensor = pl5 ? zovaSensor_StateToSensor_PL5(uint8_t(sensorId)) : uint8_t(sensorId);
    zovaSet_AiSensor(slot, uint8_t(item->getPinIndex()), librarySensor);
    zova_IoTransaction();
    // The telegram goes out only when the caller asks for it; otherwise GUI clients see the change
    // on the next publish of this point.
    if (notify)
        emit sigNewLiveDataToGUIClients(item->getConfigTelegram(m_extModules), QStringLiteral("ai"));
    return true;
}
