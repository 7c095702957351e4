/*
 * Telegrams per second of the M-Bus decoder over every telegram of tests/data/mbus-frames (the
 * damaged ones too), as its callers run it: answer check, header texts, record analysis and every
 * datapoint with all its texts. The baseline, measured in the same run over the same bytes, is a
 * plain frame-checksum pass. Each is run several times; min and median and their ratio are
 * printed at the end. Nothing is checked.
 */

#include "mbus_decode.h"
#include "mbus_frames.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kRepetitions = 7;

/* One control block per telegram, its answer received once. */
class Telegrams
{
public:
    static Telegrams &get()
    {
        static Telegrams telegrams;
        return telegrams;
    }
    const std::vector<std::unique_ptr<TCPIoCtrl>> &blocks() const { return m_blocks; }

private:
    Telegrams()
    {
        const std::string dir = std::string(ZOVA_SOURCE_DIR) + "/tests/data/mbus-frames";
        for (const char *sub : {"", "/error"}) {
            for (const std::string &name : mbusframes::hexFiles(dir + sub)) {
                std::unique_ptr<TCPIoCtrl> block(new TCPIoCtrl());
                mbusframes::receive(block.get(), mbusframes::loadHexFile(dir + sub + "/" + name + ".hex"));
                m_blocks.push_back(std::move(block));
            }
        }
    }
    std::vector<std::unique_ptr<TCPIoCtrl>> m_blocks;
};

void decodeTelegram(TCPIoCtrl *block)
{
    benchmark::DoNotOptimize(mbusCheckTelegram_UD2(block));
    std::string secondary, access, status;
    mbusDataHeaderAnalyze(block, &secondary, &access, &status);
    benchmark::DoNotOptimize(secondary.data());
    MbusRecordInfo records[MBUS_MAX_RECORDS];
    int count = 0;
    block->ret = RET_OK;
    benchmark::DoNotOptimize(mbusTelegramAnalyze(block, records, &count));
    for (int i = 0; i < count; ++i) {
        std::string type, unit, value, extended, timestamp;
        double factor = 1.0;
        benchmark::DoNotOptimize(
            mbusDataBlockAnalyze(block, i, records, &type, &unit, &value, &extended, &factor, &timestamp));
        benchmark::DoNotOptimize(value.data());
    }
}

void decoder(benchmark::State &state)
{
    const auto &blocks = Telegrams::get().blocks();
    for (auto _ : state) {
        for (const auto &block : blocks)
            decodeTelegram(block.get());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(blocks.size()));
}

/* The baseline: the byte sum from the C field to the byte before the checksum, compared. */
void checksumPass(benchmark::State &state)
{
    const auto &blocks = Telegrams::get().blocks();
    for (auto _ : state) {
        for (const auto &block : blocks) {
            const MbusTelegram &telegram = block->telegram;
            const int length = std::min(telegram.len_rx, MBUS_TELEGRAM_RX_STORED);
            uint8_t sum = 0;
            for (int i = 4; i < length - 2; ++i)
                sum = static_cast<uint8_t>(sum + telegram.rx[i]);
            benchmark::DoNotOptimize(length >= 2 && sum == telegram.rx[length - 2]);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(blocks.size()));
}

/* Console output, then min and median of the repetitions and the ratios. */
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &reports) override
    {
        ConsoleReporter::ReportRuns(reports);
        for (const Run &run : reports) {
            const auto rate = run.counters.find("items_per_second");
            if (run.run_type == Run::RT_Iteration && rate != run.counters.end())
                m_rates[run.run_name.function_name].push_back(rate->second.value);
        }
    }

    void printRatios() const
    {
        const std::vector<double> a = sorted("decoder");
        const std::vector<double> b = sorted("checksum_pass");
        if (a.empty() || b.empty())
            return;
        const double medianA = a[a.size() / 2];
        const double medianB = b[b.size() / 2];
        std::printf("\ntelegrams per second over %d runs: decoder (a), checksum pass (b), ratio a/b\n",
                    kRepetitions);
        std::printf("min:    a %12.0f  b %14.0f  a/b %.5f\n", a.front(), b.front(), a.front() / b.front());
        std::printf("median: a %12.0f  b %14.0f  a/b %.5f\n", medianA, medianB, medianA / medianB);
    }

private:
    std::vector<double> sorted(const std::string &name) const
    {
        const auto found = m_rates.find(name);
        std::vector<double> rates = found == m_rates.end() ? std::vector<double>() : found->second;
        std::sort(rates.begin(), rates.end());
        return rates;
    }

    std::map<std::string, std::vector<double>> m_rates;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::RegisterBenchmark("decoder", decoder)
        ->Repetitions(kRepetitions)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("checksum_pass", checksumPass)
        ->Repetitions(kRepetitions)
        ->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
