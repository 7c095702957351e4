#ifndef ZOVA2GUIGLOBALTHREAD_H
#define ZOVA2GUIGLOBALTHREAD_H

#include "core/logable.h"

#include <QByteArray>
#include <QString>
#include <QThread>

#include <atomic>

class ZOVA2TcpServer;

/*
 * Front end of the web interface's device-wide commands on 127.0.0.1:15110. It understands a small
 * vocabulary itself (status live data, storage pause and resume) and relays only the device-search
 * start. The object moves itself into its own thread, so its slots run there; the server is made,
 * run and deleted inside run().
 */
class ZOVA2GuiGlobalThread : public QThread, public Logable
{
    Q_OBJECT

public:
    ZOVA2GuiGlobalThread();
    ~ZOVA2GuiGlobalThread() override;

    /* Starts the thread with normal priority. */
    void startThread();
    /* Quits the event loop, waits up to 5000 ms for the thread to end, terminates it when it has not. */
    void stopThread();
    /* The port to listen on, 15110 unless set; only before startThread(). 0 picks a free port. */
    void setListenPort(quint16 port) { m_port = port; }
    /* The port the server listens on; 0 until it does. Callable from any thread. */
    quint16 listeningPort() const { return m_listeningPort.load(); }

signals:
    void sigNewGuiCommand(const QString &gui_cmd, const QString &connection_uuid);
    void sigNewLiveDataToGui(const QByteArray &data, const QString &category);
    void sigNewAnswerToGui(const QByteArray &data, const QString &connection_uuid);
    void sigCloseConnectionToGui(const QString &connection_uuid);
    void sigPauseStorage(const QString &connection_uuid);
    void sigResumeStorage(const QString &connection_uuid);
    void sigRequestExtModuleStatus();

public slots:
    void onNewLiveDataToGuiClients(const QString &gui_data, const QString &category_str);
    void onNewAnswerToGuiClient(const QString &gui_data, const QString &connection_uuid);
    /* Keeps the status text and sends it as live data of the category "glob"; later clients do not get it. */
    void onSystemStatusChanged(const QString &status);
    /* Answers "put®storage®pause®ack" to the connection, then closes it. */
    void onAcknowledgePauseStore(const QString &connection_uuid);
    /* Answers "put®storage®resume®ack" to the connection, then closes it. */
    void onAcknowledgeResumeStore(const QString &connection_uuid);
    void onNewGuiCommand(const QString &gui_cmd, const QString &conn_uuid_str);

protected:
    void run() override;

private:
    void startTcpServer();
    void deleteTcpServer();
    void acknowledgeAndClose(const QString &answer, const QString &connection_uuid);

    ZOVA2TcpServer *m_tcpServer = nullptr;
    QString m_statusText = QStringLiteral("00000000");
    quint16 m_port = 15110;
    std::atomic<quint16> m_listeningPort{0};
};

#endif // ZOVA2GUIGLOBALTHREAD_H
