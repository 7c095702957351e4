#ifndef ZOVA2TCPSERVER_H
#define ZOVA2TCPSERVER_H

#include "core/logable.h"

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QString>

class QSocketNotifier;
class QStringList;
class QTcpServer;
class QTimer;
class ZOVA2ClientConnection;

/*
 * Accepts clients on one port and holds one ZOVA2ClientConnection per client, keyed by its uuid
 * text. Hands every received message on with the uuid; writes answers to the query connection of a
 * uuid and live data to the live-data connections that subscribed to it.
 *
 * A port takes a bounded number of connections: one more is closed as soon as it is accepted. When
 * a connection cannot be accepted (no free file handle), the port takes none for kAcceptPauseMs and
 * then tries again. Each of the two is logged once, when it begins.
 *
 * Construct it in the thread that runs it; it, its connections and their sockets live there and
 * are reached from other threads only through queued signals. Deleting it deletes its connections.
 */
class ZOVA2TcpServer : public QObject, public Logable
{
    Q_OBJECT

public:
    /*
     * Connections a port holds at most: far above what its users open, and low enough that the five
     * ports together (3 x 64 + 16 + 4 = 212 handles) leave most of the 1024 file handles a process
     * gets to the databases, the programs the server runs and the device files.
     */
    /* The web interface's processes: a query connection and a few live-data ones per browser. */
    static constexpr int kGuiConnectionLimit = 64;
    /* Console tools: one connection per command, a few tools at a time. */
    static constexpr int kConsoleConnectionLimit = 16;
    /* The one test station, with room for a new connection while its last one is still closing. */
    static constexpr int kTestStationConnectionLimit = 4;
    static_assert(3 * kGuiConnectionLimit + kConsoleConnectionLimit + kTestStationConnectionLimit <= 256,
                  "the ports hold at most a quarter of a process's 1024 file handles");
    /* Milliseconds a port takes no connection after accepting one has failed. */
    static constexpr int kAcceptPauseMs = 1000;

    explicit ZOVA2TcpServer(QObject *parent = nullptr);
    ~ZOVA2TcpServer() override;

    /* Listen on 127.0.0.1 only instead of every address; call before listen(). */
    void setLocalHostOnly();
    /* Every connection is a query connection, whatever its first message; call before listen(). */
    void setQueryConnectionsOnly();
    /* The most connections held at once, kGuiConnectionLimit unless set. */
    void setConnectionLimit(int limit);
    /* Stores the port and listens on it; logs the startup line whatever the result. */
    [[nodiscard]] bool listen(int port);
    /* The port actually bound (the chosen one when listen() was given 0); 0 when not listening. */
    quint16 serverPort() const;

signals:
    /* One per received message, with the uuid text of its connection. */
    void sigNewClientMessage(const QString &client_data, const QString &conn_uuid_str);
    void sigServerConnectionDeleted(const QString &connection_uuid);

public slots:
    /* Takes every pending client, as far as the limit allows; closes the others at once. */
    void onNewConnection();
    /* Writes the bytes, with a "\n" added when they lack it, to every subscribed live-data connection. */
    void onSendLiveDataToClients(const QByteArray &live_data, const QString &category_str);
    /* Writes the bytes, with a "\n" added when they lack it, to the query connection of the uuid. */
    void onSendAnswerToClient(const QByteArray &live_data, const QString &conn_uuid_str);
    /* As onSendAnswerToClient, but the bytes go out unchanged. */
    void onSendAnswerToVerifierClient(const QByteArray &live_data, const QString &conn_uuid_str);
    /* Closes the connection of the uuid after what was written to it has gone out, and forgets it. */
    void deleteConnection(const QString &conn_uid_str);
    void onNewDataFromGUI(const QString &client_data, const QString &conn_uid_str);

private slots:
    void onAcceptPauseOver();

private:
    void watchListener();
    void takeConnection(int descriptor);
    void refuseConnection(int descriptor);
    void pauseAccepting(int error);
    void sendToQueryConnection(const QByteArray &bytes, const QString &uuid);
    bool wantsLiveData(const ZOVA2ClientConnection &connection, const QString &text,
                       const QStringList &fields, const QString &category) const;
    bool wantsDatapoint(const ZOVA2ClientConnection &connection, const QStringList &fields, int first,
                        const QString &category) const;
    void relayMessage(const QString &line, const QString &conn_uid_str);
    void logLiveData(const QString &verb, const QString &category) const;
    void logLiveDatapoint(const QString &verb, const QString &category, const QString &key) const;

    QTcpServer *m_listener = nullptr;
    QSocketNotifier *m_acceptNotifier = nullptr;
    QTimer *m_acceptPause = nullptr;
    QMap<QString, ZOVA2ClientConnection *> m_connections;
    int m_port = 15000;
    QHostAddress m_listenAddress{QHostAddress::Any};
    bool m_queryConnectionsOnly = false;
    int m_connectionLimit = kGuiConnectionLimit;
    bool m_refusing = false;
    bool m_acceptFailing = false;
};

#endif // ZOVA2TCPSERVER_H
