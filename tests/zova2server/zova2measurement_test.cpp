/*
 * Unit tests for the measurement record and the IO event. They check the defaults of a new record
 * and the 1-based flag positions, each of which accepts only its own letters. They check that
 * whole flag text is applied all or nothing, that sample times format with an optional UTC
 * conversion, and that reasons are appended. They also check that a copy is independent of its
 * source and that an IO event returns the six values it was built with.
 */
#include "storage/zova2ioevent.h"
#include "storage/zova2measurement.h"

#include <gtest/gtest.h>

#include <QDateTime>

namespace {

// Eight one-letter flags for positions 1 to 8, separated by ';', so position p sits at index
// 2*(p-1) of the string.
const QString kDefaultFlags = QStringLiteral("W;A;P;G;N;I;T;D");

TEST(ZOVA2MeasurementTest, FreshRecordCarriesDefaults)
{
    const ZOVA2Measurement m;
    EXPECT_EQ(m.getValue(), QStringLiteral("0"));
    EXPECT_EQ(m.getFlags(), kDefaultFlags);
    EXPECT_TRUE(m.getSampleTime().isEmpty());
    EXPECT_TRUE(m.getReason().isEmpty());
    EXPECT_FALSE(m.getDiscardIfSameTime());
    EXPECT_FALSE(m.getDiscardIfSameValue());
    EXPECT_FALSE(m.isLiveDataSent());
    // Positions are 1-based, so 0 and 9 are outside the eight flags and yield a null QChar.
    EXPECT_EQ(m.getFlag(9), QChar());
    EXPECT_EQ(m.getFlag(0), QChar());
}

TEST(ZOVA2MeasurementTest, EachPositionTakesOnlyItsOwnLetters)
{
    // allowed[p-1] lists the letters accepted at position p; position 4, for example, takes only U
    // or G.
    const QString allowed[] = {QStringLiteral("WSUT"), QStringLiteral("GA"), QStringLiteral("PN"),
                               QStringLiteral("UG"),   QStringLiteral("HN"), QStringLiteral("IE"),
                               QStringLiteral("TSL"),  QStringLiteral("DA")};
    // Lower-case letters and ';' are included so that each position is also shown to reject them.
    const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz;");
    // The range 0..9 also runs one step past each end, where every letter must be refused.
    for (int position = 0; position <= 9; ++position) {
        for (QChar letter : alphabet) {
            SCOPED_TRACE(QStringLiteral("position %1 letter %2").arg(position).arg(letter).toStdString());
            ZOVA2Measurement m;
            // Position 3 with 'N': allowed[2] is "PN", which contains 'N', so both the check and
            // the set succeed.
            const bool expected = position >= 1 && position <= 8 && allowed[position - 1].contains(letter);
            EXPECT_EQ(m.isValidFlag(position, letter), expected);
            EXPECT_EQ(m.setFlag(position, letter), expected);
            if (!expected) {
                // A refused letter must leave the whole flag string at its defaults.
                EXPECT_EQ(m.getFlags(), kDefaultFlags);
                continue;
            }
            EXPECT_EQ(m.getFlag(position), letter);
            QString flags = kDefaultFlags;
            // Position 3 maps to index 4, the 'P' in the defaults, and is replaced there.
            flags[2 * (position - 1)] = letter;
            EXPECT_EQ(m.getFlags(), flags);
        }
    }
}

TEST(ZOVA2MeasurementTest, FlagsFromTextSetAllOrNothing)
{
    struct Case
    {
        const char *text;
        bool accepted;
        const char *flags;
    };
    // Leading and trailing spaces, empty fields and a trailing ';' are ignored. Seven or nine
    // fields, a disallowed letter, a two-letter field, a lower-case letter and empty text are
    // refused.
    const Case cases[] = {
        {"S;G;N;U;H;E;L;A", true, "S;G;N;U;H;E;L;A"},
        {"  W;;A;P;G;N;I;T;D ", true, "W;A;P;G;N;I;T;D"},
        {"T;A;P;G;N;I;S;D;", true, "T;A;P;G;N;I;S;D"},
        {"S;A;P;G;N;I;T", false, "U;G;N;U;H;E;L;A"},
        {"S;A;P;G;N;I;T;D;A", false, "U;G;N;U;H;E;L;A"},
        {"S;X;P;G;N;I;T;D", false, "U;G;N;U;H;E;L;A"},
        {"WS;A;P;G;N;I;T;D", false, "U;G;N;U;H;E;L;A"},
        {"S;A;P;G;N;I;T;d", false, "U;G;N;U;H;E;L;A"},
        {"", false, "U;G;N;U;H;E;L;A"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ZOVA2Measurement m;
        // A valid non-default set is stored first, so a refused text can be seen to keep it rather
        // than reset to the defaults.
        ASSERT_TRUE(m.setFlagsFromText(QStringLiteral("U;G;N;U;H;E;L;A")));
        EXPECT_EQ(m.setFlagsFromText(QString::fromUtf8(c.text)), c.accepted);
        EXPECT_EQ(m.getFlags(), QString::fromUtf8(c.flags));
    }
}

TEST(ZOVA2MeasurementTest, SampleTimeAndReason)
{
    // Noon at UTC+1.
    const QDateTime noonAtPlusOne(QDate(2024, 1, 15), QTime(12, 0, 0), Qt::OffsetFromUTC, 3600);
    ZOVA2Measurement m;
    // With false the wall time is kept; with true it is converted to UTC, so 12:00 at +01:00
    // becomes 11:00.
    m.setSampleTime(noonAtPlusOne, false);
    EXPECT_EQ(m.getSampleTime(), QStringLiteral("2024-01-15 12:00:00"));
    m.setSampleTime(noonAtPlusOne, true);
    EXPECT_EQ(m.getSampleTime(), QStringLiteral("2024-01-15 11:00:00"));
    // The string setter stores its text without parsing it.
    m.setSampleTimeString(QStringLiteral("any text"));
    EXPECT_EQ(m.getSampleTime(), QStringLiteral("any text"));

    // Each appended reason is followed by one space, so "x" and then "y" give "x y ".
    m.appendReason(QStringLiteral("x"));
    EXPECT_EQ(m.getReason(), QStringLiteral("x "));
    m.appendReason(QStringLiteral("y"));
    EXPECT_EQ(m.getReason(), QStringLiteral("x y "));
}

TEST(ZOVA2MeasurementTest, CopiesCarryEveryMember)
{
    ZOVA2Measurement m;
    // 4000000000 is above the signed 32-bit maximum, so a truncation of the id would show.
    m.setDpId(4000000000u);
    m.setZnr(12);
    m.setValue(QStringLiteral("1.5"));
    ASSERT_TRUE(m.setFlag(1, QLatin1Char('S')));
    m.setReason(QStringLiteral("r"));
    m.setDiscardIfSameTime(true);
    m.setDiscardIfSameValue(true);
    m.setLiveDataSent(true);

    ZOVA2Measurement copy(m);
    // Changing the source after the copy proves that the copy does not share its flags.
    ASSERT_TRUE(m.setFlag(1, QLatin1Char('U')));
    EXPECT_EQ(copy.getDpId(), 4000000000u);
    EXPECT_EQ(copy.getZnr(), 12u);
    EXPECT_EQ(copy.getValue(), QStringLiteral("1.5"));
    EXPECT_EQ(copy.getFlags(), QStringLiteral("S;A;P;G;N;I;T;D"));
    EXPECT_EQ(copy.getReason(), QStringLiteral("r"));
    EXPECT_TRUE(copy.getDiscardIfSameTime());
    EXPECT_TRUE(copy.getDiscardIfSameValue());
    EXPECT_TRUE(copy.isLiveDataSent());
    // The copy still validates letters: 'A' is not allowed at position 1.
    EXPECT_FALSE(copy.setFlag(1, QLatin1Char('A')));
}

TEST(ZOVA2IOEventTest, KeepsItsSixValues)
{
    ZOVA2IOEvent event(QStringLiteral("do"), QStringLiteral("do\u00AE01_0"), QStringLiteral("1"),
                       QStringLiteral("gui"), QStringLiteral("2024-01-15 12:00:00"), 2);
    EXPECT_EQ(event.getType(), QStringLiteral("do"));
    EXPECT_EQ(event.getAddress(), QStringLiteral("do\u00AE01_0"));
    EXPECT_EQ(event.getValueStr(), QStringLiteral("1"));
    EXPECT_EQ(event.getOrigin(), QStringLiteral("gui"));
    EXPECT_EQ(event.getTimestamp(), QStringLiteral("2024-01-15 12:00:00"));
    EXPECT_EQ(event.getHand(), 2u);
    // The hand value keeps the full unsigned 32-bit range.
    event.setHand(0xFFFFFFFFu);
    EXPECT_EQ(event.getHand(), 0xFFFFFFFFu);
}

} // namespace
