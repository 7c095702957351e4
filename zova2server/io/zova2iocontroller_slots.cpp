/*
 * The slots fed by the polling thread's value-change signals and by the supervisor. They run in
 * the main thread. The flag slots write single atomics without the mutex.
 */

#include "zova2iocontroller.h"

namespace {
constexpr uint8_t kMbusShortedBit = 0x80; // bit 7 of the shortage bits
} // namespace

void ZOVA2IOCOntroller::onDIValuesChanged(uint, uint) {}

void ZOVA2IOCOntroller::onTOValuesChanged(uint, uint) {}

void ZOVA2IOCOntroller::onTOManualModeValuesChanged(uint, uint) {}

void ZOVA2IOCOntroller::onTOShortedValuesChanged(uint, uint) {}

void ZOVA2IOCOntroller::onSwitchesValuesChanged(uint, uint) {}

void ZOVA2IOCOntroller::onSwitchesManualModeValuesChanged(uint, uint) {}

void ZOVA2IOCOntroller::onAnalogOutputValueChanged(uint, uint, const QString &) {}

void ZOVA2IOCOntroller::onAnalogInputValueChanged(uint, uint, const QString &) {}

void ZOVA2IOCOntroller::onAnalogInputSensorIdChanged(uint, uint, uint) {}

void ZOVA2IOCOntroller::onAOManualModeValuesChanged(uint, uint) {}

void ZOVA2IOCOntroller::onAOShortedValuesChanged(uint, uint) {}

void ZOVA2IOCOntroller::onPulseCounterValueChanged(uint, uint, uint64_t) {}

/* The controller keeps neither the manual-mode-enabled masks nor the M-Bus active state. */
void ZOVA2IOCOntroller::onTOManualModeEnabledValuesChanged(uint, uint) {}

void ZOVA2IOCOntroller::onSwitchesManualModeEnabledValuesChanged(uint, uint) {}

void ZOVA2IOCOntroller::onMBusActiveChanged(bool) {}

void ZOVA2IOCOntroller::onMBusShortedChanged(bool shorted)
{
    m_mbusShorted = shorted;
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onMBusShortedChanged = %1")
                 .arg(shorted ? QStringLiteral("true") : QStringLiteral("false")));
    if (shorted)
        m_shortageBits.fetch_or(kMbusShortedBit);
    else
        m_shortageBits.fetch_and(uint8_t(~kMbusShortedBit));
}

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

void ZOVA2IOCOntroller::onHalopointActive(bool bacnetServerActive)
{
    m_bacnetServerActive = bacnetServerActive;
}

ZOVA2IOItemCfg *ZOVA2IOCOntroller::findDOItemCfg(uint, int, int) const
{
    return nullptr;
}

ZOVA2IOItemCfg *ZOVA2IOCOntroller::findAOItemCfg(uint, int) const
{
    return nullptr;
}
