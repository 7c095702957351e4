/*
 * The functions of libqj-io-api on the simulator. Reads come from the image of the caller's
 * transaction group, writes wait in that group's queue for its next transaction; the bus commands
 * act on the hardware at once. Every call is logged.
 */

#include "qj_io_api.h"
#include "qj_io_sim_p.h"

#include <cstddef>
#include <initializer_list>
#include <string>

using namespace qjiosim;

namespace {

// Returned by unitOf for a slot at or past kSlotCount, so every reader can take fields of the
// result without a range check of its own.
const Unit kNoUnit;
// All six fields are 0, so any setting or counter read for a bus at or past kBusCount comes back
// as 0.
const ModbusBus kNoBus = {0, 0, 0, 0, 0, 0};

// Takes the simulator, calls enter with the function name and the caller's arguments, and keeps
// what enter returns until the read is done, so the lambda reads the group's view only while it is
// held. The lambda's result is converted to Result, e.g. an unsigned masked word becomes uint16_t.
template <typename Result, typename Read, typename... Args>
Result readView(Group group, const char *function, Read read, Args... args)
{
    Simulator &sim = Simulator::instance();
    const auto lock = sim.enter(function, args...);
    return read(sim.view(group));
}

// Nothing changes in the image here: the change is handed to sim.queue for the group and runs
// against the hardware image later. Callers capture by value so the arguments still exist when the
// change runs.
template <typename Change, typename... Args>
void queueWrite(Group group, const char *function, Change change, Args... args)
{
    Simulator &sim = Simulator::instance();
    const auto lock = sim.enter(function, args...);
    sim.queue(group, change);
}

// The pointer to member picks which Layout count to return. The count comes from sim.layout(), not
// from a group view, so it does not wait for a transaction.
int layoutCount(const char *function, int Layout::*count)
{
    Simulator &sim = Simulator::instance();
    const auto lock = sim.enter(function);
    return sim.layout().*count;
}

// Slots 0 to kSlotCount - 1 index the image; any other slot reads kNoUnit.
const Unit &unitOf(const Image &image, uint8_t slot)
{
    return slot < kSlotCount ? image.units[slot] : kNoUnit;
}

// Slot 0 is the base unit, so the ExtMod readers see kNoUnit for it. ExtModGet_DeviceType(0), for
// example, returns kNoUnit.type.
const Unit &moduleOf(const Image &image, uint8_t slot)
{
    return slot >= 1 ? unitOf(image, slot) : kNoUnit;
}

// Buses 0 to kBusCount - 1 index the image; any other bus reads kNoBus.
const ModbusBus &busOf(const Image &image, uint8_t bus)
{
    return bus < kBusCount ? image.buses[bus] : kNoBus;
}

// An index must be below both the array size N and the unit's own count, else T() is returned.
// With diCount 4, channel 5 reads 0 even when the array has more entries. Arrays without a
// per-unit count use N for both bounds.
template <typename T, size_t N>
T itemOf(const T (&items)[N], unsigned index, unsigned count = N)
{
    return index < N && index < count ? items[index] : T();
}

/* The masked bits of a word change; bits outside allowed (channels the unit lacks) never do. */
template <typename Word>
void setBits(Word &word, unsigned mask, unsigned bits, unsigned allowed)
{
    // Clears mask bits outside allowed first. Example: allowed 0x0F, mask 0xFF, bits 0xA5 gives
    // mask 0x0F, so only the low nibble of word becomes 0x5.
    mask &= allowed;
    // bits & mask drops any bit of bits outside the mask. The cast brings the promoted unsigned
    // result back to the word's type.
    word = Word((word & ~mask) | (bits & mask));
}

const ModuleType *measuringType(const Unit &unit)
{
    // Null for an unknown type code and for a known type that is not measuring. The ExtMod
    // datapoint reads and both register setters check this first.
    const ModuleType *type = moduleTypeByCode(unit.type);
    return type && type->measuring ? type : nullptr;
}

bool validBaudRate(uint32_t baud)
{
    // Only these eight rates count as valid; any other baud rate is ignored by
    // ModbusSet_BusBaudrate.
    for (uint32_t rate : {1200u, 2400u, 4800u, 9600u, 19200u, 38400u, 57600u, 115200u}) {
        if (baud == rate)
            return true;
    }
    return false;
}

/* The masked manual-mode bits of the DO word change, for outputs the unit has. */
void setHandBits(Unit &unit, unsigned mask, unsigned bits)
{
    // Works on a copy of doHand, limited to doMask. The result goes through setDoHand instead of
    // being stored into doHand here.
    uint16_t hand = unit.doHand;
    setBits(hand, mask, bits, unit.doMask);
    setDoHand(unit, hand);
}

/* A Modbus setting the bus can take is stored; any other is ignored, as the driver does. */
template <typename Value, typename Valid>
void setBusValue(const char *function, uint8_t bus, Value value, Value ModbusBus::*field, Valid valid)
{
    // Validation and the bus range check run inside the queued change, at the next
    // zova_IoTransaction, not at this call. A refused value is still logged and queued, then
    // dropped.
    queueWrite(
        Group::Full, function,
        [=](Image &hw) {
            if (bus < kBusCount && valid(value))
                hw.buses[bus].*field = value;
        },
        bus, value);
}

} // namespace

extern "C" {

// Applies the queued changes of the Base group and refreshes its view; always returns 0.
int QJzova_IoTransaction(void)
{
    Simulator &sim = Simulator::instance();
    const auto lock = sim.enter(__func__);
    sim.transaction(Group::Base);
    return 0;
}

// The same for the Full group, which the zova, ExtMod and Modbus functions read and queue to.
int zova_IoTransaction(void)
{
    Simulator &sim = Simulator::instance();
    const auto lock = sim.enter(__func__);
    sim.transaction(Group::Full);
    return 0;
}

// Read from the simulator directly rather than from a group view, so readiness can be polled
// before the first transaction.
int QJzovaGet_DriverStatus(void)
{
    Simulator &sim = Simulator::instance();
    const auto lock = sim.enter(__func__);
    return sim.driverStatus();
}

// The five counts read fixed Layout fields of the base unit. They take no group and need no
// transaction.
int QJzovaCount_Rel(void)
{
    return layoutCount(__func__, &Layout::switchChannels);
}

int QJzovaCount_Do(void)
{
    return layoutCount(__func__, &Layout::transistorOutputs);
}

int QJzovaCount_Di(void)
{
    return layoutCount(__func__, &Layout::digitalInputs);
}

int QJzovaCount_Ai(void)
{
    return layoutCount(__func__, &Layout::analogInputs);
}

int QJzovaCount_Ao(void)
{
    return layoutCount(__func__, &Layout::analogOutputs);
}

uint16_t QJzovaGet_DiValue(void)
{
    // The digital inputs of slot 0 as the last QJzova_IoTransaction, or a zova_IoTransaction, left
    // them in the Base view.
    return readView<uint16_t>(Group::Base, __func__, [](const Image &v) { return v.units[0].diValue; });
}

uint64_t QJzovaGet_DiCounter64(uint8_t channel)
{
    // A channel at or past the base unit's diCount reads 0.
    return readView<uint64_t>(
        Group::Base, __func__,
        [=](const Image &v) { return itemOf(v.units[0].diCounter, channel, v.units[0].diCount); }, channel);
}

void QJzovaSet_DiCounter64(uint8_t channel, uint64_t count)
{
    queueWrite(
        Group::Base, __func__,
        [=](Image &hw) {
            // Checked against diCount of the hardware image when the change runs; a channel out of
            // range is dropped.
            if (channel < hw.units[0].diCount)
                hw.units[0].diCounter[channel] = count;
        },
        channel, count);
}

uint16_t QJzovaGet_RelValueOut(void)
{
    // The low byte of the output word holds the switch outputs; the transistor bits 8 to 15 are
    // cut off.
    return readView<uint16_t>(Group::Base, __func__,
                              [](const Image &v) { return outputWord(v.units[0]) & 0xFFu; });
}

uint16_t QJzovaGet_RelHandIn(void)
{
    return readView<uint16_t>(Group::Base, __func__,
                              [](const Image &v) { return v.units[0].doHand & 0xFFu; });
}

uint16_t QJzovaGet_RelHandEnableIn(void)
{
    return readView<uint16_t>(Group::Base, __func__,
                              [](const Image &v) { return v.units[0].doHandEnable & 0xFFu; });
}

void QJzovaSet_RelHand(uint16_t mask, uint16_t bits)
{
    // The mask is cut to the low byte, and setHandBits also limits it to doMask. Bits of bits
    // outside the mask are ignored by setBits.
    queueWrite(
        Group::Base, __func__, [=](Image &hw) { setHandBits(hw.units[0], mask & 0xFFu, bits); }, mask, bits);
}

void QJzovaSet_RelHandEnable(uint16_t mask, uint16_t bits)
{
    // The same low-byte limit, applied to doHandEnable with doMask as the allowed bits.
    queueWrite(
        Group::Base, __func__,
        [=](Image &hw) { setBits(hw.units[0].doHandEnable, mask & 0xFFu, bits, hw.units[0].doMask); }, mask,
        bits);
}

uint16_t QJzovaGet_DoValueOut(void)
{
    // The high byte is shifted down so transistor output 0 is bit 0. An output word of 0x0301
    // gives 0x03.
    return readView<uint16_t>(Group::Base, __func__,
                              [](const Image &v) { return outputWord(v.units[0]) >> 8; });
}

uint16_t QJzovaGet_DoHandIn(void)
{
    return readView<uint16_t>(Group::Base, __func__, [](const Image &v) { return v.units[0].doHand >> 8; });
}

uint16_t QJzovaGet_DoHandEnableIn(void)
{
    return readView<uint16_t>(Group::Base, __func__,
                              [](const Image &v) { return v.units[0].doHandEnable >> 8; });
}

uint16_t QJzovaGet_DoShorted(void)
{
    return readView<uint16_t>(Group::Base, __func__,
                              [](const Image &v) { return v.units[0].doShorted >> 8; });
}

void QJzovaSet_DoHand(uint16_t mask, uint16_t bits)
{
    queueWrite(
        Group::Base, __func__, [=](Image &hw) { setHandBits(hw.units[0], (mask & 0xFFu) << 8, bits << 8); },
        mask, bits);
}

void QJzovaSet_DoHandEnable(uint16_t mask, uint16_t bits)
{
    queueWrite(
        Group::Base, __func__,
        [=](Image &hw) {
            // The same shift into bits 8 to 15 of doHandEnable, still limited to doMask.
            setBits(hw.units[0].doHandEnable, (mask & 0xFFu) << 8, bits << 8, hw.units[0].doMask);
        },
        mask, bits);
}

uint8_t QJzovaGet_AoShorted(void)
{
    // Read straight from the base unit's 8-bit words in the Base view.
    return readView<uint8_t>(Group::Base, __func__, [](const Image &v) { return v.units[0].aoShorted; });
}

uint8_t QJzovaGet_AoHandEnableIn(void)
{
    return readView<uint8_t>(Group::Base, __func__, [](const Image &v) { return v.units[0].aoHandEnable; });
}

void QJzovaSet_AoHand(uint16_t mask, uint16_t bits)
{
    queueWrite(
        Group::Base, __func__,
        [=](Image &hw) {
            Unit &base = hw.units[0];
            uint8_t hand = base.aoHand;
            // The allowed bits are the low aoCount bits: aoCount 2 allows 0x03, aoCount 0 allows
            // nothing. The result goes through setAoHand instead of into aoHand directly.
            setBits(hand, mask, bits, (1u << base.aoCount) - 1u);
            setAoHand(base, hand);
        },
        mask, bits);
}

void QJzovaSet_AoHandEnable(uint16_t mask, uint16_t bits)
{
    // The same aoCount limit for the analog hand-enable word.
    queueWrite(
        Group::Base, __func__,
        [=](Image &hw) { setBits(hw.units[0].aoHandEnable, mask, bits, (1u << hw.units[0].aoCount) - 1u); },
        mask, bits);
}

float QJzovaGet_AiValue(uint8_t channel)
{
    // A channel at or past aiCount reads 0.
    return readView<float>(
        Group::Base, __func__,
        [=](const Image &v) { return itemOf(v.units[0].aiReading, channel, v.units[0].aiCount); }, channel);
}

uint8_t QJzovaGet_MbusStatus(void)
{
    // Base-unit fields of the image; they take no channel and need no range check.
    return readView<uint8_t>(Group::Base, __func__, [](const Image &v) { return v.base.mbusStatus; });
}

uint8_t QJzovaGet_IoKeys(void)
{
    return readView<uint8_t>(Group::Base, __func__, [](const Image &v) { return v.base.ioKeys; });
}

uint8_t QJzovaGet_RelKeys(void)
{
    return readView<uint8_t>(Group::Base, __func__, [](const Image &v) { return v.base.relKeys; });
}

void QJzovaSet_IoLeds(uint16_t mask, uint16_t bits)
{
    // Every bit of the LED word may change; only the mask limits it.
    queueWrite(
        Group::Base, __func__, [=](Image &hw) { setBits(hw.base.ioLeds, mask, bits, 0xFFFFu); }, mask, bits);
}

void QJzovaSet_RelLeds(uint16_t mask, uint16_t bits)
{
    queueWrite(
        Group::Base, __func__, [=](Image &hw) { setBits(hw.base.relLeds, mask, bits, 0xFFFFu); }, mask, bits);
}

void QJzovaSet_AiAdjustStep(uint8_t step)
{
    Simulator &sim = Simulator::instance();
    const auto lock = sim.enter(__func__, step);
    // The step does not start here: the queued change calls startCalibrationStep at the next
    // QJzova_IoTransaction.
    sim.queue(Group::Base, [&sim, step](Image &hw) { sim.startCalibrationStep(hw, step); });
}

uint8_t QJzovaGet_AiAdjustStep(void)
{
    // The step as the last Base transaction left it, so a step set just now does not show yet.
    return readView<uint8_t>(Group::Base, __func__, [](const Image &v) { return v.base.adjustStep; });
}

int QJzovaGet_AiAdjustStatus(void)
{
    return readView<int>(Group::Base, __func__, [](const Image &v) { return v.base.adjustStatus; });
}

/* Board 0 is the CPU board, board 1 the I/O board. */
uint16_t QJzovaGet_VerBootload(uint8_t board)
{
    // The three version readers return fixed values per board and ignore the view; any board but 0
    // or 1 gives 0.
    return readView<uint16_t>(
        Group::Base, __func__, [=](const Image &) { return board == 0   ? 103
                                                           : board == 1 ? 201
                                                                        : 0; }, board);
}

uint16_t QJzovaGet_VerHardware(uint8_t board)
{
    return readView<uint16_t>(
        Group::Base, __func__, [=](const Image &) { return board == 0   ? 4
                                                           : board == 1 ? 2
                                                                        : 0; }, board);
}

uint16_t QJzovaGet_VerSoftware(uint8_t board)
{
    return readView<uint16_t>(
        Group::Base, __func__, [=](const Image &) { return board == 0   ? 142
                                                           : board == 1 ? 117
                                                                        : 0; }, board);
}

const char *QJzovaGet_SensorUnitsString(void)
{
    // One copy per thread, so the pointer returned stays valid until the same thread calls again,
    // whatever other threads do.
    thread_local std::string units;
    units = readView<std::string>(Group::Base, __func__, [](const Image &v) { return v.base.sensorUnits; });
    // An empty text, including none set, is reported as null rather than as an empty string.
    return units.empty() ? nullptr : units.c_str();
}

int QJzovaGet_SensorSelect(void)
{
    return readView<int>(Group::Base, __func__, [](const Image &v) { return v.base.sensorSelect; });
}

int16_t QJzovaGet_SensorTableLength(void)
{
    // Each point holds two values, so a table of 10 values reports 5 points.
    return readView<int16_t>(Group::Base, __func__,
                             [](const Image &v) { return int16_t(v.base.sensorTable.size() / 2); });
}

float QJzovaGet_SensorTable(uint16_t index)
{
    // An index at or past the table size reads 0.0.
    return readView<float>(
        Group::Base, __func__,
        [=](const Image &v) { return index < v.base.sensorTable.size() ? v.base.sensorTable[index] : 0.0f; },
        index);
}

// A null units pointer is treated as an empty text, which later reads back as null.
void QJzovaSet_SensorUnitsString(const char *units)
{
    // A fixed buffer in the driver image: longer texts lose their tail.
    const std::string text = std::string(units ? units : "").substr(0, QJZOVA_SENSOR_UNITS_MAX_BYTES);
    // The cut text is captured by value, so the caller's buffer may be freed before the
    // transaction; the log gets the caller's pointer.
    queueWrite(
        Group::Base, __func__, [=](Image &hw) { hw.base.sensorUnits = text; }, units);
}

void QJzovaSet_SensorSelect(unsigned int sensor)
{
    // Stored without a range check; values above INT_MAX change sign in the int conversion.
    queueWrite(
        Group::Base, __func__, [=](Image &hw) { hw.base.sensorSelect = int(sensor); }, sensor);
}

void QJzovaSet_SensorTableLength(uint16_t points)
{
    queueWrite(
        Group::Base, __func__,
        [=](Image &hw) {
            // A length above kMaxCurvePoints leaves the table as it is. Otherwise 3 points give 6
            // values, and existing values up to the new size are kept.
            if (points <= kMaxCurvePoints)
                hw.base.sensorTable.resize(size_t(points) * 2);
        },
        points);
}

void QJzovaSet_SensorTable(uint16_t index, float value)
{
    queueWrite(
        Group::Base, __func__,
        [=](Image &hw) {
            // An index at or past the table size, as set by the last applied length, is dropped.
            if (index < hw.base.sensorTable.size())
                hw.base.sensorTable[index] = value;
        },
        index, value);
}

uint16_t zovaGet_DiValue(uint8_t slot)
{
    // Unlike the ExtMod readers, slot 0 here reads the base unit, as the Full view holds it.
    return readView<uint16_t>(
        Group::Full, __func__, [=](const Image &v) { return unitOf(v, slot).diValue; }, slot);
}

uint64_t zovaGet_DiCounter64(uint8_t slot, uint8_t channel)
{
    return readView<uint64_t>(
        Group::Full, __func__,
        [=](const Image &v) { return itemOf(unitOf(v, slot).diCounter, channel, unitOf(v, slot).diCount); },
        slot, channel);
}

void zovaSet_DiCounter64(uint8_t slot, uint8_t channel, uint64_t count)
{
    queueWrite(
        Group::Full, __func__,
        [=](Image &hw) {
            // Slot and channel are both checked when the change runs; either out of range drops
            // it.
            if (slot < kSlotCount && channel < hw.units[slot].diCount)
                hw.units[slot].diCounter[channel] = count;
        },
        slot, channel, count);
}

uint16_t zovaGet_DoValueIn(uint8_t slot)
{
    // The whole output word: switch outputs in the low byte and transistor outputs in the high
    // byte.
    return readView<uint16_t>(
        Group::Full, __func__, [=](const Image &v) { return outputWord(unitOf(v, slot)); }, slot);
}

uint16_t zovaGet_DoHandIn(uint8_t slot)
{
    return readView<uint16_t>(
        Group::Full, __func__, [=](const Image &v) { return unitOf(v, slot).doHand; }, slot);
}

uint16_t zovaGet_DoShorted(uint8_t slot)
{
    return readView<uint16_t>(
        Group::Full, __func__, [=](const Image &v) { return unitOf(v, slot).doShorted; }, slot);
}

void zovaSet_DoValue(uint8_t slot, uint16_t mask, uint16_t bits)
{
    queueWrite(
        Group::Full, __func__,
        [=](Image &hw) {
            // Only outputs the slot has, as set in its doMask, can change.
            if (slot < kSlotCount)
                setBits(hw.units[slot].doValue, mask, bits, hw.units[slot].doMask);
        },
        slot, mask, bits);
}

int16_t zovaGet_AoValueIn(uint8_t slot, uint8_t channel)
{
    // The value comes from analogOutput for the unit and channel, not from aoValue directly.
    return readView<int16_t>(
        Group::Full, __func__, [=](const Image &v) { return analogOutput(unitOf(v, slot), channel); }, slot,
        channel);
}

uint8_t zovaGet_AoHandIn(uint8_t slot)
{
    return readView<uint8_t>(
        Group::Full, __func__, [=](const Image &v) { return unitOf(v, slot).aoHand; }, slot);
}

void zovaSet_AoValue(uint8_t slot, uint8_t channel, int16_t raw)
{
    queueWrite(
        Group::Full, __func__,
        [=](Image &hw) {
            // A channel at or past the slot's aoCount is dropped when the change runs.
            if (slot < kSlotCount && channel < hw.units[slot].aoCount)
                hw.units[slot].aoValue[channel] = raw;
        },
        slot, channel, raw);
}

void zovaSet_AoDefault(uint8_t slot, uint8_t channel, int16_t raw)
{
    queueWrite(
        Group::Full, __func__,
        [=](Image &hw) {
            // The same checks as zovaSet_AoValue, but the value goes to aoDefault.
            if (slot < kSlotCount && channel < hw.units[slot].aoCount)
                hw.units[slot].aoDefault[channel] = raw;
        },
        slot, channel, raw);
}

float zovaGet_AiValue(uint8_t slot, uint8_t channel)
{
    // A slot out of range, or a channel at or past aiCount, reads 0.
    return readView<float>(
        Group::Full, __func__,
        [=](const Image &v) { return itemOf(unitOf(v, slot).aiReading, channel, unitOf(v, slot).aiCount); },
        slot, channel);
}

uint8_t zovaGet_AiSensor(uint8_t slot, uint8_t channel)
{
    return readView<uint8_t>(
        Group::Full, __func__,
        [=](const Image &v) { return itemOf(unitOf(v, slot).aiSensor, channel, unitOf(v, slot).aiCount); },
        slot, channel);
}

void zovaSet_AiSensor(uint8_t slot, uint8_t channel, uint8_t sensor)
{
    queueWrite(
        Group::Full, __func__,
        [=](Image &hw) {
            // The channel must be below both aiCount and kChannels before the array is written.
            if (slot < kSlotCount && channel < hw.units[slot].aiCount && channel < kChannels)
                hw.units[slot].aiSensor[channel] = sensor;
        },
        slot, channel, sensor);
}

float zovaSensor_Interpolation(uint8_t sensor, float reading)
{
    Simulator &sim = Simulator::instance();
    const auto lock = sim.enter(__func__, sensor, reading);
    // Computed by the simulator at the call, without a group view or queue.
    return sim.interpolate(sensor, reading);
}

/* TQ-PL5 modules number their sensors from 64 on; the web interface's states count from 0. */
uint8_t zovaSensor_StateToSensor_PL5(uint8_t state)
{
    // State 5 gives sensor 69. States from 192 on stay as they are, since adding 64 would pass
    // 255.
    return readView<uint8_t>(
        Group::Full, __func__, [=](const Image &) { return uint8_t(state < 192 ? state + 64 : state); },
        state);
}

uint8_t zovaSensor_SensorToState_PL5(uint8_t sensor)
{
    // Sensor 69 gives state 5; sensors below 64 stay as they are. The pair undo each other for
    // states 0 to 191.
    return readView<uint8_t>(
        Group::Full, __func__, [=](const Image &) { return uint8_t(sensor >= 64 ? sensor - 64 : sensor); },
        sensor);
}

int zovaGet_StatusCode(uint8_t slot, uint8_t unit)
{
    // Only unit 0 has a status; any other unit reads 0.
    return readView<int>(
        Group::Full, __func__, [=](const Image &v) { return unit == 0 ? unitOf(v, slot).status : 0; }, slot,
        unit);
}

/* Registers 1 to 5 reset one group of energy counters when written with a value other than 0;
 * register 6 is the Rogowski coil mode. */
void zovaSet_Set16BitValue(uint8_t slot, uint8_t reg, uint16_t value)
{
    queueWrite(
        Group::Full, __func__,
        [=](Image &hw) {
            // Only slots 1 on that hold a measuring module, and registers 1 to kRegisters16 - 1,
            // are written.
            if (slot < 1 || slot >= kSlotCount || !measuringType(hw.units[slot]) || reg < 1 ||
                reg >= kRegisters16)
                return;
            Unit &unit = hw.units[slot];
            // The value is stored even when it is 0; only the reset below depends on it.
            unit.rw16[reg] = value;
            // Register n clears doubles 4(n-1) to 4n-1: register 2 with value 1 clears doubles 4
            // to 7. Value 0, or register 6, clears nothing.
            for (int d = (reg - 1) * 4; value != 0 && reg <= 5 && d < reg * 4; ++d)
                unit.doubles[d] = 0.0;
        },
        slot, reg, value);
}

void zovaSet_Set32BitValue(uint8_t slot, uint8_t reg, uint32_t value)
{
    queueWrite(
        Group::Full, __func__,
        [=](Image &hw) {
            // Registers 1 to kRegisters32 - 1 on a measuring module in slot 1 on; anything else is
            // dropped.
            if (slot >= 1 && slot < kSlotCount && measuringType(hw.units[slot]) && reg >= 1 &&
                reg < kRegisters32)
                hw.units[slot].rw32[reg] = value;
        },
        slot, reg, value);
}

uint8_t ExtModGet_DeviceType(uint8_t slot)
{
    // An empty slot, slot 0 and slots out of range read kNoUnit's type.
    return readView<uint8_t>(
        Group::Full, __func__, [=](const Image &v) { return moduleOf(v, slot).type; }, slot);
}

const char *ExtModGet_ProductName(uint8_t type)
{
    return readView<const char *>(
        Group::Full, __func__,
        [=](const Image &) {
            const ModuleType *known = moduleTypeByCode(type);
            // The name points into the module-type table and is returned as is; an unknown type
            // gives null.
            return known ? known->name : nullptr;
        },
        type);
}

uint8_t ExtModCount_Di(uint8_t type)
{
    // The four count readers give the type's counts, or 0 for an unknown type; no slot or view is
    // involved.
    return readView<uint8_t>(
        Group::Full, __func__,
        [=](const Image &) { return moduleTypeByCode(type) ? moduleTypeByCode(type)->di : uint8_t(0); },
        type);
}

uint8_t ExtModCount_Do(uint8_t type)
{
    return readView<uint8_t>(
        Group::Full, __func__,
        [=](const Image &) { return moduleTypeByCode(type) ? moduleTypeByCode(type)->dout : uint8_t(0); },
        type);
}

uint8_t ExtModCount_Ai_Functional(uint8_t type)
{
    return readView<uint8_t>(
        Group::Full, __func__,
        [=](const Image &) { return moduleTypeByCode(type) ? moduleTypeByCode(type)->ai : uint8_t(0); },
        type);
}

uint8_t ExtModCount_Ao(uint8_t type)
{
    return readView<uint8_t>(
        Group::Full, __func__,
        [=](const Image &) { return moduleTypeByCode(type) ? moduleTypeByCode(type)->ao : uint8_t(0); },
        type);
}

float ExtModGet_FloatValue(uint8_t slot, uint16_t datapoint)
{
    return readView<float>(
        Group::Full, __func__,
        [=](const Image &v) {
            const Unit &unit = moduleOf(v, slot);
            // Gives 0 for a slot without a measuring module or a datapoint past the array.
            return measuringType(unit) ? itemOf(unit.floats, datapoint) : 0.0f;
        },
        slot, datapoint);
}

double ExtModGet_DoubleValue(uint8_t slot, uint16_t datapoint)
{
    return readView<double>(
        Group::Full, __func__,
        [=](const Image &v) {
            const Unit &unit = moduleOf(v, slot);
            // The same rules for the double datapoints, which zovaSet_Set16BitValue can clear.
            return measuringType(unit) ? itemOf(unit.doubles, datapoint) : 0.0;
        },
        slot, datapoint);
}

uint16_t ExtModGet_Uint16ReadValue(uint8_t slot, uint16_t datapoint)
{
    return readView<uint16_t>(
        Group::Full, __func__,
        [=](const Image &v) {
            const Unit &unit = moduleOf(v, slot);
            // The same rules for the read-only 16-bit datapoints.
            return measuringType(unit) ? itemOf(unit.read16, datapoint) : uint16_t(0);
        },
        slot, datapoint);
}

uint16_t ExtModGet_Uint16ReadWriteValue(uint8_t slot, uint16_t datapoint)
{
    return readView<uint16_t>(
        Group::Full, __func__,
        [=](const Image &v) {
            const Unit &unit = moduleOf(v, slot);
            // Reads the rw16 values that zovaSet_Set16BitValue writes, once a Full transaction has
            // brought them.
            return measuringType(unit) ? itemOf(unit.rw16, datapoint) : uint16_t(0);
        },
        slot, datapoint);
}

uint32_t ExtModGet_Uint32ReadWriteValue(uint8_t slot, uint16_t datapoint)
{
    return readView<uint32_t>(
        Group::Full, __func__,
        [=](const Image &v) {
            const Unit &unit = moduleOf(v, slot);
            // Reads the rw32 values that zovaSet_Set32BitValue writes.
            return measuringType(unit) ? itemOf(unit.rw32, datapoint) : uint32_t(0);
        },
        slot, datapoint);
}

uint64_t ExtModGet_Uint64Value(uint8_t slot, uint16_t datapoint)
{
    return readView<uint64_t>(
        Group::Full, __func__,
        [=](const Image &v) {
            const Unit &unit = moduleOf(v, slot);
            // Only datapoint 0 exists here: it returns details, any other datapoint 0.
            return measuringType(unit) && datapoint == 0 ? unit.details : uint64_t(0);
        },
        slot, datapoint);
}

void ExtModSet_BusSearch(void)
{
    Simulator &sim = Simulator::instance();
    const auto lock = sim.enter(__func__);
    // Runs at once under the enter hold rather than being queued.
    sim.startBusSearch();
}

int ExtModGet_BusSearch(void)
{
    // Read from the Full view, so a search started now shows as running only after the next
    // zova_IoTransaction.
    return readView<int>(Group::Full, __func__, [](const Image &v) { return v.busSearch; });
}

void ExtModSet_BusDelete(uint8_t address)
{
    Simulator &sim = Simulator::instance();
    const auto lock = sim.enter(__func__, address);
    // Acts at once like the bus search; the Full view shows the removal after the next
    // zova_IoTransaction.
    sim.deleteModule(address);
}

void ModbusSet_BusBaudrate(uint8_t bus, uint32_t baud)
{
    // A rate outside the eight listed in validBaudRate is ignored.
    setBusValue(__func__, bus, baud, &ModbusBus::baud, validBaudRate);
}

/* Parity 0 none, 1 odd, 2 even. */
void ModbusSet_BusParity(uint8_t bus, uint8_t parity)
{
    // Values above 2 are ignored.
    setBusValue(__func__, bus, parity, &ModbusBus::parity, [](uint8_t p) { return p <= 2; });
}

void ModbusSet_BusRetries(uint8_t bus, uint8_t retries)
{
    // 0 to 10 retries are taken; more are ignored.
    setBusValue(__func__, bus, retries, &ModbusBus::retries, [](uint8_t r) { return r <= 10; });
}

void ModbusSet_BusTimeout(uint8_t bus, uint16_t timeout_ms)
{
    // 10 to 10000 ms are taken; 5 ms, for example, leaves the old timeout.
    setBusValue(__func__, bus, timeout_ms, &ModbusBus::timeout,
                [](uint16_t t) { return t >= 10 && t <= 10000; });
}

uint32_t ModbusGet_BusBaudrate(uint8_t bus)
{
    // A rate set shows only after the next zova_IoTransaction; an ignored one leaves the old
    // value.
    return readView<uint32_t>(
        Group::Full, __func__, [=](const Image &v) { return busOf(v, bus).baud; }, bus);
}

uint8_t ModbusGet_BusParity(uint8_t bus)
{
    return readView<uint8_t>(
        Group::Full, __func__, [=](const Image &v) { return busOf(v, bus).parity; }, bus);
}

uint8_t ModbusGet_BusRetries(uint8_t bus)
{
    return readView<uint8_t>(
        Group::Full, __func__, [=](const Image &v) { return busOf(v, bus).retries; }, bus);
}

uint16_t ModbusGet_BusTimeout(uint8_t bus)
{
    return readView<uint16_t>(
        Group::Full, __func__, [=](const Image &v) { return busOf(v, bus).timeout; }, bus);
}

uint32_t ModbusGet_BusTimeoutErrors(uint8_t bus)
{
    // Error counters come from the Full view and do not change between transactions.
    return readView<uint32_t>(
        Group::Full, __func__, [=](const Image &v) { return busOf(v, bus).timeoutErrors; }, bus);
}

uint32_t ModbusGet_BusCrcErrors(uint8_t bus)
{
    return readView<uint32_t>(
        Group::Full, __func__, [=](const Image &v) { return busOf(v, bus).crcErrors; }, bus);
}

} // extern "C"
