#ifndef ZOVA2VERIFIERTHREAD_H
#define ZOVA2VERIFIERTHREAD_H

#include "core/logable.h"

#include <QString>
#include <QThread>

class ZOVA2CountersController;
class ZOVA2EepromReadWrite;
class ZOVA2HealthChecker;
class ZOVA2IOCOntroller;

/*
 * Production-test and provisioning server. The object moves itself into its own thread, so its
 * slots run there. From setObjects on it owns the EEPROM object.
 */
class ZOVA2VerifierThread : public QThread, public Logable
{
    Q_OBJECT

public:
    ZOVA2VerifierThread();
    ~ZOVA2VerifierThread() override;

    /* Stores the collaborators (only the EEPROM object is owned); called before startThread. */
    void setObjects(ZOVA2IOCOntroller *ioController, ZOVA2CountersController *countersController,
                    ZOVA2HealthChecker *healthChecker, ZOVA2EepromReadWrite *eeprom);
    /* Starts the thread with normal priority. */
    void startThread();
    /* Quits the thread's event loop, waits up to 5000 ms, terminates it when it has not ended. */
    void stopThread();

signals:
    /* Delay in seconds. */
    void sigReboot(int delay_seconds);
    void sigShutdown(int delay_seconds);
    /* An LED request in the form ZOVA2SERVER::onSetStatusLed takes. */
    void sigSetStatusLed(int behaviour);

public slots:
    /* A meter-bus test answer line. */
    void onNewDataFromCountersController(const QString &message);

private:
    ZOVA2IOCOntroller *m_ioController = nullptr;
    ZOVA2CountersController *m_countersController = nullptr;
    ZOVA2HealthChecker *m_healthChecker = nullptr;
    ZOVA2EepromReadWrite *m_eeprom = nullptr;
};

#endif // ZOVA2VERIFIERTHREAD_H
