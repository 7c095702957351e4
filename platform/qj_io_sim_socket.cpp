/*
 * Out-of-process control of the simulator: the layout file, the state file and the control socket
 * under the device root. The socket is served by one detached thread, one connection at a time:
 * every line a client sends (at most 256 bytes) is run by qjiosim::execute and answered with one
 * line. A client that sends nothing for 5 s is dropped, so a stuck client cannot block the next
 * one for long.
 */

#include "qj_io_sim.h"
#include "qj_io_sim_p.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qjiosim {

namespace {

const char kLayoutFile[] = "/etc/qj-io-api/device.layout";
const char kSocketFolder[] = "/var/run";
const char kSocketFile[] = "/var/run/qj-io-api.sock";
const char kStateFile[] = "/var/run/qj-io-api.state";
constexpr size_t kMaxLine = 256;
constexpr int kIdleTimeoutMs = 5000;

/* The layout file; a missing file leaves the defaults, a bad line is reported and skipped. */
void readLayoutFile(const std::string &path, Layout *layout)
{
    FILE *in = fopen(path.c_str(), "r");
    if (!in)
        return;
    char line[kMaxLine];
    for (int number = 1; fgets(line, sizeof line, in); ++number) {
        std::string text(line);
        text = text.substr(0, text.find('#'));
        if (text.find_first_not_of(" \t\r\n") == std::string::npos)
            continue;
        if (!parseLayoutLine(text, layout))
            fprintf(stderr, "qj-io-api: %s:%d: bad line\n", path.c_str(), number);
    }
    fclose(in);
}

/* Makes every missing folder of path (absolute); false when one cannot be made. */
bool makeFolders(const std::string &path)
{
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

int listenOn(const std::string &path)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        fprintf(stderr, "qj-io-api: socket path too long: %s\n", path.c_str());
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(fd, 4) != 0) {
        fprintf(stderr, "qj-io-api: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string &text)
{
    for (size_t sent = 0; sent < text.size();) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

/* Answers the lines of one client until it closes, falls silent or sends an overlong line. */
void serveConnection(int fd)
{
    std::string pending;
    char chunk[kMaxLine];
    for (;;) {
        pollfd watch = {fd, POLLIN, 0};
        const int ready = poll(&watch, 1, kIdleTimeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        const ssize_t n = ready > 0 ? recv(fd, chunk, sizeof chunk, 0) : 0;
        if (n <= 0)
            return;
        pending.append(chunk, size_t(n));
        for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!sendAll(fd, execute(line) + "\n"))
                return;
        }
        if (pending.size() > kMaxLine) {
            sendAll(fd, "err line too long\n");
            return;
        }
    }
}

void serve(int listener)
{
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && (errno == EINTR || errno == ECONNABORTED))
            continue;
        if (fd < 0) {
            fprintf(stderr, "qj-io-api: control socket: %s\n", strerror(errno));
            return;
        }
        serveConnection(fd);
        close(fd);
    }
}

bool parseCount(const std::string &text, int max, int *value)
{
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int number = std::stoi(text);
    if (number > max)
        return false;
    *value = number;
    return true;
}

} // namespace

bool parseLayoutLine(const std::string &line, Layout *layout)
{
    std::istringstream in(line);
    std::string key, value, name, rest;
    in >> key >> value >> name >> rest;
    const struct
    {
        const char *key;
        int Layout::*count;
        int max;
    } counts[] = {{"switch-channels", &Layout::switchChannels, kMaxSwitchChannels},
                  {"transistor-outputs", &Layout::transistorOutputs, kMaxTransistorOutputs},
                  {"digital-inputs", &Layout::digitalInputs, kMaxDigitalInputs},
                  {"analog-inputs", &Layout::analogInputs, kMaxAnalogInputs},
                  {"analog-outputs", &Layout::analogOutputs, kMaxAnalogOutputs}};
    for (const auto &count : counts) {
        if (key == count.key)
            return name.empty() && parseCount(value, count.max, &(layout->*count.count));
    }
    int slot = 0;
    if (key != "module" || !rest.empty() || !parseCount(value, kSlotCount - 1, &slot) || slot < 1 ||
        !moduleTypeByName(name))
        return false;
    layout->modules[slot] = name;
    return true;
}

void startOutOfProcessControl(Simulator &sim, const std::string &root)
{
    Layout layout;
    readLayoutFile(root + kLayoutFile, &layout);
    sim.reset(layout);
    if (!makeFolders(root + kSocketFolder)) {
        fprintf(stderr, "qj-io-api: cannot make %s%s\n", root.c_str(), kSocketFolder);
        return;
    }
    sim.keepStateIn(root + kStateFile);
    const int listener = listenOn(root + kSocketFile);
    if (listener >= 0)
        std::thread(serve, listener).detach();
}

} // namespace qjiosim
