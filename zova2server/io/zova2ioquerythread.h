#ifndef ZOVA2IOQUERYTHREAD_H
#define ZOVA2IOQUERYTHREAD_H

#include "core/logable.h"
#include "io/zova2ioitemcfg.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>

class ZOVA2IOCOntroller;

/*
 * The poller of the I/O hardware: runs in its own thread, reads the base unit and the extension
 * modules through the I/O API library every 250 ms and reports each change by one of its signals,
 * which the controller connects to its value-change slots. It knows of the extension modules only
 * which slots carry which kinds of points, handed over by the controller.
 */
class ZOVA2IOQueryThread : public QThread, public Logable
{
    Q_OBJECT

public:
    /* Moves itself into its own thread; the controller is not owned. */
    explicit ZOVA2IOQueryThread(ZOVA2IOCOntroller *controller);
    /* Stops the thread. */
    ~ZOVA2IOQueryThread() override;

    /* The base unit's point counts. */
    void initBaseUnitStorage(uint aiCount, uint pulseCounterCount, uint aoCount);
    /* Which extension slots carry which points; called with copies of the controller's point maps,
     * under its mutex. */
    void setExtModulesInternalStorageFromConfig(const ZOVA2IOPointMap &aiPoints,
                                                const ZOVA2IOPointMap &diPoints,
                                                const ZOVA2IOPointMap &aoPoints,
                                                const ZOVA2IOPointMap &doPoints);
    void startThread();
    /* Asks the thread to end and waits up to 5000 ms, then terminates it. */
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
    ZOVA2IOCOntroller *m_controller = nullptr;
    uint m_baseAiCount = 0;
    uint m_basePulseCounterCount = 0;
    uint m_baseAoCount = 0;
    std::atomic<bool> m_stop{false};
};

#endif // ZOVA2IOQUERYTHREAD_H
