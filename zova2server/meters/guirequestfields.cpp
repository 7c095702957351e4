/*
 * Checks the fields of GUI counter commands one by one and, where a form has a canonical spelling,
 * writes that spelling to the caller's output. Each check is an anchored regular expression,
 * followed where needed by range checks on the numbers it captured. unsignedNumber is the base
 * check for baudRate and for primary addresses in meterAddress. An output is set only after its
 * field has passed, so on false the caller's value stays as it was.
 */
#include "guirequestfields.h"

#include <QRegularExpression>
#include <QRegularExpressionMatch>

namespace {
const int kBaudRates[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400};
constexpr quint32 kHighestPrimary = 250;
constexpr quint32 kHighestVersion = 255;

bool matches(const QString &pattern, const QString &field)
{
    // anchoredPattern makes the whole field match, so "12x" fails against "[0-9]+" and no trailing
    // text can get through.
    const QRegularExpression expression(QRegularExpression::anchoredPattern(pattern));
    return expression.match(field).hasMatch();
}

/* Digits only, so that no sign, blank or base prefix passes; ten digits cover 32 bits. */
bool digits(const QString &field)
{
    return matches(QStringLiteral("[0-9]{1,10}"), field);
}
} // namespace

namespace GuiRequestFields {

bool unsignedNumber(const QString &field, quint32 max, quint32 *value)
{
    bool ok = false;
    // toULongLong runs only on up to ten plain digits, so it cannot overflow. For example "0250"
    // with max 250 gives 250, while "4294967296" fails the max test.
    const qulonglong number = digits(field) ? field.toULongLong(&ok) : 0;
    if (!ok || number > max)
        return false;
    *value = quint32(number);
    return true;
}

bool integerLiteral(const QString &field)
{
    bool ok = false;
    // For hex, the sign is removed before toUInt, so "-0x10" is checked as "0x10". Decimal text
    // must fit a signed int once the sign is removed.
    const bool hex = matches(QStringLiteral("[+-]?0[xX][0-9A-Fa-f]{1,8}"), field);
    QString digitsOnly = field;
    if (digitsOnly.startsWith(QLatin1Char('+')) || digitsOnly.startsWith(QLatin1Char('-')))
        digitsOnly.remove(0, 1);
    if (hex)
        digitsOnly.toUInt(&ok, 16);
    else if (digits(digitsOnly))
        digitsOnly.toInt(&ok, 10);
    return ok;
}

bool baudRate(const QString &field, int *baud)
{
    quint32 number = 0;
    // "09600" passes as 9600 and is written back as the table's value 9600. A number under 38400
    // that is not in the table, such as 1000, returns false.
    if (!unsignedNumber(field, 38400, &number))
        return false;
    for (int rate : kBaudRates) {
        if (int(number) == rate) {
            *baud = rate;
            return true;
        }
    }
    return false;
}

bool addressType(const QString &field, QString *type)
{
    const QString upper = field.toUpper();
    if (upper != QLatin1String("PA") && upper != QLatin1String("SA"))
        return false;
    *type = upper;
    return true;
}

bool secondaryAddress(const QString &field)
{
    const QRegularExpressionMatch match =
        QRegularExpression(QRegularExpression::anchoredPattern(
                               QStringLiteral("[0-9]{8}-[@-~][@-_]{2}-([0-9]{1,3})-([0-9]{1,3})")))
            .match(field);
    // The three-digit captures can reach 999, so version and medium are compared with 255 here;
    // "12345678-ABC-256-7" fails.
    return match.hasMatch() && match.captured(1).toUInt() <= kHighestVersion &&
           match.captured(2).toUInt() <= kHighestVersion;
}

bool meterAddress(const QString &type, const QString &field, QString *address)
{
    // With no colon, lastIndexOf gives -1, so router is empty and proper is the whole field. For
    // "gw1:07" the router is "gw1:" and proper is "07".
    const int colon = field.lastIndexOf(QLatin1Char(':'));
    const QString router = field.left(colon + 1);
    const QString proper = field.mid(colon + 1);
    if (!router.isEmpty() && !matches(QStringLiteral("[A-Za-z0-9._:-]+"), router))
        return false;
    if (type == QLatin1String("SA")) {
        if (!secondaryAddress(proper))
            return false;
        *address = field;
        return true;
    }
    quint32 primary = 0;
    if (type != QLatin1String("PA") || !unsignedNumber(proper, kHighestPrimary, &primary))
        return false;
    *address = router + QString::number(primary);
    return true;
}

bool primaryRange(const QString &field)
{
    const QRegularExpressionMatch match =
        QRegularExpression(
            QRegularExpression::anchoredPattern(QStringLiteral("([0-9]{0,3})(-([0-9]{0,3}))?")))
            .match(field);
    // The pattern also matches "", so an empty field is rejected here. "-", "5-" and "-10" are
    // accepted. "10-5" fails the order test and "251" fails the range test.
    if (field.isEmpty() || !match.hasMatch())
        return false;
    const QString from = match.captured(1);
    const QString to = match.captured(3);
    if ((!from.isEmpty() && from.toUInt() > kHighestPrimary) ||
        (!to.isEmpty() && to.toUInt() > kHighestPrimary))
        return false;
    return from.isEmpty() || to.isEmpty() || from.toUInt() <= to.toUInt();
}

bool searchMask(const QString &field, QString *mask)
{
    if (!matches(QStringLiteral("[0-9A-Fa-f]{0,8}"), field))
        return false;
    *mask = field.toUpper();
    return true;
}

} // namespace GuiRequestFields
