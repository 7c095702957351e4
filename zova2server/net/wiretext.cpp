#include "wiretext.h"

namespace WireText {

bool nextLine(const QByteArray &buffer, int &from, QByteArray &line)
{
    const int end = buffer.indexOf('\n', from);
    if (end >= 0 && end - from <= kMaxLineLength) {
        line = buffer.mid(from, end - from);
        from = end + 1;
        return true;
    }
    if (buffer.size() - from < kMaxLineLength)
        return false;
    line = buffer.mid(from, kMaxLineLength);
    from += kMaxLineLength;
    return true;
}

QByteArray toBytes(const QString &text)
{
    QByteArray bytes = text.toUtf8();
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
