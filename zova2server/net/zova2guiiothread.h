#ifndef ZOVA2GUIIOTHREAD_H
#define ZOVA2GUIIOTHREAD_H

#include "core/logable.h"

#include <QByteArray>
#include <QString>
#include <QThread>

#include <atomic>

class ZOVA2TcpServer;

/*
 * Front end of the web interface's I/O processes on 127.0.0.1:15000. Relays every received line
 * with its connection uuid as sigNewGuiCommand, and turns answers and live data into bytes for its
 * server. The object moves itself into its own thread, so its slots run there; the server is made,
 * run and deleted inside run().
 */
class ZOVA2GuiIOThread : public QThread, public Logable
{
    Q_OBJECT

public:
    ZOVA2GuiIOThread();
    ~ZOVA2GuiIOThread() override;

    /* Starts the thread with normal priority. */
    void startThread();
    /* Quits the event loop, waits up to 5000 ms for the thread to end, terminates it when it has not. */
    void stopThread();
    /* The port to listen on, 15000 unless set; only before startThread(). 0 picks a free port. */
    void setListenPort(quint16 port) { m_port = port; }
    /* The port the server listens on; 0 until it does. Callable from any thread. */
    quint16 listeningPort() const { return m_listeningPort.load(); }

signals:
    void sigNewGuiCommand(const QString &gui_cmd, const QString &connection_uuid);
    void sigNewLiveDataToGui(const QByteArray &data, const QString &category);
    void sigNewAnswerToGui(const QByteArray &data, const QString &connection_uuid);

public slots:
    void onNewLiveDataToGuiClients(const QString &gui_data, const QString &category_str);
    void onNewAnswerToGuiClient(const QString &gui_data, const QString &connection_uuid);
    void onNewGuiCommand(const QString &gui_cmd, const QString &conn_uuid_str);

protected:
    void run() override;

private:
    void startTcpServer();
    void deleteTcpServer();

    ZOVA2TcpServer *m_tcpServer = nullptr;
    quint16 m_port = 15000;
    std::atomic<quint16> m_listeningPort{0};
};

#endif // ZOVA2GUIIOTHREAD_H
