/*
 * Checks reFormatValue, which turns the raw bytes of one register value into text according to a
 * template format string and returns a result code. Also checks getNoBitsPerItem, which gives the
 * bit width that a format string names. Each test walks a table of cases under SCOPED_TRACE, so a
 * failure names the format that broke.
 */
#include "mbus_common.h"
#include "mbus_config_p.h"
#include "modbus_value_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One reFormatValue case: the format, the input bytes, the expected return code and the expected
// text. The text is empty in every error case.
struct FormatCase
{
    const char *format;
    std::vector<uint8_t> bytes;
    int result;
    const char *text;
};

TEST(ModbusValueFormatTest, BytesBecomeValueTextsByFormat)
{
    resetSettings();
    const FormatCase cases[] = {
        {"UINT16 HL", {0x12, 0x34}, RET_OK, "4660"},
        {"UINT16 LH", {0x12, 0x34}, RET_OK, "13330"},
        {"INT16 HL", {0xFF, 0xFE}, RET_OK, "-2"},
        {"INT32 HL", {0x80, 0x00, 0x00, 0x00}, RET_OK, "-2147483648"},
        {"UINT32 HL", {0xFF, 0xFF, 0xFF, 0xFF}, RET_OK, "4294967295"},
        {"UINT48 HL", {0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, RET_OK, "1099511627776"},
        {"INT48 LH", {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, RET_OK, "-2"},
        {"UINT64 HL", std::vector<uint8_t>(8, 0xFF), RET_OK, "18446744073709551615"},
        {"INT64 LH", {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, RET_OK, "-2"},
        {"FLOAT32 HL", {0x41, 0x20, 0x00, 0x00}, RET_OK, "10.000000"},
        {"FLOAT64 HL", {0x40, 0x93, 0x4A, 0x00, 0x00, 0x00, 0x00, 0x00}, RET_OK, "1234.500000"},
        {"HEX16 HL", {0x12, 0x34}, RET_OK, "0x3412"},
        {"HEX32 LH", {0x12, 0x34, 0x56, 0x78}, RET_OK, "0x12345678"},
        {"MOD10 32 I", {0x00, 0x07, 0x00, 0x02}, RET_OK, "20007"},
        {"MOD10 64 I", {0xFF, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, RET_OK, "9999"},
        {"UINT32 B2301", {0x11, 0x22, 0x33, 0x44}, RET_OK, "571556915"},
        {"INT32 B3210", {0xFF, 0xFF, 0xFF, 0xFE}, RET_OK, "-2"},
        {"FLOAT32 B1032", {0x00, 0x00, 0x41, 0x20}, RET_OK, "10.000000"},
        {"UINT8", {0x12, 0x34}, RET_OK, "52"},
        {"INT8", {0xFF}, RET_OK, "-1"},
        {"HEX8", {0x7F}, RET_OK, "0x7F"},
        {"UINT16 HL", {0x12, 0x34, 0x56, 0x78}, RET_ERROR_DATALEN_MISMATCH, ""},
        {"UINT16 HL", {0x05}, RET_ERROR_DATALEN_MISMATCH, ""},
        {"UINT32 HL", {0x01, 0x02, 0x03}, RET_ERROR_DATALEN_MISMATCH, ""},
        {"FLOAT32 HL", {0x41, 0x20}, RET_ERROR_DATALEN_MISMATCH, ""},
        {"UINT16", {0x12, 0x34}, RET_ERROR_DATALEN_MISMATCH, ""},
        {"UINT16 B10", {0x12, 0x34}, RET_ERROR_DATALEN_MISMATCH, ""},
        {"UINT32 B4321", {0x11, 0x22, 0x33, 0x44}, RET_ERROR_DATALEN_MISMATCH, ""},
        {"HEX32 B0123", {0x11, 0x22, 0x33, 0x44}, RET_ERROR_INV_ARG, ""},
        {"MOD10 32 I B1032", {0x00, 0x07, 0x00, 0x02}, RET_ERROR_INV_ARG, ""},
        {"FOO", {0x12}, RET_ERROR_INV_ARG, ""},
    };
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(c.format);
        // sizeof text hands reFormatValue the size of the buffer it may write into.
        char text[MODBUS_VALUE_TEXT_SIZE];
        EXPECT_EQ(
            reFormatValue(c.bytes.data(), static_cast<int>(c.bytes.size()), c.format, text, sizeof text),
            c.result);
        // text is never initialised here, so the empty expected text of the error cases means
        // reFormatValue has to write an empty string even when it fails.
        EXPECT_STREQ(text, c.text);
    }
}

TEST(ModbusValueFormatTest, WidthIsThatOfTheFirstFormatNameFound)
{
    const std::pair<const char *, int> cases[] = {
        {"UINT8", 8},         {"INT16", 16},    {"UINT48 HL", 48},
        {"FLOAT64 HL", 64},   {"HEX32 LH", 32}, {"MOD10 48 I", 48},
        {"UINT32 B1032", 32}, {"XYZ", 0},       {"", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(getNoBitsPerItem(c.first), c.second);
    }
    // A null format is expected to give 0 as well.
    EXPECT_EQ(getNoBitsPerItem(nullptr), 0);
}

} // namespace
