#ifndef MH_TEST_SUPPORT_H
#define MH_TEST_SUPPORT_H

/*
 * Helpers of the meterhub tests, free of Qt so that they run under ThreadSanitizer: a temporary
 * device root (ZOVA_ROOT), loopback sockets with bounded waits, and starting the program.
 */

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mhtest {

/* A temporary device root: ZOVA_ROOT points at it while the object lives. */
class TempRoot
{
public:
    TempRoot()
    {
        char pattern[] = "/tmp/meterhub-test-XXXXXX";
        m_path = mkdtemp(pattern);
        setenv("ZOVA_ROOT", m_path.c_str(), 1);
    }
    ~TempRoot()
    {
        unsetenv("ZOVA_ROOT");
        nftw(m_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    const std::string &path() const { return m_path; }
    /* The host path of a device path. */
    std::string file(const std::string &devicePath) const { return m_path + devicePath; }

    void mkdirs(const std::string &devicePath) const
    {
        std::string host = file(devicePath);
        for (size_t slash = m_path.size() + 1; slash != std::string::npos; slash = host.find('/', slash + 1))
            mkdir(host.substr(0, slash).c_str(), 0755);
        mkdir(host.c_str(), 0755);
    }

    bool write(const std::string &devicePath, const std::string &content) const
    {
        mkdirs(devicePath.substr(0, devicePath.rfind('/')));
        FILE *out = fopen(file(devicePath).c_str(), "w");
        if (!out)
            return false;
        fwrite(content.data(), 1, content.size(), out);
        return fclose(out) == 0;
    }

    std::string read(const std::string &devicePath) const
    {
        std::string content;
        FILE *in = fopen(file(devicePath).c_str(), "r");
        if (!in)
            return content;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, in)) > 0;)
            content.append(buffer, n);
        fclose(in);
        return content;
    }

private:
    static int removeEntry(const char *path, const struct stat *, int, struct FTW *)
    {
        return ::remove(path);
    }

    std::string m_path;
};

/* Protocol texts in tests are written with "^" standing for the field separator "®". */
inline std::string wire(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += c == '^' ? std::string("\xC2\xAE") : std::string(1, c);
    return out;
}

/* The answer as the tests write it: "®" shown as "^", without its line end. */
inline std::string plain(std::string text)
{
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    for (size_t at = text.find("\xC2\xAE"); at != std::string::npos; at = text.find("\xC2\xAE", at))
        text.replace(at, 2, "^");
    return text;
}

/* Polls a condition every 5 ms for at most timeoutMs; true when it came true. */
template <typename Condition>
bool waitFor(Condition condition, int timeoutMs = 20000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/* Reads up to and including the next line end, waiting at most timeoutMs in all. Returns the line
 * with its "\n", what came before the peer closed, or "" on a time-out. */
inline std::string readLine(int fd, int timeoutMs = 5000)
{
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (line.empty() || line.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        struct pollfd readable
        {
            fd, POLLIN, 0
        };
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0)
            return line;
        char c;
        if (recv(fd, &c, 1, 0) != 1)
            return line;
        line.push_back(c);
    }
    return line;
}

/* True when the peer has closed the connection within timeoutMs (no data before the end). */
inline bool peerClosed(int fd, int timeoutMs = 5000)
{
    struct pollfd readable
    {
        fd, POLLIN, 0
    };
    if (poll(&readable, 1, timeoutMs) <= 0)
        return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

inline bool sendAll(int fd, const std::string &data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

/* Reads what the descriptor (a peer's output pipe) holds, waiting up to timeoutMs for the first
 * byte, and moves every complete line of pending into lines (without its "\n"). */
inline void readPipeLines(int fd, std::string *pending, std::vector<std::string> *lines, int timeoutMs)
{
    struct pollfd readable
    {
        fd, POLLIN, 0
    };
    while (fd >= 0 && poll(&readable, 1, timeoutMs) > 0) {
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        pending->append(buffer, static_cast<size_t>(n));
        timeoutMs = 0;
    }
    for (size_t end; (end = pending->find('\n')) != std::string::npos; pending->erase(0, end + 1))
        lines->push_back(pending->substr(0, end));
}

/* A connection to 127.0.0.1:port, retried until timeoutMs; -1 when none could be made. */
inline int connectLoopback(int port, int timeoutMs = 5000)
{
    int fd = -1;
    waitFor(
        [&] {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in address
            {
            };
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0)
                return true;
            close(fd);
            fd = -1;
            return false;
        },
        timeoutMs);
    return fd;
}

/* A started program with its standard output in a file. */
class Program
{
public:
    Program(const std::string &path, const std::string &outputFile)
    {
        m_pid = fork();
        if (m_pid == 0) {
            const int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Program()
    {
        if (m_pid > 0 && m_exitCode == kRunning) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    pid_t pid() const { return m_pid; }

    /* The exit code once the program has ended within timeoutMs, else -1. */
    int waitExit(int timeoutMs = 10000)
    {
        waitFor(
            [&] {
                int status = 0;
                if (waitpid(m_pid, &status, WNOHANG) != m_pid)
                    return false;
                m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            timeoutMs);
        return m_exitCode == kRunning ? -1 : m_exitCode;
    }

private:
    static constexpr int kRunning = -1000;
    pid_t m_pid = -1;
    int m_exitCode = kRunning;
};

} // namespace mhtest

#endif // MH_TEST_SUPPORT_H
