/*
 * Lines per second through the GUI I/O front end: a client writes lines to it over a real loopback
 * socket, the front end cuts them into messages, logs them through the syslog engine and relays
 * each one to the main thread, as the running program does for the I/O controller. Beside it, in
 * the same run and with the same bytes, a plain socket reader that only counts line ends. Both as
 * the program runs by default (every debug entry written) and with syslog's priority mask keeping
 * debug entries out, for empty lines and for typical I/O commands.
 * Everything runs in a temporary device root; nothing is checked, figures are printed.
 */
#include "core/localconfig.h"
#include "core/logengineregistry.h"
#include "core/zova2syslogengine.h"
#include "net/zova2guiiothread.h"

#include "benchmark_statistics.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace {

const QString kIniPath = QStringLiteral("/var/opt/etc/zova2server.ini");
constexpr int kLinesPerIteration = 10000;
constexpr int kRepetitions = 5;
constexpr int kWaitLimitMs = 120000;
const int kEveryPriority = setlogmask(0);
const int kWithoutDebug = LOG_UPTO(LOG_INFO);

/* What the web interface's I/O processes send on 15000, one after the other. */
const char *const kCommands[] = {
    "get®config®di®all",     "get®modbus®config®0", "put®config®do®03_0®value®1",
    "get®system®config®all", "get®modules",         "put®config®ai®01_2®sensor®4",
};

enum class Lines { Empty, Commands };

QByteArray payload(Lines kind)
{
    QByteArray bytes;
    for (int i = 0; i < kLinesPerIteration; ++i) {
        if (kind == Lines::Commands)
            bytes += kCommands[i % (sizeof kCommands / sizeof kCommands[0])];
        bytes += '\n';
    }
    return bytes;
}

/* Writes the bytes to 127.0.0.1:port from its own thread, as a separate client process would. */
class Sender
{
public:
    explicit Sender(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~Sender()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    bool isConnected() const { return m_fd >= 0; }

    std::thread send(const QByteArray &bytes) const
    {
        return std::thread([fd = m_fd, bytes] {
            for (int sent = 0; sent < bytes.size();) {
                const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), 0);
                if (n <= 0)
                    return;
                sent += int(n);
            }
        });
    }

private:
    int m_fd = -1;
};

/* The stand-in for the I/O controller: counts the relayed lines in the main thread. */
class LineCounter : public QObject
{
public:
    void onGuiCommand()
    {
        if (++m_lines >= m_target)
            m_loop.quit();
    }
    long lines() const { return m_lines; }

    /* Runs the main thread's event loop until count lines have arrived in all. */
    bool waitFor(long count)
    {
        m_target = count;
        if (m_lines < count) {
            QTimer::singleShot(kWaitLimitMs, &m_loop, &QEventLoop::quit);
            m_loop.exec();
        }
        return m_lines >= count;
    }

private:
    QEventLoop m_loop;
    long m_lines = 0;
    long m_target = 0;
};

/* The baseline: one socket read in its own thread, counting line ends and nothing else. */
class PlainReader : public QThread
{
public:
    PlainReader() { start(); }
    ~PlainReader() override
    {
        quit();
        wait();
    }

    quint16 port()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [&] { return m_port != 0; });
        return m_port;
    }

    bool waitFor(long count)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(kWaitLimitMs),
                                  [&] { return m_lines >= count; });
    }

protected:
    void run() override
    {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [&] {
            QTcpSocket *socket = server.nextPendingConnection();
            QObject::connect(socket, &QIODevice::readyRead, [this, socket] { count(socket->readAll()); });
        });
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_port = server.serverPort();
        }
        m_changed.notify_all();
        exec();
    }

private:
    void count(const QByteArray &bytes)
    {
        const long ends = long(std::count(bytes.cbegin(), bytes.cend(), '\n'));
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_lines += ends;
        }
        m_changed.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    quint16 m_port = 0;
    long m_lines = 0;
};

/* The device root, the registered syslog engine and the running front end, shared by all cases. */
class Environment
{
public:
    static Environment &get()
    {
        static Environment environment;
        return environment;
    }

    /* Sets syslog's priority mask, which the engine asks before an entry is built. */
    bool useLogMask(int mask)
    {
        m_engine->setPriorityMask(mask);
        return m_registered;
    }

    quint16 frontEndPort() const { return m_frontEnd->listeningPort(); }
    LineCounter &counter() { return m_counter; }

    void stop()
    {
        m_frontEnd.reset();
        LogEngineRegistry::destroy();
        m_engine.reset();
    }

private:
    Environment()
    {
        ::setenv("ZOVA_ROOT", QFile::encodeName(m_root.path()).constData(), 1);
        LocalConfig::load(m_root.path() + kIniPath);
        m_engine = std::make_unique<ZOVA2SyslogLogEngine>();
        m_registered = m_engine->open() && LogEngineRegistry::registerEngine(m_engine.get());
        m_frontEnd = std::make_unique<ZOVA2GuiIOThread>();
        m_frontEnd->setListenPort(0);
        QObject::connect(m_frontEnd.get(), &ZOVA2GuiIOThread::sigNewGuiCommand, &m_counter,
                         &LineCounter::onGuiCommand);
        m_frontEnd->startThread();
        QDeadlineTimer deadline(kWaitLimitMs);
        while (m_frontEnd->listeningPort() == 0 && !deadline.hasExpired())
            QThread::msleep(1);
    }

    QTemporaryDir m_root;
    std::unique_ptr<ZOVA2SyslogLogEngine> m_engine;
    bool m_registered = false;
    LineCounter m_counter;
    std::unique_ptr<ZOVA2GuiIOThread> m_frontEnd;
};

void frontEnd(benchmark::State &state, Lines kind, int mask)
{
    Environment &env = Environment::get();
    if (!env.useLogMask(mask) || env.frontEndPort() == 0) {
        state.SkipWithError("front end not ready");
        return;
    }
    const QByteArray bytes = payload(kind);
    const Sender sender(env.frontEndPort());
    if (!sender.isConnected()) {
        state.SkipWithError("no connection to the front end");
        return;
    }
    for (auto _ : state) {
        const long target = env.counter().lines() + kLinesPerIteration;
        std::thread writer = sender.send(bytes);
        const bool complete = env.counter().waitFor(target);
        writer.join();
        if (!complete) {
            state.SkipWithError("lines not relayed in time");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kLinesPerIteration);
}

void plainReader(benchmark::State &state, Lines kind)
{
    const QByteArray bytes = payload(kind);
    PlainReader reader;
    const Sender sender(reader.port());
    long target = 0;
    for (auto _ : state) {
        target += kLinesPerIteration;
        std::thread writer = sender.send(bytes);
        const bool complete = reader.waitFor(target);
        writer.join();
        if (!complete) {
            state.SkipWithError("lines not read in time");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kLinesPerIteration);
}

/*
 * Console output plus, at the end, the front end's lines per second against the plain reader's,
 * from the minimum and the median time of the repetitions.
 */
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &reports) override
    {
        ConsoleReporter::ReportRuns(reports);
        for (const Run &run : reports) {
            if (run.run_type == Run::RT_Aggregate && run.GetAdjustedRealTime() > 0)
                m_rates[run.run_name.function_name + "/" + run.aggregate_name] =
                    kLinesPerIteration * 1000.0 / run.GetAdjustedRealTime();
        }
    }

    void printRatios() const
    {
        std::printf("\nlines per second: front end (a), plain socket reader (b), ratio a/b\n");
        for (const char *kind : {"empty", "commands"}) {
            for (const char *level : {"default", "debug_masked"}) {
                for (const char *statistic : {"min", "median"}) {
                    const double a = rate(std::string("front_end/") + kind + "/" + level, statistic);
                    const double b = rate(std::string("plain_reader/") + kind, statistic);
                    if (a <= 0 || b <= 0)
                        continue;
                    std::printf("%-8s %-13s %-6s time: a %9.0f  b %11.0f  a/b %.5f\n", kind, level, statistic,
                                a, b, a / b);
                }
            }
        }
    }

private:
    double rate(const std::string &name, const std::string &statistic) const
    {
        const auto found = m_rates.find(name + "/" + statistic);
        return found == m_rates.end() ? 0 : found->second;
    }

    std::map<std::string, double> m_rates;
};

void registerCase(const std::string &name, const std::function<void(benchmark::State &)> &run)
{
    benchmark::RegisterBenchmark(name.c_str(), run)
        ->UseRealTime()
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(kRepetitions)
        ->ComputeStatistics("min", minimum)
        ->ReportAggregatesOnly(true);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const std::pair<const char *, Lines> kinds[] = {{"empty", Lines::Empty}, {"commands", Lines::Commands}};
    for (const auto &kind : kinds) {
        const Lines lines = kind.second;
        registerCase(std::string("plain_reader/") + kind.first,
                     [lines](benchmark::State &state) { plainReader(state, lines); });
        registerCase(std::string("front_end/") + kind.first + "/default",
                     [lines](benchmark::State &state) { frontEnd(state, lines, kEveryPriority); });
        registerCase(std::string("front_end/") + kind.first + "/debug_masked",
                     [lines](benchmark::State &state) { frontEnd(state, lines, kWithoutDebug); });
    }

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    Environment::get().stop();
    benchmark::Shutdown();
    return 0;
}
