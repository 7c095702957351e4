/*
 * Rows per second of the storage worker against plain SQLite on the same template schema, with the
 * same durability settings (SQLite's defaults) and one transaction per cycle on both sides, and the
 * time of the newest-row lookup on a partition of 1,000,000 rows, alone and for 500 datapoints in a
 * row as the web interface asks for a meter's datapoints. Every case runs several times,
 * in turns; the tables at the end give the median and the best run and the ratios. Everything runs in a
 * temporary device root; nothing is checked, figures are printed.
 *
 * CPU: the worker's own thread is measured (the benchmark thread only hands records over and
 * waits); the hand-over cost is shown beside it.
 */
#include "core/localconfig.h"
#include "core/logengineregistry.h"
#include "core/logentry.h"
#include "core/zova2logengine.h"
#include "storage/zova2_db_data.h"
#include "storage/zova2datapartitions.h"
#include "storage/zova2measurement.h"

#include "benchmark_statistics.h"
#include "dataworkerlog.h"

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sqlite3.h>
#include <time.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

const QString kIniPath = QStringLiteral("/var/opt/etc/zova2server.ini");
const QString kTemplatePath = QStringLiteral("/var/www/html/resources/data-templates/data");
const QString kDataPath = QStringLiteral("/var/www/html/resources/data/data");
const QString kPlainPath = QStringLiteral("/var/www/html/resources/data/plain");
const QString kLookupPath = QStringLiteral("/var/www/html/resources/data/lookup");
const char *const kSampleTime = "2024-01-15 12:00:00";
const char *const kValue = "12345.678";
const char *const kFlags = "W;A;P;G;N;I;T;D";
constexpr int kLookupRows = 1000000;
constexpr int kLookupDatapoints = 1000;
// Datapoints whose only rows are the first of the partition: a lookup without knowledge reads the
// whole file for each.
constexpr int kOldDatapoint = 100000;
constexpr int kBatchLookups = 500;
constexpr int kMissingDatapoint = 5000;
constexpr int kCycleSizes[] = {1, 100, 10000};
constexpr int kRepetitions = 5;
constexpr std::chrono::seconds kWaitLimit(60);

double threadCpuSeconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

clockid_t currentThreadClock()
{
    clockid_t clock{};
    pthread_getcpuclockid(pthread_self(), &clock);
    return clock;
}

/* Counts the worker's commits from its log and lets the benchmark wait for the next one. */
class CommitCounter : public ZOVA2LogEngine
{
public:
    bool open() override { return true; }
    void close() override {}
    void write(const LogEntry &entry) override
    {
        const DataWorkerNews news = dataWorkerNews(entry);
        if (news == DataWorkerNews::None)
            return;
        const bool ready = news == DataWorkerNews::Ready;
        const bool commit = news == DataWorkerNews::Committed;
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(m_lock);
        m_ready = m_ready || ready;
        if (commit) {
            ++m_commits;
            m_lastCommit = now;
        }
        m_changed.notify_all();
    }
    /* Until the worker takes signals. */
    bool waitReady()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, kWaitLimit, [&] { return m_ready; });
    }
    long commits()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_commits;
    }
    bool waitFor(long commits)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, kWaitLimit, [&] { return m_commits >= commits; });
    }
    /* When the worker logged its last commit, in its own thread. */
    std::chrono::steady_clock::time_point lastCommit()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_lastCommit;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    long m_commits = 0;
    std::chrono::steady_clock::time_point m_lastCommit;
    bool m_ready = false;
};

bool sqliteExec(const QString &file, const char *sql)
{
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(QFile::encodeName(file).constData(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

/* The device root shared by all benchmarks. */
class Environment
{
public:
    static Environment &get()
    {
        static Environment environment;
        return environment;
    }

    QString file(const QString &devicePath) const { return m_root.path() + devicePath; }

    ZOVA2_DB_DATA *worker()
    {
        if (!m_worker) {
            m_worker = std::make_unique<ZOVA2_DB_DATA>(false);
            m_worker->startThread();
            if (!m_counter.waitReady()) {
                stopWorker();
                return nullptr;
            }
            QMetaObject::invokeMethod(
                m_worker.get(), [this] { m_workerClock = currentThreadClock(); },
                Qt::BlockingQueuedConnection);
        }
        return m_worker.get();
    }
    /* The CPU clock of the worker's thread. */
    clockid_t workerClock() const { return m_workerClock; }
    void stopWorker()
    {
        if (!m_worker)
            return;
        m_worker->stopThread();
        m_worker.reset();
    }
    CommitCounter &counter() { return m_counter; }

    /*
     * Points the data path at a single file of 1,000,000 rows spread over 1000 datapoints, after one
     * row of each of the 500 datapoints from kOldDatapoint on.
     */
    bool prepareLookupPartition()
    {
        stopWorker();
        if (!QFile::copy(file(kTemplatePath), file(kLookupPath)))
            return false;
        sqlite3 *db = nullptr;
        sqlite3_open(QFile::encodeName(file(kLookupPath)).constData(), &db);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(
            db, "INSERT INTO Measurements (dpid,sampletime,value,flags,reason) VALUES (?,?,?,?,'')", -1,
            &insert, nullptr);
        for (int i = -kBatchLookups; i < kLookupRows; ++i) {
            sqlite3_bind_int(insert, 1,
                             i < 0 ? kOldDatapoint + kBatchLookups + i : i % kLookupDatapoints + 1);
            sqlite3_bind_text(insert, 2, kSampleTime, -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 3, kValue, -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 4, kFlags, -1, SQLITE_STATIC);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        configure(kLookupPath);
        return ok;
    }

private:
    Environment()
    {
        ::setenv("ZOVA_ROOT", QFile::encodeName(m_root.path()).constData(), 1);
        QDir().mkpath(QFileInfo(file(kTemplatePath)).path());
        QDir().mkpath(QFileInfo(file(kDataPath)).path());
        sqliteExec(
            file(kTemplatePath),
            "CREATE TABLE Measurements (id INTEGER PRIMARY KEY AUTOINCREMENT, dpid INTEGER, sampletime TEXT, "
            "value TEXT, flags TEXT, reason TEXT);"
            "CREATE TABLE ioevents (id INTEGER PRIMARY KEY AUTOINCREMENT, type TEXT, address TEXT, "
            "timestamp TEXT, valuestr TEXT, origin TEXT, hand INTEGER);");
        QFile::copy(file(kTemplatePath), file(kPlainPath));
        QDir().mkpath(file(QStringLiteral("/bin")));
        QFile cp(file(QStringLiteral("/bin/cp")));
        cp.open(QIODevice::WriteOnly);
        cp.write("#!/bin/sh\nexec cp \"$@\"\n");
        cp.setPermissions(cp.permissions() | QFileDevice::ExeOwner);
        cp.close();
        configure(kDataPath);
        LogEngineRegistry::registerEngine(&m_counter);
    }

    void configure(const QString &dataPath)
    {
        {
            QSettings settings(file(kIniPath), QSettings::IniFormat);
            settings.setValue(QStringLiteral("Database/data_db_path"), dataPath);
            settings.setValue(QStringLiteral("Database/data_db_template_path"), kTemplatePath);
        }
        LocalConfig::load(file(kIniPath));
    }

    QTemporaryDir m_root;
    CommitCounter m_counter;
    std::unique_ptr<ZOVA2_DB_DATA> m_worker;
    clockid_t m_workerClock{};
};

void setCpuCounters(benchmark::State &state, double cpuSeconds, const char *name, int rows)
{
    const double perRow = cpuSeconds / static_cast<double>(state.iterations()) / rows;
    state.counters[name] = benchmark::Counter(perRow * 1e6);
}

/*
 * (a) The worker stores one cycle of range(0) measurements per iteration. Timed from the first
 * hand-over to the moment the worker has committed (taken in its thread), so the benchmark's own
 * wake-up after the commit does not count.
 */
void workerStore(benchmark::State &state)
{
    Environment &env = Environment::get();
    ZOVA2_DB_DATA *worker = env.worker();
    if (!worker) {
        state.SkipWithError("storage worker did not start");
        return;
    }
    const int rows = static_cast<int>(state.range(0));
    ZOVA2Measurement m;
    m.setZnr(1);
    m.setValue(QLatin1String(kValue));
    m.setSampleTimeString(QLatin1String(kSampleTime));
    const clockid_t producerClock = currentThreadClock();
    const double workerBefore = threadCpuSeconds(env.workerClock());
    double handOver = 0;
    for (auto _ : state) {
        const long target = env.counter().commits() + 1;
        const auto begin = std::chrono::steady_clock::now();
        const double start = threadCpuSeconds(producerClock);
        for (int i = 0; i < rows; ++i) {
            m.setDpId(static_cast<quint32>(i + 1));
            worker->enqueueMeasurement(m);
        }
        worker->concludeMeasurementCycle();
        handOver += threadCpuSeconds(producerClock) - start;
        if (!env.counter().waitFor(target)) {
            state.SkipWithError("cycle not committed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(env.counter().lastCommit() - begin).count());
    }
    state.SetItemsProcessed(state.iterations() * rows);
    setCpuCounters(state, threadCpuSeconds(env.workerClock()) - workerBefore, "cpu_us_row", rows);
    setCpuCounters(state, handOver, "handover_us_row", rows);
}

/* (b) The same rows with one prepared statement per transaction. */
void plainSqlite(benchmark::State &state)
{
    Environment &env = Environment::get();
    const int rows = static_cast<int>(state.range(0));
    sqlite3 *db = nullptr;
    sqlite3_open(QFile::encodeName(env.file(kPlainPath)).constData(), &db);
    const clockid_t clock = currentThreadClock();
    const double before = threadCpuSeconds(clock);
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO Measurements (dpid,sampletime,value,flags,reason) VALUES (?,?,?,?,?)",
                           -1, &insert, nullptr);
        for (int i = 0; i < rows; ++i) {
            const std::string dpid = std::to_string(i + 1);
            sqlite3_bind_text(insert, 1, dpid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, kSampleTime, -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 3, kValue, -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 4, kFlags, -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 5, "", -1, SQLITE_STATIC);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    setCpuCounters(state, threadCpuSeconds(clock) - before, "cpu_us_row", rows);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * rows);
}

/* The partitions object on the lookup partition, made the first time; null after an error. */
std::unique_ptr<ZOVA2DataPartitions> openLookupPartition(benchmark::State &state)
{
    static bool prepared = Environment::get().prepareLookupPartition();
    if (!prepared) {
        state.SkipWithError("lookup partition not made");
        return nullptr;
    }
    auto partitions = std::make_unique<ZOVA2DataPartitions>();
    if (!partitions->init()) {
        state.SkipWithError("lookup partition not opened");
        return nullptr;
    }
    return partitions;
}

/*
 * The newest-row lookup for a datapoint with a recent row (hit), with only the partition's first
 * row (old) and with none (miss). Warm: what the worker knows answers; cold: everything known is
 * forgotten before each lookup, so the partition is read as on the first lookup.
 */
void lookup(benchmark::State &state, bool cold)
{
    const std::unique_ptr<ZOVA2DataPartitions> partitions = openLookupPartition(state);
    if (!partitions)
        return;
    const quint32 dpid = static_cast<quint32>(state.range(0));
    partitions->saveMeasurement(dpid);
    for (auto _ : state) {
        if (cold)
            partitions->forgetNewestRows();
        benchmark::DoNotOptimize(partitions->saveMeasurement(dpid));
    }
}

/*
 * The first lookups of 500 datapoints in a row, from range(0) on, with nothing known before, as
 * the web interface asks for the datapoints of a meter: datapoints with recent rows (from 1) or
 * with only the partition's first rows (from kOldDatapoint).
 */
void lookupBatch(benchmark::State &state)
{
    const std::unique_ptr<ZOVA2DataPartitions> partitions = openLookupPartition(state);
    if (!partitions)
        return;
    const auto first = static_cast<quint32>(state.range(0));
    for (auto _ : state) {
        partitions->forgetNewestRows();
        for (quint32 dpid = first; dpid < first + kBatchLookups; ++dpid)
            benchmark::DoNotOptimize(partitions->saveMeasurement(dpid));
    }
}

/*
 * Console output of every run, then per case the median and the best of its runs, with the
 * ratios of the worker to plain SQLite. The cases are registered once per run, in turns, so that
 * a change in the machine's load meets both sides alike.
 */
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &reports) override
    {
        ConsoleReporter::ReportRuns(reports);
        for (const Run &run : reports) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            Samples &samples = m_samples[run.run_name.function_name + "/" + run.run_name.args];
            samples["seconds"].push_back(run.GetAdjustedRealTime() * unitSeconds(run.time_unit));
            for (const char *name : {"cpu_us_row", "handover_us_row"}) {
                const auto counter = run.counters.find(name);
                if (counter != run.counters.end())
                    samples[name].push_back(counter->second.value);
            }
        }
    }

    void printTables() const
    {
        std::printf("\nCycles of n rows, first hand-over to commit; %d runs each: median (best)\n",
                    kRepetitions);
        std::printf("%6s | %22s | %22s | %13s | %s\n", "n", "worker rows/s", "plain SQLite rows/s",
                    "ratio a/b", "CPU us/row: worker thread + hand-over | plain | ratio");
        for (int rows : kCycleSizes) {
            const Samples *a = find("worker/" + std::to_string(rows));
            const Samples *b = find("plain_sqlite/" + std::to_string(rows));
            if (!a || !b)
                continue;
            const double workerCpu = median(a->at("cpu_us_row")) + median(a->at("handover_us_row"));
            const double plainCpu = median(b->at("cpu_us_row"));
            const std::vector<double> &aSeconds = a->at("seconds");
            const std::vector<double> &bSeconds = b->at("seconds");
            std::printf("%6d | %10.0f (%9.0f) | %10.0f (%9.0f) | %5.2f (%5.2f) | %.2f + %.2f | %.2f | %.2f\n",
                        rows, rows / median(aSeconds), rows / minimum(aSeconds), rows / median(bSeconds),
                        rows / minimum(bSeconds), median(bSeconds) / median(aSeconds),
                        minimum(bSeconds) / minimum(aSeconds), median(a->at("cpu_us_row")),
                        median(a->at("handover_us_row")), plainCpu, plainCpu / workerCpu);
        }
        std::printf("\nNewest-row lookup on %d rows, microseconds; %d runs each: median (best)\n",
                    kLookupRows, kRepetitions);
        for (const char *kind : {"hit", "old", "miss"}) {
            for (const char *state : {"warm", "cold"}) {
                const Samples *f = findPrefix(std::string("lookup_") + kind + "_" + state + "/");
                if (f)
                    std::printf("%5s %s: %12.1f (%12.1f)\n", kind, state, median(f->at("seconds")) * 1e6,
                                minimum(f->at("seconds")) * 1e6);
            }
        }
        std::printf("\nFirst lookups of %d datapoints in a row, milliseconds; %d runs each: median (best)\n",
                    kBatchLookups, kRepetitions);
        for (const char *kind : {"recent", "old"}) {
            const Samples *f = findPrefix(std::string("lookup_batch_") + kind + "/");
            if (f)
                std::printf("%6s: %12.1f (%12.1f)\n", kind, median(f->at("seconds")) * 1e3,
                            minimum(f->at("seconds")) * 1e3);
        }
    }

private:
    using Samples = std::map<std::string, std::vector<double>>;

    static double unitSeconds(benchmark::TimeUnit unit)
    {
        switch (unit) {
        case benchmark::kNanosecond:
            return 1e-9;
        case benchmark::kMicrosecond:
            return 1e-6;
        case benchmark::kMillisecond:
            return 1e-3;
        default:
            return 1;
        }
    }
    const Samples *find(const std::string &key) const
    {
        const auto it = m_samples.find(key);
        return it == m_samples.end() ? nullptr : &it->second;
    }
    const Samples *findPrefix(const std::string &prefix) const
    {
        for (const auto &entry : m_samples) {
            if (entry.first.compare(0, prefix.size(), prefix) == 0)
                return &entry.second;
        }
        return nullptr;
    }

    std::map<std::string, Samples> m_samples;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    for (int run = 0; run < kRepetitions; ++run) {
        for (int rows : kCycleSizes) {
            benchmark::RegisterBenchmark("worker", workerStore)->Arg(rows)->UseManualTime();
            benchmark::RegisterBenchmark("plain_sqlite", plainSqlite)->Arg(rows)->UseManualTime();
        }
    }
    // The lookups need the worker stopped: they come after all cycles.
    const struct
    {
        const char *name;
        int dpid;
    } lookups[] = {{"hit", kLookupDatapoints / 2}, {"old", kOldDatapoint}, {"miss", kMissingDatapoint}};
    for (int run = 0; run < kRepetitions; ++run) {
        for (const auto &l : lookups) {
            for (bool cold : {false, true}) {
                const std::string name = std::string("lookup_") + l.name + (cold ? "_cold" : "_warm");
                benchmark::RegisterBenchmark(name.c_str(), lookup, cold)->Arg(l.dpid)->UseRealTime();
            }
        }
        benchmark::RegisterBenchmark("lookup_batch_recent", lookupBatch)->Arg(1)->UseRealTime();
        benchmark::RegisterBenchmark("lookup_batch_old", lookupBatch)->Arg(kOldDatapoint)->UseRealTime();
    }

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printTables();
    Environment::get().stopWorker();
    LogEngineRegistry::destroy();
    benchmark::Shutdown();
    return 0;
}
