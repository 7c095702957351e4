#ifndef QJ_IO_SIM_P_H
#define QJ_IO_SIM_P_H

/*
 * Inside the simulated libqj-io-api. One process-wide Simulator holds the hardware image and one
 * image per transaction group (what the program reads), the writes of each group that wait for
 * its next transaction, the driver behaviours the tests ask for and the call log. One mutex guards
 * all of it; every entry point takes it for its whole call, so the library is thread-safe. In a
 * device root the hardware is also kept in a state file there, written whenever it changes, so
 * that it outlives the program as the device's hardware does.
 */

#include "qj_io_api.h"
#include "qj_io_sim.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qjiosim {

constexpr int kSlotCount = 7; // 0: base unit, 1 to 6: extension modules
constexpr int kChannels = 16; // per kind and slot
constexpr int kBusCount = 3;
constexpr int kFloatDatapoints = 64;
constexpr int kDoubleDatapoints = 20;
constexpr int kRegisters16 = 7; // index 1 to 6 used
constexpr int kRegisters32 = 3; // index 1 and 2 used
constexpr int kMaxCurvePoints = QJZOVA_SENSOR_TABLE_MAX_POINTS;
constexpr uint8_t kUserCurveSensor = 37;

/* The I/O of one slot: the base unit or an extension module. */
struct Unit
{
    uint8_t type = 0; // module type code; 0 for the base unit and an empty slot
    int status = 0;
    uint8_t diCount = 0;
    uint16_t doMask = 0; // the DO word bits of the outputs the slot has
    uint8_t aiCount = 0;
    uint8_t aoCount = 0;
    uint16_t diValue = 0;
    uint64_t diCounter[kChannels] = {};
    uint16_t doValue = 0;     // as the program last wrote it
    uint16_t doHandValue = 0; // the outputs' states in manual mode, as set by hand
    uint16_t doHand = 0;
    uint16_t doHandEnable = 0;
    uint16_t doShorted = 0;
    int16_t aoValue[kChannels] = {};
    int16_t aoDefault[kChannels] = {};
    int16_t aoHandValue[kChannels] = {};
    uint8_t aoHand = 0;
    uint8_t aoHandEnable = 0;
    uint8_t aoShorted = 0;
    float aiReading[kChannels] = {};
    uint8_t aiSensor[kChannels] = {};
    // Datapoints of a measuring module.
    float floats[kFloatDatapoints] = {};
    double doubles[kDoubleDatapoints] = {};
    uint16_t read16[3] = {};
    uint16_t rw16[kRegisters16] = {};
    uint32_t rw32[kRegisters32] = {};
    uint64_t details = 0;
};

/* What the DO word drives: an output in manual mode its hand state, a shorted one nothing. */
inline uint16_t outputWord(const Unit &unit)
{
    const uint16_t driven = uint16_t((unit.doValue & ~unit.doHand) | (unit.doHandValue & unit.doHand));
    return uint16_t(driven & ~unit.doShorted);
}

/* The raw value an analog output drives, by the same rules; 0 for a channel the unit lacks. */
inline int16_t analogOutput(const Unit &unit, unsigned channel)
{
    if (channel >= unit.aoCount || channel >= unsigned(kChannels) || (unit.aoShorted >> channel & 1u))
        return 0;
    return (unit.aoHand >> channel & 1u) ? unit.aoHandValue[channel] : unit.aoValue[channel];
}

/* The manual-mode words take these bits; an output entering manual mode keeps the state it drives. */
inline void setDoHand(Unit &unit, uint16_t hand)
{
    const uint16_t entering = uint16_t(hand & ~unit.doHand);
    unit.doHandValue = uint16_t((unit.doHandValue & ~entering) | (unit.doValue & entering));
    unit.doHand = hand;
}

inline void setAoHand(Unit &unit, uint8_t hand)
{
    for (int channel = 0; channel < 8; ++channel) {
        if ((hand >> channel & 1u) && !(unit.aoHand >> channel & 1u))
            unit.aoHandValue[channel] = unit.aoValue[channel];
    }
    unit.aoHand = hand;
}

struct ModbusBus
{
    uint32_t baud = 9600;
    uint8_t parity = 2;
    uint8_t retries = 3;
    uint16_t timeout = 1000;
    uint32_t timeoutErrors = 0;
    uint32_t crcErrors = 0;
};

/* Base-unit state beyond the per-slot I/O. */
struct BaseExtras
{
    uint8_t mbusStatus = 1;
    uint8_t ioKeys = 0;
    uint8_t relKeys = 0;
    uint16_t ioLeds = 0;
    uint16_t relLeds = 0;
    uint8_t adjustStep = 0;
    int adjustStatus = 0;
    std::string sensorUnits;
    int sensorSelect = 0;
    std::vector<float> sensorTable; // two values per point
};

/* The hardware, or what one transaction group of the program last exchanged with it. */
struct Image
{
    Unit units[kSlotCount];
    BaseExtras base;
    ModbusBus buses[kBusCount];
    int busSearch = 0;
};

enum class Group { Base, Full };

struct ModuleType
{
    uint8_t code;
    const char *name;
    uint8_t di;
    uint8_t dout;
    uint8_t ai;
    uint8_t ao;
    bool measuring;
};

/* The module types the simulator knows; null for an unknown code or name. */
const ModuleType *moduleTypeByCode(uint8_t code);
const ModuleType *moduleTypeByName(const std::string &name);
/* A unit as it is powered up: the base unit of a layout, a module of a type. */
Unit baseUnitOf(const Layout &layout);
Unit moduleUnitOf(const ModuleType &type);

/* A call argument as the call log writes it. */
inline std::string argText(const char *text)
{
    return text ? text : "null";
}
inline std::string argText(float value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}
inline std::string argText(double value)
{
    return argText(float(value));
}
template <typename T>
std::string argText(T value)
{
    return std::to_string(+value); // + promotes 8-bit values to numbers
}

inline std::string joinArgs()
{
    return std::string();
}
template <typename First, typename... Rest>
std::string joinArgs(First first, Rest... rest)
{
    if constexpr (sizeof...(rest) == 0)
        return argText(first);
    else
        return argText(first) + "," + joinArgs(rest...);
}

class Simulator
{
public:
    /* The process-wide simulator, made at the first call: the default layout, or with ZOVA_ROOT set
     * the layout file and the control socket under that root. It is never destroyed, so threads
     * may call the library until the process ends. */
    static Simulator &instance();

    /* Takes the lock for one library call and logs it; the caller works on the images while it
     * holds the returned lock. */
    template <typename... Args>
    std::unique_lock<std::mutex> enter(const char *function, Args... args)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        logCall(function, joinArgs(args...));
        return lock;
    }

    // Library side; the caller holds the lock.
    const Image &view(Group group) const { return group == Group::Base ? m_baseView : m_fullView; }
    Image &hardware() { return m_hardware; }
    const Layout &layout() const { return m_layout; }
    void queue(Group group, std::function<void(Image &)> write);
    void transaction(Group group);
    int driverStatus();
    void startCalibrationStep(Image &hardware, uint8_t step);
    void startBusSearch();
    void deleteModule(uint8_t address);
    float interpolate(uint8_t sensor, float reading) const;

    /* True unless the driver has been told to stop answering. */
    bool driverAnswering() const { return m_driverAnswering; }

    // Control side; each takes the lock itself.
    /* As qjiosim::reset; the hardware is kept in no state file until keepStateIn names one. */
    bool reset(const Layout &layout);
    /*
     * Keeps the hardware in the state file at path from now on: a state file that the same base
     * unit left there replaces the hardware first (a stale or damaged one is reported on standard
     * error and overwritten). An empty path stops keeping it.
     */
    void keepStateIn(const std::string &path);
    void withHardware(const std::function<void(Image &)> &work);
    void setDriverNotReady(int probes);
    void setHandEnableRelease(int transactions);
    void setCalibration(int busyTransactions, bool refuseSteps);
    void setDriverAnswering(bool answering);
    void holdBusSearch(bool hold);
    bool plugModule(int slot, const std::string &name);
    bool attachModule(const std::string &name);
    void unplugModule(int slot);
    std::vector<std::string> callsOfThisThread();
    void clearCalls();
    uint64_t callCount(const std::string &function);

private:
    /* A hand-enable word whose cleared bits still read as set for a while. */
    struct HeldBits
    {
        uint16_t bits = 0;
        int countdown = 0;
    };
    struct Call
    {
        std::thread::id thread;
        std::string text;
    };

    Simulator() = default;
    void logCall(const char *function, const std::string &args);
    void holdClearedEnableBits(const Image &before);
    void refreshBaseView();
    void ageBaseUnit();
    void finishBusSearch();
    /* Writes the state file when the hardware differs from what it holds; the caller holds the lock. */
    void persist();

    std::mutex m_mutex;
    Layout m_layout;
    Image m_hardware;
    Image m_baseView;
    Image m_fullView;
    std::vector<std::function<void(Image &)>> m_pendingBase;
    std::vector<std::function<void(Image &)>> m_pendingFull;
    int m_driverNotReady = 0;
    int m_handEnableRelease = 0;
    HeldBits m_heldDoEnable;
    HeldBits m_heldAoEnable;
    int m_calibrationBusy = 2;
    int m_calibrationLeft = 0;
    bool m_refuseSteps = false;
    int m_searchLeft = 0;
    bool m_searchHeld = false;
    bool m_driverAnswering = true;
    std::vector<uint8_t> m_unaddressed;
    std::string m_statePath;
    std::string m_savedState; // the bytes the state file holds
    std::deque<Call> m_calls;
    std::map<std::string, uint64_t> m_callCounts;
};

/* Reads the layout file under root into the simulator and starts the control socket there, whose
 * thread runs qjiosim::execute for every line; problems go to standard error. */
void startOutOfProcessControl(Simulator &sim, const std::string &root);

/* The longest bus search: transactions from its start to its end. */
constexpr int kSearchTransactions = 3;
/* Modules that may wait on the bus for an address. */
constexpr size_t kMaxWaitingModules = 64;

/* The hardware as the state file holds it: the base-unit counts it was made for, every unit, the
 * base unit's extras, the buses, a running bus search and the modules waiting for an address. */
struct HardwareState
{
    Image image;
    int searchLeft = 0;
    std::vector<uint8_t> unaddressed;
};
std::string encodeState(const Layout &layout, const HardwareState &state);
/* False, with the reason, for bytes that are not a state of a base unit of this layout. */
bool decodeState(const std::string &bytes, const Layout &layout, HardwareState *state, std::string *why);
/* The whole file, at most 1 MiB; false when it cannot be read. */
bool readStateFile(const std::string &path, std::string *bytes);
/* Replaces the file at once; false when it cannot be written. */
bool writeStateFile(const std::string &path, const std::string &bytes);

/* One line of the layout file into layout: a base-unit count ("switch-channels N",
 * "transistor-outputs N", "digital-inputs N", "analog-inputs N", "analog-outputs N") or
 * "module SLOT NAME". False for anything else. */
bool parseLayoutLine(const std::string &line, Layout *layout);

} // namespace qjiosim

#endif // QJ_IO_SIM_P_H
