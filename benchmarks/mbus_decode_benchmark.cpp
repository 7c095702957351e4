/*
 * Telegrams per second of the M-Bus decoder over every telegram of tests/data/mbus-frames (the
 * damaged ones too), as its callers run it: answer check, header texts, record analysis and every
 * datapoint with all its texts. The baseline, measured in the same run over the same bytes, is a
 * plain frame-checksum pass. The two run in turns, several times each, so that a change in the
 * machine's load meets both alike; the rates of the best run (the minimum time) and of the median
 * time and their ratio are printed at the end. Nothing is checked.
 */

#include "benchmark_statistics.h"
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

/* Console output, then the rates of the best and the median run of each side and their ratios. */
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &reports) override
    {
        ConsoleReporter::ReportRuns(reports);
        for (const Run &run : reports) {
            const auto rate = run.counters.find("items_per_second");
            if (run.run_type == Run::RT_Iteration && rate != run.counters.end() && rate->second.value > 0)
                m_secondsPerTelegram[run.run_name.function_name].push_back(1 / rate->second.value);
        }
    }

    void printRatios() const
    {
        const std::vector<double> *a = seconds("decoder");
        const std::vector<double> *b = seconds("checksum_pass");
        if (!a || !b)
            return;
        std::printf(
            "\ntelegrams per second, %d runs each in turns: decoder (a), checksum pass (b), ratio a/b\n",
            kRepetitions);
        std::printf("best (min time): a %12.0f  b %14.0f  a/b %.5f\n", 1 / minimum(*a), 1 / minimum(*b),
                    minimum(*b) / minimum(*a));
        std::printf("median time:     a %12.0f  b %14.0f  a/b %.5f\n", 1 / median(*a), 1 / median(*b),
                    median(*b) / median(*a));
    }

private:
    const std::vector<double> *seconds(const std::string &name) const
    {
        const auto found = m_secondsPerTelegram.find(name);
        return found == m_secondsPerTelegram.end() || found->second.empty() ? nullptr : &found->second;
    }

    std::map<std::string, std::vector<double>> m_secondsPerTelegram;
};

} // namespace

int main(int argc, char **argv)
{
    for (int run = 0; run < kRepetitions; ++run) {
        benchmark::RegisterBenchmark("decoder", decoder)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("checksum_pass", checksumPass)->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
