#ifndef GUIREQUESTFIELDS_H
#define GUIREQUESTFIELDS_H

#include <QString>

/*
 * The fields of a GUI counter command that go into a meter-bus request. A request is never the
 * GUI's line passed on: each field is checked here and written again in its canonical form, so no
 * field, keyword or line can be smuggled into the link to meterhub. Every reader returns false for
 * a field that does not have its form and leaves its output unchanged then.
 */
namespace GuiRequestFields {

/* A baud rate of the M-Bus line: 300, 600, 1200, 2400, 4800, 9600, 19200 or 38400. */
bool baudRate(const QString &field, int *baud);
/* "PA" or "SA" in any case, written in upper case. */
bool addressType(const QString &field, QString *type);
/*
 * A meter address of that type ("PA" or "SA"), optionally behind the router or gateway part that
 * ends at its last ":" (letters, digits, ".", "-", "_" and ":"): a primary address 0 to 250, written
 * in decimal, or a secondary address (secondaryAddress).
 */
bool meterAddress(const QString &type, const QString &field, QString *address);
/* A secondary address: eight decimal digits, "-", three manufacturer characters ("@" to "_", the
 * first also up to "~"), "-", version 0 to 255, "-", medium 0 to 255; written as received. */
bool secondaryAddress(const QString &field);
/* The primary range of a search: a start address, or start "-" end where either or both may be left out;
 * addresses 0 to 250, start not above end. Written as received. */
bool primaryRange(const QString &field);
/* The mask of a secondary search: up to eight hexadecimal digits, "F" and "f" being the wildcard;
 * written in upper case. Empty searches the whole line. */
bool searchMask(const QString &field, QString *mask);
/* A decimal number without sign within 0 to max. */
bool unsignedNumber(const QString &field, quint32 max, quint32 *value);
/* An integer as meterhub reads it, written as received: an optional sign, then decimal digits or
 * "0x" and hexadecimal digits, within 32 bits. */
bool integerLiteral(const QString &field);

} // namespace GuiRequestFields

#endif // GUIREQUESTFIELDS_H
