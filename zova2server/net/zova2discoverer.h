#ifndef ZOVA2DISCOVERER_H
#define ZOVA2DISCOVERER_H

#include <QObject>
#include <QString>

/*
 * One device search: asks the devices of the local network to describe themselves and reports
 * each answer, then the end of the search.
 */
class ZOVA2Discoverer : public QObject
{
    Q_OBJECT

public:
    explicit ZOVA2Discoverer(quint16 port);

    /* Starts the search; the answers and the end arrive as signals. */
    void start();

signals:
    void sigNewDiscoveredDevice(const QString &device_info, const QString &ip_addr);
    void sigDiscoveryFinished();

public slots:
    void onUdpListeningTimeout();
    void readPendingDatagrams();

private:
    quint16 m_port = 0;
};

#endif // ZOVA2DISCOVERER_H
