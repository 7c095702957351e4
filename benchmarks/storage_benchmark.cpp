/*
 * Rows per second of the storage worker against plain SQLite on the same template schema, and the
 * time of the newest-row lookup on a partition of 1,000,000 rows. Everything runs in a temporary
 * device root; nothing is checked, figures are printed.
 */
#include "core/localconfig.h"
#include "core/logengineregistry.h"
#include "core/logentry.h"
#include "core/zova2logengine.h"
#include "storage/zova2_db_data.h"
#include "storage/zova2datapartitions.h"
#include "storage/zova2measurement.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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
constexpr int kCycleSizes[] = {1, 100, 10000};
constexpr std::chrono::seconds kWaitLimit(60);

/* Counts the worker's commits from its log and lets the benchmark wait for the next one. */
class CommitCounter : public ZOVA2LogEngine
{
public:
    bool open() override { return true; }
    void close() override {}
    void write(const LogEntry &entry) override
    {
        const bool ready = entry.message == QLatin1String("ZOVA2_DB_DATA::run : Data database initialized!");
        const bool commit =
            entry.message.startsWith(QLatin1String("ZOVA2_DB_DATA::onConcludeMeasurementCycle, dequeued"));
        if (!ready && !commit)
            return;
        std::lock_guard<std::mutex> lock(m_lock);
        m_ready = m_ready || ready;
        m_commits += commit ? 1 : 0;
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

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    long m_commits = 0;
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
            if (!m_counter.waitReady())
                stopWorker();
        }
        return m_worker.get();
    }
    void stopWorker()
    {
        if (!m_worker)
            return;
        m_worker->stopThread();
        m_worker.reset();
    }
    CommitCounter &counter() { return m_counter; }

    /* Points the data path at a single file of 1,000,000 rows spread over 1000 datapoints. */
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
        for (int i = 0; i < kLookupRows; ++i) {
            sqlite3_bind_int(insert, 1, i % kLookupDatapoints + 1);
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
};

/* (a) The worker stores one cycle of range(0) measurements per iteration, until its commit. */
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
    for (auto _ : state) {
        const long target = env.counter().commits() + 1;
        for (int i = 0; i < rows; ++i) {
            m.setDpId(static_cast<quint32>(i + 1));
            worker->enqueueMeasurement(m);
        }
        worker->concludeMeasurementCycle();
        if (!env.counter().waitFor(target)) {
            state.SkipWithError("cycle not committed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

/* (b) The same rows with one prepared statement per transaction. */
void plainSqlite(benchmark::State &state)
{
    Environment &env = Environment::get();
    const int rows = static_cast<int>(state.range(0));
    sqlite3 *db = nullptr;
    sqlite3_open(QFile::encodeName(env.file(kPlainPath)).constData(), &db);
    for (auto _ : state) {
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
    }
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * rows);
}

/* The newest-row lookup for a datapoint that is there (hit) and one that is not (miss). */
void lookup(benchmark::State &state)
{
    static bool prepared = Environment::get().prepareLookupPartition();
    if (!prepared) {
        state.SkipWithError("lookup partition not made");
        return;
    }
    ZOVA2DataPartitions partitions;
    if (!partitions.init()) {
        state.SkipWithError("lookup partition not opened");
        return;
    }
    const quint32 dpid = static_cast<quint32>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(partitions.saveMeasurement(dpid));
}

/* Console output plus the ratio a/b per cycle size at the end. */
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &reports) override
    {
        ConsoleReporter::ReportRuns(reports);
        for (const Run &run : reports) {
            const auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end())
                m_rates[run.benchmark_name()] = rate->second.value;
        }
    }

    void printRatios() const
    {
        std::printf("\nrows per second: worker (a), plain SQLite (b), ratio a/b\n");
        for (int rows : kCycleSizes) {
            const auto a = m_rates.find("worker/" + std::to_string(rows) + "/real_time");
            const auto b = m_rates.find("plain_sqlite/" + std::to_string(rows) + "/real_time");
            if (a == m_rates.end() || b == m_rates.end())
                continue;
            std::printf("cycle of %5d: a %12.0f  b %12.0f  a/b %.3f\n", rows, a->second, b->second,
                        a->second / b->second);
        }
    }

private:
    std::map<std::string, double> m_rates;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    for (int rows : kCycleSizes) {
        benchmark::RegisterBenchmark("worker", workerStore)
            ->Arg(rows)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("plain_sqlite", plainSqlite)
            ->Arg(rows)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("lookup_hit", lookup)
        ->Arg(kLookupDatapoints / 2)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("lookup_miss", lookup)
        ->Arg(kLookupDatapoints * 5)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    Environment::get().stopWorker();
    LogEngineRegistry::destroy();
    benchmark::Shutdown();
    return 0;
}
