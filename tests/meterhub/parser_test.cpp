/*
 * The vocabulary of the command protocol: the tables and their self-checks, the field parsers and
 * the checkers.
 */

#include "mbus_client_communication.h"
#include "mbus_client_communication_p.h"
#include "mbus_config_p.h"
#include "mbus_log.h"
#include "mbus_parser.h"
#include "mh_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using mhtest::wire;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class ParserTest : public testing::Test
{
protected:
    // Each test starts from reset settings and a block whose threadName and clientIndex are set
    // here; blocks made later by fresh() do not get these two fields set.
    void SetUp() override
    {
        resetSettings();
        block->threadName = "clientCommunicationThread";
        block->clientIndex = 1;
    }
    // Settings are reset after each test as well as before it, because checkLog changes the log
    // domain flags and the log level.
    void TearDown() override { resetSettings(); }

    /* A fresh block for the next case. */
    TCPIoCtrl *fresh()
    {
        // reset() deletes the previous block, so a pointer from an earlier fresh() must not be
        // used again; each loop iteration takes its own pointer.
        block.reset(new TCPIoCtrl());
        return block.get();
    }

    // The fixture owns the block, which is created with the fixture before SetUp() runs.
    std::unique_ptr<TCPIoCtrl> block{new TCPIoCtrl()};
};

/* The table check's log while it checks the rows. */
std::string checkLog(const std::vector<CommandInfo> &rows, bool responses, int *result)
{
    // CONTROL logging at INFO level lets the check's messages reach stdout, and the capture must
    // start before the check runs. The check's result goes out through the pointer because the
    // return value carries the captured log.
    setLogDomainFlags(nullptr, LogDomain::CONTROL, 1);
    mbusServerLogLevel.store(INFO);
    CaptureStdout();
    *result = responses ? checkResponseRows(rows.data(), static_cast<int>(rows.size()))
                        : checkCommandRows(rows.data(), static_cast<int>(rows.size()));
    return GetCapturedStdout();
}

TEST_F(ParserTest, TablesAreSoundAndTheirChecksFindFaults)
{
    EXPECT_EQ(checkCommandTable(), 0) << "the shared GETVALS keyword and short form are allowed";
    EXPECT_EQ(checkResponseTable(), 0);
    // Each table must hold the row with id i at index i; the fault cases below rely on this when
    // they reuse a neighbouring row's id.
    for (int i = 0; i < MSG_ID_CMD_COUNT; ++i)
        EXPECT_EQ(commandTable[i].id, i);
    for (int i = 0; i < MSG_ID_RSP_COUNT; ++i)
        EXPECT_EQ(responseTable[i].id, i);

    // Faults are planted in this copy, so the shared table itself stays unchanged.
    const std::vector<CommandInfo> commands(commandTable, commandTable + MSG_ID_CMD_COUNT);
    int result = -1;
    EXPECT_NE(checkLog(commands, false, &result).find("Die interne Kommandotabelle ist in Ordnung."),
              std::string::npos);

    struct Fault
    {
        const char *name;
        int row;
        CommandInfo replacement;
        const char *logged;
    };
    // Each case overwrites row 5. The first gives it id 4, which row 4 already holds, and each
    // case names the log fragment its clash must produce.
    const Fault faults[] = {
        {"duplicate id",
         5,
         {4, 0, 1, -1, -1, -1, "FILELOG\xC2\xAE", "FL\xC2\xAE"},
         "dieselbe Nachrichten-ID: 4"},
        {"duplicate keyword",
         5,
         {5, 0, 1, -1, -1, -1, "logdomain\xC2\xAE", "FL\xC2\xAE"},
         "dasselbe Schlüsselwort:"},
        {"duplicate short form", 5, {5, 0, 1, -1, -1, -1, "FILELOG\xC2\xAE", "LD\xC2\xAE"}, "(Kurztext)"},
        {"short form equal to a keyword",
         5,
         {5, 0, 1, -1, -1, -1, "FILELOG\xC2\xAE", "MEM"},
         "sind gleich: MEM"},
    };
    for (const Fault &fault : faults) {
        SCOPED_TRACE(fault.name);
        // Each fault starts from a clean copy, so only one fault is present at a time.
        std::vector<CommandInfo> rows = commands;
        rows[fault.row] = fault.replacement;
        const std::string log = checkLog(rows, false, &result);
        // Any fault gives a nonzero result, and the log must contain both the specific clash and
        // the line for a faulty table.
        EXPECT_NE(result, 0);
        EXPECT_NE(log.find(fault.logged), std::string::npos) << log;
        EXPECT_NE(log.find("Die interne Kommandotabelle ist fehlerhaft."), std::string::npos);
    }

    std::vector<CommandInfo> responses(responseTable, responseTable + MSG_ID_RSP_COUNT);
    // Giving row 38 the id 37 duplicates row 37's id, so the check returns
    // RET_ERROR_DUP_RESPONSE_ID rather than a generic failure.
    responses[38].id = 37;
    EXPECT_NE(checkLog(responses, true, &result).find("Die interne Antwortentabelle ist fehlerhaft."),
              std::string::npos);
    EXPECT_EQ(result, RET_ERROR_DUP_RESPONSE_ID);
}

TEST_F(ParserTest, KeywordsAndShortFormsInAnyCase)
{
    struct Lookup
    {
        const char *message;
        int row;
        int shortForm;
    };
    // Lookup ignores case and accepts short forms, and a trailing field after the keyword is
    // allowed (gv^MBUS gives row 12 through its short form). A keyword followed by a field can
    // land on a different row than the keyword alone: EXIT gives row 0, but EXIT^1 gives row 24,
    // like TEST and the empty message.
    const Lookup cases[] = {
        {"EXIT", 0, 0},      {"x", 0, 1},       {"mem", 6, 0},   {"ll^5", 3, 1},  {"gv^MBUS", 12, 1},
        {"Getvals^", 12, 0}, {"EXIT^1", 24, 0}, {"TEST", 24, 0}, {"dzc^", 20, 1}, {"", 24, 0},
    };
    for (const Lookup &c : cases) {
        SCOPED_TRACE(c.message);
        TCPIoCtrl *b = fresh();
        const std::string text = wire(c.message);
        // snprintf cuts the text to fit the buffer, while receiveSize records the full text
        // length.
        snprintf(b->rcvMsgBuffer, sizeof b->rcvMsgBuffer, "%s", text.c_str());
        b->receiveSize = static_cast<int32_t>(text.size());
        EXPECT_EQ(parseCommandInfo(b)->id, c.row);
        // shortFormUsed is only checked when a real row was found.
        if (c.row != MSG_ID_CMD_NONE) {
            EXPECT_EQ(b->shortFormUsed, c.shortForm);
        }
    }
}

TEST_F(ParserTest, EnumerationNames)
{
    EXPECT_STREQ(getBusTypeName(BusTypeModbus), "BusTypeModbus");
    // Out-of-range values give a bracketed fallback text, but the two address-mode lookups map 7
    // and -1 to their Max names instead.
    EXPECT_STREQ(getBusTypeName(4), "<unbekannter BusT-typ>");
    EXPECT_STREQ(getBusDataTypeName(9), "<unbekannter Datentyp>");
    EXPECT_STREQ(getBusTelegramTypeName(BusTelegramTypeMBusLong), "BusTelegramTypeMBusLong");
    EXPECT_STREQ(getBusTelegramTypeName(7), "<unbekannter Telegrammtyp>");
    EXPECT_STREQ(getAddressModeName(7), "AddressModeMax");
    EXPECT_STREQ(getBusAddressModeName(-1), "BusAddressModeMax");
    EXPECT_STREQ(getBusTestCommandName(BusTestCommandReceive), "BusTestCommandReceive");
    EXPECT_STREQ(getCommandIdName(MSG_ID_CMD_GETVALS_MODBUS), "MSG_ID_CMD_GETVALS_MODBUS");
    EXPECT_STREQ(getResponseIdName(MSG_ID_RSP_BUSY), "MSG_ID_RSP_BUSY");
}

struct TargetBusCase
{
    const char *text;
    int isLast;
    int ret;
    int bus;
    size_t consumed;
};

TEST_F(ParserTest, TargetBus)
{
    // consumed is the distance from the text's start to the returned pointer, and it is 0 on every
    // error. Matching ignores case (modbus), and a bus name given as the last field must not be
    // followed by a delimiter (MBUS^ with isLast set is refused). An empty text, or one that
    // starts with the delimiter, counts as a missing bus.
    const TargetBusCase cases[] = {
        {"MBUS", 1, RET_OK, BusTypeMBus, 4},
        {"MBUS", 0, RET_ERROR_MISSING_DELIMITER, BusTypeNone, 0},
        {"MBUSX^", 0, RET_ERROR_INV_TARGETBUS, BusTypeNone, 0},
        {"modbus^1", 0, RET_OK, BusTypeModbus, 8},
        {"S0BUS^", 0, RET_OK, BusTypeS0Bus, 7},
        {"MBUS^", 1, RET_ERROR_INV_TARGETBUS, BusTypeNone, 0},
        {"", 1, RET_ERROR_MISSING_TARGETBUS, BusTypeNone, 0},
        {"^2400", 0, RET_ERROR_MISSING_TARGETBUS, BusTypeNone, 0},
    };
    for (const TargetBusCase &c : cases) {
        SCOPED_TRACE(c.text);
        TCPIoCtrl *b = fresh();
        const std::string text = wire(c.text);
        const char *behind = parseTargetBus(b, text.c_str(), c.isLast);
        EXPECT_EQ(b->ret, c.ret);
        EXPECT_EQ(b->targetBus, c.bus);
        EXPECT_EQ(static_cast<size_t>(behind - text.c_str()), c.consumed);
    }
}

struct ByteListCase
{
    const char *name;
    BusTelegramType type;
    std::string text;
    int ret;
    int count;
};

// Joins count copies of value with commas, so numbers(3) gives "7,7,7" and numbers(0) gives an
// empty string.
std::string numbers(int count, int value = 7)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += (i ? "," : "") + std::to_string(value);
    return text;
}

TEST_F(ParserTest, ByteList)
{
    // A long frame needs at least 14 bytes; with 13 the bytes are still counted but refused. A raw
    // list stops at the first non-number or negative byte, keeps the bytes read before it and
    // returns RET_OK. Comma, semicolon and blank all separate bytes, and hex input is accepted. A
    // value above 255 is refused after the earlier bytes are stored, and 263 raw bytes are cut to
    // 262.
    const ByteListCase cases[] = {
        {"long frame of 13 bytes", BusTelegramTypeMBusLong, numbers(13), RET_ERROR_INV_BYTE_LIST, 13},
        {"long frame of 14 bytes", BusTelegramTypeMBusLong, numbers(14), RET_OK, 14},
        {"raw data ends at a faulty byte", BusTelegramTypeRaw, "1,2,x,4", RET_OK, 2},
        {"a negative byte ends it too", BusTelegramTypeRaw, "1;-2 3", RET_OK, 1},
        {"263 raw bytes keep 262", BusTelegramTypeRaw, numbers(263), RET_OK, 262},
        {"a byte above 255 is refused", BusTelegramTypeRaw, "1 0x100", RET_ERROR_INV_BYTE_LIST, 1},
        {"single character", BusTelegramTypeMBusSingleChar, "0xE5", RET_OK, 1},
        {"control frame of one byte", BusTelegramTypeMBusControl, "0x53", RET_ERROR_INV_BYTE_LIST, 1},
        {"blanks and separators only", BusTelegramTypeNone, " ,;", RET_ERROR_INV_BYTE_LIST, 0},
    };
    for (const ByteListCase &c : cases) {
        SCOPED_TRACE(c.name);
        TCPIoCtrl *b = fresh();
        b->telegramType = c.type;
        const char *end = parseByteList(b, c.text.c_str());
        EXPECT_EQ(b->ret, c.ret);
        EXPECT_EQ(b->byteCount, c.count);
        // Even when parsing stops early, at x for example, the returned pointer lies at the
        // string's end.
        EXPECT_EQ(*end, '\0');
        // The slot after the last byte holds -1. When the count is not below MBUS_BYTE_LIST_SIZE
        // there is no such slot, so the first byte is checked for 7 instead.
        EXPECT_EQ(b->byteList[c.count < MBUS_BYTE_LIST_SIZE ? c.count : 0],
                  c.count < MBUS_BYTE_LIST_SIZE ? -1 : 7);
    }
}

TEST_F(ParserTest, DomainAndRegisterLists)
{
    TCPIoCtrl *b = fresh();
    const std::string list = wire("log|mbus^1");
    // Names joined by | each set one bit, and log plus mbus give 0x201. The returned pointer lies
    // at the delimiter that follows the list.
    EXPECT_STREQ(parseDomainFlagList(b, list.c_str()), wire("^1").c_str());
    EXPECT_EQ(b->domainFlags, 0x201u);
    b = fresh();
    parseDomainFlagList(b, "ALL");
    EXPECT_EQ(b->domainFlags, ~0ULL);
    b = fresh();
    const char *text = "LOG,NOPE";
    // An unknown name makes the parser return its input pointer and set an error, but bits set
    // before the fault stay.
    EXPECT_EQ(parseDomainFlagList(b, text), text);
    EXPECT_EQ(b->ret, RET_ERROR_INV_DOMFLAG_LIST);
    EXPECT_EQ(b->domainFlags, LogDomain::LOG) << "the bits found before the fault stay";

    b = fresh();
    // Here an unreadable entry such as x is stored as -1 and still counted, and 0x2A gives 42. The
    // count is 4, and the slot after the last entry holds -1.
    parseRegisterList(b, "40;41 x,0x2A");
    EXPECT_EQ(b->ret, RET_OK);
    ASSERT_EQ(b->registerCount, 4);
    EXPECT_EQ(std::vector<int32_t>(b->registerList, b->registerList + 5),
              (std::vector<int32_t>{40, 41, -1, 42, -1}));
    b = fresh();
    // 1025 entries are capped at MBUS_REGISTER_LIST_SIZE.
    parseRegisterList(b, numbers(1025).c_str());
    EXPECT_EQ(b->registerCount, MBUS_REGISTER_LIST_SIZE);
    b = fresh();
    parseRegisterList(b, " ");
    EXPECT_EQ(b->ret, RET_ERROR_INV_REG_LIST);
}

TEST_F(ParserTest, TelegramTypeAndTestFunction)
{
    struct WordCase
    {
        const char *text;
        int ret;
        int value;
        size_t consumed;
    };
    // A telegram type with no delimiter after it is still stored but reported as
    // RET_ERROR_MISSING_DELIMITER with nothing consumed. The whole word must match, so SHORTER is
    // refused.
    const WordCase types[] = {
        {"rawdata^1", RET_OK, BusTelegramTypeRaw, 9},
        {"SINGLECHAR^1", RET_OK, BusTelegramTypeMBusSingleChar, 12},
        {"LONG", RET_ERROR_MISSING_DELIMITER, BusTelegramTypeMBusLong, 0},
        {"SHORTER^1", RET_ERROR_INV_TELEGRAM, BusTelegramTypeNone, 0},
        {"PING^1", RET_ERROR_INV_TELEGRAM, BusTelegramTypeNone, 0},
    };
    for (const WordCase &c : types) {
        SCOPED_TRACE(c.text);
        TCPIoCtrl *b = fresh();
        const std::string text = wire(c.text);
        const char *behind = parseTelegramType(b, text.c_str());
        EXPECT_EQ(b->ret, c.ret);
        EXPECT_EQ(b->telegramType, c.value);
        EXPECT_EQ(static_cast<size_t>(behind - text.c_str()), c.consumed);
    }
    // Unlike a telegram type, a test function needs no delimiter after it (RECEIVE gives RET_OK
    // and consumes 7). An extra trailing letter, as in RECEIVED, is refused.
    const WordCase functions[] = {
        {"transmit^hi", RET_OK, BusTestCommandTransmit, 8},
        {"RECEIVE", RET_OK, BusTestCommandReceive, 7},
        {"RECEIVED", RET_ERROR_INV_TEST_COMMAND, BusTestCommandNone, 0},
        {"LISTEN", RET_ERROR_INV_TEST_COMMAND, BusTestCommandNone, 0},
    };
    for (const WordCase &c : functions) {
        SCOPED_TRACE(c.text);
        TCPIoCtrl *b = fresh();
        const std::string text = wire(c.text);
        const char *behind = parseBusTestFunction(b, text.c_str());
        EXPECT_EQ(b->ret, c.ret);
        EXPECT_EQ(b->testCommand, c.value);
        EXPECT_EQ(static_cast<size_t>(behind - text.c_str()), c.consumed);
    }
}

TEST_F(ParserTest, SecondaryAddressForm)
{
    struct AddressCase
    {
        const char *address;
        int ret;
    };
    // The form is eight digits, then three upper-case letters or @ or _, then two numbers up to
    // 255, joined by hyphens. Leading zeros pass (0079), but lower case, other separators,
    // trailing characters and missing fields are refused.
    const AddressCase cases[] = {
        {"12345678-ABC-1-7", RET_OK},
        {"12345678-ABC-255-255", RET_OK},
        {"12345678-@__-0-0", RET_OK},
        {"12345678-ABC-1-0079", RET_OK},
        {"1234567A-ABC-1-7", RET_ERROR_INV_SECADDR},
        {"12345678-ABC-256-7", RET_ERROR_INV_SECADDR},
        {"12345678-AbC-1-7", RET_ERROR_INV_SECADDR},
        {"12345678-ABC-1-256", RET_ERROR_INV_SECADDR},
        {"12345678-ABC-1-7x", RET_ERROR_INV_SECADDR},
        {"12345678-ABC-1x-7", RET_ERROR_INV_SECADDR},
        {"12345678-ABC-1234-7", RET_ERROR_INV_SECADDR},
        {"12345678_ABC-1-7", RET_ERROR_INV_SECADDR},
        {"12345678-ABC_1-7", RET_ERROR_INV_SECADDR},
        {"12345678-ABC-1", RET_ERROR_INV_SECADDR},
        {"12345678-AB", RET_ERROR_INV_SECADDR},
    };
    for (const AddressCase &c : cases) {
        SCOPED_TRACE(c.address);
        TCPIoCtrl *b = fresh();
        snprintf(b->secAdr, sizeof b->secAdr, "%s", c.address);
        EXPECT_EQ(verifySecondaryAddress(b), c.ret);
        EXPECT_EQ(b->ret, RET_OK) << "checkers leave ret alone";
    }
}

TEST_F(ParserTest, PrimaryAddressBaudRateAndHexDigits)
{
    struct PrimaryCase
    {
        int address;
        int bus;
        int fromStart;
        int ret;
    };
    // For MBus 0 to 250 pass, but with fromStart set 9 is refused and 10 passes. For Modbus 247
    // passes while 248 and -1 are refused, and S0Bus is refused as a bus before any range check.
    const PrimaryCase cases[] = {
        {250, BusTypeMBus, 0, RET_OK},
        {251, BusTypeMBus, 0, RET_ERROR_INV_PRIMADDR},
        {0, BusTypeMBus, 0, RET_OK},
        {9, BusTypeMBus, 1, RET_ERROR_INV_PRIMADDR},
        {10, BusTypeMBus, 1, RET_OK},
        {247, BusTypeModbus, 0, RET_OK},
        {248, BusTypeModbus, 0, RET_ERROR_INV_PRIMADDR},
        {-1, BusTypeModbus, 0, RET_ERROR_INV_PRIMADDR},
        {3, BusTypeS0Bus, 0, RET_ERROR_INV_TARGETBUS},
    };
    for (const PrimaryCase &c : cases) {
        SCOPED_TRACE(c.address);
        // With a null block the passed address and bus are checked; with a block, its primAdr and
        // targetBus are used and the passed -5 and BusTypeNone are ignored.
        EXPECT_EQ(verifyPrimaryAddress(nullptr, c.address, c.bus, c.fromStart), c.ret);
        TCPIoCtrl *b = fresh();
        b->primAdr = c.address;
        b->targetBus = static_cast<BusType>(c.bus);
        EXPECT_EQ(verifyPrimaryAddress(b, -5, BusTypeNone, c.fromStart), c.ret) << "the block's fields count";
    }
    // Only the listed standard rates pass, so a near value such as 2401 is refused.
    for (int rate : {300, 600, 1200, 2400, 4800, 9600, 19200, 38400})
        EXPECT_EQ(verifyBaudrate(nullptr, rate), RET_OK) << rate;
    for (int rate : {0, 2401, 57600, -300})
        EXPECT_EQ(verifyBaudrate(nullptr, rate), RET_ERROR_INV_BAUDRATE) << rate;
    TCPIoCtrl *b = fresh();
    b->baudrate = 9600;
    EXPECT_EQ(verifyBaudrate(b, 1), RET_OK) << "the block's rate counts";
    for (char c : std::string("09afAF"))
        EXPECT_EQ(isHexDigit(c), 1) << c;
    for (char c : std::string("gG/:x "))
        EXPECT_EQ(isHexDigit(c), 0) << c;
}

TEST_F(ParserTest, TemplateName)
{
    struct NameCase
    {
        std::string text;
        int ret;
        const char *stored;
        size_t consumed;
    };
    // Consumed counts the name and the delimiter after it; a name that ends the text needs no
    // delimiter. An empty name, .., a slash or a leading dot is refused, and in that case nothing
    // is stored.
    const NameCase cases[] = {
        {wire("meter.json^REGISTER"), RET_OK, "meter.json", 12},
        {"meter", RET_OK, "meter", 5},
        {wire("^REGISTER"), RET_ERROR_INV_TEMPLATENAME, "", 0},
        {wire("../x.json^REGISTER"), RET_ERROR_INV_TEMPLATENAME, "", 0},
        {wire("a..b^R"), RET_ERROR_INV_TEMPLATENAME, "", 0},
        {wire("dir/x.json^R"), RET_ERROR_INV_TEMPLATENAME, "", 0},
        {wire(".x^R"), RET_ERROR_INV_TEMPLATENAME, "", 0},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.text);
        TCPIoCtrl *b = fresh();
        const char *behind = parseTemplateName(b, c.text.c_str());
        EXPECT_EQ(b->ret, c.ret);
        EXPECT_STREQ(b->templateName, c.stored);
        EXPECT_EQ(static_cast<size_t>(behind - c.text.c_str()), c.consumed);
    }
    TCPIoCtrl *b = fresh();
    const std::string longName(300, 'n');
    parseTemplateName(b, longName.c_str());
    EXPECT_EQ(b->ret, RET_ERROR_INV_TEMPLATENAME);
    // A 300-character name still fills templateName with its first 255 characters, yet it sets the
    // error.
    EXPECT_EQ(strlen(b->templateName), 255u) << "cut to the buffer, and refused";
}

} // namespace
