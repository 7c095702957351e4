#ifndef ZOVA2COUNTER_H
#define ZOVA2COUNTER_H

#include "core/logable.h"
#include "meters/zova2datapoint.h"

#include <QObject>
#include <QSharedPointer>
#include <QString>

class ZOVA2Counter;

/* A meter held by the controller's maps and by the request under way. */
typedef QSharedPointer<ZOVA2Counter> ZOVA2CounterPtr;

/*
 * One configured or discovered meter ("counter") with its datapoints: the columns of its Counter
 * row plus the template of a Modbus model, the reason of a failed request in the running sampling
 * cycle and the highest datapoint id queued in it. A plain record without a lock, used in the main
 * thread. It also turns two outside texts into a meter: the COUNTER and DATAPOINTS answers of the
 * meter-bus service and a Modbus meter model template file.
 */
class ZOVA2Counter : public QObject, public Logable
{
    Q_OBJECT

public:
    /* Bus codes; their texts are "none", "MBUS", "MODBUS" and "SYSTEM". */
    enum BusType { BUS_NONE = 0, BUS_MBUS = 1, BUS_MODBUS = 2, BUS_SYSTEM = 3 };

    /* Texts empty, numbers 0 (bus "none"), no datapoints. */
    ZOVA2Counter();
    explicit ZOVA2Counter(int busType);
    ZOVA2Counter(int busType, int prim, const QString &address);
    ~ZOVA2Counter() override;

    quint32 getZnr() const { return m_znr; }
    void setZnr(quint32 znr) { m_znr = znr; }
    int getPrimaryAddress() const { return m_prim; }
    void setPrimaryAddress(int prim) { m_prim = prim; }
    QString getAddress() const { return m_address; }
    void setAddress(const QString &address) { m_address = address; }
    QString getName() const { return m_name; }
    void setName(const QString &name) { m_name = name; }
    QString getTemplate() const { return m_template; }
    void setTemplate(const QString &templateName) { m_template = templateName; }
    QString getReason() const { return m_reason; }
    void setReason(const QString &reason) { m_reason = reason; }
    int getBusType() const { return m_bus; }
    void setBusType(int bus) { m_bus = bus; }
    /* "MBUS", "MODBUS", "SYSTEM", or "none" for any other code. */
    QString getBusText() const;
    /* "MBUS", "MODBUS" and "SYSTEM" (case-sensitive) give their codes, any other text 0. */
    void setBusText(const QString &bus);
    QString getDeviceType() const { return m_devicetype; }
    void setDeviceType(const QString &devicetype) { m_devicetype = devicetype; }
    int getBaud() const { return m_baud; }
    void setBaud(int baud) { m_baud = baud; }
    int getRank() const { return m_rank; }
    void setRank(int rank) { m_rank = rank; }
    int getUseSec() const { return m_useSec; }
    void setUseSec(int useSec) { m_useSec = useSec; }
    QString getConfig() const { return m_config; }
    void setConfig(const QString &config) { m_config = config; }
    int getFirstLpDp() const { return m_firstLpDp; }
    void setFirstLpDp(int firstLpDp) { m_firstLpDp = firstLpDp; }
    QString getLastSync() const { return m_lastSync; }
    void setLastSync(const QString &lastSync) { m_lastSync = lastSync; }
    quint32 getLastDpId() const { return m_lastDpId; }
    /* 0 resets the field; any other id replaces it only when it is greater. */
    void setLastDpId(quint32 id);
    int getStatus() const { return m_status; }
    void setStatus(int status) { m_status = status; }
    /* The map itself, which callers change in place. */
    ZOVA2DatapointMap &getDatapoints() { return m_datapoints; }
    /* The meter's map becomes a copy of datapoints (sharing the datapoint records). */
    void setDatapoints(const ZOVA2DatapointMap &datapoints);

    /*
     * Fills the meter from a COUNTER line ("COUNTER®prim®address" and datapoint groups) or a
     * DATAPOINTS line ("DATAPOINTS®type®address" and groups). A group is "DP®name®factor®unit",
     * optionally followed by the number of the telegram that carried it. With firstDpnr below 1 the
     * map is emptied and filled from 1, each datapoint's register being its telegram number ("-1"
     * when none is given); otherwise datapoints from firstDpnr on are updated (their names kept) or
     * added, with register "-1". A group that does not begin with "DP" or lacks fields ends the parse.
     */
    void setDataFromCounterMessage(const QString &text, int firstDpnr);
    /*
     * Fills the meter from a Modbus model template file: prim from the device's "Address", name from
     * its "Type", template from the file name, datapoints 1, 2, ... from its "RX" entries. False,
     * logged, when the file is missing or its text is no template (a JSON object with a "device"
     * object); false, not logged, when it cannot be opened.
     */
    bool setDataFromModelTemplateFile(const QString &path);

private:
    quint32 m_znr = 0;
    int m_prim = 0;
    QString m_address;
    QString m_name;
    QString m_template;
    QString m_reason;
    int m_bus = BUS_NONE;
    QString m_devicetype;
    int m_baud = 0;
    int m_rank = 0;
    int m_useSec = 0;
    QString m_config;
    int m_firstLpDp = 0;
    QString m_lastSync;
    quint32 m_lastDpId = 0;
    int m_status = 0;
    ZOVA2DatapointMap m_datapoints;
};

#endif // ZOVA2COUNTER_H
