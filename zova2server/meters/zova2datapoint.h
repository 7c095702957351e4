#ifndef ZOVA2DATAPOINT_H
#define ZOVA2DATAPOINT_H

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class ZOVA2Datapoint;

/* A datapoint held by a meter's map, the controller's sampled datapoints and the request under way. */
typedef QSharedPointer<ZOVA2Datapoint> ZOVA2DatapointPtr;
/* Datapoints by number within their meter (by register for a Modbus meter read from the database),
 * or by database id in the controller's maps. */
typedef QMap<quint32, ZOVA2DatapointPtr> ZOVA2DatapointMap;

/*
 * One value channel of a meter: the columns of its Datapoints and Datapoints_extension rows, plus
 * the value format of a Modbus register. A plain record without a lock, used in the main thread.
 */
class ZOVA2Datapoint : public QObject
{
    Q_OBJECT

public:
    /* Texts empty, numbers 0, date-times null. */
    ZOVA2Datapoint();
    /* The seven fields from the arguments; the rest as above. */
    ZOVA2Datapoint(quint32 dpnr, const QString &name, const QString &factor, const QString &format,
                   const QString &unit, const QString &reg, const QString &obisId);
    ~ZOVA2Datapoint() override;

    quint32 getDpnr() const { return m_dpnr; }
    void setDpnr(quint32 dpnr) { m_dpnr = dpnr; }
    quint32 getId() const { return m_id; }
    void setId(quint32 id) { m_id = id; }
    quint32 getZnr() const { return m_znr; }
    void setZnr(quint32 znr) { m_znr = znr; }
    QString getName() const { return m_name; }
    void setName(const QString &name) { m_name = name; }
    QString getFactor() const { return m_factor; }
    void setFactor(const QString &factor) { m_factor = factor; }
    QString getFormat() const { return m_format; }
    void setFormat(const QString &format) { m_format = format; }
    QString getUnit() const { return m_unit; }
    void setUnit(const QString &unit) { m_unit = unit; }
    QString getRegister() const { return m_register; }
    void setRegister(const QString &reg) { m_register = reg; }
    quint32 getFreezeId() const { return m_freezeId; }
    void setFreezeId(quint32 freezeId) { m_freezeId = freezeId; }
    QString getDataType() const { return m_datatype; }
    void setDataType(const QString &datatype) { m_datatype = datatype; }
    quint32 getFactorI() const { return m_i; }
    void setFactorI(quint32 i) { m_i = i; }
    quint32 getFactorU() const { return m_u; }
    void setFactorU(quint32 u) { m_u = u; }
    quint32 getPrim() const { return m_prim; }
    void setPrim(quint32 prim) { m_prim = prim; }
    quint32 getMeasuring() const { return m_measuring; }
    void setMeasuring(quint32 measuring) { m_measuring = measuring; }
    quint32 getSensType() const { return m_sensType; }
    void setSensType(quint32 sensType) { m_sensType = sensType; }
    float getSensOffset() const { return m_sensOffset; }
    void setSensOffset(float sensOffset) { m_sensOffset = sensOffset; }
    QString getObisId() const { return m_obisId; }
    void setObisId(const QString &obisId) { m_obisId = obisId; }
    QString getApp() const { return m_app; }
    void setApp(const QString &app) { m_app = app; }
    QString getAppArgs() const { return m_appArgs; }
    void setAppArgs(const QString &appArgs) { m_appArgs = appArgs; }
    QString getConfig() const { return m_config; }
    void setConfig(const QString &config) { m_config = config; }
    QDateTime getReadout() const { return m_readout; }
    void setReadout(const QDateTime &readout) { m_readout = readout; }
    const QDateTime &getLast() const { return m_last; }
    void setLast(const QDateTime &last) { m_last = last; }
    int getRange() const { return m_range; }
    void setRange(int range) { m_range = range; }

    /* Takes every field of other; the object itself stays, so whoever holds it sees the new values. */
    void setFields(const ZOVA2Datapoint &other);

    /* `last` as "yyyy-MM-dd hh:mm:ss" (empty when it is null). */
    QString getLastString() const;
    /*
     * One named property as text for an external value program: "FACTOR", "RANGE" (as an unsigned
     * 32-bit number), "FACTOR_U", "FACTOR_I", "MEASURING", "OBIS_ID", "FIRST" (the readout time);
     * keys are case-sensitive, any other key gives an empty text.
     */
    QString propertyText(const QString &key) const;
    /* app_args split at white space, each word replaced by its property text (empty when unknown). */
    QStringList buildAppArgumentList() const;

    /*
     * When a datapoint with the range code is next due, counted from base: the next mark of the
     * code's interval that lies strictly after base, in base's time zone. Marks are whole
     * seconds or minutes of the clock (codes -8 to -3 and 1 to 5), whole hours whose local hour is a
     * multiple of the interval (6 to 10), and local midnights (11 to 16); a change to or from
     * daylight saving time neither skips nor repeats a mark. Null for an invalid base and for the
     * codes -2, -1, 0 and those outside -8 to 16.
     */
    static QDateTime nextSampleTime(const QDateTime &base, int rangeCode);

private:
    quint32 m_dpnr = 0;
    quint32 m_id = 0;
    quint32 m_znr = 0;
    QString m_name;
    QString m_factor;
    QString m_format;
    QString m_unit;
    QString m_register;
    quint32 m_freezeId = 0;
    QString m_datatype;
    quint32 m_i = 0;
    quint32 m_u = 0;
    quint32 m_prim = 0;
    quint32 m_measuring = 0;
    quint32 m_sensType = 0;
    float m_sensOffset = 0.0f;
    QString m_obisId;
    QString m_app;
    QString m_appArgs;
    QString m_config;
    QDateTime m_readout;
    QDateTime m_last;
    int m_range = 0;
};

#endif // ZOVA2DATAPOINT_H
