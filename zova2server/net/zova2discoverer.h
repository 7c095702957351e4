#ifndef ZOVA2DISCOVERER_H
#define ZOVA2DISCOVERER_H

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>

class QTimer;
class QUdpSocket;

/*
 * One device search: sends "ZOVA2?" and "ZOVA2!" to the discovery port of every device and collects
 * the answers until no datagram has arrived for 3000 ms. Answers whose md5 does not match their body
 * are dropped; per answering address a "ZOVA2DB" answer replaces a "ZOVA2DA" one, and of two
 * "ZOVA2DA" answers the first is kept. At the end every address is reported in text order with
 * sigNewDiscoveredDevice, then sigDiscoveryFinished.
 *
 * The requests go to the IPv4 broadcast address; the environment variable
 * ZOVA_DISCOVERY_DESTINATION replaces it (tests point it at a loopback address). Lives in the main
 * thread; nothing blocks.
 */
class ZOVA2Discoverer : public QObject
{
    Q_OBJECT

public:
    explicit ZOVA2Discoverer(quint16 port);
    ~ZOVA2Discoverer() override;

    /* Sends both requests and opens the 3000 ms answer window. */
    void start();
    /* Binds a fresh socket to a free port, forgets earlier answers and sends both requests. */
    void bindAndBroadcast();
    /* Checks one answer and records its body for address. */
    void processDatagram(const QByteArray &datagram, const QString &address);

signals:
    /* One answering device: its body (fields joined by "®") and its address text. */
    void sigNewDiscoveredDevice(QString device_info, QString ip_addr);
    /* The answer window has closed; every answer has been reported. */
    void sigDiscoveryFinished();

public slots:
    /* Reports the collected answers, then the end of the search. */
    void onUdpListeningTimeout();
    /* Collects every waiting answer and restarts the answer window. */
    void readPendingDatagrams();

private:
    quint16 m_port = 0;
    QUdpSocket *m_socket = nullptr;
    QTimer *m_timer = nullptr;
    QMap<QString, QString> m_answers;
};

#endif // ZOVA2DISCOVERER_H
