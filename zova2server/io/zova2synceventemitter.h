#ifndef ZOVA2SYNCEVENTEMITTER_H
#define ZOVA2SYNCEVENTEMITTER_H

#include "core/logable.h"

#include <QObject>

class ZOVA2_DB_ZOVAMX;

/* Turns an edge of one digital input of the base unit into a synchronisation event for meter reading. */
class ZOVA2SyncEventEmitter : public QObject, public Logable
{
    Q_OBJECT

public:
    /*
     * The pulse raster: -1 when no synchronisation pulse is used; n >= 0 is 15 minutes doubled
     * n times. Values beyond the named ones are valid.
     */
    enum SYNCHRO_PULSE_RASTER : int {
        SYNCHRO_PULSE_OFF = -1,
        SYNCHRO_PULSE_15_MIN = 0,
        SYNCHRO_PULSE_30_MIN = 1,
        SYNCHRO_PULSE_60_MIN = 2,
        SYNCHRO_PULSE_120_MIN = 3
    };
    Q_ENUM(SYNCHRO_PULSE_RASTER)

    /* Registers SYNCHRO_PULSE_RASTER for queued signals. */
    ZOVA2SyncEventEmitter();

    /* The settings database that holds the pulse attributes (not owned). */
    void setSettingsDatabase(ZOVA2_DB_ZOVAMX *settingsDb);
    /* Reads the pulse attributes and announces the raster with sigSynchroConfigChange. */
    void loadSettings();

signals:
    void sigSynchroConfigChange(ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER pulse_raster);
    void sigSynchroEvent();

public slots:
    void onDIValueChanged(int pin_index, int new_value);

private:
    ZOVA2_DB_ZOVAMX *m_settingsDb = nullptr;
};

#endif // ZOVA2SYNCEVENTEMITTER_H
