/*
 * Carries one I/O point event as plain fields: type, address, value text, origin, timestamp and
 * manual-mode state. Each getter returns a copy and each setter replaces its field, with nothing
 * checked or converted, so whatever the caller stores is exactly what is read back for the
 * ioevents table. The defaulted copy operations copy every member.
 */
#ifndef ZOVA2IOEVENT_H
#define ZOVA2IOEVENT_H

#include <QString>

/* One event of an I/O point on its way to the table ioevents. A plain value record. */
class ZOVA2IOEvent
{
public:
    ZOVA2IOEvent(const QString &type, const QString &address, const QString &valueStr, const QString &origin,
                 const QString &timestamp, quint32 hand);
    // A virtual destructor lets an object of a derived class be deleted through a pointer to this
    // type.
    virtual ~ZOVA2IOEvent() = default;
    ZOVA2IOEvent(const ZOVA2IOEvent &) = default;
    ZOVA2IOEvent &operator=(const ZOVA2IOEvent &) = default;

    QString getType() const { return m_type; }
    void setType(const QString &type) { m_type = type; }
    QString getAddress() const { return m_address; }
    void setAddress(const QString &address) { m_address = address; }
    QString getValueStr() const { return m_valuestr; }
    void setValueStr(const QString &valueStr) { m_valuestr = valueStr; }
    QString getOrigin() const { return m_origin; }
    void setOrigin(const QString &origin) { m_origin = origin; }
    /* "yyyy-MM-dd hh:mm:ss" */
    QString getTimestamp() const { return m_timestamp; }
    void setTimestamp(const QString &timestamp) { m_timestamp = timestamp; }
    /* Manual-mode state of the point. */
    quint32 getHand() const { return m_hand; }
    void setHand(quint32 hand) { m_hand = hand; }

private:
    QString m_type;
    QString m_address;
    QString m_valuestr;
    QString m_origin;
    QString m_timestamp;
    // The constructor always sets this, so the zero only shows in the member's declaration.
    quint32 m_hand = 0;
};

#endif // ZOVA2IOEVENT_H
