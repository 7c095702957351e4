#ifndef ZOVA2COUNTERSCONTROLLER_H
#define ZOVA2COUNTERSCONTROLLER_H

#include "core/logable.h"
#include "io/zova2synceventemitter.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>

class ZOVA2IOCOntroller;
class ZOVA2_DB_DATA;

/*
 * Meter reading: the configured meters, their sampling through the meter-bus service and the meter
 * part of the web-interface protocol. Lives in the main thread; emitting sigStart there runs onStart
 * at once.
 */
class ZOVA2CountersController : public QObject, public Logable
{
    Q_OBJECT

public:
    ZOVA2CountersController();

    /* Stores the I/O controller and the data database (not owned); called before sigStart. */
    void setObjects(ZOVA2IOCOntroller *ioController, ZOVA2_DB_DATA *dataDb);
    /*
     * Reloads the Modbus meter model templates into the counter database; true when every
     * template was stored. Blocks the calling (main) thread while it works.
     */
    bool loadModbusModels();
    /* True once sigStart has run onStart; callable from any thread. */
    bool isStarted() const { return m_started; }
    /* True once onSystemInitCompleted has run; callable from any thread. */
    bool isSystemInitCompleted() const { return m_systemInitCompleted; }
    /* The last state of the link to the meter-bus service; callable from any thread. */
    bool isConnected() const { return m_connected; }

    /*
     * A sampling overflow whose put-off tick has not been worked off yet, and one that happened
     * since the supervisor last looked (only the supervisor clears it). Read from its thread.
     */
    std::atomic<bool> sampleOverflowPending{false};
    std::atomic<bool> sampleOverflowSeen{false};

signals:
    void sigStart();
    void sigNewDataToGUIClient(const QString &gui_msg, const QString &client_conn_uuid);
    void sigNewAnswerToUiGUIClient(const QString &answer_str, const QString &conn_uuid);
    void sigNewLiveDataToGUIIoClients(const QString &livedata_msg, const QString &category_str);
    void sigNewDataAddExtensionToGUIClient(const QString &gui_msg, const QString &gui_msg_part2,
                                           const QString &dpDbId, const QString &client_conn_uuid);
    void sigNewMessageToVerifier(const QString &message);

public slots:
    void onNewGUICommand(const QString &gui_cmd, const QString &conn_uuid);
    void onRequestCountersData(const QString &counter_id, const QString &conn_uuid);
    void onTcpServerDisconnected(const QString &conn_uuid);
    void onSynchroConfigChange(ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER pulse_raster);
    void onSynchroEvent();
    void onDiValueChanged(const QString &di_addr, uint new_value);
    void onDiCounterValueChanged(const QString &di_addr, uint64_t new_value);
    void onSystemInitCompleted();

private slots:
    void onStart();
    void onConnectionStateChanged(bool connected);

private:
    ZOVA2IOCOntroller *m_ioController = nullptr;
    ZOVA2_DB_DATA *m_dataDb = nullptr;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_systemInitCompleted{false};
    std::atomic<bool> m_connected{false};
};

#endif // ZOVA2COUNTERSCONTROLLER_H
