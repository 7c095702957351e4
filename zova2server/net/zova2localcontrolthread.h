#ifndef ZOVA2LOCALCONTROLTHREAD_H
#define ZOVA2LOCALCONTROLTHREAD_H

#include "core/logable.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <cstdint>

class ZOVA2IOCOntroller;
class ZOVA2TcpServer;

/*
 * Local console for programs on the device, on 127.0.0.1:15090: one command per line, words
 * separated by "_", exactly one answer per command: "topo" (the I/O topology as an indented JSON
 * array of slot objects), "get_KIND_SLOT_NN", "set_KIND_SLOT_NN_VALUE" and "status-led_N"; the
 * answers are a value text, "ok", "err", "range", "man" or the JSON document.
 *
 * The object moves itself into its own thread, so its slot runs there; the server is made, run and
 * deleted inside run(). It calls the I/O controller directly; only the module refresh before a
 * topology export is carried out on the controller's thread, while this thread waits.
 *
 * The implementation is spread by concern: zova2localcontrolthread.cpp holds the thread and the
 * commands, zova2localcontrolthread_topology.cpp the topology export.
 */
class ZOVA2LocalControlThread : public QThread, public Logable
{
    Q_OBJECT

public:
    ZOVA2LocalControlThread();
    ~ZOVA2LocalControlThread() override;

    /* Stores the controller (not owned); called before the thread starts. */
    void setIOController(ZOVA2IOCOntroller *controller);
    /* Starts the thread with normal priority. */
    void startThread();
    /* Ends a waiting module refresh, quits the event loop, waits up to 5000 ms for the thread to
     * end and terminates it when it has not. */
    void stopThread();
    /* The port to listen on, 15090 unless set; only before startThread(). 0 picks a free port. */
    void setListenPort(quint16 port) { m_port = port; }
    /* The port the server listens on; 0 until it does. Callable from any thread. */
    quint16 listeningPort() const { return m_listeningPort.load(); }

    /*
     * The topology object of one slot: "Slot", "Type", for slot 0 "Name" (hostName when not empty)
     * and "Location" (when not empty), for slots 1 to 6 "ModbusAddress", and "Signals" with the DI,
     * DO, AI and AO points in key order. Empty when the slot has no type name. Built under the
     * controller's mutex.
     */
    QJsonObject buildSlotTopology(uint8_t slot, const QString &hostName, const QString &location) const;

signals:
    /* An LED request in the form ZOVA2SERVER::onSetStatusLed takes. */
    void sigSetStatusLed(int behaviour);
    void sigNewMessageToConsoleClient(const QByteArray &answer, const QString &connection_uuid);

public slots:
    void onNewConsoleCommand(const QString &command, const QString &connection_uuid);

protected:
    void run() override;

private:
    void startTcpServer();
    void deleteTcpServer();
    /* Runs one simplified command line and emits its one answer. */
    void parseAndDispatchConsoleCommand(const QString &command);
    QString getPoint(const QStringList &words);
    QString setPoint(const QStringList &words);
    QString setDigitalOutput(const QString &address, const QString &value);
    QString setAnalogOutput(const QString &address, const QString &value);
    QString setSensor(const QString &address, const QString &value);
    QString setPulseCount(const QString &address, const QString &value);
    QString statusLed(const QString &value);
    /* The JSON document of every slot that has a type name, slot 0 first. */
    QString topology();
    /* Refreshes the extension modules on the controller's thread; false when stopped meanwhile. */
    bool refreshModulesOnControllerThread();
    /* The last non-empty output line of the hostname program; empty when it fails or takes over 30 s. */
    static QString readHostName();

    ZOVA2TcpServer *m_tcpServer = nullptr;
    ZOVA2IOCOntroller *m_ioController = nullptr;
    QString m_answerUuid;
    quint16 m_port = 15090;
    std::atomic<quint16> m_listeningPort{0};
};

#endif // ZOVA2LOCALCONTROLTHREAD_H
