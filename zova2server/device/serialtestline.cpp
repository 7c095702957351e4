/*
 * Drives one serial port through POSIX file and termios calls. open() gets a non-blocking
 * descriptor, configure() puts the port into raw 8N1 at a rate from the table, and transmit() and
 * receive() move bytes while poll waits keep each call within its deadline. The descriptor m_fd is
 * the only state: each method checks it, and close() resets it to -1, so calls made after a failed
 * open just fail. isSupportedBaudRate and configure search the same table, so a rate one accepts
 * the other accepts too.
 */
#include "serialtestline.h"

#include <QDeadlineTimer>
#include <QFile>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Pairs a numeric baud rate with the termios speed constant that cfsetispeed and cfsetospeed take.
struct BaudRate
{
    quint64 baud;
    speed_t speed;
};

// Only these rates are accepted; any other, such as 230400, makes configure return false.
const BaudRate kBaudRates[] = {{300, B300},     {600, B600},      {1200, B1200},   {2400, B2400},
                               {4800, B4800},   {9600, B9600},    {19200, B19200}, {38400, B38400},
                               {57600, B57600}, {115200, B115200}};

// A blocking read of the line would give up after 5 s with nothing (VMIN 0, VTIME 50); the port is
// non-blocking here and the waits are made with poll, but the settings stay those of the device.
constexpr cc_t kReadTimeoutTenths = 50;

/* Waits up to timeoutMs (at least 0) for the events; true when one of them came. */
bool waitFor(int fd, short events, qint64 timeoutMs)
{
    // revents starts at 0; poll fills it, but only the count poll returns is used.
    pollfd watch = {fd, events, 0};
    int result = 0;
    do {
        // A negative timeout would make poll wait without end, so it is clamped to 0, which checks
        // once and returns. After EINTR the full timeout is waited again.
        result = ::poll(&watch, 1, int(std::max<qint64>(0, timeoutMs)));
    } while (result < 0 && errno == EINTR);
    // False on a timeout (0) and on any poll error other than EINTR.
    return result > 0;
}

} // namespace

SerialTestLine::~SerialTestLine()
{
    // The descriptor cannot outlive the object.
    close();
}

bool SerialTestLine::isSupportedBaudRate(quint64 baud)
{
    return std::any_of(std::begin(kBaudRates), std::end(kBaudRates),
                       [baud](const BaudRate &rate) { return rate.baud == baud; });
}

bool SerialTestLine::open(const QString &path)
{
    // A second open first releases the descriptor held so far.
    close();
    // O_NONBLOCK keeps open from waiting for the carrier, and makes read and write return EAGAIN
    // instead of blocking; transmit and receive answer that with poll.
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return m_fd >= 0;
}

bool SerialTestLine::configure(quint64 baud)
{
    const auto *rate = std::find_if(std::begin(kBaudRates), std::end(kBaudRates),
                                    [baud](const BaudRate &r) { return r.baud == baud; });
    // Fails before touching the port when it is not open or the rate is not in the table.
    if (m_fd < 0 || rate == std::end(kBaudRates))
        return false;
    termios settings = {};
    // Starting from the current settings keeps every flag this function does not change.
    if (::tcgetattr(m_fd, &settings) != 0)
        return false;
    ::cfsetispeed(&settings, rate->speed);
    ::cfsetospeed(&settings, rate->speed);
    // No parity and one stop bit. The size bits are cleared so that CS8 below sets exactly eight
    // data bits.
    settings.c_cflag &= ~tcflag_t(PARENB | CSTOPB | CSIZE);
    // CREAD turns the receiver on; CLOCAL makes the port ignore the modem control lines.
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    settings.c_iflag &= ~tcflag_t(INPCK);
    // Non-canonical: bytes are delivered as they arrive, not per line, with no echo and no signal
    // characters.
    settings.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHOE | ISIG);
    // Output bytes go out unchanged, with no newline to CR-LF mapping.
    settings.c_oflag &= ~tcflag_t(OPOST);
    // VMIN 0 together with VTIME lets a blocking read return after the timeout even when no byte
    // came.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = kReadTimeoutTenths;
    ::tcflush(m_fd, TCIFLUSH);
    // TCSANOW applies the settings at once. The flush before it drops input that arrived under the
    // old settings.
    return ::tcsetattr(m_fd, TCSANOW, &settings) == 0;
}

bool SerialTestLine::transmit(const QByteArray &bytes, int timeoutMs)
{
    // One deadline covers all the writes; after a partial write, the rest of the bytes get
    // whatever time is left.
    const QDeadlineTimer deadline(timeoutMs);
    qint64 sent = 0;
    while (m_fd >= 0 && sent < bytes.size()) {
        const ssize_t n = ::write(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent));
        if (n > 0) {
            sent += n;
            continue;
        }
        // An interrupted write is retried at once, without a wait.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        // On EAGAIN or a write of 0 bytes, the loop waits for room until the deadline. When the
        // deadline has passed or poll times out, the call fails, and some bytes may already be
        // out.
        if (deadline.hasExpired() || !waitFor(m_fd, POLLOUT, deadline.remainingTime()))
            return false;
    }
    // An empty array skips the loop and gives true for an open port.
    return m_fd >= 0;
}

QByteArray SerialTestLine::receive(int readTimeoutMs, int totalTimeoutMs, bool *received)
{
    *received = false;
    QByteArray buffer(kReceiveBuffer, '\0');
    int count = 0;
    const QDeadlineTimer deadline(totalTimeoutMs);
    while (m_fd >= 0 && count < kReceiveBuffer && !deadline.hasExpired()) {
        // Each wait is the shorter of the per-read timeout and the rest of the total. For example,
        // 500 and 2000 give 500 for the first read, and with 300 ms left the wait is 300.
        if (!waitFor(m_fd, POLLIN, std::min<qint64>(readTimeoutMs, deadline.remainingTime())))
            break;
        const ssize_t n = ::read(m_fd, buffer.data() + count, size_t(kReceiveBuffer - count));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // 0 means end of file and a negative value means a read error; both end the reception with
        // what came so far.
        if (n <= 0)
            break;
        *received = true;
        count += int(n);
        const char last = buffer.at(count - 1);
        // Only the last byte of each read is tested, so a line feed in the middle of a chunk stays
        // in the text. A read of "ab\n" returns "ab".
        if (last == '\n' || last == '\0')
            return buffer.left(count - 1);
    }
    return buffer.left(count);
}

void SerialTestLine::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Set on every path, so a second close does nothing.
    m_fd = -1;
}
