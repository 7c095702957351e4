/*
 * meterhub waiting for a slow peer sleeps: a meter that answers each telegram 1.5 s late, on the
 * terminal and through the router of the meter simulator, and a Modbus gateway (modbus_test_server)
 * that answers each request 1.5 s late. Over each command the CPU time of the meterhub process (user
 * and system time from /proc/<pid>/stat) stays below 5% of the wall time the command took.
 */

#include "mbus_sim_peer.h"
#include "meterhub_test.h"
#include "modbus_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

/* User and system time of the process so far, in milliseconds. */
double cpuMs(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    /* The fields behind the program name, which may hold blanks: state first, then utime is the
     * 12th and stime the 13th of them. */
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value && values.size() < 13;)
        values.push_back(value);
    if (values.size() < 13)
        return -1;
    const double ticks = std::stod(values[11]) + std::stod(values[12]);
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class WaitE2eTest : public mhtest::MeterhubTest
{
protected:
    void TearDown() override
    {
        if (client >= 0)
            exitServer(client);
    }

    int client = -1;
};

TEST_F(WaitE2eTest, SlowMeterAndGatewayAreWaitedForAsleep)
{
    const char *source = getenv("ZOVA_SOURCE_DIR");
    const std::string tools = std::string(source ? source : ".") + "/tools/";
    root.mkdirs("/dev");
    mhtest::MeterSimulator meter(
        root.file("/dev/ttymxc5"), true,
        {"meter primary=5 secondary=12345100-TEC-16-1 replyms=1500 telegrams=tecson.hex"});
    ASSERT_TRUE(meter.ready());
    mhtest::ModbusPeer gateway("modbus_test_server",
                               {"--delay", "1500", "--file", tools + "modbus-demo-registers.txt"});
    ASSERT_GT(gateway.port(), 0);
    std::ifstream sample(tools + "modbus-templates/demo_energy_meter.json");
    std::stringstream content;
    content << sample.rdbuf();
    ASSERT_TRUE(root.write("/var/opt/etc/modbus/templates/demo_energy_meter.json", content.str()));
    start(true, "bus_0=/dev/ttymxc5\n"
                "mbus_server_modbus_gateway_ip=127.0.0.1\n"
                "mbus_server_modbus_gateway_port=" +
                    std::to_string(gateway.port()) +
                    "\n"
                    "mbus_server_modbus_template_root=/var/opt/etc/modbus/templates/\n"
                    "mbus_server_modbus_gateway_receive_timeout=3\n");
    client = servedClient();
    ASSERT_GE(client, 0);

    struct Case
    {
        const char *name;
        std::string message;
        std::string answer; /* the beginning of the answer */
    };
    const Case cases[] = {
        {"a meter on the terminal", "GETVALS^MBUS^2400^PA^5", "CNTRVALS^MBUS^PA^5^SA^12345100-TEC-16-1^"},
        {"a meter through the router",
         "GETVALS^MBUS^2400^PA^127.0.0.1:" + std::to_string(meter.port()) + ":5",
         "CNTRVALS^MBUS^PA^5^SA^12345100-TEC-16-1^"},
        {"a Modbus gateway", "GETVALS^MODBUS^0^PA^1^demo_energy_meter.json^REGISTER^40001",
         "CNTRVALS^MODBUS^PA^1^40001^123456"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const double cpuBefore = cpuMs(program->pid());
        const auto start = Clock::now();
        const std::string answer = ask(client, c.message, 20000);
        const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const double cpu = cpuMs(program->pid()) - cpuBefore;
        EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer);
        EXPECT_GE(wallMs, 1500) << "the answer was waited for";
        EXPECT_GE(cpuBefore, 0);
        EXPECT_LT(cpu, 0.05 * wallMs) << cpu << " ms of CPU time in " << wallMs << " ms";
        meter.drain();
    }
}

} // namespace
