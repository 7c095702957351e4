#ifndef BENCHMARK_PROGRAMS_H
#define BENCHMARK_PROGRAMS_H

/*
 * What the benchmarks that run meterhub and its peers as child processes share: a temporary device
 * root's folders and files, children with their output in a pipe, and meterhub's client port with
 * bounded waits.
 */

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

constexpr int kMeterhubPort = 15010;

inline std::string folderOf(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

inline std::string ownFolder()
{
    char path[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? folderOf(std::string(path, static_cast<size_t>(length))) : ".";
}

inline int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path);
}

inline void makeFolders(const std::string &path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

inline bool writeFile(const std::string &path, const std::string &content)
{
    makeFolders(folderOf(path));
    std::ofstream out(path);
    out << content;
    return static_cast<bool>(out);
}

/* Reads up to and including the next line end within timeoutMs; "" on a time-out or a closed peer. */
inline std::string readLine(int fd, int timeoutMs)
{
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        struct pollfd readable
        {
            fd, POLLIN, 0
        };
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0)
            return "";
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_PEEK);
        if (n <= 0)
            return "";
        const char *end = static_cast<const char *>(memchr(buffer, '\n', static_cast<size_t>(n)));
        const size_t take = end ? static_cast<size_t>(end - buffer + 1) : static_cast<size_t>(n);
        if (recv(fd, buffer, take, 0) != static_cast<ssize_t>(take))
            return "";
        line.append(buffer, take);
        if (end)
            return line;
    }
}

/* The first line a child writes to its pipe, read byte by byte so that nothing behind it is taken. */
inline std::string readPipeLine(int fd, int timeoutMs)
{
    std::string line;
    struct pollfd readable
    {
        fd, POLLIN, 0
    };
    char c = 0;
    while (c != '\n' && poll(&readable, 1, timeoutMs) > 0 && read(fd, &c, 1) == 1)
        line.push_back(c);
    return line;
}

inline bool sendLine(int fd, const std::string &line)
{
    return send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

inline int connectLoopback(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address
    {
    };
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

/* A child process; its standard output goes to a pipe (out) or to /dev/null. */
inline pid_t startProgram(const std::vector<std::string> &arguments, int *out)
{
    int fds[2] = {-1, -1};
    if (out && pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        const int target = out ? fds[1] : open("/dev/null", O_WRONLY);
        dup2(target, STDOUT_FILENO);
        std::vector<char *> argv;
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (out) {
        close(fds[1]);
        *out = fds[0];
    }
    return pid;
}

inline void stopProgram(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

/* A connection that meterhub serves (the slot may still be taken right after the start), waiting
 * at most waitMs; -1 when there is none. */
inline int servedClient(int waitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = connectLoopback(kMeterhubPort);
        if (fd >= 0 && sendLine(fd, "FOO\n") && readLine(fd, 1000) == "NACK\n")
            return fd;
        if (fd >= 0)
            close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

} // namespace bench

#endif // BENCHMARK_PROGRAMS_H
