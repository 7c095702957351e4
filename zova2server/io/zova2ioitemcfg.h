#ifndef ZOVA2IOITEMCFG_H
#define ZOVA2IOITEMCFG_H

#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>

#include <cstdint>

class QDateTime;
class ZOVA2IOItemCfg;

/* The points of one kind in one slot, by point key ("03_0"); iterated in the text order of the keys. */
typedef QMap<QString, ZOVA2IOItemCfg *> ZOVA2IOSlotMap;
/* The points of one kind: slot (0 base unit, 1 to 6 extension modules) to the slot's points. */
typedef QMap<uint8_t, ZOVA2IOSlotMap> ZOVA2IOPointMap;
/* The occupied extension slots: slot to product name and status code (2: module in error). */
typedef QMap<uint8_t, QPair<QString, int>> ZOVA2ExtModuleTable;

/*
 * The configuration and state of one I/O point: a digital input (DI), a digital output (DO: relay,
 * triac or transistor output), an analog input (AI) or an analog output (AO) of the base unit or of
 * an extension module. The record renders the texts that name the point everywhere: the point key
 * NN_S, the I/O address kind®NN_S, the global address kind_S_NN, the identification text and the
 * configuration telegram. It has no lock: the I/O controller reads and changes its records under
 * its recursive mutex.
 */
class ZOVA2IOItemCfg : public QObject
{
    Q_OBJECT

public:
    enum Kind { KIND_DI = 0, KIND_DO = 1, KIND_AI = 2, KIND_AO = 3 };
    /* DO sub-types. */
    enum SubType { SUBTYPE_SWITCH = 1, SUBTYPE_TRANSISTOR = 2 };

    /* A DI with point number 0 of slot 0, value text "0.0", pulse-counter capable, all else 0 or empty. */
    ZOVA2IOItemCfg();
    /* A DO. */
    ZOVA2IOItemCfg(int kind, int subType, uint index, uint slot, int pinIndex, uint value, int recordRange,
                   const QString &name, const QString &description);
    /* A DI. */
    ZOVA2IOItemCfg(int kind, uint index, uint slot, int pinIndex, uint value, uint pulseCounterCapable,
                   uint pulseCounterActive, uint64_t pulseCounterValue, int recordRange, const QString &name,
                   const QString &description);
    /* An AI or AO. */
    ZOVA2IOItemCfg(int kind, uint index, uint slot, int pinIndex, const QString &valueText, int sensorId,
                   int recordRange, const QString &name, const QString &description);

    /* The point key: index right-justified to two digits with "0" (longer numbers in full), "_", slot. */
    static QString makePointKey(uint index, uint slot);
    /* The kind text: "di", "do", "ai", "ao", or "undef" for any other kind. */
    static QString kindText(int kind);
    /* The I/O address: kind text, "®", point key; the key of the point's row in the io database. */
    static QString makeIoAddress(int kind, uint index, uint slot);

    QString getTypeString() const;
    /* The point key. */
    QString getAddress() const;
    /* kind text "_" slot "_" two-digit point number, the "Address" of the topology export. */
    QString getGlobalAddress() const;
    /* kind text "®" point key "®" name "®" description. */
    QString getIdentText() const;
    /*
     * The point's whole state joined by "®" (fields by kind as the web interface expects them).
     * The value field reads "ERROR" for a point of an extension module that the table lacks or
     * reports in error (status 2).
     */
    QString buildConfigTelegram(const ZOVA2ExtModuleTable &extModules) const;
    /* The same text as buildConfigTelegram. */
    QString getConfigTelegram(const ZOVA2ExtModuleTable &extModules) const;

    int getType() const { return m_kind; }
    void setType(int kind) { m_kind = kind; }
    int getSubType() const { return m_subType; }
    void setSubType(int subType) { m_subType = subType; }
    void setIndex(uint index) { m_index = index; }
    void setSlot(uint slot) { m_slot = slot; }
    int getPinIndex() const { return m_pinIndex; }
    void setPinIndex(int pinIndex) { m_pinIndex = pinIndex; }
    QString getName() const { return m_name; }
    void setName(const QString &name) { m_name = name; }
    QString getDescription() const { return m_description; }
    void setDescription(const QString &description) { m_description = description; }
    QString getProductName() const { return m_productName; }
    void setProductName(const QString &productName) { m_productName = productName; }
    uint getValue() const { return m_value; }
    void setValue(uint value) { m_value = value; }
    QString getValueStr() const { return m_valueText; }
    void setValueStr(const QString &valueText) { m_valueText = valueText; }
    uint getManualMode() const { return m_manualMode; }
    void setManualMode(uint manualMode) { m_manualMode = manualMode; }
    uint getPulseCounterCapable() const { return m_pulseCounterCapable; }
    void setPulseCounterCapable(uint capable) { m_pulseCounterCapable = capable; }
    uint getPulseCounterActive() const { return m_pulseCounterActive; }
    void setPulseCounterActive(uint active) { m_pulseCounterActive = active; }
    uint64_t getPulseCounterValue() const { return m_pulseCounterValue; }
    void setPulseCounterValue(uint64_t value) { m_pulseCounterValue = value; }
    int getSensorId() const { return m_sensorId; }
    void setSensorId(int sensorId) { m_sensorId = sensorId; }
    int getRecordRange() const { return m_recordRange; }
    void setRecordRange(int recordRange) { m_recordRange = recordRange; }
    int getShorted() const { return m_shorted; }
    void setShorted(int shorted) { m_shorted = shorted; }
    int getRole() const { return m_role; }
    void setRole(int role) { m_role = role; }

private:
    int m_kind = KIND_DI;
    int m_subType = 0;
    uint m_index = 0;
    uint m_slot = 0;
    int m_pinIndex = 0;
    QString m_name;
    QString m_description;
    QString m_productName;
    uint m_value = 0;
    uint m_manualMode = 0;
    uint m_pulseCounterCapable = 0;
    uint m_pulseCounterActive = 0;
    uint64_t m_pulseCounterValue = 0;
    QString m_valueText;
    int m_sensorId = 0;
    int m_recordRange = 0;
    int m_shorted = 0;
    int m_role = 0;
};

/*
 * Whether the record-range code of item is due at tick_time: the sub-minute codes -3 to -8 every
 * 1, 5, 10, 15, 20 and 30 seconds, the codes 1 to 13 on the minute, hour, day, Monday or first of
 * the month they name; every other code, and an invalid time, never. The milliseconds of tick_time
 * are cleared.
 */
bool isRecordDue(QDateTime &tick_time, const ZOVA2IOItemCfg *item);
/* The period in milliseconds of a sub-minute record-range code (-8 to -3); 0 for any other code. */
int subMinuteRecordPeriodMs(int code);

#endif // ZOVA2IOITEMCFG_H
