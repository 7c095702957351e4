/*
 * Talks to the simulated I/O hardware inside a running program: sends one command to the control
 * socket of the simulated libqj-io-api and prints its answer.
 *
 *   qj_io_sim_ctl [--root DIR] COMMAND WORD...
 *
 * DIR is the device root the program runs in (default: $ZOVA_ROOT); the socket is
 * DIR/var/run/qj-io-api.sock. The words are joined by blanks into one command line, for example
 * "set di 0 2 1" (digital input 2 of the base unit on), "get do 0 9" (bit 9 of the base unit's DO
 * word: transistor output 1), "set hand 0 0 1" and "set handvalue 0 0 1" (relay 1 in manual mode,
 * switched on by hand), "plug 3 TQ-DI8", "error 3 1", "driver stop", "calls zova_IoTransaction";
 * the command language is listed in platform/qj_io_sim.h.
 *
 * Exit code 0 when the answer is not an error ("err ..."), 1 when it is or no answer came within
 * 5 s, 2 for a usage error.
 */

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kAnswerTimeoutMs = 5000;
constexpr size_t kMaxAnswer = 256;

int connectTo(const std::string &path)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        fprintf(stderr, "socket path too long: %s\n", path.c_str());
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        fprintf(stderr, "cannot connect to %s: %s\n", path.c_str(), strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

/* Reads up to the first line end; false when none comes in time or the answer is overlong. */
bool readAnswer(int fd, std::string *answer)
{
    char chunk[kMaxAnswer];
    while (answer->find('\n') == std::string::npos) {
        pollfd watch = {fd, POLLIN, 0};
        if (poll(&watch, 1, kAnswerTimeoutMs) <= 0)
            return false;
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0 || answer->size() + size_t(n) > kMaxAnswer)
            return false;
        answer->append(chunk, size_t(n));
    }
    answer->erase(answer->find('\n'));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int first = 1;
    const char *root = getenv("ZOVA_ROOT");
    if (argc > 2 && strcmp(argv[1], "--root") == 0) {
        root = argv[2];
        first = 3;
    }
    if (!root || !*root || first >= argc) {
        fprintf(stderr, "usage: %s [--root DIR] COMMAND WORD...   (DIR defaults to $ZOVA_ROOT)\n", argv[0]);
        return 2;
    }
    std::string line;
    for (int i = first; i < argc; ++i)
        line += std::string(i > first ? " " : "") + argv[i];
    line += '\n';
    const int fd = connectTo(std::string(root) + "/var/run/qj-io-api.sock");
    if (fd < 0)
        return 1;
    std::string answer;
    const bool sent = send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size());
    const bool answered = sent && readAnswer(fd, &answer);
    close(fd);
    if (!answered) {
        fprintf(stderr, "no answer from the simulated I/O\n");
        return 1;
    }
    printf("%s\n", answer.c_str());
    return answer.compare(0, 4, "err ") == 0 ? 1 : 0;
}
