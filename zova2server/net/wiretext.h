#ifndef WIRETEXT_H
#define WIRETEXT_H

#include <QByteArray>
#include <QString>

/*
 * Text on the line-framed TCP links: UTF-8, one message per line, fields joined by "®".
 * Shared by the server connections, the client and the front ends that hand texts to them.
 */
namespace WireText {

/* Longest line either side keeps; a longer run is handed on in pieces of this many bytes. */
constexpr int kMaxLineLength = 65536;

/*
 * Reads the line that starts at from in buffer into line, without its "\n", and moves from behind
 * it. True when a complete line follows from, or at least kMaxLineLength bytes without one (then
 * line is the first kMaxLineLength of them); false, from unchanged, otherwise. A reader takes
 * every line this way and drops the bytes before from once, not the rest of the buffer per line.
 */
bool nextLine(const QByteArray &buffer, int &from, QByteArray &line);

/* The UTF-8 bytes of text, cut before the first NUL character. */
QByteArray toBytes(const QString &text);

/* The bytes up to the first NUL byte (all of them without one), decoded as UTF-8. */
QString fromBytes(const QByteArray &bytes);

} // namespace WireText

#endif // WIRETEXT_H
