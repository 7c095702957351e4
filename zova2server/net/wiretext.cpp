#include "wiretext.h"

namespace WireText {

bool takeLine(QByteArray &buffer, QByteArray &line)
{
    const int end = buffer.indexOf('\n');
    if (end >= 0 && end <= kMaxLineLength) {
        line = buffer.left(end);
        buffer.remove(0, end + 1);
        return true;
    }
    if (buffer.size() < kMaxLineLength)
        return false;
    line = buffer.left(kMaxLineLength);
    buffer.remove(0, kMaxLineLength);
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
