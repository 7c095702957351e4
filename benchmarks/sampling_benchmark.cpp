/*
 * One sampling cycle of 250 M-Bus meters with 40 datapoints each (10,000 measurements): the time
 * from the tick to the storage worker's commit of the cycle, as rows per second, beside plain
 * SQLite storing the same 10,000 rows in one transaction with one prepared statement, measured in
 * turns in the same run. Also the time from the tick to the cycle's conclusion (the controller's
 * part; the worker writes the cycle after it), the CPU time of the main thread (the counters
 * controller) per meter answer, the log lines of a cycle and the process's resident memory after
 * the cycle.
 *
 * A scripted meterhub in a thread of its own answers every GETVALS at once with the meter's
 * CNTRVALS line. The counters controller connects to 127.0.0.1:15010: run the benchmark where that
 * port is free, for example
 *   unshare -n sh -c 'ip link set lo up && build/bin/sampling_benchmark'
 * Everything else lives in a temporary device root.
 *
 * Entries go through the program's syslog engine, first as shipped (syslog's priority mask lets
 * every entry through, so every debug line is built and queued for the syslog writer, which drops
 * what finds its queue full), then with debug entries masked out through the engine's priority
 * mask, which is asked before an entry is built.
 */
#include "core/localconfig.h"
#include "core/logengineregistry.h"
#include "core/logentry.h"
#include "core/zova2syslogengine.h"
#include "meters/zova2counterscontroller.h"
#include "storage/zova2_db_data.h"

#include "benchmark_statistics.h"
#include "dataworkerlog.h"

#include <pthread.h>
#include <sqlite3.h>
#include <syslog.h>
#include <time.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QMetaObject>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kMeters = 250;
constexpr int kDatapoints = 40;
constexpr int kRows = kMeters * kDatapoints;
constexpr int kCycles = 7;
constexpr quint16 kMeterhubPort = 15010;
constexpr std::chrono::seconds kWaitLimit(120);
const QChar kSep(0x00AE);
const QString kIniPath = QStringLiteral("/var/opt/etc/zova2server.ini");
const QString kDataPath = QStringLiteral("/var/www/html/resources/data/data");
const QString kPlainPath = QStringLiteral("/var/www/html/resources/data/plain");
const QString kCounterPath = QStringLiteral("/var/www/html/resources/data/counter");
const QString kDiscoveryPath = QStringLiteral("/var/www/html/resources/data/counterDiscovery");
const char *const kFlags = "W;A;P;G;N;I;T;D";
const int kEveryPriority = setlogmask(0);
const int kWithoutDebug = LOG_UPTO(LOG_INFO);

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

/* VmRSS of /proc/self/status in MiB. */
double residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

bool sqliteExec(const QString &file, const std::string &sql)
{
    sqlite3 *db = nullptr;
    const bool ok = sqlite3_open(QFile::encodeName(file).constData(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

QString meterAddress(int meter)
{
    return QStringLiteral("%1-ABC-1-7").arg(meter, 8, 10, QLatin1Char('0'));
}

/*
 * The program's syslog engine, which the controller's entries pass through as they do in the
 * running program, and a watch on the storage worker's commit line. The worker's own entries
 * always pass the gate so that the commit is seen also with debug masked; it writes a handful per
 * cycle, and only those the engine takes are handed on.
 */
class WatchingLogEngine : public ZOVA2LogEngine
{
public:
    bool open() override { return m_syslog.open(); }
    void close() override { m_syslog.close(); }
    bool accepts(int level, int category) const override
    {
        return m_syslog.accepts(level, category) || QThread::currentThread() == m_worker.load();
    }
    void write(const LogEntry &entry) override
    {
        if (entry.message.startsWith(QLatin1String("ZOVA2_DB_DATA::")))
            watchWorker(entry);
        if (!m_syslog.accepts(entry.level, entry.category))
            return;
        ++m_lines;
        m_syslog.write(entry);
    }
    /* Sets syslog's priority mask through the engine, as the program would. */
    void setPriorityMask(int mask) { m_syslog.setPriorityMask(mask); }
    /* The thread whose entries always pass. */
    void setWorker(QThread *worker) { m_worker = worker; }
    /* The loop to end when the worker commits. */
    void setWaiter(QEventLoop *loop)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_waiter = loop;
    }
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
    std::chrono::steady_clock::time_point lastCommit()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_lastCommit;
    }
    /* Lines handed to the engine, and those its writer had no room for. */
    long lines() const { return m_lines; }
    quint64 dropped() const { return m_syslog.droppedEntries(); }

private:
    void watchWorker(const LogEntry &entry)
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
            if (m_waiter)
                QMetaObject::invokeMethod(m_waiter, &QEventLoop::quit, Qt::QueuedConnection);
        }
        m_changed.notify_all();
    }

    ZOVA2SyslogLogEngine m_syslog;
    std::atomic<QThread *> m_worker{nullptr};
    std::atomic<long> m_lines{0};
    std::mutex m_lock;
    std::condition_variable m_changed;
    QEventLoop *m_waiter = nullptr;
    long m_commits = 0;
    std::chrono::steady_clock::time_point m_lastCommit;
    bool m_ready = false;
};

/* meterhub as far as a sampling cycle needs it: each GETVALS line is answered at once with the
 * meter's values. Lives in its own thread. */
class ScriptedMeterhub : public QObject
{
public:
    ScriptedMeterhub() : m_server(this)
    {
        for (int meter = 1; meter <= kMeters; ++meter) {
            QString answer = QStringLiteral("CNTRVALS") + kSep + QStringLiteral("MBUS") + kSep +
                             QStringLiteral("SA") + kSep + meterAddress(meter);
            for (int dp = 1; dp <= kDatapoints; ++dp)
                answer +=
                    kSep + QStringLiteral("Energy %1").arg(dp) + kSep + QString::number(meter * 1000 + dp);
            m_answers.insert(meterAddress(meter), answer.toUtf8() + '\n');
        }
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *client = m_server.nextPendingConnection();
            connect(client, &QIODevice::readyRead, client, [this, client] { answer(client); });
        });
    }

    bool listen() { return m_server.listen(QHostAddress::LocalHost, kMeterhubPort); }

private:
    void answer(QTcpSocket *client)
    {
        m_buffer += client->readAll();
        for (int end = m_buffer.indexOf('\n'); end >= 0; end = m_buffer.indexOf('\n')) {
            const QString line = QString::fromUtf8(m_buffer.left(end));
            m_buffer.remove(0, end + 1);
            const QByteArray answer = m_answers.value(line.section(kSep, 4, 4));
            client->write(answer.isEmpty() ? QByteArrayLiteral("ACK\n") : answer);
        }
    }

    QTcpServer m_server;
    QByteArray m_buffer;
    QHash<QString, QByteArray> m_answers;
};

class Bench
{
public:
    Bench()
    {
        ::setenv("ZOVA_ROOT", QFile::encodeName(m_root.path()).constData(), 1);
        QDir().mkpath(file(QStringLiteral("/var/www/html/resources/data")));
        QDir().mkpath(file(QStringLiteral("/var/opt/etc")));
        {
            QSettings settings(file(kIniPath), QSettings::IniFormat);
            settings.setValue(QStringLiteral("Database/data_db_path"), kDataPath);
            settings.setValue(QStringLiteral("Database/load_modbus_templates"), false);
        }
        LocalConfig::load(file(kIniPath));
        m_logReady = m_counter.open() && LogEngineRegistry::registerEngine(&m_counter);
    }

    ~Bench()
    {
        m_controller.reset();
        if (m_worker)
            m_worker->stopThread();
        m_worker.reset();
        if (m_meterhubThread) {
            m_meterhubThread->quit();
            m_meterhubThread->wait();
        }
        LogEngineRegistry::destroy();
    }

    QString file(const QString &devicePath) const { return m_root.path() + devicePath; }
    bool logReady() const { return m_logReady; }
    void setLogMask(int mask) { m_counter.setPriorityMask(mask); }

    bool layOut()
    {
        const std::string measurements =
            "CREATE TABLE Measurements (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "dpid INTEGER, sampletime TEXT, value TEXT, flags TEXT, reason TEXT);";
        if (!sqliteExec(file(kDataPath), measurements) || !sqliteExec(file(kPlainPath), measurements))
            return false;
        std::string counter =
            "CREATE TABLE Counter (znr INTEGER PRIMARY KEY AUTOINCREMENT, id INTEGER, address TEXT, prim "
            "INTEGER, "
            "name TEXT, bus TEXT, devicetype TEXT, baud INTEGER, rank INTEGER DEFAULT 0, use_sec INTEGER "
            "DEFAULT 0, "
            "config TEXT, first_lp_dp INTEGER DEFAULT 0, last_sync TEXT, status INTEGER DEFAULT 1);"
            "CREATE TABLE Counter_Extension (znr INTEGER, s0m_start_value REAL, s0m_start_pulse INTEGER);"
            "CREATE TABLE Datapoints (id INTEGER PRIMARY KEY AUTOINCREMENT, znr INTEGER, dpnr INTEGER, "
            "register "
            "TEXT, name TEXT, factor TEXT, unit TEXT, range INTEGER DEFAULT 0, last TEXT, bacnet_id INTEGER "
            "DEFAULT 0, freeze_id INTEGER DEFAULT 0);"
            "CREATE TABLE Datapoints_extension (id INTEGER PRIMARY KEY, readout TEXT, measuring INTEGER, "
            "prim "
            "INTEGER, u INTEGER, i INTEGER, datatype TEXT, sens_type INTEGER, sens_offset REAL, obis_id "
            "TEXT, app "
            "TEXT, app_args TEXT, config TEXT);"
            "CREATE TABLE ModbusCounterModels (model_id INTEGER PRIMARY KEY AUTOINCREMENT, address INTEGER, "
            "modelname TEXT, template TEXT);BEGIN;";
        const std::string last =
            m_cycleTime.addSecs(-60).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toStdString();
        for (int meter = 1; meter <= kMeters; ++meter) {
            counter += "INSERT INTO Counter (znr,address,prim,bus,devicetype,baud,use_sec) VALUES (" +
                       std::to_string(meter) + ",'" + meterAddress(meter).toStdString() +
                       "',0,'MBUS','0',2400,1);";
            for (int dp = 1; dp <= kDatapoints; ++dp) {
                const std::string id = std::to_string((meter - 1) * kDatapoints + dp);
                counter +=
                    "INSERT INTO Datapoints (id,znr,dpnr,register,name,factor,unit,range,last) VALUES (" +
                    id + "," + std::to_string(meter) + "," + std::to_string(dp) +
                    ",'-1','Energy','0.001','kWh',1,'" + last +
                    "');INSERT INTO Datapoints_extension (id) VALUES (" + id + ");";
            }
        }
        counter += "COMMIT;";
        return sqliteExec(file(kCounterPath), counter) &&
               sqliteExec(file(kDiscoveryPath),
                          "CREATE TABLE Counter (znr INTEGER PRIMARY KEY, address TEXT, prim "
                          "INTEGER, name TEXT, bus TEXT, devicetype TEXT, baud INTEGER, "
                          "first_lp_dp INTEGER, config TEXT);"
                          "CREATE TABLE Datapoints (id INTEGER PRIMARY KEY, znr INTEGER, dpnr "
                          "INTEGER, register TEXT, name TEXT, factor TEXT, unit TEXT, range "
                          "INTEGER);");
    }

    /* The worker, the scripted meterhub and the controller connected to it, past system initialisation. */
    bool start()
    {
        m_worker = std::make_unique<ZOVA2_DB_DATA>(false);
        m_counter.setWorker(m_worker.get());
        m_worker->startThread();
        if (!m_counter.waitReady())
            return false;
        m_meterhubThread = std::make_unique<QThread>();
        m_meterhub = new ScriptedMeterhub;
        m_meterhub->moveToThread(m_meterhubThread.get());
        QObject::connect(m_meterhubThread.get(), &QThread::finished, m_meterhub, &QObject::deleteLater);
        m_meterhubThread->start();
        bool listening = false;
        QMetaObject::invokeMethod(
            m_meterhub, [&] { listening = m_meterhub->listen(); }, Qt::BlockingQueuedConnection);
        if (!listening) {
            std::fprintf(stderr, "port %d is taken: run the benchmark in a network namespace of its own\n",
                         kMeterhubPort);
            return false;
        }
        // The controller concludes the cycle in this thread: the moment the worker takes it over.
        QObject::connect(
            m_worker.get(), &ZOVA2_DB_DATA::sigConcludeMeasurementCycle, m_worker.get(),
            [this] { m_concluded = std::chrono::steady_clock::now(); }, Qt::DirectConnection);
        m_controller = std::make_unique<ZOVA2CountersController>();
        m_controller->setClock([this] { return m_cycleTime; });
        m_controller->setObjects(nullptr, m_worker.get());
        emit m_controller->sigStart();
        QElapsedTimer wait;
        wait.start();
        while (!m_controller->isConnected() && wait.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (!m_controller->isConnected())
            return false;
        m_controller->onSystemInitCompleted();
        return true;
    }

    struct Cycle
    {
        double seconds = 0;
        double concludedSeconds = 0;
        double cpuPerAnswer = 0;
        long logLines = 0;
        long droppedLines = 0;
        double residentMiB = 0;
    };

    /* One tick with every datapoint due, until the worker has committed the cycle. */
    bool runCycle(Cycle *cycle)
    {
        m_cycleTime = m_cycleTime.addSecs(60);
        const long commits = m_counter.commits();
        const long lines = m_counter.lines();
        const quint64 dropped = m_counter.dropped();
        QEventLoop waiting;
        QTimer::singleShot(std::chrono::milliseconds(kWaitLimit), &waiting, &QEventLoop::quit);
        m_counter.setWaiter(&waiting);
        const auto begin = std::chrono::steady_clock::now();
        const double cpu = threadCpuSeconds();
        QMetaObject::invokeMethod(m_controller.get(), "onSamplingTick", Qt::DirectConnection);
        if (m_counter.commits() <= commits)
            waiting.exec();
        m_counter.setWaiter(nullptr);
        cycle->cpuPerAnswer = (threadCpuSeconds() - cpu) / kMeters;
        if (m_counter.commits() <= commits)
            return false;
        cycle->seconds = std::chrono::duration<double>(m_counter.lastCommit() - begin).count();
        cycle->concludedSeconds = std::chrono::duration<double>(m_concluded - begin).count();
        cycle->logLines = m_counter.lines() - lines;
        cycle->droppedLines = long(m_counter.dropped() - dropped);
        cycle->residentMiB = residentMiB();
        return storedRows() == qint64(kRows) * (m_cyclesRun += 1);
    }

    /* The same rows, in one transaction with one prepared statement. */
    double plainSqlite()
    {
        sqlite3 *db = nullptr;
        sqlite3_open(QFile::encodeName(file(kPlainPath)).constData(), &db);
        const std::string time = m_cycleTime.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toStdString();
        const auto begin = std::chrono::steady_clock::now();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO Measurements (dpid,sampletime,value,flags,reason) VALUES (?,?,?,?,?)",
                           -1, &insert, nullptr);
        for (int row = 0; row < kRows; ++row) {
            const std::string dpid = std::to_string(row + 1);
            const std::string value = std::to_string((row / kDatapoints + 1) * 1000 + row % kDatapoints + 1);
            sqlite3_bind_text(insert, 1, dpid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, time.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 3, value.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 4, kFlags, -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 5, "", -1, SQLITE_STATIC);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        sqlite3_close(db);
        return seconds;
    }

private:
    qint64 storedRows() const
    {
        sqlite3 *db = nullptr;
        sqlite3_open_v2(QFile::encodeName(file(kDataPath)).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt *count = nullptr;
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM Measurements", -1, &count, nullptr);
        const qint64 rows = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : -1;
        sqlite3_finalize(count);
        sqlite3_close(db);
        return rows;
    }

    QTemporaryDir m_root;
    WatchingLogEngine m_counter;
    bool m_logReady = false;
    QDateTime m_cycleTime{QDate(2024, 1, 15), QTime(12, 0)};
    std::unique_ptr<ZOVA2_DB_DATA> m_worker;
    std::unique_ptr<QThread> m_meterhubThread;
    ScriptedMeterhub *m_meterhub = nullptr;
    std::unique_ptr<ZOVA2CountersController> m_controller;
    std::chrono::steady_clock::time_point m_concluded;
    int m_cyclesRun = 0;
};

/* kCycles cycles under the log mask, each followed by plain SQLite; prints them and their summary. */
bool runCycles(Bench &bench, const char *logging, int mask)
{
    bench.setLogMask(mask);
    std::vector<double> cycleSeconds;
    std::vector<double> concludedSeconds;
    std::vector<double> plainSeconds;
    std::vector<double> cpuPerAnswer;
    std::vector<double> logLines;
    std::vector<double> droppedLines;
    double resident = 0;
    std::printf("\nlogging %s\n", logging);
    std::printf("%5s | %12s | %14s | %12s | %13s | %9s | %9s | %7s\n", "cycle", "cycle rows/s",
                "plain rows/s", "concluded ms", "CPU us/answer", "log lines", "dropped", "RSS MiB");
    for (int run = 0; run < kCycles; ++run) {
        Bench::Cycle cycle;
        if (!bench.runCycle(&cycle)) {
            std::fprintf(stderr, "cycle %d did not store its rows\n", run + 1);
            return false;
        }
        const double plain = bench.plainSqlite();
        cycleSeconds.push_back(cycle.seconds);
        concludedSeconds.push_back(cycle.concludedSeconds);
        plainSeconds.push_back(plain);
        cpuPerAnswer.push_back(cycle.cpuPerAnswer);
        logLines.push_back(double(cycle.logLines));
        droppedLines.push_back(double(cycle.droppedLines));
        resident = cycle.residentMiB;
        std::printf("%5d | %12.0f | %14.0f | %12.1f | %13.1f | %9ld | %9ld | %7.1f\n", run + 1,
                    kRows / cycle.seconds, kRows / plain, cycle.concludedSeconds * 1e3,
                    cycle.cpuPerAnswer * 1e6, cycle.logLines, cycle.droppedLines, cycle.residentMiB);
    }
    std::printf("%d cycles, logging %s: median (best)\n", kCycles, logging);
    std::printf("  sampling cycle, tick to commit:     %9.0f (%9.0f) rows/s, %7.1f (%7.1f) ms\n",
                kRows / median(cycleSeconds), kRows / minimum(cycleSeconds), median(cycleSeconds) * 1e3,
                minimum(cycleSeconds) * 1e3);
    std::printf("  of which tick to conclusion:                                %7.1f (%7.1f) ms\n",
                median(concludedSeconds) * 1e3, minimum(concludedSeconds) * 1e3);
    std::printf("  plain SQLite, one transaction:      %9.0f (%9.0f) rows/s, %7.1f (%7.1f) ms\n",
                kRows / median(plainSeconds), kRows / minimum(plainSeconds), median(plainSeconds) * 1e3,
                minimum(plainSeconds) * 1e3);
    std::printf("  ratio cycle / plain SQLite:         %9.3f (%9.3f)\n",
                median(plainSeconds) / median(cycleSeconds), minimum(plainSeconds) / minimum(cycleSeconds));
    std::printf("  main-thread CPU per answer:         %9.1f (%9.1f) us\n", median(cpuPerAnswer) * 1e6,
                minimum(cpuPerAnswer) * 1e6);
    std::printf("  log lines per cycle:                %9.0f, of which the syslog writer dropped %.0f\n",
                median(logLines), median(droppedLines));
    std::printf("  resident memory after the last cycle: %.1f MiB\n", resident);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Bench bench;
    if (!bench.logReady() || !bench.layOut() || !bench.start()) {
        std::fprintf(stderr, "the benchmark could not be set up\n");
        return 1;
    }
    std::printf("%d meters x %d datapoints = %d rows per cycle\n", kMeters, kDatapoints, kRows);
    const bool done = runCycles(bench, "as shipped (every debug entry)", kEveryPriority) &&
                      runCycles(bench, "with debug masked (setlogmask)", kWithoutDebug);
    return done ? 0 : 1;
}
