#include "spawnandwait.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {
// The wait polls for the child's end, from 1 ms doubling up to this pause: a lookup ends within
// a few milliseconds, a hanging program costs no more than 20 wake-ups a second.
constexpr int kLongestPauseMs = 50;

/*
 * The child's standard channels on the null device (standard output on outputFd when it is given),
 * its signal mask empty and every handler the default.
 */
class SpawnSetup
{
public:
    explicit SpawnSetup(int outputFd = -1)
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (outputFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup()
    {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

/* Kills the child and reaps it. */
void killAndReap(pid_t pid)
{
    int status = 0;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

/* Reaps the child when it has ended: 1 for a normal end with code 0, 0 for any other end, -1 while it runs.
 */
int reapIfEnded(pid_t pid)
{
    int status = 0;
    pid_t ended = 0;
    do {
        ended = ::waitpid(pid, &status, WNOHANG);
    } while (ended < 0 && errno == EINTR);
    if (ended == pid)
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
    return ended < 0 ? 0 : -1;
}

/* Waits for the child; kills and reaps it at the deadline. True for a normal end with code 0. */
bool waitForExit(pid_t pid, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    int pauseMs = 1;
    for (;;) {
        const int result = reapIfEnded(pid);
        if (result >= 0)
            return result == 1;
        if (deadline.hasExpired()) {
            killAndReap(pid);
            return false;
        }
        QThread::msleep(ulong(std::min<qint64>(pauseMs, std::max<qint64>(1, deadline.remainingTime()))));
        pauseMs = std::min(pauseMs * 2, kLongestPauseMs);
    }
}

/* Reads what the non-blocking pipe holds now; false once it has reached its end or failed. */
bool drainPipe(int fd, QByteArray *output)
{
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            const int room = kMaxCapturedOutput - output->size();
            output->append(chunk, int(std::min<ssize_t>(n, std::max(room, 0))));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno == EAGAIN;
    }
}

/*
 * As waitForExit, reading the child's standard output meanwhile. The pipe is watched until its end;
 * a grandchild that keeps it open does not delay the result once the child itself has ended.
 */
bool waitCapturing(pid_t pid, int fd, int timeoutMs, QByteArray *output)
{
    const QDeadlineTimer deadline(timeoutMs);
    bool pipeOpen = true;
    for (;;) {
        const int result = reapIfEnded(pid);
        if (result >= 0) {
            if (pipeOpen)
                drainPipe(fd, output);
            return result == 1;
        }
        if (deadline.hasExpired()) {
            killAndReap(pid);
            if (pipeOpen)
                drainPipe(fd, output);
            return false;
        }
        // A closed pipe is left out of the poll (negative descriptor), which then only sleeps.
        pollfd watch = {pipeOpen ? fd : -1, POLLIN, 0};
        const qint64 pauseMs =
            std::min<qint64>(kLongestPauseMs, std::max<qint64>(1, deadline.remainingTime()));
        if (::poll(&watch, 1, int(pauseMs)) > 0 && pipeOpen)
            pipeOpen = drainPipe(fd, output);
    }
}

/* The argument vector of the program and its arguments; texts holds the bytes it points into. */
std::vector<char *> argumentVector(const QString &program, const QStringList &arguments,
                                   std::vector<QByteArray> &texts)
{
    texts.push_back(QFile::encodeName(program));
    for (const QString &argument : arguments)
        texts.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    return argv;
}
} // namespace

bool spawnAndWait(const QString &program, const QStringList &arguments, int timeoutMs)
{
    std::vector<QByteArray> texts;
    std::vector<char *> argv = argumentVector(program, arguments, texts);
    SpawnSetup setup;
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ) != 0)
        return false;
    return waitForExit(pid, timeoutMs);
}

bool spawnAndWait(const QString &program, const QStringList &arguments, int timeoutMs, QByteArray *output)
{
    output->clear();
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    std::vector<QByteArray> texts;
    std::vector<char *> argv = argumentVector(program, arguments, texts);
    pid_t pid = 0;
    int spawned = 0;
    {
        SpawnSetup setup(fds[1]);
        spawned = ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
    }
    ::close(fds[1]);
    bool succeeded = false;
    if (spawned == 0 && ::fcntl(fds[0], F_SETFL, O_NONBLOCK) == 0)
        succeeded = waitCapturing(pid, fds[0], timeoutMs, output);
    else if (spawned == 0)
        succeeded = waitForExit(pid, timeoutMs);
    ::close(fds[0]);
    return succeeded;
}
