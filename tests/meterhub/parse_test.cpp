/*
 * Parsing of client messages: a message in; the result code, the reason words, the command row and
 * the parsed fields out. Messages are written with "^" for the separator "®".
 */

#include "mbus_client_communication.h"
#include "mbus_client_parse.h"
#include "mbus_client_response.h"
#include "mbus_client_thread.h"
#include "mbus_config_p.h"
#include "mbus_log.h"
#include "mh_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

namespace {

using mhtest::plain;
using mhtest::wire;

/* A block waiting for a message; its connection's other end is the test's peer, where free-text
 * answers arrive. Its permanent list holds a meter at primary address 20. */
class ParseTest : public testing::Test
{
protected:
    // Each test gets a fresh socket pair. fds[0] becomes the block's client socket, and fds[1]
    // stays with the test as the peer. Both are non-blocking, so freeText can drain the peer
    // without waiting.
    void SetUp() override
    {
        // Settings are reset before the block is built. TearDown resets them again, because the
        // logging cases change process-wide state such as mbusServerLogLevel.
        resetSettings();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        peer = fds[1];
        prepare(fds[0]);
    }
    void TearDown() override
    {
        // The parsed response arguments are freed before the client socket closes. The unique_ptr
        // then frees the block itself.
        deleteResponseArgs(block.get());
        closeClientSocket(block.get());
        close(peer);
        resetSettings();
    }

    // Puts the block into the state in which a message is handed to parsing: cleared, named as the
    // client communication thread, client 1, waiting for a client message.
    void prepare(int socket)
    {
        // Comes first, so the fields set after it survive.
        clearTCPIoCtrl(block.get());
        block->threadName = "clientCommunicationThread";
        block->clientIndex = 1;
        block->newSocket = socket;
        block->threadState = CTH_ST_WAIT_CLIENT_MESSAGE;
        // Primary address 20 in the permanent list is what makes the ASSIGN case with address 20
        // end in DUPLICATE_PRIMARY_ADDRESS.
        block->permanentAddressList.count = 1;
        block->permanentAddressList.primAdr[0] = 20;
    }

    /* Parses the message on a block as waitClientMessage hands it over (parse fields cleared). */
    int parse(const std::string &message)
    {
        // The socket is saved, and -1 is left in newSocket while the block is freed and cleared.
        // prepare writes the socket back, so the same peer connection serves every parse.
        const int socket = block->newSocket;
        block->newSocket = -1;
        deleteResponseArgs(block.get());
        prepare(socket);
        // wire turns each "^" into the real separator. snprintf cuts a text longer than
        // rcvMsgBuffer, and receiveSize is still the full length of the wire text.
        const std::string text = wire(message);
        snprintf(block->rcvMsgBuffer, sizeof block->rcvMsgBuffer, "%s", text.c_str());
        block->receiveSize = static_cast<int32_t>(text.size());
        // Returns the parse result. The tests also check block->ret, which has to equal it.
        return parseClientMessage(block.get());
    }

    std::string reasons() const
    {
        // Joins the text of each reason argument left in sndMsgArgv with commas. An empty string
        // means the parse added no reason.
        std::string words;
        for (int i = 0; i < block->sndMsgArgc; ++i)
            words += (words.empty() ? "" : ",") + std::string(block->sndMsgArgv[i].value.text);
        return words;
    }

    /* Every answer line waiting at the peer (answers of a parse are written before it returns), each
     * followed by "|". */
    std::string freeText()
    {
        // recv with MSG_DONTWAIT stops at the first empty read or error, so this returns only what
        // is already queued and never blocks. An empty result is how the freeText column of kCases
        // is read.
        std::string bytes;
        char buffer[4096];
        for (ssize_t n; (n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            bytes.append(buffer, static_cast<size_t>(n));
        // plain maps the wire bytes back to the test's "^" notation, so expected texts can be
        // written with "^" as in the messages.
        std::string text = plain(bytes);
        for (char &c : text)
            c = c == '\n' ? '|' : c;
        return bytes.empty() || bytes.back() != '\n' ? text : text + "|";
    }

    std::string field(const std::string &key) const;

    // Owned by the fixture. Every parse on one test reuses this block.
    std::unique_ptr<TCPIoCtrl> block{new TCPIoCtrl()};
    // The test's end of the socket pair; -1 until SetUp runs.
    int peer = -1;
};

// Renders one block field as text for the "key=value" pairs of kCases. An unknown key gives a
// marker text that no expected value in the table matches, so a mistyped key fails instead of
// passing.
std::string ParseTest::field(const std::string &key) const
{
    const TCPIoCtrl &b = *block;
    // addressMode 0, 1 and 2 print as -, PA and SA, and any other value prints as ?. "mode=-" in a
    // case therefore means no address type was taken.
    const char *const modes[] = {"-", "PA", "SA"};
    std::ostringstream out;
    // clock and domains print in hex. DIZSETCLOCK bytes 1,2,3,4,5,6 show as 60504030201, which is
    // 0x060504030201: the first byte lands in the lowest position.
    if (key == "bus")
        out << b.targetBus;
    else if (key == "baud")
        out << b.baudrate;
    else if (key == "mode")
        out << (b.addressMode >= 0 && b.addressMode <= 2 ? modes[b.addressMode] : "?");
    else if (key == "prim")
        out << b.primAdr;
    else if (key == "sec")
        out << b.secAdr;
    else if (key == "router")
        out << b.routerPrefix;
    else if (key == "from")
        out << b.searchFrom;
    else if (key == "to")
        out << b.searchTo;
    else if (key == "mask")
        out << b.searchMask;
    else if (key == "tpl")
        out << b.templateName;
    else if (key == "test")
        out << b.testString;
    else if (key == "testcmd")
        out << b.testCommand;
    else if (key == "ttype")
        out << b.telegramType;
    else if (key == "cid")
        out << b.counterId;
    else if (key == "pint")
        out << b.parsedInteger;
    else if (key == "pbool")
        out << b.parsedBool;
    else if (key == "param")
        out << b.mbusParameter.param;
    else if (key == "short")
        out << b.shortFormUsed;
    else if (key == "shutdown")
        out << b.shutdownServer;
    else if (key == "restart")
        out << b.restartServer;
    else if (key == "clock")
        out << std::hex << b.domainFlags;
    else if (key == "level")
        out << mbusServerLogLevel.load();
    else if (key == "domains")
        out << std::hex << getLogDomainFlags(LogDomain::ALL);
    else if (key == "bytes" || key == "regs") {
        // bytes and regs share one loop over byteList or registerList up to their counts, joined
        // by commas. "bytes=" therefore expects an empty list.
        const bool bytes = key == "bytes";
        const int count = bytes ? b.byteCount : b.registerCount;
        for (int i = 0; i < count; ++i)
            out << (i ? "," : "") << (bytes ? b.byteList[i] : b.registerList[i]);
    } else
        out << "<unknown field " << key << ">";
    return out.str();
}

// One row of kCases. ret is compared with both the parse result and block->ret, and reasons with
// the comma-joined reason texts.
struct ParseCase
{
    const char *message;
    int ret;
    const char *reasons;
    // Compared with the id of the row in block->clientCommand, or with -1 when no row is set.
    int row;            /* the command row afterwards */
    // Only the listed fields are checked; an empty string checks none.
    const char *fields; /* "key=value" pairs separated by blanks; "_" stands for a blank */
    // True when the parse is expected to send at least one free-text answer to the peer.
    bool freeText;
};

// Short names for the rows the table cites by constant; the other rows appear as their numeric
// ids.
constexpr int R_GETVALS = MSG_ID_CMD_GETVALS_MBUS;
constexpr int R_MODBUS = MSG_ID_CMD_GETVALS_MODBUS;
constexpr int R_NONE = MSG_ID_CMD_NONE;

// Each failing case lists the one reason the parse sends. Fields listed for a failure show what
// the parse left behind, for example "mode=-" after PAX. A hex primary address converts (0x0A
// gives prim=10). An M-Bus router text loses its last part to prim ("...:10001:5" gives router
// ...:10001 and prim=5). Modbus keeps the whole text in router and sets prim=-1. A secondary
// address sets prim to 253 for TELEGRAM and SETBAUD, and to 0 for GETVALS, TESTALIVE and FREEZE.
const ParseCase kCases[] = {
    /* GETVALS on the M-Bus: the common part of the addressed commands */
    {"GETVALS^MBUS^2400^PA^5", 0, "", R_GETVALS,
     "bus=1 baud=2400 mode=PA prim=5 sec= router= param=0 short=0", false},
    {"gv^mbus^2400^pa^5", 0, "", R_GETVALS, "short=1 bus=1 mode=PA prim=5", false},
    {"GETVALS^MBUS^2400^SA^12345678-ABC-1-7", 0, "", R_GETVALS, "mode=SA sec=12345678-ABC-1-7 prim=0", false},
    {"GETVALS^MBUS^2400^PA^192.168.0.10:10001:5", 0, "", R_GETVALS, "router=192.168.0.10:10001 prim=5",
     false},
    {"GETVALS^MBUS^9600^PA^0x0A^3", 0, "", R_GETVALS, "baud=9600 prim=10 param=3", false},
    {"GETVALS^MBUS^2400^PA^5^", -154, "MISSING_ARGUMENT", R_GETVALS, "", false},
    {"GETVALS^MBUS^2401^PA^5", -112, "INVALID_BAUDRATE", R_GETVALS, "", false},
    {"GETVALS^MBUS^^PA^5", -112, "INVALID_BAUDRATE", R_GETVALS, "", false},
    {"GETVALS^MBUS^2400^XA^5", -114, "AMBIGUOUS_ADDRESS_TYPE", R_GETVALS, "", false},
    {"GETVALS^MBUS^2400^PAX^5", -114, "AMBIGUOUS_ADDRESS_TYPE", R_GETVALS, "mode=-", false},
    {"GETVALS^MBUS^2400^PA", -101, "MISSING_DELIMITER", R_GETVALS, "", false},
    {"GETVALS^MBUS^2400^", -115, "MISSING_ADDRESS_TYPE", R_GETVALS, "", false},
    {"GETVALS^MBUS^2400^PA^", -121, "MISSING_PRIMARY_ADDRESS", R_GETVALS, "", false},
    {"GETVALS^MBUS^2400^PA^251", -117, "AMBIGUOUS_PRIMARY_ADDRESS", R_GETVALS, "", false},
    {"GETVALS^MBUS^2400^SA^", -122, "MISSING_SECONDARY_ADDRESS", R_GETVALS, "", false},
    {"GETVALS^MBUS^2400^SA^1234567X-ABC-1-7", -118, "AMBIGUOUS_SECONDARY_ADDRESS", R_GETVALS, "", false},
    {"GETVALS^MBUS^2400^PA^123456789012345678901234567890123:10001:5", -11, "INVALID_IP_ADDRESS", R_GETVALS,
     "router=", false},
    {"GETVALS^MBUS", -101, "MISSING_DELIMITER", R_GETVALS, "", false},
    {"GETVALS^", -111, "MISSING_TARGETBUS", R_GETVALS, "", false},
    {"GETVALS^MBUSX^2400^PA^5", -110, "INVALID_TARGETBUS", R_GETVALS, "", false},
    {"GETVALS^S0BUS^2400^PA^5", -110, "INVALID_TARGETBUS", R_GETVALS, "", false},
    /* GETVALS on the Modbus */
    {"GETVALS^MODBUS^0^PA^17^meter1^REGISTER^1,2", 0, "", R_MODBUS,
     "bus=2 baud=0 prim=17 tpl=meter1 regs=1,2", false},
    {"GV^modbus^x^PA^192.168.0.20:502:3^meter1.json^register^40 x;0x29", 0, "", R_MODBUS,
     "router=192.168.0.20:502:3 prim=-1 tpl=meter1.json regs=40,-1,41", false},
    {"GETVALS^MODBUS^0^SA^x", -114, "AMBIGUOUS_ADDRESS_TYPE", R_MODBUS, "", false},
    {"GETVALS^MODBUS^0^PA^^meter1^REGISTER^1", -121, "MISSING_PRIMARY_ADDRESS", R_MODBUS, "", false},
    {"GETVALS^MODBUS^0^PA^248^meter1^REGISTER^1", -117, "UNKNOWN_ERROR", R_MODBUS, "", false},
    {"GETVALS^MODBUS^0^PA^17^^REGISTER^1", -132, "TEMPLATE_NAME_AMBIGUOUS_OR_MISSING", R_MODBUS,
     "tpl=", false},
    {"GETVALS^MODBUS^0^PA^17^../etc/passwd^REGISTER^1", -132, "TEMPLATE_NAME_AMBIGUOUS_OR_MISSING", R_MODBUS,
     "tpl=", false},
    {"GETVALS^MODBUS^0^PA^17^sub/meter1^REGISTER^1", -132, "TEMPLATE_NAME_AMBIGUOUS_OR_MISSING", R_MODBUS, "",
     false},
    {"GETVALS^MODBUS^0^PA^17^.meter1^REGISTER^1", -132, "TEMPLATE_NAME_AMBIGUOUS_OR_MISSING", R_MODBUS, "",
     false},
    {"GETVALS^MODBUS^0^PA^17^meter1", -134, "REGISTER_LIST_MISSING", R_MODBUS, "", false},
    {"GETVALS^MODBUS^0^PA^17^meter1^REG^1", -134, "REGISTER_LIST_AMBIGUOUS_OR_MISSING", R_MODBUS, "", false},
    {"GETVALS^MODBUS^0^PA^17^meter1^REGISTER", -101, "MISSING_DELIMITER", R_MODBUS, "", false},
    {"GETVALS^MODBUS^0^PA^17^meter1^REGISTER^", -133, "REGISTER_LIST_AMBIGUOUS_OR_MISSING", R_MODBUS, "",
     false},
    {"GETVALS^MODBUS^0^PA^1234567890.1234567890.1234567890.1^m^REGISTER^1", -11, "INVALID_IP_ADDRESS",
     R_MODBUS, "", false},
    /* TELEGRAM */
    {"TELEGRAM^MBUS^2400^PA^5^SHORT^0x5B", 0, "", 8, "ttype=3 bytes=91 prim=5 mode=PA", false},
    {"TG^MBUS^2400^SA^12345678-ABC-1-7^LONG^0x53,0x51,1,2,3,4,5,6,7,8,9,10,11,12", 0, "", 8,
     "ttype=5 prim=253 bytes=83,81,1,2,3,4,5,6,7,8,9,10,11,12", false},
    {"TG^MBUS^2400^PA^5^LONG^1,2,3,4,5,6,7,8,9,10,11,12,13", -135, "BYTE_LIST_AMBIGUOUS_OR_MISSING", 8, "",
     false},
    {"TELEGRAM^MBUS^2400^PA^x^SHORT^0x5B", -121, "MISSING_PRIMARY_ADDRESS", 8, "", false},
    {"TELEGRAM^MBUS^2400^SA^12345678-ABC-1-7^SHORT^0x5B", -114, "INVALID_TELEGRAM_TYPE", 8, "", false},
    {"TELEGRAM^MBUS^2400^PA^5^BOGUS^1", -104, "INVALID_TELEGRAM_TYPE", 8, "", false},
    {"TELEGRAM^MBUS^2400^PA^5^SHORT", -101, "INVALID_TELEGRAM_TYPE", 8, "", false},
    {"TELEGRAM^MBUS^2400^PA^5^RAWDATA^1,256", -135, "BYTE_LIST_AMBIGUOUS_OR_MISSING", 8, "", false},
    {"TELEGRAM^MBUS^2400^PA^5^RAWDATA^1,2,x,4", 0, "", 8, "bytes=1,2", false},
    {"TELEGRAM^MODBUS^0^PA^7^MODBUS^0,1,0,0,0,6,7,3,0,0,0,2", 0, "", 8,
     "bus=2 ttype=6 prim=7 baud=0 bytes=0,1,0,0,0,6,7,3,0,0,0,2", false},
    {"TELEGRAM^MODBUS^0^PA^10.0.0.1:502^RAWDATA^1", 0, "", 8, "router=10.0.0.1:502 prim=-1 ttype=1", false},
    {"TELEGRAM^MODBUS^0^PA^248^MODBUS^1", -117, "AMBIGUOUS_PRIMARY_ADDRESS", 8, "", false},
    {"TELEGRAM^MODBUS^0^PA^7^SHORT^1", -114, "INVALID_TELEGRAM_TYPE", 8, "", false},
    {"TELEGRAM^MODBUS^0^SA^7^RAWDATA^1", -114, "AMBIGUOUS_ADDRESS_TYPE", 8, "", false},
    {"TELEGRAM^S0BUS^0^PA^7^RAWDATA^1", -110, "INVALID_TARGETBUS", 8, "", false},
    /* SEARCH */
    {"SEARCH^MBUS^2400", 0, "", 9, "from=-1 to=-1 mask= mode=-", false},
    {"SEARCH^MBUS^2400^PA^5-", 0, "", 9, "mode=PA from=5 to=250", false},
    {"SEARCH^MBUS^2400^PA^-20", 0, "", 9, "from=1 to=20", false},
    {"SEARCH^MBUS^2400^PA^5", 0, "", 9, "from=5 to=-1", false},
    {"SEARCH^MBUS^2400^PA^ 5 - 9", 0, "", 9, "from=5 to=9", false},
    {"SEARCH^MBUS^2400^PA", 0, "", 9, "mode=PA from=-1 to=-1", false},
    {"SEARCH^MBUS^2400^PA^20-5", -116, "INVALID_ADDRESS_RANGE", 9, "", false},
    {"SEARCH^MBUS^2400^PA^-x", -116, "AMBIGUOUS_PRIMARY_ADDRESS", 9, "", false},
    {"SEARCH^MBUS^2400^PA^x", -116, "INVALID_ADDRESS_RANGE", 9, "", false},
    {"SEARCH^MBUS^2400^PA^5-9x", -116, "INVALID_ADDRESS_RANGE", 9, "", false},
    {"SEARCH^MBUS^2400^PA^5-251", -117, "AMBIGUOUS_PRIMARY_ADDRESS", 9, "", false},
    {"SEARCH^MBUS^2400^SA^0x12 34 FF FF", 0, "", 9, "mode=SA mask=1234FFFF", false},
    {"SEARCH^MBUS^2400^1234FFFF", 0, "", 9, "mode=SA mask=1234FFFF", false},
    {"S^MBUS^2400^SA^123456789012", 0, "", 9, "mask=12345678", false},
    {"SEARCH^MBUS^2400^SA^12G4", -125, "INVALID_SEARCH_PATTERN", 9, "", false},
    {"SEARCH^MODBUS^2400", -110, "INVALID_TARGETBUS", 9, "", false},
    {"SEARCH^MBUS^1", -112, "INVALID_BAUDRATE", 9, "", false},
    /* GETADDRLIST, RESETADDRLIST */
    {"GETADDRLIST^MBUS", 0, "", 10, "bus=1", false},
    {"GA^MODBUS", -110, "INVALID_TARGETBUS", 10, "", true},
    {"GETADDRLIST^", -111, "MISSING_TARGETBUS", 10, "", true},
    {"GETADDRLIST^MBUS^1", -110, "INVALID_TARGETBUS", 10, "", true},
    {"RESETADDRLIST^MBUS", 0, "", 11, "pbool=0", false},
    {"RA^MBUS^1", 0, "", 11, "pbool=1", false},
    {"RESETADDRLIST^MBUS^", 0, "", 11, "pbool=0", false},
    {"RESETADDRLIST^MBUS^maybe", -102, "", 11, "", false},
    {"RESETADDRLIST^MODBUS", -110, "INVALID_TARGETBUS", 11, "", true},
    /* SETBAUD */
    {"SETBAUD^MBUS^2400^SA^12345678-ABC-1-7^9600", 0, "", 14, "param=9600 prim=253 mode=SA", false},
    {"SB^MBUS^2400^PA^5^", -113, "MISSING_BAUDRATE", 14, "", false},
    {"SETBAUD^MBUS^2400^PA^5^1234", -112, "INVALID_BAUDRATE", 14, "", false},
    {"SETBAUD^MODBUS^2400^PA^5^9600", -110, "INVALID_TARGETBUS", 14, "", false},
    /* TESTALIVE */
    {"TESTALIVE^MBUS^2400^PA^5", 0, "", 15, "bus=1 prim=5", false},
    {"TESTALIVE^MBUS^2400^SA^12345678-ABC-1-7", 0, "", 15, "mode=SA prim=0", false},
    {"TA^MBUS^^PA^5", -113, "MISSING_BAUDRATE", 15, "", false},
    {"TESTALIVE^MBUS^fast^PA^5", -112, "INVALID_BAUDRATE", 15, "", false},
    {"TESTALIVE^MODBUS^0^PA^3^meter1.json", 0, "", 15, "bus=2 baud=0 prim=3 tpl=meter1.json", false},
    {"TESTALIVE^MODBUS^9600^PA^3", 0, "", 15, "baud=0 tpl=", false},
    {"TESTALIVE^MODBUS^^PA^3", -113, "MISSING_BAUDRATE", 15, "", false},
    {"TESTALIVE^MODBUS^0^SA^3", -114, "AMBIGUOUS_ADDRESS_TYPE", 15, "", false},
    {"TESTALIVE^MODBUS^0^PA^", -121, "MISSING_PRIMARY_ADDRESS", 15, "", false},
    {"TESTALIVE^MODBUS^0^PA^300", -117, "AMBIGUOUS_PRIMARY_ADDRESS", 15, "", false},
    {"TESTALIVE^S0BUS^0^PA^3", -110, "INVALID_TARGETBUS", 15, "", false},
    {"TESTALIVE^MODBUS^0^PA^3^a/b", -132, "", 15, "", false},
    /* ASSIGN */
    {"ASSIGN^MBUS^2400^12^12345678-ABC-1-7", 0, "", 16, "prim=12 sec=12345678-ABC-1-7", false},
    {"AP^MBUS^2400^9^12345678-ABC-1-7", -117, "PRIMARY_ADDRESS_OUT_OF_BOUNDS", 16, "", false},
    {"ASSIGN^MBUS^2400^20^12345678-ABC-1-7", -123, "DUPLICATE_PRIMARY_ADDRESS", 16, "", false},
    {"ASSIGN^MBUS^2400^^12345678-ABC-1-7", -121, "MISSING_PRIMARY_ADDRESS", 16, "", false},
    {"ASSIGN^MBUS^2400^12", -101, "MISSING_DELIMITER", 16, "", false},
    {"ASSIGN^MBUS^2400^12^", -122, "MISSING_SECONDARY_ADDRESS", 16, "", false},
    {"ASSIGN^MBUS^2400^12^12345678-AbC-1-7", -118, "AMBIGUOUS_SECONDARY_ADDRESS", 16, "", false},
    {"ASSIGN^MBUS^300^12^12345678-ABC-256-7", -118, "AMBIGUOUS_SECONDARY_ADDRESS", 16, "", false},
    {"ASSIGN^MODBUS^2400^12^12345678-ABC-1-7", -110, "INVALID_TARGETBUS", 16, "", false},
    /* FREEZE */
    {"FREEZE^MBUS^2400^0x12 0x34 0x56 0x78", 0, "", 17, "mode=PA prim=255 bytes=18,52,86,120", false},
    {"F^MBUS^2400^PA^5^1,2,3,4", 0, "", 17, "prim=5 bytes=1,2,3,4", false},
    {"FREEZE^MBUS^2400^SA^12345678-ABC-1-7^1,2,3,4", 0, "", 17, "mode=SA prim=0", false},
    {"FREEZE^MBUS^2400^PA^5^1,2,3", -135, "BYTE_LIST_AMBIGUOUS_OR_MISSING", 17, "", false},
    {"FREEZE^MBUS^2400^PA^5^1,2,3,400", -135, "BYTE_LIST_AMBIGUOUS_OR_MISSING", 17, "", false},
    {"FREEZE^MBUS^2400", -101, "MISSING_DELIMITER", 17, "mode=- prim=0", false},
    {"FREEZE^MBUS^2400^PA^^1,2,3,4", -121, "MISSING_PRIMARY_ADDRESS", 17, "", false},
    {"FREEZE^MBUS^2400^PA^5", -101, "MISSING_DELIMITER", 17, "", false},
    {"FREEZE^MBUS^2400^", -146, "MISSING_TIMESTAMP", 17, "", false},
    {"F^MBUS^^1,2,3,4", -113, "MISSING_BAUDRATE", 17, "", false},
    /* TMCONFIG, SMCONFIG, DIZCONFIG */
    {"TMCONFIG^MBUS^2400^PA^5^0x12^-3", 0, "", 18, "param=18 pint=-3", false},
    {"TMCONFIG^MBUS^2400^PA^5^7^x", 0, "", 18, "param=7 pint=0", false},
    {"TC^MBUS^2400^PA^5^^3", -141, "SENSOR_CONFIG_MISSING", 18, "", false},
    {"TMCONFIG^MBUS^2400^PA^5^7^", -143, "SENSOR_OFFSET_MISSING", 18, "", false},
    {"TMCONFIG^MBUS^2400^PA^5^7", -101, "MISSING_DELIMITER", 18, "", false},
    {"SMCONFIG^MBUS^2400^PA^5^1", 0, "", 19, "param=1", false},
    {"SC^MBUS^2400^PA^5^", -154, "MISSING_ARGUMENT", 19, "", false},
    {"DIZCONFIG^MBUS^2400^PA^5^2^96", 0, "", 20, "param=96", false},
    {"DZC^MBUS^2400^PA^5^^96", -154, "COUNT_MISSING", 20, "", false},
    {"DIZCONFIG^MBUS^2400^PA^5^2^", -154, "COUNT_MISSING", 20, "", false},
    /* DATAPOINTS, DIZGETCLOCK, DIZSETCLOCK */
    {"DATAPOINTS^MBUS^2400^PA^5", 0, "", 21, "param=0", false},
    {"DP^MBUS^2400^PA^5^2", 0, "", 21, "param=2", false},
    {"DATAPOINTS^MBUS^2400^PA^5^", -154, "MISSING_ARGUMENT", 21, "", false},
    {"DIZGETCLOCK^MBUS^2400^PA^5^1^0", 0, "", 22, "param=1 cid=0", false},
    {"DGC^MBUS^2400^PA^5^1^", -154, "MISSING_ARGUMENT", 22, "", false},
    {"DIZGETCLOCK^MBUS^2400^PA^5^^7", -154, "MISSING_ARGUMENT", 22, "", false},
    {"DIZSETCLOCK^MBUS^2400^PA^5^1^7^UC", 0, "", 23, "cid=7 bytes=85,67", false},
    {"DSC^MBUS^2400^PA^5^1^7^l", 0, "", 23, "bytes=76", false},
    {"DIZSETCLOCK^MBUS^2400^PA^5^1^7^1,2,3,4,5,6", 0, "", 23, "clock=60504030201", false},
    {"DIZSETCLOCK^MBUS^2400^PA^5^1^7^1,2,3", -135, "BYTE_LIST_AMBIGUOUS_OR_MISSING", 23, "", false},
    {"DIZSETCLOCK^MBUS^2400^PA^5^1^7", 0, "", 23, "bytes=", false},
    /* TEST */
    {"TEST^MBUS^2400^TRANSMIT^hello^world", 0, "", 7, "testcmd=1 test=hello^world", false},
    {"T^MBUS^2400^RECEIVE", 0, "", 7, "testcmd=2", false},
    {"TEST^MBUS^2400^RECEIVE^2400^x", 0, "", 7, "testcmd=2", false},
    {"TEST^MBUS^^RECEIVE", -113, "MISSING_BAUDRATE", 7, "", false},
    {"TEST^MBUS^abc^RECEIVE", -112, "INVALID_BAUDRATE", 7, "", false},
    {"TEST^MBUS^2400^SEND", -149, "INVALID_TEST_FUNCTION", 7, "", false},
    {"TEST^MBUS^2400^TRANSMITX", -149, "INVALID_TEST_FUNCTION", 7, "", false},
    {"TEST^MBUS^2400^TRANSMIT^", -145, "TEST_STRING_MISSING", 7, "", false},
    {"TEST^MODBUS^2400^RECEIVE", -110, "INVALID_TARGETBUS", 7, "", false},
    /* Logging */
    {"LOGLEVEL^4", 0, "", 3, "level=4", false},
    {"ll^fine", 0, "", 3, "level=5 short=1", false},
    {"LOGLEVEL^9", -10, "INVALID_LOGLEVEL", 3, "level=3", true},
    {"LOGLEVEL^", -10, "INVALID_LOGLEVEL", 3, "", true},
    {"LOGDOMAIN^MBUS|MODBUS^1", 0, "", 4, "domains=600", false},
    {"LD^log,mbus;tcp_comm^true", 0, "", 4, "domains=301", false},
    {"LD^MBUS", -101, "MISSING_DELIMITER", 4, "domains=0", false},
    {"LOGDOMAIN^^1", -138, "DOMAINFLAG_LIST_AMBIGUOUS_OR_MISSING", 4, "", false},
    {"LOGDOMAIN^LOG|BOGUS^1", -138, "DOMAINFLAG_LIST_AMBIGUOUS_OR_MISSING", 4, "domains=0", true},
    {"LOGDOMAIN^MBUS^", -139, "DOMAINFLAG_VALUE_MISSING", 4, "", false},
    {"LOGDOMAIN^MBUS^maybe", -102, "DOMAINFLAG_VALUE_INVALID", 4, "domains=0", true},
    {"FILELOG^0", 0, "", 5, "", false},
    {"FL^maybe", -102, "INVALID_ARGUMENT", 5, "", true},
    /* Commands without arguments, and messages that name none */
    {"EXIT", 0, "", 0, "shutdown=1", false},
    {"x", 0, "", 0, "shutdown=1 short=1", false},
    {"RESTART", 0, "", 1, "restart=1", false},
    {"MEM", 0, "", 6, "", false},
    {"EXIT^1", -104, "", R_NONE, "shutdown=0", false},
    {"TEST", -104, "", R_NONE, "", false},
    {"FOO", -104, "", R_NONE, "", false},
    {"", -104, "", R_NONE, "", false},
};

// Runs each kCases row on the one block and checks seven things: the return code, block->ret, the
// reasons, the command row, the listed fields, and whether a free text reached the peer.
TEST_F(ParseTest, EachCommandsFieldsAndFaults)
{
    for (const ParseCase &c : kCases) {
        SCOPED_TRACE(c.message);
        // Reset before every case, because the LOGLEVEL and LOGDOMAIN cases change settings that
        // later cases would otherwise inherit. The failing LOGDOMAIN cases expect domains=0, which
        // is the state after the reset.
        resetSettings();
        EXPECT_EQ(parse(c.message), c.ret);
        EXPECT_EQ(block->ret, c.ret);
        EXPECT_EQ(reasons(), c.reasons);
        // clientCommand is read once with load(); a null row compares as -1.
        const CommandInfo *row = block->clientCommand.load();
        EXPECT_EQ(row ? row->id : -1, c.row);
        std::istringstream expected(c.fields);
        // Reads blank-separated key=value pairs. For a pair without '=', find returns npos and
        // npos + 1 wraps to 0, so the whole pair is used both as the key and as the expected
        // value.
        for (std::string pair; expected >> pair;) {
            const size_t equals = pair.find('=');
            EXPECT_EQ(plain(field(pair.substr(0, equals))), pair.substr(equals + 1)) << pair;
        }
        // Drains the peer as well as checking it, so an answer left by one case never counts for
        // the next.
        EXPECT_EQ(!freeText().empty(), c.freeText);
    }
}

// Over-long texts are handled differently by field. A TEST string keeps its first 128 characters
// and a secondary address its first 32, and both parses succeed. A template name is refused at 256
// characters and accepted at 255.
TEST_F(ParseTest, LongTextsAreCutOrRefused)
{
    parse("TEST^MBUS^2400^TRANSMIT^" + std::string(200, 'T'));
    EXPECT_EQ(block->ret, RET_OK);
    EXPECT_EQ(std::string(block->testString), std::string(128, 'T'));
    parse("ASSIGN^MBUS^2400^12^12345678-ABC-1-007" + std::string(30, 'Z'));
    EXPECT_EQ(block->ret, RET_OK) << "the secondary address is its first 32 characters";
    EXPECT_EQ(std::string(block->secAdr).size(), 32u);
    parse("GETVALS^MODBUS^0^PA^3^" + std::string(256, 'n') + "^REGISTER^1");
    EXPECT_EQ(block->ret, RET_ERROR_INV_TEMPLATENAME);
    EXPECT_EQ(reasons(), "TEMPLATE_NAME_AMBIGUOUS_OR_MISSING");
    parse("GETVALS^MODBUS^0^PA^3^" + std::string(255, 'n') + "^REGISTER^1");
    EXPECT_EQ(block->ret, RET_OK);
}

// Checks exact free texts. Each quotes the refused value and lists the allowed ones, with lines
// shown joined by '|'. The 35-character log level is quoted by its first 30 characters. For
// LOGDOMAIN the quote runs to the end of the message, flag value included ("MBUS,MBUSX^1"). A
// valid value sends nothing.
TEST_F(ParseTest, FreeTextsNameTheAllowedValues)
{
    struct FreeTextCase
    {
        const char *message;
        const char *text;
    };
    const FreeTextCase cases[] = {
        {"LOGLEVEL^12345678901234567890123456789012345",
         "Ungültiger Wert für Log-Level: \"123456789012345678901234567890\".|Erlaubte Werte: 0 - 7, OFF, "
         "ERROR, "
         "WARNING, NOTICE, INFO, FINE, SUPERFINE, DYNMEM.|"},
        {"LOGDOMAIN^MBUS,MBUSX^1",
         "Ungültige Auswahl für Log-Domain-Flags: \"MBUS,MBUSX^1\".|Erlaubte Werte: ALL, LOG, SERIAL, "
         "FILE_IO, CONTROL, "
         "DECODE, ENCODE, TRANSCEIVER, TCP_CONN, TCP_COMM, MBUS, MODBUS, THREAD, STH, CTH, DYNMEM.|"},
        {"LOGDOMAIN^MBUS^ja",
         "Ungültiger Wert für Log-Domain-Status: \"ja\".|Erlaubte Werte: 1, 0, true, false.|"},
        {"FILELOG^on",
         "Ungültiger Wert für die Aktivierung von Datei-Logausgaben: \"on\".|Erlaubte Werte: 1, 0, true, "
         "false.|"},
        {"GETADDRLIST^MODBUS", "Ungültiger Wert für Ziel-Bus: \"MODBUS\".|Erlaubte Werte: MBUS.|"},
        {"LOGLEVEL^OFF", ""},
    };
    for (const FreeTextCase &c : cases) {
        SCOPED_TRACE(c.message);
        parse(c.message);
        EXPECT_EQ(freeText(), c.text);
    }
    // The reason is still sent for a 20450-character FILELOG argument even though no free text is.
    parse("FILELOG^" + std::string(20450, 'x'));
    EXPECT_EQ(reasons(), "INVALID_ARGUMENT");
    EXPECT_EQ(freeText(), "") << "a free text beyond the line limit is not sent cut";
}

/* Messages of the table, cut, with bytes replaced and separators put in at random (fixed seed): the
 * parse never leaves a field beyond its size and ends with at most one reason. */
TEST_F(ParseTest, MutatedMessagesKeepTheFieldsBounded)
{
    // Fragments for insertion, taken from the syntax of the table's messages: separator, hex
    // prefix, range dash, router colon, blank, address types, a large address, a byte list and a
    // path step.
    const std::string pieces[] = {wire("^"), "0x", "-", ":", " ", "PA", "SA", "255", "1,2,3", ".."};
    unsigned seed = 7;
    // A linear congruential generator with a fixed seed, so every run makes the same edits and a
    // failing round can be repeated. The low 8 bits are dropped before the modulo.
    const auto next = [&seed](unsigned bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % bound;
    };
    for (int round = 0; round < 20000; ++round) {
        // Edits act on the wire form, so a cut, a replaced byte or an insert can land inside the
        // separator bytes the server receives.
        std::string message = wire(kCases[next(sizeof kCases / sizeof kCases[0])].message);
        // One to four edits per message. The loop stops once the message is empty, so next is
        // never called with a bound of 0.
        for (unsigned edits = next(4) + 1; edits > 0 && !message.empty(); --edits) {
            const size_t at = next(static_cast<unsigned>(message.size()));
            switch (next(3)) {
            case 0:
                message.resize(at);
                break;
            case 1:
                // The new byte may be 0. snprintf in parse then stops the buffer text there, while
                // receiveSize still counts the full length.
                message[at] = static_cast<char>(next(256));
                break;
            default:
                message.insert(at, pieces[next(sizeof pieces / sizeof pieces[0])]);
                break;
            }
        }
        SCOPED_TRACE(plain(message));
        const int result = parse(plain(message));
        // These checks hold for any input: the result equals block->ret, it is zero or negative,
        // there is at most one reason, and every text and list field stays within its size.
        ASSERT_EQ(result, block->ret);
        ASSERT_LE(result, 0);
        ASSERT_LE(block->sndMsgArgc, 1);
        ASSERT_LE(strlen(block->secAdr), 32u);
        ASSERT_LE(strlen(block->routerPrefix), 32u);
        ASSERT_LE(strlen(block->templateName), 255u);
        ASSERT_LE(strlen(block->testString), 128u);
        ASSERT_LE(strlen(block->searchMask), 8u);
        ASSERT_LE(block->byteCount, MBUS_BYTE_LIST_SIZE);
        ASSERT_LE(block->registerCount, MBUS_REGISTER_LIST_SIZE);
        // Drains the peer every round, so answers don't pile up in the socket over 20000 rounds.
        freeText();
    }
}

// One busy case. state is the thread state before the parse, backgroundCopy decides whether the
// block gets the parent below, and refused says whether the parse must return
// RET_ERROR_COMMAND_BUSY.
struct BusyCase
{
    int state;
    bool backgroundCopy;
    const char *message;
    bool refused;
};

TEST_F(ParseTest, BusyRule)
{
    // Stands for a block that runs a SEARCH and waits on the M-Bus.
    std::unique_ptr<TCPIoCtrl> parent(new TCPIoCtrl());
    parent->threadState = CTH_ST_CMD_SEARCH_WAIT_MBUS;
    parent->clientCommand = &commandTable[MSG_ID_CMD_SEARCH];
    // A block waiting for a message takes anything. A block with that parent refuses SEARCH and
    // TEST but takes GETVALS and ABORT. A block already waiting on the bus refuses new commands,
    // EXIT included, but takes ABORT. An idle block refuses even MEM.
    const BusyCase cases[] = {
        {CTH_ST_WAIT_CLIENT_MESSAGE, false, "SEARCH^MBUS^2400", false},
        {CTH_ST_WAIT_CLIENT_MESSAGE, false, "TEST^MBUS^2400^RECEIVE", false},
        {CTH_ST_WAIT_CLIENT_MESSAGE, true, "SEARCH^MBUS^2400", true},
        {CTH_ST_WAIT_CLIENT_MESSAGE, true, "T^MBUS^2400^RECEIVE", true},
        {CTH_ST_WAIT_CLIENT_MESSAGE, true, "GETVALS^MBUS^2400^PA^5", false},
        {CTH_ST_WAIT_CLIENT_MESSAGE, true, "ABORT", false},
        {CTH_ST_CMD_GETVALS_WAIT_MBUS, false, "GETVALS^MBUS^2400^PA^5", true},
        {CTH_ST_CMD_GETVALS_WAIT_MBUS, false, "EXIT", true},
        {CTH_ST_CMD_GETVALS_WAIT_MBUS, false, "ABORT", false},
        {CTH_ST_IDLE, false, "MEM", true},
    };
    for (const BusyCase &c : cases) {
        SCOPED_TRACE(c.message);
        const std::string text = wire(c.message);
        const int socket = block->newSocket;
        block->newSocket = -1;
        // Each case starts from prepare and then overrides the state and sets the parent and the
        // abort flag the case needs.
        prepare(socket);
        block->threadState = c.state;
        block->parentBlock = c.backgroundCopy ? parent.get() : nullptr;
        block->abortRequested = 0;
        snprintf(block->rcvMsgBuffer, sizeof block->rcvMsgBuffer, "%s", text.c_str());
        block->receiveSize = static_cast<int32_t>(text.size());
        EXPECT_EQ(parseClientMessage(block.get()) == RET_ERROR_COMMAND_BUSY, c.refused);
        // Cleared after each case, so the block never keeps a pointer to the local parent.
        block->parentBlock = nullptr;
    }
}

// ABORT with no running command only warns. On a block waiting on the bus it sets abortRequested,
// clears ret and shutdownServer, remembers the old state and returns the block to waiting for a
// message. Once the command has reached its reply state, ABORT leaves the state alone.
TEST_F(ParseTest, AbortMarksTheRunningCommandOnce)
{
    block->threadState = CTH_ST_WAIT_CLIENT_MESSAGE;
    EXPECT_EQ(abortClientCommand(block.get(), nullptr), RET_OK);
    EXPECT_EQ(block->abortRequested, 0) << "no command runs: only a warning";

    block->threadState = CTH_ST_CMD_SETBAUD_WAIT_MBUS;
    block->shutdownServer = 1;
    block->ret = RET_ERROR_NO_ANSWER;
    abortClientCommand(block.get(), &commandTable[MSG_ID_CMD_SETBAUD]);
    EXPECT_EQ(block->abortRequested, 1);
    EXPECT_EQ(block->ret, RET_OK);
    EXPECT_EQ(block->shutdownServer, 0);
    EXPECT_EQ(block->oldThreadState, CTH_ST_CMD_SETBAUD_WAIT_MBUS);
    EXPECT_EQ(block->threadState, CTH_ST_WAIT_CLIENT_MESSAGE);

    block->threadState = CTH_ST_CMD_SETBAUD_REPLY_TO_CLIENT;
    abortClientCommand(block.get(), &commandTable[MSG_ID_CMD_SETBAUD]);
    EXPECT_EQ(block->threadState, CTH_ST_CMD_SETBAUD_REPLY_TO_CLIENT) << "a second ABORT changes nothing";
}

// handleClientCommand moves a parsed command into its RECEIVED state; both GETVALS buses share one
// such state. LOGLEVEL, whose effect already happened during parsing, and unknown messages leave
// the block waiting for a client message.
TEST_F(ParseTest, HandOverSetsTheReceivedState)
{
    struct HandOver
    {
        const char *message;
        int state;
    };
    const HandOver cases[] = {
        {"TEST^MBUS^2400^TRANSMIT^x", CTH_ST_CMD_TEST_TRANSMIT_RECEIVED},
        {"TEST^MBUS^2400^RECEIVE", CTH_ST_CMD_TEST_RECEIVE_RECEIVED},
        {"GETVALS^MODBUS^0^PA^1^m^REGISTER^1", CTH_ST_CMD_GETVALS_RECEIVED},
        {"GV^MBUS^2400^PA^1", CTH_ST_CMD_GETVALS_RECEIVED},
        {"DSC^MBUS^2400^PA^5^1^7", CTH_ST_CMD_DIZSETCLOCK_RECEIVED},
        {"LOGLEVEL^5", CTH_ST_WAIT_CLIENT_MESSAGE},
        {"FOO", CTH_ST_WAIT_CLIENT_MESSAGE},
    };
    for (const HandOver &c : cases) {
        SCOPED_TRACE(c.message);
        parse(c.message);
        handleClientCommand(block.get());
        EXPECT_EQ(block->threadState, c.state);
    }
}

} // namespace
