/*
 * Command execution through the real client thread, with doubles of the M-Bus engine and of the
 * Modbus gateway client in place of those modules: a command line in, the answer lines and the
 * jobs handed to the engine out. The M-Bus commands run against simulated meters in
 * mbus_jobs_e2e_test.cpp; the cases here are the service core's own paths that the engine does not
 * reach on a working line (failed list jobs, a search job that fails, answers at their limits).
 */

#include "doubles/engine_double.h"
#include "doubles/modbus_double.h"
#include "mbus_client_response.h"
#include "mbus_client_thread.h"
#include "mbus_config_p.h"
#include "mbus_log.h"
#include "mbus_server_p.h"
#include "mh_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using enginedouble::addDatapoint;
using enginedouble::addMeter;
using mhtest::plain;
using mhtest::wire;

// Secondary address of the scripted meters; answers print it after SA.
const char *const kMeter = "12345678-ABC-1-7";

/* A client block served by its client thread (lists and tables fresh, as for a new connection);
 * the test is the client at the other end. */
class Session
{
public:
    // fds[0] becomes the block's client socket and fds[1] the test's end. If socketpair fails,
    // peer stays -1 and start() returns false.
    Session()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
            return;
        // Sets the fields that a new connection would set, so the client thread serves this block
        // as connected client 1.
        block->threadName = "clientCommunicationThread";
        block->clientIndex = 1;
        block->newSocket = fds[0];
        block->clientConnected = 1;
        peer = fds[1];
    }
    ~Session()
    {
        // Only a running thread is told to stop and has its socket shut down. The awaits and the
        // closes follow in every case.
        if (block->threadRuns) {
            stopClientCommunicationThread(block.get());
            shutdownClientSocket(block.get());
        }
        awaitClientCommunicationThread(block.get());
        awaitClientBackgroundCommunicationThread(block.get());
        closeClientSocket(block.get());
        close(peer);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Both the socket pair and the thread start must succeed before any message is sent.
    bool start() { return peer >= 0 && startClientCommunicationThread(block.get()) == RET_OK; }

    void send(const std::string &message) { EXPECT_TRUE(mhtest::sendAll(peer, wire(message) + "\n")); }

    std::string answer() { return plain(mhtest::readLine(peer)); }

    // Reads exactly count lines, each through a blocking readLine, so a missing line shows as an
    // empty string at its place.
    std::vector<std::string> answers(size_t count)
    {
        std::vector<std::string> lines;
        while (lines.size() < count)
            lines.push_back(answer());
        return lines;
    }

    /* Once the command is done (its jobs seen, the thread waiting again), the next answer belongs
     * to the next message: nothing else came. */
    void expectNothingMore(const std::function<bool()> &jobsDone = [] { return true; })
    {
        EXPECT_TRUE(mhtest::waitFor(jobsDone));
        // Waits until the thread is back in its wait for a message, so the FOO probe arrives only
        // after the command has finished.
        EXPECT_TRUE(mhtest::waitFor([&] { return block->threadState == CTH_ST_WAIT_CLIENT_MESSAGE; }));
        send("FOO");
        // A leftover answer of the previous command would be read here in place of FOO's NACK, and
        // the check would fail.
        EXPECT_EQ(answer(), "NACK");
    }

    std::unique_ptr<TCPIoCtrl> block{new TCPIoCtrl()};
    int peer = -1;
};

class ExecutionTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Settings and queued server requests are global, so each test starts and ends with them
        // cleared.
        resetSettings();
        clearServerRequests();
        enginedouble::reset();
        modbusdouble::reset();
    }
    void TearDown() override
    {
        clearServerRequests();
        resetSettings();
    }
};

/* The jobs handed to the engine, as "JOB/primary/secondary/param". */
std::string jobTrace()
{
    // For GET_DATA with primary address 5, an empty secondary address and param 0, the trace reads
    // "GET_DATA/5//0". Jobs are joined by single spaces.
    std::string trace;
    for (const enginedouble::Job &job : enginedouble::jobs()) {
        // snprintf cuts a longer job text to fit the 160 bytes.
        char text[160];
        snprintf(text, sizeof text, "%s%s/%d/%s/%d", trace.empty() ? "" : " ", job.command.c_str(),
                 job.primAdr, job.secAdr.c_str(), job.param);
        trace += text;
    }
    return trace;
}

// Operation names in call order, joined by single spaces.
std::string modbusTrace()
{
    std::string trace;
    for (const std::string &call : modbusdouble::calls())
        trace += (trace.empty() ? "" : " ") + call;
    return trace;
}

// Succeeds without storing a meter or datapoint, so the command finds nothing to answer with.
int answerNothing(TCPIoCtrl *)
{
    return RET_OK;
}

/* A meter read: primary address 5 with its secondary address and two datapoints. */
int readMeter5(TCPIoCtrl *block)
{
    addMeter(block, MBUS_LIST_PERMANENT, 5, kMeter);
    addDatapoint(block, MBUS_LIST_PERMANENT, 5, "Energy", "123", "Wh", 0.001, 1);
    addDatapoint(block, MBUS_LIST_PERMANENT, 5, "Volume", "4.5", "m3", 1.0, 2);
    return RET_OK;
}

// Fails the way the engine or client does: the reason goes into the response arguments and the
// code is returned.
int failWith(TCPIoCtrl *block, int code, const char *reason)
{
    addClientResponseArg(block, "<REASON>", reason, BusDataTypeString);
    return code;
}

// Sends one progress answer with the pattern, then clears the arguments so the pattern does not
// carry into later answers.
void sendProgress(TCPIoCtrl *block, const char *pattern)
{
    addClientResponseArg(block, "<PATTERN>", pattern, BusDataTypeString);
    sendClientProgressResponse(block);
    deleteResponseArgs(block);
}

// One command case. The script is installed before the session starts, and jobs and modbusCalls
// hold the expected traces, empty when none are expected.
struct ExecutionCase
{
    const char *name;
    const char *message;
    std::function<void()> script;
    std::vector<std::string> answers;
    const char *jobs;
    const char *modbusCalls;
};

const std::vector<ExecutionCase> &executionCases()
{
    using enginedouble::onJob;
    using modbusdouble::on;
    // Built once, on the first call, as a function-local static.
    static const std::vector<ExecutionCase> cases = {
        {"test transmit fails",
         "T^MBUS^2400^TRANSMIT^hello",
         [] {},
         {"ACK", "NACK^NO_ANSWER"},
         "TEST_TRANSMIT/255/0/0",
         ""},
        {"test receive",
         "TEST^MBUS^2400^RECEIVE",
         [] {
             onJob("TEST_RECEIVE", [](TCPIoCtrl *b) {
                 // The carriage return and line feed in the received text come back as two spaces
                 // in the answer.
                 strcpy(b->testString, "hi\r\nthere");
                 return RET_OK;
             });
         },
         {"ACK", "TEST^MBUS^RECEIVED^hi  there"},
         "TEST_RECEIVE/255/0/0",
         ""},
        {"test receive fails",
         "TEST^MBUS^2400^RECEIVE",
         [] { onJob("TEST_RECEIVE", [](TCPIoCtrl *) { return static_cast<int>(RET_ERROR_COLLISION); }); },
         {"ACK", "NACK^COLLISION"},
         "TEST_RECEIVE/255/0/0",
         ""},
        {"telegram on the Modbus",
         "TELEGRAM^MODBUS^0^PA^7^MODBUS^0,1,0,0,0,6,7,3,0,0,0,1",
         [] {
             on("sendModbusRawTelegram", [](TCPIoCtrl *b) {
                 // The 11 reply bytes are answered as two-digit hex values separated by spaces.
                 const uint8_t reply[] = {0, 1, 0, 0, 0, 5, 7, 3, 2, 0x12, 0x34};
                 memcpy(b->telegram.rx, reply, sizeof reply);
                 b->telegram.len_rx = sizeof reply;
                 return RET_OK;
             });
         },
         {"TELEGRAM^RECEIVED^00 01 00 00 00 05 07 03 02 12 34"},
         "",
         "sendModbusRawTelegram"},
        {"address list fails", "GETADDRLIST^MBUS", [] {}, {"NACK^NO_ANSWER"}, "GET_ADDRESS_LIST/0//0", ""},
        {"reset address list fails", "RA^MBUS", [] {}, {"NACK^NO_ANSWER"}, "RESET_ADDRESS_LIST/0//0", ""},
        {"values read in part",
         "GETVALS^MBUS^2400^PA^5",
         [] {
             // The datapoints are stored before the job reports no answer, and the command still
             // answers with what was read.
             onJob("GET_DATA", [](TCPIoCtrl *b) {
                 readMeter5(b);
                 return static_cast<int>(RET_ERROR_NO_ANSWER);
             });
         },
         {"CNTRVALS^MBUS^PA^5^SA^12345678-ABC-1-7^Energy^123^Volume^4.5"},
         "GET_DATA/5//0",
         ""},
        {"meter without datapoints",
         "GETVALS^MBUS^2400^PA^5",
         [] { onJob("GET_DATA", answerNothing); },
         {"GETVALS^NACK^MBUS^PA^5^SLAVE_NOT_FOUND"},
         "GET_DATA/5//0",
         ""},
        {"values of a Modbus meter",
         "GETVALS^MODBUS^0^PA^3^meter.json^REGISTER^40,41",
         [] {
             on("sendModbusRequest", [](TCPIoCtrl *b) {
                 // Unit 3 matches the PA^3 of the message. The answer lists register and value
                 // pairs.
                 modbusdouble::addValue(b, 3, 40, "1.500000");
                 modbusdouble::addValue(b, 3, 41, "7");
                 return RET_OK;
             });
         },
         {"CNTRVALS^MODBUS^PA^3^40^1.500000^41^7"},
         "",
         "sendModbusRequest"},
        {"Modbus meter by address text",
         "GETVALS^MODBUS^0^PA^127.0.0.1:5020^meter.json^REGISTER^40",
         [] {
             on("sendModbusRequest", [](TCPIoCtrl *b) {
                 // An address text of ip:port without a unit gives unit 255, so the value is
                 // stored for that unit.
                 modbusdouble::addValue(b, 255, 40, "12");
                 return RET_OK;
             });
         },
         {"CNTRVALS^MODBUS^PA^127.0.0.1:5020^40^12"},
         "",
         "sendModbusRequest"},
        {"Modbus values read in part",
         "GETVALS^MODBUS^0^PA^3^meter.json^REGISTER^40,41,42",
         [] {
             on("sendModbusRequest", [](TCPIoCtrl *b) {
                 modbusdouble::addValue(b, 3, 40, "1");
                 modbusdouble::addValue(b, 3, 41, "2");
                 // Two registers are read before the third fails. The answer holds the two values
                 // and leaves the failure out.
                 return failWith(b, RET_ERROR_UNKNOWN_REGADDR, "ILLEGAL_DATA_ADDRESS");
             });
         },
         {"CNTRVALS^MODBUS^PA^3^40^1^41^2"},
         "",
         "sendModbusRequest"},
        {"Modbus values fail",
         "GETVALS^MODBUS^0^PA^3^meter.json^REGISTER^40",
         [] {
             on("sendModbusRequest",
                [](TCPIoCtrl *b) { return failWith(b, RET_ERROR_TCP_CONNECTION, "NO_TCP_CONNECTION"); });
         },
         {"GETVALS^NACK^MODBUS^PA^3^NO_TCP_CONNECTION"},
         "",
         "sendModbusRequest"},
        {"Modbus meter alive by its exception",
         "TESTALIVE^MODBUS^0^PA^3^meter.json",
         [] {
             on("sendModbusLiveCheckRequest", [](TCPIoCtrl *b) {
                 // Exception code 2 shows that the device answered, so the meter counts as alive
                 // and no event counter request follows.
                 b->modbusExceptionCode = 2;
                 return failWith(b, RET_ERROR_FROM_BUS, "ILLEGAL_DATA_ADDRESS");
             });
         },
         {"TESTALIVE^ACK"},
         "",
         "sendModbusLiveCheckRequest"},
        {"Modbus meter alive by its event counter",
         "TESTALIVE^MODBUS^0^PA^3",
         [] { on("sendModbusGetCommEventCounterRequest", answerNothing); },
         {"TESTALIVE^ACK"},
         "",
         "sendModbusLiveCheckRequest sendModbusGetCommEventCounterRequest"},
        {"Modbus meter dead",
         "TESTALIVE^MODBUS^0^PA^3",
         [] {
             // The live check and the fallback event counter request both fail with exception
             // 0x0B, so the meter is reported dead with that reason.
             for (const char *operation :
                  {"sendModbusLiveCheckRequest", "sendModbusGetCommEventCounterRequest"})
                 on(operation, [](TCPIoCtrl *b) {
                     b->modbusExceptionCode = 0x0B;
                     return failWith(b, RET_ERROR_FROM_BUS, "NO_GATEWAY_TARGET_RESP");
                 });
         },
         {"TESTALIVE^NACK^NO_GATEWAY_TARGET_RESP"},
         "",
         "sendModbusLiveCheckRequest sendModbusGetCommEventCounterRequest"},
        {"assign a taken address",
         "AP^MBUS^2400^12^12345678-ABC-1-7",
         [] {
             // The job carries the requested address 12 both as its primary address and as its
             // param.
             onJob("SET_PRIMARY_ADDRESS_MANUAL",
                   [](TCPIoCtrl *) { return static_cast<int>(RET_ERROR_DUP_PRIMADDR); });
         },
         {"ASSIGN^NACK^DUPLICATE_PRIMARY_ADDRESS"},
         "SET_PRIMARY_ADDRESS_MANUAL/12/12345678-ABC-1-7/12",
         ""},
        {"datapoints of no meter",
         "DP^MBUS^2400^PA^5^3",
         [] { onJob("GET_DATA", answerNothing); },
         {"DATAPOINTS^NACK^SLAVE_NOT_FOUND"},
         "GET_DATA/5//-3",
         ""},
        {"search through a router that found a meter before its job failed",
         "S^MBUS^2400^SA^10.0.0.5:10001:12FF",
         [] {
             // The search job fails after storing a meter. The meter is still reported, with the
             // router's ip:port prefix in front of its secondary address.
             onJob("SLAVE_SEARCH", [](TCPIoCtrl *b) {
                 addMeter(b, MBUS_LIST_SEARCH, 3, "12345678-ABC-1-7");
                 return static_cast<int>(RET_ERROR_COLLISION);
             });
         },
         {"SEARCH^START", "COUNTER^3^10.0.0.5:10001:12345678-ABC-1-7", "SEARCH^END"},
         "SLAVE_SEARCH/0/0/0",
         ""},
        {"search that finds nothing",
         "SEARCH^MBUS^2400",
         [] {},
         {"SEARCH^START", "NACK^NO_ANSWER"},
         "SLAVE_SEARCH/0/0/0",
         ""},
        {"meter texts cannot split the answer",
         "GETVALS^MBUS^2400^PA^5",
         [] {
             onJob("GET_DATA", [](TCPIoCtrl *b) {
                 // An empty secondary address leaves SA out of the answer.
                 addMeter(b, MBUS_LIST_PERMANENT, 5, "");
                 // In the answer, the non-ASCII bytes of the type show as one space, the line
                 // breaks of the value as spaces, and the angle-bracket text passes unchanged.
                 addDatapoint(b, MBUS_LIST_PERMANENT, 5, "Ene\xC2\xAErgy<VALUE>", "1\n2\r3", "", 1.0, 1);
                 return RET_OK;
             });
         },
         {"CNTRVALS^MBUS^PA^5^Ene rgy<VALUE>^1 2 3"},
         "GET_DATA/5//0",
         ""},
    };
    return cases;
}

TEST_F(ExecutionTest, EachCommandAnswersItsSuccessAndItsFailure)
{
    for (const ExecutionCase &c : executionCases()) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole loop, so the doubles are reset here for each case before
        // its script is installed.
        enginedouble::reset();
        modbusdouble::reset();
        c.script();
        // A fresh session for each case, so the lists and tables start empty.
        Session client;
        ASSERT_TRUE(client.start());
        client.send(c.message);
        EXPECT_EQ(client.answers(c.answers.size()), c.answers);
        // Waiting for the expected traces first keeps the FOO probe from racing a job that is
        // still running.
        client.expectNothingMore([&] { return jobTrace() == c.jobs && modbusTrace() == c.modbusCalls; });
        EXPECT_EQ(jobTrace(), c.jobs);
        EXPECT_EQ(modbusTrace(), c.modbusCalls);
    }
}

int readManyDatapoints(TCPIoCtrl *block, const char *valueFormat)
{
    addMeter(block, MBUS_LIST_PERMANENT, 5, "");
    // Names run dp000, dp001 and so on. valueFormat makes each value from the index, plain or
    // zero-padded.
    for (int i = 0; i < MBUS_MAX_DATAPOINTS; ++i) {
        char type[16];
        char value[64];
        snprintf(type, sizeof type, "dp%03d", i);
        snprintf(value, sizeof value, valueFormat, i);
        addDatapoint(block, MBUS_LIST_PERMANENT, 5, type, value, "", 1.0, 1);
    }
    return RET_OK;
}

TEST_F(ExecutionTest, FiveHundredDatapointsInOneAnswer)
{
    enginedouble::onJob("GET_DATA", [](TCPIoCtrl *b) { return readManyDatapoints(b, "%d"); });
    Session client;
    ASSERT_TRUE(client.start());
    client.send("GETVALS^MBUS^2400^PA^5");
    const std::string line = client.answer();
    ASSERT_EQ(line.rfind("CNTRVALS^MBUS^PA^5^dp000^0^dp001^1^", 0), 0u) << line.substr(0, 80);
    // Four carets come before dp000, each datapoint adds two, and the last has none after it. For
    // 500 datapoints that is 3 + 2 × 500 = 1003.
    EXPECT_EQ(std::count(line.begin(), line.end(), '^'), 3 + 2 * MBUS_MAX_DATAPOINTS);
    // The last ten characters are the final pair, so no datapoint was dropped at the end.
    EXPECT_EQ(line.substr(line.size() - 10), "^dp499^499");
    client.expectNothingMore();
}

TEST_F(ExecutionTest, AnswerBeyondTheLineLimitEndsWithItsRefusal)
{
    // Values zero-padded to 40 digits make the answer too long for one line, so the command
    // answers with its refusal in place of the values.
    enginedouble::onJob("GET_DATA", [](TCPIoCtrl *b) { return readManyDatapoints(b, "%040d"); });
    Session client;
    ASSERT_TRUE(client.start());
    client.send("GETVALS^MBUS^2400^PA^5");
    EXPECT_EQ(client.answer(), "GETVALS^NACK^MBUS^PA^5^POINTER_EXCEEDS_MEMORY");
    client.expectNothingMore();
}

/* A table left from an earlier read must not answer a read that failed: the earlier read is made by
 * the engine in the session, where it leaves the meter's table, and the meter then falls silent. */
TEST_F(ExecutionTest, FailedReadNeverAnswersWithAnEarlierTable)
{
    enginedouble::onJob("GET_DATA", readMeter5);
    Session client;
    ASSERT_TRUE(client.start());
    client.send("GETVALS^MBUS^2400^PA^5");
    EXPECT_EQ(client.answer(), std::string("CNTRVALS^MBUS^PA^5^SA^") + kMeter + "^Energy^123^Volume^4.5");

    // The second read gets neither datapoints nor an answer, and the table from the first read
    // must not be used.
    enginedouble::onJob("GET_DATA", [](TCPIoCtrl *) { return static_cast<int>(RET_ERROR_NO_ANSWER); });
    client.send("GETVALS^MBUS^2400^PA^5");
    EXPECT_EQ(client.answer(), "GETVALS^NACK^MBUS^PA^5^NO_ANSWER");
    client.expectNothingMore();
}

TEST_F(ExecutionTest, SearchAnswersBusyUntilAbortEndsIt)
{
    // Holds the search job until ABORT sets abortRequested, then stores a meter and returns
    // success.
    enginedouble::onJob("SLAVE_SEARCH", [](TCPIoCtrl *b) {
        sendProgress(b, "1");
        mhtest::waitFor([&] { return b->abortRequested == 1; });
        addMeter(b, MBUS_LIST_SEARCH, 3, "33333333-ABC-1-7");
        return RET_OK;
    });
    enginedouble::onJob("GET_ADDRESS_LIST", answerNothing);
    Session client;
    ASSERT_TRUE(client.start());
    client.send("SEARCH^MBUS^2400");
    EXPECT_EQ(client.answers(2), (std::vector<std::string>{"SEARCH^START", "SEARCH^PROGRESS^1"}));
    client.send("SEARCH^MBUS^2400");
    // While the search runs, a second search and a TEST job are both refused with BUSY.
    EXPECT_EQ(client.answer(), "BUSY");
    client.send("TEST^MBUS^2400^RECEIVE");
    EXPECT_EQ(client.answer(), "BUSY");
    client.send("GETADDRLIST^MBUS");
    EXPECT_EQ(client.answer(), "ADDRLIST") << "other commands run beside the search";
    client.send("ABORT");
    // ABORT is acknowledged first. The search then reports the meter stored after the abort and
    // ends.
    EXPECT_EQ(client.answers(3),
              (std::vector<std::string>{"ACK", "COUNTER^3^33333333-ABC-1-7", "SEARCH^END"}));
    client.expectNothingMore();
    // Only GET_ADDRESS_LIST runs beside the search; the refused commands hand no job to the
    // engine.
    EXPECT_EQ(jobTrace(), "SLAVE_SEARCH/0/0/0 GET_ADDRESS_LIST/0//0");
}

TEST_F(ExecutionTest, LoggingCommandsChangeTheLogging)
{
    mhtest::TempRoot root;
    // The log directory is created under a temporary root, and the file log is read back from
    // there.
    root.mkdirs("/var/opt/log");
    Session client;
    ASSERT_TRUE(client.start());
    client.send("LOGLEVEL^fine");
    EXPECT_EQ(client.answer(), "ACK");
    EXPECT_EQ(mbusServerLogLevel.load(), FINE);
    client.send("LL^9");
    EXPECT_EQ(client.answers(3),
              (std::vector<std::string>{
                  "Ungültiger Wert für Log-Level: \"9\".",
                  "Erlaubte Werte: 0 - 7, OFF, ERROR, WARNING, NOTICE, INFO, FINE, SUPERFINE, DYNMEM.",
                  "NACK^INVALID_LOGLEVEL"}));
    // The rejected level leaves FINE in place.
    EXPECT_EQ(mbusServerLogLevel.load(), FINE);

    client.send("LOGDOMAIN^MBUS|MODBUS^1");
    EXPECT_EQ(client.answer(), "ACK");
    // "|" joins domains; the flags hold exactly MBUS and MODBUS afterwards.
    EXPECT_EQ(getLogDomainFlags(LogDomain::ALL), LogDomain::MBUS | LogDomain::MODBUS);
    client.send("LD^mbus^false");
    EXPECT_EQ(client.answer(), "ACK");
    // The lowercase domain and "false" are accepted and clear only MBUS.
    EXPECT_EQ(getLogDomainFlags(LogDomain::ALL), LogDomain::MODBUS);

    client.send("FILELOG^1");
    EXPECT_EQ(client.answer(), "ACK");
    EXPECT_TRUE(mbusServerLogToFile.load());
    // A MODBUS line at ERROR reaches the file while file logging is on. The same kind of line is
    // absent once FL^false has turned it off.
    mbusServerLogD(LogDomain::MODBUS, ERROR, "%s\n", "first marker");
    EXPECT_NE(root.read("/var/opt/log/meterhub.log").find("first marker"), std::string::npos);
    client.send("FL^false");
    EXPECT_EQ(client.answer(), "ACK");
    EXPECT_FALSE(mbusServerLogToFile.load());
    mbusServerLogD(LogDomain::MODBUS, ERROR, "%s\n", "second marker");
    EXPECT_EQ(root.read("/var/opt/log/meterhub.log").find("second marker"), std::string::npos);
    // Only 1, 0, true and false are accepted; any other text gets three lines ending in
    // INVALID_ARGUMENT.
    client.send("FILELOG^sometimes");
    EXPECT_EQ(
        client.answers(3),
        (std::vector<std::string>{"Ungültiger Wert für die Aktivierung von Datei-Logausgaben: \"sometimes\".",
                                  "Erlaubte Werte: 1, 0, true, false.", "NACK^INVALID_ARGUMENT"}));
    client.expectNothingMore();
}

} // namespace
