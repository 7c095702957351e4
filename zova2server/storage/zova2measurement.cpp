/*
 * Keeps a measurement's eight status flags as letters in a fixed array and rebuilds the ";"-joined
 * flags text after every accepted change, so the text and the letters agree after each setter. The
 * allowed letters of each position come from one table, built on first use and shared by every
 * record. Every letter is checked against that table before anything is stored.
 */
#include "zova2measurement.h"

#include <QStringList>

namespace {
constexpr int kFlagCount = 8;
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");

/* Positions 1 to 7 take their letters, in order, from this text in groups of 4, 2, 2, 2, 2, 2, 3. */
const QString kAllowedLetterText = QStringLiteral("WSUTGAPNUGHNIETSL");
const int kGroupSizes[] = {4, 2, 2, 2, 2, 2, 3};
const QString kPosition8Letters = QStringLiteral("DA");
// A literal: copies of it share the text without touching a reference count.
const QString kDefaultFlags = QStringLiteral("W;A;P;G;N;I;T;D");

using Letters = std::array<QChar, kFlagCount>;

/* The letters a position takes; one table for all records. */
const QString &allowedLetters(int position)
{
    // Built once, on the first call, from consecutive slices of the letter text. Sizes 4, 2, 2, 2,
    // 2, 2, 3 start at offsets 0, 4, 6, 8, 10, 12 and 14, and the last slice ends at 17, the
    // text's length. Position 8 then gets its own text at index 7.
    static const std::array<QString, kFlagCount> table = [] {
        std::array<QString, kFlagCount> allowed;
        int start = 0;
        size_t index = 0;
        for (int size : kGroupSizes) {
            allowed[index++] = kAllowedLetterText.mid(start, size);
            start += size;
        }
        allowed[index] = kPosition8Letters;
        return allowed;
    }();
    // Callers check the range first; position 1 maps to index 0.
    return table[static_cast<size_t>(position - 1)];
}

/* The flags text holds the letter of position n at index 2 * (n - 1). */
Letters defaultLetters()
{
    Letters letters;
    for (int p = 1; p <= kFlagCount; ++p)
        letters[static_cast<size_t>(p - 1)] = kDefaultFlags.at(2 * (p - 1));
    return letters;
}

/* The letters of positions 1 to 8 in order, joined by ";". */
QString joinLetters(const Letters &letters)
{
    // Fifteen characters, all ";" at first. The eight letters overwrite the even indexes 0 to 14,
    // which leaves the separators at the odd ones.
    QString flags(2 * kFlagCount - 1, QLatin1Char(';'));
    for (int p = 1; p <= kFlagCount; ++p)
        flags[2 * (p - 1)] = letters[static_cast<size_t>(p - 1)];
    return flags;
}
} // namespace

// The flags text starts as the default constant itself, which already matches the letters taken
// from it, so no rebuild is needed.
ZOVA2Measurement::ZOVA2Measurement() : m_letters(defaultLetters()), m_flags(kDefaultFlags) {}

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
    if (position < 1 || position > kFlagCount)
        return QChar();
    return m_letters[static_cast<size_t>(position - 1)];
}

bool ZOVA2Measurement::isValidFlag(int position, QChar letter) const
{
    if (position < 1 || position > kFlagCount)
        return false;
    return allowedLetters(position).contains(letter);
}

bool ZOVA2Measurement::setFlag(int position, QChar letter)
{
    if (!isValidFlag(position, letter))
        return false;
    m_letters[static_cast<size_t>(position - 1)] = letter;
    rebuildFlagsText();
    return true;
}

bool ZOVA2Measurement::setFlagsFromText(const QString &text)
{
    QStringList parts = text.trimmed().split(QLatin1Char(';'));
    // Dropping empty parts lets a trailing ";" through: "W;A;P;G;N;I;T;D;" splits into nine parts,
    // the last empty, and still counts as eight.
    parts.removeAll(QString());
    if (parts.size() != kFlagCount)
        return false;
    // Every part is validated before any letter is written, so a bad seventh part leaves all eight
    // positions unchanged.
    for (int i = 0; i < kFlagCount; ++i) {
        if (parts.at(i).size() != 1 || !isValidFlag(i + 1, parts.at(i).at(0)))
            return false;
    }
    for (int i = 0; i < kFlagCount; ++i)
        m_letters[static_cast<size_t>(i)] = parts.at(i).at(0);
    rebuildFlagsText();
    return true;
}

void ZOVA2Measurement::rebuildFlagsText()
{
    m_flags = joinLetters(m_letters);
}
