#ifndef SERIALTESTLINE_H
#define SERIALTESTLINE_H

#include <QByteArray>
#include <QString>

/*
 * One serial port opened for a transmit or receive test: raw 8N1 without flow control, opened
 * without becoming the controlling terminal and without waiting for modem lines. The port is closed
 * by close() or at the latest by the destructor, on every path. Blocks only the calling thread and
 * only within the bounds given to each call.
 */
class SerialTestLine
{
public:
    SerialTestLine() = default;
    ~SerialTestLine();
    SerialTestLine(const SerialTestLine &) = delete;
    SerialTestLine &operator=(const SerialTestLine &) = delete;

    /* True when the baud rate is one of 300, 600, ..., 57600, 115200. */
    static bool isSupportedBaudRate(quint64 baud);

    /* Opens the port for reading and writing; false when it does not open. */
    [[nodiscard]] bool open(const QString &path);
    /*
     * Raw mode at the baud rate (which must be supported) starting from the port's settings, the
     * waiting input discarded, applied at once; false when the port refuses the settings.
     */
    [[nodiscard]] bool configure(quint64 baud);
    /* Writes the bytes once, waiting at most timeoutMs for room; false when not all went out. */
    bool transmit(const QByteArray &bytes, int timeoutMs);
    /*
     * Reads a text into a buffer of kReceiveBuffer bytes. Each read waits up to readTimeoutMs for at
     * least one byte; a read that brings none ends the reception, as does a read whose last byte is
     * a line feed or NUL (that byte is dropped), a full buffer (more than kReceiveBuffer - 1 bytes)
     * or the end of totalTimeoutMs. Returns the bytes that came before the ending byte; received
     * tells whether any byte came at all.
     */
    QByteArray receive(int readTimeoutMs, int totalTimeoutMs, bool *received);
    void close();

    static constexpr int kReceiveBuffer = 1023;

private:
    int m_fd = -1;
};

#endif // SERIALTESTLINE_H
