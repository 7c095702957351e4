/*
 * The extension modules on the module bus (slots 1 to 6): their point records, built from the
 * library's module types and counts and the io database, and the extension-module table.
 */

#include "zova2iocontroller.h"

#include "zova2ioquerythread.h"

#include "qj_io_api.h"

#include <QMutexLocker>
#include <QStringList>
#include <QTimer>

#include <initializer_list>

namespace {
// Slots 1 to 6 are the extension slots; slot 0, the base unit, is never taken or rebuilt here.
constexpr uint8_t kFirstModuleSlot = 1;
constexpr uint8_t kLastModuleSlot = 6;
// A module reporting status 2 makes checkExtModuleStatus and refreshExtModules answer false.
constexpr int kModuleInError = 2;
// While a bus search runs, its state is checked again every second.
constexpr int kSearchPollMs = 1000;
// The measuring modules' configuration datapoints that the module telegram carries.
constexpr uint16_t kHardwareVariantDatapoint = 109;
constexpr uint16_t kRatioNumeratorDatapoint = 110;
constexpr uint16_t kRatioDenominatorDatapoint = 111;
constexpr uint16_t kRogowskiModeDatapoint = 112;
const QString kSep = QStringLiteral("®");

// Only the two product names listed count as measuring modules, whose analog inputs are cut down
// to the named datapoints.
bool isMeasuringModule(const QString &productName)
{
    return productName == QLatin1String("TQ-AX5c") || productName == QLatin1String("TQ-AX5v");
}

/* Consecutive names from the datapoint index first on. */
void addNames(QMap<uint16_t, QString> &names, uint16_t first, std::initializer_list<const char *> list)
{
    // Each name takes the next index; addNames(names, 12, four names) fills 12 to 15, and a
    // repeated index would replace the earlier name.
    for (const char *name : list)
        names.insert(first++, QString::fromLatin1(name));
}
} // namespace

// The indices 3 to 5, 9 to 11, 37 to 41, 67 to 69 and 71 to 106 get no name, so a measuring module
// has no analog point for them.
QMap<uint16_t, QString> ZOVA2IOCOntroller::buildMeasuringModuleDatapointNames()
{
    QMap<uint16_t, QString> names;
    addNames(names, 0, {"RMS_star_voltage_L1_N", "RMS_star_voltage_L2_N", "RMS_star_voltage_L3_N"});
    addNames(names, 6,
             {"RMS_line_line_voltage_L1_L2", "RMS_line_line_voltage_L2_L3", "RMS_line_line_voltage_L3_L1"});
    addNames(names, 12,
             {"RMS_line_current_L1", "RMS_line_current_L2", "RMS_line_current_L3", "RMS_line_current_N"});
    addNames(names, 16, {"Frequency"});
    addNames(names, 17,
             {"Active_power_L1", "Active_power_L2", "Active_power_L3", "Active_power_sum_positive"});
    addNames(names, 21,
             {"Active_power_L1_negative", "Active_power_L2_negative", "Active_power_L3_negative",
              "Active_power_sum_negative"});
    addNames(names, 25,
             {"Apparent_power_L1", "Apparent_power_L2", "Apparent_power_L3", "Apparent_power_sum_positive"});
    addNames(names, 29,
             {"Reactive_power_L1", "Reactive_power_L2", "Reactive_power_L3", "Reactive_power_sum_positive"});
    addNames(names, 33,
             {"Reactive_power_L1_negative", "Reactive_power_L2_negative", "Reactive_power_L3_negative",
              "Reactive_power_sum_negative"});
    addNames(names, 42,
             {"Active_energy_L1_positive", "Active_energy_L2_positive", "Active_energy_L3_positive",
              "Active_energy_three_phase_positive", "Reset_active_energy_L1_L3_positive"});
    addNames(names, 47,
             {"Active_energy_L1_negative", "Active_energy_L2_negative", "Active_energy_L3_negative",
              "Active_energy_three_phase_negative", "Reset_active_energy_L1_L3_negative"});
    addNames(names, 52,
             {"Apparent_energy_L1_positive", "Apparent_energy_L2_positive", "Apparent_energy_L3_positive",
              "Apparent_energy_three_phase_positive", "Reset_apparent_energy_L1_L3_positive"});
    addNames(names, 57,
             {"Reactive_energy_L1_positive", "Reactive_energy_L2_positive", "Reactive_energy_L3_positive",
              "Reactive_energy_three_phase_positive", "Reset_reactive_energy_L1_L3_positive"});
    addNames(names, 62,
             {"Reactive_energy_L1_negative", "Reactive_energy_L2_negative", "Reactive_energy_L3_negative",
              "Reactive_energy_three_phase_negative", "Reset_reactive_energy_L1_L3_negative"});
    addNames(names, 70, {"Power_factor_Cos_Phi_total"});
    addNames(names, 107,
             {"Diagnostic_status", "Diagnostic_details_bitfield", "Hardware_variant_Current_or_Voltage",
              "Current_transformator_ratio_numerator", "Current_transformator_ratio_denominator",
              "Rogowski_coil_mode"});
    return names;
}

/*
 * A module found again in its slot under the same product name is the module that was there: its
 * new records take over the state of the old ones and its last bitmasks stay, so that the refresh
 * reports nothing that did not change (the polling thread keeps its caches by the same rule). Any
 * other module starts from zero and its states are reported by the readings that follow.
 */
void ZOVA2IOCOntroller::buildExtModulesConfig()
{
    // refreshExtModules calls this while it already holds m_mutex, so this nested lock needs the
    // mutex to allow recursive locking.
    QMutexLocker locker(&m_mutex);
    // The old table is kept so that each slot's product name can be compared with the one the bus
    // reports now.
    const ZOVA2ExtModuleTable previousModules = m_extModules;
    // The array is indexed by kind.kind further down, so its order must follow KIND_DI, KIND_DO,
    // KIND_AI and KIND_AO being 0 to 3.
    ZOVA2IOPointMap previousPoints[] = {takeModuleSlots(m_diPoints), takeModuleSlots(m_doPoints),
                                        takeModuleSlots(m_aiPoints), takeModuleSlots(m_aoPoints)};
    // The table is rebuilt from nothing; a slot whose type reads 0 is left out of it and gets no
    // points.
    m_extModules.clear();
    zova_IoTransaction();
    const QMap<uint16_t, QString> datapointNames = buildMeasuringModuleDatapointNames();
    for (uint8_t slot = kFirstModuleSlot; slot <= kLastModuleSlot; ++slot) {
        const uint8_t type = ExtModGet_DeviceType(slot);
        const char *productName = ExtModGet_ProductName(type);
        const QString name = productName ? QString::fromUtf8(productName) : QString();
        const int status = zovaGet_StatusCode(slot, 0);
        logDebug(
            QStringLiteral("ZOVA2IOCOntroller::buildExtModulesConfig : slot=%1 module_type=%2 module_name=%3 "
                           "module_status=%4")
                .arg(slot)
                .arg(type)
                .arg(name)
                .arg(status));
        // A module counts as the same only with a non-zero type, a non-empty name and the old name
        // in that slot; an empty slot never does.
        const bool sameModule = type != 0 && !name.isEmpty() && previousModules.value(slot).first == name;
        // The AO manual-mode bitmask of a new or emptied slot is dropped here, while the other
        // bitmasks are reset only for kinds the new module has.
        if (!sameModule)
            m_lastAoManualModes.remove(slot);
        if (type == 0)
            continue;
        m_extModules.insert(slot, qMakePair(name, status));
        const struct
        {
            int kind;
            uint count;
            ZOVA2IOPointMap *map;
        } kinds[] = {{ZOVA2IOItemCfg::KIND_DI, ExtModCount_Di(type), &m_diPoints},
                     {ZOVA2IOItemCfg::KIND_DO, ExtModCount_Do(type), &m_doPoints},
                     {ZOVA2IOItemCfg::KIND_AI, ExtModCount_Ai_Functional(type), &m_aiPoints},
                     {ZOVA2IOItemCfg::KIND_AO, ExtModCount_Ao(type), &m_aoPoints}};
        for (const auto &kind : kinds) {
            if (kind.count == 0)
                continue;
            // A measuring module shows only its named datapoints.
            const bool namedOnly = kind.kind == ZOVA2IOItemCfg::KIND_AI && isMeasuringModule(name);
            // A slot without old points gives an empty map, so no state is taken over.
            const ZOVA2IOSlotMap previous = previousPoints[kind.kind].value(slot);
            ZOVA2IOSlotMap points;
            for (uint i = 0; i < kind.count; ++i) {
                // For a measuring module with 120 analog inputs, only the 53 indices that have a
                // name become points.
                if (namedOnly && !datapointNames.contains(uint16_t(i)))
                    continue;
                ZOVA2IOItemCfg *item =
                    makeModulePoint(kind.kind, slot, type, i, datapointNames.value(uint16_t(i)));
                item->setProductName(name);
                // State passes only between points with the same address, so a point the new
                // module lacks is dropped with the old records.
                if (const ZOVA2IOItemCfg *old = sameModule ? previous.value(item->getAddress()) : nullptr)
                    takeOverState(item, *old);
                points.insert(item->getAddress(), item);
            }
            // A kind the module has none of gets no entry for the slot, since a count of 0 skips
            // this.
            kind.map->insert(slot, points);
            // Only a different module starts its bitmasks at zero, so its first readings are
            // reported as changes.
            if (!sameModule)
                resetLastBitmasks(kind.kind, slot);
        }
    }
    // The old records are deleted only after their state has been copied into the new ones.
    for (const ZOVA2IOPointMap &map : previousPoints) {
        for (const ZOVA2IOSlotMap &points : map)
            qDeleteAll(points);
    }
}

ZOVA2IOPointMap ZOVA2IOCOntroller::takeModuleSlots(ZOVA2IOPointMap &map)
{
    // The entries for slots 1 to 6 are moved out of the map, and ownership of their records passes
    // to the caller; the slot 0 entries stay.
    ZOVA2IOPointMap taken;
    for (uint8_t slot = kFirstModuleSlot; slot <= kLastModuleSlot; ++slot) {
        if (map.contains(slot))
            taken.insert(slot, map.take(slot));
    }
    return taken;
}

/* The states the polling thread keeps up to date; the settings come from the io database anew. */
void ZOVA2IOCOntroller::takeOverState(ZOVA2IOItemCfg *item, const ZOVA2IOItemCfg &old)
{
    item->setValue(old.getValue());
    item->setManualMode(old.getManualMode());
    item->setShorted(old.getShorted());
    item->setPulseCounterValue(old.getPulseCounterValue());
    item->setValueStr(old.getValueStr());
    item->setSensorId(old.getSensorId());
}

/* The value-change slots accept a slot's bitmasks only once these entries exist. */
void ZOVA2IOCOntroller::resetLastBitmasks(int kind, uint8_t slot)
{
    // Analog inputs have no bitmask to reset, so KIND_AI and any other kind do nothing here.
    switch (kind) {
    case ZOVA2IOItemCfg::KIND_DI:
        m_lastDiValues.insert(slot, 0);
        break;
    case ZOVA2IOItemCfg::KIND_DO:
        m_lastSwitchValues.insert(slot, 0);
        m_lastSwitchManualModes.insert(slot, 0);
        break;
    case ZOVA2IOItemCfg::KIND_AO:
        m_lastAoManualModes.insert(slot, 0);
        break;
    }
}

/* One point of a module: point number and channel are the same; every output is a switch output. */
ZOVA2IOItemCfg *ZOVA2IOCOntroller::makeModulePoint(int kind, uint8_t slot, uint8_t type, uint number,
                                                   const QString &givenName)
{
    // The io address is the key into the io database for the point's description, record, and
    // pulse-counter flags.
    const QString ioAddress = ZOVA2IOItemCfg::makeIoAddress(kind, number, slot);
    // The label numbers the points from 1, so point 0 is shown as 1.
    const QString label = buildIoPointLabel(kind, 0, number + 1, slot, type, givenName);
    const QString description = descriptionOf(ioAddress);
    const int record = recordOf(ioAddress);
    const int pin = int(number);
    switch (kind) {
    case ZOVA2IOItemCfg::KIND_DI:
        // A digital input starts with the pulse counter the library holds for that channel now.
        return new ZOVA2IOItemCfg(kind, number, slot, pin, 0, uint(pcCapableOf(ioAddress)),
                                  uint(pcActiveOf(ioAddress)), zovaGet_DiCounter64(slot, uint8_t(number)),
                                  record, label, description);
    case ZOVA2IOItemCfg::KIND_DO:
        return new ZOVA2IOItemCfg(kind, ZOVA2IOItemCfg::SUBTYPE_SWITCH, number, slot, pin, 0, record, label,
                                  description);
    case ZOVA2IOItemCfg::KIND_AI:
        // An analog input starts at "0.00" until the polling thread reports a reading.
        return new ZOVA2IOItemCfg(kind, number, slot, pin, QStringLiteral("0.00"), 0, record, label,
                                  description);
    default:
        // The output's value as it stands, so that a value the polling thread never sees change shows.
        return new ZOVA2IOItemCfg(kind, number, slot, pin,
                                  aoValueText(zovaGet_AoValueIn(slot, uint8_t(number))), 0, record, label,
                                  description);
    }
}

bool ZOVA2IOCOntroller::checkExtModuleStatus()
{
    QMutexLocker locker(&m_mutex);
    zova_IoTransaction();
    bool inOrder = true;
    // Every stored status is updated, even after one in error is found, so the table stays current
    // for later telegrams.
    for (auto module = m_extModules.begin(); module != m_extModules.end(); ++module) {
        module->second = zovaGet_StatusCode(module.key(), 0);
        if (module->second == kModuleInError)
            inOrder = false;
    }
    return inOrder;
}

bool ZOVA2IOCOntroller::refreshExtModules()
{
    QMutexLocker locker(&m_mutex);
    zova_IoTransaction();
    buildExtModulesConfig();
    updateRecordTickInterval();
    // The polling thread, if there is one, gets the new maps so that it polls the same records.
    if (m_queryThread)
        m_queryThread->setExtModulesInternalStorageFromConfig(m_aiPoints, m_diPoints, m_aoPoints, m_doPoints);
    // The check runs over a copy of the table, and any module with status 2 makes the answer
    // false.
    const ZOVA2ExtModuleTable modules = m_extModules;
    for (const auto &module : modules) {
        if (module.second == kModuleInError)
            return false;
    }
    return true;
}

void ZOVA2IOCOntroller::startExtModuleSearch(const QString &conn_uuid_str)
{
    {
        QMutexLocker locker(&m_mutex);
        zova_IoTransaction();
        ExtModSet_BusSearch();
    }
    // Only one requester is kept, so a second search before the first one ends makes both answers
    // go to the second.
    m_searchRequesterUuid = conn_uuid_str;
    QTimer::singleShot(kSearchPollMs, this, &ZOVA2IOCOntroller::onCheckModbusSearchStatus);
}

/* Every search request runs its own chain of checks; all of them answer the last requester. */
void ZOVA2IOCOntroller::onCheckModbusSearchStatus()
{
    {
        QMutexLocker locker(&m_mutex);
        zova_IoTransaction();
        // A non-zero search state means the search is still running, so the next check is
        // scheduled and nothing is answered yet.
        if (ExtModGet_BusSearch() != 0) {
            QTimer::singleShot(kSearchPollMs, this, &ZOVA2IOCOntroller::onCheckModbusSearchStatus);
            return;
        }
    }
    // The mutex is released before the refresh, which takes it again itself.
    refreshExtModules();
    emit sigNewAnswerToGUIClient(QStringLiteral("search®modules®done"), m_searchRequesterUuid);
}

void ZOVA2IOCOntroller::getValuesOfIoAddrForAllSlots(uint16_t index, ZOVA2SlotTextMap &values)
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::getValuesOfIoAddrForAllSlots : io-index '%1' ").arg(index));
    QMutexLocker locker(&m_mutex);
    const ZOVA2ExtModuleTable modules = m_extModules;
    for (auto module = modules.constBegin(); module != modules.constEnd(); ++module) {
        // The key has the form index_slot, so datapoint 109 of slot 3 is read as "109_3".
        const QString key = QString::number(index) + QLatin1Char('_') + QString::number(module.key());
        const QString value = getAIValueByAddress(key);
        logDebug(QStringLiteral(
                     "ZOVA2IOCOntroller::getValuesOfIoAddrForAllSlots : slot '%1' io_address '%2' value '%3'")
                     .arg(module.key())
                     .arg(key, value));
        values.insert(module.key(), value);
    }
}

QString ZOVA2IOCOntroller::getExtensionModulesTelegram(const ZOVA2SlotTextMap *m109,
                                                       const ZOVA2SlotTextMap *m110,
                                                       const ZOVA2SlotTextMap *m111,
                                                       const ZOVA2SlotTextMap *m112)
{
    ZOVA2ExtModuleTable modules;
    {
        QMutexLocker locker(&m_mutex);
        modules = m_extModules;
    }
    // The four datapoint values are added only when all four maps are given; otherwise each slot
    // carries just its name and status.
    const bool withDatapoints = m109 && m110 && m111 && m112;
    QString telegram = QStringLiteral("modules®extension");
    for (auto module = modules.constBegin(); module != modules.constEnd(); ++module) {
        const uint8_t slot = module.key();
        // Slot 2 with status 1 adds "#2®" then the product name, then "®1"; a slot missing from a
        // map adds an empty field.
        telegram += QLatin1Char('#') + QString::number(slot) + kSep + module->first + kSep +
                    QString::number(module->second);
        if (!withDatapoints)
            continue;
        logDebug(
            QStringLiteral("ZOVA2IOCOntroller::getExtensionModulesTelegram : slot '%1' hwVariant '%2' ratio "
                           "numerator '%3' ratio denominator '%4' rogowski coil mode '%5'")
                .arg(slot)
                .arg(m109->value(slot), m110->value(slot), m111->value(slot), m112->value(slot)));
        // The four values follow in the order 109, 110, 111, 112.
        telegram +=
            kSep +
            QStringList{m109->value(slot), m110->value(slot), m111->value(slot), m112->value(slot)}.join(
                kSep);
    }
    return telegram;
}

/* The datapoint values are read from the records before the refresh, the modules after it. */
QString ZOVA2IOCOntroller::buildExtModulesTelegram()
{
    ZOVA2SlotTextMap hardwareVariants, ratioNumerators, ratioDenominators, rogowskiModes;
    // Values are taken for the slots known before the refresh, so a module found by the refresh
    // gets empty fields in this telegram.
    getValuesOfIoAddrForAllSlots(kHardwareVariantDatapoint, hardwareVariants);
    getValuesOfIoAddrForAllSlots(kRatioNumeratorDatapoint, ratioNumerators);
    getValuesOfIoAddrForAllSlots(kRatioDenominatorDatapoint, ratioDenominators);
    getValuesOfIoAddrForAllSlots(kRogowskiModeDatapoint, rogowskiModes);
    // The refresh also updates the statuses, so the telegram shows each module's current status.
    refreshExtModules();
    return getExtensionModulesTelegram(&hardwareVariants, &ratioNumerators, &ratioDenominators,
                                       &rogowskiModes);
}

void ZOVA2IOCOntroller::onUpdateSystemStatus(const QString &system_status)
{
    // Kept so that onRequestExtModuleStatus can send the same status with a fresh module telegram.
    m_lastSystemStatus = system_status;
    QString text = system_status + kSep + buildExtModulesTelegram();
    // Every '#' becomes the separator, including any in the system status, so the whole text is
    // one list of fields.
    text.replace(QLatin1Char('#'), kSep);
    emit sigNewStatusToGUIClients(text);
    logDebug(
        QStringLiteral("ZOVA2IOCOntroller::onUpdateSystemStatus: extension module telegram: %1").arg(text));
}

void ZOVA2IOCOntroller::onRequestExtModuleStatus()
{
    QString text = m_lastSystemStatus + kSep + buildExtModulesTelegram();
    text.replace(QLatin1Char('#'), kSep);
    emit sigNewStatusToGUIClients(text);
}

/* Acts on the bus at once, without the mutex and without a transaction; the caller refreshes. */
void ZOVA2IOCOntroller::deleteExtModule(uint address)
{
    // Addresses outside 1 to 6 are ignored, so the base unit in slot 0 cannot be deleted.
    if (address >= kFirstModuleSlot && address <= kLastModuleSlot)
        ExtModSet_BusDelete(uint8_t(address));
}
