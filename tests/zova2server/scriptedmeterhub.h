#ifndef SCRIPTEDMETERHUB_H
#define SCRIPTEDMETERHUB_H

#include "waituntil.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

constexpr quint16 kMeterhubPort = 15010;
/* One turn of the counters controller's reconnect timer and room for a loaded machine. */
constexpr int kReconnectWaitMs = 10000 + 5000;

/* meterhub as the test scripts it: takes one client at a time and answers what the test says. */
class ScriptedMeterhub
{
public:
    bool listen() { return m_server.listen(QHostAddress::LocalHost, kMeterhubPort); }
    void close() { m_server.close(); }

    /* The newest client; false when none has come within timeoutMs. */
    bool waitForClient(int timeoutMs = kReconnectWaitMs)
    {
        if (!waitUntil([this] { return m_server.hasPendingConnections(); }, timeoutMs))
            return false;
        m_client.reset(m_server.nextPendingConnection());
        m_buffer.clear();
        QObject::connect(m_client.get(), &QIODevice::readyRead, [this] { m_buffer += m_client->readAll(); });
        return true;
    }

    /* The next line the controller wrote, without its line end; "<no line>" after timeoutMs. */
    QString nextLine(int timeoutMs = 5000)
    {
        if (!waitUntil([this] { return m_buffer.contains('\n'); }, timeoutMs))
            return QStringLiteral("<no line>");
        const int end = m_buffer.indexOf('\n');
        const QString line = QString::fromUtf8(m_buffer.left(end));
        m_buffer.remove(0, end + 1);
        return line;
    }

    /* True when nothing more arrives within ms. */
    bool quietFor(int ms)
    {
        waitUntil([] { return false; }, ms);
        return m_buffer.isEmpty();
    }

    void answer(const QString &line)
    {
        m_client->write(line.toUtf8() + '\n');
        m_client->flush();
    }

    /* Answers the line ms from now, as a slow meterhub does; nothing when the client has gone. */
    void answerAfter(int ms, const QString &line)
    {
        QTimer::singleShot(ms, m_client.get(), [this, line] { answer(line); });
    }

    void dropClient()
    {
        m_client->disconnectFromHost();
        m_client.reset();
    }

private:
    QTcpServer m_server;
    std::unique_ptr<QTcpSocket> m_client;
    QByteArray m_buffer;
};

#endif // SCRIPTEDMETERHUB_H
