/*
 * The slots fed by the polling thread's value-change signals and by the supervisor. They run in
 * the main thread. The bitmask and value slots hold the mutex from after their first line to their
 * end; the signals they emit to objects of the main thread (the detector, meter reading) are
 * delivered directly, so those receivers run with the mutex held. The flag slots write single
 * atomics without the mutex.
 */

#include "zova2iocontroller.h"
#include "zova2iocontroller_p.h"

#include "qj_io_api.h"

#include <QDateTime>
#include <QMutexLocker>

namespace {
// The shortage bits form one byte in m_shortageBits. Bit 7 is the M-Bus, bits 0 to 2 are these
// analog outputs and bits 3 to 6 are these transistor outputs. The three groups never overlap, so
// each slot rewrites only its own group through updateShortageBits.
constexpr uint8_t kMbusShortedBit = 0x80; // bit 7 of the shortage bits
constexpr uint8_t kAoShortedBits = 0x07;  // bits 0 to 2: the base unit's analog outputs
constexpr uint8_t kToShortedBits = 0x78;  // bits 3 to 6: the base unit's transistor outputs
// Transistor-output bit n of a slot word becomes shortage bit n + 3. For example, the word 0b0101
// shifts to 0x28, and kToShortedBits keeps bits 3 and 5. Word bits 4 and up land outside 0x78 and
// are dropped.
constexpr int kToShortedShift = 3;
// Caps the bit loop of forEachChangedBit at the width of the reported words, whatever bound a
// caller passes.
constexpr int kWordBits = 32;

// These category texts go out with each live-data telegram so GUI clients can tell the kind of
// point.
const QString kCategoryDi = QStringLiteral("di");
const QString kCategoryDo = QStringLiteral("do");
const QString kCategoryAi = QStringLiteral("ai");
const QString kCategoryAo = QStringLiteral("ao");
const QString kOriginHand = QStringLiteral("H");
const QString kOriginControl = QStringLiteral("C");

// A nonzero manual mode gives origin "H" and zero gives "C".
QString originOf(uint manualMode)
{
    return manualMode ? kOriginHand : kOriginControl;
}
} // namespace

// Stores the new mask for the slot and hands back the bits that differ from the stored one. For
// example, stored 0b0110 and new 0b0011 give changed 0b0101. A slot with no stored entry is logged
// and not added, and *changed is left as the caller set it, so the slot returns before touching
// any point.
bool ZOVA2IOCOntroller::takeBitmask(QMap<uint, quint32> &last, uint slot, quint32 mask,
                                    const QString &missingStorage, quint32 *changed)
{
    const auto stored = last.find(slot);
    if (stored == last.end()) {
        logError(missingStorage.arg(slot));
        return false;
    }
    *changed = stored.value() ^ mask;
    stored.value() = mask;
    return true;
}

/* A changed bit without a point behind it cannot occur while the maps and masks agree; it is
 * skipped rather than trusted. */
void ZOVA2IOCOntroller::forEachChangedBit(quint32 changed, quint32 mask, uint bound,
                                          const std::function<ZOVA2IOItemCfg *(int)> &point,
                                          const std::function<void(ZOVA2IOItemCfg *, uint)> &change)
{
    // Only bits below bound are looked at, and never past bit 31. Changed bits at or above the
    // slot's point count are ignored.
    for (int bit = 0; bit < int(bound) && bit < kWordBits; ++bit) {
        if (!bitOf(changed, bit, kWordBits))
            continue;
        // The point lookup may return null; that bit is then passed over and the remaining bits
        // are still handled.
        if (ZOVA2IOItemCfg *item = point(bit))
            change(item, bitOf(mask, bit, kWordBits));
    }
}

// The telegram is built from the point together with m_extModules, so the module table is read
// under the same lock as the point.
void ZOVA2IOCOntroller::publishPoint(const ZOVA2IOItemCfg *item, const QString &category)
{
    emit sigNewLiveDataToGUIClients(item->getConfigTelegram(m_extModules), category);
}

// Only points with a nonzero record range are written to the data queue. The event time comes from
// currentTime, so an injected clock also sets the stamp of these change records.
void ZOVA2IOCOntroller::recordChange(const ZOVA2IOItemCfg *item, const QString &valueStr,
                                     const QString &origin, uint hand)
{
    if (item->getRecordRange() != 0)
        saveIOEvent(item->getTypeString(), item->getAddress(), valueStr, origin, int(hand), currentTime());
}

// Replaces only the bits in `bits` with those of value and keeps the others. compare_exchange_weak
// reloads current when another writer got in first, so the loop retries and no group is lost. For
// example, current 0x81, bits 0x07 and value 0x02 give 0x80 | 0x02 = 0x82.
void ZOVA2IOCOntroller::updateShortageBits(uint8_t bits, uint8_t value)
{
    uint8_t current = m_shortageBits.load();
    while (!m_shortageBits.compare_exchange_weak(current, uint8_t((current & ~bits) | (value & bits)))) {
    }
}

void ZOVA2IOCOntroller::onDIValuesChanged(uint slot, uint di_all_values)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onDIValuesChanged : slot %1 - new values %2")
                 .arg(slot)
                 .arg(di_all_values));
    // The mutex is taken only after the debug line, so logging does not wait for the lock.
    QMutexLocker locker(&m_mutex);
    quint32 changed = 0;
    if (!takeBitmask(
            m_lastDiValues, slot, di_all_values,
            QStringLiteral("ZOVA2IOCOntroller::onDIValuesChanged : storage for slot %1 doesn't exists"),
            &changed))
        return;
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onDIValuesChanged : changed-bits %1").arg(changed));
    // The slot's point map is copied; an unknown slot gives an empty map, bound 0 and no work.
    const ZOVA2IOSlotMap points = m_diPoints.value(uint8_t(slot));
    // A changed bit is found by the point key built from that bit as pin index and the slot.
    const auto point = [&](int bit) { return points.value(ZOVA2IOItemCfg::makePointKey(uint(bit), slot)); };
    forEachChangedBit(changed, di_all_values, uint(points.size()), point,
                      [&](ZOVA2IOItemCfg *item, uint state) {
                          item->setValue(state);
                          // A DI with an active pulse counter is not reported or recorded as a
                          // plain state change; its count arrives through
                          // onPulseCounterValueChanged with origin "CE". The stored value, the
                          // base-module signal and the live telegram still follow every edge.
                          const bool counting = item->getPulseCounterActive() != 0;
                          // Base-unit inputs (slot 0) also signal their pin index, whether
                          // counting or not.
                          if (slot == 0)
                              emit sigBaseModuleDiValueChanged(item->getPinIndex(), int(state));
                          if (!counting) {
                              emit sigDiValueChanged(item->getAddress(), state);
                              recordChange(item, QString::number(state), QStringLiteral("E"), 0);
                          }
                          publishPoint(item, kCategoryDi);
                      });
}

void ZOVA2IOCOntroller::onTOValuesChanged(uint slot, uint to_all_values)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onTOValuesChanged - new values %1").arg(to_all_values));
    QMutexLocker locker(&m_mutex);
    quint32 changed = 0;
    if (!takeBitmask(
            m_lastToValues, slot, to_all_values,
            QStringLiteral("ZOVA2IOCOntroller::onTOValuesChanged : storage for slot %1 doesn't exists"),
            &changed))
        return;
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onTOValuesChanged - changed-bits %1").arg(changed));
    // findDOItemCfg takes m_mutex again while this slot already holds it.
    const auto point = [&](int bit) { return findDOItemCfg(slot, ZOVA2IOItemCfg::SUBTYPE_TRANSISTOR, bit); };
    // The bound is the transistor-output count for every slot that reports a word.
    forEachChangedBit(changed, to_all_values, m_transistorOutputCount, point,
                      [&](ZOVA2IOItemCfg *item, uint state) {
                          item->setValue(state);
                          recordChange(item, QString::number(state), originOf(item->getManualMode()),
                                       item->getManualMode());
                          publishPoint(item, kCategoryDo);
                      });
}

void ZOVA2IOCOntroller::onTOManualModeValuesChanged(uint slot, uint to_all_mm_enbld_values)
{
    QMutexLocker locker(&m_mutex);
    quint32 changed = 0;
    if (!takeBitmask(
            m_lastToManualModes, slot, to_all_mm_enbld_values,
            QStringLiteral(
                "ZOVA2IOCOntroller::onTOManualModeValuesChanged : storage for slot %1 doesn't exists"),
            &changed))
        return;
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onDOManualModeValuesChanged - changed-bits %1").arg(changed));
    // The lookup is the same transistor-output search as for values; only the manual mode changes
    // here.
    const auto point = [&](int bit) { return findDOItemCfg(slot, ZOVA2IOItemCfg::SUBTYPE_TRANSISTOR, bit); };
    forEachChangedBit(changed, to_all_mm_enbld_values, m_transistorOutputCount, point,
                      [&](ZOVA2IOItemCfg *item, uint state) {
                          item->setManualMode(state);
                          // The record repeats the point's current value, with origin and hand
                          // taken from the new manual-mode state.
                          recordChange(item, QString::number(item->getValue()), originOf(state), state);
                          publishPoint(item, kCategoryDo);
                      });
}

/* The shorted transistor outputs of the base unit are also shortage bits 3 to 6. */
void ZOVA2IOCOntroller::onTOShortedValuesChanged(uint slot, uint to_all_shorted_values)
{
    QMutexLocker locker(&m_mutex);
    quint32 changed = 0;
    if (!takeBitmask(m_lastToShorted, slot, to_all_shorted_values,
                     QStringLiteral(
                         "ZOVA2IOCOntroller::onTOShortedValuesChanged : storage for slot %1 doesn't exists"),
                     &changed))
        return;
    // The shortage group is rewritten from the word of whichever slot reports it, before the
    // points are visited.
    updateShortageBits(kToShortedBits, uint8_t(to_all_shorted_values << kToShortedShift));
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onDOShortedValuesChanged : new-values %1, changed-bits %2")
                 .arg(to_all_shorted_values)
                 .arg(changed));
    const auto point = [&](int bit) { return findDOItemCfg(slot, ZOVA2IOItemCfg::SUBTYPE_TRANSISTOR, bit); };
    forEachChangedBit(changed, to_all_shorted_values, m_transistorOutputCount, point,
                      [](ZOVA2IOItemCfg *item, uint state) { item->setShorted(int(state)); });
}

void ZOVA2IOCOntroller::onSwitchesValuesChanged(uint slot, uint switches_all_values)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onSwitchesValuesChanged : slot %1 - new values %2")
                 .arg(slot)
                 .arg(switches_all_values));
    QMutexLocker locker(&m_mutex);
    quint32 changed = 0;
    if (!takeBitmask(
            m_lastSwitchValues, slot, switches_all_values,
            QStringLiteral("ZOVA2IOCOntroller::onSwitchesValuesChanged storage for slot %1 doesn't exist"),
            &changed))
        return;
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onSwitchesValuesChanged - changed-bits %1").arg(changed));
    const auto point = [&](int bit) { return findDOItemCfg(slot, ZOVA2IOItemCfg::SUBTYPE_SWITCH, bit); };
    // The bound comes from switchBound, so on the base unit it spans relays and triacs together.
    forEachChangedBit(changed, switches_all_values, switchBound(slot), point,
                      [&](ZOVA2IOItemCfg *item, uint state) {
                          item->setValue(state);
                          // As with transistor outputs, the origin follows the point's manual mode
                          // at the time of the change.
                          recordChange(item, QString::number(state), originOf(item->getManualMode()),
                                       item->getManualMode());
                          publishPoint(item, kCategoryDo);
                      });
}

/* A switch output's manual-mode change is recorded with origin "H" either way. */
void ZOVA2IOCOntroller::onSwitchesManualModeValuesChanged(uint slot, uint switches_all_mm_values)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onSwitchesManualModeValuesChanged : slot %1 - new values %2")
                 .arg(slot)
                 .arg(switches_all_mm_values));
    QMutexLocker locker(&m_mutex);
    quint32 changed = 0;
    if (!takeBitmask(
            m_lastSwitchManualModes, slot, switches_all_mm_values,
            QStringLiteral(
                "ZOVA2IOCOntroller::onSwitchesManualModeValuesChanged storage for slot %1 doesn't exist"),
            &changed))
        return;
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onSwitchesManualModeValuesChanged - changed-bits %1")
                 .arg(changed));
    const auto point = [&](int bit) { return findDOItemCfg(slot, ZOVA2IOItemCfg::SUBTYPE_SWITCH, bit); };
    forEachChangedBit(changed, switches_all_mm_values, switchBound(slot), point,
                      [&](ZOVA2IOItemCfg *item, uint state) {
                          item->setManualMode(state);
                          // The origin stays "H" even when the manual mode is turned off; the hand
                          // field still carries the new state.
                          recordChange(item, QString::number(item->getValue()), kOriginHand, state);
                          publishPoint(item, kCategoryDo);
                      });
}

void ZOVA2IOCOntroller::onAOManualModeValuesChanged(uint slot, uint ao_all_mm_values)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onAOManualModeValuesChanged slot %1 , new values %2")
                 .arg(slot)
                 .arg(ao_all_mm_values));
    QMutexLocker locker(&m_mutex);
    quint32 changed = 0;
    if (!takeBitmask(m_lastAoManualModes, slot, ao_all_mm_values,
                     QStringLiteral(
                         "ZOVA2IOCOntroller::onAOManualModeValuesChanged storage for slot %1 doesn't exist"),
                     &changed))
        return;
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onAOManualModeValuesChanged - changed-bits %1").arg(changed));
    // On the base unit the bound is the configured AO count; on other slots it is the number of AO
    // points of that slot.
    const uint bound = slot == 0 ? uint(m_aoCount) : uint(m_aoPoints.value(uint8_t(slot)).size());
    const auto point = [&](int bit) { return findAOItemCfg(slot, bit); };
    forEachChangedBit(changed, ao_all_mm_values, bound, point, [&](ZOVA2IOItemCfg *item, uint state) {
        item->setManualMode(state);
        // An AO manual-mode change is published only. The periodic record tick reads the hand
        // state from the library when it records the value.
        publishPoint(item, kCategoryAo);
    });
}

/* The shorted analog outputs of the base unit are also shortage bits 0 to 2. */
void ZOVA2IOCOntroller::onAOShortedValuesChanged(uint slot, uint ao_all_shorted_values)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onAOShortedValuesChanged slot %1 - new values %2")
                 .arg(slot)
                 .arg(ao_all_shorted_values));
    QMutexLocker locker(&m_mutex);
    quint32 changed = 0;
    if (!takeBitmask(
            m_lastAoShorted, slot, ao_all_shorted_values,
            QStringLiteral("ZOVA2IOCOntroller::onAOShortedValuesChanged storage for slot %1 doesn't exist"),
            &changed))
        return;
    // Only the low byte of the word reaches the shortage bits, and the 0x07 mask keeps its bits 0
    // to 2.
    updateShortageBits(kAoShortedBits, uint8_t(ao_all_shorted_values));
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onAOShortedValuesChanged - changed-bits %1").arg(changed));
    const auto point = [&](int bit) { return findAOItemCfg(slot, bit); };
    // Here the bound is m_aoCount for every slot, unlike the manual-mode slot above.
    forEachChangedBit(changed, ao_all_shorted_values, m_aoCount, point,
                      [](ZOVA2IOItemCfg *item, uint state) { item->setShorted(int(state)); });
}

// On the base unit, switches are relays followed by triacs. For example, 4 relays and 2 triacs
// allow bits 0 to 5. Other slots use the number of their DO points.
uint ZOVA2IOCOntroller::switchBound(uint slot) const
{
    return slot == 0 ? uint(m_relayCount) + m_triacCount : uint(m_doPoints.value(uint8_t(slot)).size());
}

// Analog outputs are not recorded on change; the record tick saves the value text stored here. A
// report for an unknown point is dropped.
void ZOVA2IOCOntroller::onAnalogOutputValueChanged(uint slot, uint index, const QString &new_value_str)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onAnalogOutputValueChanged : slot=%1 index=%2 value=%3")
                 .arg(slot)
                 .arg(index)
                 .arg(new_value_str));
    QMutexLocker locker(&m_mutex);
    // A slot or key with no point yields null through the copied maps.
    ZOVA2IOItemCfg *item = m_aoPoints.value(uint8_t(slot)).value(ZOVA2IOItemCfg::makePointKey(index, slot));
    if (!item)
        return;
    item->setValueStr(new_value_str);
    publishPoint(item, kCategoryAo);
}

void ZOVA2IOCOntroller::onAnalogInputValueChanged(uint slot, uint index, const QString &new_value_str)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onAnalogInputValueChanged : slot=%1 index=%2 raw value=%3")
                 .arg(slot)
                 .arg(index)
                 .arg(new_value_str));
    QMutexLocker locker(&m_mutex);
    ZOVA2IOItemCfg *item = m_aiPoints.value(uint8_t(slot)).value(ZOVA2IOItemCfg::makePointKey(index, slot));
    if (!item)
        return;
    item->setValueStr(new_value_str);
    publishPoint(item, kCategoryAi);
}

/* A TQ-PL5 module reports its own sensor ids; the record keeps the sensor state the web interface knows. */
void ZOVA2IOCOntroller::onAnalogInputSensorIdChanged(uint slot, uint index, uint new_sensor_id)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onAnalogInputSensorIdChanged : slot=%1 index=%2 sensor_id=%3")
                 .arg(slot)
                 .arg(index)
                 .arg(new_sensor_id));
    QMutexLocker locker(&m_mutex);
    ZOVA2IOItemCfg *item = m_aiPoints.value(uint8_t(slot)).value(ZOVA2IOItemCfg::makePointKey(index, slot));
    if (!item)
        return;
    uint sensorId = new_sensor_id;
    // The module name is looked up by the slot cut to 8 bits, like the point maps. A missing
    // module gives an empty name, so the id is kept as reported.
    if (m_extModules.value(uint8_t(slot)).first == QLatin1String("TQ-PL5"))
        sensorId = zovaSensor_SensorToState_PL5(uint8_t(new_sensor_id));
    item->setSensorId(int(sensorId));
    publishPoint(item, kCategoryAi);
}

// Only a counter whose active flag is exactly 1 is recorded and signalled. The new count is stored
// and published in every case.
void ZOVA2IOCOntroller::onPulseCounterValueChanged(uint slot, uint index, uint64_t new_pc_value)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onPulseCounterValueChanged slot=%1 index=%2  value=%3")
                 .arg(slot)
                 .arg(index)
                 .arg(new_pc_value));
    QMutexLocker locker(&m_mutex);
    ZOVA2IOItemCfg *item = m_diPoints.value(uint8_t(slot)).value(ZOVA2IOItemCfg::makePointKey(index, slot));
    if (!item)
        return;
    item->setPulseCounterValue(new_pc_value);
    const bool counting = item->getPulseCounterActive() == 1;
    if (counting)
        recordChange(item, QString::number(new_pc_value), QStringLiteral("CE"), 0);
    publishPoint(item, kCategoryDi);
    // The counter signal goes out after the live telegram.
    if (counting)
        emit sigDiCounterValueChanged(item->getAddress(), new_pc_value);
}

/* The controller keeps neither the manual-mode-enabled masks nor the M-Bus active state. */
void ZOVA2IOCOntroller::onTOManualModeEnabledValuesChanged(uint, uint) {}

void ZOVA2IOCOntroller::onSwitchesManualModeEnabledValuesChanged(uint, uint) {}

void ZOVA2IOCOntroller::onMBusActiveChanged(bool) {}

// The flag and the shortage bits are written without the mutex. Only bit 7 changes, so the output
// bits set by the other slots stay as they are.
void ZOVA2IOCOntroller::onMBusShortedChanged(bool shorted)
{
    m_mbusShorted = shorted;
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onMBusShortedChanged = %1")
                 .arg(shorted ? QStringLiteral("true") : QStringLiteral("false")));
    updateShortageBits(kMbusShortedBit, shorted ? kMbusShortedBit : 0);
}

// The key bits are stored as they arrive, without the mutex.
void ZOVA2IOCOntroller::onIoKeysPressedChanged(uint8_t keys_pressed_vals)
{
    logDebug(
        QStringLiteral("ZOVA2IOCOntroller::onIoKeysPressedChanged : new values %1").arg(keys_pressed_vals));
    m_ioKeys = keys_pressed_vals;
}

void ZOVA2IOCOntroller::onRelKeysPressedChanged(uint8_t keys_pressed_vals)
{
    logDebug(
        QStringLiteral("ZOVA2IOCOntroller::onRelKeysPressedChanged : new values %1").arg(keys_pressed_vals));
    m_relKeys = keys_pressed_vals;
}

// Stores the flag without the mutex; nothing else happens on this change.
void ZOVA2IOCOntroller::onHalopointActive(bool bacnetServerActive)
{
    m_bacnetServerActive = bacnetServerActive;
}

// Scans a copy of the slot's DO points and returns the first one with this subtype and pin index,
// or null. The slot is cut to 8 bits, so slot 257 searches slot 1.
ZOVA2IOItemCfg *ZOVA2IOCOntroller::findDOItemCfg(uint slot, int subType, int channel) const
{
    QMutexLocker locker(&m_mutex);
    for (ZOVA2IOItemCfg *item : m_doPoints.value(uint8_t(slot))) {
        if (item->getSubType() == subType && item->getPinIndex() == channel)
            return item;
    }
    return nullptr;
}

// Matches on pin index alone, since a slot's AO points share one kind; returns the first match or
// null.
ZOVA2IOItemCfg *ZOVA2IOCOntroller::findAOItemCfg(uint slot, int channel) const
{
    QMutexLocker locker(&m_mutex);
    for (ZOVA2IOItemCfg *item : m_aoPoints.value(uint8_t(slot))) {
        if (item->getPinIndex() == channel)
            return item;
    }
    return nullptr;
}
