#ifndef ZOVA2CLIENTCONNECTION_H
#define ZOVA2CLIENTCONNECTION_H

#include "core/logable.h"
#include "wiretext.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

#include <memory>

class QTcpSocket;
class QTimer;

/*
 * One accepted client of a ZOVA2TcpServer. It cuts what the client sends into messages (lines),
 * fixes on the first message whether the client subscribes to live data or sends queries, keeps the
 * subscriptions of a live-data client and writes what the server hands it.
 *
 * A line longer than WireText::kMaxLineLength is dropped whole and logged once with its length.
 *
 * Flow: the front ends hand every message on to objects of the main thread (or handle it at once).
 * Behind each message the connection posts a mark to the main thread, which comes back once the
 * main thread has worked through everything queued before it. While kMaxWaitingMessages messages
 * wait for that, or kMaxUnsentBytes of answers wait to go out, nothing more is read from the
 * client, so TCP holds it back, and the main thread's queue never holds more than a few lines of
 * one client before the work of the others.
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

    /* Messages of one client that may wait for the main thread at a time. */
    static constexpr int kMaxWaitingMessages = 4;
    /* Bytes of answers for one client that may wait to go out before its reading pauses. */
    static constexpr qint64 kMaxUnsentBytes = 1024 * 1024;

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
    /*
     * The peer has gone: forgets the socket, delivers what it still sent (at the pace above) and
     * then emits sigConnectionClosed.
     */
    void onSocketDisconnected();
    /* Reads what has arrived and delivers the complete lines, as far as the pace allows. */
    void readData();

private slots:
    void onPartialLineTimeout();
    /* The main thread has come to the mark behind one message. */
    void onMessageHandled();

private:
    struct Marks;

    void pump();
    bool paused() const;
    void deliverRest();
    void deliverMessage(QByteArray bytes);
    void postMark();
    void logOverlong(qint64 length);
    void fixConnectionType(const QString &text);
    void finishClosing();

    int m_type = -1;
    QSet<QString> m_categories;
    QSet<QString> m_datapoints;
    QPointer<QTcpSocket> m_socket;
    QString m_uuidString = QUuid::createUuid().toString();
    bool m_firstMessage = true;
    bool m_peerGone = false;
    bool m_pumping = false;
    WireText::LineBuffer m_receiveBuffer;
    int m_waitingMessages = 0;
    std::shared_ptr<Marks> m_marks;
    QTimer *m_partialLineTimer = nullptr;
};

#endif // ZOVA2CLIENTCONNECTION_H
