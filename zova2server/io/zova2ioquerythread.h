#ifndef ZOVA2IOQUERYTHREAD_H
#define ZOVA2IOQUERYTHREAD_H

#include "core/logable.h"
#include "io/zova2ioitemcfg.h"

#include <QMap>
#include <QMutex>
#include <QRecursiveMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <cstdint>

class ZOVA2IOCOntroller;

/*
 * The poller of the I/O hardware: runs in its own thread, reads the base unit and the extension
 * modules through the I/O API library every 250 ms, keeps the last value of everything it reads
 * and reports each change by one of its eighteen signals, which the controller connects to its
 * value-change slots. It knows of the extension modules only which slots carry which kinds of
 * points, handed over by the controller.
 *
 * Threads and locks. The poll loop runs in the poller's thread; the seeding runs in the caller's
 * thread (the main thread at start-up and at every module refresh), while the loop keeps running.
 * The extension caches are touched only under the controller's recursive mutex. The base-unit
 * caches belong to the loop and are used without a lock, except the transistor-output masks,
 * which the seeding reads as well: they are guarded by m_baseOutputsLock. Lock order: the
 * controller's mutex before m_baseOutputsLock. Signals of the loop reach the controller queued;
 * those of a seeding in the main thread are delivered directly.
 */
class ZOVA2IOQueryThread : public QThread, public Logable
{
    Q_OBJECT

public:
    /* Moves itself into its own thread; the controller is not owned and outlives the poller. */
    explicit ZOVA2IOQueryThread(ZOVA2IOCOntroller *controller);
    /* Stops the thread. */
    ~ZOVA2IOQueryThread() override;

    /* The base unit's point counts; all base caches start at their defaults (AI texts "0.0", counts
     * and masks 0, M-Bus active and not shorted), so the first pass reports whatever differs. */
    void initBaseUnitStorage(uint aiCount, uint pulseCounterCount, uint aoCount);
    /*
     * Which extension slots carry which points, from copies of the controller's point maps, whose
     * records may be read only under the controller's mutex (taken here as well). A module that
     * sits in the same slot under the same product name as at the last call keeps its caches, so
     * that nothing it reported already is reported again; any other starts from zero. Then reads
     * the extension inputs, the base unit's transistor outputs and the extension analog values once,
     * reporting what changed.
     */
    void setExtModulesInternalStorageFromConfig(const ZOVA2IOPointMap &aiPoints,
                                                const ZOVA2IOPointMap &diPoints,
                                                const ZOVA2IOPointMap &aoPoints,
                                                const ZOVA2IOPointMap &doPoints);
    void startThread();
    /* Ends the loop at once, even in its pause, and waits up to 5000 ms for the thread; only then
     * terminates it. Must not be called with the controller's mutex held. */
    void stopThread();
    /* The last sensor id read for the input; 0 when none was read. */
    uint getAiSensorId(uint slot, uint index);

signals:
    void sigNewDIValues(uint slot, uint di_values);
    void sigNewTOValues(uint slot, uint to_values);
    void sigNewTOManualModeValues(uint slot, uint to_mm_values);
    void sigNewTOManualModeEnabledValues(uint slot, uint to_mm_enbld_values);
    void sigNewTOShortedValues(uint slot, uint to_shorted_values);
    void sigNewAOManualModeValues(uint slot, uint ao_mm_values);
    void sigNewAOShortedValues(uint slot, uint ao_shorted_values);
    void sigNewSwitchesValues(uint slot, uint switches_values);
    void sigNewSwitchesManualModeValues(uint slot, uint switches_manual_mode_values);
    void sigNewSwitchesManualModeEnabledValues(uint slot, uint switches_mm_enbld_values);
    void sigNewAIValueAsString(uint slot, uint index, QString a_value);
    void sigNewAISensorId(uint slot, uint index, uint new_sensor_id);
    void sigNewAOValueAsString(uint slot, uint index, QString a_value);
    void sigNewPulseCounterValue(uint slot, uint index, uint64_t new_value);
    void sigMBusShortedChanged(bool shorted);
    void sigMBusActiveChanged(bool active);
    void sigNewIoKeys(uint8_t io_keys);
    void sigNewRelKeys(uint8_t rel_keys);

protected:
    void run() override;

private:
    /* What the poller knows and last read of one extension module; a kind is polled only when its
     * flag is set. The inner maps are keyed by the point's channel (pinIndex). */
    struct ExtModuleCache
    {
        QString productName;
        bool hasDi = false;
        quint16 diMask = 0;
        QMap<uint, quint64> pulseCounters;
        bool hasTransistorOutputs = false;
        quint16 toMask = 0;
        quint16 toManualMask = 0;
        quint16 toManualEnabledMask = 0;
        quint16 toShortedMask = 0;
        bool hasSwitches = false;
        quint16 switchMask = 0;
        quint16 switchManualMask = 0;
        quint16 switchManualEnabledMask = 0;
        bool hasAo = false;
        quint8 aoManualMask = 0;
        QMap<uint, qint16> aoValues;
        bool hasAi = false;
        QMap<uint, QString> aiTexts;
        QMap<uint, uint> sensorIds;
    };

    // One pass and its steps, in the order of the pass.
    void pollOnce();
    void queryExtDigitalInputs();
    void queryTransistorOutputs();
    void querySwitches();
    void queryAnalogOutputs();
    void queryExtAnalogOutputs();
    void queryAnalogInputs();
    void queryExtAnalogInputs();
    void queryMeasuringModuleValues(uint slot);
    void queryAiSensorIds();
    void queryPulseCounters();
    void queryMBusStatus();
    void queryKeys();
    /* Sleeps until the next pass; false when a stop was asked for (also during the sleep). */
    bool waitForNextPass();

    // The setters: store a reading that differs from the cache and emit it. Readings wider than
    // their cache are cut to its width first, so a change in unused bits is no change.
    void setDiValues(uint slot, quint32 reading);
    void setTOValues(uint slot, quint32 reading);
    void setTOManualModeValues(uint slot, quint32 reading);
    void setTOManualModeEnabledValues(uint slot, quint32 reading);
    void setTOShortedValues(uint slot, quint32 reading);
    void setSwitchesValues(uint slot, quint32 reading);
    void setSwitchesManualModeValues(uint slot, quint32 reading);
    void setSwitchesManualModeEnabledValues(uint slot, quint32 reading);
    void setAoManualModeValues(uint slot, quint32 reading);
    void setAoShortedValues(uint slot, quint32 reading);
    void setAiValue(uint slot, uint index, const QString &text);
    void setAiSensorId(uint slot, uint index, uint sensorId);
    void setAoValue(uint slot, uint index, qint16 raw);
    void setPulseCounterValue(uint slot, uint index, quint64 count);
    void setMBusActive(bool active);
    void setMBusShorted(bool shorted);
    void setIOKeys(quint32 reading);
    void setRelKeys(quint32 reading);

    struct MaskLog;
    /* The mask setters' work: the reading cut to the cache's width, compared with the cache of slot
     * under its lock (baseLock for the base unit, may be null), stored, logged and emitted. */
    template <typename T>
    void storeMask(uint slot, quint32 reading, QRecursiveMutex *baseLock, T &baseCache,
                   bool ExtModuleCache::*present, T ExtModuleCache::*field, const MaskLog &log,
                   void (ZOVA2IOQueryThread::*signal)(uint, uint));
    /* The cache of slot for a kind: the base one for slot 0, an extension module's when it carries
     * the kind, else null. The caller holds the lock that guards it. */
    template <typename T>
    T *cacheOf(uint slot, T &baseCache, bool ExtModuleCache::*present, T ExtModuleCache::*field);
    /* The lock of slot's caches: the controller's mutex for a module, baseLock (may be null) for slot 0. */
    QRecursiveMutex *cacheLock(uint slot, QRecursiveMutex *baseLock) const;
    /* Empties every extension cache. */
    void clearInternalStorage();
    void seedExtModules(const ZOVA2IOPointMap &aiPoints, const ZOVA2IOPointMap &diPoints,
                        const ZOVA2IOPointMap &aoPoints, const ZOVA2IOPointMap &doPoints);
    static QString floatToString(float value, int precision);

    ZOVA2IOCOntroller *m_controller = nullptr;
    uint m_baseAiCount = 0;
    uint m_basePulseCounterCount = 0;
    uint m_baseAoCount = 0;
    std::atomic<bool> m_stop{false};
    QMutex m_sleepLock;
    QWaitCondition m_wakeUp;
    mutable QRecursiveMutex m_baseOutputsLock;
    quint16 m_baseDiMask = 0;
    quint16 m_baseToMask = 0;
    quint16 m_baseToManualMask = 0;
    quint16 m_baseToManualEnabledMask = 0;
    quint16 m_baseToShortedMask = 0;
    quint16 m_baseSwitchMask = 0;
    quint16 m_baseSwitchManualMask = 0;
    quint16 m_baseSwitchManualEnabledMask = 0;
    quint8 m_baseAoManualMask = 0;
    quint8 m_baseAoShortedMask = 0;
    quint8 m_ioKeys = 0;
    quint8 m_relKeys = 0;
    QMap<uint, QString> m_baseAiTexts;
    QMap<uint, uint> m_baseSensorIds;
    QMap<uint, qint16> m_baseAoValues;
    QMap<uint, quint64> m_basePulseCounters;
    QMap<uint, ExtModuleCache> m_extModules;
    bool m_mbusActive = true;
    bool m_mbusShorted = false;
};

#endif // ZOVA2IOQUERYTHREAD_H
