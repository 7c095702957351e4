/*
 * Device functions of the base unit: short-circuit and key states, manual-mode LEDs, analog-input
 * calibration, board versions and point counts, module type names, the location setting and the
 * serial Modbus buses.
 */

#include "zova2iocontroller.h"
#include "zova2iocontroller_p.h"

#include "core/zova2_db_zovamx.h"
#include "core/zova2model.h"

#include "qj_io_api.h"

#include <QMutexLocker>

#include <limits>

namespace {
// Joins every field of the Modbus texts below, the fields of the error-counter text and the reply
// fields.
const QChar kSeparator(0x00AE); // "®"
// The key bitmasks hold one bit per key, so the key numbers passed to bitOf are read against eight
// bits.
constexpr int kKeyBits = 8;
// The highest LED index an AO board accepts: three LEDs, 0 to 2.
constexpr uint kLastAoLed = 2;
// The highest LED index a REL board accepts: eight LEDs, 0 to 7.
constexpr uint kLastRelayLed = 7;
constexpr uint kFirstTransistorLed = 4; // relay LEDs 4 to 7 also govern the transistor outputs 0 to 3
// The calibration status that means a step is still being run; any other status ends the running
// step in getCalibrationStatus.
constexpr int kCalibrationRunning = 2;
// Calibration runs through steps 1 to 12 in order.
constexpr uint kLastCalibrationStep = 12;

// Builds the reply for a bus setting, for example bus 1, 19200 baud, parity 0, 3 retries and
// time-out 1000 give "modbus®config®1®19200®0®3®1000".
QString modbusSettingsText(int bus, uint32_t baud, uint parity, uint retries, uint timeout)
{
    return QStringLiteral("modbus") + kSeparator + QStringLiteral("config") + kSeparator +
           QString::number(bus) + kSeparator + QString::number(baud) + kSeparator + QString::number(parity) +
           kSeparator + QString::number(retries) + kSeparator + QString::number(timeout);
}

// For bus 2 this gives "modbus®config®2®error"; it is the reply for a refused setting and for one
// the read-back does not confirm.
QString modbusErrorText(int bus)
{
    return QStringLiteral("modbus") + kSeparator + QStringLiteral("config") + kSeparator +
           QString::number(bus) + kSeparator + QStringLiteral("error");
}
} // namespace

bool ZOVA2IOCOntroller::isMBusShorted() const
{
    return m_mbusShorted;
}

uint8_t ZOVA2IOCOntroller::getShortageStatus() const
{
    return m_shortageBits;
}

// Answers 0 or 1 from the last stored key bitmask, without a transaction on the bus.
int ZOVA2IOCOntroller::getIOKeyPressed(int key_id) const
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::getIOKeyPressed : key_id '%1' ").arg(key_id));
    return int(bitOf(m_ioKeys, key_id, kKeyBits));
}

int ZOVA2IOCOntroller::getRelKeyPressed(int key_id) const
{
    logDebug(QStringLiteral("ZOVA2IOCOntroller::getRelKeyPressed : key_id '%1' ").arg(key_id));
    return int(bitOf(m_relKeys, key_id, kKeyBits));
}

/* A lit LED means the output is held in its manual state: its hand-enable is off. */
int ZOVA2IOCOntroller::setManualModeLED(const QString &board_type, uint led_index, int led_state)
{
    logDebug(
        QStringLiteral("ZOVA2IOCOntroller::setManualModeLED : board_type '%1' led-idx '%2' led-state '%3' ")
            .arg(board_type)
            .arg(led_index)
            .arg(led_state));
    // Answers 1 for any board type other than "AO" or "REL", 2 for an LED index past that board's
    // last LED, and 0 once the change has been sent.
    const bool ao = board_type == QLatin1String("AO");
    if (!ao && board_type != QLatin1String("REL"))
        return 1;
    if (led_index > (ao ? kLastAoLed : kLastRelayLed))
        return 2;
    // For REL LED 5 the mask is 0x20; led_state 1 gives hand 0 and led 0x20, and led_state 0 gives
    // hand 0x20 and led 0.
    const auto mask = uint16_t(1u << led_index);
    const uint16_t hand = led_state != 0 ? 0 : mask;
    const uint16_t led = led_state != 0 ? mask : 0;
    QMutexLocker locker(&m_mutex);
    if (ao) {
        QJzovaSet_AoHandEnable(mask, hand);
        QJzovaSet_IoLeds(mask, led);
    } else {
        // For LED 5 the shifted mask is 0x02, so transistor output 1 follows the same hand-enable
        // as relay 5; LEDs 0 to 3 leave the transistor outputs alone.
        if (led_index >= kFirstTransistorLed)
            QJzovaSet_DoHandEnable(uint16_t(mask >> kFirstTransistorLed),
                                   uint16_t(hand >> kFirstTransistorLed));
        QJzovaSet_RelHandEnable(mask, hand);
        QJzovaSet_RelLeds(mask, led);
    }
    // The set calls above only take effect with this transaction, which runs while the mutex is
    // still held.
    QJzova_IoTransaction();
    return 0;
}

uint8_t ZOVA2IOCOntroller::getIoCount(int kind) const
{
    switch (kind) {
    case 0:
        return m_diCount;
    case 1:
        // All switch outputs are counted together; the sum is cut to 8 bits, so a total of 260
        // would read as 4.
        return uint8_t(m_relayCount + m_transistorOutputCount + m_triacCount);
    case 2:
        return m_aiCount;
    case 3:
        return m_aoCount;
    default:
        return 0;
    }
}

// Calibration must be started here before any step; the first step accepted is then 1.
bool ZOVA2IOCOntroller::initCalibration()
{
    m_calibrationMode = true;
    m_nextCalibrationStep = 1;
    return true;
}

// Leaves calibration mode and clears the step order and the running flag, so a new run has to
// begin with initCalibration.
bool ZOVA2IOCOntroller::abortCalibration()
{
    m_calibrationMode = false;
    m_nextCalibrationStep = 0;
    m_calibrationStepRunning = false;
    return true;
}

// A transaction comes first so that the status read is the board's current one.
int ZOVA2IOCOntroller::getCalibrationStatus()
{
    QMutexLocker locker(&m_mutex);
    QJzova_IoTransaction();
    const int status = QJzovaGet_AiAdjustStatus();
    // Polling this until the status leaves 2 is the only way, besides abortCalibration, to clear
    // the running flag so that the next step is accepted.
    if (status != kCalibrationRunning)
        m_calibrationStepRunning = false;
    return status;
}

// Answers 101 outside calibration mode, 102 while a step runs, 103 for step 0 or a step past 12,
// 104 for a step out of order, 105 when the board does not confirm the step, and 0 on success.
int ZOVA2IOCOntroller::performCalibrationStep(uint step)
{
    if (!m_calibrationMode)
        return 101;
    // A running step is reported as 102 even when the step number is also out of range.
    if (m_calibrationStepRunning || step == 0 || step > kLastCalibrationStep) {
        const int answer = m_calibrationStepRunning ? 102 : 103;
        // A step past 12 also ends calibration mode, so the run must start again from step 1.
        if (step > kLastCalibrationStep)
            abortCalibration();
        return answer;
    }
    // After init only step 1 is taken; once step 1 succeeds the next is 2, and asking for 3 gives
    // 104.
    if (step != m_nextCalibrationStep)
        return 104;
    logDebug(
        QStringLiteral("ZOVA2IOCOntroller::performCalibrationStep : running calibration step number '%1' !")
            .arg(step));
    QMutexLocker locker(&m_mutex);
    // The flag is set before the transaction, and it is cleared again if the board reads back
    // another step.
    m_calibrationStepRunning = true;
    QJzovaSet_AiAdjustStep(uint8_t(step));
    QJzova_IoTransaction();
    if (QJzovaGet_AiAdjustStep() != step) {
        m_calibrationStepRunning = false;
        return 105;
    }
    // Only a confirmed step moves the order on, so a refused step can be asked for again.
    m_nextCalibrationStep = uint8_t(step + 1);
    return 0;
}

uint16_t ZOVA2IOCOntroller::getBootloaderVersion(uint board)
{
    QMutexLocker locker(&m_mutex);
    QJzova_IoTransaction();
    // Only the lowest bit picks the board, so board 2 reads board 0 and board 3 reads board 1.
    return QJzovaGet_VerBootload(uint8_t(board & 1u));
}

uint16_t ZOVA2IOCOntroller::getHardwareVersion(uint board)
{
    QMutexLocker locker(&m_mutex);
    QJzova_IoTransaction();
    return QJzovaGet_VerHardware(uint8_t(board & 1u));
}

uint16_t ZOVA2IOCOntroller::getSoftwareVersion(uint board)
{
    QMutexLocker locker(&m_mutex);
    QJzova_IoTransaction();
    return QJzovaGet_VerSoftware(uint8_t(board & 1u));
}

QString ZOVA2IOCOntroller::getModuleTypeName(int slot) const
{
    // Slot 0 is the base unit itself, named from the model rather than the module table.
    if (slot == 0)
        return ZOVA2Model::getModelName();
    // Slots 1 to 6 are the extension modules; a slot in range with no module in the table also
    // gives an empty name.
    if (slot < 1 || slot > 6)
        return QString();
    QMutexLocker locker(&m_mutex);
    return m_extModules.value(uint8_t(slot)).first;
}

QString ZOVA2IOCOntroller::getLocation() const
{
    ZOVA2_DB_ZOVAMX *settings = m_settingsDb;
    // Without a settings database the location is an empty string.
    return settings ? settings->getSettingsStrValueByKeyword(QStringLiteral("location")) : QString();
}

/*
 * The library's fields hold parity and retries in 8 bits and the time-out in 16: a wider value is
 * refused here, since the read-back comparison would see only its low bits and report success.
 */
QString ZOVA2IOCOntroller::setModbusConfig(int bus, uint baud, uint parity, uint retries, uint timeout)
{
    if (parity > std::numeric_limits<uint8_t>::max() || retries > std::numeric_limits<uint8_t>::max() ||
        timeout > std::numeric_limits<uint16_t>::max()) {
        logError(QStringLiteral("ZOVA2IOCOntroller::setModbusConfig : bus %1 refused parity %2, retries %3, "
                                "time-out %4")
                     .arg(bus)
                     .arg(parity)
                     .arg(retries)
                     .arg(timeout));
        return modbusErrorText(bus);
    }
    // The bus number is cut to 8 bits for the library, while the reply text keeps the number as
    // given.
    const auto line = uint8_t(bus);
    QMutexLocker locker(&m_mutex);
    // This first transaction loads the current bus state before the new settings are written over
    // it.
    zova_IoTransaction();
    ModbusSet_BusBaudrate(line, baud);
    ModbusSet_BusParity(line, uint8_t(parity));
    ModbusSet_BusRetries(line, uint8_t(retries));
    ModbusSet_BusTimeout(line, uint16_t(timeout));
    // This second transaction sends the settings and loads the values the bus now holds, which the
    // read-back below compares.
    zova_IoTransaction();
    // All four values must read back as sent; if any one differs, the error text is answered.
    const bool taken = ModbusGet_BusBaudrate(line) == baud && ModbusGet_BusParity(line) == parity &&
                       ModbusGet_BusRetries(line) == retries && ModbusGet_BusTimeout(line) == timeout;
    return taken ? modbusSettingsText(bus, baud, parity, retries, timeout) : modbusErrorText(bus);
}

QString ZOVA2IOCOntroller::getModbusConfig(int bus)
{
    const auto line = uint8_t(bus);
    QMutexLocker locker(&m_mutex);
    zova_IoTransaction();
    const uint32_t baud = ModbusGet_BusBaudrate(line);
    const uint8_t parity = ModbusGet_BusParity(line);
    const uint8_t retries = ModbusGet_BusRetries(line);
    const uint16_t timeout = ModbusGet_BusTimeout(line);
    return modbusSettingsText(bus, baud, parity, retries, timeout);
}

QString ZOVA2IOCOntroller::getModbusErrorCounters(int bus)
{
    const auto line = uint8_t(bus);
    QMutexLocker locker(&m_mutex);
    zova_IoTransaction();
    const uint32_t timeouts = ModbusGet_BusTimeoutErrors(line);
    // Answers the time-out error count and the CRC error count joined by the separator, for
    // example "3®0".
    return QString::number(timeouts) + kSeparator + QString::number(ModbusGet_BusCrcErrors(line));
}
