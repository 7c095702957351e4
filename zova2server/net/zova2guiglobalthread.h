#ifndef ZOVA2GUIGLOBALTHREAD_H
#define ZOVA2GUIGLOBALTHREAD_H

#include "core/logable.h"

#include <QByteArray>
#include <QString>
#include <QThread>

/*
 * Front end of the web interface's device-wide commands: device search, storage pause and resume,
 * system and extension-module status. The object moves itself into its own thread, so its slots
 * run there.
 */
class ZOVA2GuiGlobalThread : public QThread, public Logable
{
    Q_OBJECT

public:
    ZOVA2GuiGlobalThread();
    ~ZOVA2GuiGlobalThread() override;

    /* Starts the thread with normal priority. */
    void startThread();
    /* Quits the thread's event loop, waits up to 5000 ms, terminates it when it has not ended. */
    void stopThread();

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
    void onSystemStatusChanged(const QString &status);
    void onAcknowledgePauseStore(const QString &connection_uuid);
    void onAcknowledgeResumeStore(const QString &connection_uuid);
    void onNewGuiCommand(const QString &gui_cmd, const QString &conn_uuid_str);
};

#endif // ZOVA2GUIGLOBALTHREAD_H
