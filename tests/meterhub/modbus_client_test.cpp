/*
 * Tests the Modbus TCP client functions against helper peer processes. Each test starts a
 * ModbusPeer, either a test server or a peer that answers wrongly in a chosen way. It then writes
 * counter.conf and templates into a temporary root and fills a TCPIoCtrl block with a template
 * name and register list. Finally it calls a send function and checks the return code, the
 * datapoint table, the "<REASON>" answer arguments, the exception code and the requests or frames
 * the peer reports. configure must run after the peer has started, since the peer supplies the
 * port, and loops of cases call resetBlock before each case.
 */
#include "mbus_client_communication.h"
#include "mbus_client_response.h"
#include "mbus_client_thread.h"
#include "mbus_config.h"
#include "mbus_config_p.h"
#include "mbus_log.h"
#include "mh_test_support.h"
#include "modbus_client_communication.h"
#include "modbus_peer.h"
#include "modbus_test_meter.h"
#include "transceiver.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using mhtest::Datapoint;
using mhtest::kMeterTemplate;
using mhtest::kMeterValues;
using mhtest::kServerData;
using mhtest::ModbusPeer;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Device path of the template folder: configure hands it to the program as the template root and
// writeTemplate writes below it, so the two always agree.
const std::string kTemplates = "/var/opt/etc/modbus/templates/";

// gtest builds a new fixture for each test, so each test gets its own temporary root and its own
// zero-initialised TCPIoCtrl on the heap.
class ModbusClientTest : public testing::Test
{
protected:
    // Prepares the block as a primarily addressed Modbus job of client 1 for unit 17, which is the
    // unit every expected "request unit=17" line names, and writes the standard meter.json that
    // most tests ask for.
    void SetUp() override
    {
        // Settings are reset here and again in TearDown so that the counter.conf one test reads
        // does not carry into the next.
        resetSettings();
        initModbusCommunication();
        /* Only the bus semaphore is used: no M-Bus line is configured. */
        initMbusCommunication();
        // The block is cleared before its datapoint table is set up, so the table starts from a
        // cleared block.
        clearTCPIoCtrl(block.get());
        initModbusDatapointInfo(block.get());
        block->threadName = "clientCommunicationThread";
        block->clientIndex = 1;
        block->targetBus = BusTypeModbus;
        block->addressMode = BusAddressModePrimary;
        block->primaryAddressing = 1;
        // With primaryAddressing set, primAdr 17 becomes the unit id of the requests and of the
        // datapoint table.
        block->primAdr = 17;
        writeTemplate("meter.json", kMeterTemplate);
    }

    // Releases the table and the answer arguments the block collected, then closes the
    // communication opened in SetUp, before the fixture members are destroyed.
    void TearDown() override
    {
        eraseModbusDatapointInfo(block.get());
        deleteResponseArgs(block.get());
        closeMbusCommunication();
        resetSettings();
    }

    /* The settings as the program reads them from counter.conf: gateway on the port, time-out 1 s,
     * 2 retries 100 ms apart; lines in more come last and override them. */
    void configure(int port, bool intervals = false, const std::string &more = "")
    {
        // With intervals true, registers of one TX group are read together, which is why the
        // formats test expects 5 requests instead of one per value; lines in more are appended
        // last, and the tests rely on later lines overriding earlier ones for the time-out,
        // retries and delay.
        const std::string conf = "mbus_server_modbus_gateway_ip=127.0.0.1\n"
                                 "mbus_server_modbus_gateway_port=" +
                                 std::to_string(port) +
                                 "\n"
                                 "mbus_server_modbus_gateway_receive_timeout=1\n"
                                 "mbus_server_modbus_gateway_send_retries=2\n"
                                 "mbus_server_modbus_gateway_send_retry_delay=100\n"
                                 "mbus_server_modbus_read_complete_register_interval=" +
                                 std::string(intervals ? "true" : "false") +
                                 "\n"
                                 "mbus_server_modbus_template_root=" +
                                 kTemplates +
                                 "\n"
                                 "mbus_server_log_level=FINE\n"
                                 "mbus_server_debug_modbus_communication=true\n" +
                                 more;
        // An ASSERT in this void helper ends only configure; the calling test goes on, so a failed
        // write or readConf shows up as this failure followed by the test's own.
        ASSERT_TRUE(root.write("/var/opt/etc/counter.conf", conf));
        // readConf's output is captured and discarded so that a test's own capture holds only the
        // log of its request; GetCapturedStdout must end each capture before the next
        // CaptureStdout.
        CaptureStdout();
        const int result = readConf();
        GetCapturedStdout();
        ASSERT_EQ(result, 0);
    }

    // root.write creates the missing folders, so names with a folder part such as "sub/meter.json"
    // land in a subfolder of the template root.
    void writeTemplate(const std::string &name, const std::string &content)
    {
        ASSERT_TRUE(root.write(kTemplates + name, content));
    }

    // snprintf cuts a long name to the field and always ends it with a terminator; the register
    // list is copied without checking its size, so callers keep it within registerList.
    void setRequest(const std::string &templateName, const std::vector<int> &registers)
    {
        snprintf(block->templateName, sizeof block->templateName, "%s", templateName.c_str());
        block->registerCount = static_cast<int32_t>(registers.size());
        std::copy(registers.begin(), registers.end(), block->registerList);
    }

    // The registers in the order of kMeterValues, so a table read for them can be compared with
    // kMeterValues as a whole.
    std::vector<int> allMeterRegisters() const
    {
        std::vector<int> registers;
        for (const Datapoint &d : kMeterValues)
            registers.push_back(d.registerNumber);
        return registers;
    }

    // Turns the parallel arrays of the block's datapoint table, up to count, into Datapoints in
    // stored order, so comparisons check the order as well as the values.
    std::vector<Datapoint> table() const
    {
        std::vector<Datapoint> points;
        const ModbusDatapointInfo &t = block->modbusDatapointInfo;
        for (int i = 0; i < t.count; ++i)
            points.push_back({t.registerNumber[i], t.value[i], t.unit[i], t.descriptor[i]});
        return points;
    }

    /* The values of the answer arguments named "<REASON>", in order. */
    std::vector<std::string> reasons() const
    {
        // Only string arguments named "<REASON>" are collected; other answer arguments and reasons
        // of another type are skipped.
        std::vector<std::string> values;
        for (int i = 0; i < block->sndMsgArgc; ++i) {
            const ClientResponseArg &argument = block->sndMsgArgv[i];
            if (std::string(argument.name) == "<REASON>" && argument.type == BusDataTypeString)
                values.push_back(argument.value.text);
        }
        return values;
    }

    // Clears the results of the previous case in a loop: table, answer arguments and exception
    // code. Template name and register list stay, so each case calls setRequest afterwards.
    void resetBlock()
    {
        eraseModbusDatapointInfo(block.get());
        deleteResponseArgs(block.get());
        block->modbusExceptionCode = 0;
    }

    // The search restarts one character after each match, so overlapping matches count: "aaa"
    // holds "aa" twice.
    static size_t countOf(const std::string &text, const std::string &pattern)
    {
        size_t count = 0;
        for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1))
            ++count;
        return count;
    }

    // Declared before block, so block is destroyed first; the root's destructor then unsets
    // ZOVA_ROOT and removes the folder.
    mhtest::TempRoot root;
    std::unique_ptr<TCPIoCtrl> block{new TCPIoCtrl()};
};

// Runs the formats test with the interval setting false and true (testing::Bool below).
class ModbusFormatsTest : public ModbusClientTest, public testing::WithParamInterface<bool>
{
};

/* Single requests and whole groups give the same table; groups are read once each. */
TEST_P(ModbusFormatsTest, GetvalsReadsEveryFormatFromTheServer)
{
    // The parameter is the intervals flag handed to configure: false reads register by register,
    // true reads whole TX groups.
    const bool intervals = GetParam();
    ModbusPeer server("modbus_test_server", kServerData);
    ASSERT_GT(server.port(), 0);
    configure(server.port(), intervals);
    setRequest("meter.json", allMeterRegisters());

    ASSERT_EQ(sendModbusRequest(block.get()), RET_OK);

    EXPECT_EQ(table(), kMeterValues);
    // The unit id recorded with the table is primAdr, 17.
    EXPECT_EQ(block->modbusDatapointInfo.unitId, 17);
    ModbusDatapointInfo *info = nullptr;
    // Looking the table up by unit 17 gives the block's own table, as each block holds one table
    // for one unit.
    EXPECT_EQ(getDatapointInfoByUnitID(block.get(), 17, &info), RET_OK);
    EXPECT_EQ(info, &block->modbusDatapointInfo);
    EXPECT_TRUE(reasons().empty());
    /* Two holding-register groups, the input-register group, then coils and inputs alone. */
    const size_t expectedRequests = intervals ? 5 : kMeterValues.size();
    // The size check after the call makes a missing or extra request fail the test.
    const std::vector<std::string> requests = server.requests(expectedRequests);
    EXPECT_EQ(requests.size(), expectedRequests);
    // Function 3 reads holding registers and function 2 discrete inputs, so the holding groups go
    // first and the discrete inputs last.
    EXPECT_EQ(requests.front(), "request unit=17 function=3");
    EXPECT_EQ(requests.back(), "request unit=17 function=2");
}

INSTANTIATE_TEST_SUITE_P(SingleAndInterval, ModbusFormatsTest, testing::Bool());

/* The sample template of tools/ against the register file the demo serves with it. */
TEST_F(ModbusClientTest, DemoTemplateReadsTheDemoRegisters)
{
    // Without ZOVA_SOURCE_DIR the tools folder is looked up from the working directory.
    const char *source = getenv("ZOVA_SOURCE_DIR");
    const std::string tools = std::string(source ? source : ".") + "/tools/";
    // This server serves the demo register file instead of kServerData.
    ModbusPeer server("modbus_test_server", {"--file", tools + "modbus-demo-registers.txt"});
    ASSERT_GT(server.port(), 0);
    configure(server.port(), true);
    std::ifstream sample(tools + "modbus-templates/demo_energy_meter.json");
    std::stringstream content;
    content << sample.rdbuf();
    writeTemplate("demo_energy_meter.json", content.str());
    setRequest("demo_energy_meter.json", {40001, 40003, 40005, 40007, 40009, 40010, 40101, 40103});

    ASSERT_EQ(sendModbusRequest(block.get()), RET_OK);
    // The expected texts show how values are formatted: integers plain, floats with six decimals,
    // and the status register as a hex word "0x0100".
    EXPECT_EQ(table(), (std::vector<Datapoint>{{40001, "123456", "Wh", "Active energy import"},
                                               {40003, "789", "Wh", "Active energy export"},
                                               {40005, "1500.500000", "W", "Active power"},
                                               {40007, "230.100006", "V", "Voltage L1"},
                                               {40009, "215", "C", "Temperature"},
                                               {40010, "0x0100", "", "Status"},
                                               {40101, "6.520000", "A", "Current L1"},
                                               {40103, "50.000000", "Hz", "Frequency"}}));
    // The live check of the demo template is also answered, on the same server.
    EXPECT_EQ(sendModbusLiveCheckRequest(block.get()), RET_OK);
}

// The address text in routerPrefix is "ip:port" with an optional ":unit". Without a unit the id is
// 255. A unit above 255, an empty unit, a port that is not a number or an octet above 255 is
// refused with INVALID_IP_ADDRESS.
TEST_F(ModbusClientTest, AddressTextNamesGatewayAndUnit)
{
    ModbusPeer server("modbus_test_server", kServerData);
    ASSERT_GT(server.port(), 0);
    // Port 1 in the settings: a request that reaches the server proves its port came from the
    // address text.
    configure(1);
    const std::string gateway = "127.0.0.1:" + std::to_string(server.port());
    struct Case
    {
        std::string address;
        int result;
        int unitId;
    };
    const Case cases[] = {
        {gateway + ":7", RET_OK, 7},
        {gateway, RET_OK, 255},
        {gateway + ":0", RET_OK, 0},
        {gateway + ":256", RET_ERROR_INV_IP_ADDRESS, -1},
        {gateway + ":", RET_ERROR_INV_IP_ADDRESS, -1},
        {"127.0.0.1:50x2", RET_ERROR_INV_IP_ADDRESS, -1},
        {"127.0.0.300:" + std::to_string(server.port()), RET_ERROR_INV_IP_ADDRESS, -1},
    };
    size_t requests = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        resetBlock();
        // primAdr -1 leaves the address text as the only source of the unit id.
        block->primAdr = -1;
        snprintf(block->routerPrefix, sizeof block->routerPrefix, "%s", c.address.c_str());
        setRequest("meter.json", {40001});
        EXPECT_EQ(sendModbusRequest(block.get()), c.result);
        if (c.result != RET_OK) {
            EXPECT_EQ(reasons(), std::vector<std::string>{"INVALID_IP_ADDRESS"});
            continue;
        }
        EXPECT_EQ(getModbusRequestUnitID(block.get()), c.unitId);
        ModbusDatapointInfo *info = nullptr;
        EXPECT_EQ(getDatapointInfoByUnitID(block.get(), c.unitId, &info), RET_OK);
        EXPECT_EQ(table(), std::vector<Datapoint>{kMeterValues.front()});
        ++requests;
        // Each accepted case adds exactly one request, and that last request names the case's
        // unit.
        EXPECT_EQ(server.requests(requests).back(),
                  "request unit=" + std::to_string(c.unitId) + " function=3");
    }
    // The refused cases sent nothing: the server saw only the accepted ones.
    EXPECT_EQ(server.requests().size(), requests);
}

TEST_F(ModbusClientTest, EachRequestStartsWithAnEmptyTable)
{
    ModbusPeer server("modbus_test_server", kServerData);
    ASSERT_GT(server.port(), 0);
    configure(server.port());
    setRequest("meter.json", {40001, 40002});
    ASSERT_EQ(sendModbusRequest(block.get()), RET_OK);

    // The second request is for unit 18 and a single register; its table must replace the first
    // one, not extend it.
    block->primAdr = 18;
    setRequest("meter.json", {40003});
    ASSERT_EQ(sendModbusRequest(block.get()), RET_OK);

    EXPECT_EQ(block->modbusDatapointInfo.unitId, 18);
    // Only 40003's value (index 2 of kMeterValues) remains, and unit 17's table is gone.
    EXPECT_EQ(table(), std::vector<Datapoint>{kMeterValues[2]});
    ModbusDatapointInfo *info = nullptr;
    EXPECT_EQ(getDatapointInfoByUnitID(block.get(), 17, &info), RET_ERROR_INV_PRIMADDR);
}

/* The first fault ends the request; the values read before it stay in the table. */
TEST_F(ModbusClientTest, FirstFaultEndsTheRequestAndKeepsEarlierValues)
{
    // The third register of each case fails in a different way. 40900 has no RX entry and 45000 no
    // TX group, so both are refused before anything is sent: 2 requests. 49001 is sent and the
    // server answers with exception code 2: 3 requests.
    ModbusPeer server("modbus_test_server", kServerData);
    ASSERT_GT(server.port(), 0);
    configure(server.port());
    struct Case
    {
        const char *name;
        int third;
        int result;
        const char *reason;
        int exceptionCode;
        size_t requests;
    };
    const Case cases[] = {
        {"no RX entry", 40900, RET_ERROR_UNKNOWN_REGADDR, "ILLEGAL_DATA_ADDRESS", 0, 2},
        {"no TX group", 45000, RET_ERROR_UNKNOWN_REGADDR, "ILLEGAL_DATA_ADDRESS", 0, 2},
        {"exception answer", 49001, RET_ERROR_FROM_BUS, "ILLEGAL_DATA_ADDRESS", 2, 3},
    };
    size_t requests = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resetBlock();
        // The failing register comes third, before 40003, so a read of 40003 after it would show
        // up in the table and in the request count.
        setRequest("meter.json", {40001, 40002, c.third, 40003});
        EXPECT_EQ(sendModbusRequest(block.get()), c.result);
        EXPECT_EQ(table(), std::vector<Datapoint>(kMeterValues.begin(), kMeterValues.begin() + 2));
        EXPECT_EQ(reasons(), std::vector<std::string>{c.reason});
        EXPECT_EQ(block->modbusExceptionCode, c.exceptionCode);
        // One server serves all cases, so the expected request count adds up over them: 2, 4, then
        // 7.
        requests += c.requests;
        EXPECT_EQ(server.requests(requests).size(), requests) << "an answered request is not repeated";
    }
}

/* Wrong answers are answers: they end the request at once, without a retry. */
TEST_F(ModbusClientTest, WrongAnswersFailWithTheirReasonWithoutRetry)
{
    // Each case starts its own misbehaving peer and reads its port into the settings. Exception
    // codes 6 and 0x0B have names of their own, while an unknown code such as 0x11 gives the
    // common error text with the code in it.
    struct Case
    {
        std::vector<std::string> peer;
        int result;
        const char *reason;
        int exceptionCode;
    };
    const Case cases[] = {
        {{"exception", "--code", "6"}, RET_ERROR_FROM_BUS, "SLAVE_BUSY", 6},
        {{"exception", "--code", "0x0B"}, RET_ERROR_FROM_BUS, "NO_GATEWAY_TARGET_RESP", 0x0B},
        {{"exception", "--code", "0x11"},
         RET_ERROR_FROM_BUS,
         "COMMON_ERROR - unbekannter Ausnahme-Code 0x11 vom Modbus erhalten.",
         0x11},
        {{"truncated"}, RET_ERROR_DATALEN_MISMATCH, "DATA_LENGTH_MISMATCH", 0},
        {{"bytecount"}, RET_ERROR_DATALEN_MISMATCH, "DATA_LENGTH_MISMATCH", 0},
        {{"wrongtid"}, RET_ERROR_INV_TID, "TRANSACTION_ID_MISMATCH", 0},
        {{"protocolid"}, RET_ERROR_INV_PROTOCOL_ID, "PROTOCOL_ID_MISMATCH", 0},
        {{"unitid"}, RET_ERROR_INV_PRIMADDR, "AMBIGUOUS_PRIMARY_ADDRESS", 0},
        {{"function"}, RET_ERROR_INV_FUNCTION_CODE, "ILLEGAL_FUNCTION", 0},
        {{"shortlength"}, RET_ERROR_INSUFFICIENT_RESP, "INSUFFICIENT_RESPONSE_LENGTH", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.peer.front() + " " + c.peer.back());
        ModbusPeer peer("modbus_bad_peer", c.peer);
        ASSERT_GT(peer.port(), 0);
        configure(peer.port());
        resetBlock();
        setRequest("meter.json", {40001, 40002});
        EXPECT_EQ(sendModbusRequest(block.get()), c.result);
        EXPECT_EQ(reasons(), std::vector<std::string>{c.reason});
        EXPECT_EQ(block->modbusExceptionCode, c.exceptionCode);
        EXPECT_TRUE(table().empty());
        // Exactly one request per case: a wrong answer is not retried.
        EXPECT_EQ(peer.requests(1).size(), 1u);
    }
}

// configure sets 2 retries, so the silent peer is asked three times: three attempt lines, three
// failure lines, and two retry notes between them.
TEST_F(ModbusClientTest, SilentPeerIsAskedAgainAfterTheRetryDelay)
{
    ModbusPeer peer("modbus_bad_peer", {"silent"});
    ASSERT_GT(peer.port(), 0);
    configure(peer.port());
    setRequest("meter.json", {40001});

    CaptureStdout();
    const int result = sendModbusRequest(block.get());
    const std::string log = GetCapturedStdout();

    EXPECT_EQ(result, RET_ERROR_RECEIVE_MESSAGE);
    EXPECT_EQ(reasons(), std::vector<std::string>{"NO_ANSWER"});
    EXPECT_EQ(peer.requests(3).size(), 3u) << "one attempt and two retries";
    EXPECT_EQ(countOf(log, "Kommunikationsversuch"), 3u) << log;
    EXPECT_EQ(countOf(log, "war NICHT erfolgreich."), 3u) << log;
    EXPECT_EQ(countOf(log, "Führe erneuten Sendeversuch nach 100 ms durch..."), 2u) << log;
    EXPECT_TRUE(table().empty());
}

/* The silent peer notes when each attempt arrives: the attempts lie the receive time-out plus the
 * retry delay apart (and the connect, which is quick on the loopback). */
TEST_F(ModbusClientTest, AttemptsWaitTheConfiguredTimeOutAndRetryDelay)
{
    // Each case sets its own time-out and delay with one retry, so there are two attempts. For 1 s
    // and 200 ms the gap must lie between 1180 and 1700 ms.
    struct Case
    {
        int timeoutSeconds;
        int delayMs;
    };
    for (const Case &c : {Case{1, 200}, Case{2, 500}}) {
        SCOPED_TRACE(testing::Message() << c.timeoutSeconds << " s, " << c.delayMs << " ms");
        ModbusPeer peer("modbus_bad_peer", {"silent"});
        ASSERT_GT(peer.port(), 0);
        configure(peer.port(), false,
                  "mbus_server_modbus_gateway_receive_timeout=" + std::to_string(c.timeoutSeconds) +
                      "\nmbus_server_modbus_gateway_send_retries=1\n"
                      "mbus_server_modbus_gateway_send_retry_delay=" +
                      std::to_string(c.delayMs) + "\n");
        resetBlock();
        setRequest("meter.json", {40001});
        EXPECT_EQ(sendModbusRequest(block.get()), RET_ERROR_RECEIVE_MESSAGE);
        const std::vector<mhtest::PeerRequest> attempts = peer.frames(2);
        ASSERT_EQ(attempts.size(), 2u);
        // atMicros is in microseconds; dividing by 1000 gives the gap in milliseconds.
        const long long gapMs = (attempts[1].atMicros - attempts[0].atMicros) / 1000;
        const long long expectedMs = c.timeoutSeconds * 1000LL + c.delayMs;
        EXPECT_GE(gapMs, expectedMs - 20);
        EXPECT_LE(gapMs, expectedMs + 500);
    }
}

/* The bytes on the wire: MBAP header (transaction id, protocol id 0, length, unit id) and PDU;
 * the transaction ids of the process go up by one per request. */
TEST_F(ModbusClientTest, RequestFramesOnTheWire)
{
    // The transaction id is left out of the expected bytes. Then come protocol id 0 0, the length
    // of the bytes after the length field (unit and PDU), unit 17 and the PDU. In "0 6 17 3 0x00
    // 0x03 0x00 0x02" the 6 counts unit, function, two address bytes and two count bytes. The
    // addresses 0x0003 for 40004 and 0x00C8 (200) for 40201 are each 40001 below the register
    // number.
    ModbusPeer server("modbus_test_server", kServerData);
    ASSERT_GT(server.port(), 0);
    configure(server.port());
    struct Case
    {
        const char *name;
        std::function<int()> request;
        std::vector<uint8_t> frameBehindTid;
    };
    const Case cases[] = {
        {"read device identification: MEI type 14, read code 1, object 0",
         [&] { return sendModbusEncapsulatedInterfaceTransportRequest(block.get()); },
         {0, 0, 0, 5, 17, 43, 14, 1, 0}},
        {"comm event counter",
         [&] { return sendModbusGetCommEventCounterRequest(block.get()); },
         {0, 0, 0, 2, 17, 11}},
        {"UINT32 holding register: two registers",
         [&] {
             setRequest("meter.json", {40004});
             return sendModbusRequest(block.get());
         },
         {0, 0, 0, 6, 17, 3, 0x00, 0x03, 0x00, 0x02}},
        {"coils: eight bits",
         [&] {
             setRequest("meter.json", {40201});
             return sendModbusRequest(block.get());
         },
         {0, 0, 0, 6, 17, 1, 0x00, 0xC8, 0x00, 0x08}},
    };
    int previousTid = -1;
    size_t requests = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resetBlock();
        c.request();
        ++requests;
        const std::vector<mhtest::PeerRequest> frames = server.frames(requests);
        ASSERT_EQ(frames.size(), requests);
        const std::vector<uint8_t> &frame = frames.back().frame;
        ASSERT_GE(frame.size(), 2u);
        EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 2, frame.end()), c.frameBehindTid);
        // The transaction id is the first two bytes, high byte first. Each request must carry the
        // previous id plus one, wrapping from 65535 to 0.
        const int tid = (frame[0] << 8) | frame[1];
        EXPECT_EQ(tid, frames.back().transactionId);
        if (previousTid >= 0) {
            EXPECT_EQ(tid, (previousTid + 1) % 65536);
        }
        previousTid = tid;
    }
}

/* Regression: "AddressBase" -2147483648 overflowed the subtraction that forms the protocol
 * address. Addresses are worked out in 64 bits; what does not fit 16 bits is refused unsent. */
TEST_F(ModbusClientTest, TemplateNumbersAtTheEndsOfTheIntRange)
{
    ModbusPeer server("modbus_test_server", kServerData);
    ASSERT_GT(server.port(), 0);
    // Builds a one-group template with the given AddressBase, TX start and length, and one UINT16
    // HL entry per register, so each case varies only the numbers.
    const auto meter = [](const std::string &base, const std::string &start, int length,
                          const std::vector<std::string> &registers) {
        std::string rx;
        for (const std::string &number : registers)
            rx += (rx.empty() ? "" : ", ") + std::string(R"({"register": )") + number +
                  R"(, "format": "UINT16 HL", "unit": "", "description": "d", "select": "1"})";
        return R"({"device": {"Address": 17, "AddressBase": )" + base +
               R"(, "Type": "x", "TX": [{"function": 3, "start": )" + start + R"(, "length": )" +
               std::to_string(length) + "}], \"RX\": [" + rx + "]}}";
    };
    struct Case
    {
        const char *name;
        std::string content;
        std::vector<int> registers;
        bool intervals;
        int result;
        std::string logLine; /* for a refused request */
        int sentAddress;     /* for a request that went out */
    };
    // The sent address is the register or start less AddressBase. 0 - (-2147483648) = 2147483648
    // and -2147483648 - 2147483647 = -4294967295 are out of range and refused. 2147483647 -
    // 2147483647 = 0 and 2147483647 - 2147418112 = 65535 are sent; the latter is answered with an
    // exception.
    const Case cases[] = {
        {"lowest base",
         meter("-2147483648", "0", 1, {"0"}),
         {0},
         false,
         RET_ERROR_INV_ARG,
         "Adresse 2147483648 oder Anzahl 1 liegt außerhalb des Modbus-Bereichs.",
         -1},
        {"lowest base, whole group",
         meter("-2147483648", "0", 2, {"0", "1"}),
         {0, 1},
         true,
         RET_ERROR_INV_ARG,
         "Adresse 2147483648 oder Anzahl 2 liegt außerhalb des Modbus-Bereichs.",
         -1},
        {"highest base, lowest register",
         meter("2147483647", "-2147483648", 1, {"-2147483648"}),
         {INT_MIN},
         false,
         RET_ERROR_INV_ARG,
         "Adresse -4294967295 oder Anzahl 1 liegt außerhalb des Modbus-Bereichs.",
         -1},
        {"highest register at address 0",
         meter("2147483647", "2147483647", 1, {"2147483647"}),
         {INT_MAX},
         false,
         RET_OK,
         "",
         0},
        {"highest register at address 65535",
         meter("2147418112", "2147483647", 1, {"2147483647"}),
         {INT_MAX},
         false,
         RET_ERROR_FROM_BUS,
         "",
         65535},
    };
    size_t requests = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // configure runs per case because the interval setting differs between cases.
        configure(server.port(), c.intervals);
        writeTemplate("edge.json", c.content);
        resetBlock();
        setRequest("edge.json", c.registers);
        CaptureStdout();
        EXPECT_EQ(sendModbusRequest(block.get()), c.result);
        const std::string log = GetCapturedStdout();
        if (c.sentAddress < 0) {
            EXPECT_EQ(reasons(), std::vector<std::string>{"SYNTAX_ERROR"});
            EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
            continue;
        }
        ++requests;
        const std::vector<mhtest::PeerRequest> frames = server.frames(requests);
        ASSERT_EQ(frames.size(), requests);
        const std::vector<uint8_t> &frame = frames.back().frame;
        // A read request is 12 bytes: 7 of MBAP header, the function, then the address in bytes 8
        // and 9, high byte first.
        ASSERT_EQ(frame.size(), 12u);
        EXPECT_EQ((frame[8] << 8) | frame[9], c.sentAddress);
    }
    // Only the two sent cases reached the server.
    EXPECT_EQ(server.frames().size(), requests) << "a refused address is not sent";
}

/* The process's open file descriptors. */
size_t openDescriptors()
{
    size_t count = 0;
    if (DIR *folder = opendir("/proc/self/fd")) {
        while (readdir(folder))
            ++count;
        closedir(folder);
    }
    return count;
}

/* All requests of one command go over one connection, which is closed when the command ends. */
TEST_F(ModbusClientTest, OneConnectionPerCommand)
{
    ModbusPeer server("modbus_test_server", kServerData);
    ASSERT_GT(server.port(), 0);
    for (const bool intervals : {false, true}) {
        SCOPED_TRACE(intervals ? "whole groups" : "single registers");
        configure(server.port(), intervals);
        const size_t before = server.frames().size();
        // The connection number of the last frame so far, or 0 before any; the round's connections
        // follow it.
        const int connection = before > 0 ? server.frames().back().connection : 0;
        const size_t descriptors = openDescriptors();
        resetBlock();
        setRequest("meter.json", allMeterRegisters());
        ASSERT_EQ(sendModbusRequest(block.get()), RET_OK);
        EXPECT_EQ(table(), kMeterValues);
        // An equal descriptor count after the command shows that its socket was closed.
        EXPECT_EQ(openDescriptors(), descriptors) << "the connection outlived its command";
        resetBlock();
        ASSERT_EQ(sendModbusLiveCheckRequest(block.get()), RET_OK);

        const std::vector<mhtest::PeerRequest> frames = server.frames();
        // More than two new frames: at least two of the read command and the live check.
        ASSERT_GT(frames.size(), before + 2);
        for (size_t i = before; i + 1 < frames.size(); ++i)
            EXPECT_EQ(frames[i].connection, connection + 1) << "request " << i;
        EXPECT_EQ(frames.back().connection, connection + 2) << "the live check is a command of its own";
    }
}

/* A gateway may close a kept connection; the request it dropped is sent once more on a new
 * connection, with the same bytes, and no attempt is lost to it. A second drop in a row is a failed
 * attempt as before. */
TEST_F(ModbusClientTest, ConnectionClosedByTheGatewayIsOpenedAgain)
{
    // With --max-requests 3 the server closes after three requests, so 8 reads use connections
    // 1,1,1,2,2,2,3,3 with no resend. Dropping request 2 makes it go again as the third frame on
    // connection 2. Dropping 2 and 3 gives two resends and one counted retry.
    struct Case
    {
        std::vector<std::string> options;
        std::vector<int> connections; /* of the requests the server saw, in order */
        std::vector<size_t> repeats;  /* requests that carry the bytes of the one before them */
        size_t retries;
    };
    const std::vector<Case> cases = {
        {{"--max-requests", "3"}, {1, 1, 1, 2, 2, 2, 3, 3}, {}, 0},
        {{"--drop-request", "2"}, {1, 1, 2, 2, 2, 2, 2, 2, 2}, {2}, 0},
        {{"--drop-request", "2", "--drop-request", "3"}, {1, 1, 2, 3, 3, 3, 3, 3, 3, 3}, {2, 3}, 1},
    };
    // The first eight meter values, read register by register because configure leaves intervals
    // off.
    const std::vector<Datapoint> values(kMeterValues.begin(), kMeterValues.begin() + 8);
    std::vector<int> registers;
    for (const Datapoint &point : values)
        registers.push_back(point.registerNumber);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options.back() + " " + std::to_string(c.options.size()));
        std::vector<std::string> arguments = kServerData;
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ModbusPeer server("modbus_test_server", arguments);
        ASSERT_GT(server.port(), 0);
        configure(server.port());
        resetBlock();
        setRequest("meter.json", registers);
        CaptureStdout();
        EXPECT_EQ(sendModbusRequest(block.get()), RET_OK);
        const std::string log = GetCapturedStdout();
        EXPECT_EQ(table(), values);
        EXPECT_EQ(countOf(log, "Führe erneuten Sendeversuch"), c.retries) << log;

        const std::vector<mhtest::PeerRequest> frames = server.frames(c.connections.size());
        std::vector<int> connections;
        for (const mhtest::PeerRequest &frame : frames)
            connections.push_back(frame.connection);
        EXPECT_EQ(connections, c.connections);
        // Whole frames are compared, transaction id included: a resend carries the same bytes,
        // while any other request differs at least in its id.
        for (size_t i = 1; i < frames.size(); ++i) {
            const bool repeat = std::find(c.repeats.begin(), c.repeats.end(), i) != c.repeats.end();
            EXPECT_EQ(frames[i].frame == frames[i - 1].frame, repeat) << "request " << i;
        }
    }
}

/* Bytes behind an answer belong to no request: the next request goes over a new connection, where
 * they cannot be taken for its answer. */
TEST_F(ModbusClientTest, BytesBehindAnAnswerRetireTheConnection)
{
    // The trailing peer sends extra bytes after each answer. The second register must therefore be
    // read over connection 2, and both values still arrive as the peer gives them.
    ModbusPeer peer("modbus_bad_peer", {"trailing"});
    ASSERT_GT(peer.port(), 0);
    configure(peer.port());
    setRequest("meter.json", {40001, 40002});

    EXPECT_EQ(sendModbusRequest(block.get()), RET_OK);

    EXPECT_EQ(table(), (std::vector<Datapoint>{{40001, "0", "Wh", "u16"}, {40002, "0", "W", "i16"}}));
    std::vector<int> connections;
    for (const mhtest::PeerRequest &request : peer.frames(2))
        connections.push_back(request.connection);
    EXPECT_EQ(connections, (std::vector<int>{1, 2}));
}

// lc-unmapped has an LC group on register 9000 that the server answers with exception 2. no-lc and
// an empty template name fall back to function 43, and the server answers that with exception 1,
// as it does the comm event counter (function 11).
TEST_F(ModbusClientTest, LiveChecks)
{
    ModbusPeer server("modbus_test_server", kServerData);
    ASSERT_GT(server.port(), 0);
    writeTemplate("lc-unmapped.json", R"({"device": {"Address": 1, "AddressBase": 0, "Type": "x",
        "LC": [{"function": 4, "start": 9000, "length": 1}]}})");
    writeTemplate("no-lc.json", R"({"device": {"Address": 1, "AddressBase": 0, "Type": "x"}})");
    /* A bound socket that does not listen: its port refuses connections while the test runs. */
    const int closedSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address
    {
    };
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address is zero apart from family and host, so bind picks a free port; getsockname reads
    // it back.
    ASSERT_EQ(bind(closedSocket, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(closedSocket, reinterpret_cast<struct sockaddr *>(&address), &length), 0);
    // Nothing listens on this port, so connections to it are refused until the socket is closed at
    // the end.
    const int deadPort = ntohs(address.sin_port);

    struct Case
    {
        const char *name;
        int (*check)(TCPIoCtrl *);
        const char *templateName;
        bool live;
        int result;
        int exceptionCode;
        const char *request; /* the request line the peer prints, or "" */
    };
    const Case cases[] = {
        {"LC group", sendModbusLiveCheckRequest, "meter.json", true, RET_OK, 0, "request unit=17 function=3"},
        {"LC group on an unmapped register", sendModbusLiveCheckRequest, "lc-unmapped.json", true,
         RET_ERROR_FROM_BUS, 2, "request unit=17 function=4"},
        {"template without LC", sendModbusLiveCheckRequest, "no-lc.json", true, RET_ERROR_FROM_BUS, 1,
         "request unit=17 function=43"},
        {"no template", sendModbusLiveCheckRequest, "", true, RET_ERROR_FROM_BUS, 1,
         "request unit=17 function=43"},
        {"comm event counter", sendModbusGetCommEventCounterRequest, "", true, RET_ERROR_FROM_BUS, 1,
         "request unit=17 function=11"},
        {"dead port", sendModbusLiveCheckRequest, "meter.json", false, RET_ERROR_TCP_CONNECTION, 0, ""},
    };
    size_t requests = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reads its settings again: the server's port, or the refused port for the dead
        // case.
        configure(c.live ? server.port() : deadPort);
        resetBlock();
        // An empty register list: a live check needs only the template.
        setRequest(c.templateName, {});
        CaptureStdout();
        EXPECT_EQ(c.check(block.get()), c.result);
        const std::string log = GetCapturedStdout();
        EXPECT_EQ(block->modbusExceptionCode, c.exceptionCode);
        if (c.result == RET_OK) {
            EXPECT_TRUE(reasons().empty());
        }
        if (!c.live) {
            EXPECT_EQ(reasons(), std::vector<std::string>{"NO_TCP_CONNECTION"});
            // configure sets 2 retries, so a refused connection is tried three times, with two
            // retry notes.
            EXPECT_EQ(countOf(log, "Führe erneuten Sendeversuch nach 100 ms durch..."), 2u) << log;
            continue;
        }
        ++requests;
        EXPECT_EQ(server.requests(requests).back(), c.request);
    }
    EXPECT_EQ(server.requests().size(), requests);
    close(closedSocket);
}

TEST_F(ModbusClientTest, RawTelegramReturnsTheAnswerBytes)
{
    ModbusPeer server("modbus_test_server", kServerData);
    ASSERT_GT(server.port(), 0);
    configure(server.port());
    struct Case
    {
        BusTelegramType type;
        std::vector<int> bytes;
        int result;
        std::vector<uint8_t> answer;
    };
    // A full read of two holding registers at address 0 for unit 5, with transaction id 0x002A.
    const std::vector<int> readTwo = {0x00, 0x2A, 0x00, 0x00, 0x00, 0x06, 0x05, 0x03, 0x00, 0x00, 0x00, 0x02};
    // The Modbus type sends unit 17 instead of the given 5 and the Raw type sends the bytes as
    // given; both answers show which unit was asked. The refused telegrams are a 7-byte header
    // with no PDU as Modbus type, and a value 0x103 that does not fit a byte as Raw.
    const Case cases[] = {
        {BusTelegramTypeModbus,
         readTwo,
         RET_OK,
         {0x00, 0x2A, 0x00, 0x00, 0x00, 0x07, 17, 0x03, 0x04, 0x12, 0x34, 0xFF, 0xFE}},
        {BusTelegramTypeRaw,
         readTwo,
         RET_OK,
         {0x00, 0x2A, 0x00, 0x00, 0x00, 0x07, 5, 0x03, 0x04, 0x12, 0x34, 0xFF, 0xFE}},
        {BusTelegramTypeModbus, {0x00, 0x2B, 0x00, 0x00, 0x00, 0x06, 0x05}, RET_ERROR_INV_ARG, {}},
        {BusTelegramTypeRaw, {0x00, 0x2C, 0x00, 0x00, 0x00, 0x06, 0x05, 0x103}, RET_ERROR_INV_ARG, {}},
    };
    size_t requests = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.bytes.size() << " bytes");
        resetBlock();
        block->telegramType = c.type;
        block->byteCount = static_cast<int32_t>(c.bytes.size());
        std::copy(c.bytes.begin(), c.bytes.end(), block->byteList);
        EXPECT_EQ(sendModbusRawTelegram(block.get()), c.result);
        // The answer is read from telegram.rx up to len_rx; the refused cases expect it empty.
        const std::vector<uint8_t> answer(block->telegram.rx, block->telegram.rx + block->telegram.len_rx);
        EXPECT_EQ(answer, c.answer);
        if (c.result != RET_OK) {
            EXPECT_EQ(reasons(), std::vector<std::string>{"SYNTAX_ERROR"});
            continue;
        }
        EXPECT_TRUE(reasons().empty());
        ++requests;
        EXPECT_EQ(server.requests(requests).size(), requests);
    }
    EXPECT_EQ(server.requests().size(), requests) << "a refused telegram is not sent";
}

// Unlike sendModbusRequest, which makes three attempts with these settings, a raw telegram to a
// silent peer is sent once.
TEST_F(ModbusClientTest, RawTelegramToASilentPeerIsSentOnce)
{
    ModbusPeer peer("modbus_bad_peer", {"silent"});
    ASSERT_GT(peer.port(), 0);
    configure(peer.port());
    const std::vector<int> bytes = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x05, 0x03, 0x00, 0x00, 0x00, 0x01};
    block->telegramType = BusTelegramTypeRaw;
    block->byteCount = static_cast<int32_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), block->byteList);

    EXPECT_EQ(sendModbusRawTelegram(block.get()), RET_ERROR_RECEIVE_MESSAGE);
    EXPECT_EQ(reasons(), std::vector<std::string>{"NO_ANSWER"});
    EXPECT_EQ(block->telegram.len_rx, 0);
    EXPECT_EQ(peer.requests(1).size(), 1u);
}

TEST_F(ModbusClientTest, TemplateFaultsAndRefusedNames)
{
    ModbusPeer server("modbus_test_server", kServerData);
    ASSERT_GT(server.port(), 0);
    configure(server.port());
    /* Valid templates behind every refused name, so only the name check refuses them. */
    ASSERT_TRUE(root.write("/var/opt/etc/modbus/meter.json", kMeterTemplate));
    writeTemplate("sub/meter.json", kMeterTemplate);
    writeTemplate(".hidden.json", kMeterTemplate);
    writeTemplate("a..b.json", kMeterTemplate);
    // A folder with a template's name: the case expects FILE_NOT_FOUND as for a missing file.
    root.mkdirs(kTemplates + "folder.json");
    writeTemplate("malformed.json",
                  R"({"device": {"Address": 1,, "AddressBase": 0})" + std::string(200, 'x'));
    // Holds control bytes, an escape sequence and a two-byte UTF-8 letter. The expected log
    // "x..[31m..}" shows each such byte replaced by "." in the parser's excerpt.
    writeTemplate("control.json", "{\"device\": x\x01\x1b[31m\xc3\xa4}");
    // The 1 MiB of 'x' plus the wrapper exceed the 1048576-byte limit the log names.
    writeTemplate("huge.json", R"({"device": {"Address": 1, "AddressBase": 0, "Type": ")" +
                                   std::string(1024 * 1024, 'x') + R"("}})");
    // Keys are matched with their case: "tx" does not count as "TX".
    writeTemplate("lowercase.json", R"({"device": {"Address": 1, "AddressBase": 0, "Type": "x",
        "tx": [], "RX": []}})");
    const std::string tx = R"("TX": [{"function": 3, "start": 0, "length": 1}])";
    const std::string rx =
        R"("RX": [{"register": 0, "format": "UINT16 HL", "unit": "", "description": "", "select": ""}])";
    writeTemplate("no-device.json", R"({"Device": {}})");
    writeTemplate("no-address.json",
                  R"({"device": {"AddressBase": 0, "Type": "x", )" + tx + ", " + rx + "}}");
    writeTemplate("no-base.json", R"({"device": {"Address": 1, "Type": "x", )" + tx + ", " + rx + "}}");
    writeTemplate("no-type.json", R"({"device": {"Address": 1, "AddressBase": 0, )" + tx + ", " + rx + "}}");
    writeTemplate("no-rx.json", R"({"device": {"Address": 1, "AddressBase": 0, "Type": "x", )" + tx + "}}");
    // "function" is a string here, not a number.
    writeTemplate("bad-tx.json", R"({"device": {"Address": 1, "AddressBase": 0, "Type": "x",
        "TX": [{"function": "3", "start": 0, "length": 1}], )" +
                                     rx + "}}");
    // The RX entry lacks unit, description and select.
    writeTemplate("bad-rx.json", R"({"device": {"Address": 1, "AddressBase": 0, "Type": "x", )" + tx +
                                     R"(, "RX": [{"register": 0, "format": "UINT16 HL"}]}})");

    struct Case
    {
        const char *name;
        int result;
        const char *reason;
        std::string logLine;
    };
    // The malformed case expects only 22 of the 200 'x' in the excerpt, so the logged excerpt is
    // cut short. Refused names contain "..", a "/", start with "." or are empty.
    const Case cases[] = {
        {"missing.json", RET_ERROR_FILE_NOT_FOUND, "FILE_NOT_FOUND", "nicht gefunden."},
        {"folder.json", RET_ERROR_FILE_NOT_FOUND, "FILE_NOT_FOUND", "nicht gefunden."},
        {"malformed.json", RET_ERROR_INV_ARG, "SYNTAX_ERROR",
         "JSON-Parser-Fehler an Stelle  \"AddressBase\": 0}" + std::string(22, 'x') + ".\n"},
        {"control.json", RET_ERROR_INV_ARG, "SYNTAX_ERROR", "JSON-Parser-Fehler an Stelle x..[31m..}.\n"},
        {"huge.json", RET_ERROR_INV_ARG, "SYNTAX_ERROR", "ist größer als 1048576 Bytes."},
        {"lowercase.json", RET_ERROR_INV_ARG, "SYNTAX_ERROR", "JSON-Objekt \"TX\" nicht gefunden."},
        {"no-device.json", RET_ERROR_INV_ARG, "SYNTAX_ERROR", "JSON-Objekt \"device\" nicht gefunden."},
        {"no-address.json", RET_ERROR_INV_ARG, "SYNTAX_ERROR", "JSON-Objekt \"Address\" nicht gefunden."},
        {"no-base.json", RET_ERROR_INV_ARG, "SYNTAX_ERROR", "JSON-Objekt \"AddressBase\" nicht gefunden."},
        {"no-type.json", RET_ERROR_INV_ARG, "SYNTAX_ERROR", "JSON-Objekt \"Type\" nicht gefunden."},
        {"no-rx.json", RET_ERROR_INV_ARG, "SYNTAX_ERROR", "JSON-Objekt \"RX\" nicht gefunden."},
        {"bad-tx.json", RET_ERROR_INV_ARG, "SYNTAX_ERROR", "TX-Parameter für Register-0 sind fehlerhaft."},
        {"bad-rx.json", RET_ERROR_INV_ARG, "SYNTAX_ERROR", "RX-Parameter für Register-0 sind fehlerhaft."},
        {"../meter.json", RET_ERROR_INV_TEMPLATENAME, "TEMPLATE_NAME_AMBIGUOUS_OR_MISSING", "Template-Name"},
        {"sub/meter.json", RET_ERROR_INV_TEMPLATENAME, "TEMPLATE_NAME_AMBIGUOUS_OR_MISSING", "Template-Name"},
        {".hidden.json", RET_ERROR_INV_TEMPLATENAME, "TEMPLATE_NAME_AMBIGUOUS_OR_MISSING", "Template-Name"},
        {"a..b.json", RET_ERROR_INV_TEMPLATENAME, "TEMPLATE_NAME_AMBIGUOUS_OR_MISSING", "Template-Name"},
        {"", RET_ERROR_INV_TEMPLATENAME, "TEMPLATE_NAME_AMBIGUOUS_OR_MISSING", "Template-Name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resetBlock();
        setRequest(c.name, {0});
        CaptureStdout();
        EXPECT_EQ(sendModbusRequest(block.get()), c.result);
        const std::string log = GetCapturedStdout();
        EXPECT_EQ(reasons(), std::vector<std::string>{c.reason});
        EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    }
    // The live check refuses names that leave the template folder in the same way.
    for (const char *name : {"../meter.json", "sub/meter.json"}) {
        SCOPED_TRACE(std::string("live check ") + name);
        resetBlock();
        setRequest(name, {});
        EXPECT_EQ(sendModbusLiveCheckRequest(block.get()), RET_ERROR_INV_TEMPLATENAME);
    }
    // No case reached the server.
    EXPECT_TRUE(server.requests().empty()) << "a template fault sends nothing";
}

/* Templates are read before the bus semaphore is taken; exchanges wait for it. */
TEST_F(ModbusClientTest, ExchangesHoldTheBusSemaphoreTemplateFaultsDoNot)
{
    ModbusPeer server("modbus_test_server", kServerData);
    ASSERT_GT(server.port(), 0);
    configure(server.port());
    // The test takes the bus semaphore itself, so any exchange must wait until it is posted.
    mbus_waitSemaphore(nullptr);

    setRequest("missing.json", {40001});
    auto fault = std::async(std::launch::async, [&] { return sendModbusRequest(block.get()); });
    // The fault must come back while the semaphore is held: the template is read before the
    // semaphore is asked for.
    const bool faultReturned = fault.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(faultReturned) << "a missing template waited for the bus";

    if (faultReturned) {
        EXPECT_EQ(fault.get(), RET_ERROR_FILE_NOT_FOUND);
        resetBlock();
        setRequest("meter.json", {40001});
        auto read = std::async(std::launch::async, [&] { return sendModbusRequest(block.get()); });
        // A valid request must still be blocked after 300 ms and must have sent nothing.
        EXPECT_NE(read.wait_for(std::chrono::milliseconds(300)), std::future_status::ready);
        EXPECT_TRUE(server.requests(0, 0).empty()) << "sent while another job held the bus";
        mbus_postSemaphore(nullptr);
        EXPECT_EQ(read.get(), RET_OK);
        EXPECT_EQ(server.requests(1).size(), 1u);
    } else {
        // The semaphore is posted even when the fault did not return. The future's destructor
        // waits for its task, which may be waiting for the semaphore.
        mbus_postSemaphore(nullptr);
    }
}

// 4 threads take 10000 ids each. A set of 40000 distinct values shows that no id was handed out
// twice. This holds only while the total stays below 65536, after which 16-bit ids must repeat.
TEST(ModbusTransactionIdTest, ThreadsNeverGetTheSameId)
{
    constexpr int kThreads = 4;
    constexpr int kIdsPerThread = 10000;
    std::vector<std::vector<uint16_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < kIdsPerThread; ++i)
                ids[t].push_back(getTransactionID());
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    std::set<uint16_t> distinct;
    for (const std::vector<uint16_t> &list : ids)
        distinct.insert(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kIdsPerThread));
}

TEST_F(ModbusClientTest, DatapointTableBelongsToOneUnit)
{
    const std::string longText(300, 'd');
    // The first save fixes the table's unit to 3, so a save for unit 4 is refused. The
    // 300-character description is stored as 253 characters.
    EXPECT_EQ(saveDatapointInfoByUnitID(block.get(), 3, 40, longText.c_str(), "1.5", "kWh"), RET_OK);
    EXPECT_EQ(saveDatapointInfoByUnitID(block.get(), 4, 41, "other", "2", "W"), RET_ERROR_INV_PRIMADDR);
    EXPECT_EQ(table(), (std::vector<Datapoint>{{40, "1.5", "kWh", std::string(253, 'd')}}));
    // Fills the table to MODBUS_MAX_DATAPOINTS, counting the first entry, so the next save is
    // refused as too many.
    for (int i = 1; i < MODBUS_MAX_DATAPOINTS; ++i)
        ASSERT_EQ(saveDatapointInfoByUnitID(block.get(), 3, 41 + i, "", "", ""), RET_OK);
    EXPECT_EQ(saveDatapointInfoByUnitID(block.get(), 3, 999, "", "", ""), RET_ERROR_TOO_MANY_DP);
    EXPECT_EQ(block->modbusDatapointInfo.count, MODBUS_MAX_DATAPOINTS);

    ModbusDatapointInfo *info = nullptr;
    EXPECT_EQ(getDatapointInfoByUnitID(block.get(), 3, &info), RET_OK);
    EXPECT_EQ(getDatapointInfoByUnitID(block.get(), 4, &info), RET_ERROR_INV_PRIMADDR);
    // A null out pointer is refused before any lookup.
    EXPECT_EQ(getDatapointInfoByUnitID(block.get(), 3, nullptr), RET_ERROR_NULL_POINTER);
    // Erasing frees the table from its unit, so unit 3 is no longer found and unit 4 may now save.
    eraseModbusDatapointInfo(block.get());
    EXPECT_EQ(getDatapointInfoByUnitID(block.get(), 3, &info), RET_ERROR_INV_PRIMADDR);
    EXPECT_EQ(saveDatapointInfoByUnitID(block.get(), 4, 41, "new", "2", "W"), RET_OK);
}

} // namespace
