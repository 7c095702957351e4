#ifndef ZOVA2GUICNTRTHREAD_H
#define ZOVA2GUICNTRTHREAD_H

#include "core/logable.h"

#include <QByteArray>
#include <QString>
#include <QThread>

/*
 * Front end of the web interface's meter commands and answers. The object moves itself into its
 * own thread, so its slots run there.
 */
class ZOVA2GuiCntrThread : public QThread, public Logable
{
    Q_OBJECT

public:
    ZOVA2GuiCntrThread();
    ~ZOVA2GuiCntrThread() override;

    /* Starts the thread with normal priority. */
    void startThread();
    /* Quits the thread's event loop, waits up to 5000 ms, terminates it when it has not ended. */
    void stopThread();

signals:
    void sigNewGuiCommand(const QString &gui_cmd, const QString &conn_uuid_str);
    void sigNewAnswerToGui(const QByteArray &data, const QString &connection_uuid);
    void sigTcpConnectionClosed(const QString &connUuid);

public slots:
    void onNewGuiCommand(const QString &gui_cmd, const QString &conn_uuid_str);
    void onTcpServerConnClosed(const QString &connUuid);
    void onNewAnswerToGuiClient(const QString &gui_data, const QString &connection_uuid);
};

#endif // ZOVA2GUICNTRTHREAD_H
