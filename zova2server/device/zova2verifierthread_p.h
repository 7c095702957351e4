#ifndef ZOVA2VERIFIERTHREAD_P_H
#define ZOVA2VERIFIERTHREAD_P_H

#include <QByteArray>
#include <QString>
#include <QStringList>

/*
 * The field rules and text forms of the production-test server that need no server: numbers in
 * command fields, the names a command hands to a program or a path, and the texts read back from
 * files and programs. Shared by the command files of the server and by its tests.
 */
namespace VerifierFields {

/* The fields joined by "®". */
QString join(const QStringList &fields);

/* True for one or more decimal digits; value is the number, saturated at the largest quint64. */
bool parseUnsigned(const QString &text, quint64 *value);
/* True for one or more decimal digits after an optional "-"; value saturates at the qint64 bounds. */
bool parseSigned(const QString &text, qint64 *value);

/* A host name: dot-separated labels of 1 to 63 letters, digits and "-", none beginning or ending
 * with "-", 253 characters at most. */
bool isHostName(const QString &name);
/* A network interface name: 1 to 15 of [A-Za-z0-9_.:-], not beginning with "-", not "." or "..". */
bool isInterfaceName(const QString &name);
/* A serial port number: decimal digits only, at least one. */
bool isPortNumber(const QString &port);

/* A value text padded with "0" on the left to at least 11 characters, a leading "-" kept first. */
QString paddedValue(const QString &value);
/* The hardware clock as "dd.MM.yyyy hh:mm:ss" from hwclock's output: "ERROR" for fewer than five
 * words, empty when the first five do not form a date "ddd MMM d hh:mm:ss yyyy". */
QString hwClockText(const QByteArray &output);
/* The last non-blank line of a version file's content; "ERROR" when it has none. */
QString lastLineText(const QByteArray &content);
/* The mount point that a mount table gives the device node (field 1 of the first line whose field 0
 * is the device); empty when none. */
QString mountPointIn(const QByteArray &mountTable, const QString &device);
/* Bytes up to the first NUL byte (all of them without one). */
QByteArray beforeNul(const QByteArray &bytes);

} // namespace VerifierFields

#endif // ZOVA2VERIFIERTHREAD_P_H
