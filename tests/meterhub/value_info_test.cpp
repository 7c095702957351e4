/*
 * The value information tables: type names and units of the primary, FB and FD tables, US units,
 * phases, combinable VIFEs with their correction factors, scaled unit texts and time words. The
 * FB scales of 0C-0F, 14-17 and 54-57 follow their two-bit exponents, and the primary codes 08-0F,
 * 18-1F and 48-4F carry scaled units like all the others.
 */

#include "mbus_value_info.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One expected lookup result: the code given to both lookups of a table and the exact type name
// and unit text each must produce.
struct TableRow
{
    uint8_t code;
    const char *type;
    const char *unit;
};

using Lookup = void (*)(uint8_t, std::string *);

// Runs every row through the type and unit lookups of one table, so both functions are checked on
// the same codes; the scoped trace puts the code in hex into any failure message.
void checkRows(const TableRow *rows, size_t count, Lookup typeOf, Lookup unitOf)
{
    for (size_t i = 0; i < count; ++i) {
        const TableRow &row = rows[i];
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << static_cast<int>(row.code));
        // Both outputs start as "stale" so that a row expecting "" fails unless the lookup
        // overwrites its output, unknown codes included.
        std::string type = "stale";
        std::string unit = "stale";
        typeOf(row.code, &type);
        unitOf(row.code, &unit);
        EXPECT_EQ(type, row.type);
        EXPECT_EQ(unit, row.unit);
    }
}

TEST(ValueInfoTest, PrimaryTable)
{
    const TableRow rows[] = {
        {0x13, "Volume", "0.001 m3"},
        {0x93, "Volume", "0.001 m3"},
        {0x10, "Volume", "0.000001 m3"},
        {0x17, "Volume", "10 m3"},
        {0x2B, "Power", "W"},
        {0x06, "Energy", "1000 Wh"},
        {0x00, "Energy", "0.001 Wh"},
        {0x36, "Power", "1000000 J/h"},
        {0x40, "Volume Flow ext.", "0.0000001 m3/min"},
        {0x38, "Volume Flow", "0.000001 m3/h"},
        {0x5A, "Flow Temperature", "0.1 °C"},
        {0x5C, "Return Temperature", "0.001 °C"},
        {0x63, "Temperature-Diff.", "K"},
        {0x64, "External Temperature", "0.001 °C"},
        {0x6B, "Pressure", "bar"},
        {0x50, "Mass Flow", "0.001 kg/h"},
        {0x22, "On Time", "hour"},
        {0x27, "Operating Time", "day"},
        {0x70, "Averaging Duration", "second"},
        {0x77, "Actuality Duration", "day"},
        {0x6C, "Time Point", ""},
        {0x6E, "H.C.A.", ""},
        {0x6F, "Unknown", ""},
        {0x78, "Fabrication No", ""},
        {0x79, "Identification", ""},
        {0x7A, "Bus Address", ""},
        {0x7B, "Unknown", ""},
        /* scaled like every other code, so the values are not left unscaled */
        {0x08, "Energy", "J"},
        {0x0B, "Energy", "1000 J"},
        {0x0F, "Energy", "10000000 J"},
        {0x18, "Mass", "0.001 kg"},
        {0x1B, "Mass", "kg"},
        {0x1F, "Mass", "10000 kg"},
        {0x48, "Volume Flow ext.", "0.000000001 m3/s"},
        {0x4F, "Volume Flow ext.", "0.01 m3/s"},
    };
    checkRows(rows, sizeof rows / sizeof rows[0], mbusGetTypePrimaryVif, mbusGetUnitPrimaryVif);
}

// FD table: 0xC8 reads like 0x48. Volts and Ampere factors of 0.1 and above are written with six
// decimals (0x48 gives 0.100000 V, 0x4F gives 1000000.000000 V), smaller ones in full (0x40 gives
// 0.000000001 V). For storage intervals and durations the time word is part of the type name and
// the unit text stays empty.
TEST(ValueInfoTest, FdTable)
{
    const TableRow rows[] = {
        {0x17, "Error Flags", ""},
        {0x48, "Volts", "0.100000 V"},
        {0xC8, "Volts", "0.100000 V"},
        {0x40, "Volts", "0.000000001 V"},
        {0x42, "Volts", "0.0000001 V"},
        {0x43, "Volts", "0.000001 V"},
        {0x4F, "Volts", "1000000.000000 V"},
        {0x50, "Ampere", "0.000000000001 A"},
        {0x56, "Ampere", "0.000001 A"},
        {0x5F, "Ampere", "1000.000000 A"},
        {0x71, "Reception Level", "dBm"},
        {0x00, "Credit in EURO", "0.001000"},
        {0x03, "Credit in EURO", "1.000000"},
        {0x07, "Debit in EURO", "1.000000"},
        {0x1C, "Baudrate", "Baud"},
        {0x1D, "Response Delay Time", "BitTimes"},
        {0x74, "Remaining Battery Life", "days"},
        {0x24, "Storage Interval in second", ""},
        {0x27, "Storage Interval in day", ""},
        {0x2E, "Duration since last readout hour", ""},
        {0x6A, "Duration since last cumulation month", ""},
        {0x6F, "Operating time battery year", ""},
        {0x3A, "dimensionless / no VIF", ""},
        {0x76, "Data Container for manufacturer-specific protocol", ""},
        {0x23, "Unknown", ""},
        {0x77, "Unknown", ""},
    };
    checkRows(rows, sizeof rows / sizeof rows[0], mbusGetTypeVifFD, mbusGetUnitVifFD);
}

TEST(ValueInfoTest, FbTable)
{
    const TableRow rows[] = {
        {0x1A, "Relative Humidity", "0.1 %"},
        {0x1B, "Relative Humidity", "1.0 %"},
        {0x10, "Volume", " 100 m3"},
        {0x11, "Volume", "1000 m3"},
        {0x2A, "Phase U-U", "0.1°"},
        {0x2B, "Phase U-I", "0.1°"},
        {0x00, "Energy", "0.1 MWh"},
        {0x01, "Energy", "1.0 MWh"},
        {0x02, "Reactive Energy", "1.0 kVARh"},
        {0x03, "Reactive Energy", "10.0 kVARh"},
        {0x05, "Apparent Energy", "10.0 kVAh"},
        {0x06, "Unknown", ""},
        {0x09, "Energy", "1.0 GJ"},
        {0x18, "Mass", " 100 t"},
        {0x20, "Volume", "feet3"},
        {0x23, "Volume", "american gallon"},
        {0x24, "Volume Flow", "0.001 american gallon/min"},
        {0x26, "Volume Flow", "american gallon/h"},
        {0x27, "Unknown", ""},
        {0x28, "Power", "0.1 MW"},
        {0x2C, "Frequency", "0.001 Hz"},
        {0x2F, "Frequency", "1.000 Hz"},
        {0x30, "Power", "0.1 GJ/h"},
        {0x40, "Unknown", ""},
        {0x58, "Flow Temperature", "0.001 °F"},
        {0x5F, "Return Temperature", "1.000 °F"},
        {0x62, "Temperature-Diff.", "0.100 °F"},
        {0x67, "External Temperature", "1.000 °F"},
        {0x68, "Unknown", ""},
        {0x70, "Cold/Warm Temp.-Limit", "0.001 °F"},
        {0x74, "Cold/Warm Temp.-Limit", "0.001 °C"},
        {0x78, "Cumul. count max. power", "0.001 W"},
        {0x7F, "Cumul. count max. power", "10000.000 W"},
        /* two-bit exponents */
        {0x0C, "Energy", "0.1 MCal"},
        {0x0D, "Energy", "1.0 MCal"},
        {0x0E, "Energy", "10.0 MCal"},
        {0x0F, "Energy", "100.0 MCal"},
        {0x14, "Reactive Power", "0.001 kVAR"},
        {0x16, "Reactive Power", "0.100 kVAR"},
        {0x17, "Reactive Power", "1.000 kVAR"},
        {0x54, "Apparent Power", "0.001 kVA"},
        {0x57, "Apparent Power", "1.000 kVA"},
    };
    checkRows(rows, sizeof rows / sizeof rows[0], mbusGetTypeVifFB, mbusGetUnitVifFB);
}

// US units follow the primary codes with the top bit ignored (0x93 like 0x13), and codes with no
// US unit, here 0x20 and 0xFD, must clear the "stale" text to "". Phase codes also ignore the top
// bit (0x81 like 0x01), while 0x00, 0x08 and 0x7F are reserved.
TEST(ValueInfoTest, UsUnitsAndPhases)
{
    const struct
    {
        uint8_t vif;
        const char *unit;
    } units[] = {
        {0x13, "0.001 1k USgal"},
        {0x93, "0.001 1k USgal"},
        {0x03, "kBTU"},
        {0x2B, "mBTU/s"},
        {0x40, "0.0000001 10k USgal/min"},
        {0x5B, "°F"},
        {0x63, "°F"},
        {0x74, "0.001 °F"},
        {0x20, ""},
        {0xFD, ""},
    };
    for (const auto &c : units) {
        SCOPED_TRACE(static_cast<int>(c.vif));
        std::string unit = "stale";
        mbusGetUsUnit(c.vif, &unit);
        EXPECT_EQ(unit, c.unit);
    }
    const struct
    {
        uint8_t code;
        const char *text;
    } phases[] = {
        {0x01, "at Phase L1."},
        {0x81, "at Phase L1."},
        {0x03, "at Phase L3."},
        {0x04, "at Neutral (N)."},
        {0x07, "Between Phase L3 and L1."},
        {0x10, "Summation of the absolute +/- value."},
        {0x00, "Reserved."},
        {0x08, "Reserved."},
        {0x7F, "Reserved."},
    };
    for (const auto &c : phases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        std::string text;
        mbusGetPhaseText(c.code, &text);
        EXPECT_EQ(text, c.text);
    }
}

// Only the multiplicative codes write the factor: 0x70 to 0x77 give ten to the power of the low
// three bits less six (0x70 gives 0.000001, 0x74 gives 0.01, 0x77 gives 10) and 0x7D gives 1000.
// The additive codes 0x78 to 0x7B name a constant in the text (0.001 up to 1.0) but leave the
// factor at 1.
TEST(ValueInfoTest, CombinableVifes)
{
    const struct
    {
        uint8_t vife;
        const char *text;
        double factor; /* the factor output afterwards, starting at 1 */
    } cases[] = {
        {0x00, "Data valid.", 1},
        {0x14, "Relative Deviation.", 1},
        {0x1D, "Relative Deviation.", 1},
        {0x15, "No data available (undefinded value).", 1},
        {0x7C, "", 1},
        {0x44, "", 1},
        {0x09, "", 1},
        {0x22, "per hour", 1},
        {0x29, "increment per input pulse on input channel 1", 1},
        {0x2A, "increment per output pulse on output channel 0", 1},
        {0x33, "per Kxl (Kelvin x Liter", 1},
        {0x3D, "Reserved for alternative format", 1},
        {0x4F, "Date (/time) of end of last upper limit exceed", 1},
        {0x52, "Duration of first lower limit exceed [sec...days] hour", 1},
        {0x67, "Duration of last.. day", 1},
        {0x70, "Multiplicative correction factor: 0.000001", 0.000001},
        {0x74, "Multiplicative correction factor: 0.010000", 0.01},
        {0xF4, "Multiplicative correction factor: 0.010000", 0.01},
        {0x77, "Multiplicative correction factor: 10.000000", 10},
        {0x78, "Additive correction constant: 0.001000", 1},
        {0x7B, "Additive correction constant: 1.000000", 1},
        {0x7D, "Multiplicative correction factor: 1000", 1000},
        {0x7E, "future value", 1},
        {0x7F, "Next VIFEs and data of this block are manufacturer specific", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.vife));
        std::string text = "stale";
        // The factor starts at 1, so for every code that does not write it the expected value is
        // that untouched 1.
        double factor = 1.0;
        mbusCodeVIFE(c.vife, &text, &factor);
        EXPECT_EQ(text, c.text);
        EXPECT_DOUBLE_EQ(factor, c.factor);
        // A null factor pointer must give the same text, so the lookup has to work when the caller
        // wants no factor.
        mbusCodeVIFE(c.vife, &text, nullptr);
        EXPECT_EQ(text, c.text) << "without a factor output";
    }
}

// The expected units match the code masked by the second argument, less the third, taken as a
// power of ten: 0x05 & 7 = 5 and 5 - 3 = 2 give "100 Wh"; 0x03 gives 0 and the bare unit; 0x58 & 3
// = 0 and 0 - 3 gives "0.001 °C".
TEST(ValueInfoTest, ScaledUnitsAndTimeWords)
{
    std::string text;
    formatScaledUnit(0x05, 7, 3, "Wh", &text);
    EXPECT_EQ(text, "100 Wh");
    formatScaledUnit(0x03, 7, 3, "Wh", &text);
    EXPECT_EQ(text, "Wh");
    formatScaledUnit(0x00, 7, 3, "Wh", &text);
    EXPECT_EQ(text, "0.001 Wh");
    formatScaledUnit(0x58, 3, 3, "°C", &text);
    EXPECT_EQ(text, "0.001 °C");
    const char *nn[] = {"second", "minute", "hour", "day"};
    const char *pp[] = {"hour", "day", "month", "year"};
    // Codes 4 to 7 are checked as well, and the expectation indexes with code & 3, so they must
    // repeat the words of codes 0 to 3.
    for (int code = 0; code < 8; ++code) {
        EXPECT_STREQ(mbusGetTimeUnitNN(code), nn[code & 3]);
        EXPECT_STREQ(mbusGetTimeUnitPP(code), pp[code & 3]);
    }
}

} // namespace
