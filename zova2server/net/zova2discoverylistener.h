#ifndef ZOVA2DISCOVERYLISTENER_H
#define ZOVA2DISCOVERYLISTENER_H

#include <QObject>
#include <QString>

class QUdpSocket;
class ZOVA2_DB_ZOVAMX;

/*
 * Answers the discovery requests of other devices on one UDP port.
 *
 * "ZOVA2?" gets "ZOVA2DA®" + md5 + "®" + body and one NUL byte, "ZOVA2!" gets the same with
 * "ZOVA2DB" and the node-red state appended to the body. The body is model, software version,
 * serial, MAC address, host name and location joined by "®"; the md5 is the lower-case hex digest
 * of the body's UTF-8 bytes. Any other datagram is passed over.
 *
 * Lives in the main thread. Model, version, serial and MAC are fixed by setDeviceInfo(); host name,
 * location and node-red state are read for every answer, and those reads start external programs
 * and wait for them (up to 30 s each), blocking the event loop meanwhile.
 */
class ZOVA2DiscoveryListener : public QObject
{
    Q_OBJECT

public:
    explicit ZOVA2DiscoveryListener(QObject *parent = nullptr);
    ~ZOVA2DiscoveryListener() override;

    /* Stores the UDP port and the settings database (not owned) that holds "location". */
    void configure(quint16 port, ZOVA2_DB_ZOVAMX *settingsDb);
    /* Stores model and serial, then reads the MAC address and the software version (blocks). */
    void setDeviceInfo(const QString &modelName, const QString &serialNumber);
    /* Binds the port on all addresses (shared) and starts answering; false and an error log line when the
     * port cannot be bound. */
    bool bind();

    /* Last non-empty line of the version file; "ERROR" when it is missing, unreadable or blank. */
    QString getSwVersion() const;
    /* Lower-case output of the MAC script for eth0; "ERROR" unless it ran fine and shows a MAC address. */
    QString getMacAddr() const;
    /* Last non-empty line of /etc/hostname as the cat program prints it; empty when that fails. */
    QString getHostname() const;
    /* "0" to "3": 1 when node-red is installed, plus 2 when a node-red process runs. */
    QString getNodeRedState() const;
    /* The settings key "location"; "ERROR" when it cannot be read. */
    QString getLocation() const;

public slots:
    /* Answers every waiting request. */
    void readPendingDatagrams();

private:
    QString answerFor(const QByteArray &request) const;

    QUdpSocket *m_socket = nullptr;
    quint16 m_port = 0;
    QString m_modelName;
    QString m_swVersion;
    QString m_macAddr;
    QString m_serialNumber;
    ZOVA2_DB_ZOVAMX *m_settingsDb = nullptr;
};

#endif // ZOVA2DISCOVERYLISTENER_H
