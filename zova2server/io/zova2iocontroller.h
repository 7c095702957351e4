#ifndef ZOVA2IOCONTROLLER_H
#define ZOVA2IOCONTROLLER_H

#include "core/logable.h"
#include "io/zova2ioitemcfg.h"
#include "io/zova2synceventemitter.h"

#include <QMap>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class QDateTime;
class QTimer;
class ZOVA2IOQueryThread;
class ZOVA2_DB_DATA;
class ZOVA2_DB_IO;
class ZOVA2_DB_ZOVAMX;

/* A text per extension slot, such as the value of one datapoint on every module. */
typedef QMap<uint8_t, QString> ZOVA2SlotTextMap;

/*
 * The model of the device's I/O hardware: the base unit (slot 0) and up to six extension modules
 * (slots 1 to 6), one ZOVA2IOItemCfg record per I/O point in four point maps (DI, DO, AI, AO), the
 * last bitmasks the polling thread reported, the extension-module table and a few device flags.
 * It reaches the hardware through the I/O API library libqj-io-api.
 *
 * Threads and locks. The object lives in the main thread; its start slot, slots and builders run
 * there. The local console, the production-test server, the supervisor and the polling thread call
 * its operations directly. The recursive mutex (getMutex) guards the point maps and the records in
 * them, the extension-module table, the last-bitmask maps and every library call except the driver
 * probe and the module deletion; every operation that needs it takes it itself, for its whole run,
 * so a caller may wait as long as the longest holder (a manual-mode change: about 1 s). Records
 * reached through a map copy (getDiConfigOfSlot and the like) may be used only while the caller
 * holds the mutex. Flags, counts and key bitmasks are atomics, read and written without it.
 *
 * Answers for a point key that names no point (or a point of a module in error, where the module
 * is checked): "ERROR", 999, 254 or false, as each operation says.
 *
 * The implementation is spread by concern:
 *   zova2iocontroller.cpp             life cycle, start slot, base unit, labels, point-map getters
 *   zova2iocontroller_values.cpp      values, manual modes, shorted states and sensors by point key
 *   zova2iocontroller_device.cpp      keys, LEDs, calibration, versions, counts, Modbus serial buses
 *   zova2iocontroller_extmodules.cpp  extension modules
 *   zova2iocontroller_recording.cpp   periodic analog recording
 *   zova2iocontroller_slots.cpp       the slots fed by the polling thread and the supervisor
 *   zova2iocontroller_gui.cpp         the GUI I/O protocol, the user sensor curve, the system configuration
 *   zova2iocontroller_guiconfig.cpp   point configuration from the GUI
 */
class ZOVA2IOCOntroller : public QObject, public Logable
{
    Q_OBJECT

public:
    /* Sub-type arguments of buildIoPointLabel for the base unit's outputs. */
    enum LabelSubType { LABEL_TRANSISTOR = 2, LABEL_RELAY = 3, LABEL_TRIAC = 4 };

    // ---- Life cycle and configuration (zova2iocontroller.cpp)

    /* Connects sigStart to onStart, so that a sigStart from any thread runs the start slot here. */
    ZOVA2IOCOntroller();
    /* Stops and deletes the polling thread, then the detector, the io database and the records. */
    ~ZOVA2IOCOntroller() override;

    /* Stores the two databases (not owned); called before sigStart is emitted. */
    void setDatabases(ZOVA2_DB_DATA *dataDb, ZOVA2_DB_ZOVAMX *settingsDb);
    /* True once the start slot has run to its end; callable from any thread. */
    bool isStarted() const;
    /* The recursive mutex that guards the point maps, their records and the library calls. */
    QRecursiveMutex *getMutex() const;

    /* Builds the base unit's records (slot 0) from the library's counts and the io database. */
    void buildInternalConfig();
    /* The terminal label of a point: base unit by kind and sub-type (LabelSubType for DO), extension
     * module by kind and module type code; "UNKNOWN" for any other combination. */
    static QString buildIoPointLabel(int kind, int subType, uint number, uint slot, uint moduleType,
                                     const QString &givenName);

    /* A copy of one slot's points of a kind (empty when the slot has none), made under the mutex; the
     * records stay the controller's. */
    ZOVA2IOSlotMap getDiConfigOfSlot(uint8_t slot) const;
    ZOVA2IOSlotMap getDoConfigOfSlot(uint8_t slot) const;
    ZOVA2IOSlotMap getAiConfigOfSlot(uint8_t slot) const;
    ZOVA2IOSlotMap getAoConfigOfSlot(uint8_t slot) const;
    /* The configuration telegrams of every point of kind ("di", "do", "ai", "ao") in slot order, for
     * the selector "all"; empty for any other kind or selector. */
    QStringList getConfigList(const QString &kind, const QString &selector) const;

    // ---- Values by point key (zova2iocontroller_values.cpp)

    /* "0" or "1" from the slot's last DI bitmask; "ERROR" when missing or the module is in error. */
    QString getDIValueStrByAddress(const QString &diaddr);
    /* "0" or "1" from the library's DO word of the slot; "ERROR" as above. */
    QString getDOValueStrByAddress(const QString &doaddr);
    /* The record's value text; "ERROR" as above. */
    QString getAIValueByAddress(const QString &aiaddr);
    QString getAOValueByAddress(const QString &aoaddr);
    /* The record's pulse count in decimal; "ERROR" as above. */
    QString getDICounterValueByAddress(const QString &diaddr);
    /* Writes the count given as an unsigned 64-bit decimal text; false for any other text, a
     * missing point or a module in error. The record follows through the polling thread. */
    bool setDICounterValueByAddress(const QString &diaddr, const QString &value);
    /* True when the DI is pulse-counter capable and its counter is on. */
    bool isPulseCounterActiveByAddress(const QString &diaddr);
    /* The point's bit of the library's manual-mode word; 999 (DO) or 254 (AO) when missing. */
    uint16_t getDOManualModeByAddress(const QString &doaddr);
    uint8_t getAOManualModeByAddress(const QString &aoaddr);
    /* The record's shorted state (0 for a relay or triac); 999 when missing. */
    int getDOShortedByAddress(const QString &doaddr);
    int getAOShortedByAddress(const QString &aoaddr);
    /* Switches the output; false when missing or the module is in error. */
    bool setDOValueByAddress(const QString &doaddr, int value);
    /*
     * Puts a base-unit output in or out of manual mode: hand-enable off, wait (at most about 1 s)
     * until the library reports it off, set the hand state, hand-enable on. False for a missing
     * point, a module point, or when the wait runs out (hand-enable is then switched on again).
     */
    bool setDOManualModeByAddress(const QString &doaddr, int state);
    bool setAOManualModeByAddress(const QString &aoaddr, int state);
    /* Sets output value and default from a number 0 to 10.24 (clamped) and reads the value back into
     * the record; false for a text that is not a finite number or a missing point. */
    bool setAOValueByAddress(const QString &aoaddr, const QString &value);
    /* Writes a writable datapoint of a measuring module; false when nothing was written. */
    bool setAIValueByAddress(const QString &aiaddr, uint value);
    /* The library's sensor id of the input; 254 when missing. */
    uint8_t getAISensorConfigByAddress(const QString &aiaddr);
    /* Sets the sensor type (0 to 37; mapped on TQ-PL5 modules), with notify also as live data. */
    bool setAISensorConfigByAddress(const QString &aiaddr, uint sensorId, bool notify);

    // ---- Device functions (zova2iocontroller_device.cpp)

    bool isMBusShorted() const;
    /* Bits 0 to 2: an analog output shorted, 3 to 6: a transistor output shorted, 7: M-Bus shorted. */
    uint8_t getShortageStatus() const;
    /* Bit key_id of the last key bitmask; 0 for an id outside 0 to 7. */
    int getIOKeyPressed(int key_id) const;
    int getRelKeyPressed(int key_id) const;
    /* Manual-mode LED of an analog output ("AO", 0 to 2) or a relay ("REL", 0 to 7): 0 done, 1
     * another board type, 2 index out of range. */
    int setManualModeLED(const QString &board_type, uint led_index, int led_state);
    /* Base-unit count: 0 DIs, 1 relays, transistor outputs and triacs, 2 AIs, 3 AOs; else 0. */
    uint8_t getIoCount(int kind) const;
    /* Calibration mode on, step 1 expected next. */
    bool initCalibration();
    /* Calibration mode off. */
    bool abortCalibration();
    /* The library's calibration status (2 while a step runs); a status other than 2 ends the step. */
    int getCalibrationStatus();
    /* 0 started, 101 not in calibration mode, 102 a step runs, 103 step outside 1 to 12, 104 not the
     * step expected, 105 refused by the library; a step above 12 also ends calibration mode. */
    int performCalibrationStep(uint step);
    /* Version numbers of I/O board 0 or 1 (only the lowest bit of board counts). */
    uint16_t getBootloaderVersion(uint board);
    uint16_t getHardwareVersion(uint board);
    uint16_t getSoftwareVersion(uint board);
    /* Slot 0: the device model name; 1 to 6: the module's product name, empty without a module. */
    QString getModuleTypeName(int slot) const;
    /* The "location" setting; "ERROR" when it cannot be read, empty before the settings database
     * is handed over. */
    QString getLocation() const;
    /* "modbus®config®BUS®BAUD®PARITY®RETRIES®TIMEOUT" with the settings read back, or
     * "modbus®config®BUS®error" when the bus did not take them or a value is wider than its library
     * field (parity and retries 8 bits, time-out 16 bits). */
    QString setModbusConfig(int bus, uint baud, uint parity, uint retries, uint timeout);
    QString getModbusConfig(int bus);
    /* "TIMEOUT_ERRORS®CRC_ERRORS" of the bus. */
    QString getModbusErrorCounters(int bus);

    // ---- Extension modules (zova2iocontroller_extmodules.cpp)

    /* Rebuilds the records of slots 1 to 6 and the extension-module table from the module bus. */
    void buildExtModulesConfig();
    /* The named datapoints of a measuring module by datapoint index (63 entries). */
    static QMap<uint16_t, QString> buildMeasuringModuleDatapointNames();
    /* Re-reads the status code of every module in the table; false when any reports 2 (in error).
     * Called by the supervisor from its thread. */
    bool checkExtModuleStatus();
    /*
     * Rebuilds the extension modules from the bus, recomputes the record tick and re-seeds the
     * polling thread; false when any module is in error. Modules that are still in their slot keep
     * the state of their points, so nothing is reported that did not change. Main thread only (it
     * uses the io database and the record timer).
     */
    bool refreshExtModules();
    /* Starts a search on the module bus; when it ends, the connection with that uuid (the last
     * requester) gets "search®modules®done" through sigNewAnswerToGUIClient. */
    void startExtModuleSearch(const QString &conn_uuid_str);
    /* values: per module of the table, the value text of its AI point with that index ("ERROR"
     * when it has none or is in error). */
    void getValuesOfIoAddrForAllSlots(uint16_t index, ZOVA2SlotTextMap &values);
    /* "modules®extension" and "#SLOT®NAME®STATUS" per module; with all four maps also the texts of
     * datapoints 109 to 112 of each module. */
    QString getExtensionModulesTelegram(const ZOVA2SlotTextMap *m109 = nullptr,
                                        const ZOVA2SlotTextMap *m110 = nullptr,
                                        const ZOVA2SlotTextMap *m111 = nullptr,
                                        const ZOVA2SlotTextMap *m112 = nullptr);
    /* The telegram with the datapoints 109 to 112 read before a refresh and the modules after it. */
    QString buildExtModulesTelegram();

    // ---- Periodic analog recording (zova2iocontroller_recording.cpp)

    /* Recomputes the record tick from the sub-minute record ranges of the analog points and
     * restarts a running record timer on the next boundary of a changed tick. */
    void updateRecordTickInterval();
    /* The record tick in milliseconds. */
    int getRecordTick() const;
    /* Hands an I/O event to the data database's queue; nothing when no data database was given. */
    void saveIOEvent(const QString &type, const QString &address, const QString &valueStr,
                     const QString &origin, int hand, const QDateTime &time);
    /* The wall clock of the recording and the I/O events (local time); tests put their own in. */
    void setClock(std::function<QDateTime()> clock);

    // ---- Lookups of the value-change slots (zova2iocontroller_slots.cpp)

    /* The first DO point of slot (in point-key order) with that sub-type and channel; null when none. */
    ZOVA2IOItemCfg *findDOItemCfg(uint slot, int subType, int channel) const;
    /* The first AO point of slot with that channel; null when none. */
    ZOVA2IOItemCfg *findAOItemCfg(uint slot, int channel) const;

    // ---- GUI I/O protocol (zova2iocontroller_gui.cpp)

    /* "usr®curve®UNITS®SENSOR" and the values of the base unit's user-defined sensor curve, two per
     * point, each after a "®". */
    QString getUserDefSensorCurve();
    /*
     * Stores the curve of a put®usr®curve®UNITS®SENSOR®VALUES... line. False, nothing changed, for
     * fewer than five fields or a units text or table longer than the library holds; false, with
     * units and sensor already stored, for an odd number of values.
     */
    bool setUserDefSensorCurve(const QString &gui_cmd);
    /* The system-configuration body: the points of the base unit, then of every extension module
     * (after a module refresh); mode "all" lists outputs as well. */
    QString getSystemConfig(const QString &mode);
    /* The part of one slot: "#" and the identification text, product or device name and, for an
     * AI, its sensor id, per DI, AI and (mode "all") DO and AO point. */
    QString getSlotSystemConfig(const QString &mode, const QString &deviceName, uint8_t slot);

    // ---- Point configuration from the GUI (zova2iocontroller_guiconfig.cpp)

    /*
     * One setting of one point from put®config®KIND®KEY®PARAMETER®VALUE: stored settings go to the
     * io database first and reach the record only once stored; a changed record is announced as
     * live data of its kind. Returns the answer for the requester, empty for none (an unknown
     * parameter, a key that is not NN_S with S 0 to 6, a refused value, a failed database write).
     */
    QString setConfigFromGuiDI(const QString &pointKey, const QString &parameter, const QString &value);
    QString setConfigFromGuiDO(const QString &pointKey, const QString &parameter, const QString &value);
    QString setConfigFromGuiAI(const QString &pointKey, const QString &parameter, const QString &value);
    QString setConfigFromGuiAO(const QString &pointKey, const QString &parameter, const QString &value);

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

    // Fed by the polling thread and the supervisor (zova2iocontroller_slots.cpp).
    void onDIValuesChanged(uint slot, uint di_all_values);
    void onTOValuesChanged(uint slot, uint to_all_values);
    void onTOManualModeValuesChanged(uint slot, uint to_all_mm_enbld_values);
    void onTOShortedValuesChanged(uint slot, uint to_all_shorted_values);
    void onTOManualModeEnabledValuesChanged(uint slot, uint to_all_mm_enbld_values);
    void onSwitchesValuesChanged(uint slot, uint switches_all_values);
    void onSwitchesManualModeValuesChanged(uint slot, uint switches_all_mm_values);
    void onSwitchesManualModeEnabledValuesChanged(uint slot, uint switches_all_mm_enbld_values);
    void onAnalogOutputValueChanged(uint slot, uint index, const QString &new_value_str);
    void onAnalogInputValueChanged(uint slot, uint index, const QString &new_value_str);
    void onAnalogInputSensorIdChanged(uint slot, uint index, uint new_sensor_id);
    void onAOManualModeValuesChanged(uint slot, uint ao_all_mm_values);
    void onAOShortedValuesChanged(uint slot, uint ao_all_shorted_values);
    void onPulseCounterValueChanged(uint slot, uint index, uint64_t new_pc_value);
    void onMBusShortedChanged(bool shorted);
    void onMBusActiveChanged(bool active);
    void onIoKeysPressedChanged(uint8_t keys_pressed_vals);
    void onRelKeysPressedChanged(uint8_t keys_pressed_vals);
    /* Whether the BACnet server runs; GUI writes of outputs are refused while it does. */
    void onHalopointActive(bool bacnetServerActive);

    // Extension-module status (zova2iocontroller_extmodules.cpp).
    void onUpdateSystemStatus(const QString &system_status);
    void onRequestExtModuleStatus();

    /*
     * The start: probes the I/O driver (10 tries 200 ms apart; gives up unstarted), opens the io
     * database, builds the point maps, creates and starts the polling thread, the synchronisation-
     * pulse detector and the record timer. Runs once: a sigStart after a completed start does
     * nothing, one after a failed probe starts again.
     */
    void onStart();
    void onAIORecordTick();

    // Module-bus search and removal (zova2iocontroller_extmodules.cpp).
    void onCheckModbusSearchStatus();
    /* Removes the module with bus address 1 to 6 from the bus; other addresses do nothing. */
    void deleteExtModule(uint address);

private:
    // Helpers of the builders (zova2iocontroller.cpp).
    bool probeDriver();
    void createQueryThread();
    void createSyncEventEmitter();
    void startRecordTimer();
    void buildBaseSwitches(uint8_t relays, uint8_t triacs);
    void buildBaseTransistorOutputs(uint firstNumber);
    void buildBaseInputs();
    void buildBaseAnalogs(int kind, uint8_t count);
    ZOVA2IOSlotMap slotCopy(const ZOVA2IOPointMap &map, uint8_t slot) const;
    /* Deletes the records of slot and removes its entry from map. */
    static void removeSlot(ZOVA2IOPointMap &map, uint8_t slot);
    QString descriptionOf(const QString &ioAddress) const;
    int recordOf(const QString &ioAddress) const;
    int roleOf(const QString &ioAddress) const;
    int pcCapableOf(const QString &ioAddress) const;
    int pcActiveOf(const QString &ioAddress) const;

    // Helpers of the by-key operations (zova2iocontroller_values.cpp); the caller holds the mutex.
    /* The point of that key in map and its slot; null when missing or, with moduleCheck, when its
     * module is missing from the table or in error. */
    ZOVA2IOItemCfg *findPoint(const ZOVA2IOPointMap &map, const QString &key, bool moduleCheck,
                              uint8_t *slot) const;
    static QString floatToString(float value, int precision);
    /* The value text of a raw analog-output value (32767 is 10.24). */
    static QString aoValueText(int16_t raw);

    // Helpers of the value-change slots (zova2iocontroller_slots.cpp); the caller holds the mutex.
    /* The changed bits of mask against the slot's last mask, which becomes mask; false after logging
     * missingStorage (with the slot for %1) when the slot has no last mask. */
    bool takeBitmask(QMap<uint, quint32> &last, uint slot, quint32 mask, const QString &missingStorage,
                     quint32 *changed);
    /* change(point, new state) for every bit below bound that is set in changed and has a point. */
    static void forEachChangedBit(quint32 changed, quint32 mask, uint bound,
                                  const std::function<ZOVA2IOItemCfg *(int)> &point,
                                  const std::function<void(ZOVA2IOItemCfg *, uint)> &change);
    /* The number of switch channels of a slot: relays and triacs of the base unit, DO points of a module. */
    uint switchBound(uint slot) const;
    /* The point's configuration telegram as live data of category. */
    void publishPoint(const ZOVA2IOItemCfg *item, const QString &category);
    /* An I/O event of the point, now, when it has a record range. */
    void recordChange(const ZOVA2IOItemCfg *item, const QString &valueStr, const QString &origin, uint hand);
    /* The shortage bits selected by bits take those of value. */
    void updateShortageBits(uint8_t bits, uint8_t value);
    /* Local time from the clock of setClock, or the wall clock. */
    QDateTime currentTime() const;

    // Helpers of the extension-module builder (zova2iocontroller_extmodules.cpp).
    ZOVA2IOItemCfg *makeModulePoint(int kind, uint8_t slot, uint8_t type, uint number,
                                    const QString &givenName);
    void resetLastBitmasks(int kind, uint8_t slot);
    /* Removes the entries of slots 1 to 6 from map and returns them with their records. */
    static ZOVA2IOPointMap takeModuleSlots(ZOVA2IOPointMap &map);
    /* The states of old (value, manual mode, shorted, pulse count, value text, sensor id) into item. */
    static void takeOverState(ZOVA2IOItemCfg *item, const ZOVA2IOItemCfg &old);

    // Rows of the GUI I/O protocol (zova2iocontroller_gui.cpp); the caller holds the mutex and has
    // checked that the line has the row's minFields fields.
    struct GuiCommandRow
    {
        const char *verb;
        const char *noun;
        int minFields;
        void (ZOVA2IOCOntroller::*handle)(const QStringList &fields, const QString &uuid);
    };
    static const GuiCommandRow kGuiCommandRows[];
    /* Sends a non-empty answer to the connection; an empty one is no answer. */
    void answerGuiClient(const QString &answer, const QString &conn_uuid_str);
    void sendConfigList(const QString &kind, const QString &uuid);
    void guiGetConfig(const QStringList &f, const QString &uuid);
    void guiGetModbusConfig(const QStringList &f, const QString &uuid);
    void guiGetSystemConfig(const QStringList &f, const QString &uuid);
    void guiGetModules(const QStringList &f, const QString &uuid);
    void guiGetSyncPulseAttributes(const QStringList &f, const QString &uuid);
    void guiGetUserCurve(const QStringList &f, const QString &uuid);
    void guiGetLiveData(const QStringList &f, const QString &uuid);
    void guiPutConfig(const QStringList &f, const QString &uuid);
    void guiPutModbusConfig(const QStringList &f, const QString &uuid);
    void guiPutModuleSearch(const QStringList &f, const QString &uuid);
    void guiPutModuleDelete(const QStringList &f, const QString &uuid);
    void guiPutSyncPulseAttributes(const QStringList &f, const QString &uuid);
    void guiPutUserCurve(const QStringList &f, const QString &uuid);

    // Helpers of the point configuration (zova2iocontroller_guiconfig.cpp); the caller holds the mutex.
    enum class GuiSetting { Description, RecordRange, PulseCounterActive };
    /* True for a key NN_S with S 0 to 6; logs the refusal of any other. */
    bool acceptGuiPointKey(const QString &pointKey, const QString &handler) const;
    /* Writes the setting to the io database, then to the record when it exists (with live data when
     * the field changed, noted in changed); false, with the failure line logged, when not stored. */
    bool storeGuiSetting(GuiSetting setting, ZOVA2IOItemCfg *item, const QString &ioAddress,
                         const QString &text, const QString &failure, bool *changed);
    QString setAiSensorFromGui(ZOVA2IOItemCfg *item, const QString &pointKey, const QString &value);
    void setAiValuesFromGui(const QString &pointKey, const QString &value);

    mutable QRecursiveMutex m_mutex;
    std::unique_ptr<ZOVA2_DB_IO> m_ioDb;
    std::atomic<ZOVA2_DB_DATA *> m_dataDb{nullptr};
    std::atomic<ZOVA2_DB_ZOVAMX *> m_settingsDb{nullptr};
    ZOVA2IOPointMap m_diPoints;
    ZOVA2IOPointMap m_doPoints;
    ZOVA2IOPointMap m_aiPoints;
    ZOVA2IOPointMap m_aoPoints;
    ZOVA2ExtModuleTable m_extModules;
    std::unique_ptr<ZOVA2IOQueryThread> m_queryThread;
    std::unique_ptr<ZOVA2SyncEventEmitter> m_syncEventEmitter;
    QMap<uint, quint32> m_lastDiValues;
    QMap<uint, quint32> m_lastToValues;
    QMap<uint, quint32> m_lastSwitchValues;
    QMap<uint, quint32> m_lastToManualModes;
    QMap<uint, quint32> m_lastToShorted;
    QMap<uint, quint32> m_lastSwitchManualModes;
    QMap<uint, quint32> m_lastAoShorted;
    QMap<uint, quint32> m_lastAoManualModes;
    int m_recordTick = 60000;
    std::unique_ptr<QTimer> m_recordTimer;
    std::function<QDateTime()> m_clock;
    QString m_searchRequesterUuid;
    QString m_lastSystemStatus;
    std::atomic<uint8_t> m_relayCount{0};
    std::atomic<uint8_t> m_transistorOutputCount{0};
    std::atomic<uint8_t> m_triacCount{0};
    std::atomic<uint8_t> m_diCount{0};
    std::atomic<uint8_t> m_aoCount{0};
    std::atomic<uint8_t> m_aiCount{0};
    std::atomic<bool> m_calibrationMode{false};
    std::atomic<uint8_t> m_nextCalibrationStep{0};
    std::atomic<bool> m_calibrationStepRunning{false};
    std::atomic<bool> m_mbusShorted{false};
    std::atomic<uint8_t> m_shortageBits{0};
    std::atomic<uint8_t> m_ioKeys{0};
    std::atomic<uint8_t> m_relKeys{0};
    std::atomic<bool> m_bacnetServerActive{false};
    std::atomic<bool> m_started{false};
};

#endif // ZOVA2IOCONTROLLER_H
