#ifndef ZOVA2CLIENTCONNECTION_H
#define ZOVA2CLIENTCONNECTION_H

#include "core/logable.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

class QTcpSocket;
class QTimer;

/*
 * One accepted client of a ZOVA2TcpServer. It cuts what the client sends into messages (lines),
 * fixes on the first message whether the client subscribes to live data or sends queries, keeps the
 * subscriptions of a live-data client and writes what the server hands it.
 *
 * Lives in the thread of its server. The socket stays a child of the QTcpServer that accepted it and
 * is deleted once it has disconnected, so an answer written just before a close still goes out.
 */
class ZOVA2ClientConnection : public QObject, public Logable
{
    Q_OBJECT

public:
    enum ClientConnectionType { LIVE_DATA = 0, IO_QUERY = 1 };
    Q_ENUM(ClientConnectionType)

    explicit ZOVA2ClientConnection(QTcpSocket *socket, QObject *parent = nullptr);
    ~ZOVA2ClientConnection() override;

    /* LIVE_DATA, IO_QUERY, or -1 until the first message. */
    int getConnectionType() const { return m_type; }
    void setConnectionType(int type) { m_type = type; }
    /* Makes this a query connection now, so that its first message does not decide it. */
    void fixQueryConnection();
    /* The uuid as QUuid::toString gives it: 38 characters, lower-case hex digits in braces. */
    QString getUuidString() const { return m_uuidString; }
    QSet<QString> getCategories() const { return m_categories; }
    /* Single points and datapoints, each "field®field". */
    QSet<QString> getDatapoints() const { return m_datapoints; }
    /* Adds the category or datapoint that a live-data request names; the fields are taken unchanged. */
    void addSubscriptions(const QString &text);
    /* Upper-case hex bytes in bracketed groups of up to eight: "[01 02 03 04 05 06 07 08] [09 0A]". */
    static QString hexDump(const QByteArray &bytes);
    /*
     * Ends the connection from this side: what was written is flushed, then the socket disconnects
     * and is deleted once it has. Nothing more is read or delivered. Does nothing a second time.
     */
    void close();

signals:
    void sigConnectionClosed(const QString &conn_uuid_str);
    /* One per message: a line without "\n" (and a "\r" before it), or a tail without line end. */
    void sigNewDataFromGUI(const QString &client_data, const QString &conn_uuid_str);

public slots:
    /* Writes the bytes as they are and flushes; nothing without a socket. Does not block. */
    void sendData(const QByteArray &send_data);
    /* The peer has gone: delivers what it still sent, forgets the socket, emits sigConnectionClosed. */
    void onSocketDisconnected();
    /* Reads what has arrived and delivers every complete line at once. */
    void readData();

private slots:
    void onPartialLineTimeout();

private:
    void deliverLines();
    void deliverPartialLine();
    void deliverMessage(const QByteArray &bytes);
    void fixConnectionType(const QString &text);

    int m_type = -1;
    QSet<QString> m_categories;
    QSet<QString> m_datapoints;
    QPointer<QTcpSocket> m_socket;
    QString m_uuidString = QUuid::createUuid().toString();
    bool m_firstMessage = true;
    QByteArray m_receiveBuffer;
    QTimer *m_partialLineTimer = nullptr;
};

#endif // ZOVA2CLIENTCONNECTION_H
