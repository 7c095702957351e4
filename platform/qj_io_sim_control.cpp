/*
 * Implements the public control functions and the text command language on top of the Simulator
 * singleton. Reads and writes of one unit go through changeUnit and readUnit, which run inside one
 * withHardware call, so each happens under the simulator's lock and any change is persisted. The
 * driver-behaviour, module and call-log functions forward to the matching Simulator members.
 * execute splits a command line into words and dispatches on the first word to runSet, runGet,
 * runModule or runDriver. These parse every number strictly, call the same public functions and
 * turn the result into an answer line.
 */
#include "qj_io_sim.h"
#include "qj_io_sim_p.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace qjiosim {

namespace {

// Lines longer than this are refused before any parsing, which also bounds the length of every
// word.
constexpr size_t kMaxCommandLength = 200;

Simulator &sim()
{
    // Each call goes through instance(), so whichever control function runs first also creates and
    // resets the simulator.
    return Simulator::instance();
}

bool isSlot(int slot)
{
    // Slot 0 is the base unit; functions meant only for modules exclude it separately.
    return slot >= 0 && slot < kSlotCount;
}

/* Runs change on the hardware unit of slot when check accepts it; false otherwise. */
template <typename Check, typename Change>
bool changeUnit(int slot, Check check, Change change)
{
    // The check and the change run in the same locked call, so no other thread can change the unit
    // between them. done stays false when the slot is out of range or check refuses.
    bool done = false;
    sim().withHardware([&](Image &hw) {
        if (!isSlot(slot) || !check(hw.units[slot]))
            return;
        change(hw.units[slot]);
        done = true;
    });
    return done;
}

template <typename Result, typename Read>
Result readUnit(int slot, Read read)
{
    // Result() is zero for the integer results used here, so a missing slot reads as 0.
    Result result = Result();
    sim().withHardware([&](Image &hw) {
        if (isSlot(slot))
            result = read(hw.units[slot]);
    });
    return result;
}

template <typename Word>
void putBit(Word &word, int bit, bool on)
{
    // Example: word 0x05 with bit 1 on gives 0x07, and with bit 0 off gives 0x04. Callers check
    // bit before calling, and the result is narrowed back to Word.
    word = on ? Word(word | (1u << bit)) : Word(word & ~(1u << bit));
}

bool hasChannel(int channel, int count)
{
    // The channel must exist on the unit and also lie below kChannels.
    return channel >= 0 && channel < count && channel < kChannels;
}

/* A bit of a DO word of slot, for an output the slot has. */
bool setOutputBit(int slot, int bit, bool on, uint16_t Unit::*word)
{
    // The member pointer picks which DO word changes. The doMask check refuses bits of outputs the
    // slot lacks, such as bit 12 when doMask is 0x0FFF.
    return changeUnit(
        slot, [=](const Unit &u) { return bit >= 0 && bit < 16 && (u.doMask >> bit & 1u); },
        [=](Unit &u) { putBit(u.*word, bit, on); });
}

/* A bit of an AO word of the base unit, for an output it has. */
bool setAnalogOutputBit(int channel, bool on, uint8_t Unit::*word)
{
    // Always slot 0, the only unit whose analog outputs these words cover.
    return changeUnit(
        0, [=](const Unit &u) { return hasChannel(channel, u.aoCount); },
        [=](Unit &u) { putBit(u.*word, channel, on); });
}

/* A decimal number of at most max, nothing else; false when the text is not one. */
bool parseUnsigned(const std::string &text, uint64_t max, uint64_t *value)
{
    // Digits only, so signs, spaces and '+' are refused. The largest uint64_t has 20 digits, so
    // longer texts cannot fit.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    const unsigned long long number = std::strtoull(text.c_str(), nullptr, 10);
    // strtoull reports ERANGE for a 20-digit number above UINT64_MAX, such as
    // 18446744073709551616. Within that range, max decides.
    if (errno != 0 || number > max)
        return false;
    *value = number;
    return true;
}

bool parseInt(const std::string &text, int max, int *value)
{
    uint64_t number = 0;
    // The value is at most max, so the cast to int keeps it unchanged.
    if (!parseUnsigned(text, uint64_t(max), &number))
        return false;
    *value = int(number);
    return true;
}

/* A raw analog-output value: a decimal number from -32768 to 32767. */
bool parseRaw(const std::string &text, int16_t *value)
{
    // A leading minus allows one more in magnitude: -32768 is accepted but 32768 is not. A lone
    // '-' leaves an empty text and fails, as does '+5'.
    const bool negative = !text.empty() && text[0] == '-';
    uint64_t magnitude = 0;
    if (!parseUnsigned(text.substr(negative ? 1 : 0), negative ? 32768 : 32767, &magnitude))
        return false;
    *value = int16_t(negative ? -int64_t(magnitude) : int64_t(magnitude));
    return true;
}

bool parseReading(const std::string &text, float *value)
{
    if (text.empty() || text.size() > 32)
        return false;
    char *end = nullptr;
    errno = 0;
    const float number = std::strtof(text.c_str(), &end);
    // The whole text must be the number, ending at the terminator. Infinities, NaN and
    // out-of-range values are refused.
    if (errno != 0 || *end != '\0' || !std::isfinite(number))
        return false;
    *value = number;
    return true;
}

std::vector<std::string> splitWords(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    // Words are separated by any whitespace, and a blank line yields no words.
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

std::string done(bool ok, const char *refusal)
{
    // For example, done(false, "no such input") gives "err no such input".
    return ok ? "ok" : std::string("err ") + refusal;
}

/* set KIND ...: the inputs of the hardware. */
std::string runSet(const std::vector<std::string> &w)
{
    int slot = 0, channel = 0, on = 0;
    uint64_t number = 0;
    float reading = 0;
    // execute passes at least two words, so w[1] exists.
    const std::string &kind = w[1];
    // The forms without a slot are tried first. One that fails to parse falls through to the slot
    // forms and usually ends in the usage error; "set mbus 300" has 3 words, not 5.
    if (kind == "mbus" && w.size() == 3 && parseUnsigned(w[2], 255, &number)) {
        setMbusStatus(uint8_t(number));
        return "ok";
    }
    uint64_t relKeys = 0;
    if (kind == "keys" && w.size() == 4 && parseUnsigned(w[2], 255, &number) &&
        parseUnsigned(w[3], 255, &relKeys)) {
        setKeys(uint8_t(number), uint8_t(relKeys));
        return "ok";
    }
    // A channel equal to kChannels passes parsing; hasChannel then refuses it and the answer is
    // "no such output".
    if (kind == "aoshorted" && w.size() == 4 && parseInt(w[2], kChannels, &channel) && parseInt(w[3], 1, &on))
        return done(setAnalogOutputShorted(channel, on), "no such output");
    if (kind == "aohand" && w.size() == 4 && parseInt(w[2], kChannels, &channel) && parseInt(w[3], 1, &on))
        return done(setAnalogOutputHand(channel, on), "no such output");
    int16_t raw = 0;
    if (kind == "aohandvalue" && w.size() == 4 && parseInt(w[2], kChannels, &channel) && parseRaw(w[3], &raw))
        return done(setAnalogOutputHandValue(channel, raw), "no such output in manual mode");
    // All remaining kinds take five words: set KIND SLOT CHANNEL VALUE, with SLOT from 0 to
    // kSlotCount - 1.
    if (w.size() != 5 || !parseInt(w[2], kSlotCount - 1, &slot) || !parseInt(w[3], kChannels, &channel))
        return "err usage: set di|count|ai|shorted|hand|handvalue SLOT CHANNEL VALUE";
    // Flags parse only as 0 or 1, so "set di 1 0 2" answers "err bad value", as does an unknown
    // kind with valid numbers.
    if (kind == "di" && parseInt(w[4], 1, &on))
        return done(setDigitalInput(slot, channel, on), "no such input");
    // A pulse count may be any uint64_t and uses the channel range of the digital inputs.
    if (kind == "count" && parseUnsigned(w[4], UINT64_MAX, &number))
        return done(setPulseCount(slot, channel, number), "no such input");
    if (kind == "ai" && parseReading(w[4], &reading))
        return done(setAnalogInput(slot, channel, reading), "no such input");
    // For shorted, hand and handvalue, the CHANNEL word is a bit of the DO word.
    if (kind == "shorted" && parseInt(w[4], 1, &on))
        return done(setOutputShorted(slot, channel, on), "no such output");
    if (kind == "hand" && parseInt(w[4], 1, &on))
        return done(setOutputHand(slot, channel, on), "no such output");
    if (kind == "handvalue" && parseInt(w[4], 1, &on))
        return done(setOutputHandValue(slot, channel, on), "no such output in manual mode");
    return "err bad value";
}

/* get KIND ...: the outputs of the hardware. */
std::string runGet(const std::vector<std::string> &w)
{
    // The LED form has no slot, so it is checked before the four-word forms.
    if (w[1] == "leds" && w.size() == 3 && (w[2] == "io" || w[2] == "rel"))
        return std::to_string(w[2] == "io" ? ioLeds() : relLeds());
    int slot = 0, channel = 0;
    // Unlike set, get limits the channel to kChannels - 1.
    if (w.size() != 4 || !parseInt(w[2], kSlotCount - 1, &slot) || !parseInt(w[3], kChannels - 1, &channel))
        return "err usage: get do|hand|ao|sensor|count SLOT CHANNEL, get leds io|rel";
    const std::string &kind = w[1];
    // do and hand answer one bit of the slot's word as 0 or 1; a missing slot reads 0.
    if (kind == "do")
        return std::to_string((doWord(slot) >> channel) & 1u);
    if (kind == "hand")
        return std::to_string((doHandWord(slot) >> channel) & 1u);
    if (kind == "ao")
        return std::to_string(aoValue(slot, channel));
    // A slot or channel the hardware lacks answers 0 rather than an error.
    if (kind == "sensor")
        return std::to_string(aiSensor(slot, channel));
    if (kind == "count")
        return std::to_string(pulseCount(slot, channel));
    // Reached for a valid slot and channel with any other kind.
    return "err unknown output";
}

/* driver stop|start, search hold|release: the behaviour of the I/O driver. */
std::string runDriver(const std::vector<std::string> &w)
{
    // stop silences the driver and start makes it answer again. The answer is ok even when nothing
    // changes.
    if (w.size() == 2 && w[0] == "driver" && (w[1] == "stop" || w[1] == "start")) {
        setDriverAnswering(w[1] == "start");
        return "ok";
    }
    if (w.size() == 2 && w[0] == "search" && (w[1] == "hold" || w[1] == "release")) {
        holdBusSearch(w[1] == "hold");
        return "ok";
    }
    return "err usage: driver stop|start, search hold|release";
}

/* plug, attach, unplug, error: the modules on the bus. */
std::string runModule(const std::vector<std::string> &w)
{
    int slot = 0, on = 0;
    // attach is handled before slot parsing because its argument is a product name.
    if (w[0] == "attach" && w.size() == 2)
        return done(attachModule(w[1]), "unknown module");
    // Slot 0 is refused here, so the base unit cannot be unplugged or marked in error by command.
    if (w.size() < 2 || !parseInt(w[1], kSlotCount - 1, &slot) || slot < 1)
        return "err usage: plug SLOT NAME, attach NAME, unplug SLOT, error SLOT 0|1";
    // The refusal does not tell an unknown name apart from a taken slot.
    if (w[0] == "plug" && w.size() == 3)
        return done(plugModule(slot, w[2]), "unknown module or slot taken");
    if (w[0] == "unplug" && w.size() == 2) {
        // unplug always answers ok, even for an empty slot.
        unplugModule(slot);
        return "ok";
    }
    if (w[0] == "error" && w.size() == 3 && parseInt(w[2], 1, &on))
        return done(setModuleError(slot, on), "no module in slot");
    return "err usage: plug SLOT NAME, attach NAME, unplug SLOT, error SLOT 0|1";
}

} // namespace

bool reset(const Layout &layout)
{
    // Validation and the state reset happen in Simulator::reset; a false result leaves everything
    // unchanged.
    return sim().reset(layout);
}

bool setDigitalInput(int slot, int channel, bool on)
{
    // The channel is a bit of diValue and is refused at or beyond diCount.
    return changeUnit(
        slot, [=](const Unit &u) { return hasChannel(channel, u.diCount); },
        [=](Unit &u) { putBit(u.diValue, channel, on); });
}

bool setPulseCount(int slot, int channel, uint64_t count)
{
    // Pulse counters exist for the same channels as the digital inputs.
    return changeUnit(
        slot, [=](const Unit &u) { return hasChannel(channel, u.diCount); },
        [=](Unit &u) { u.diCounter[channel] = count; });
}

bool setAnalogInput(int slot, int channel, float reading)
{
    return changeUnit(
        slot, [=](const Unit &u) { return hasChannel(channel, u.aiCount); },
        [=](Unit &u) { u.aiReading[channel] = reading; });
}

bool setOutputShorted(int slot, int bit, bool on)
{
    return setOutputBit(slot, bit, on, &Unit::doShorted);
}

bool setAnalogOutputShorted(int channel, bool on)
{
    return setAnalogOutputBit(channel, on, &Unit::aoShorted);
}

bool setOutputHand(int slot, int bit, bool on)
{
    return changeUnit(
        slot, [=](const Unit &u) { return bit >= 0 && bit < 16 && (u.doMask >> bit & 1u); },
        [=](Unit &u) {
            // The whole new hand word is built first and given to setDoHand, rather than changing
            // doHand in place.
            uint16_t hand = u.doHand;
            putBit(hand, bit, on);
            setDoHand(u, hand);
        });
}

bool setAnalogOutputHand(int channel, bool on)
{
    return changeUnit(
        0, [=](const Unit &u) { return hasChannel(channel, u.aoCount); },
        [=](Unit &u) {
            // Same pattern as setOutputHand, through setAoHand, for the base unit's analog
            // outputs.
            uint8_t hand = u.aoHand;
            putBit(hand, channel, on);
            setAoHand(u, hand);
        });
}

bool setOutputHandValue(int slot, int bit, bool on)
{
    // Accepted only for an existing output already in manual mode: with doHand 0x0001, bit 1 is
    // refused even when doMask has it.
    return changeUnit(
        slot, [=](const Unit &u) { return bit >= 0 && bit < 16 && (u.doMask & u.doHand) >> bit & 1u; },
        [=](Unit &u) { putBit(u.doHandValue, bit, on); });
}

bool setAnalogOutputHandValue(int channel, int16_t raw)
{
    // The channel must exist and its aoHand bit must be set.
    return changeUnit(
        0, [=](const Unit &u) { return hasChannel(channel, u.aoCount) && (u.aoHand >> channel & 1u); },
        [=](Unit &u) { u.aoHandValue[channel] = raw; });
}

void setMbusStatus(uint8_t status)
{
    sim().withHardware([=](Image &hw) { hw.base.mbusStatus = status; });
}

void setKeys(uint8_t ioKeys, uint8_t relKeys)
{
    sim().withHardware([=](Image &hw) {
        hw.base.ioKeys = ioKeys;
        hw.base.relKeys = relKeys;
    });
}

void setModbusErrors(int bus, uint32_t timeouts, uint32_t crcErrors)
{
    sim().withHardware([=](Image &hw) {
        // A bus index outside 0 to kBusCount - 1 is ignored, and nothing reports it to the caller.
        if (bus < 0 || bus >= kBusCount)
            return;
        hw.buses[bus].timeoutErrors = timeouts;
        hw.buses[bus].crcErrors = crcErrors;
    });
}

void setDriverNotReady(int probes)
{
    sim().setDriverNotReady(probes);
}

void setHandEnableRelease(int transactions)
{
    sim().setHandEnableRelease(transactions);
}

void setCalibration(int busyTransactions, bool refuseSteps)
{
    sim().setCalibration(busyTransactions, refuseSteps);
}

void setDriverAnswering(bool answering)
{
    sim().setDriverAnswering(answering);
}

void holdBusSearch(bool hold)
{
    sim().holdBusSearch(hold);
}

uint16_t doWord(int slot)
{
    // The driven word is computed by outputWord from the whole unit, not taken from one field.
    return readUnit<uint16_t>(slot, [](const Unit &u) { return outputWord(u); });
}

uint16_t doHandWord(int slot)
{
    return readUnit<uint16_t>(slot, [](const Unit &u) { return u.doHand; });
}

uint16_t doHandEnableWord(int slot)
{
    return readUnit<uint16_t>(slot, [](const Unit &u) { return u.doHandEnable; });
}

int16_t aoValue(int slot, int channel)
{
    return readUnit<int16_t>(slot, [=](const Unit &u) { return analogOutput(u, unsigned(channel)); });
}

int16_t aoDefault(int slot, int channel)
{
    // Returns 0 for a channel at or beyond aoCount.
    return readUnit<int16_t>(
        slot, [=](const Unit &u) { return hasChannel(channel, u.aoCount) ? u.aoDefault[channel] : 0; });
}

uint8_t aoHandWord(int slot)
{
    return readUnit<uint8_t>(slot, [](const Unit &u) { return u.aoHand; });
}

uint8_t aoHandEnableWord(int slot)
{
    return readUnit<uint8_t>(slot, [](const Unit &u) { return u.aoHandEnable; });
}

uint16_t ioLeds()
{
    uint16_t leds = 0;
    // Read under the lock through withHardware even though nothing changes.
    sim().withHardware([&](Image &hw) { leds = hw.base.ioLeds; });
    return leds;
}

uint16_t relLeds()
{
    uint16_t leds = 0;
    sim().withHardware([&](Image &hw) { leds = hw.base.relLeds; });
    return leds;
}

uint8_t aiSensor(int slot, int channel)
{
    return readUnit<uint8_t>(
        slot, [=](const Unit &u) { return hasChannel(channel, u.aiCount) ? u.aiSensor[channel] : 0; });
}

uint64_t pulseCount(int slot, int channel)
{
    return readUnit<uint64_t>(
        slot, [=](const Unit &u) { return hasChannel(channel, u.diCount) ? u.diCounter[channel] : 0; });
}

uint32_t moduleRegister(int slot, int bits, int reg)
{
    return readUnit<uint32_t>(slot, [=](const Unit &u) -> uint32_t {
        // Valid indexes start at 1, so register 0 is never returned. Any other width or an
        // out-of-range index reads 0. Slot 0 is read as well.
        if (bits == 16 && reg >= 1 && reg < kRegisters16)
            return u.rw16[reg];
        if (bits == 32 && reg >= 1 && reg < kRegisters32)
            return u.rw32[reg];
        return 0;
    });
}

bool plugModule(int slot, const std::string &productName)
{
    return sim().plugModule(slot, productName);
}

bool attachModule(const std::string &productName)
{
    return sim().attachModule(productName);
}

void unplugModule(int slot)
{
    sim().unplugModule(slot);
}

bool setModuleError(int slot, bool inError)
{
    // The slot >= 1 test sits in the check, so slot 0 and empty slots are refused. The status
    // becomes 2 or 0.
    return changeUnit(
        slot, [=](const Unit &u) { return slot >= 1 && u.type != 0; },
        [=](Unit &u) { u.status = inError ? 2 : 0; });
}

std::vector<std::string> calls()
{
    // Calls made from other threads are left out.
    return sim().callsOfThisThread();
}

void clearCalls()
{
    sim().clearCalls();
}

uint64_t callCount(const std::string &function)
{
    return sim().callCount(function);
}

std::string execute(const std::string &command)
{
    // The length counts the raw line, spaces included.
    if (command.size() > kMaxCommandLength)
        return "err line too long";
    const std::vector<std::string> words = splitWords(command);
    // set and get need a kind word, so a bare "set" is an unknown command.
    if (words.size() >= 2 && words[0] == "set")
        return runSet(words);
    if (words.size() >= 2 && words[0] == "get")
        return runGet(words);
    if (!words.empty() &&
        (words[0] == "plug" || words[0] == "attach" || words[0] == "unplug" || words[0] == "error"))
        return runModule(words);
    if (!words.empty() && (words[0] == "driver" || words[0] == "search"))
        return runDriver(words);
    // Answers the decimal count of that function's calls from every thread.
    if (words.size() == 2 && words[0] == "calls")
        return std::to_string(callCount(words[1]));
    // This is also the answer for an empty line.
    return "err unknown command";
}

} // namespace qjiosim
