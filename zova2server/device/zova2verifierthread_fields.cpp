/* The field rules and text forms of the production-test server (zova2verifierthread_p.h). */

#include "zova2verifierthread_p.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <QStringList>

#include <limits>

namespace {
// Width of a padded reading: paddedValue turns "4.56" into "00000004.56" (eleven characters), and
// a negative value keeps the sign in front of ten characters.
constexpr int kValueWidth = 11;
// hwClockText needs this many words (weekday, month, day, time, year) and ignores any words after
// them.
constexpr int kClockWords = 5;
const QString kError = QStringLiteral("ERROR");

bool matches(const QString &pattern, const QString &text)
{
    // The pattern is anchored, so the whole text must match and not just a part of it; a new
    // expression is compiled on every call.
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(text).hasMatch();
}
} // namespace

namespace VerifierFields {

QString join(const QStringList &fields)
{
    // Fields are separated by the character U+00AE ("®"), the separator that appears in every
    // answer of the server.
    return fields.join(QChar(0x00AE));
}

bool parseUnsigned(const QString &text, quint64 *value)
{
    // At least one digit and nothing else, so an empty text, a sign or blanks are refused.
    static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+")));
    if (!digits.match(text).hasMatch())
        return false;
    bool ok = false;
    const quint64 number = text.toULongLong(&ok);
    *value = ok ? number : std::numeric_limits<quint64>::max();
    return true;
}

bool parseSigned(const QString &text, qint64 *value)
{
    // An optional minus and at least one digit; a plus sign or an empty text are refused.
    static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("-?[0-9]+")));
    if (!digits.match(text).hasMatch())
        return false;
    bool ok = false;
    const qint64 number = text.toLongLong(&ok);
    // On overflow the value is clamped by its sign, so "-99999999999999999999" gives the smallest
    // qint64 and the call still returns true.
    if (ok)
        *value = number;
    else
        *value = text.startsWith(QLatin1Char('-')) ? std::numeric_limits<qint64>::min()
                                                   : std::numeric_limits<qint64>::max();
    return true;
}

bool isHostName(const QString &name)
{
    static const QString label = QStringLiteral("[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?");
    // Each dot-separated label is 1 to 63 characters, starts and ends with a letter or digit, and
    // the whole name is at most 253 characters.
    return name.size() <= 253 && matches(label + QStringLiteral("(\\.") + label + QStringLiteral(")*"), name);
}

bool isInterfaceName(const QString &name)
{
    // One to 16 characters with no leading hyphen; "." and ".." fit the pattern, so they are
    // excluded separately.
    return name != QLatin1String(".") && name != QLatin1String("..") &&
           matches(QStringLiteral("[A-Za-z0-9_.:][A-Za-z0-9_.:-]{0,14}"), name);
}

bool isPortNumber(const QString &port)
{
    // Digits only, of any length; no numeric range is checked here.
    return matches(QStringLiteral("[0-9]+"), port);
}

QString paddedValue(const QString &value)
{
    if (!value.startsWith(QLatin1Char('-')))
        return value.rightJustified(kValueWidth, QLatin1Char('0'));
    // A negative value is padded after its sign: "-4.56" becomes "-" plus "4.56" padded to ten,
    // giving "-0000004.56"; longer texts are not cut.
    return QLatin1Char('-') + value.mid(1).rightJustified(kValueWidth - 1, QLatin1Char('0'));
}

QString hwClockText(const QByteArray &output)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList words =
        QString::fromUtf8(beforeNul(output)).trimmed().split(blanks, Qt::SkipEmptyParts);
    if (words.size() < kClockWords)
        return kError;
    const QString text = words.mid(0, kClockWords).join(QLatin1Char(' '));
    const QDateTime time = QLocale::c().toDateTime(text, QStringLiteral("ddd MMM d hh:mm:ss yyyy"));
    // Five words that do not parse give an empty string, which differs from the "ERROR" returned
    // when there are fewer than five words.
    return time.isValid() ? time.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")) : QString();
}

QString lastLineText(const QByteArray &content)
{
    const QStringList lines =
        QString::fromLatin1(beforeNul(content)).trimmed().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines.isEmpty() ? kError : lines.last();
}

QString mountPointIn(const QByteArray &mountTable, const QString &device)
{
    const QStringList lines = QString::fromLatin1(mountTable).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        // Fields are split on single spaces; the first line whose first field equals the device
        // gives its second field, and no match gives an empty string.
        const QStringList fields = line.split(QLatin1Char(' '));
        if (fields.size() >= 2 && fields.at(0) == device)
            return fields.at(1);
    }
    return QString();
}

QByteArray beforeNul(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    // Without a NUL the whole array is returned.
    return nul < 0 ? bytes : bytes.left(nul);
}

} // namespace VerifierFields
