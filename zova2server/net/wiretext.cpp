/*
 * Cuts received bytes into lines no longer than kMaxLineLength and converts text to and from wire
 * bytes. next hands out lines from m_from, compacts only when none is complete, and switches to
 * discarding once an unfinished line passes the bound.
 */
#include "wiretext.h"

namespace WireText {

/*
 * Lines are taken from m_from on; the bytes before it leave the buffer together once no complete
 * line is left, not one line at a time.
 */
LineBuffer::Next LineBuffer::next(QByteArray &line, qint64 &length)
{
    const int end = m_buffer.indexOf('\n', m_from);
    if (m_discarding) {
        // Only bytes before the newline count: 70000 dropped plus 10 before "\n" gives 70010.
        m_discarded += (end < 0 ? m_buffer.size() : end) - m_from;
        if (end < 0) {
            m_buffer.clear();
            m_from = 0;
            return Next::None;
        }
        m_from = end + 1;
        m_discarding = false;
        length = m_discarded;
        return Next::Overlong;
    }
    if (end >= 0) {
        length = end - m_from;
        // A line of exactly kMaxLineLength bytes still fits.
        const bool fits = length <= kMaxLineLength;
        if (fits)
            line = m_buffer.mid(m_from, end - m_from);
        m_from = end + 1;
        return fits ? Next::Line : Next::Overlong;
    }
    // Dropping the held bytes now keeps the buffer from growing with an over-long line.
    if (m_buffer.size() - m_from > kMaxLineLength) {
        const qint64 held = m_buffer.size() - m_from;
        clear();
        m_discarding = true;
        m_discarded = held;
        return Next::None;
    }
    m_buffer.remove(0, m_from);
    m_from = 0;
    return Next::None;
}

LineBuffer::Next LineBuffer::takeRest(QByteArray &line, qint64 &length)
{
    Next rest = Next::None;
    if (m_discarding) {
        // Dropped bytes plus those still held make the over-long line's full length.
        length = m_discarded + (m_buffer.size() - m_from);
        rest = Next::Overlong;
    } else if (m_buffer.size() - m_from > kMaxLineLength) {
        length = m_buffer.size() - m_from;
        rest = Next::Overlong;
    } else if (m_from < m_buffer.size()) {
        line = m_buffer.mid(m_from);
        length = line.size();
        rest = Next::Line;
    }
    clear();
    return rest;
}

void LineBuffer::clear()
{
    m_buffer.clear();
    m_from = 0;
    m_discarding = false;
    m_discarded = 0;
}

QByteArray toBytes(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    // Text after an embedded NUL never reaches the wire, matching fromBytes.
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return bytes;
}

QString fromBytes(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    return QString::fromUtf8(nul >= 0 ? bytes.left(nul) : bytes);
}

} // namespace WireText
