/*
 * The running meterhub reading Modbus meters: the libmodbus server and the misbehaving peer of
 * tools/ each run on a free loopback port; counter.conf names the server as the gateway, and the
 * peers are reached by the address text of a command ("127.0.0.1:port:unit").
 */

#include "meterhub_test.h"
#include "modbus_peer.h"
#include "modbus_test_meter.h"
#include "stucksyslog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using mhtest::kMeterTemplate;
using mhtest::kMeterValues;
using mhtest::kServerData;
using mhtest::ModbusPeer;

const std::string kTemplates = "/var/opt/etc/modbus/templates/";
/* Long enough for two silent attempts of 1 s each, also under ThreadSanitizer. */
constexpr int kSlowAnswerMs = 20000;

std::string getvals(const std::string &address, const std::string &templateName, const std::string &registers)
{
    return "GETVALS^MODBUS^0^PA^" + address + "^" + templateName + "^REGISTER^" + registers;
}

/* The last of the first count request lines the peer printed, "" when it printed fewer. */
std::string lastRequest(ModbusPeer &peer, size_t count)
{
    const std::vector<std::string> lines = peer.requests(count);
    return lines.size() >= count && count > 0 ? lines[count - 1] : "";
}

std::string allRegisters()
{
    std::string list;
    for (const mhtest::Datapoint &point : kMeterValues)
        list += (list.empty() ? "" : ",") + std::to_string(point.registerNumber);
    return list;
}

class ModbusE2eTest : public mhtest::MeterhubTest
{
protected:
    /* meterhub with the gateway on the port, the test's template folder and the Modbus log lines;
     * time-out 1 s, one retry 100 ms later. */
    void startWithGateway(int port, bool intervals = false)
    {
        start(true, "mbus_server_modbus_gateway_ip=127.0.0.1\n"
                    "mbus_server_modbus_gateway_port=" +
                        std::to_string(port) +
                        "\n"
                        "mbus_server_modbus_template_root=" +
                        kTemplates +
                        "\n"
                        "mbus_server_debug_modbus_communication=1\n"
                        "mbus_server_modbus_gateway_receive_timeout=1\n"
                        "mbus_server_modbus_gateway_send_retries=1\n"
                        "mbus_server_modbus_gateway_send_retry_delay=100\n"
                        "mbus_server_modbus_read_complete_register_interval=" +
                        (intervals ? "true" : "false") + "\n");
        client = servedClient();
        ASSERT_GE(client, 0);
    }

    void writeTemplate(const std::string &name, const std::string &content)
    {
        ASSERT_TRUE(root.write(kTemplates + name, content));
    }

    void TearDown() override
    {
        if (client >= 0)
            exitServer(client);
    }

    int client = -1;
};

class ModbusFormatsE2eTest : public ModbusE2eTest, public testing::WithParamInterface<bool>
{
};

/* Single requests and whole template intervals give the same line. */
TEST_P(ModbusFormatsE2eTest, GetvalsAnswersEveryFormat)
{
    ModbusPeer server("modbus_test_server", kServerData);
    ASSERT_GT(server.port(), 0);
    writeTemplate("meter.json", kMeterTemplate);
    startWithGateway(server.port(), GetParam());

    std::string expected = "CNTRVALS^MODBUS^PA^17";
    for (const mhtest::Datapoint &point : kMeterValues)
        expected += "^" + std::to_string(point.registerNumber) + "^" + point.value;
    EXPECT_EQ(ask(client, getvals("17", "meter.json", allRegisters())), expected);
    EXPECT_EQ(lastRequest(server, 1), "request unit=17 function=3");
}

INSTANTIATE_TEST_SUITE_P(SingleAndInterval, ModbusFormatsE2eTest, testing::Bool());

/* With a syslog that takes nothing (its socket full and never read) and every line of the Modbus
 * exchange logged, meterhub still starts and answers GETVALS as it does otherwise. */
TEST_F(ModbusE2eTest, GetvalsIsAnsweredWhileSyslogTakesNothing)
{
    StuckSyslog syslog;
    if (!syslog.active())
        GTEST_SKIP() << "needs a private /dev/log (tests/with-stuck-syslog as root)";
    ModbusPeer server("modbus_test_server", kServerData);
    ASSERT_GT(server.port(), 0);
    writeTemplate("meter.json", kMeterTemplate);
    startWithGateway(server.port());

    std::string expected = "CNTRVALS^MODBUS^PA^17";
    for (const mhtest::Datapoint &point : kMeterValues)
        expected += "^" + std::to_string(point.registerNumber) + "^" + point.value;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ask(client, getvals("17", "meter.json", allRegisters())), expected) << "request " << i;
}

/* The program's first request carries transaction id 0, each one after it the next id; each command
 * talks over one connection of its own. */
TEST_F(ModbusE2eTest, TransactionIdsCountFromZeroOverOneConnectionPerCommand)
{
    ModbusPeer server("modbus_test_server", kServerData);
    ASSERT_GT(server.port(), 0);
    writeTemplate("meter.json", kMeterTemplate);
    startWithGateway(server.port());

    EXPECT_EQ(ask(client, getvals("17", "meter.json", "40001,40002,40003")),
              "CNTRVALS^MODBUS^PA^17^40001^4660^40002^-2^40003^13330");
    EXPECT_EQ(ask(client, "TESTALIVE^MODBUS^0^PA^17^meter.json"), "TESTALIVE^ACK");
    EXPECT_EQ(ask(client, getvals("17", "meter.json", "40101")), "CNTRVALS^MODBUS^PA^17^40101^7");

    std::vector<std::pair<int, int>> seen;
    for (const mhtest::PeerRequest &request : server.frames(5))
        seen.emplace_back(request.transactionId, request.connection);
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 3}}));
}

/* The sample template of tools/ against the registers the demo serves with it. */
TEST_F(ModbusE2eTest, DemoMeterIsReadAndAlive)
{
    const char *source = getenv("ZOVA_SOURCE_DIR");
    const std::string tools = std::string(source ? source : ".") + "/tools/";
    ModbusPeer server("modbus_test_server", {"--file", tools + "modbus-demo-registers.txt"});
    ASSERT_GT(server.port(), 0);
    std::ifstream sample(tools + "modbus-templates/demo_energy_meter.json");
    std::stringstream content;
    content << sample.rdbuf();
    writeTemplate("demo_energy_meter.json", content.str());
    startWithGateway(server.port(), true);

    EXPECT_EQ(ask(client,
                  getvals("1", "demo_energy_meter.json", "40001,40003,40005,40007,40009,40010,40101,40103")),
              "CNTRVALS^MODBUS^PA^1^40001^123456^40003^789^40005^1500.500000^40007^230.100006^40009^215^"
              "40010^0x0100^40101^6.520000^40103^50.000000");
    EXPECT_EQ(ask(client, "TESTALIVE^MODBUS^0^PA^1^demo_energy_meter.json"), "TESTALIVE^ACK");
}

/* The unit of the address text, or 255 without one, is the one asked and the one answered. */
TEST_F(ModbusE2eTest, AddressTextNamesGatewayAndUnit)
{
    ModbusPeer server("modbus_test_server", kServerData);
    ASSERT_GT(server.port(), 0);
    writeTemplate("meter.json", kMeterTemplate);
    startWithGateway(1);
    const std::string gateway = "127.0.0.1:" + std::to_string(server.port());
    struct Case
    {
        std::string address;
        std::string answer;
        const char *request;
    };
    const Case cases[] = {
        {gateway, "CNTRVALS^MODBUS^PA^" + gateway + "^40001^4660^40002^-2", "request unit=255 function=3"},
        {gateway + ":7", "CNTRVALS^MODBUS^PA^" + gateway + ":7^40001^4660^40002^-2",
         "request unit=7 function=3"},
        {"127.0.0.1:50x2", "GETVALS^NACK^MODBUS^PA^127.0.0.1:50x2^INVALID_IP_ADDRESS", nullptr},
    };
    size_t requests = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(ask(client, getvals(c.address, "meter.json", "40001,40002")), c.answer);
        if (!c.request)
            continue;
        requests += 2;
        EXPECT_EQ(lastRequest(server, requests), c.request);
    }
    EXPECT_EQ(server.requests().size(), requests);
}

/* The first fault ends the read; the values read before it are answered. */
TEST_F(ModbusE2eTest, FaultEndsTheReadWithTheValuesBeforeIt)
{
    ModbusPeer server("modbus_test_server", kServerData);
    ASSERT_GT(server.port(), 0);
    writeTemplate("meter.json", kMeterTemplate);
    startWithGateway(server.port());
    struct Case
    {
        const char *name;
        const char *registers;
        const char *answer;
    };
    const Case cases[] = {
        {"third register without RX entry", "40001,40002,40900,40003",
         "CNTRVALS^MODBUS^PA^17^40001^4660^40002^-2"},
        {"third register unmapped on the meter", "40001,40002,49001,40003",
         "CNTRVALS^MODBUS^PA^17^40001^4660^40002^-2"},
        {"exception answer to the first register", "49001", "GETVALS^NACK^MODBUS^PA^17^ILLEGAL_DATA_ADDRESS"},
        {"register without TX group", "45000", "GETVALS^NACK^MODBUS^PA^17^ILLEGAL_DATA_ADDRESS"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ask(client, getvals("17", "meter.json", c.registers)), c.answer);
    }
}

TEST_F(ModbusE2eTest, TestaliveAnswersAckForALiveMeterAndNackForADeadPort)
{
    ModbusPeer server("modbus_test_server", kServerData);
    ASSERT_GT(server.port(), 0);
    writeTemplate("meter.json", kMeterTemplate);
    /* A bound socket that does not listen: its port refuses connections while the test runs. */
    const int closedSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address
    {
    };
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(closedSocket, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(closedSocket, reinterpret_cast<struct sockaddr *>(&address), &length), 0);
    const std::string deadGateway = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    startWithGateway(server.port());

    struct Case
    {
        std::string message;
        const char *answer;
        const char *request; /* the last request the server saw, or nullptr for none */
    };
    const Case cases[] = {
        {"TESTALIVE^MODBUS^0^PA^17^meter.json", "TESTALIVE^ACK", "request unit=17 function=3"},
        /* Without a template: read device identification, which the server refuses as an unknown
         * function - an exception answer shows the meter alive. */
        {"TESTALIVE^MODBUS^0^PA^17", "TESTALIVE^ACK", "request unit=17 function=43"},
        {"TESTALIVE^MODBUS^0^PA^" + deadGateway, "TESTALIVE^NACK^NO_TCP_CONNECTION", nullptr},
        {"TESTALIVE^MODBUS^0^PA^17^../meter.json", "TESTALIVE^NACK^", nullptr},
    };
    size_t requests = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(ask(client, c.message, kSlowAnswerMs), c.answer);
        if (!c.request)
            continue;
        ++requests;
        EXPECT_EQ(lastRequest(server, requests), c.request);
    }
    EXPECT_EQ(server.requests().size(), requests);
    close(closedSocket);
}

TEST_F(ModbusE2eTest, TelegramReturnsTheResponseBytes)
{
    ModbusPeer server("modbus_test_server", kServerData);
    ASSERT_GT(server.port(), 0);
    startWithGateway(server.port());
    struct Case
    {
        const char *message;
        const char *answer;
    };
    const Case cases[] = {
        {"TELEGRAM^MODBUS^0^PA^5^MODBUS^0,42,0,0,0,6,9,3,0,0,0,2",
         "TELEGRAM^RECEIVED^00 2A 00 00 00 07 05 03 04 12 34 FF FE"},
        {"TELEGRAM^MODBUS^0^PA^5^RAWDATA^0,43,0,0,0,6,9,3,0,0,0,2",
         "TELEGRAM^RECEIVED^00 2B 00 00 00 07 09 03 04 12 34 FF FE"},
        {"TELEGRAM^MODBUS^0^PA^5^MODBUS^0,44,0,0,0,6,9,3,0x23,0x28,0,1",
         "TELEGRAM^RECEIVED^00 2C 00 00 00 03 05 83 02"},
        {"TELEGRAM^MODBUS^0^PA^5^MODBUS^0,45,0,0,0,6,9", "TELEGRAM^NACK^SYNTAX_ERROR"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(ask(client, c.message), c.answer);
    }
    EXPECT_EQ(server.requests(3).size(), 3u) << "the short telegram is not sent";
}

/* Wrong answers end a request at once; a silent peer is asked once more after the retry delay.
 * "@" stands for the peer's address text with unit 17. */
TEST_F(ModbusE2eTest, MisbehavingPeerGivesItsReason)
{
    writeTemplate("meter.json", kMeterTemplate);
    startWithGateway(1);
    struct Case
    {
        std::vector<std::string> mode;
        std::string message;
        std::string answer;
        size_t requests;
    };
    const std::string read = getvals("@", "meter.json", "40001,40002");
    const std::string alive = "TESTALIVE^MODBUS^0^PA^@";
    const Case cases[] = {
        {{"exception", "--code", "6"}, read, "GETVALS^NACK^MODBUS^PA^@^SLAVE_BUSY", 1},
        {{"exception", "--code", "6"}, alive, "TESTALIVE^ACK", 1},
        {{"exception", "--code", "11"}, alive, "TESTALIVE^NACK^NO_GATEWAY_TARGET_RESP", 2},
        {{"truncated"}, read, "GETVALS^NACK^MODBUS^PA^@^DATA_LENGTH_MISMATCH", 1},
        {{"bytecount"}, read, "GETVALS^NACK^MODBUS^PA^@^DATA_LENGTH_MISMATCH", 1},
        {{"silent"}, read, "GETVALS^NACK^MODBUS^PA^@^NO_ANSWER", 2},
    };
    for (const Case &c : cases) {
        ModbusPeer peer("modbus_bad_peer", c.mode);
        ASSERT_GT(peer.port(), 0);
        const std::string address = "127.0.0.1:" + std::to_string(peer.port()) + ":17";
        const auto withAddress = [&](std::string text) {
            const size_t at = text.find('@');
            return at == std::string::npos ? text : text.replace(at, 1, address);
        };
        SCOPED_TRACE(c.mode.front() + " " + c.mode.back() + ": " + c.message);
        EXPECT_EQ(ask(client, withAddress(c.message), kSlowAnswerMs), withAddress(c.answer));
        EXPECT_EQ(peer.requests(c.requests).size(), c.requests);
        EXPECT_EQ(lastRequest(peer, 1).rfind("request unit=17 function=", 0), 0u);
    }
    EXPECT_TRUE(outputHas("Führe erneuten Sendeversuch nach 100 ms durch..."));
}

/* Template faults are answered before anything is sent. */
TEST_F(ModbusE2eTest, TemplateFaultsGiveTheirReason)
{
    ModbusPeer server("modbus_test_server", kServerData);
    ASSERT_GT(server.port(), 0);
    writeTemplate("meter.json", kMeterTemplate);
    writeTemplate("malformed.json", R"({"device": {"Address": 17,, "AddressBase": 40001})");
    writeTemplate("no-rx.json", R"({"device": {"Address": 17, "AddressBase": 40001, "Type": "x",
        "TX": [{"function": 3, "start": 40001, "length": 1}]}})");
    ASSERT_TRUE(root.write("/var/opt/etc/modbus/meter.json", kMeterTemplate));
    writeTemplate("sub/meter.json", kMeterTemplate);
    startWithGateway(server.port());
    struct Case
    {
        const char *templateName;
        const char *answer;
    };
    const Case cases[] = {
        {"missing.json", "GETVALS^NACK^MODBUS^PA^17^FILE_NOT_FOUND"},
        {"malformed.json", "GETVALS^NACK^MODBUS^PA^17^SYNTAX_ERROR"},
        {"no-rx.json", "GETVALS^NACK^MODBUS^PA^17^SYNTAX_ERROR"},
        {"../meter.json", "NACK^TEMPLATE_NAME_AMBIGUOUS_OR_MISSING"},
        {"sub/meter.json", "NACK^TEMPLATE_NAME_AMBIGUOUS_OR_MISSING"},
        {"a..b.json", "NACK^TEMPLATE_NAME_AMBIGUOUS_OR_MISSING"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.templateName);
        EXPECT_EQ(ask(client, getvals("17", c.templateName, "40001")), c.answer);
    }
    EXPECT_TRUE(server.requests(0, 0).empty());
}

/* Regression: register numbers above 65535 were answered cut to 16 bits. */
TEST_F(ModbusE2eTest, RegisterNumbersBeyond16BitsAreAnsweredAsRequested)
{
    ModbusPeer server("modbus_test_server", kServerData);
    ASSERT_GT(server.port(), 0);
    writeTemplate("six-digit.json", R"({"device": {"Address": 17, "AddressBase": 400001, "Type": "x",
        "TX": [{"function": 3, "start": 400001, "length": 2}],
        "RX": [{"register": 400001, "format": "UINT16 HL", "unit": "", "description": "a", "select": "1"},
               {"register": 400002, "format": "INT16 HL", "unit": "", "description": "b", "select": "1"}]}})");
    startWithGateway(server.port());

    EXPECT_EQ(ask(client, getvals("17", "six-digit.json", "400001,400002")),
              "CNTRVALS^MODBUS^PA^17^400001^4660^400002^-2");
}

} // namespace
