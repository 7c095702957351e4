/*
 * The extension modules on the module bus (slots 1 to 6): their point records, built from the
 * library's module types and counts and the io database, and the extension-module table.
 */

#include "zova2iocontroller.h"

#include "qj_io_api.h"

#include <QMutexLocker>

#include <initializer_list>

namespace {
constexpr uint8_t kFirstModuleSlot = 1;
constexpr uint8_t kLastModuleSlot = 6;

bool isMeasuringModule(const QString &productName)
{
    return productName == QLatin1String("TQ-AX5c") || productName == QLatin1String("TQ-AX5v");
}

/* Consecutive names from the datapoint index first on. */
void addNames(QMap<uint16_t, QString> &names, uint16_t first, std::initializer_list<const char *> list)
{
    for (const char *name : list)
        names.insert(first++, QString::fromLatin1(name));
}
} // namespace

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

void ZOVA2IOCOntroller::buildExtModulesConfig()
{
    QMutexLocker locker(&m_mutex);
    for (uint8_t slot = kFirstModuleSlot; slot <= kLastModuleSlot; ++slot) {
        for (ZOVA2IOPointMap *map : {&m_diPoints, &m_doPoints, &m_aiPoints, &m_aoPoints})
            removeSlot(*map, slot);
        m_lastAoManualModes.remove(slot);
    }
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
            ZOVA2IOSlotMap points;
            for (uint i = 0; i < kind.count; ++i) {
                if (namedOnly && !datapointNames.contains(uint16_t(i)))
                    continue;
                ZOVA2IOItemCfg *item =
                    makeModulePoint(kind.kind, slot, type, i, datapointNames.value(uint16_t(i)));
                item->setProductName(name);
                points.insert(item->getAddress(), item);
            }
            kind.map->insert(slot, points);
            resetLastBitmasks(kind.kind, slot);
        }
    }
}

/* The value-change slots accept a slot's bitmasks only once these entries exist. */
void ZOVA2IOCOntroller::resetLastBitmasks(int kind, uint8_t slot)
{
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
    const QString ioAddress = ZOVA2IOItemCfg::makeIoAddress(kind, number, slot);
    const QString label = buildIoPointLabel(kind, 0, number + 1, slot, type, givenName);
    const QString description = descriptionOf(ioAddress);
    const int record = recordOf(ioAddress);
    const int pin = int(number);
    switch (kind) {
    case ZOVA2IOItemCfg::KIND_DI:
        return new ZOVA2IOItemCfg(kind, number, slot, pin, 0, uint(pcCapableOf(ioAddress)),
                                  uint(pcActiveOf(ioAddress)), zovaGet_DiCounter64(slot, uint8_t(number)),
                                  record, label, description);
    case ZOVA2IOItemCfg::KIND_DO:
        return new ZOVA2IOItemCfg(kind, ZOVA2IOItemCfg::SUBTYPE_SWITCH, number, slot, pin, 0, record, label,
                                  description);
    case ZOVA2IOItemCfg::KIND_AI:
        return new ZOVA2IOItemCfg(kind, number, slot, pin, QStringLiteral("0.00"), 0, record, label,
                                  description);
    default:
        return new ZOVA2IOItemCfg(kind, number, slot, pin, QString(), 0, record, label, description);
    }
}

bool ZOVA2IOCOntroller::checkExtModuleStatus()
{
    return true;
}

bool ZOVA2IOCOntroller::refreshExtModules()
{
    return true;
}

void ZOVA2IOCOntroller::startExtModuleSearch(const QString &) {}

void ZOVA2IOCOntroller::getValuesOfIoAddrForAllSlots(uint16_t, ZOVA2SlotTextMap &) {}

QString ZOVA2IOCOntroller::getExtensionModulesTelegram(const ZOVA2SlotTextMap *, const ZOVA2SlotTextMap *,
                                                       const ZOVA2SlotTextMap *, const ZOVA2SlotTextMap *)
{
    return QStringLiteral("modules®extension");
}

QString ZOVA2IOCOntroller::buildExtModulesTelegram()
{
    return getExtensionModulesTelegram();
}

void ZOVA2IOCOntroller::onUpdateSystemStatus(const QString &) {}

void ZOVA2IOCOntroller::onRequestExtModuleStatus() {}

void ZOVA2IOCOntroller::onCheckModbusSearchStatus() {}

/* Acts on the bus at once, without the mutex and without a transaction; the caller refreshes. */
void ZOVA2IOCOntroller::deleteExtModule(uint address)
{
    if (address >= kFirstModuleSlot && address <= kLastModuleSlot)
        ExtModSet_BusDelete(uint8_t(address));
}
