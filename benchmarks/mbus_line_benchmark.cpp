/*
 * meterhub on a paced M-Bus line: the time a command takes against the time the line itself needs.
 * The demo's meters (tools/mbus-demo-meters.conf) answer on the meter simulator's terminal, paced as
 * a 2400 Bd line; meterhub reads the heat meter that answers with two telegrams (GETVALS of address
 * 5) and searches the demo's range by primary address (5 to 7, where two meters answer at once).
 *
 * For each run the simulator's time stamps give the line time: every byte of every request and
 * answer at 11 bits a byte, and the meters' reply delays. The waits that the documents prescribe
 * come on top of it: the 10 ms the serial line settles before each telegram, the time-outs of
 * answers that do not come or cannot be used, the search's 250 ms after an unusable answer, the
 * pause between the telegrams of a reading, the 100 us after each search step and COUNTER line.
 * What is left of the command's time is meterhub's own share. Printed per command: the command's
 * time, the line time, the prescribed waits and meterhub's share, min and median of the runs, and
 * the share as a part of the line time.
 *
 * meterhub listens on its fixed port 15010: run the benchmark where that port is free (for example
 * in a network namespace of its own). Everything else runs in a temporary device root.
 */
#include "benchmark_programs.h"
#include "benchmark_statistics.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bench;

constexpr int kStartWaitMs = 10000;
constexpr int kAnswerWaitMs = 60000;
constexpr int kBaud = 2400;
constexpr int kRuns = 7;
constexpr double kSettleMs = 10;
constexpr double kSearchRetryPauseMs = 250;
constexpr double kSearchStepPauseMs = 0.1;
const std::string kSeparator = "\xC2\xAE";

double byteMs()
{
    return 11 * 1000.0 / kBaud;
}

/* The answer time-out of the documents for a telegram of the given length at kBaud. */
double timeoutMs(int bytes)
{
    return bytes * 46 / 10 + 687;
}

/* One telegram of the master and what the line carried back, by the simulator's clock. */
struct Exchange
{
    std::vector<int> request;
    double receivedMs = 0;
    std::vector<int> answer;
    double answerEndMs = 0;
};

std::vector<int> hexBytes(const std::string &text)
{
    std::vector<int> bytes;
    for (size_t at = 0; at + 1 < text.size(); at += 3)
        bytes.push_back(std::stoi(text.substr(at, 2), nullptr, 16));
    return bytes;
}

/* "request pty HEX at=US" and "answer pty HEX at=US" into exchanges. */
std::vector<Exchange> exchanges(const std::vector<std::string> &lines)
{
    std::vector<Exchange> found;
    for (const std::string &line : lines) {
        const size_t at = line.rfind(" at=");
        const bool request = line.rfind("request pty ", 0) == 0;
        if (at == std::string::npos || (!request && line.rfind("answer pty ", 0) != 0))
            continue;
        const size_t start = request ? 12 : 11;
        const std::vector<int> bytes = hexBytes(line.substr(start, at - start));
        const double ms = std::stoll(line.substr(at + 4)) / 1000.0;
        if (request) {
            found.push_back(Exchange{bytes, ms, {}, 0});
        } else if (!found.empty()) {
            found.back().answer = bytes;
            found.back().answerEndMs = ms;
        }
    }
    return found;
}

bool asksForData(const Exchange &e)
{
    return e.request.size() == 5 && e.request[0] == 0x10 && (e.request[1] & 0x4F) == 0x4B;
}

/* The reception ends with the answer itself: a lone E5, or a long frame whose end byte is there. */
bool endsWithTheAnswer(const Exchange &e)
{
    if (!asksForData(e))
        return e.answer.size() == 1 && e.answer[0] == 0xE5;
    const std::vector<int> &a = e.answer;
    for (size_t i = 0; i + 3 < a.size(); ++i) {
        if (a[i] == 0x68 && a[i + 3] == 0x68 && a[i + 1] == a[i + 2])
            return a.size() > i + static_cast<size_t>(a[i + 1]) + 5;
    }
    return false;
}

bool validTelegram(const Exchange &e)
{
    const std::vector<int> &a = e.answer;
    if (a.size() < 6 || a[0] != 0x68 || a[1] != a[2] || a.size() != static_cast<size_t>(a[1]) + 6)
        return false;
    int sum = 0;
    for (size_t i = 4; i + 2 < a.size(); ++i)
        sum += a[i];
    return (sum & 0xFF) == a[a.size() - 2] && a.back() == 0x16;
}

struct Figures
{
    double commandMs = 0;
    double lineMs = 0;
    double prescribedMs = 0;
};

/* The line time and the prescribed waits of a command's exchanges. */
void account(const std::vector<Exchange> &all, bool search, int counterLines, Figures *figures)
{
    for (size_t i = 0; i < all.size(); ++i) {
        const Exchange &e = all[i];
        const bool answered = !e.answer.empty();
        const double line = answered ? e.answerEndMs - e.receivedMs : e.request.size() * byteMs();
        const bool data = asksForData(e);
        const double timeout = timeoutMs(static_cast<int>(e.request.size()) + (data ? 261 : 1));
        double receptionEnd = e.receivedMs + line;
        if (!answered)
            receptionEnd = e.receivedMs + timeout;
        else if (!endsWithTheAnswer(e))
            /* A data wait restarts with every chunk; a short answer ends after one quiet pass. */
            receptionEnd = e.answerEndMs + (data ? timeout : std::min(timeout, 1000.0));
        double prescribed = receptionEnd - (e.receivedMs + line) + kSettleMs;
        if (search && data && !validTelegram(e))
            prescribed += kSearchRetryPauseMs;
        /* The next telegram of a reading: REQ_UD2 to the same meter with the frame count bit
         * toggled. */
        const Exchange *next = i + 1 < all.size() ? &all[i + 1] : nullptr;
        if (!search && data && validTelegram(e) && next && asksForData(*next) &&
            next->request[2] == e.request[2] && next->request[1] != e.request[1])
            prescribed += 33000.0 / kBaud + 50;
        figures->lineMs += line;
        figures->prescribedMs += prescribed;
    }
    if (search)
        figures->prescribedMs += kSearchStepPauseMs * (counterLines + 3);
}

/* The demo's meters on the simulator's terminal and meterhub reading them, in a temporary root. */
class Environment
{
public:
    Environment()
    {
        char pattern[] = "/tmp/mbus-line-benchmark-XXXXXX";
        m_root = mkdtemp(pattern) ? pattern : "";
        if (m_root.empty())
            return;
        setenv("ZOVA_ROOT", m_root.c_str(), 1);
        const std::string bin = ownFolder();
        makeFolders(m_root + "/dev");
        makeFolders(m_root + "/var/opt/log");
        int out = -1;
        m_simulator = startProgram({bin + "/mbus_meter_simulator", "--times", "--data",
                                    std::string(ZOVA_SOURCE_DIR) + "/tests/data/mbus-frames", "--config",
                                    std::string(ZOVA_SOURCE_DIR) + "/tools/mbus-demo-meters.conf", "--link",
                                    m_root + "/dev/ttymxc5"},
                                   &out);
        if (readPipeLine(out, kStartWaitMs).rfind("pty ", 0) != 0) {
            close(out);
            return;
        }
        m_reader = std::thread([this, out] { collect(out); });
        if (!writeFile(m_root + "/var/opt/etc/counter.conf", "bus_0=/dev/ttymxc5\n"))
            return;
        m_meterhub = startProgram({bin + "/meterhub"}, nullptr);
        m_client = servedClient(kStartWaitMs);
    }
    ~Environment()
    {
        if (m_client >= 0)
            close(m_client);
        stopProgram(m_meterhub);
        stopProgram(m_simulator);
        if (m_reader.joinable())
            m_reader.join();
        if (!m_root.empty())
            nftw(m_root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }

    bool ready() const { return m_client >= 0; }

    /* Runs the command: its time, the lines the simulator printed meanwhile and the answer lines. */
    double run(const std::string &command, std::vector<std::string> *printed,
               std::vector<std::string> *answers)
    {
        const size_t first = lineCount();
        const auto start = std::chrono::steady_clock::now();
        if (!sendLine(m_client, command + "\n"))
            return -1;
        for (;;) {
            const std::string answer = readLine(m_client, kAnswerWaitMs);
            if (answer.empty())
                return -1;
            answers->push_back(answer);
            if (answer.rfind("SEARCH" + kSeparator + "PROGRESS", 0) != 0 &&
                answer.rfind("SEARCH" + kSeparator + "START", 0) != 0 &&
                answer.rfind("COUNTER" + kSeparator, 0) != 0)
                break;
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        /* The simulator prints a request before it answers: every line is there once the reader
         * has caught up with the pipe. */
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard<std::mutex> lock(m_mutex);
        printed->assign(m_lines.begin() + static_cast<long>(first), m_lines.end());
        return ms;
    }

private:
    void collect(int out)
    {
        std::string pending;
        char buffer[4096];
        for (ssize_t n; (n = read(out, buffer, sizeof buffer)) > 0;) {
            pending.append(buffer, static_cast<size_t>(n));
            std::lock_guard<std::mutex> lock(m_mutex);
            for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
                m_lines.push_back(pending.substr(0, end));
        }
        close(out);
    }

    size_t lineCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines.size();
    }

    std::string m_root;
    pid_t m_simulator = -1;
    pid_t m_meterhub = -1;
    int m_client = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

void measure(Environment *env, const char *name, const std::string &command, bool search)
{
    std::vector<double> commandMs, lineMs, prescribedMs, ownMs, ratio;
    for (int run = 0; run < kRuns; ++run) {
        std::vector<std::string> printed, answers;
        Figures figures;
        figures.commandMs = env->run(command, &printed, &answers);
        if (figures.commandMs < 0) {
            std::printf("%s: no answer\n", name);
            return;
        }
        int counters = 0;
        for (const std::string &answer : answers)
            counters += answer.rfind("COUNTER" + kSeparator, 0) == 0 ? 1 : 0;
        account(exchanges(printed), search, counters, &figures);
        const double own = figures.commandMs - figures.lineMs - figures.prescribedMs;
        commandMs.push_back(figures.commandMs);
        lineMs.push_back(figures.lineMs);
        prescribedMs.push_back(figures.prescribedMs);
        ownMs.push_back(own);
        ratio.push_back(own / figures.lineMs);
    }
    std::printf("\n%s, %d runs (ms): command, line time, prescribed waits, meterhub's own share; share of "
                "the line time\n",
                name, kRuns);
    std::printf("min:    %8.1f  %8.1f  %8.1f  %8.1f  %6.2f %%\n", minimum(commandMs), minimum(lineMs),
                minimum(prescribedMs), minimum(ownMs), 100 * minimum(ratio));
    std::printf("median: %8.1f  %8.1f  %8.1f  %8.1f  %6.2f %%\n", median(commandMs), median(lineMs),
                median(prescribedMs), median(ownMs), 100 * median(ratio));
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    Environment env;
    if (!env.ready()) {
        std::printf("meterhub or the meter simulator did not start (is port 15010 free?)\n");
        return 1;
    }
    measure(&env, "GETVALS of the heat meter with two telegrams (address 5)",
            "GETVALS" + kSeparator + "MBUS" + kSeparator + "2400" + kSeparator + "PA" + kSeparator + "5",
            false);
    measure(&env, "search by primary address 5 to 7",
            "SEARCH" + kSeparator + "MBUS" + kSeparator + "2400" + kSeparator + "PA" + kSeparator + "5-7",
            true);
    return 0;
}
