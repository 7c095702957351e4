#ifndef LINEPEER_H
#define LINEPEER_H

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QTcpSocket>
#include <QtTest/QTest>

#include <ostream>

/* Readable gtest output for Qt texts. */
inline void PrintTo(const QByteArray &bytes, std::ostream *os)
{
    *os << '"' << bytes.toStdString() << '"';
}

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

/*
 * A client of a line-framed server on the loopback address, driven from the test's thread: every
 * wait runs that thread's event loop (so a server living there keeps working) and gives up after
 * kWaitMs.
 */
class LinePeer
{
public:
    static constexpr int kWaitMs = 20000;

    LinePeer()
    {
        QObject::connect(&m_socket, &QIODevice::readyRead, &m_socket,
                         [this] { m_buffer += m_socket.readAll(); });
    }

    bool connectTo(quint16 port)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        return QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState; },
                               kWaitMs);
    }

    void send(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }

    /* The next received line without its "\n"; "<no line>" when none came in time. */
    QByteArray nextLine()
    {
        if (!QTest::qWaitFor([this] { return m_buffer.contains('\n'); }, kWaitMs))
            return QByteArrayLiteral("<no line>");
        const int end = m_buffer.indexOf('\n');
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        return line;
    }

    /* The next received lines up to and including the line last, each with its "\n" (a document
     * sent over several lines); stops at the first line that does not come in time. */
    QByteArray linesUntil(const QByteArray &last)
    {
        QByteArray lines;
        for (QByteArray line; line != last && line != "<no line>";) {
            line = nextLine();
            lines += line + '\n';
        }
        return lines;
    }

    bool waitForDisconnected()
    {
        return QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::UnconnectedState; },
                               kWaitMs);
    }

    /* Bytes received and not yet taken as lines. */
    QByteArray pending() const { return m_buffer; }
    QTcpSocket &socket() { return m_socket; }

private:
    QTcpSocket m_socket;
    QByteArray m_buffer;
};

#endif // LINEPEER_H
