#ifndef ZOVA2_DB_DATA_H
#define ZOVA2_DB_DATA_H

#include "core/logable.h"

#include <QString>
#include <QThread>

/*
 * Storage worker of the data database. The object moves itself into its own thread, so its slots
 * run there. Its destructor does not stop the thread: call stopThread first.
 */
class ZOVA2_DB_DATA : public QThread, public Logable
{
    Q_OBJECT

public:
    /* utc: time stamps are written in UTC; fixed for the life of the object. */
    explicit ZOVA2_DB_DATA(bool utc);

    /* Starts the thread with normal priority. */
    void startThread();
    /* Quits the thread's event loop, waits up to 5000 ms, terminates it when it has not ended. */
    void stopThread();
    /* The UTC setting given to the constructor; readable from any thread. */
    bool utcTimeStamps() const;

signals:
    void sigAcknowledgePauseStore(const QString &connection_uuid);
    void sigAcknowledgeResumeStore(const QString &connection_uuid);
    void sigNewDataToGUIClient(const QString &gui_msg, const QString &client_conn_uuid);
    void sigNewLiveDataToGUIIoClients(const QString &livedata_msg, const QString &category_str);

public slots:
    /* Pauses storage and acknowledges with the requester's uuid. */
    void onPauseStore(const QString &connection_uuid);
    /* Resumes storage and acknowledges with the requester's uuid. */
    void onResumeStore(const QString &connection_uuid);
    void onNewMessageToGuiClient(const QString &gui_data, const QString &gui_data_part2,
                                 const QString &dpDbId, const QString &connection_uuid);

private:
    const bool m_utcTimeStamps;
};

#endif // ZOVA2_DB_DATA_H
