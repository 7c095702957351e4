/*
 * Builds an I/O event by copying each given text and the manual-mode state into its members.
 */
#include "zova2ioevent.h"

ZOVA2IOEvent::ZOVA2IOEvent(const QString &type, const QString &address, const QString &valueStr,
                           const QString &origin, const QString &timestamp, quint32 hand)
    : m_type(type), m_address(address), m_valuestr(valueStr), m_origin(origin), m_timestamp(timestamp),
      m_hand(hand)
{
}
