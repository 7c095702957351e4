#ifndef ZOVA2IOCONTROLLER_H
#define ZOVA2IOCONTROLLER_H

#include "core/logable.h"
#include "io/zova2synceventemitter.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>

class ZOVA2_DB_DATA;
class ZOVA2_DB_ZOVAMX;

/*
 * Model of the device's I/O hardware: base unit and extension modules. Lives in the main thread;
 * emitting sigStart runs the start slot there.
 */
class ZOVA2IOCOntroller : public QObject, public Logable
{
    Q_OBJECT

public:
    ZOVA2IOCOntroller();

    /* Stores the two databases (not owned); called before sigStart is emitted. */
    void setDatabases(ZOVA2_DB_DATA *dataDb, ZOVA2_DB_ZOVAMX *settingsDb);
    /* True once the start slot has run to its end; callable from any thread. */
    bool isStarted() const;

signals:
    void sigNewLiveDataToGUIClients(const QString &livedata_msg, const QString &category_str);
    void sigNewAnswerToGUIClient(const QString &livedata_msg, const QString &client_conn_uuid);
    void sigNewStatusToGUIClients(const QString &status_string);
    void sigBaseModuleDiValueChanged(int index, int new_value);
    void sigSynchroConfigChange(ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER pulse_raster);
    void sigSynchroEvent();
    void sigDiCounterValueChanged(const QString &di_addr, uint64_t new_pc_value);
    void sigDiValueChanged(const QString &di_addr, uint new_value);
    void sigRequestCountersData(const QString &counter_id, const QString &conn_uuid_str);
    void sigStart();

public slots:
    void onNewGUICommand(const QString &gui_cmd, const QString &conn_uuid_str);
    void onHalopointActive(bool active);
    void onUpdateSystemStatus(const QString &system_status);
    void onRequestExtModuleStatus();
    void onStart();

private:
    ZOVA2_DB_DATA *m_dataDb = nullptr;
    ZOVA2_DB_ZOVAMX *m_settingsDb = nullptr;
    std::atomic<bool> m_started{false};
};

#endif // ZOVA2IOCONTROLLER_H
