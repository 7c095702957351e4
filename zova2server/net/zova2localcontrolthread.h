#ifndef ZOVA2LOCALCONTROLTHREAD_H
#define ZOVA2LOCALCONTROLTHREAD_H

#include "core/logable.h"

#include <QByteArray>
#include <QString>
#include <QThread>

class ZOVA2IOCOntroller;

/*
 * Local console for programs on the device. The object moves itself into its own thread, so its
 * slots run there; it calls the I/O controller directly.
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
    /* Quits the thread's event loop, waits up to 5000 ms, terminates it when it has not ended. */
    void stopThread();

signals:
    /* An LED request in the form ZOVA2SERVER::onSetStatusLed takes. */
    void sigSetStatusLed(int behaviour);
    void sigNewMessageToConsoleClient(const QByteArray &answer, const QString &connection_uuid);

public slots:
    void onNewConsoleCommand(const QString &command, const QString &connection_uuid);

private:
    ZOVA2IOCOntroller *m_ioController = nullptr;
};

#endif // ZOVA2LOCALCONTROLTHREAD_H
