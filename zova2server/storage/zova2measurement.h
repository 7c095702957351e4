#ifndef ZOVA2MEASUREMENT_H
#define ZOVA2MEASUREMENT_H

#include <QChar>
#include <QDateTime>
#include <QString>

#include <array>

/*
 * One value of one meter datapoint on its way to the data database, with eight one-letter status
 * flags. Each flag position accepts only its own letters, so the flags text only ever holds allowed
 * letters. A plain value record: copies carry every member; no lock, one thread at a time.
 *
 * The storage worker may hold hundreds of thousands of these while the database cannot be written,
 * and copies them from other threads: a record stays small, the letters sit in the record itself,
 * and the table of allowed letters and the default flags text are constants that all records share
 * without reference counting.
 */
class ZOVA2Measurement
{
public:
    /* Value "0", the default letters (flags text W;A;P;G;N;I;T;D), empty sample time and reason. */
    ZOVA2Measurement();
    virtual ~ZOVA2Measurement() = default;
    ZOVA2Measurement(const ZOVA2Measurement &) = default;
    ZOVA2Measurement &operator=(const ZOVA2Measurement &) = default;

    // The texts are returned by reference: the storage worker reads them for every row it writes.
    quint32 getDpId() const { return m_dpid; }
    void setDpId(quint32 dpid) { m_dpid = dpid; }
    quint32 getZnr() const { return m_znr; }
    void setZnr(quint32 znr) { m_znr = znr; }
    const QString &getValue() const { return m_value; }
    void setValue(const QString &value) { m_value = value; }
    const QString &getReason() const { return m_reason; }
    void setReason(const QString &reason) { m_reason = reason; }
    /* Appends the text and one blank. */
    void appendReason(const QString &text);
    const QString &getSampleTime() const { return m_sampletime; }
    /* Formats the time as "yyyy-MM-dd hh:mm:ss", converted to UTC first when utc is true. */
    void setSampleTime(const QDateTime &time, bool utc);
    /* Takes the text unchanged. */
    void setSampleTimeString(const QString &text) { m_sampletime = text; }

    /* The eight letters joined by ";", as last rebuilt. */
    const QString &getFlags() const { return m_flags; }
    /* The letter of a position; the NUL character for a position outside 1 to 8. */
    QChar getFlag(int position) const;
    /* True when the position is 1 to 8 and allows the letter (case-sensitive). */
    bool isValidFlag(int position, QChar letter) const;
    /* Stores an allowed letter and rebuilds the flags text; false and no change otherwise. */
    bool setFlag(int position, QChar letter);
    /*
     * Sets all eight positions from a ";"-separated text (blanks around it and empty parts are
     * ignored). Every part is checked first: on any bad part nothing changes and false is returned.
     */
    bool setFlagsFromText(const QString &text);
    void rebuildFlagsText();

    bool getDiscardIfSameTime() const { return m_discardIfSameTime; }
    void setDiscardIfSameTime(bool discard) { m_discardIfSameTime = discard; }
    bool getDiscardIfSameValue() const { return m_discardIfSameValue; }
    void setDiscardIfSameValue(bool discard) { m_discardIfSameValue = discard; }
    bool isLiveDataSent() const { return m_liveDataSent; }
    void setLiveDataSent(bool sent) { m_liveDataSent = sent; }

private:
    quint32 m_dpid = 0;
    quint32 m_znr = 0;
    QString m_value = QStringLiteral("0");
    std::array<QChar, 8> m_letters{}; // position n at index n - 1
    QString m_flags;
    QString m_sampletime;
    QString m_reason;
    bool m_discardIfSameTime = false;
    bool m_discardIfSameValue = false;
    bool m_liveDataSent = false;
};

#endif // ZOVA2MEASUREMENT_H
