#ifndef ZOVA2GUIIOTHREAD_H
#define ZOVA2GUIIOTHREAD_H

#include "core/logable.h"

#include <QByteArray>
#include <QString>
#include <QThread>

/*
 * Front end of the web interface's I/O commands, answers and live data. The object moves itself
 * into its own thread, so its slots run there.
 */
class ZOVA2GuiIOThread : public QThread, public Logable
{
    Q_OBJECT

public:
    ZOVA2GuiIOThread();
    ~ZOVA2GuiIOThread() override;

    /* Starts the thread with normal priority. */
    void startThread();
    /* Quits the thread's event loop, waits up to 5000 ms, terminates it when it has not ended. */
    void stopThread();

signals:
    void sigNewGuiCommand(const QString &gui_cmd, const QString &connection_uuid);
    void sigNewLiveDataToGui(const QByteArray &data, const QString &category);
    void sigNewAnswerToGui(const QByteArray &data, const QString &connection_uuid);

public slots:
    void onNewLiveDataToGuiClients(const QString &gui_data, const QString &category_str);
    void onNewAnswerToGuiClient(const QString &gui_data, const QString &connection_uuid);
    void onNewGuiCommand(const QString &gui_cmd, const QString &conn_uuid_str);
};

#endif // ZOVA2GUIIOTHREAD_H
