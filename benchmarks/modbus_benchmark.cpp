/*
 * Reading the demo Modbus meter through meterhub against a direct Modbus-TCP client, both from the
 * same modbus_test_server in the same run. meterhub answers GETVALS for the eight registers of the
 * demo template (one request per register, as configured by default, on one gateway connection per
 * command); the direct client sends the same eight requests on one connection per round, and once
 * more on one connection kept over all rounds. Nothing is checked beyond the answers being values;
 * figures are printed: the time of one round of the eight registers on each side, min and median of
 * several runs taken in turns, and the ratio of the speeds.
 *
 * meterhub listens on its fixed port 15010: run the benchmark where that port is free (for example
 * in a network namespace of its own). Everything else runs in a temporary device root.
 */
#include "benchmark_programs.h"
#include "benchmark_statistics.h"

#include <benchmark/benchmark.h>
#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace bench;

constexpr int kStartWaitMs = 10000;
constexpr int kAnswerWaitMs = 10000;
/* Runs of each side; min and median are taken over them. */
constexpr int kRuns = 15;
const char *const kTemplate = "demo_energy_meter.json";
const char *const kRegisters = "40001,40003,40005,40007,40009,40010,40101,40103";

/* The requests meterhub makes for kRegisters with the demo template ("AddressBase" 40001): function,
 * protocol address and registers by the width of each format. */
struct Request
{
    int function;
    int address;
    int count;
};
const Request kRequests[] = {{3, 0, 2}, {3, 2, 2}, {3, 4, 2},   {3, 6, 2},
                             {3, 8, 1}, {3, 9, 1}, {4, 100, 2}, {4, 102, 2}};
constexpr int kRequestCount = sizeof kRequests / sizeof kRequests[0];

/* The Modbus server with the demo meter's registers and meterhub reading it, in a temporary root. */
class Environment
{
public:
    static Environment &get()
    {
        static Environment environment;
        return environment;
    }

    const std::string &fault() const { return m_fault; }
    int serverPort() const { return m_serverPort; }
    int meterhubClient() const { return m_client; }

    ~Environment()
    {
        if (m_client >= 0)
            close(m_client);
        stopProgram(m_meterhub);
        stopProgram(m_server);
        if (m_drain.joinable())
            m_drain.join();
        if (!m_root.empty())
            nftw(m_root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }

private:
    Environment()
    {
        char pattern[] = "/tmp/modbus-benchmark-XXXXXX";
        m_root = mkdtemp(pattern) ? pattern : "";
        if (m_root.empty()) {
            m_fault = "no temporary root";
            return;
        }
        setenv("ZOVA_ROOT", m_root.c_str(), 1);
        const std::string bin = ownFolder();
        if (!startServer(bin) || !startMeterhub(bin))
            return;
        m_client = bench::servedClient(kStartWaitMs);
        if (m_client < 0)
            m_fault = "meterhub did not serve on port 15010";
    }

    bool startServer(const std::string &bin)
    {
        int out = -1;
        m_server = startProgram({bin + "/modbus_test_server", "--file",
                                 std::string(ZOVA_SOURCE_DIR) + "/tools/modbus-demo-registers.txt"},
                                &out);
        if (sscanf(readPipeLine(out, kStartWaitMs).c_str(), "port %d", &m_serverPort) != 1) {
            close(out);
            m_fault = "modbus_test_server did not start";
            return false;
        }
        /* The server reports every request; the pipe is drained so that it never blocks. */
        m_drain = std::thread([out] {
            char buffer[4096];
            while (read(out, buffer, sizeof buffer) > 0) {
            }
            close(out);
        });
        return true;
    }

    bool startMeterhub(const std::string &bin)
    {
        std::ifstream sample(std::string(ZOVA_SOURCE_DIR) + "/tools/modbus-templates/" + kTemplate);
        std::stringstream content;
        content << sample.rdbuf();
        const bool written =
            writeFile(m_root + "/var/opt/etc/modbus/templates/" + kTemplate, content.str()) &&
            writeFile(m_root + "/var/opt/etc/counter.conf",
                      "mbus_server_modbus_gateway_ip=127.0.0.1\n"
                      "mbus_server_modbus_gateway_port=" +
                          std::to_string(m_serverPort) +
                          "\n"
                          "mbus_server_modbus_template_root=/var/opt/etc/modbus/templates/\n");
        if (!written) {
            m_fault = "device root not written";
            return false;
        }
        makeFolders(m_root + "/var/opt/log");
        m_meterhub = startProgram({bin + "/meterhub"}, nullptr);
        return m_meterhub > 0;
    }

    std::string m_root;
    std::string m_fault;
    pid_t m_server = -1;
    pid_t m_meterhub = -1;
    int m_serverPort = -1;
    int m_client = -1;
    std::thread m_drain;
};

/* (a) GETVALS of the eight registers through meterhub, one answer line per iteration. */
void throughMeterhub(benchmark::State &state)
{
    Environment &env = Environment::get();
    if (!env.fault().empty()) {
        state.SkipWithError(env.fault().c_str());
        return;
    }
    const std::string request = std::string("GETVALS\xC2\xAEMODBUS\xC2\xAE"
                                            "0\xC2\xAEPA\xC2\xAE"
                                            "1\xC2\xAE") +
                                kTemplate + "\xC2\xAEREGISTER\xC2\xAE" + kRegisters + "\n";
    for (auto _ : state) {
        if (!sendLine(env.meterhubClient(), request) ||
            readLine(env.meterhubClient(), kAnswerWaitMs).rfind("CNTRVALS", 0) != 0) {
            state.SkipWithError("no values from meterhub");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRequestCount);
}

/* The eight requests of one round on an open connection; false when one is not answered. */
bool readRound(modbus_t *ctx)
{
    uint16_t registers[2];
    for (const Request &r : kRequests) {
        const int read = r.function == 3 ? modbus_read_registers(ctx, r.address, r.count, registers)
                                         : modbus_read_input_registers(ctx, r.address, r.count, registers);
        if (read != r.count)
            return false;
    }
    return true;
}

/*
 * (b) The same requests from a direct client: with one connection per round, as meterhub keeps one
 * for the requests of one command, or with one connection kept over all rounds.
 */
void directClient(benchmark::State &state, bool connectionPerRound)
{
    Environment &env = Environment::get();
    if (!env.fault().empty()) {
        state.SkipWithError(env.fault().c_str());
        return;
    }
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", env.serverPort());
    if (!ctx || (!connectionPerRound && modbus_connect(ctx) != 0)) {
        state.SkipWithError("no connection to the Modbus server");
        modbus_free(ctx);
        return;
    }
    modbus_set_slave(ctx, 1);
    for (auto _ : state) {
        if (connectionPerRound && modbus_connect(ctx) != 0) {
            state.SkipWithError("no connection to the Modbus server");
            break;
        }
        if (!readRound(ctx)) {
            state.SkipWithError("no values from the Modbus server");
            break;
        }
        if (connectionPerRound)
            modbus_close(ctx);
    }
    modbus_close(ctx);
    modbus_free(ctx);
    state.SetItemsProcessed(state.iterations() * kRequestCount);
}

/* Console output, then the time of one round of the eight registers on each side, min and median
 * of the runs, and meterhub's speed relative to the direct client (direct time / meterhub time). */
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &reports) override
    {
        ConsoleReporter::ReportRuns(reports);
        for (const Run &run : reports) {
            if (!run.error_occurred && run.iterations > 0)
                m_times[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
        }
    }

    void printRatios() const
    {
        printRatio("direct", "one connection kept over all rounds");
        printRatio("direct_per_command", "one connection per round, as meterhub per command");
    }

private:
    void printRatio(const char *direct, const char *how) const
    {
        const auto a = m_times.find("meterhub");
        const auto b = m_times.find(direct);
        if (a == m_times.end() || b == m_times.end() || a->second.empty() || b->second.empty())
            return;
        std::printf(
            "\nmicroseconds per round of %d registers over %zu runs: meterhub (a), direct client with "
            "%s (b); speed ratio b/a\n",
            kRequestCount, a->second.size(), how);
        std::printf("min:    a %8.1f  b %8.1f  b/a %.3f\n", minimum(a->second), minimum(b->second),
                    minimum(b->second) / minimum(a->second));
        std::printf("median: a %8.1f  b %8.1f  b/a %.3f\n", median(a->second), median(b->second),
                    median(b->second) / median(a->second));
    }

    std::map<std::string, std::vector<double>> m_times;
};

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    /* The sides take turns, so that a change in the machine's load weighs on both alike. */
    for (int run = 0; run < kRuns; ++run) {
        benchmark::RegisterBenchmark("meterhub", throughMeterhub)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("direct", directClient, false)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("direct_per_command", directClient, true)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
