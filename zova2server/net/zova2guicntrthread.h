#ifndef ZOVA2GUICNTRTHREAD_H
#define ZOVA2GUICNTRTHREAD_H

#include "core/logable.h"

#include <QByteArray>
#include <QString>
#include <QThread>

#include <atomic>

class ZOVA2TcpServer;

/*
 * Front end of the web interface's meter (counter) processes on 127.0.0.1:15050. Relays every
 * received line with its connection uuid as sigNewGuiCommand, answers by uuid and reports closed
 * connections. The object moves itself into its own thread, so its slots run there; the server is
 * made, run and deleted inside run().
 */
class ZOVA2GuiCntrThread : public QThread, public Logable
{
    Q_OBJECT

public:
    ZOVA2GuiCntrThread();
    ~ZOVA2GuiCntrThread() override;

    /* Starts the thread with normal priority. */
    void startThread();
    /* Quits the event loop, waits up to 5000 ms for the thread to end, terminates it when it has not. */
    void stopThread();
    /* The port to listen on, 15050 unless set; only before startThread(). 0 picks a free port. */
    void setListenPort(quint16 port) { m_port = port; }
    /* The port the server listens on; 0 until it does. Callable from any thread. */
    quint16 listeningPort() const { return m_listeningPort.load(); }

signals:
    void sigNewGuiCommand(const QString &gui_cmd, const QString &conn_uuid_str);
    void sigNewAnswerToGui(const QByteArray &data, const QString &connection_uuid);
    void sigTcpConnectionClosed(const QString &connUuid);

public slots:
    void onNewGuiCommand(const QString &gui_cmd, const QString &conn_uuid_str);
    void onTcpServerConnClosed(const QString &connUuid);
    void onNewAnswerToGuiClient(const QString &gui_data, const QString &connection_uuid);

protected:
    void run() override;

private:
    void startTcpServer();
    void deleteTcpServer();

    ZOVA2TcpServer *m_tcpServer = nullptr;
    quint16 m_port = 15050;
    std::atomic<quint16> m_listeningPort{0};
};

#endif // ZOVA2GUICNTRTHREAD_H
