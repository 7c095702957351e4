#ifndef ZOVA2TCPCLIENT_H
#define ZOVA2TCPCLIENT_H

#include "core/logable.h"
#include "wiretext.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QString>

class QTcpSocket;

/*
 * Line-framed TCP client: one sigDataReceived per received line, "\n" added to what it sends.
 * It never reconnects by itself; its user calls connect() again while isConnected() is false.
 * Lives in the thread of its user.
 */
class ZOVA2TcpClient : public QObject, public Logable
{
    Q_OBJECT

public:
    explicit ZOVA2TcpClient(QObject *parent = nullptr);

    /* Makes the socket for host and port without connecting; false, nothing changed, when one exists. */
    bool initSocket(const QString &host, quint16 port);
    /* Closes the socket and schedules its deletion. */
    void deleteSocket();
    bool hasSocket() const { return m_socket != nullptr; }
    /* A socket exists and is connected. */
    bool isConnected() const;

signals:
    /* One per received line, without its "\n"; an empty line gives an empty array. */
    void sigDataReceived(const QByteArray &rcvd_data);
    void sigConnectionStateChanged(bool connected);

public slots:
    /* Sends the bytes with a "\n" when connected; logs and drops them otherwise. Does not block. */
    void sendData(const QByteArray &send_data);
    /* Starts a connection attempt; success arrives as sigConnectionStateChanged(true). */
    void connect();
    void disconnect();
    void onSocketReadyRead();
    void onSocketDisconnected();
    void onSocketConnected();
    void onSocketStateChanged(QAbstractSocket::SocketState state);

private:
    QTcpSocket *m_socket = nullptr;
    QString m_host;
    quint16 m_port = 0;
    WireText::LineBuffer m_receiveBuffer;
    bool m_connected = false;
    bool m_reconnect = true;
};

#endif // ZOVA2TCPCLIENT_H
