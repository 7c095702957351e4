/*
 * The telegram decoder: example records one by one, the header texts, the record
 * analysis with its overflow cases, every real telegram of tests/data/mbus-frames against its
 * golden rendering in tests/data/mbus-decoded (ZOVA_UPDATE_GOLDEN=1 rewrites them), and damaged
 * telegrams of every kind decoded without reading past what was received.
 */

#include "mbus_decode.h"
#include "mbus_frames.h"
#include "mbus_log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>

namespace {

using mbusframes::Bytes;
using mbusframes::parseHex;
using mbusframes::receive;
using mbusframes::rspUd;

// Each test receives frames into a fresh block; count starts at -1 so a call that leaves it unset
// shows.
class DecodeTest : public testing::Test
{
protected:
    std::unique_ptr<TCPIoCtrl> block{new TCPIoCtrl()};
    MbusRecordInfo records[MBUS_MAX_RECORDS];
    int count = -1;

    /* Receives the frame and splits its records; the follow-up flag. */
    bool analyze(const Bytes &frame, int receivedCount = -1)
    {
        // ret is reset and count set to -1 before each analysis, so results of the previous frame
        // cannot pass for this one.
        receive(block.get(), frame, receivedCount);
        block->ret = RET_OK;
        count = -1;
        return mbusTelegramAnalyze(block.get(), records, &count);
    }
};

/* ---- Records ---------------------------------------------------------------------------------- */

struct RecordCase
{
    const char *records; /* the data records of an RSP_UD answer */
    int index;           /* the record looked at */
    const char *type;
    const char *value;
    const char *unit;
    const char *extended; /* null: not compared */
    double factor;
    // The return of mbusDataBlockAnalyze: in the table below, 2 where a timestamp is made, 0 for
    // the manufacturer-specific record and the telegram end, and 1 otherwise.
    int result;
    const char *timestamp; /* "" when none is made */
};

// Each entry holds only the data records; rspUd wraps them into a whole RSP_UD answer. One byte
// string appears twice, with index 0 and 1, to check both of its records.
const RecordCase kRecordCases[] = {
    /* Integers and BCD with VIF 13 (Volume, 0.001 m3) */
    {"04 13 39 30 00 00", 0, "Volume", "12345", "0.001 m3", "value actual / device 0 / tariff 0 / storage 0",
     1, 1, ""},
    {"0C 13 78 56 34 12", 0, "Volume", "12345678", "0.001 m3", nullptr, 1, 1, ""},
    {"0C 13 78 56 34 F1", 0, "Volume", "-1345678", "0.001 m3", nullptr, 1, 1, ""},
    {"0C 13 12 00 00 F0", 0, "Volume", "-12", "0.001 m3", nullptr, 1, 1, ""},
    {"0C 13 00 00 00 F0", 0, "Volume", "-0", "0.001 m3", nullptr, 1, 1, ""},
    {"0C 13 00 00 00 00", 0, "Volume", "0", "0.001 m3", nullptr, 1, 1, ""},
    {"01 13 FF", 0, "Volume", "-1", "0.001 m3", nullptr, 1, 1, ""},
    /* 24-bit integers are signed like every other width */
    {"03 13 FF FF FF", 0, "Volume", "-1", "0.001 m3", nullptr, 1, 1, ""},
    {"03 13 FF FF 7F", 0, "Volume", "8388607", "0.001 m3", nullptr, 1, 1, ""},
    {"00 13", 0, "Volume", " ", "0.001 m3", nullptr, 1, 1, ""},
    {"08 13", 0, "Volume", "0", "0.001 m3", nullptr, 1, 1, ""},
    {"02 FD 17 00 80", 0, "Error Flags", "-32768", "", nullptr, 1, 1, ""},
    {"05 2B 00 00 00 3F", 0, "Power", ".500000", "W", nullptr, 1, 1, ""},
    /* 48- and 64-bit integers, beyond 15 digits too */
    {"06 13 FF FF FF FF FF FF", 0, "Volume", "-1", "0.001 m3", nullptr, 1, 1, ""},
    {"06 13 40 E2 01 00 FF FF", 0, "Volume", "-4294843840", "0.001 m3", nullptr, 1, 1, ""},
    {"07 13 FF 7F C6 A4 7E 8D 03 00", 0, "Volume", "999999999999999", "0.001 m3", nullptr, 1, 1, ""},
    {"07 13 00 00 00 00 00 00 00 00", 0, "Volume", "0", "0.001 m3", nullptr, 1, 1, ""},
    {"07 13 FF FF FF FF FF FF FF 7F", 0, "Volume", "9223372036854775807", "0.001 m3", nullptr, 1, 1, ""},
    {"07 13 00 00 00 00 00 00 00 80", 0, "Volume", "-9223372036854775808", "0.001 m3", nullptr, 1, 1, ""},
    /* Dates and times; a type F year below 81 without hundred-year bits is 20yy */
    {"04 6D 1E 0A 0F 33", 0, "Time Point", "15.03.24 10:30", "", nullptr, 1, 2, "2024-03-15 10:30:00 W"},
    {"04 6D 1E 0A 6F C3", 0, "Time Point", "15.03.99 10:30", "", nullptr, 1, 2, "1999-03-15 10:30:00 W"},
    {"04 6D 1E 2A 0F 33", 0, "Time Point", "15.03.24 10:30", "", nullptr, 1, 2, "2024-03-15 10:30:00 W"},
    {"04 6D 1E 8A 0F 33", 0, "Time Point", "15.03.24 10:30", "", nullptr, 1, 2, "2024-03-15 10:30:00 S"},
    {"04 6D 9E 0A 0F 33", 0, "Time Point", "15.03.24 10:30", "", nullptr, 1, 2, "2024-03-15 10:30:00 U"},
    {"02 6C 0F 33", 0, "Time Point", "15.03.24", "", nullptr, 1, 1, ""},
    {"03 6D 05 1E 0A", 0, "Time Point", "10:30:05", "", nullptr, 1, 1, ""},
    {"06 6D 05 1E 0A 0F 33 00", 0, "Time Point", "15.03.24 10:30:05", "", nullptr, 1, 2,
     "2024-03-15 10:30:05 W"},
    {"01 6D 05", 0, "Time Point", "unknown format", "", nullptr, 1, 1, ""},
    {"04 FD 30 1E 0A 0F 33", 0, "Start of tariff", "15.03.24 10:30", "", nullptr, 1, 2,
     "2024-03-15 10:30:00 W"},
    {"04 93 6A 1E 0A 0F 33", 0, "Volume", "15.03.24 10:30", "0.001 m3", nullptr, 1, 2,
     "2024-03-15 10:30:00 W"},
    /* A duration is no date */
    {"04 A2 60 2C 01 00 00", 0, "On Time", "300", "hour",
     "value actual / device 0 / tariff 0 / storage 0 / Duration of first.. second", 1, 1, ""},
    /* FD 72 and FD 73 render the record's own bytes */
    {"04 FD 72 78 56 34 12", 0, "Daylight Saving Time", "12345678", "", nullptr, 1, 1, ""},
    {"02 FD 72 34 12", 0, "Daylight Saving Time", "1234", "", nullptr, 1, 1, ""},
    {"0D FD 73 E3 AB CD EF", 0, "Receive Window", "EFCDAB", "", nullptr, 1, 1, ""},
    /* Variable-length data */
    {"0D FD 11 03 61 62 63", 0, "Customer", "cba", "", nullptr, 1, 1, ""},
    {"0D FD 11 00", 0, "Customer", "", "", nullptr, 1, 1, ""},
    {"0D 13 C3 12 34 56", 0, "Volume", "563412", "0.001 m3", nullptr, 1, 1, ""},
    {"0D 13 D3 12 34 56", 0, "Volume", "-563412", "0.001 m3", nullptr, 1, 1, ""},
    {"0D 13 E3 AB CD EF", 0, "Volume", "efcdab", "0.001 m3", nullptr, 1, 1, ""},
    {"0D 13 C0", 0, "Volume", "0", "0.001 m3", nullptr, 1, 1, ""},
    {"0D 13 F0 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 01 13 05", 0, "Volume",
     "100f0e0d0c0b0a090807060504030201", "0.001 m3", nullptr, 1, 1, ""},
    {"0D 13 F0 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 01 13 05", 1, "Volume", "5", "0.001 m3",
     nullptr, 1, 1, ""},
    /* Meter texts cannot split an answer line or shift its fields */
    {"0D FD 11 04 0A 0D AE C2", 0, "Customer", "   ", "", nullptr, 1, 1, ""},
    {"0D 7C 02 0A 41 00", 0, "A ", "", "", nullptr, 1, 1, ""},
    /* Plain-text VIFs */
    {"0D 7C 03 61 62 63 02 34 33", 0, "cba", "34", "", "value actual / device 0 / tariff 0 / storage 0 / ", 1,
     1, ""},
    /* Correction factors behind a plain-text VIF count as behind any other VIF */
    {"0D FC 74 03 61 62 63 02 34 33", 0, "cba", "34", "",
     "value actual / device 0 / tariff 0 / storage 0 / Multiplicative correction factor: 0.010000", 0.01, 1,
     ""},
    {"02 FC 03 48 52 25 74 22 15", 0, "%RH", "5410", "",
     "value actual / device 0 / tariff 0 / storage 0 / Multiplicative correction factor: 0.010000", 0.01, 1,
     ""},
    {"02 FC 03 48 52 25 7D 22 15", 0, "%RH", "5410", "",
     "value actual / device 0 / tariff 0 / storage 0 / Multiplicative correction factor: 1000", 1000, 1, ""},
    {"02 FC 03 48 52 25 7A 22 15", 0, "%RH", "5410", "",
     "value actual / device 0 / tariff 0 / storage 0 / Additive correction constant: 0.100000", 1, 1, ""},
    {"02 7C 02 43 B0 75 E5 00", 0,
     "\xB0"
     "C",
     "229", "", "value actual / device 0 / tariff 0 / storage 0 / ", 0.1, 1, ""},
    /* Manufacturer-specific VIF */
    {"04 FF 01 02 03 04 05", 0, "manufacturer-specific", "02 03 04 05 ", "-",
     "manufacturer specific code = \"01 \"", 1, 0, ""},
    /* Special functions end as telegram end */
    {"2F 01 13 05", 0, "telegram end", "-", "-", "-", 1, 0, ""},
    {"0F 01 02 03", 0, "telegram end", "-", "-", "-", 1, 0, ""},
    /* VIFEs: US units, correction factors, phases */
    {"04 93 3D 01 00 00 00", 0, "Volume", "1", "0.001 1k USgal",
     "value actual / device 0 / tariff 0 / storage 0", 1, 1, ""},
    {"04 93 74 01 00 00 00", 0, "Volume", "1", "0.001 m3",
     "value actual / device 0 / tariff 0 / storage 0 / Multiplicative correction factor: 0.010000", 0.01, 1,
     ""},
    {"04 93 7D 01 00 00 00", 0, "Volume", "1", "0.001 m3",
     "value actual / device 0 / tariff 0 / storage 0 / Multiplicative correction factor: 1000", 1000, 1, ""},
    {"04 93 7A 01 00 00 00", 0, "Volume", "1", "0.001 m3",
     "value actual / device 0 / tariff 0 / storage 0 / Additive correction constant: 0.100000", 1, 1, ""},
    {"04 FD C8 FC 01 01 00 00 00", 0, "Volts", "1", "0.100000 V",
     "value actual / device 0 / tariff 0 / storage 0 / at Phase L1.", 1, 1, ""},
    /* Function, device, tariff and storage from DIF and DIFEs */
    {"14 13 01 00 00 00", 0, "Volume", "1", "0.001 m3", "value max / device 0 / tariff 0 / storage 0", 1, 1,
     ""},
    {"24 13 01 00 00 00", 0, "Volume", "1", "0.001 m3", "value min / device 0 / tariff 0 / storage 0", 1, 1,
     ""},
    {"34 13 01 00 00 00", 0, "Volume", "1", "0.001 m3", "value error / device 0 / tariff 0 / storage 0", 1, 1,
     ""},
    {"84 01 13 01 00 00 00", 0, "Volume", "1", "0.001 m3", "value actual / device 0 / tariff 0 / storage 2",
     1, 1, ""},
    {"C4 01 13 01 00 00 00", 0, "Volume", "1", "0.001 m3", "value actual / device 0 / tariff 0 / storage 3",
     1, 1, ""},
    {"C4 40 13 01 00 00 00", 0, "Volume", "1", "0.001 m3", "value actual / device 1 / tariff 0 / storage 1",
     1, 1, ""},
    {"84 C1 01 13 01 00 00 00", 0, "Volume", "1", "0.001 m3",
     "value actual / device 1 / tariff 0 / storage 34", 1, 1, ""},
    {"84 B0 01 13 01 00 00 00", 0, "Volume", "1", "0.001 m3",
     "value actual / device 0 / tariff 3 / storage 32", 1, 1, ""},
};

TEST_F(DecodeTest, RecordsAsTheAnswersCarryThem)
{
    // Requiring more than index records and RET_OK first keeps a failed split from being reported
    // as a wrong value.
    for (const RecordCase &c : kRecordCases) {
        SCOPED_TRACE(std::string(c.records) + " #" + std::to_string(c.index));
        analyze(rspUd(parseHex(c.records)));
        ASSERT_GT(count, c.index);
        ASSERT_EQ(block->ret, RET_OK);
        std::string type, unit, value, extended, timestamp;
        double factor = 1.0;
        const int result = mbusDataBlockAnalyze(block.get(), c.index, records, &type, &unit, &value,
                                                &extended, &factor, &timestamp);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(unit, c.unit);
        // Entries with a null extended text are not compared for it; every other output is
        // compared for every entry.
        if (c.extended) {
            EXPECT_EQ(extended, c.extended);
        }
        EXPECT_DOUBLE_EQ(factor, c.factor);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(timestamp, c.timestamp);
    }
}

TEST_F(DecodeTest, OutputsAreOptional)
{
    // One date record and one volume record; with every output pointer null the function still
    // returns 2 for the first and 1 for the second.
    analyze(rspUd(parseHex("04 6D 1E 0A 0F 33 04 93 74 01 00 00 00")));
    ASSERT_EQ(count, 2);
    EXPECT_EQ(
        mbusDataBlockAnalyze(block.get(), 0, records, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        2);
    EXPECT_EQ(
        mbusDataBlockAnalyze(block.get(), 1, records, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        1);
}

TEST_F(DecodeTest, LongValues)
{
    // Six- and eight-byte values; an all-zero input gives an empty text here, not "0".
    const struct
    {
        const char *bytes;
        const char *text;
    } cases[] = {
        {"00 00 00 00 00 00", ""},
        {"01 00 00 00 00 00", "1"},
        {"FF FF FF FF FF 7F", "140737488355327"},
        {"00 00 00 00 00 80", "-140737488355328"},
        {"00 00 00 00 00 00 00 00", ""},
        {"00 00 C1 6F F2 86 23 00", "10000000000000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        const Bytes bytes = parseHex(c.bytes);
        // The text starts as "stale" to show that each call overwrites it, the empty results
        // included.
        std::string text = "stale";
        longValueToString(block.get(), bytes.data(), static_cast<int>(bytes.size()), &text);
        EXPECT_EQ(text, c.text);
    }
}

/* ---- Header ----------------------------------------------------------------------------------- */

TEST_F(DecodeTest, HeaderTexts)
{
    const struct
    {
        uint8_t status;
        const char *text;
    } cases[] = {
        {0x00, "no error  "},
        {0x01, "application busy  "},
        {0x02, "any application error  "},
        {0x03, ""},
        {0x1C, "no error  power low  permanent error  temporary error  "},
        {0x1F, "power low  permanent error  temporary error  "},
        {0xE0, "no error  "},
    };
    // Only the status byte changes between cases; secondary address and access number stay the
    // same, and status 0x03 gives an empty text.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        receive(block.get(), rspUd(parseHex("01 13 05"), c.status));
        std::string secondary, access, status;
        mbusDataHeaderAnalyze(block.get(), &secondary, &access, &status);
        EXPECT_EQ(secondary, "12345678-ABC-1-7");
        EXPECT_EQ(access, "42");
        EXPECT_EQ(status, c.text);
    }
    // After the loop the block still holds the frame with status 0xE0, so the raw header shows
    // "e0" in two lowercase hex digits. The secondary address is shown as its raw bytes, unlike
    // the formatted text above.
    std::string secondary, primary, access, status;
    mbusGetIdFromTelegram(block.get(), &secondary, &primary);
    EXPECT_EQ(secondary, "12345678-ABC-1-7");
    EXPECT_EQ(primary, "5");
    ASSERT_TRUE(mbusGetStructHeader(&block->telegram, &primary, &secondary, &access, &status));
    EXPECT_EQ(primary, "05");
    EXPECT_EQ(secondary, "78 56 34 12 43 04 01 07 ");
    EXPECT_EQ(access, "2a");
    EXPECT_EQ(status, "e0");

    // A 16-byte frame ends before the status byte: the text outputs keep their old contents and
    // the raw header call returns false.
    receive(block.get(), parseHex("68 0A 0A 68 08 05 72 78 56 34 12 43 04 01 07 2A"));
    secondary = access = status = "unchanged";
    mbusDataHeaderAnalyze(block.get(), &secondary, &access, &status);
    EXPECT_EQ(secondary + access + status, "unchangedunchangedunchanged") << "16 bytes hold no status";
    EXPECT_FALSE(mbusGetStructHeader(&block->telegram, &primary, &secondary, &access, &status));
}

TEST_F(DecodeTest, AnswerCheck)
{
    const Bytes valid = rspUd(parseHex("04 13 39 30 00 00"));
    receive(block.get(), valid);
    EXPECT_EQ(mbusCheckTelegram_UD2(block.get()), 1);
    // Flipping one bit at offset 0, 2 or 6 is enough to make the check fail.
    for (size_t at : {0, 2, 6}) {
        Bytes faulty = valid;
        faulty[at] ^= 0x10;
        SCOPED_TRACE(at);
        receive(block.get(), faulty);
        EXPECT_EQ(mbusCheckTelegram_UD2(block.get()), 0);
    }
    /* The meter's ACD and DFC bits may be set; any other C field is no RSP_UD. */
    const std::pair<uint8_t, int> controlFields[] = {{0x08, 1}, {0x18, 1}, {0x28, 1}, {0x38, 1},
                                                     {0x09, 0}, {0x48, 0}, {0x88, 0}, {0x53, 0}};
    for (const auto &c : controlFields) {
        SCOPED_TRACE(c.first);
        Bytes frame = valid;
        frame[4] = c.first;
        // The checksum is recomputed after the C field changes, so only the C field decides the
        // result.
        frame[frame.size() - 2] = mbusTelegramChecksum(frame.data(), static_cast<int>(frame.size()));
        receive(block.get(), frame);
        EXPECT_EQ(mbusCheckTelegram_UD2(block.get()), c.second);
    }
    // A wrong checksum, a frame one byte short, and a single-character ACK are all rejected.
    Bytes badSum = valid;
    badSum[badSum.size() - 2] ^= 1;
    receive(block.get(), badSum);
    EXPECT_EQ(mbusCheckTelegram_UD2(block.get()), 0);
    receive(block.get(), Bytes(valid.begin(), valid.end() - 1));
    EXPECT_EQ(mbusCheckTelegram_UD2(block.get()), 0);
    receive(block.get(), parseHex("E5"));
    EXPECT_TRUE(isSingleCharAck(&block->telegram));
    EXPECT_EQ(mbusCheckTelegram_UD2(block.get()), 0);
}

TEST_F(DecodeTest, SecondaryAddressTexts)
{
    uint8_t address[8] = {};
    // Parsing and printing form a round trip: the text gives the 8 address bytes and those bytes
    // give the same text.
    ASSERT_TRUE(mbusParseSecondaryAddress("12345678-ABC-1-7", address));
    EXPECT_EQ(Bytes(address, address + 8), parseHex("78 56 34 12 43 04 01 07"));
    std::string text;
    mbusGetIdFromBinary(address, &text);
    EXPECT_EQ(text, "12345678-ABC-1-7");
    char letters[4];
    mbusGetManufacturer(parseHex("B5 15").data(), letters);
    EXPECT_STREQ(letters, "EMU");
    // The upper bounds still pass: 255 in the third field, and '@' characters in the manufacturer
    // field.
    EXPECT_TRUE(checkSecondaryAddressString("00000000-@@@-255-0"));
    // The texts fail for these reasons: seven digits, lowercase letters, 256, a trailing
    // character, a wrong separator, an empty field, an empty string, and a missing last field.
    for (const char *bad : {"1234567-ABC-1-7", "12345678-abc-1-7", "12345678-ABC-256-7", "12345678-ABC-1-7x",
                            "12345678_ABC-1-7", "12345678-ABC--7", "", "12345678-ABC-1-"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(checkSecondaryAddressString(bad));
        EXPECT_FALSE(mbusParseSecondaryAddress(bad, address));
    }
}

/* ---- Record analysis -------------------------------------------------------------------------- */

struct AnalyzeCase
{
    // Each case is named for the edge it tests. count is the number of records split before
    // analysis stops, and ret is the error left in the block.
    const char *name;
    const char *records;
    int count;
    bool followUp;
    int ret;
};

// Where a byte of a record would reach the checksum, ret becomes RET_ERROR_POINTER_EXCEEDS_MEM and
// the records before it still count. The last two cases check that long runs of extension bytes
// end at the stated limits, not at the frame end.
const AnalyzeCase kAnalyzeCases[] = {
    {"each filler byte is a record", "2F 2F 01 13 05 2F", 4, false, RET_OK},
    {"0F takes the rest as data", "01 13 05 0F 01 02 03", 2, false, RET_OK},
    {"1F announces a follow-up telegram", "1F 01 02", 1, true, RET_OK},
    {"a record without data may end at the checksum", "01 13 05 00 13", 2, false, RET_OK},
    {"an LVAR on the checksum", "01 13 05 0D 13", 1, false, RET_ERROR_POINTER_EXCEEDS_MEM},
    {"data running past the checksum", "01 13 05 04 13 01 02", 1, false, RET_ERROR_POINTER_EXCEEDS_MEM},
    {"variable data running past the checksum", "0D 13 05 01 02", 0, false, RET_ERROR_POINTER_EXCEEDS_MEM},
    {"a DIFE on the checksum", "01 13 05 84", 1, false, RET_ERROR_POINTER_EXCEEDS_MEM},
    {"a DIF without its VIF", "01 13 05 01", 1, false, RET_ERROR_POINTER_EXCEEDS_MEM},
    {"a VIFE on the checksum", "01 13 05 00 93", 1, false, RET_ERROR_POINTER_EXCEEDS_MEM},
    {"a plain text running past the checksum", "0D 7C 05 61 62", 0, false, RET_ERROR_POINTER_EXCEEDS_MEM},
    {"a plain-text length on the checksum", "00 7C", 0, false, RET_ERROR_POINTER_EXCEEDS_MEM},
    {"an FC scan reaching the checksum", "00 FC 74 75", 0, false, RET_ERROR_POINTER_EXCEEDS_MEM},
    {"an FC scan without a length byte", "00 FC 74 75 76 77 78 79 7A 7B 7C 7D 7E 7F 00 00", 0, false,
     RET_ERROR_POINTER_EXCEEDS_MEM},
    {"ten DIFEs at most", "81 80 80 80 80 80 80 80 80 80 80 13 05", 1, false, RET_OK},
    {"eleven tested VIF bytes at most", "01 93 80 80 80 80 80 80 80 80 80 80 05", 1, false, RET_OK},
};

TEST_F(DecodeTest, RecordAnalysis)
{
    for (const AnalyzeCase &c : kAnalyzeCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(analyze(rspUd(parseHex(c.records))), c.followUp);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(block->ret, c.ret);
        if (count > 0) {
            const MbusRecordInfo &last = records[count - 1];
            // len_rx - 2 leaves out the checksum and the stop byte, so the last record's data must
            // end before them.
            EXPECT_LE(last.dataPos + last.dataLen, block->telegram.len_rx - 2) << "inside the record area";
        }
    }
}

TEST_F(DecodeTest, RecordPositions)
{
    // The offsets are positions in telegram.rx. Data starts at 23 and is 4 bytes long, which puts
    // the 0F at 27 and its two data bytes at 28.
    analyze(rspUd(parseHex("84 40 93 3D 01 02 03 04 0F AA BB")));
    ASSERT_EQ(count, 2);
    EXPECT_EQ(records[0].difPos, 19);
    EXPECT_EQ(records[0].difLen, 2);
    EXPECT_EQ(records[0].vifPos, 21);
    EXPECT_EQ(records[0].vifLen, 2);
    EXPECT_EQ(records[0].dataPos, 23);
    EXPECT_EQ(records[0].dataLen, 4);
    EXPECT_EQ(records[1].vifLen, 0) << "0F carries no VIF";
    EXPECT_EQ(records[1].dataPos, 28);
    EXPECT_EQ(records[1].dataLen, 2);
    std::string dif, vif, data;
    // The raw bytes of the record come out as hex, with a space after each byte.
    mbusGetStructRecord(0, records, block->telegram.rx, &dif, &vif, &data);
    EXPECT_EQ(dif + "| " + vif + "| " + data, "84 40 | 93 3D | 01 02 03 04 ");
}

TEST_F(DecodeTest, TheRecordAreaEndsWithTheFrame)
{
    Bytes frame = rspUd(parseHex("01 13 05"));
    const size_t length = frame.size();
    // Five bytes appended after the stop byte are not counted as a record.
    frame.insert(frame.end(), {0x01, 0x13, 0x07, 0x00, 0x16});
    analyze(frame);
    EXPECT_EQ(count, 1) << "bytes received behind the frame are no records";

    Bytes claimed = rspUd(parseHex("01 13 05 01 13 06 01 13 07"));
    // The frame is cut three bytes after the original length, enough for one more three-byte
    // record, so 2 records are found even though the L field claims three.
    analyze(Bytes(claimed.begin(), claimed.begin() + static_cast<long>(length) + 3));
    EXPECT_EQ(count, 2) << "L beyond the bytes received: the area ends with what came";

    // A frame of 21 bytes gives no records and no error.
    analyze(Bytes(21, 0x68));
    EXPECT_EQ(count, 0) << "a telegram of 21 bytes is ignored";
    EXPECT_EQ(block->ret, RET_OK);

    count = 99;
    // With 0 bytes received, the analysis returns false and overwrites the preset 99 with 0.
    receive(block.get(), rspUd(parseHex("01 13 05")), 0);
    EXPECT_FALSE(mbusTelegramAnalyze(block.get(), records, &count));
    EXPECT_EQ(count, 0) << "the count is set on every path";
}

/* ---- Real telegrams --------------------------------------------------------------------------- */

std::string inQuotes(const std::string &text)
{
    return "\"" + text + "\"";
}

/* What the callers make of one received answer: check, header, records and every datapoint. */
std::string render(TCPIoCtrl *block)
{
    // The guard is kept alive for the whole rendering.
    const mbusframes::UnreceivedPoisoned unreceived(block);
    std::string out;
    char line[128];
    snprintf(line, sizeof line, "bytes received: %d\n", block->telegram.len_rx);
    out += line;
    out += std::string("answer check: ") + (mbusCheckTelegram_UD2(block) ? "valid" : "INVALID") + "\n";
    // The header fields start as "-", so a header the analysis cannot fill shows as "-" in the
    // text.
    std::string secondary = "-", access = "-", status = "-";
    mbusDataHeaderAnalyze(block, &secondary, &access, &status);
    out += "secondary address: " + secondary + "\naccess number: " + access +
           "\nstatus: " + inQuotes(status) + "\n";

    MbusRecordInfo records[MBUS_MAX_RECORDS];
    int count = -1;
    // ret is reset so the error text printed belongs to this analysis only.
    block->ret = RET_OK;
    const bool followUp = mbusTelegramAnalyze(block, records, &count);
    snprintf(line, sizeof line, "records: %d, follow-up telegram: %s, result: %s\n", count,
             followUp ? "yes" : "no", mbusServerGetErrorTextFromInt(block->ret));
    out += line;
    for (int i = 0; i < count; ++i) {
        std::string dif, vif, data;
        mbusGetStructRecord(i, records, block->telegram.rx, &dif, &vif, &data);
        std::string type, unit, value, extended, timestamp;
        double factor = 1.0;
        const int result =
            mbusDataBlockAnalyze(block, i, records, &type, &unit, &value, &extended, &factor, &timestamp);
        // "line" holds 128 bytes; snprintf cuts longer output instead of writing past it.
        snprintf(line, sizeof line, "\nrecord %d (result %d%s)\n", i + 1, result,
                 type == "telegram end" ? ", not stored" : "");
        out += line;
        out += "  DIF " + dif + "| VIF " + vif + "| DATA " + data + "\n";
        snprintf(line, sizeof line, "%f", factor);
        out += "  type: " + inQuotes(type) + "\n  value: " + inQuotes(value) + "\n  unit: " + inQuotes(unit) +
               "\n  factor: " + line + "\n  extended: " + inQuotes(extended) + "\n";
        // The timestamp line appears only for records that make one, which keeps golden texts of
        // other records unchanged.
        if (!timestamp.empty())
            out += "  timestamp: " + inQuotes(timestamp) + "\n";
    }
    return out;
}

class RealTelegramTest : public DecodeTest, public testing::WithParamInterface<std::string>
{
};

// The test needs ZOVA_SOURCE_DIR to find the .hex input and its .txt golden text. With
// ZOVA_UPDATE_GOLDEN set, the golden file is rewritten first, so the comparison that follows
// matches by construction.
TEST_P(RealTelegramTest, MatchesItsGoldenRendering)
{
    const std::string source = getenv("ZOVA_SOURCE_DIR") ? getenv("ZOVA_SOURCE_DIR") : "";
    ASSERT_FALSE(source.empty());
    const std::string name = GetParam();
    const Bytes frame = mbusframes::loadHexFile(source + "/tests/data/mbus-frames/" + name + ".hex");
    // An empty frame means the file could not be read, which would otherwise be compared as an
    // empty telegram.
    ASSERT_FALSE(frame.empty());
    receive(block.get(), frame);
    const std::string rendered = render(block.get());
    const std::string golden = source + "/tests/data/mbus-decoded/" + name + ".txt";
    if (getenv("ZOVA_UPDATE_GOLDEN")) {
        FILE *out = fopen(golden.c_str(), "w");
        ASSERT_NE(out, nullptr) << golden;
        fwrite(rendered.data(), 1, rendered.size(), out);
        fclose(out);
    }
    EXPECT_EQ(rendered, mbusframes::readFile(golden)) << golden;
}

std::vector<std::string> allTelegrams()
{
    // Names come from the frames directory and from its error subdirectory, which get the "error/"
    // prefix so the same path building finds them.
    std::vector<std::string> names = mbusframes::hexFiles(mbusframes::framesDir());
    for (const std::string &name : mbusframes::hexFiles(mbusframes::framesDir() + "/error"))
        names.push_back("error/" + name);
    return names;
}

std::string testName(const testing::TestParamInfo<std::string> &info)
{
    // Test names may hold only letters, digits and '_', so every other character becomes '_':
    // "error/a-1" gives "error_a_1".
    std::string name;
    for (char c : info.param)
        name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Frames, RealTelegramTest, testing::ValuesIn(allTelegrams()), testName);

TEST_F(DecodeTest, TheTestDataIsThere)
{
    // The count guards against a missing data directory, which would otherwise leave the
    // parameterized suite with nothing to run.
    EXPECT_GE(allTelegrams().size(), 25u);
}

/* Every prefix of every telegram, every byte of it set to 00 and to FF, and more bytes announced
 * than stored: decoded whole without reading past the receive buffer (AddressSanitizer watches). */
TEST_F(DecodeTest, DamagedTelegramsOfEveryKind)
{
    for (const std::string &name : allTelegrams()) {
        SCOPED_TRACE(name);
        const Bytes frame = mbusframes::loadHexFile(mbusframes::framesDir() + "/" + name + ".hex");
        // Every length from 0 to the whole frame, inclusive, is decoded; the renderings are
        // discarded because only the reads matter here.
        for (size_t length = 0; length <= frame.size(); ++length) {
            receive(block.get(), Bytes(frame.begin(), frame.begin() + static_cast<long>(length)));
            render(block.get());
        }
        for (size_t at = 0; at < frame.size(); ++at) {
            // Each byte in turn is set to 00 and to FF, one at a time, on a fresh copy of the
            // frame.
            for (uint8_t value : {0x00, 0xFF}) {
                Bytes damaged = frame;
                damaged[at] = value;
                receive(block.get(), damaged);
                render(block.get());
            }
        }
        // 600 bytes are declared as received although the frame is shorter.
        receive(block.get(), frame, 600);
        render(block.get());
    }
}

/* The same decoding with every log line of the decoder written. */
TEST_F(DecodeTest, EveryLogLineOfTheDecoder)
{
    // The log level is saved here and restored at the end, together with the DECODE domain and the
    // decoder's debug flag, so later tests run with their defaults.
    const int level = mbusServerLogLevel.load();
    setLogDomainFlags(nullptr, LogDomain::DECODE, 1);
    // SUPERFINE together with the decoder debug flag makes the decoder write every one of its log
    // lines.
    mbusServerLogLevel = SUPERFINE;
    mbus_decode_setDebug(true);
    for (const std::string &name : allTelegrams()) {
        receive(block.get(), mbusframes::loadHexFile(mbusframes::framesDir() + "/" + name + ".hex"));
        EXPECT_FALSE(render(block.get()).empty());
    }
    // The table records reach log paths that no real telegram reaches, such as the variable-length
    // and correction-factor cases.
    for (const RecordCase &c : kRecordCases) {
        receive(block.get(), rspUd(parseHex(c.records)));
        render(block.get());
    }
    EXPECT_TRUE(mbus_decode_getDebug());
    mbus_decode_setDebug(false);
    mbusServerLogLevel = level;
    setLogDomainFlags(nullptr, LogDomain::DECODE, 0);
}

} // namespace
