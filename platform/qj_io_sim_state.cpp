/*
 * The state file of the simulated hardware: every field of every unit, the base unit's extras, the
 * buses, a running bus search and the modules waiting for an address, as fixed-width values in the
 * byte order of the machine, behind a header naming the format and the base unit it belongs to. The
 * file is the simulator's own memory of the hardware, read back by the same build on the same
 * machine; a file of another format or base unit, or one that does not describe hardware the
 * simulator can have, is not used.
 */

#include "qj_io_sim_p.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include <fcntl.h>
#include <unistd.h>

namespace qjiosim {

namespace {

constexpr char kMagic[] = "QJIOHW\n";
constexpr uint32_t kFormat = 1;
constexpr size_t kMaxFileBytes = 1 << 20;

/* Appends each value's bytes. */
class Writer
{
public:
    template <typename T>
    void operator()(const T &value)
    {
        static_assert(std::is_arithmetic<T>::value, "plain numbers only");
        bytes.append(reinterpret_cast<const char *>(&value), sizeof value);
    }
    template <typename T, size_t N>
    void operator()(const T (&items)[N])
    {
        for (const T &item : items)
            (*this)(item);
    }
    void operator()(const std::string &text, size_t) { sized(text); }
    template <typename T>
    void operator()(const std::vector<T> &items, size_t)
    {
        sized(items);
    }

    std::string bytes;

private:
    template <typename Items>
    void sized(const Items &items)
    {
        (*this)(uint32_t(items.size()));
        for (const auto &item : items)
            (*this)(item);
    }
};

/* Takes each value's bytes; any shortfall or a count above its bound spoils the whole read. */
class Reader
{
public:
    explicit Reader(const std::string &bytes) : m_bytes(bytes) {}

    template <typename T>
    void operator()(T &value)
    {
        static_assert(std::is_arithmetic<T>::value, "plain numbers only");
        if (!fits(sizeof value)) {
            value = T();
            return;
        }
        memcpy(&value, m_bytes.data() + m_position, sizeof value);
        m_position += sizeof value;
    }
    template <typename T, size_t N>
    void operator()(T (&items)[N])
    {
        for (T &item : items)
            (*this)(item);
    }
    void operator()(std::string &text, size_t max) { sized(text, max); }
    template <typename T>
    void operator()(std::vector<T> &items, size_t max)
    {
        sized(items, max);
    }

    bool complete() const { return m_ok && m_position == m_bytes.size(); }

private:
    bool fits(size_t size)
    {
        m_ok = m_ok && size <= m_bytes.size() - m_position;
        return m_ok;
    }
    template <typename Items>
    void sized(Items &items, size_t max)
    {
        uint32_t count = 0;
        (*this)(count);
        if (count > max) {
            m_ok = false;
            return;
        }
        items.resize(count);
        for (auto &item : items)
            (*this)(item);
    }

    const std::string &m_bytes;
    size_t m_position = 0;
    bool m_ok = true;
};

/* One list of the fields for both directions; U is Unit or const Unit. */
template <typename Io, typename U>
void visitUnit(Io &io, U &u)
{
    io(u.type);
    io(u.status);
    io(u.diCount);
    io(u.doMask);
    io(u.aiCount);
    io(u.aoCount);
    io(u.diValue);
    io(u.diCounter);
    io(u.doValue);
    io(u.doHandValue);
    io(u.doHand);
    io(u.doHandEnable);
    io(u.doShorted);
    io(u.aoValue);
    io(u.aoDefault);
    io(u.aoHandValue);
    io(u.aoHand);
    io(u.aoHandEnable);
    io(u.aoShorted);
    io(u.aiReading);
    io(u.aiSensor);
    io(u.floats);
    io(u.doubles);
    io(u.read16);
    io(u.rw16);
    io(u.rw32);
    io(u.details);
}

template <typename Io, typename S>
void visitState(Io &io, S &state)
{
    for (auto &unit : state.image.units)
        visitUnit(io, unit);
    auto &base = state.image.base;
    io(base.mbusStatus);
    io(base.ioKeys);
    io(base.relKeys);
    io(base.ioLeds);
    io(base.relLeds);
    io(base.adjustStep);
    io(base.adjustStatus);
    io(base.sensorUnits, size_t(QJZOVA_SENSOR_UNITS_MAX_BYTES));
    io(base.sensorSelect);
    io(base.sensorTable, size_t(2 * kMaxCurvePoints));
    for (auto &bus : state.image.buses) {
        io(bus.baud);
        io(bus.parity);
        io(bus.retries);
        io(bus.timeout);
        io(bus.timeoutErrors);
        io(bus.crcErrors);
    }
    io(state.image.busSearch);
    io(state.searchLeft);
    io(state.unaddressed, kMaxWaitingModules);
}

template <typename Io, typename L>
void visitHeader(Io &io, uint32_t &format, L &layout)
{
    io(format);
    io(layout.switchChannels);
    io(layout.transistorOutputs);
    io(layout.digitalInputs);
    io(layout.analogInputs);
    io(layout.analogOutputs);
}

/* The counts a unit has: those of its module type, or of the base unit. */
bool sameShape(const Unit &unit, const Unit &shape)
{
    return unit.type == shape.type && unit.diCount == shape.diCount && unit.doMask == shape.doMask &&
           unit.aiCount == shape.aiCount && unit.aoCount == shape.aoCount;
}

/* Why the decoded hardware is not one this simulator can have; empty when it is. */
std::string implausible(const Layout &layout, const HardwareState &state)
{
    if (!sameShape(state.image.units[0], baseUnitOf(layout)))
        return "the base unit differs";
    for (int slot = 1; slot < kSlotCount; ++slot) {
        const Unit &unit = state.image.units[slot];
        const ModuleType *type = moduleTypeByCode(unit.type);
        if (unit.type != 0 && !type)
            return "unknown module type in slot " + std::to_string(slot);
        if (!sameShape(unit, type ? moduleUnitOf(*type) : Unit()))
            return "module in slot " + std::to_string(slot) + " has the wrong counts";
    }
    for (uint8_t code : state.unaddressed) {
        if (!moduleTypeByCode(code))
            return "unknown module type waiting for an address";
    }
    if (state.image.base.sensorTable.size() % 2 != 0)
        return "odd sensor table";
    if (state.image.busSearch < 0 || state.image.busSearch > 1 || state.searchLeft < 0 ||
        state.searchLeft > kSearchTransactions)
        return "bad bus search";
    return std::string();
}

} // namespace

std::string encodeState(const Layout &layout, const HardwareState &state)
{
    Writer writer;
    writer.bytes.assign(kMagic, sizeof kMagic - 1);
    uint32_t format = kFormat;
    visitHeader(writer, format, layout);
    visitState(writer, state);
    return writer.bytes;
}

bool decodeState(const std::string &bytes, const Layout &layout, HardwareState *state, std::string *why)
{
    if (bytes.compare(0, sizeof kMagic - 1, kMagic) != 0) {
        *why = "not a state file";
        return false;
    }
    const std::string body = bytes.substr(sizeof kMagic - 1);
    Reader reader(body);
    uint32_t format = 0;
    Layout made;
    visitHeader(reader, format, made);
    if (format != kFormat) {
        *why = "another format";
        return false;
    }
    if (made.switchChannels != layout.switchChannels || made.transistorOutputs != layout.transistorOutputs ||
        made.digitalInputs != layout.digitalInputs || made.analogInputs != layout.analogInputs ||
        made.analogOutputs != layout.analogOutputs) {
        *why = "made for another base unit";
        return false;
    }
    HardwareState decoded;
    visitState(reader, decoded);
    if (!reader.complete()) {
        *why = "damaged";
        return false;
    }
    *why = implausible(layout, decoded);
    if (!why->empty())
        return false;
    *state = std::move(decoded);
    return true;
}

bool readStateFile(const std::string &path, std::string *bytes)
{
    FILE *in = fopen(path.c_str(), "rb");
    if (!in)
        return false;
    char chunk[4096];
    bytes->clear();
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, in)) > 0 && bytes->size() <= kMaxFileBytes;)
        bytes->append(chunk, n);
    const bool read = !ferror(in) && bytes->size() <= kMaxFileBytes;
    fclose(in);
    return read;
}

/* Through a new file renamed over the old one, so that a program killed meanwhile leaves either. */
bool writeStateFile(const std::string &path, const std::string &bytes)
{
    const std::string fresh = path + ".new";
    const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += size_t(n);
    }
    const bool closed = close(fd) == 0;
    if (written != bytes.size() || !closed || rename(fresh.c_str(), path.c_str()) != 0) {
        unlink(fresh.c_str());
        return false;
    }
    return true;
}

} // namespace qjiosim
