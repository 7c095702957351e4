#include "zova2measurement.h"

#include <QStringList>

namespace {
constexpr int kFlagCount = 8;
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");

/* Positions 1 to 7 take their letters, in order, from this text in groups of 4, 2, 2, 2, 2, 2, 3. */
const QString kAllowedLetterText = QStringLiteral("WSUTGAPNUGHNIETSL");
const int kGroupSizes[] = {4, 2, 2, 2, 2, 2, 3};
const QString kPosition8Letters = QStringLiteral("DA");
const QString kDefaultLetters = QStringLiteral("WAPGNITD");
} // namespace

ZOVA2Measurement::ZOVA2Measurement()
{
    int start = 0;
    int position = 1;
    for (int size : kGroupSizes) {
        m_allowedLetters.insert(position++, kAllowedLetterText.mid(start, size));
        start += size;
    }
    m_allowedLetters.insert(position, kPosition8Letters);
    for (int p = 1; p <= kFlagCount; ++p)
        m_letters.insert(p, kDefaultLetters.at(p - 1));
    rebuildFlagsText();
}

void ZOVA2Measurement::appendReason(const QString &text)
{
    m_reason += text + QLatin1Char(' ');
}

void ZOVA2Measurement::setSampleTime(const QDateTime &time, bool utc)
{
    m_sampletime = (utc ? time.toUTC() : time).toString(kTimeFormat);
}

QChar ZOVA2Measurement::getFlag(int position) const
{
    return m_letters.value(position, QChar());
}

bool ZOVA2Measurement::isValidFlag(int position, QChar letter) const
{
    if (position < 1 || position > kFlagCount)
        return false;
    return m_allowedLetters.value(position).contains(letter);
}

bool ZOVA2Measurement::setFlag(int position, QChar letter)
{
    if (!isValidFlag(position, letter))
        return false;
    m_letters.insert(position, letter);
    rebuildFlagsText();
    return true;
}

bool ZOVA2Measurement::setFlagsFromText(const QString &text)
{
    QStringList parts = text.trimmed().split(QLatin1Char(';'));
    parts.removeAll(QString());
    if (parts.size() != kFlagCount)
        return false;
    for (int i = 0; i < kFlagCount; ++i) {
        if (parts.at(i).size() != 1 || !isValidFlag(i + 1, parts.at(i).at(0)))
            return false;
    }
    for (int i = 0; i < kFlagCount; ++i)
        m_letters.insert(i + 1, parts.at(i).at(0));
    rebuildFlagsText();
    return true;
}

void ZOVA2Measurement::rebuildFlagsText()
{
    QStringList letters;
    for (int p = 1; p <= kFlagCount; ++p) {
        if (!m_letters.contains(p))
            m_letters.insert(p, QChar());
        letters.append(m_letters.value(p));
    }
    m_flags = letters.join(QLatin1Char(';'));
}
