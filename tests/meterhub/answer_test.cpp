/*
 * Answers: the row chosen for a command and mode, each template filled with its arguments (the
 * exact texts), and what the senders write. Answers are written with "^" for "®".
 */

#include "mbus_client_communication.h"
#include "mbus_client_response.h"
#include "mbus_client_thread.h"
#include "mbus_config_p.h"
#include "mh_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using mhtest::plain;

// Placed in the permanent address list under primary address 5, so the cases expect it to be added
// to answers for PA 5 and to resolve to PA 5 when selected by secondary address.
const char *const kMeter = "12345678-ABC-1-7";

// One answer argument written as text; addArg converts the value to the type given.
struct Arg
{
    const char *name;
    BusDataType type;
    const char *value;
};

// The value is parsed in every way and the pointer to the one that matches type is passed on;
// string arguments pass the text itself. Base 0 lets integer texts carry a 0x or leading 0 prefix.
// The ASSERT returns only from addArg, not from the calling test.
void addArg(TCPIoCtrl *block, const Arg &arg)
{
    const int64_t integer = strtoll(arg.value, nullptr, 0);
    const uint64_t unsignedInteger = strtoull(arg.value, nullptr, 0);
    const double real = strtod(arg.value, nullptr);
    const int32_t boolean = atoi(arg.value);
    const void *value = arg.value;
    if (arg.type == BusDataTypeInteger)
        value = &integer;
    else if (arg.type == BusDataTypeUnsignedInteger)
        value = &unsignedInteger;
    else if (arg.type == BusDataTypeFloat)
        value = &real;
    else if (arg.type == BusDataTypeBoolean)
        value = &boolean;
    ASSERT_EQ(addClientResponseArg(block, arg.name, value, arg.type), RET_OK);
}

/* A command row whose NACK and regular ids name rows that no command of the table names. */
const CommandInfo kOddCommand = {99, -1, MSG_ID_RSP_COMMON_ERROR, -1, MSG_ID_RSP_NONE, -1, "ODD", "O"};

// One row of the case table: the command, the fault code and mode the answer is built with, the
// bus and job addresses, the arguments in order, the expected text and the fault code expected
// afterwards.
struct AnswerCase
{
    const char *name;
    int command; /* a commandTable row; -1 none; 99 kOddCommand */
    // Stored in block->ret before the answer is built; some rows choose the NACK row from it.
    int ret;
    int mode;
    BusType bus;
    BusAddressMode addressMode;
    int jobPrimAdr;
    const char *jobSecAdr;
    std::vector<Arg> args;
    const char *answer; /* null: not built */
    // Expected block->ret after building; RET_ERROR_INV_ARG marks an argument that matched no
    // placeholder of the row.
    int retAfter;
};

// Short names keep the rows of the case table on few lines.
constexpr BusDataType S = BusDataTypeString;
constexpr BusDataType U = BusDataTypeUnsignedInteger;
constexpr BusDataType I = BusDataTypeInteger;
constexpr BusDataType F = BusDataTypeFloat;
constexpr BusDataType B = BusDataTypeBoolean;
constexpr BusType MB = BusTypeMBus;
constexpr BusType MOD = BusTypeModbus;
constexpr BusAddressMode PA = BusAddressModePrimary;
constexpr BusAddressMode SA = BusAddressModeSecondary;
constexpr int ACKNACK = ResponseModeAckNack;
constexpr int REGULAR = ResponseModeRegular;
constexpr int NO_ANSWER = RET_ERROR_NO_ANSWER;

// Builds a values answer for the meter at primary address 9: its address pair, then pairs of one
// type name and one value.
std::vector<Arg> values(int pairs, const char *value)
{
    std::vector<Arg> args{{"<ADDR_TYPE>", S, "PA"}, {"<ADDR>", U, "9"}};
    for (int i = 0; i < pairs; ++i) {
        args.push_back({"<TYPENAME>", S, "Energy"});
        args.push_back({"<VALUE>", S, value});
    }
    return args;
}

const std::vector<AnswerCase> &answerCases()
{
    // With 500 pairs of this 40-character value the arguments alone exceed 500 × 40 = 20000
    // characters, and with the type names and separators they pass 20480, so the last case expects
    // no answer.
    static const std::string longValue(40, '7');
    // The rows show the filling rules: floats get six decimals (0.001 becomes 0.001000),
    // placeholders are filled once from left to right so a value reading "<VALUE>" stays as text,
    // and a PA job listed with a secondary address gains SA and that address. An unlisted SA meter
    // yields PA^-1, and a bus the row has no text for leaves the template unfilled with
    // RET_ERROR_INV_TARGETBUS.
    static const std::vector<AnswerCase> cases = {
        {"ACK", MSG_ID_CMD_EXIT, 0, ACKNACK, MB, PA, 0, "", {}, "ACK", 0},
        {"the ACK mode with a fault gives the NACK row",
         MSG_ID_CMD_SETBAUD,
         NO_ANSWER,
         ACKNACK,
         MB,
         PA,
         0,
         "",
         {{"<REASON>", S, "NO_ANSWER"}},
         "SETBAUD^NACK^NO_ANSWER",
         NO_ANSWER},
        {"NACK row without a reason ends in its separator",
         MSG_ID_CMD_SETBAUD,
         NO_ANSWER,
         ACKNACK,
         MB,
         PA,
         0,
         "",
         {},
         "SETBAUD^NACK^",
         NO_ANSWER},
        {"two reasons",
         MSG_ID_CMD_FREEZE,
         NO_ANSWER,
         ACKNACK,
         MB,
         PA,
         0,
         "",
         {{"<REASON>", S, "NO_ANSWER"}, {"<X>", S, "COLLISION"}},
         "FREEZE^NACK^NO_ANSWER^COLLISION",
         NO_ANSWER},
        {"plain NACK", MSG_ID_CMD_LOGLEVEL, -10, ACKNACK, MB, PA, 0, "", {}, "NACK", -10},
        {"plain NACK with a reason",
         MSG_ID_CMD_LOGLEVEL,
         -10,
         ACKNACK,
         MB,
         PA,
         0,
         "",
         {{"<REASON>", S, "INVALID_LOGLEVEL"}},
         "NACK^INVALID_LOGLEVEL",
         -10},
        {"no command", -1, 0, REGULAR, MB, PA, 0, "", {}, "NACK", 0},
        {"free text without arguments",
         MSG_ID_CMD_MEM,
         0,
         ResponseModeFreeText,
         MB,
         PA,
         0,
         "",
         {},
         "emtpy message",
         0},
        {"free text of several values",
         MSG_ID_CMD_MEM,
         0,
         ResponseModeFreeText,
         MB,
         PA,
         0,
         "",
         {{"<TEXT>", S, "a"}, {"<TEXT>", I, "-5"}, {"<TEXT>", B, "1"}},
         "a^-5^1",
         0},
        {"received test text",
         MSG_ID_CMD_TEST,
         0,
         REGULAR,
         MB,
         PA,
         0,
         "",
         {{"<MESSAGE>", S, "hello"}},
         "TEST^MBUS^RECEIVED^hello",
         0},
        {"no test text", MSG_ID_CMD_TEST, 0, REGULAR, MB, PA, 0, "", {}, "TEST^MBUS^RECEIVED^", 0},
        {"telegram bytes",
         MSG_ID_CMD_TELEGRAM,
         0,
         REGULAR,
         MB,
         PA,
         0,
         "",
         {{"<BYTE>", S, "68"}, {"<BYTE>", S, "03"}},
         "TELEGRAM^RECEIVED^68 03",
         0},
        {"telegram without bytes",
         MSG_ID_CMD_TELEGRAM,
         0,
         REGULAR,
         MB,
         PA,
         0,
         "",
         {},
         "TELEGRAM^RECEIVED^",
         0},
        {"search start", MSG_ID_CMD_SEARCH, 0, ACKNACK, MB, PA, 0, "", {}, "SEARCH^START", 0},
        {"search progress",
         MSG_ID_CMD_SEARCH,
         0,
         ResponseModeProgress,
         MB,
         PA,
         0,
         "",
         {{"<PATTERN>", S, "12 34 FF FF FF FF FF FF"}},
         "SEARCH^PROGRESS^12 34 FF FF FF FF FF FF",
         0},
        {"search progress with another argument",
         MSG_ID_CMD_SEARCH,
         0,
         ResponseModeProgress,
         MB,
         PA,
         0,
         "",
         {{"<STEP>", S, "12"}},
         "SEARCH^PROGRESS^",
         RET_ERROR_INV_ARG},
        {"search end", MSG_ID_CMD_SEARCH, 0, ResponseModeFinal, MB, PA, 0, "", {}, "SEARCH^END", 0},
        {"counter line",
         MSG_ID_CMD_SEARCH,
         0,
         REGULAR,
         MB,
         PA,
         0,
         "",
         {{"<PRI_ADDR>", U, "5"},
          {"<SEC_ADDR>", S, kMeter},
          {"<TYPENAME>", S, "Energy"},
          {"<FACTOR>", F, "0.001"},
          {"<UNIT>", S, "Wh"},
          {"<TELE>", U, "1"},
          {"<NOTE>", S, "passed over"},
          {"<TYPENAME>", S, "Volume"},
          {"<FACTOR>", F, "1"},
          {"<UNIT>", S, "m3"},
          {"<TELE>", U, "2"}},
         "COUNTER^5^12345678-ABC-1-7^DP^Energy^0.001000^Wh^1^DP^Volume^1.000000^m3^2",
         0},
        {"counter line without datapoints",
         MSG_ID_CMD_SEARCH,
         0,
         REGULAR,
         MB,
         PA,
         0,
         "",
         {{"<PRI_ADDR>", U, "5"}, {"<SEC_ADDR>", S, kMeter}},
         "COUNTER^5^12345678-ABC-1-7",
         0},
        {"empty address list", MSG_ID_CMD_GETADDRLIST, 0, REGULAR, MB, PA, 0, "", {}, "ADDRLIST", 0},
        {"address list",
         MSG_ID_CMD_GETADDRLIST,
         0,
         REGULAR,
         MB,
         PA,
         0,
         "",
         {{"<PRI_ADDR>", U, "5"}, {"<SEC_ADDR>", S, "A"}, {"<PRI_ADDR>", U, "7"}, {"<SEC_ADDR>", S, "B"}},
         "ADDRLIST^COUNTER^5^A^COUNTER^7^B",
         0},
        {"address list reset",
         MSG_ID_CMD_RESETADDRLIST,
         0,
         REGULAR,
         MB,
         PA,
         0,
         "",
         {},
         "ADDRESSLIST DELETED",
         0},
        {"values by primary address with the listed secondary address",
         MSG_ID_CMD_GETVALS_MBUS,
         0,
         REGULAR,
         MB,
         PA,
         5,
         "",
         {{"<ADDR_TYPE>", S, "PA"},
          {"<ADDR>", U, "5"},
          {"<TYPENAME>", S, "Energy"},
          {"<VALUE>", S, "1"},
          {"<TYPENAME>", S, "Volume"},
          {"<VALUE>", S, "2"}},
         "CNTRVALS^MBUS^PA^5^SA^12345678-ABC-1-7^Energy^1^Volume^2",
         0},
        {"values by secondary address with the listed primary address",
         MSG_ID_CMD_GETVALS_MBUS,
         0,
         REGULAR,
         MB,
         SA,
         253,
         kMeter,
         {{"<ADDR_TYPE>", S, "SA"}, {"<ADDR>", S, kMeter}, {"<TYPENAME>", S, "Energy"}, {"<VALUE>", S, "1"}},
         "CNTRVALS^MBUS^SA^12345678-ABC-1-7^PA^5^Energy^1",
         0},
        {"values of a meter without secondary address", MSG_ID_CMD_GETVALS_MBUS, 0, REGULAR, MB, PA, 9, "",
         values(1, "1"), "CNTRVALS^MBUS^PA^9^Energy^1", 0},
        {"values of a Modbus meter",
         MSG_ID_CMD_GETVALS_MODBUS,
         0,
         REGULAR,
         MOD,
         PA,
         0,
         "",
         {{"<ADDR_TYPE>", S, "PA"},
          {"<ADDR>", U, "3"},
          {"<REGISTER>", U, "40"},
          {"<VALUE>", S, "a"},
          {"<REGISTER>", U, "41"},
          {"<VALUE>", S, "b"}},
         "CNTRVALS^MODBUS^PA^3^40^a^41^b",
         0},
        {"a value never fills a later placeholder",
         MSG_ID_CMD_GETVALS_MBUS,
         0,
         REGULAR,
         MB,
         PA,
         9,
         "",
         {{"<ADDR_TYPE>", S, "PA"},
          {"<ADDR>", U, "9"},
          {"<TYPENAME>", S, "<VALUE>"},
          {"<VALUE>", S, "<TYPENAME>"},
          {"<TYPENAME>", S, "b"},
          {"<VALUE>", S, "2"}},
         "CNTRVALS^MBUS^PA^9^<VALUE>^<TYPENAME>^b^2",
         0},
        {"values on another bus", MSG_ID_CMD_GETVALS_MBUS, 0, REGULAR, BusTypeS0Bus, PA, 9, "",
         values(1, "1"), "CNTRVALS^<BUS_TYPE>^<ADDR_TYPE>^<ADDR>^<TYPENAME>^<VALUE>",
         RET_ERROR_INV_TARGETBUS},
        {"values refused without arguments",
         MSG_ID_CMD_GETVALS_MBUS,
         NO_ANSWER,
         ACKNACK,
         MB,
         PA,
         5,
         "",
         {},
         "NACK",
         NO_ANSWER},
        {"values refused with a reason",
         MSG_ID_CMD_GETVALS_MODBUS,
         NO_ANSWER,
         ACKNACK,
         MOD,
         PA,
         5,
         "",
         {{"<REASON>", S, "NO_ANSWER"}},
         "NACK^NO_ANSWER",
         NO_ANSWER},
        {"values refused with one other argument",
         MSG_ID_CMD_GETVALS_MBUS,
         NO_ANSWER,
         ACKNACK,
         MB,
         PA,
         5,
         "",
         {{"<ADDR>", U, "5"}},
         "NACK^",
         RET_ERROR_INV_ARG},
        {"values refused with the meter",
         MSG_ID_CMD_GETVALS_MBUS,
         NO_ANSWER,
         ACKNACK,
         MB,
         PA,
         5,
         "",
         {{"<REASON>", S, "NO_ANSWER"},
          {"<BUS_TYPE>", S, "MBUS"},
          {"<ADDR_TYPE>", S, "PA"},
          {"<ADDR>", U, "5"},
          {"<REASON>", S, "COLLISION"}},
         "GETVALS^NACK^MBUS^PA^5^NO_ANSWER",
         RET_ERROR_INV_ARG},
        {"live check on the M-Bus",
         MSG_ID_CMD_TESTALIVE,
         0,
         REGULAR,
         MB,
         PA,
         5,
         "",
         {},
         "TESTALIVE^ACK^PA^5",
         0},
        {"live check of a selected meter",
         MSG_ID_CMD_TESTALIVE,
         0,
         REGULAR,
         MB,
         SA,
         253,
         kMeter,
         {},
         "TESTALIVE^ACK^PA^5",
         0},
        {"live check of an unlisted selected meter",
         MSG_ID_CMD_TESTALIVE,
         0,
         REGULAR,
         MB,
         SA,
         253,
         "87654321-XYZ-2-4",
         {},
         "TESTALIVE^ACK^PA^-1",
         0},
        {"live check on the Modbus",
         MSG_ID_CMD_TESTALIVE,
         0,
         REGULAR,
         MOD,
         PA,
         3,
         "",
         {},
         "TESTALIVE^ACK",
         0},
        {"datapoints",
         MSG_ID_CMD_DATAPOINTS,
         0,
         REGULAR,
         MB,
         PA,
         5,
         "",
         {{"<ADDR_TYPE>", S, "PA"},
          {"<ADDR>", U, "5"},
          {"<TYPENAME>", S, "Energy"},
          {"<FACTOR>", F, "0.001"},
          {"<UNIT>", S, "Wh"},
          {"<TELE>", U, "1"}},
         "DATAPOINTS^PA^5^DP^Energy^0.001000^Wh^1",
         0},
        {"DIZ clock",
         MSG_ID_CMD_DIZGETCLOCK,
         0,
         REGULAR,
         MB,
         PA,
         9,
         "",
         {{"<ADDR_TYPE>", S, "PA"},
          {"<ADDR>", U, "9"},
          {"<CID>", I, "-7"},
          {"<TYPENAME>", S, "Time Point"},
          {"<VALUE>", S, "01.02.24 10:00"}},
         "DIZGETCLOCK^MBUS^PA^9^-7^Time Point^01.02.24 10:00",
         0},
        {"DIZ clock set",
         MSG_ID_CMD_DIZSETCLOCK,
         0,
         REGULAR,
         MB,
         PA,
         9,
         "",
         {{"<ADDR_TYPE>", S, "PA"}, {"<ADDR>", U, "9"}, {"<CID>", I, "7"}},
         "DIZSETCLOCK^ACK^MBUS^PA^9^7",
         0},
        {"plain acknowledgement rows",
         MSG_ID_CMD_TMCONFIG,
         0,
         REGULAR,
         MB,
         PA,
         5,
         "",
         {{"<X>", S, "ignored"}},
         "TMCONFIG^ACK",
         0},
        {"a row that no answer has", 99, 0, REGULAR, MB, PA, 0, "", {}, "NACK", 0},
        {"common error without reason",
         99,
         NO_ANSWER,
         ACKNACK,
         MB,
         PA,
         0,
         "",
         {},
         "ERROR: unknown reason",
         NO_ANSWER},
        {"common error",
         99,
         NO_ANSWER,
         ACKNACK,
         MB,
         PA,
         0,
         "",
         {{"<REASON>", S, "NO_ANSWER"}},
         "ERROR: NO_ANSWER",
         NO_ANSWER},
        {"an answer beyond 20480 characters is not built", MSG_ID_CMD_GETVALS_MBUS, 0, REGULAR, MB, PA, 9, "",
         values(500, longValue.c_str()), nullptr, 0},
    };
    return cases;
}

class AnswerTest : public testing::Test
{
protected:
    // The socket pair is non-blocking so written() can drain the peer without waiting when nothing
    // was sent.
    void SetUp() override
    {
        resetSettings();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        peer = fds[1];
        block->threadName = "clientCommunicationThread";
        block->clientIndex = 1;
        block->newSocket = fds[0];
        // Two listed meters: 5 with kMeter as its secondary address, and 9 with no secondary
        // address filled in.
        MbusAddressList &list = block->permanentAddressList;
        list.count = 2;
        list.primAdr[0] = 5;
        snprintf(list.secAdr[0], sizeof list.secAdr[0], "%s", kMeter);
        list.primAdr[1] = 9;
    }
    void TearDown() override
    {
        // Arguments are freed before the client socket is closed; peer is closed last, and may
        // already be -1.
        deleteResponseArgs(block.get());
        closeClientSocket(block.get());
        close(peer);
    }

    void prepare(const AnswerCase &c)
    {
        // Arguments from the previous case are deleted first; otherwise each case would add to the
        // last one's.
        deleteResponseArgs(block.get());
        // A command of -1 leaves the block without a command and 99 selects kOddCommand; any other
        // number indexes commandTable.
        block->clientCommand = c.command < 0     ? nullptr
                               : c.command == 99 ? &kOddCommand
                                                 : &commandTable[c.command];
        block->ret = c.ret;
        block->targetBus = c.bus;
        block->addressMode = c.addressMode;
        // The job's primary address is stored as uint8_t, so 253 fits as given.
        block->mbusParameter.primAdr = static_cast<uint8_t>(c.jobPrimAdr);
        // snprintf bounds the copy to the field and always terminates it.
        snprintf(block->mbusParameter.secAdr, sizeof block->mbusParameter.secAdr, "%s", c.jobSecAdr);
        for (const Arg &arg : c.args)
            addArg(block.get(), arg);
    }

    // Reads with MSG_DONTWAIT until recv returns 0 or -1, so it returns everything sent so far, or
    // an empty string when nothing was sent.
    std::string written()
    {
        std::string bytes;
        char buffer[4096];
        for (ssize_t n; (n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            bytes.append(buffer, static_cast<size_t>(n));
        return bytes;
    }

    std::unique_ptr<TCPIoCtrl> block{new TCPIoCtrl()};
    int peer = -1;
};

TEST_F(AnswerTest, EachRowFilledByItsRule)
{
    // A single fixture serves every case; prepare resets the arguments and job fields before each
    // one.
    for (const AnswerCase &c : answerCases()) {
        SCOPED_TRACE(c.name);
        prepare(c);
        const char *text = buildClientResponseMessage(block.get(), c.mode);
        // A null expected answer means the text would pass the length limit, so no text may be
        // built.
        if (!c.answer) {
            EXPECT_EQ(text, nullptr);
            continue;
        }
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text).back(), '\n');
        // plain turns the separator mark back into "^" so the expected texts stay readable.
        EXPECT_EQ(plain(text), c.answer);
        EXPECT_EQ(block->ret, c.retAfter);
    }
}

TEST_F(AnswerTest, LongestAnswerIsBuiltWhole)
{
    // A one-value answer is built first to measure the bytes that are not the value.
    const AnswerCase oneValue{"", MSG_ID_CMD_GETVALS_MBUS, 0, REGULAR, MB, PA, 9, "", values(1, "1"), "", 0};
    prepare(oneValue);
    // The 2 subtracted are the one-character value and the line end. If the answer took F + 2
    // bytes, a value of 20480 − F characters gives exactly 20480 bytes before the line end.
    const size_t frame = strlen(buildClientResponseMessage(block.get(), REGULAR)) - 2;
    const std::string value(MBUS_MAX_ANSWER_LENGTH - frame, '1');
    prepare({"", MSG_ID_CMD_GETVALS_MBUS, 0, REGULAR, MB, PA, 9, "", values(1, value.c_str()), "", 0});
    const char *text = buildClientResponseMessage(block.get(), REGULAR);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(strlen(text), static_cast<size_t>(MBUS_MAX_ANSWER_LENGTH) + 1)
        << "20480 bytes and the line end";
    // One character more passes the limit, and no text is built.
    prepare(
        {"", MSG_ID_CMD_GETVALS_MBUS, 0, REGULAR, MB, PA, 9, "", values(1, (value + "1").c_str()), "", 0});
    EXPECT_EQ(buildClientResponseMessage(block.get(), REGULAR), nullptr);
}

/* Regression: an answer of exactly 20480 characters wrote its terminator one byte past sendBuffer
 * (reachable with one FILELOG line of the right length, whose free text quotes the value). */
TEST_F(AnswerTest, AnswerAtTheLimitStaysInsideTheSendBuffer)
{
    // The byte just behind sendBuffer is set to this value before each send and checked after it;
    // a change means a write went beyond the buffer.
    constexpr unsigned char kGuard = 0xA5;
    unsigned char *behind = reinterpret_cast<unsigned char *>(block->sendBuffer) + sizeof block->sendBuffer;
    // Lengths one below, at and one above the limit.
    for (int length : {MBUS_MAX_ANSWER_LENGTH - 1, MBUS_MAX_ANSWER_LENGTH, MBUS_MAX_ANSWER_LENGTH + 1}) {
        SCOPED_TRACE(length);
        const std::string text(static_cast<size_t>(length), 't');
        // FILELOG in ACK mode sends its free text, which quotes the value.
        prepare({"", MSG_ID_CMD_FILELOG, 0, ACKNACK, MB, PA, 0, "", {{"<TEXT>", S, text.c_str()}}, "", 0});
        memset(block->sendBuffer, 0, sizeof block->sendBuffer);
        *behind = kGuard;

        const int result = sendClientFreeTextResponse(block.get());

        EXPECT_EQ(*behind, kGuard) << "written behind sendBuffer";
        // Above the limit the send is refused with RET_ERROR_POINTER_EXCEEDS_MEM and nothing
        // reaches the socket.
        if (length > MBUS_MAX_ANSWER_LENGTH) {
            EXPECT_EQ(result, RET_ERROR_POINTER_EXCEEDS_MEM);
            EXPECT_EQ(written(), "");
            continue;
        }
        EXPECT_EQ(result, RET_OK);
        // sendSize counts the text and its line end.
        EXPECT_EQ(block->sendSize, length + 1);
        EXPECT_EQ(written(), text + "\n");
    }
}

TEST_F(AnswerTest, SendersWriteWholeLinesOrNothing)
{
    // Senders for a row the command does not have return RET_OK and write nothing.
    prepare({"", MSG_ID_CMD_GETVALS_MBUS, 0, ACKNACK, MB, PA, 5, "", {}, "", 0});
    EXPECT_EQ(sendClientACKResponse(block.get()), RET_OK);
    EXPECT_EQ(sendClientProgressResponse(block.get()), RET_OK);
    EXPECT_EQ(sendClientFinalResponse(block.get()), RET_OK);
    EXPECT_EQ(written(), "") << "GETVALS has no ACK, progress or final row";
    block->clientCommand = &commandTable[MSG_ID_CMD_EXIT];
    EXPECT_EQ(sendClientRegularResponse(block.get()), RET_OK);
    EXPECT_EQ(written(), "") << "EXIT has no regular row";

    // TESTALIVE has its own BUSY row while GETVALS gets the plain BUSY; both calls clear the
    // command afterwards.
    for (int command : {MSG_ID_CMD_TESTALIVE, MSG_ID_CMD_GETVALS_MBUS}) {
        block->clientCommand = &commandTable[command];
        EXPECT_EQ(sendClientBUSYResponse(block.get()), RET_OK);
        EXPECT_EQ(block->clientCommand.load(), nullptr);
    }
    EXPECT_EQ(plain(written()), "TESTALIVE^BUSY\nBUSY");

    prepare(
        {"", MSG_ID_CMD_SETBAUD, NO_ANSWER, ACKNACK, MB, PA, 5, "", {{"<REASON>", S, "NO_ANSWER"}}, "", 0});
    // A NACK that was sent resets ret to RET_OK and clears the command.
    EXPECT_EQ(sendClientNACKResponse(block.get()), RET_OK);
    EXPECT_EQ(plain(written()), "SETBAUD^NACK^NO_ANSWER");
    EXPECT_EQ(block->ret, RET_OK) << "a NACK that went out clears the code";
    EXPECT_EQ(block->clientCommand.load(), nullptr);

    // 500 pairs of 40-character values pass the limit, so the regular answer is refused as a
    // whole.
    prepare({"", MSG_ID_CMD_GETVALS_MBUS, 0, REGULAR, MB, PA, 9, "",
             values(500, std::string(40, '7').c_str()), "", 0});
    EXPECT_EQ(sendClientRegularResponse(block.get()), RET_ERROR_POINTER_EXCEEDS_MEM);
    EXPECT_EQ(written(), "") << "never a cut answer";

    // A thousand reasons of 29 characters each come to about 29000 characters, beyond the limit;
    // the NACK still goes out, with only its separator.
    prepare({"", MSG_ID_CMD_SETBAUD, NO_ANSWER, ACKNACK, MB, PA, 5, "", {}, "", 0});
    for (int i = 0; i < 1000; ++i)
        addArg(block.get(), {"<REASON>", S, "NO_ANSWER_NO_ANSWER_NO_ANSWER"});
    EXPECT_EQ(sendClientNACKResponse(block.get()), RET_OK);
    EXPECT_EQ(plain(written()), "SETBAUD^NACK^")
        << "the refusal goes out without the reasons that do not fit";

    // With the peer closed the send fails; peer is set to -1 so TearDown's close fails on the
    // invalid descriptor and does not close a reused one.
    close(peer);
    peer = -1;
    prepare({"", MSG_ID_CMD_EXIT, 0, ACKNACK, MB, PA, 0, "", {}, "", 0});
    EXPECT_EQ(sendClientACKResponse(block.get()), RET_ERROR_SEND_MESSAGE);
}

TEST_F(AnswerTest, ArgumentStoreGrowsAndCleansMeterTexts)
{
    // More arguments than one full values answer (two address arguments and four per datapoint);
    // the store grows and keeps all of them.
    for (int i = 0; i < 2 + 4 * MBUS_MAX_DATAPOINTS; ++i)
        addArg(block.get(), {"<UNIT>", S, "Wh"});
    EXPECT_EQ(block->sndMsgArgc, 2 + 4 * MBUS_MAX_DATAPOINTS);
    // Deleting resets the count to zero and the array pointer to null.
    deleteResponseArgs(block.get());
    EXPECT_EQ(block->sndMsgArgc, 0);
    EXPECT_EQ(block->sndMsgArgv, nullptr);

    const int64_t number = 5;
    // BusDataTypeNone and the out-of-range type 6 are refused, and nothing is stored.
    EXPECT_EQ(addClientResponseArg(block.get(), "<X>", &number, BusDataTypeNone), RET_ERROR_INV_ARG_TYPE);
    EXPECT_EQ(addClientResponseArg(block.get(), "<X>", &number, static_cast<BusDataType>(6)),
              RET_ERROR_INV_ARG_TYPE);
    EXPECT_EQ(block->sndMsgArgc, 0);

    // Meter text is cleaned: CR and LF each become one space, and each two-byte sequence \xC2\xAE
    // becomes one space, giving "a  b c ".
    EXPECT_EQ(addClientResponseMeterText(block.get(), "<VALUE>",
                                         "a\r\nb\xC2\xAE"
                                         "c\xC2\xAE"),
              RET_OK);
    EXPECT_STREQ(block->sndMsgArgv[0].value.text, "a  b c ");
    const double huge = 1e300;
    addClientResponseArg(block.get(), "<FACTOR>", &huge, BusDataTypeFloat);
    // A float is printed with six decimals, so 1e300 takes 301 integer digits, the point and 6
    // decimals: 308 characters.
    EXPECT_EQ(std::string(formatClientResponseArg(block.get(), &block->sndMsgArgv[1])).size(), 308u);
}

} // namespace
