#include "serial.h"

#include "mbus_common.h"
#include "mbus_devicepath.h"
#include "mbus_helpers.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int kNumberedLines = 6;
/* Lines whose tty number is outside 0..5: one slot per open line. */
constexpr int kOtherLines = 4;
constexpr size_t kPathSize = 4096 + 512;

struct LineSettings
{
    int fd = -1; /* only for the slots of other lines: the line that holds the slot */
    struct termios saved;
    struct termios active;
};

LineSettings sNumbered[kNumberedLines];
LineSettings sOther[kOtherLines];
std::atomic<bool> sDebug{false};

/* The settings slot of the line: by its tty number when that is 0..5, else the slot that the
 * descriptor holds, or with claim a free one; null when there is none. */
LineSettings *settingsOf(int fd, int ttyNum, bool claim)
{
    if (ttyNum >= 0 && ttyNum < kNumberedLines)
        return &sNumbered[ttyNum];
    for (LineSettings &slot : sOther) {
        if (slot.fd == fd)
            return &slot;
    }
    if (!claim)
        return nullptr;
    for (LineSettings &slot : sOther) {
        if (slot.fd < 0) {
            slot.fd = fd;
            return &slot;
        }
    }
    return nullptr;
}

speed_t speedOf(int baudrate, int *applied)
{
    struct Rate
    {
        int baud;
        speed_t speed;
    };
    static const Rate kRates[] = {{300, B300},   {600, B600},   {1200, B1200},   {2400, B2400},
                                  {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400}};
    for (const Rate &rate : kRates) {
        if (rate.baud == baudrate) {
            *applied = baudrate;
            return rate.speed;
        }
    }
    *applied = 9600;
    return B9600;
}

/* Raw mode: 9600 Bd 8E1, receiver on, modem lines ignored, no echo, no line editing; every control
 * character 0 disables it (so no data byte raises a signal) and makes reads return at once. */
void makeRaw(struct termios *settings)
{
    memset(settings, 0, sizeof *settings);
    settings->c_cflag = B9600 | CS8 | CREAD | PARENB | CLOCAL;
    settings->c_lflag = ISIG;
    cfsetispeed(settings, B9600);
    cfsetospeed(settings, B9600);
}

/* Sets the rate on the line; with dropInput also when it is set already, dropping pending input and
 * giving the line 10 ms to settle. */
void setBaudrate(int fd, const char *path, int ttyNum, int baudrate, bool dropInput)
{
    LineSettings *line = settingsOf(fd, ttyNum, false);
    if (fd < 0 || !line)
        return;
    int applied = 9600;
    const speed_t speed = speedOf(baudrate, &applied);
    tcgetattr(fd, &line->active);
    if (!dropInput && cfgetospeed(&line->active) == speed)
        return;
    cfsetispeed(&line->active, speed);
    cfsetospeed(&line->active, speed);
    if (dropInput)
        tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &line->active);
    if (dropInput)
        longSleep(10000);
    mbusServerLogD(LogDomain::SERIAL, INFO, "%s: SERIAL: for \"%s\" set baudrate to %dBd\n",
                   "serial_changeBaudrate", path ? path : "", applied);
}

} // namespace

int serial_open_tty(const char *path, int ttyNum)
{
    char host[kPathSize];
    const int fd =
        path && mbusDevicePath(path, host, sizeof host) ? open(host, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (fd < 0) {
        mbusServerLogD(LogDomain::SERIAL, ERROR, "%s: Cannot open \"%s\".\n", __func__, path ? path : "");
        return -1;
    }
    LineSettings *line = settingsOf(fd, ttyNum, true);
    if (!line) {
        mbusServerLogD(LogDomain::SERIAL, ERROR, "%s: Cannot open \"%s\": no settings slot for ttyNum %d.\n",
                       __func__, path, ttyNum);
        close(fd);
        return -1;
    }
    mbusServerLogD(LogDomain::SERIAL, INFO, "%s: \"%s\" (%d) is open - ttyNum = %d\n", __func__, path, fd,
                   ttyNum);
    tcgetattr(fd, &line->saved);
    makeRaw(&line->active);
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &line->active);
    return fd;
}

void serial_close_tty(int fd, const char *path, int ttyNum)
{
    if (fd < 0)
        return;
    LineSettings *line = settingsOf(fd, ttyNum, false);
    if (line) {
        tcsetattr(fd, TCSANOW, &line->saved);
        line->fd = -1;
    }
    mbusServerLogD(LogDomain::SERIAL, INFO, "%s: closing SERIAL: \"%s\" (%d)...\n", __func__,
                   path ? path : "", fd);
    close(fd);
    mbusServerLogD(LogDomain::SERIAL, INFO, "%s: SERIAL: \"%s\" is closed.\n", __func__, path ? path : "");
}

int serial_changeBaudrate(int fd, const char *path, int ttyNum, int baudrate)
{
    setBaudrate(fd, path, ttyNum, baudrate, true);
    return 0;
}

int serial_setBaudrateKeepingInput(int fd, const char *path, int ttyNum, int baudrate)
{
    setBaudrate(fd, path, ttyNum, baudrate, false);
    return 0;
}

void serial_setDebug(bool flag)
{
    sDebug.store(flag);
    mbusServerLogD(LogDomain::SERIAL, FINE, "%s: MBUS_DEBUG_SERIAL = %s\n", __func__,
                   flag ? "true" : "false");
}

bool serial_getDebug(void)
{
    return sDebug.load();
}
