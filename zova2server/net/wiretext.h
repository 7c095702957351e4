#ifndef WIRETEXT_H
#define WIRETEXT_H

#include <QByteArray>
#include <QString>

/*
 * Text on the line-framed TCP links: UTF-8, one message per line, fields joined by "®".
 * Shared by the server connections, the client and the front ends that hand texts to them.
 */
namespace WireText {

/* Longest line either side takes, without its line end; a longer one is discarded whole. */
constexpr int kMaxLineLength = 65536;

/*
 * The bytes received on one link, cut into lines. A line longer than kMaxLineLength is never
 * handed on, not even in pieces: its bytes are dropped as they come, up to and with its line end,
 * and the reader learns its length once, when it has ended. Holds at most kMaxLineLength bytes of
 * an unfinished line besides the bytes appended last.
 */
class LineBuffer
{
public:
    enum class Next {
        None,    // no complete line (yet)
        Line,    // line holds the next line, without its "\n"
        Overlong // a line over the bound has ended; length tells how long it was
    };

    void append(const QByteArray &bytes) { m_buffer.append(bytes); }
    /* The next line or the end of an over-long one, in the order they came. */
    Next next(QByteArray &line, qint64 &length);
    /*
     * The bytes after the last line end, for a link that ends or a peer that sends no line end:
     * Line with them (None when there are none), or Overlong with the length of the over-long line
     * they end. Leaves the buffer empty.
     */
    Next takeRest(QByteArray &line, qint64 &length);
    /* Bytes of an unfinished line are held (not those of an over-long one being dropped). */
    bool holdsPartialLine() const { return !m_discarding && m_from < m_buffer.size(); }
    void clear();

private:
    QByteArray m_buffer;
    int m_from = 0;
    bool m_discarding = false;
    qint64 m_discarded = 0;
};

/* The UTF-8 bytes of text, cut before the first NUL character. */
QByteArray toBytes(const QString &text);

/* The bytes up to the first NUL byte (all of them without one), decoded as UTF-8. */
QString fromBytes(const QByteArray &bytes);

} // namespace WireText

#endif // WIRETEXT_H
