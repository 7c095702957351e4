/*
 * Tests readConf, which reads counter.conf below a temporary root into global settings, and
 * logSettings, which prints them. The fixture resets settings and initializes Modbus communication
 * around each test. read() writes the file, switches on every log domain except DYNMEM, runs
 * readConf and captures stdout so its messages can be checked. The cases cover defaults after an
 * empty file, token rules (whitespace separation, comments, repeated keys, number prefixes,
 * booleans), log-level names, the template root's slash, length cuts, the bus path and router
 * port, and the order of the settings log.
 */
#include "fileio.h"
#include "mbus_config.h"
#include "mbus_config_p.h"
#include "mbus_decode.h"
#include "mbus_encode.h"
#include "mbus_log.h"
#include "mh_test_support.h"
#include "modbus_client_communication.h"
#include "serial.h"
#include "transceiver.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class ConfigTest : public testing::Test
{
protected:
    void SetUp() override
    {
        resetSettings();
        initModbusCommunication();
    }
    void TearDown() override { resetSettings(); }

    /* Reads the given counter.conf as main does: every domain but DYNMEM in force meanwhile. */
    int read(const std::string &content, std::string *output = nullptr)
    {
        // Every call overwrites the same file, so tests can read several contents one after
        // another.
        m_root.write("/var/opt/etc/counter.conf", content);
        // Switching on domains before readConf shows that it clears the domain mask: after an
        // empty file the mask is 0.
        setLogDomainFlags(nullptr, LogDomain::ALL & ~LogDomain::DYNMEM, 1);
        CaptureStdout();
        const int result = readConf();
        const std::string out = GetCapturedStdout();
        if (output)
            *output = out;
        return result;
    }

    mhtest::TempRoot m_root;
};

TEST_F(ConfigTest, MissingFileFails)
{
    // Only the CONTROL domain is needed for the error message; the errno text goes to stderr, not
    // stdout.
    setLogDomainFlags(nullptr, LogDomain::CONTROL, 1);
    testing::internal::CaptureStderr();
    CaptureStdout();
    EXPECT_EQ(readConf(), -1);
    const std::string out = GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("readConf: FEHLER: Konnte Datei \"" + m_root.path() +
                       "/var/opt/etc/counter.conf\" nicht öffnen."),
              std::string::npos)
        << out;
    EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
}

TEST_F(ConfigTest, EmptyFileKeepsDefaultsAndClearsTheDomainMask)
{
    // An empty file leaves every setting listed below at its default.
    ASSERT_EQ(read(""), 0);
    EXPECT_EQ(getLogDomainFlags(LogDomain::ALL), 0u);
    EXPECT_EQ(mbusServerLogLevel.load(), NOTICE);
    EXPECT_FALSE(mbusServerLogToFile.load());
    EXPECT_STREQ(mbusServerLogFileName, "/var/opt/log/meterhub.log");
    EXPECT_STREQ(mbusServerPathOutput, "");
    EXPECT_STREQ(mbusServerSeparatorAlias, "@");
    EXPECT_FALSE(mbusServerUseSeparatorAlias.load());
    EXPECT_EQ(mbusServerMBusTestCommandTimeout, 2000);
    EXPECT_EQ(mbusServerPrimaryAddressReset, 250);
    EXPECT_EQ(mbusServerPrimaryAddressStart, 10);
    EXPECT_EQ(mbusServerPrimaryAddressSearchStart, 1);
    EXPECT_EQ(mbusServerSearchSelectTries, 2);
    EXPECT_EQ(mbusServerSearchReqUD2Tries, 2);
    EXPECT_STREQ(mbusServerMODBUSTemplateRoot, "/var/opt/etc/modbus/templates/");
    EXPECT_STREQ(mbusServerMODBUSGatewayIp, "127.0.0.1");
    EXPECT_EQ(mbusServerMODBUSGatewayPort, 5022);
    EXPECT_EQ(mbusServerMODBUSGatewayReceiveTimeout, 3);
    EXPECT_EQ(mbusServerMODBUSGatewaySendRetries, 5);
    EXPECT_EQ(mbusServerMODBUSGatewaySendRetryDelay, 3000);
    EXPECT_FALSE(mbusServerMODBUSReadCompleteRegisterInterval);
    EXPECT_TRUE(mbusServerDebugLog);
    EXPECT_FALSE(mbus_encode_getDebug());
}

TEST_F(ConfigTest, TokensCommentsAndRepeatedKeys)
{
    // Keys are separated by spaces, tabs or line ends (CRLF too), and '#' comments the rest of the
    // line, including a key inside the comment.
    const std::string content =
        "# a comment line mbus_server_test_command_timeout=1\n"
        "mbus_server_debug_thread=1\tmbus_server_debug_sth_state=true\r\n"
        "path_output=/var/out    # output folder\n"
        "mbus_server_primary_address_start=0x0A mbus_server_search_select_tries=0x3\n"
        "mbus_server_primary_address_reset=0b11 mbus_server_primary_address_search_start=017\n"
        "mbus_server_test_command_timeout=5000 mbus_server_test_command_timeout=7000\n"
        "mbus_server_modbus_gateway_port=x12 mbus_server_modbus_gateway_send_retries=-2\n"
        "mbus_debug_log=yes mbus_debug_control=FALSE mbus_debug_control=TrueStory\n"
        "mbus_server_debug_cth_state=1 mbus_server_debug_cth_state=0\n"
        "mbus_debug_decode=1 mbus_debug_fileio=0x0\n"
        "mbus_server_use_separator_alias=1 mbus_server_separator_alias=%%%%%%\n"
        "mbus_server_modbus_read_complete_register_interval=true\n"
        "mbus_server_log_file_name=/tmp/a.log mbus_server_log_to_file\n"
        "no_such_key=3\n";
    // Worked values: "0x0A" gives 10, "0b11" gives 3, "017" is octal and gives 15, and "0x3" gives
    // 0 for a key read in decimal. The second timeout, 7000, overrides 5000.
    std::string out;
    ASSERT_EQ(read(content, &out), 0);
    // The mask holds only the domains switched on in the file: cth_state 1 then 0 ends off, and
    // fileio "0x0" is off.
    EXPECT_EQ(getLogDomainFlags(LogDomain::ALL),
              LogDomain::THREAD | LogDomain::STH | LogDomain::CONTROL | LogDomain::DECODE);
    EXPECT_STREQ(mbusServerPathOutput, "/var/out");
    EXPECT_EQ(mbusServerPrimaryAddressStart, 10);
    EXPECT_EQ(mbusServerSearchSelectTries, 0) << "the decimal reading stops at the x";
    EXPECT_EQ(mbusServerPrimaryAddressReset, 3);
    EXPECT_EQ(mbusServerPrimaryAddressSearchStart, 15);
    EXPECT_EQ(mbusServerMBusTestCommandTimeout, 7000);
    EXPECT_EQ(mbusServerMODBUSGatewayPort, 5022) << "a value without a digit changes nothing";
    EXPECT_EQ(mbusServerMODBUSGatewaySendRetries, -2);
    EXPECT_TRUE(mbusServerDebugLog) << "an unknown boolean leaves the flag";
    // FALSE, then "TrueStory", leaves the control flag set, while "yes" is reported as an unknown
    // boolean.
    EXPECT_TRUE(mbusServerDebugControl);
    EXPECT_FALSE(mbusServerDebugCTHState);
    EXPECT_TRUE(mbus_decode_getDebug());
    EXPECT_FALSE(fileio_getDebug());
    EXPECT_TRUE(mbusServerUseSeparatorAlias.load());
    // The six-character alias value is stored as four characters.
    EXPECT_STREQ(mbusServerSeparatorAlias, "%%%%");
    EXPECT_TRUE(mbusServerMODBUSReadCompleteRegisterInterval);
    EXPECT_STREQ(mbusServerLogFileName, "/tmp/a.log");
    EXPECT_FALSE(mbusServerLogToFile.load()) << "a key without a value changes nothing";
    EXPECT_NE(
        out.find(
            "readConf: name =  \"no_such_key\"; value = \"3\" wird ignoriert, weil diese Einstellung nicht "
            "unterstützt wird."),
        std::string::npos);
    EXPECT_NE(out.find("Unbekannter Bool-Wert: yes."), std::string::npos);
    // The check looks for the ignored-key message form; none of it may name a token that starts
    // with '#'.
    EXPECT_EQ(out.find("name =  \"#"), std::string::npos) << "comments are no tokens";
}

// One log-level value as written in the file and the level it should give.
struct LevelCase
{
    const char *value;
    int level;
};

TEST_F(ConfigTest, LogLevelByNameOrNumber)
{
    // Names are matched regardless of case ("fine" gives 5) and numbers are taken as they are,
    // even 0 and 12. Unknown names ("force", "OFFX") leave the level unchanged.
    const LevelCase cases[] = {{"INFO", 4}, {"4", 4}, {"fine", 5},     {"force", NOTICE},
                               {"12", 12},  {"0", 0}, {"OFFX", NOTICE}};
    for (const LevelCase &c : cases) {
        SCOPED_TRACE(c.value);
        // The level is reset before each case, so a level left by the previous case cannot pass
        // for the expected one.
        mbusServerLogLevel.store(NOTICE);
        ASSERT_EQ(read(std::string("mbus_server_log_level=") + c.value + "\n"), 0);
        EXPECT_EQ(mbusServerLogLevel.load(), c.level);
    }
}

TEST_F(ConfigTest, TemplateRootGetsItsSlash)
{
    // A missing slash is appended, an existing one is not doubled, and an empty value stays empty.
    ASSERT_EQ(read("mbus_server_modbus_template_root=/data/tpl\n"), 0);
    EXPECT_STREQ(mbusServerMODBUSTemplateRoot, "/data/tpl/");
    ASSERT_EQ(read("mbus_server_modbus_template_root=/data/tpl/\n"), 0);
    EXPECT_STREQ(mbusServerMODBUSTemplateRoot, "/data/tpl/");
    ASSERT_EQ(read("mbus_server_modbus_template_root=\n"), 0);
    EXPECT_STREQ(mbusServerMODBUSTemplateRoot, "");
}

TEST_F(ConfigTest, OverlongValuesAndLinesAreCut)
{
    const std::string path(30000, 'p');
    const std::string content = "mbus_server_modbus_gateway_ip=192.168.100.200:502\n"
                                "path_output=/" +
                                path +
                                "\n"
                                "mbus_server_modbus_template_root=/" +
                                path +
                                "\n"
                                "mbus_server_search_req_ud2_tries=9\n";
    ASSERT_EQ(read(content), 0);
    // The gateway address is cut at the ':' of its port.
    EXPECT_STREQ(mbusServerMODBUSGatewayIp, "192.168.100.200");
    // The 30001-character path is cut to 4095 characters. The template root is cut the same way
    // and then gets its slash, giving 4096 characters with '/' at index 4095.
    EXPECT_EQ(strlen(mbusServerPathOutput), 4095u);
    EXPECT_EQ(strlen(mbusServerMODBUSTemplateRoot), 4096u);
    EXPECT_EQ(mbusServerMODBUSTemplateRoot[4095], '/');
    EXPECT_EQ(mbusServerSearchReqUD2Tries, 9) << "the line after the long one is read";
}

TEST_F(ConfigTest, BusPathAndRouterPort)
{
    // The tty number comes from the device path: "/dev/ttymxc3" gives 3.
    ASSERT_EQ(read("bus_0=/dev/ttymxc3\n"), 0);
    EXPECT_STREQ(tty_getBusPath(), "/dev/ttymxc3");
    EXPECT_EQ(tty_getTtyNumber(), 3);
    // A value of the form ":port" sets only the router port.
    ASSERT_EQ(read("bus_0=:10001\n"), 0);
    EXPECT_STREQ(tty_getBusPath(), "/dev/ttymxc3") << "a router port leaves the bus path";
    EXPECT_EQ(tty_getRouterPort(), 10001);
}

TEST_F(ConfigTest, SettingsLog)
{
    // The file sets the values that logSettings must print differently from their defaults:
    // DynMem, Serial, the level by name, the bus and the retry delay.
    ASSERT_EQ(
        read(
            "mbus_debug_control=1 mbus_server_log_level=INFO mbus_debug_serial=1 mbus_server_debug_dynmem=1\n"
            "bus_0=/dev/ttymxc5 mbus_server_modbus_gateway_send_retry_delay=250\n"),
        0);
    CaptureStdout();
    logSettings();
    const std::string out = GetCapturedStdout();
    const char *const expected[] = {
        "] [INFO] main: Inputs und Outputs:\n",
        "] [INFO] main: bus_0 = \"/dev/ttymxc5\"\n",
        "] [INFO] main: mbusServerLogLevel = INFO\n",
        "] [INFO] main: mbusServerLogFileName = \"/var/opt/log/meterhub.log\"\n",
        "] [INFO] main: mbusServerDebugEncode = false\n",
        "] [INFO] main: mbusServerDebugSerial = true\n",
        "] [INFO] main: mbusServerDebugDynMem = true\n",
        "] [INFO] main: mbusServerSeparatorAlias = \"@\"\n",
        "] [INFO] main: mbusServerMBusTestCommandTimeout = 2000 ms\n",
        "] [INFO] main: Limits für Primäradressen:\n",
        "] [INFO] main: mbusServerMODBUSGatewayIp = 127.0.0.1\n",
        "] [INFO] main: mbusServerMODBUSGatewaySendRetryDelay = 250 ms\n",
        "] [INFO] main: mbusServerMODBUSTemplateRoot = /var/opt/etc/modbus/templates/\n",
    };
    // Each expected line is searched from where the previous one was found, so the test also
    // checks their order.
    size_t position = 0;
    for (const char *line : expected) {
        SCOPED_TRACE(line);
        const size_t found = out.find(line, position);
        ASSERT_NE(found, std::string::npos) << out;
        position = found;
    }
}

} // namespace
