#ifndef ZOVA2DISCOVERYLISTENER_H
#define ZOVA2DISCOVERYLISTENER_H

#include <QObject>
#include <QString>

class ZOVA2_DB_ZOVAMX;

/* Answers the UDP discovery requests of other devices with a description of this one. */
class ZOVA2DiscoveryListener : public QObject
{
    Q_OBJECT

public:
    explicit ZOVA2DiscoveryListener(QObject *parent = nullptr);

    /* Stores the UDP port and the settings database (not owned). */
    void configure(quint16 port, ZOVA2_DB_ZOVAMX *settingsDb);
    /* Stores the device-model name and the serial number of the device identity. */
    void setDeviceInfo(const QString &modelName, const QString &serial);
    /* Opens the listener on the configured port; the outcome is not reported. */
    void bind();

public slots:
    void readPendingDatagrams();

private:
    quint16 m_port = 0;
    QString m_modelName;
    QString m_serial;
    ZOVA2_DB_ZOVAMX *m_settingsDb = nullptr;
};

#endif // ZOVA2DISCOVERYLISTENER_H
