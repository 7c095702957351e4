/*
 * M-Bus meters for tests and the demo: a population of meters (mbus_sim_bus.h describes the items
 * and how the meters behave) that answers on a pseudo-terminal and, optionally, as an M-Bus router
 * or gateway on a loopback TCP port.
 *
 *   mbus_meter_simulator [--data DIR] [--config FILE] [--link PATH] [--port N] [--times] [ITEM]...
 *
 * --data is the folder of the telegram files the items name; --config a file of items, one per
 * line; --link the path at which a symbolic link to the terminal is made (meterhub opens it as its
 * serial line, e.g. <root>/dev/ttymxc5); --port a TCP port on 127.0.0.1 (0 takes a free one); --times
 * ends every request line with " at=MICROSECONDS", the time of the monotonic clock at which the
 * telegram was received, and every answer line with the time its last byte reaches the master. A TCP
 * connection whose first bytes are FF c c FF speaks the gateway framing (command code, lock telegram, FD n n
 * FD raw telegrams; a request that no meter answers is followed by the status byte 01 unless the command code
 * expected no answer); any other connection is a router that carries telegrams as they are. The terminal's
 * baud rate, as the master set it, decides which meters hear a telegram; on a gateway link the command code's
 * rate does; a router hears all. The line item (mbus_sim_bus.h) sets how answers travel: paced at the line's
 * rate by default, with the collision form, the echo and what a meter at another rate sends.
 *
 * Standard output: "pty PATH" and "port N" once ready, then one line per event, printed before the
 * answer goes out: "request SOURCE HEX" (SOURCE pty, router or gateway), "gateway command|lock|raw|
 * listen HEX", "echo SOURCE HEX" (the master's telegram sent back), "answer SOURCE HEX",
 * "status 01", "meter N primary P|baud B|secondary HEX|snd_ud HEX", "skipped SOURCE HEX" (bytes
 * that opened no telegram) and "sent HEX". Standard input takes further items while it runs
 * (line, fault, clear, send). SIGTERM or SIGINT removes the link and ends it.
 */

#include "mbus_sim_bus.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

/* Babble: this many noise bytes every kBabbleStepMs; none of them opens a frame. */
constexpr int kBabbleBytes = 16;
constexpr int kBabbleStepMs = 20;

volatile sig_atomic_t sStop = 0;

struct Options
{
    std::string link;
    int port = -1;
};

/* A TCP peer of the simulator. */
struct Connection
{
    SimMessageReader reader;
    bool gateway = false;
    int baud = 0;
    int answerType = 0; /* of the command code: 0 none */
};

struct Output
{
    Clock::time_point due;
    int fd;
    Bytes bytes;
};

struct Simulator
{
    SimBus bus;
    bool times = false;
    int master = -1;
    int slave = -1;
    SimMessageReader ptyReader;
    int listener = -1;
    std::map<int, Connection> connections;
    std::vector<Output> outputs;
    bool stdinOpen = true;
};

void print(const std::string &line)
{
    printf("%s\n", line.c_str());
    fflush(stdout);
}

bool writeAll(int fd, const Bytes &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int baudOf(speed_t speed)
{
    static const struct
    {
        speed_t speed;
        int baud;
    } kRates[] = {{B300, 300},   {B600, 600},   {B1200, 1200},   {B2400, 2400},
                  {B4800, 4800}, {B9600, 9600}, {B19200, 19200}, {B38400, 38400}};
    for (const auto &rate : kRates) {
        if (rate.speed == speed)
            return rate.baud;
    }
    return 0;
}

/* The rate the master set on the terminal (the master side reads the terminal's settings). */
int ptyBaud(const Simulator &sim)
{
    struct termios settings;
    return tcgetattr(sim.master, &settings) == 0 ? baudOf(cfgetospeed(&settings)) : 0;
}

/* Queues bytes for the descriptor at the time given, after what is due earlier. */
void queue(Simulator *sim, Clock::time_point due, int fd, const Bytes &bytes)
{
    auto at =
        std::upper_bound(sim->outputs.begin(), sim->outputs.end(), due,
                         [](Clock::time_point time, const Output &output) { return time < output.due; });
    sim->outputs.insert(at, Output{due, fd, bytes});
}

/* Puts the echo and the answer to a telegram received at the given time on the line, or babble. */
void schedule(Simulator *sim, int fd, Clock::time_point received, const SimAnswer &answer)
{
    for (const SimBurst &burst : answer.bursts)
        queue(sim, received + std::chrono::microseconds(burst.atUs), fd, burst.bytes);
    if (answer.babbleMs <= 0)
        return;
    static const Bytes kNoise = {0x55, 0xAA, 0x00, 0xFF, 0x33, 0xCC, 0x0F, 0xF0,
                                 0x5A, 0xA5, 0x11, 0x22, 0x44, 0x88, 0x77, 0x99};
    for (int ms = 0; ms < answer.babbleMs; ms += kBabbleStepMs)
        queue(sim, received + std::chrono::milliseconds(ms), fd,
              Bytes(kNoise.begin(), kNoise.begin() + kBabbleBytes));
}

void writeDue(Simulator *sim)
{
    const Clock::time_point now = Clock::now();
    size_t written = 0;
    while (written < sim->outputs.size() && sim->outputs[written].due <= now) {
        writeAll(sim->outputs[written].fd, sim->outputs[written].bytes);
        ++written;
    }
    sim->outputs.erase(sim->outputs.begin(), sim->outputs.begin() + static_cast<long>(written));
}

/* The wait until the next output is due; null when none is. */
const struct timespec *untilNextOutput(const Simulator &sim, struct timespec *wait)
{
    if (sim.outputs.empty())
        return nullptr;
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(sim.outputs.front().due - Clock::now());
    const long long ns = left.count() < 0 ? 0 : left.count();
    wait->tv_sec = static_cast<time_t>(ns / 1000000000LL);
    wait->tv_nsec = static_cast<long>(ns % 1000000000LL);
    return wait;
}

/* Bytes of the master that opened no telegram (a test transmission, noise). */
void printSkipped(SimMessageReader *reader, const char *source)
{
    if (reader->skipped.empty())
        return;
    print(std::string("skipped ") + source + " " + simHex(reader->skipped));
    reader->skipped.clear();
}

/* " at=MICROSECONDS" of the monotonic clock, when time stamps are asked for. */
std::string stamp(const Simulator &sim, Clock::time_point time)
{
    if (!sim.times)
        return "";
    return " at=" +
           std::to_string(
               std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count());
}

/* One telegram of the master from a source, received at the given time: printed, answered, the
 * echo and the answer printed and put on the line. */
SimAnswer answerTelegram(Simulator *sim, int fd, const char *source, const Bytes &telegram, int baud,
                         Clock::time_point received)
{
    print(std::string("request ") + source + " " + simHex(telegram) + stamp(*sim, received));
    std::vector<std::string> events;
    const SimAnswer answer = simHandleTelegram(&sim->bus, telegram, baud, &events);
    for (const std::string &event : events)
        print(event);
    /* The bursts are in time order: the last one ends the answer on the line. */
    const Clock::time_point ends =
        received + std::chrono::microseconds(answer.bursts.empty() ? 0 : answer.bursts.back().atUs);
    if (!answer.echo.empty())
        print(std::string("echo ") + source + " " + simHex(answer.echo));
    if (!answer.answer.empty())
        print(std::string("answer ") + source + " " + simHex(answer.answer) + stamp(*sim, ends));
    if (answer.babbleMs > 0)
        print(std::string("answer ") + source + " babble " + std::to_string(answer.babbleMs) + " ms");
    schedule(sim, fd, received, answer);
    return answer;
}

void servePty(Simulator *sim)
{
    uint8_t buffer[512];
    const ssize_t n = read(sim->master, buffer, sizeof buffer);
    if (n <= 0)
        return;
    const Clock::time_point received = Clock::now();
    for (const SimMessage &message : sim->ptyReader.feed(buffer, static_cast<size_t>(n)))
        answerTelegram(sim, sim->master, "pty", message.bytes, ptyBaud(*sim), received);
    printSkipped(&sim->ptyReader, "pty");
}

/* The gateway's command code: the baud code in the low three bits, the answer bits above. */
void takeCommandCode(Connection *connection, uint8_t code)
{
    static const int kRates[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400};
    connection->gateway = true;
    connection->reader.gatewayFraming = true;
    connection->baud = kRates[code & 0x07];
    connection->answerType = code & 0xF8;
}

void serveMessage(Simulator *sim, int fd, Connection *connection, const SimMessage &message,
                  Clock::time_point received)
{
    const Bytes &bytes = message.bytes;
    switch (message.kind) {
    case SimMessage::COMMAND_CODE:
        takeCommandCode(connection, bytes[1]);
        print("gateway command " + simHex(bytes));
        writeAll(fd, bytes);
        return;
    case SimMessage::LOCK:
        print("gateway lock " + simHex(bytes));
        writeAll(fd, bytes);
        return;
    case SimMessage::LISTEN:
        print("gateway listen " + simHex(bytes));
        return;
    case SimMessage::RAW: {
        print("gateway raw " + simHex(bytes));
        SimMessageReader telegrams;
        for (const SimMessage &inner : telegrams.feed(bytes.data() + 4, bytes.size() - 4))
            answerTelegram(sim, fd, "gateway", inner.bytes, connection->baud, received);
        telegrams.skipped.insert(telegrams.skipped.end(), telegrams.pending.begin(), telegrams.pending.end());
        printSkipped(&telegrams, "gateway");
        return;
    }
    case SimMessage::TELEGRAM:
        break;
    }
    const SimAnswer answer = answerTelegram(sim, fd, connection->gateway ? "gateway" : "router", bytes,
                                            connection->gateway ? connection->baud : 0, received);
    if (!answer.answered && answer.babbleMs <= 0 && connection->gateway && connection->answerType != 0) {
        print("status 01");
        queue(sim, received + std::chrono::microseconds(answer.quietAtUs), fd, Bytes{0x01});
    }
}

/* Reads what the connection sent; false when it has closed. */
bool serveConnection(Simulator *sim, int fd)
{
    uint8_t buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    const Clock::time_point received = Clock::now();
    Connection &connection = sim->connections[fd];
    if (connection.reader.pending.empty() && !connection.gateway && buffer[0] == 0xFF)
        connection.reader.gatewayFraming = true;
    for (const SimMessage &message : connection.reader.feed(buffer, static_cast<size_t>(n)))
        serveMessage(sim, fd, &connection, message, received);
    printSkipped(&connection.reader, connection.gateway ? "gateway" : "router");
    return true;
}

void closeConnection(Simulator *sim, int fd)
{
    close(fd);
    sim->connections.erase(fd);
    for (size_t i = 0; i < sim->outputs.size();) {
        if (sim->outputs[i].fd == fd)
            sim->outputs.erase(sim->outputs.begin() + static_cast<long>(i));
        else
            ++i;
    }
}

void serveStdin(Simulator *sim)
{
    static std::string pending;
    char buffer[512];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
        sim->stdinOpen = false;
        return;
    }
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        if (!simApplyItem(&sim->bus, pending.substr(0, end)) || sim->bus.unasked.empty())
            continue;
        print("sent " + simHex(sim->bus.unasked));
        writeAll(sim->master, sim->bus.unasked);
        for (const auto &connection : sim->connections)
            writeAll(connection.first, sim->bus.unasked);
        sim->bus.unasked.clear();
    }
}

/* The terminal in raw mode, its slave held open so that the master never sees a hang-up, and the
 * link to it. */
bool openTerminal(Simulator *sim, const std::string &link)
{
    sim->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (sim->master < 0 || grantpt(sim->master) != 0 || unlockpt(sim->master) != 0)
        return false;
    const char *name = ptsname(sim->master);
    sim->slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    struct termios settings;
    if (sim->slave < 0 || tcgetattr(sim->slave, &settings) != 0)
        return false;
    cfmakeraw(&settings);
    tcsetattr(sim->slave, TCSANOW, &settings);
    unlink(link.c_str());
    if (symlink(name, link.c_str()) != 0) {
        fprintf(stderr, "cannot link %s: %s\n", link.c_str(), strerror(errno));
        return false;
    }
    print("pty " + link);
    return true;
}

bool listenOn(Simulator *sim, int port)
{
    sim->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(sim->listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address
    {
    };
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (sim->listener < 0 ||
        bind(sim->listener, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
        listen(sim->listener, 8) != 0 ||
        getsockname(sim->listener, reinterpret_cast<struct sockaddr *>(&address), &length) != 0) {
        fprintf(stderr, "cannot listen on port %d: %s\n", port, strerror(errno));
        return false;
    }
    print("port " + std::to_string(ntohs(address.sin_port)));
    return true;
}

void acceptConnection(Simulator *sim)
{
    const int fd = accept4(sim->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sim->connections[fd] = Connection();
}

void run(Simulator *sim)
{
    while (!sStop) {
        std::vector<struct pollfd> fds;
        fds.push_back({sim->master, POLLIN, 0});
        fds.push_back({sim->stdinOpen ? STDIN_FILENO : -1, POLLIN, 0});
        fds.push_back({sim->listener, POLLIN, 0});
        for (const auto &connection : sim->connections)
            fds.push_back({connection.first, POLLIN, 0});
        struct timespec wait;
        if (ppoll(fds.data(), fds.size(), untilNextOutput(*sim, &wait), nullptr) < 0 && errno != EINTR)
            return;
        /* Items on standard input were given before any telegram that is ready with them, so
         * they take effect first. */
        if (fds[1].revents & (POLLIN | POLLHUP))
            serveStdin(sim);
        if (fds[0].revents & POLLIN)
            servePty(sim);
        if (fds[2].revents & POLLIN)
            acceptConnection(sim);
        for (size_t i = 3; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !serveConnection(sim, fds[i].fd))
                closeConnection(sim, fds[i].fd);
        }
        writeDue(sim);
    }
}

bool parseArguments(int argc, char **argv, Simulator *sim, Options *options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--data" && hasValue) {
            sim->bus.dataDir = argv[++i];
        } else if (arg == "--config" && hasValue) {
            if (!simReadConfig(&sim->bus, argv[++i]))
                return false;
        } else if (arg == "--times") {
            sim->times = true;
        } else if (arg == "--link" && hasValue) {
            options->link = argv[++i];
        } else if (arg == "--port" && hasValue) {
            char *end = nullptr;
            const long port = strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 0 || port > 65535)
                return false;
            options->port = static_cast<int>(port);
        } else if (!simApplyItem(&sim->bus, arg)) {
            return false;
        }
    }
    return !options->link.empty() || options->port >= 0;
}

void stop(int)
{
    sStop = 1;
}

} // namespace

int main(int argc, char **argv)
{
    Simulator sim;
    Options options;
    if (!parseArguments(argc, argv, &sim, &options)) {
        fprintf(stderr,
                "usage: %s [--data DIR] [--config FILE] [--link PATH] [--port N] [--times] [ITEM]...\n",
                argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action
    {
    };
    action.sa_handler = stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    if ((!options.link.empty() && !openTerminal(&sim, options.link)) ||
        (options.port >= 0 && !listenOn(&sim, options.port)))
        return 1;
    run(&sim);
    if (!options.link.empty())
        unlink(options.link.c_str());
    return 0;
}
