#ifndef ZOVA2SYNCEVENTEMITTER_H
#define ZOVA2SYNCEVENTEMITTER_H

#include "core/logable.h"

#include <QObject>
#include <QString>

class ZOVA2_DB_ZOVAMX;

/*
 * Turns an edge of one digital input of the base unit into a synchronisation event for meter
 * reading. Its four attributes live in the settings database (sync_pulse_enabled,
 * sync_pulse_di_idx, sync_pulse_edge_type, sync_pulse_raster). Lives in the main thread; its slot
 * is fed directly by the I/O controller.
 */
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

    /* All attributes 0, no settings database; registers SYNCHRO_PULSE_RASTER for queued signals. */
    ZOVA2SyncEventEmitter();

    /* The settings database that holds the pulse attributes (not owned). */
    void setSettingsDatabase(ZOVA2_DB_ZOVAMX *settingsDb);
    /* The number of digital inputs of the base unit: DI indexes from 0 below it are accepted. */
    void setDiCount(int count);
    /* Reads the four attributes (an unreadable or unacceptable value counts as 0) and announces the
     * raster with sigSynchroConfigChange (-1 when disabled). */
    void loadSettings();

    int isEnabled() const;
    int getDiIndex() const;
    int getEdgeType() const;
    int getRaster() const;
    /*
     * Each setter takes a new value and, when it differs and is acceptable, stores it and writes its
     * settings key (a failed write is logged as an error). Acceptable: any enabled value (0 off,
     * above 0 on, below 0 announces the raster without detecting edges), a DI index of the base
     * unit, edge type 0 (falling) or 1 (rising), raster -1 to 11. Anything else changes nothing.
     */
    void setEnabled(int enabled);
    void setDiIndex(int diIndex);
    void setEdgeType(int edgeType);
    void setRaster(int raster);

    /* "syncp®attrs®ENABLED®DI_INDEX®EDGE_TYPE®RASTER", the answer of get®syncp®attrs. */
    QString getAttributesText() const;
    /* Applies put®syncp®attrs®ENABLED®DI_INDEX®EDGE_TYPE®RASTER (the whole line) and returns the
     * attribute text, announcing the raster; a line of any other field count changes nothing and
     * returns an empty text. */
    QString setAttributesFromGui(const QString &gui_cmd);

signals:
    void sigSynchroConfigChange(ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER pulse_raster);
    void sigSynchroEvent();

public slots:
    /* A state report of the base unit's DI pin_index; an edge of the configured kind on the
     * configured input emits sigSynchroEvent. */
    void onDIValueChanged(int pin_index, int new_value);

private:
    int readAttribute(const QString &key) const;
    int refusedAttribute(const QString &key, int value);
    /* Writes one attribute to the settings database; a failure is logged as an error. */
    void storeAttribute(const QString &key, int value);
    void announceRaster();
    bool acceptsDiIndex(int diIndex) const;

    int m_edgeType = 0;
    int m_raster = 0;
    int m_enabled = 0;
    int m_diIndex = 0;
    int m_lastValue = 0;
    int m_diCount = 0;
    ZOVA2_DB_ZOVAMX *m_settingsDb = nullptr;
};

#endif // ZOVA2SYNCEVENTEMITTER_H
