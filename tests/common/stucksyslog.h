#ifndef STUCKSYSLOG_H
#define STUCKSYSLOG_H

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/*
 * A syslog daemon that has stopped reading: a datagram socket bound at the path that
 * ZOVA_STUCK_SYSLOG names (the private /dev/log of tests/with-stuck-syslog) and never read, its
 * queue filled up front, so that the first syslog line of any process started afterwards blocks
 * its sender for good. Without the variable (the machine does not allow the private /dev) it is
 * not active and the test skips.
 */
class StuckSyslog
{
public:
    StuckSyslog()
    {
        const char *path = std::getenv("ZOVA_STUCK_SYSLOG");
        if (!path || !*path || std::strlen(path) >= sizeof(sockaddr_un{}.sun_path))
            return;
        m_path = path;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path);
        ::unlink(path);
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            !fill(address)) {
            release();
            return;
        }
    }

    ~StuckSyslog() { release(); }

    StuckSyslog(const StuckSyslog &) = delete;
    StuckSyslog &operator=(const StuckSyslog &) = delete;

    bool active() const { return m_fd >= 0; }

private:
    /* Sends lines without waiting until the socket takes no more. */
    static bool fill(const sockaddr_un &address)
    {
        const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (sender < 0)
            return false;
        bool full = false;
        if (::connect(sender, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
            const char line[] = "<15>filler: a line nobody reads";
            for (int i = 0; i < 100000 && !full; ++i)
                full =
                    ::send(sender, line, sizeof line - 1, 0) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        ::close(sender);
        return full;
    }

    void release()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        if (!m_path.empty())
            ::unlink(m_path.c_str());
        m_path.clear();
    }

    int m_fd = -1;
    std::string m_path;
};

#endif // STUCKSYSLOG_H
