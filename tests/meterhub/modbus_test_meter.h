/*
 * Describes one test meter in three forms that have to agree: a JSON register template, the tables
 * the test server loads for it, and the datapoints a full read is expected to give, in template
 * order. The template's AddressBase of 40001 maps template register R to protocol address R −
 * 40001. So register 40001 is entry 0 of the "hr:0=" list, and input register 40101 is entry 100,
 * the start of the "ir:100=" list. A change to one of the three tables therefore needs the
 * matching change in the others. Datapoint compares whole entries, and PrintTo makes failed
 * comparisons readable.
 */
#ifndef MODBUS_TEST_METER_H
#define MODBUS_TEST_METER_H

/*
 * The Modbus meter of the tests: a register template with every format the templates allow, the
 * tables that modbus_test_server serves for it (unit 17 in the tests), and the datapoints that a
 * read of all its registers gives, in template order.
 */

#include <ostream>
#include <string>
#include <vector>

namespace mhtest {

/* Holding registers 40001.. (protocol address 0..) in two groups, input registers, coils and
 * discrete inputs: every format the templates allow. */
inline const char *const kMeterTemplate =
    R"({"device": {"Address": 17, "AddressBase": 40001, "Type": "Demo meter",
  "TX": [{"function": 3, "start": 40001, "length": 23},
         {"function": 3, "start": 40024, "length": 27},
         {"function": 4, "start": 40101, "length": 2},
         {"function": 1, "start": 40201, "length": 8},
         {"function": 2, "start": 40301, "length": 16},
         {"function": 3, "start": 49001, "length": 1},
         {"function": 3, "start": 40900, "length": 1}],
  "RX": [
    {"register": 40001, "format": "UINT16 HL", "unit": "Wh", "description": "u16", "select": "1"},
    {"register": 40002, "format": "INT16 HL", "unit": "W", "description": "i16", "select": "1"},
    {"register": 40003, "format": "UINT16 LH", "unit": "", "description": "u16 lh", "select": "1"},
    {"register": 40004, "format": "UINT32 HL", "unit": "Wh", "description": "u32", "select": "1"},
    {"register": 40006, "format": "INT32 LH", "unit": "W", "description": "i32 lh", "select": "1"},
    {"register": 40008, "format": "UINT48 HL", "unit": "", "description": "u48", "select": "1"},
    {"register": 40011, "format": "INT64 HL", "unit": "", "description": "i64", "select": "1"},
    {"register": 40015, "format": "FLOAT32 HL", "unit": "V", "description": "f32", "select": "1"},
    {"register": 40017, "format": "FLOAT64 HL", "unit": "A", "description": "f64", "select": "1"},
    {"register": 40021, "format": "HEX16 HL", "unit": "", "description": "hex16", "select": "1"},
    {"register": 40022, "format": "HEX32 LH", "unit": "", "description": "hex32", "select": "1"},
    {"register": 40024, "format": "MOD10 32 I", "unit": "kWh", "description": "mod10 32", "select": "1"},
    {"register": 40026, "format": "MOD10 48 I", "unit": "kWh", "description": "mod10 48", "select": "1"},
    {"register": 40029, "format": "MOD10 64 I", "unit": "kWh", "description": "mod10 64", "select": "1"},
    {"register": 40033, "format": "UINT32 B1032", "unit": "", "description": "u32 swapped", "select": "1"},
    {"register": 40035, "format": "FLOAT32 B1032", "unit": "Hz", "description": "f32 swapped", "select": "1"},
    {"register": 40037, "format": "UINT8", "unit": "", "description": "u8", "select": "1"},
    {"register": 40038, "format": "INT8", "unit": "", "description": "i8", "select": "1"},
    {"register": 40039, "format": "HEX8", "unit": "", "description": "hex8", "select": "1"},
    {"register": 40040, "format": "UINT64 LH", "unit": "", "description": "u64 lh", "select": "1"},
    {"register": 40044, "format": "INT48 HL", "unit": "", "description": "i48", "select": "1"},
    {"register": 40047, "format": "HEX64 HL", "unit": "", "description": "hex64", "select": "1"},
    {"register": 40101, "format": "UINT16 HL", "unit": "", "description": "input", "select": "1"},
    {"register": 40102, "format": "INT16 HL", "unit": "", "description": "input signed", "select": "1"},
    {"register": 40201, "format": "UINT8", "unit": "", "description": "coils", "select": "1"},
    {"register": 40301, "format": "UINT16 LH", "unit": "", "description": "inputs", "select": "1"},
    {"register": 49001, "format": "UINT16 HL", "unit": "", "description": "unmapped", "select": "1"}],
  "LC": [{"function": 3, "start": 0, "length": 1}]}})";

/* The server's tables for kMeterTemplate (protocol addresses). */
inline const std::vector<std::string> kServerData = {
    "hr:0=0x1234,0xFFFE,0x1234,0x0001,0x86A0,0x6079,0xFEFF,0x0001,0x0000,0x0000,"
    "0xFFFF,0xFEE0,0x8E04,0xFB35,0x4120,0x0000,0x4093,0x4A00,0x0000,0x0000,"
    "0x1234,0x1234,0x5678,0x0007,0x0002,0x0001,0x0002,0x0003,0x0001,0x0000,0x0000,0x0005,"
    "0x5678,0x1234,0x0000,0x4120,0x00AB,0x00FF,0x007F,0x0100,0x0000,0x0000,0x0000,"
    "0xFFFF,0xFFFF,0xFFFF,0x0123,0x4567,0x89AB,0xCDEF",
    "ir:100=7,0x8000",
    "co:200=1,0,1,1,0,0,0,0",
    "di:300=1,0,0,0,0,0,0,0,1,0,0,0,0,0,0,0",
};

// One datapoint as a read reports it. The register is numbered as the template numbers it, with
// AddressBase included, not as a protocol address.
struct Datapoint
{
    int registerNumber;
    // Compared as text, so formatting counts: floats carry six decimals ("10.000000"), and HEX
    // formats print an 0x prefix with upper-case digits.
    std::string value;
    std::string unit;
    std::string description;

    // Compares all four fields, so EXPECT_EQ can compare whole vectors of datapoints; the order of
    // entries in a vector still has to match.
    bool operator==(const Datapoint &other) const
    {
        // A unit or description that differs from the template fails the comparison just as a
        // wrong value does.
        return registerNumber == other.registerNumber && value == other.value && unit == other.unit &&
               description == other.description;
    }
};

// gtest finds this through argument-dependent lookup in namespace mhtest. A failing comparison
// then shows {register, "value", "unit", "description"} instead of raw object bytes.
inline void PrintTo(const Datapoint &d, std::ostream *out)
{
    *out << "{" << d.registerNumber << ", \"" << d.value << "\", \"" << d.unit << "\", \"" << d.description
         << "\"}";
}

// Expected result of reading every template register, in template order. For example, 40001
// (UINT16 HL) reads hr entry 0 = 0x1234 = 4660, and 40102 (INT16 HL) reads ir entry 101 = 0x8000 =
// -32768. The template also has register 49001, but no entry here, so a full read is expected to
// produce no datapoint for it.
inline const std::vector<Datapoint> kMeterValues = {
    {40001, "4660", "Wh", "u16"},
    {40002, "-2", "W", "i16"},
    {40003, "13330", "", "u16 lh"},
    {40004, "100000", "Wh", "u32"},
    {40006, "-100000", "W", "i32 lh"},
    {40008, "4294967296", "", "u48"},
    {40011, "-1234567890123", "", "i64"},
    {40015, "10.000000", "V", "f32"},
    {40017, "1234.500000", "A", "f64"},
    {40021, "0x3412", "", "hex16"},
    {40022, "0x12345678", "", "hex32"},
    {40024, "20007", "kWh", "mod10 32"},
    {40026, "300020001", "kWh", "mod10 48"},
    {40029, "5000000000001", "kWh", "mod10 64"},
    {40033, "305419896", "", "u32 swapped"},
    {40035, "10.000000", "Hz", "f32 swapped"},
    {40037, "171", "", "u8"},
    {40038, "-1", "", "i8"},
    {40039, "0x7F", "", "hex8"},
    {40040, "1", "", "u64 lh"},
    {40044, "-1", "", "i48"},
    {40047, "0xEFCDAB8967452301", "", "hex64"},
    {40101, "7", "", "input"},
    {40102, "-32768", "", "input signed"},
    {40201, "13", "", "coils"},
    {40301, "257", "", "inputs"},
};

} // namespace mhtest

#endif // MODBUS_TEST_METER_H
