#ifndef QJ_IO_API_H
#define QJ_IO_API_H

/*
 * libqj-io-api: the device's I/O API, as zova2Server calls it.
 *
 * Four families by prefix: QJzova for the base unit, zova for the combined I/O model of the base
 * unit (slot 0) and the extension modules (slots 1 to 6), ExtMod for the extension-module bus and
 * Modbus for the serial Modbus buses. The library keeps an image of the I/O per group and exchanges
 * it with the I/O driver only at a transaction: QJzova_IoTransaction for the QJzova functions,
 * zova_IoTransaction for the other three families. A value written is handed to the driver at the
 * next transaction of its group; a value read is the one the last transaction of its group brought.
 * zova_IoTransaction exchanges the whole I/O model, the base unit included: it also brings the
 * image that the QJzova reads see (the polling thread relies on it), while writes of the QJzova
 * functions still wait for QJzova_IoTransaction.
 * The module-bus commands ExtModSet_BusSearch and ExtModSet_BusDelete act at once.
 *
 * Bitmask words: bit n is channel n. In the DO words of slot 0 bits 0 to 7 are the switch outputs
 * (relays and triacs) and bits 8 to 15 the transistor outputs. Setters of a word take the mask of
 * the bits to change and the new bits; other bits keep their state. Analog outputs take raw signed
 * 16-bit values, 32767 standing for 10.24.
 *
 * Every function may be called from any thread. None reports an error: out-of-range channels,
 * slots and buses read as 0 and are ignored when written.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Transactions and driver state. The results of the transactions carry nothing. */
int QJzova_IoTransaction(void);
int zova_IoTransaction(void);
/* 0 once the I/O driver is ready. */
int QJzovaGet_DriverStatus(void);

/* Base unit: point counts. QJzovaCount_Rel is the number of switch channels: 4 for four relays, 8
 * for six relays and two triacs. */
int QJzovaCount_Rel(void);
int QJzovaCount_Do(void);
int QJzovaCount_Di(void);
int QJzovaCount_Ai(void);
int QJzovaCount_Ao(void);

/* Base unit: digital inputs and their 64-bit pulse counters. */
uint16_t QJzovaGet_DiValue(void);
uint64_t QJzovaGet_DiCounter64(uint8_t channel);
void QJzovaSet_DiCounter64(uint8_t channel, uint64_t count);

/* Base unit: switch outputs (relays and triacs): state, manual (hand) state, hand-enable state. */
uint16_t QJzovaGet_RelValueOut(void);
uint16_t QJzovaGet_RelHandIn(void);
uint16_t QJzovaGet_RelHandEnableIn(void);
void QJzovaSet_RelHand(uint16_t mask, uint16_t bits);
void QJzovaSet_RelHandEnable(uint16_t mask, uint16_t bits);

/* Base unit: transistor outputs, bit = channel of the transistor output. */
uint16_t QJzovaGet_DoValueOut(void);
uint16_t QJzovaGet_DoHandIn(void);
uint16_t QJzovaGet_DoHandEnableIn(void);
uint16_t QJzovaGet_DoShorted(void);
void QJzovaSet_DoHand(uint16_t mask, uint16_t bits);
void QJzovaSet_DoHandEnable(uint16_t mask, uint16_t bits);

/* Base unit: analog outputs (8-bit words) and analog inputs (the reading before interpolation). */
uint8_t QJzovaGet_AoShorted(void);
uint8_t QJzovaGet_AoHandEnableIn(void);
void QJzovaSet_AoHand(uint16_t mask, uint16_t bits);
void QJzovaSet_AoHandEnable(uint16_t mask, uint16_t bits);
float QJzovaGet_AiValue(uint8_t channel);

/* Base unit: M-Bus status (bit 0 active, bit 1 shorted), keys and the manual-mode LEDs. */
uint8_t QJzovaGet_MbusStatus(void);
uint8_t QJzovaGet_IoKeys(void);
uint8_t QJzovaGet_RelKeys(void);
void QJzovaSet_IoLeds(uint16_t mask, uint16_t bits);
void QJzovaSet_RelLeds(uint16_t mask, uint16_t bits);

/* Base unit: analog-input calibration. The status is 2 while a step runs. */
void QJzovaSet_AiAdjustStep(uint8_t step);
uint8_t QJzovaGet_AiAdjustStep(void);
int QJzovaGet_AiAdjustStatus(void);

/* Base unit: versions of the I/O boards 0 and 1. */
uint16_t QJzovaGet_VerBootload(uint8_t board);
uint16_t QJzovaGet_VerHardware(uint8_t board);
uint16_t QJzovaGet_VerSoftware(uint8_t board);

/* Base unit: the user-defined sensor curve: units text (UTF-8; null when none), the selected sensor
 * and a table of length points of two values each (index 0 to 2 * length - 1). The text returned
 * stays valid until the calling thread calls the function again. The library holds at most
 * QJZOVA_SENSOR_TABLE_MAX_POINTS points (a longer length is ignored) and the first
 * QJZOVA_SENSOR_UNITS_MAX_BYTES bytes of a units text. */
#define QJZOVA_SENSOR_TABLE_MAX_POINTS 64
#define QJZOVA_SENSOR_UNITS_MAX_BYTES 31
const char *QJzovaGet_SensorUnitsString(void);
int QJzovaGet_SensorSelect(void);
int16_t QJzovaGet_SensorTableLength(void);
float QJzovaGet_SensorTable(uint16_t index);
void QJzovaSet_SensorUnitsString(const char *units);
void QJzovaSet_SensorSelect(unsigned int sensor);
void QJzovaSet_SensorTableLength(uint16_t points);
void QJzovaSet_SensorTable(uint16_t index, float value);

/* Combined model, by slot: digital inputs and pulse counters. */
uint16_t zovaGet_DiValue(uint8_t slot);
uint64_t zovaGet_DiCounter64(uint8_t slot, uint8_t channel);
void zovaSet_DiCounter64(uint8_t slot, uint8_t channel, uint64_t count);

/* Combined model: digital outputs (DO word layout above). */
uint16_t zovaGet_DoValueIn(uint8_t slot);
uint16_t zovaGet_DoHandIn(uint8_t slot);
uint16_t zovaGet_DoShorted(uint8_t slot);
void zovaSet_DoValue(uint8_t slot, uint16_t mask, uint16_t bits);

/* Combined model: analog outputs (raw values) and their manual-mode word. */
int16_t zovaGet_AoValueIn(uint8_t slot, uint8_t channel);
uint8_t zovaGet_AoHandIn(uint8_t slot);
void zovaSet_AoValue(uint8_t slot, uint8_t channel, int16_t raw);
void zovaSet_AoDefault(uint8_t slot, uint8_t channel, int16_t raw);

/* Combined model: analog inputs and their sensor ids. zovaSensor_Interpolation turns a reading into
 * the value of that sensor; the PL5 pair converts between the web interface's sensor state and the
 * sensor id of a TQ-PL5 module. */
float zovaGet_AiValue(uint8_t slot, uint8_t channel);
uint8_t zovaGet_AiSensor(uint8_t slot, uint8_t channel);
void zovaSet_AiSensor(uint8_t slot, uint8_t channel, uint8_t sensor);
float zovaSensor_Interpolation(uint8_t sensor, float reading);
uint8_t zovaSensor_StateToSensor_PL5(uint8_t state);
uint8_t zovaSensor_SensorToState_PL5(uint8_t sensor);

/* Combined model: status code of a slot's unit (2: module in error) and the writable registers of
 * the measuring modules (16-bit registers 1 to 6, 32-bit registers 1 and 2). */
int zovaGet_StatusCode(uint8_t slot, uint8_t unit);
void zovaSet_Set16BitValue(uint8_t slot, uint8_t reg, uint16_t value);
void zovaSet_Set32BitValue(uint8_t slot, uint8_t reg, uint32_t value);

/* Extension-module bus: the module type in a slot (0: none), the product name and point counts of
 * a type (the name is a static UTF-8 text or null), the datapoints of measuring modules, the bus
 * search (ExtModGet_BusSearch is not 0 while it runs) and the removal of a module by address. */
uint8_t ExtModGet_DeviceType(uint8_t slot);
const char *ExtModGet_ProductName(uint8_t type);
uint8_t ExtModCount_Di(uint8_t type);
uint8_t ExtModCount_Do(uint8_t type);
uint8_t ExtModCount_Ai_Functional(uint8_t type);
uint8_t ExtModCount_Ao(uint8_t type);
float ExtModGet_FloatValue(uint8_t slot, uint16_t datapoint);
double ExtModGet_DoubleValue(uint8_t slot, uint16_t datapoint);
uint16_t ExtModGet_Uint16ReadValue(uint8_t slot, uint16_t datapoint);
uint16_t ExtModGet_Uint16ReadWriteValue(uint8_t slot, uint16_t datapoint);
uint32_t ExtModGet_Uint32ReadWriteValue(uint8_t slot, uint16_t datapoint);
uint64_t ExtModGet_Uint64Value(uint8_t slot, uint16_t datapoint);
void ExtModSet_BusSearch(void);
int ExtModGet_BusSearch(void);
void ExtModSet_BusDelete(uint8_t address);

/* Serial Modbus buses: settings (a setting the bus cannot take is ignored) and error counters. */
void ModbusSet_BusBaudrate(uint8_t bus, uint32_t baud);
void ModbusSet_BusParity(uint8_t bus, uint8_t parity);
void ModbusSet_BusRetries(uint8_t bus, uint8_t retries);
void ModbusSet_BusTimeout(uint8_t bus, uint16_t timeout_ms);
uint32_t ModbusGet_BusBaudrate(uint8_t bus);
uint8_t ModbusGet_BusParity(uint8_t bus);
uint8_t ModbusGet_BusRetries(uint8_t bus);
uint16_t ModbusGet_BusTimeout(uint8_t bus);
uint32_t ModbusGet_BusTimeoutErrors(uint8_t bus);
uint32_t ModbusGet_BusCrcErrors(uint8_t bus);

#ifdef __cplusplus
}
#endif

#endif /* QJ_IO_API_H */
