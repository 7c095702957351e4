/*
 * Keeps one process-wide simulated I/O hardware image and the driver behaviour around it. Control
 * functions change m_hardware directly through withHardware. The program's writes are queued per
 * group and applied only in transaction, which then copies the hardware into the view the program
 * reads: m_fullView, or m_baseView with held hand-enable bits laid over it. Base and module units
 * are built from the fixed type table and the Layout. While a state path is set, persist writes
 * the encoded image after each change, and keepStateIn can load it back. reset, keepStateIn,
 * withHardware, the setters and the module and call-log members take m_mutex; transaction, queue,
 * logCall and the other driver-side members take no lock here.
 */
#include "qj_io_sim_p.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qjiosim {

namespace {

// logCall drops the oldest entry whenever a push takes the log past this size, so at most this
// many calls are kept; the per-function counts are not bounded by it.
constexpr size_t kCallLogLength = 10000;

/* Product names other than the measuring modules "TQ-AX5c"/"TQ-AX5v" and the sensor module
 * "TQ-PL5" are this simulator's own. */
const ModuleType kModuleTypes[] = {
    {1, "TQ-RL8", 0, 8, 0, 0, false},    {2, "TQ-TR4", 0, 4, 0, 0, false},
    {3, "TQ-DI8", 8, 0, 0, 0, false},    {4, "TQ-DI16", 16, 0, 0, 0, false},
    {5, "TQ-S04", 4, 0, 0, 0, false},    {6, "TQ-RD44", 4, 4, 0, 0, false},
    {7, "TQ-AO4", 0, 0, 0, 4, false},    {8, "TQ-AO2", 0, 0, 0, 2, false},
    {9, "TQ-PL5", 0, 0, 5, 0, false},    {10, "TQ-CI4", 0, 0, 4, 0, false},
    {11, "TQ-AX5c", 0, 0, 113, 0, true}, {12, "TQ-AX5v", 0, 0, 113, 0, true},
};

// Mask of the lowest count bits: 3 gives 0b111 (7), 0 gives 0 and 16 gives 0xFFFF.
uint16_t lowBits(int count)
{
    return uint16_t((1u << count) - 1u);
}

/* A measuring module as it comes from the factory: a three-phase load of about 3.5 kW. */
void setMeasuringDefaults(Unit &unit, bool voltageVariant)
{
    // Each pair is a float-datapoint index and its value. The index is held as a float and
    // truncated back with int() when it is stored. Datapoints that are not listed keep the value
    // Unit starts them with.
    const float floats[][2] = {{0, 230.1f},  {1, 229.7f},  {2, 231.2f},  {6, 398.9f},  {7, 400.3f},
                               {8, 399.6f},  {12, 5.02f},  {13, 4.87f},  {14, 5.11f},  {15, 0.21f},
                               {16, 50.0f},  {17, 1155.f}, {18, 1118.f}, {19, 1181.f}, {20, 3454.f},
                               {25, 1190.f}, {26, 1152.f}, {27, 1214.f}, {28, 3556.f}, {43, 0.97f}};
    for (const auto &f : floats)
        unit.floats[int(f[0])] = f[1];
    // Every double datapoint gets its own value, cycling through four thousands: d = 5 gives 1000
    // * (5 % 4 + 1) + 0.25 * 5 = 2001.25.
    for (int d = 0; d < kDoubleDatapoints; ++d)
        unit.doubles[d] = 1000.0 * (d % 4 + 1) + 0.25 * d;
    // Within setMeasuringDefaults, only this register depends on the variant flag that
    // moduleUnitOf passes from its name check.
    unit.read16[2] = voltageVariant ? 1 : 0;
    unit.rw32[1] = 100;
    unit.rw32[2] = 1;
}

} // namespace

// Linear search of the fixed type table. It returns nullptr for a code no type has, such as the 0
// that marks an empty slot.
const ModuleType *moduleTypeByCode(uint8_t code)
{
    for (const ModuleType &type : kModuleTypes) {
        if (type.code == code)
            return &type;
    }
    return nullptr;
}

// Exact, case-sensitive match on the name. reset, plugModule and attachModule use the nullptr
// result to refuse unknown names.
const ModuleType *moduleTypeByName(const std::string &name)
{
    for (const ModuleType &type : kModuleTypes) {
        if (name == type.name)
            return &type;
    }
    return nullptr;
}

// The lambda runs once, on first use from any thread; C++ makes the initialisation of the local
// static thread-safe. The object is allocated and never deleted, so no destructor runs for it at
// exit.
Simulator &Simulator::instance()
{
    static Simulator *const sim = [] {
        auto *made = new Simulator;
        made->reset(Layout());
        // With a non-empty ZOVA_ROOT, the simulator is handed to startOutOfProcessControl with
        // that root after the default reset. An empty or unset variable skips this.
        const char *root = std::getenv("ZOVA_ROOT");
        if (root && *root)
            startOutOfProcessControl(*made, root);
        return made;
    }();
    return *sim;
}

// The DO mask has one bit per output from bit 0, so 4 outputs give 0x000F. Measuring types also
// get their factory datapoints.
Unit moduleUnitOf(const ModuleType &type)
{
    Unit unit;
    unit.type = type.code;
    unit.diCount = type.di;
    unit.doMask = lowBits(type.dout);
    unit.aiCount = type.ai;
    unit.aoCount = type.ao;
    if (type.measuring)
        setMeasuringDefaults(unit, std::string(type.name) == "TQ-AX5v");
    return unit;
}

/* Out of the box every output of the base unit may be put in manual mode by its key. */
Unit baseUnitOf(const Layout &layout)
{
    Unit base;
    base.diCount = uint8_t(layout.digitalInputs);
    // Switch channels fill the low byte and transistor outputs the high byte: 8 switches and 4
    // transistor outputs give 0x00FF | 0x0F00 = 0x0FFF. The limits checked in reset (both at most
    // 8) keep each group within its byte.
    base.doMask = uint16_t(lowBits(layout.switchChannels) | lowBits(layout.transistorOutputs) << 8);
    base.aiCount = uint8_t(layout.analogInputs);
    base.aoCount = uint8_t(layout.analogOutputs);
    base.doHandEnable = base.doMask;
    base.aoHandEnable = uint8_t(lowBits(layout.analogOutputs));
    return base;
}

bool Simulator::reset(const Layout &layout)
{
    // All checks run before the lock is taken and before anything is assigned, so a false return
    // leaves the simulator as it was.
    if (layout.switchChannels < 0 || layout.switchChannels > kMaxSwitchChannels ||
        layout.transistorOutputs < 0 || layout.transistorOutputs > kMaxTransistorOutputs ||
        layout.digitalInputs < 0 || layout.digitalInputs > kMaxDigitalInputs || layout.analogInputs < 0 ||
        layout.analogInputs > kMaxAnalogInputs || layout.analogOutputs < 0 ||
        layout.analogOutputs > kMaxAnalogOutputs)
        return false;
    for (const auto &module : layout.modules) {
        // Modules go in slots 1 to kSlotCount - 1, because slot 0 is the base unit. The map key
        // lets each slot appear at most once.
        if (module.first < 1 || module.first >= kSlotCount || !moduleTypeByName(module.second))
            return false;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    m_layout = layout;
    // The image is rebuilt from scratch: slot 0 from the layout counts, listed slots from their
    // types, and every other slot an empty Unit.
    m_hardware = Image();
    m_hardware.units[0] = baseUnitOf(layout);
    for (const auto &module : layout.modules)
        m_hardware.units[module.first] = moduleUnitOf(*moduleTypeByName(module.second));
    // Both program views start equal to the hardware and queued writes are dropped, so nothing
    // written before the reset reaches the new hardware.
    m_baseView = m_hardware;
    m_fullView = m_hardware;
    m_pendingBase.clear();
    m_pendingFull.clear();
    m_driverNotReady = 0;
    m_handEnableRelease = 0;
    m_heldDoEnable = HeldBits();
    m_heldAoEnable = HeldBits();
    // By default a calibration step stays busy for 2 base transactions.
    m_calibrationBusy = 2;
    m_calibrationLeft = 0;
    m_refuseSteps = false;
    m_searchLeft = 0;
    m_searchHeld = false;
    m_driverAnswering = true;
    m_unaddressed.clear();
    m_calls.clear();
    m_callCounts.clear();
    // Clearing the path stops persisting until keepStateIn is called again.
    m_statePath.clear();
    m_savedState.clear();
    return true;
}

void Simulator::keepStateIn(const std::string &path)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_statePath = path;
    m_savedState.clear();
    std::string bytes;
    // With no path, or a file that cannot be read, the current hardware is written out at once;
    // persist does nothing for an empty path.
    if (path.empty() || !readStateFile(path, &bytes)) {
        persist();
        return;
    }
    HardwareState state;
    std::string why;
    // The file is decoded against the current layout. On success the hardware, the search
    // countdown and the waiting modules come from it. The raw bytes are remembered, so the persist
    // below writes nothing unless re-encoding differs.
    if (decodeState(bytes, m_layout, &state, &why)) {
        m_hardware = state.image;
        m_searchLeft = state.searchLeft;
        m_unaddressed = state.unaddressed;
        m_baseView = m_hardware;
        m_fullView = m_hardware;
        m_savedState = bytes;
    } else {
        // A file that does not decode is reported, then overwritten with the current hardware by
        // the persist below.
        fprintf(stderr, "qj-io-api: %s: not used: %s\n", path.c_str(), why.c_str());
    }
    persist();
}

void Simulator::persist()
{
    if (m_statePath.empty())
        return;
    std::string bytes = encodeState(m_layout, {m_hardware, m_searchLeft, m_unaddressed});
    // Writes only when the encoding changed since the last successful write. A failed write leaves
    // m_savedState as it was, so the next persist tries again.
    if (bytes != m_savedState && writeStateFile(m_statePath, bytes))
        m_savedState = std::move(bytes);
}

void Simulator::logCall(const char *function, const std::string &args)
{
    // Each entry records the calling thread so callsOfThisThread can filter on it. The text is the
    // name followed by its arguments in parentheses.
    m_calls.push_back({std::this_thread::get_id(), std::string(function) + "(" + args + ")"});
    if (m_calls.size() > kCallLogLength)
        m_calls.pop_front();
    // Counts are kept per function name across all threads and are not trimmed along with the log;
    // reset and the log's clearing differ here, since only reset clears them.
    ++m_callCounts[function];
}

// The write waits for the next transaction of its group, which applies the pending writes in the
// order they were queued.
void Simulator::queue(Group group, std::function<void(Image &)> write)
{
    (group == Group::Base ? m_pendingBase : m_pendingFull).push_back(std::move(write));
}

/* A driver that does not answer exchanges nothing: the program reads what it read before, and its
 * writes wait for the driver. */
void Simulator::transaction(Group group)
{
    // Returning here keeps both the pending writes and the views untouched, so the queued writes
    // apply once the driver answers again.
    if (!m_driverAnswering)
        return;
    if (group == Group::Full) {
        for (const auto &write : m_pendingFull)
            write(m_hardware);
        m_pendingFull.clear();
        // The search countdown moves only on full transactions and not while the search is held,
        // so a release resumes the count where it stopped. If kSearchTransactions were 3, the
        // third unheld full transaction after startBusSearch would assign the waiting modules.
        if (m_hardware.busSearch && !m_searchHeld && --m_searchLeft <= 0)
            finishBusSearch();
        m_fullView = m_hardware;
        // A full transaction also refreshes the base view, so base reads see the same hardware.
        refreshBaseView();
        persist();
        return;
    }
    // Ageing comes before the writes. Bits held, or a calibration step started, by this
    // transaction's writes therefore first age on the next base transaction.
    ageBaseUnit();
    // The snapshot lets holdClearedEnableBits find exactly the enable bits that this transaction's
    // writes cleared, not those changed by control functions between transactions.
    const Image before = m_hardware;
    for (const auto &write : m_pendingBase)
        write(m_hardware);
    m_pendingBase.clear();
    holdClearedEnableBits(before);
    refreshBaseView();
    persist();
}

/* What the QJzova reads see: the hardware, with the enable bits the driver still holds. */
void Simulator::refreshBaseView()
{
    // Held bits are ORed only into what the program reads. m_hardware keeps them cleared, so
    // doHandEnableWord already reports them as cleared.
    m_baseView = m_hardware;
    m_baseView.units[0].doHandEnable |= m_heldDoEnable.bits;
    m_baseView.units[0].aoHandEnable |= uint8_t(m_heldAoEnable.bits);
}

/* One base transaction later: held enable bits and a running calibration step move on. */
void Simulator::ageBaseUnit()
{
    for (HeldBits *held : {&m_heldDoEnable, &m_heldAoEnable}) {
        // A countdown of 0 or below is left alone: 0 means nothing is held, and a negative
        // countdown never reaches zero, so its bits stay held. With a countdown of 2, the bits are
        // dropped at the second ageing.
        if (held->countdown > 0 && --held->countdown == 0)
            held->bits = 0;
    }
    BaseExtras &base = m_hardware.base;
    // Status 2 is the running step set by startCalibrationStep. With m_calibrationLeft at 2, the
    // first ageing leaves 1 and the second ends the step with status 1.
    if (base.adjustStatus == 2 && --m_calibrationLeft <= 0)
        base.adjustStatus = 1;
}

/* The driver releases a cleared hand-enable bit only after the configured number of transactions. */
void Simulator::holdClearedEnableBits(const Image &before)
{
    // With a release of 0, cleared bits reach the program at once.
    if (m_handEnableRelease == 0)
        return;
    const auto hold = [this](HeldBits &held, uint16_t was, uint16_t now) {
        // These are bits that were set before and are clear now: was 0x0F and now 0x0B give
        // cleared 0x04.
        const uint16_t cleared = uint16_t(was & ~now);
        if (!cleared)
            return;
        // Newly cleared bits join those already held, and the countdown restarts for all of them.
        held.bits |= cleared;
        held.countdown = m_handEnableRelease;
    };
    hold(m_heldDoEnable, before.units[0].doHandEnable, m_hardware.units[0].doHandEnable);
    hold(m_heldAoEnable, before.units[0].aoHandEnable, m_hardware.units[0].aoHandEnable);
}

int Simulator::driverStatus()
{
    // A silent driver reads as not ready without using up the configured probes.
    if (!m_driverAnswering)
        return 1;
    if (m_driverNotReady <= 0)
        return 0;
    // Each not-ready answer uses one probe: after setDriverNotReady(2) the reads give 1, 1, then
    // 0.
    --m_driverNotReady;
    return 1;
}

void Simulator::startBusSearch()
{
    if (!m_driverAnswering)
        return;
    m_hardware.busSearch = 1;
    // A new search restarts the countdown even while one is running.
    m_searchLeft = kSearchTransactions;
    persist();
}

/* Every module without an address gets the lowest free slot, as long as there is one. */
void Simulator::finishBusSearch()
{
    m_hardware.busSearch = 0;
    auto waiting = m_unaddressed.begin();
    // Slots are filled lowest first, and waiting modules in the order they were queued. Modules
    // left over when no empty slot remains stay in m_unaddressed for a later search.
    for (int slot = 1; slot < kSlotCount && waiting != m_unaddressed.end(); ++slot) {
        if (m_hardware.units[slot].type != 0)
            continue;
        m_hardware.units[slot] = moduleUnitOf(*moduleTypeByCode(*waiting));
        // erase returns the next waiting module, so the iterator stays valid.
        waiting = m_unaddressed.erase(waiting);
    }
}

/* The module loses its address but stays on the bus, so a later search finds it again. */
void Simulator::deleteModule(uint8_t address)
{
    // Ignored when the driver is silent, the address is outside 1 to kSlotCount - 1, or the slot
    // is empty.
    if (!m_driverAnswering || address < 1 || address >= kSlotCount || m_hardware.units[address].type == 0)
        return;
    // The type goes to the end of the waiting list, so a later search may place it in a different
    // slot.
    m_unaddressed.push_back(m_hardware.units[address].type);
    m_hardware.units[address] = Unit();
    persist();
}

/* The user curve is sensor 37: straight lines between its points, flat beyond the ends; every
 * other sensor passes the reading on. */
float Simulator::interpolate(uint8_t sensor, float reading) const
{
    // The curve comes from the program's base view and is a flat list x0, y0, x1, y1, and so on.
    // Fewer than 4 values (two points) leave the reading unchanged.
    const std::vector<float> &table = m_baseView.base.sensorTable;
    if (sensor != kUserCurveSensor || table.size() < 4)
        return reading;
    if (reading <= table[0])
        return table[1];
    // Example with {0, 0, 10, 100}: reading 5 falls in the first segment and gives 0 + 5 * 100 /
    // 10 = 50. Reading -1 gives 0, and reading 20 gives the last value, 100.
    for (size_t i = 2; i + 1 < table.size(); i += 2) {
        const float x0 = table[i - 2], y0 = table[i - 1], x1 = table[i], y1 = table[i + 1];
        if (reading <= x1)
            return x1 > x0 ? y0 + (reading - x0) * (y1 - y0) / (x1 - x0) : y1;
    }
    return table.back();
}

void Simulator::withHardware(const std::function<void(Image &)> &work)
{
    // Control functions read and change the hardware only here, under the lock. The persist
    // afterwards records any change, and a read-only call writes nothing because the encoding is
    // unchanged.
    std::lock_guard<std::mutex> guard(m_mutex);
    work(m_hardware);
    persist();
}

void Simulator::setDriverNotReady(int probes)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_driverNotReady = probes;
}

void Simulator::setHandEnableRelease(int transactions)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Applies to bits cleared from now on; bits already held keep their countdown.
    m_handEnableRelease = transactions;
}

void Simulator::setCalibration(int busyTransactions, bool refuseSteps)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // startCalibrationStep copies the busy count when a step starts, so a step already running
    // keeps its count.
    m_calibrationBusy = busyTransactions;
    m_refuseSteps = refuseSteps;
}

void Simulator::setDriverAnswering(bool answering)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_driverAnswering = answering;
}

void Simulator::holdBusSearch(bool hold)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Checked on each full transaction; releasing does not touch m_searchLeft.
    m_searchHeld = hold;
}

void Simulator::startCalibrationStep(Image &hardware, uint8_t step)
{
    // A refused step leaves adjustStep and adjustStatus as they were.
    if (m_refuseSteps)
        return;
    hardware.base.adjustStep = step;
    hardware.base.adjustStatus = 2;
    m_calibrationLeft = m_calibrationBusy;
}

bool Simulator::plugModule(int slot, const std::string &name)
{
    const ModuleType *type = moduleTypeByName(name);
    std::lock_guard<std::mutex> guard(m_mutex);
    // A taken slot is refused, so plugging never replaces a module; the slot has to be unplugged
    // first.
    if (!type || slot < 1 || slot >= kSlotCount || m_hardware.units[slot].type != 0)
        return false;
    m_hardware.units[slot] = moduleUnitOf(*type);
    persist();
    return true;
}

bool Simulator::attachModule(const std::string &name)
{
    const ModuleType *type = moduleTypeByName(name);
    if (!type)
        return false;
    std::lock_guard<std::mutex> guard(m_mutex);
    // At most kMaxWaitingModules modules wait for an address.
    if (m_unaddressed.size() >= kMaxWaitingModules)
        return false;
    m_unaddressed.push_back(type->code);
    persist();
    return true;
}

void Simulator::unplugModule(int slot)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Unlike deleteModule, the module is not put on the waiting list, so no later search finds it.
    // An out-of-range slot is ignored.
    if (slot >= 1 && slot < kSlotCount)
        m_hardware.units[slot] = Unit();
    persist();
}

std::vector<std::string> Simulator::callsOfThisThread()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<std::string> texts;
    for (const Call &call : m_calls) {
        // Only entries logged by the calling thread are returned, oldest first.
        if (call.thread == std::this_thread::get_id())
            texts.push_back(call.text);
    }
    return texts;
}

void Simulator::clearCalls()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Only the log is cleared; callCount keeps counting.
    m_calls.clear();
}

uint64_t Simulator::callCount(const std::string &function)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = m_callCounts.find(function);
    // Returns 0 for a function not called since the last reset.
    return found == m_callCounts.end() ? 0 : found->second;
}

} // namespace qjiosim
