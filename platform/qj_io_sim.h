#ifndef QJ_IO_SIM_H
#define QJ_IO_SIM_H

/*
 * Control of the simulated libqj-io-api, for tests and the demo. The simulator plays the I/O
 * hardware behind the library: inputs set here and outputs read here are the hardware's. The
 * program sees an input after its next transaction of that group (zova_IoTransaction brings the
 * base unit's image too), and an output it writes reaches the hardware at that transaction, as on
 * the device.
 *
 * Outputs drive what the program wrote, except that an output in manual mode keeps the state set
 * by hand (it takes the state it drove when it entered manual mode) and a shorted output drives
 * nothing; the program reads back what the outputs drive.
 *
 * Out of process: when ZOVA_ROOT is set, the library's first call reads the layout file
 * $ZOVA_ROOT/etc/qj-io-api/device.layout and serves execute() on the UNIX socket
 * $ZOVA_ROOT/var/run/qj-io-api.sock, one command line in, one answer line out. The layout file
 * holds one item per line, "#" starting a comment: "switch-channels N", "transistor-outputs N",
 * "digital-inputs N", "analog-inputs N", "analog-outputs N" (the base unit; missing ones keep the
 * defaults of Layout) and "module SLOT NAME". Without ZOVA_ROOT the library runs the default
 * layout and takes no commands.
 *
 * The hardware outlives the program as on the device: in a root it is kept in the state file
 * $ZOVA_ROOT/var/run/qj-io-api.state, written whenever it changes (inputs, outputs, manual modes,
 * pulse counts, modules and their addresses, Modbus settings, a running bus search). The next
 * program started in the root takes the hardware from that file when it was made for the same base
 * unit, so the layout's modules count only at the first start; removing the file powers the
 * hardware up anew. The driver behaviours below are not kept.
 *
 * Every function here may be called from any thread.
 */

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qjiosim {

/* The hardware: base-unit counts and the modules in their slots (1 to 6) by product name. */
struct Layout
{
    int switchChannels = 8; // 4: four relays; 8: six relays and two triacs
    int transistorOutputs = 4;
    int digitalInputs = 8;
    int analogInputs = 4;
    int analogOutputs = 3;
    std::map<int, std::string> modules;
};

/* Largest counts a layout may give: the widths of the library's words. */
constexpr int kMaxSwitchChannels = 8;
constexpr int kMaxTransistorOutputs = 8;
constexpr int kMaxDigitalInputs = 16;
constexpr int kMaxAnalogInputs = 16;
constexpr int kMaxAnalogOutputs = 8;

/* Starts the hardware anew with this layout, all inputs and outputs 0, modules in order, driver
 * ready and answering, call log empty; the hardware is no longer kept in a state file. False (and
 * nothing changed) for a count out of range or an unknown module. */
bool reset(const Layout &layout);

/* Inputs of the hardware. Channels count from 0 within their slot; bit is a bit of the slot's DO
 * word (slot 0: switches 0 to 7, transistor outputs 8 to 15). False when the slot has no such
 * input or output. */
bool setDigitalInput(int slot, int channel, bool on);
bool setPulseCount(int slot, int channel, uint64_t count);
bool setAnalogInput(int slot, int channel, float reading);
bool setOutputShorted(int slot, int bit, bool on);
bool setAnalogOutputShorted(int channel, bool on);
/* The manual (hand) state of an output, as its switch on the device front sets it. */
bool setOutputHand(int slot, int bit, bool on);
bool setAnalogOutputHand(int channel, bool on);
void setMbusStatus(uint8_t status);
void setKeys(uint8_t ioKeys, uint8_t relKeys);
void setModbusErrors(int bus, uint32_t timeouts, uint32_t crcErrors);

/* The state a DO bit or base-unit analog output of an output in manual mode drives, as set by
 * hand; false for an output the slot lacks or one not in manual mode. */
bool setOutputHandValue(int slot, int bit, bool on);
bool setAnalogOutputHandValue(int channel, int16_t raw);

/* Behaviour of the driver: not ready for the next probes status reads; hand-enable bits that the
 * program clears read as set for that many further base transactions (-1: for ever); a calibration
 * step runs for busyTransactions base transactions, or is not taken at all. */
void setDriverNotReady(int probes);
void setHandEnableRelease(int transactions);
void setCalibration(int busyTransactions, bool refuseSteps);
/* A driver that stops answering: transactions exchange nothing (the program reads what it read
 * last, its writes wait), its status reads not ready and the bus commands do nothing, until it
 * answers again. */
void setDriverAnswering(bool answering);
/* A held bus search keeps running until it is released; it then ends as it would have. */
void holdBusSearch(bool hold);

/* Outputs of the hardware; 0 for a slot or channel that does not exist. */
uint16_t doWord(int slot);
uint16_t doHandWord(int slot);
uint16_t doHandEnableWord(int slot);
int16_t aoValue(int slot, int channel);
int16_t aoDefault(int slot, int channel);
uint8_t aoHandWord(int slot);
uint8_t aoHandEnableWord(int slot);
uint16_t ioLeds();
uint16_t relLeds();
uint8_t aiSensor(int slot, int channel);
uint64_t pulseCount(int slot, int channel);
/* A writable register of a measuring module: bits 16 (registers 1 to 6) or 32 (registers 1, 2). */
uint32_t moduleRegister(int slot, int bits, int reg);

/* Modules: plugged with an address, or attached without one (the next bus search gives it the
 * lowest free slot). False for an unknown product name, a slot outside 1 to 6 or a taken slot, or
 * 64 modules waiting already. Unplugging empties the slot at once, running program or not. */
bool plugModule(int slot, const std::string &productName);
bool attachModule(const std::string &productName);
void unplugModule(int slot);
/* Status code 2 (in error) or 0 for the module in slot; false when the slot holds none. */
bool setModuleError(int slot, bool inError);

/* The library calls of the calling thread, oldest first, as "name(arg,arg)"; the last 10000 are
 * kept. callCount counts the calls of a function from every thread since the last reset. */
std::vector<std::string> calls();
void clearCalls();
uint64_t callCount(const std::string &function);

/* One command line of the control language; returns the answer line ("ok", a value, or "err " and
 * the reason). The commands:
 *   set di SLOT CH 0|1       set count SLOT CH N      set ai SLOT CH READING
 *   set shorted SLOT BIT 0|1 set aoshorted CH 0|1     set mbus STATUS    set keys IOMASK RELMASK
 *   set hand SLOT BIT 0|1    set aohand CH 0|1        (manual mode on or off)
 *   set handvalue SLOT BIT 0|1                        set aohandvalue CH RAW  (state set by hand)
 *   get do SLOT BIT          get hand SLOT BIT        get ao SLOT CH     get sensor SLOT CH
 *   get count SLOT CH        get leds io|rel
 *   plug SLOT NAME           attach NAME              unplug SLOT        error SLOT 0|1
 *   driver stop|start        search hold|release      calls FUNCTION
 */
std::string execute(const std::string &command);

} // namespace qjiosim

#endif // QJ_IO_SIM_H
