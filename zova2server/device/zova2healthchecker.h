#ifndef ZOVA2HEALTHCHECKER_H
#define ZOVA2HEALTHCHECKER_H

#include "core/logable.h"

#include <QString>
#include <QThread>

#include <atomic>

class ZOVA2CountersController;
class ZOVA2IOCOntroller;
class ZOVA2_DB_DATA;
class ZOVA2_DB_ZOVAMX;

/*
 * Process and status supervisor. The object moves itself into its own thread, so its slots run
 * there. The two LED flags are written by the application's LED slot in the main thread and read
 * by the supervisor's passes, hence atomic.
 */
class ZOVA2HealthChecker : public QThread, public Logable
{
    Q_OBJECT

public:
    ZOVA2HealthChecker();
    ~ZOVA2HealthChecker() override;

    /* Stores the four objects (not owned) and clears both LED flags; called before startThread. */
    void init(ZOVA2IOCOntroller *ioController, ZOVA2CountersController *countersController,
              ZOVA2_DB_DATA *dataDb, ZOVA2_DB_ZOVAMX *settingsDb);
    /* Starts the thread with normal priority. */
    void startThread();
    /* Quits the thread's event loop, waits up to 5000 ms, terminates it when it has not ended. */
    void stopThread();

    /* While set, a pass with a status change does not set the LED. */
    void setLedOverride(bool on);
    bool isLedOverride() const;
    /* When set, the next pass re-applies the supervisor's own LED state once. */
    void setLedRefresh(bool on);
    bool isLedRefresh() const;

signals:
    /* LED behaviour 0, 1 or 2. */
    void sigSetStatusLed(int behaviour);
    void sigNewStatusToGUIClients(const QString &status_string);
    void sigNewStatusToIOController(const QString &status_string);
    void sigHalopointActive(bool status);
    void sigSystemInitDone();

private:
    ZOVA2IOCOntroller *m_ioController = nullptr;
    ZOVA2CountersController *m_countersController = nullptr;
    ZOVA2_DB_DATA *m_dataDb = nullptr;
    ZOVA2_DB_ZOVAMX *m_settingsDb = nullptr;
    std::atomic<bool> m_ledOverride{false};
    std::atomic<bool> m_ledRefresh{false};
};

#endif // ZOVA2HEALTHCHECKER_H
