/*
 * Table-driven checks of the GuiRequestFields helpers that vet every field of a GUI counter
 * request before it goes to meterhub. Each helper is fed accepted and refused strings; where it
 * has an output, the tests check the written form. Leading zeros are dropped, letters are
 * uppercased, and whitespace, line ends, signs and separators are refused. The meterAddress case
 * also proves that a refusal leaves the output untouched.
 */
#include "meters/guirequestfields.h"

#include <gtest/gtest.h>

/*
 * The field checks behind every meter-bus request the GUI counter protocol builds: what passes,
 * in which form it is written, and what is refused (anything that could carry another field, a
 * line end or a word meterhub would read differently).
 */

namespace {

using namespace GuiRequestFields;

struct AddressCase
{
    const char *type;
    const char *field;
    const char *written; // nullptr: refused
};

TEST(GuiRequestFields, MeterAddressesByType)
{
    // Primary addresses lose leading zeros ("007" becomes "7", ":5022:05" becomes ":5022:5"),
    // while secondary addresses are written as given ("01-02" stays). An unknown type such as "XA"
    // is refused.
    const AddressCase cases[] = {
        {"PA", "5", "5"},
        {"PA", "007", "7"},
        {"PA", "0", "0"},
        {"PA", "250", "250"},
        {"PA", "251", nullptr},
        {"PA", "-1", nullptr},
        {"PA", "+5", nullptr},
        {"PA", " 5", nullptr},
        {"PA", "5\r", nullptr},
        {"PA", "0x05", nullptr},
        {"PA", "", nullptr},
        {"PA", "192.168.0.10:10001:5", "192.168.0.10:10001:5"},
        {"PA", ":5022:05", ":5022:5"},
        {"PA", "RS485:3", "RS485:3"},
        {"PA", "host name:3", nullptr},
        {"PA", "a;b:3", nullptr},
        {"SA", "12345678-ABC-1-7", "12345678-ABC-1-7"},
        {"SA", "00000012-ABC-01-02", "00000012-ABC-01-02"},
        {"SA", "gw:10001:12345678-ABC-1-7", "gw:10001:12345678-ABC-1-7"},
        {"SA", "gw\rEXIT:12345678-ABC-1-7", nullptr},
        {"SA", "1234567-ABC-1-7", nullptr},
        {"SA", "123456789-ABC-1-7", nullptr},
        {"SA", "1234567A-ABC-1-7", nullptr},
        {"SA", "12345678-abc-1-7", nullptr},
        {"SA", "12345678-ABC-256-7", nullptr},
        {"SA", "12345678-ABC-1-7x", nullptr},
        {"SA", "12345678-ABC-1", nullptr},
        {"SA", "12345678-ABC-1-7\n", nullptr},
        {"XA", "5", nullptr},
    };
    for (const AddressCase &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.field);
        // Preset so the test can tell that a refused field left the output as it was.
        QString written = QStringLiteral("unchanged");
        const bool accepted =
            meterAddress(QString::fromLatin1(c.type), QString::fromLatin1(c.field), &written);
        EXPECT_EQ(accepted, c.written != nullptr);
        EXPECT_EQ(written, c.written ? QString::fromLatin1(c.written) : QStringLiteral("unchanged"));
    }
}

TEST(GuiRequestFields, BaudRatesAndAddressTypes)
{
    for (int rate : {300, 600, 1200, 2400, 4800, 9600, 19200, 38400}) {
        int baud = 0;
        EXPECT_TRUE(baudRate(QString::number(rate), &baud));
        EXPECT_EQ(baud, rate);
    }
    // Only the listed standard rates pass: "2401" is refused like whitespace, signs, trailing text
    // and a decimal point.
    for (const char *refused : {"0", "2401", "115200", "2400 ", "02400x", "", "-2400", "9600.0"}) {
        int baud = 0;
        EXPECT_FALSE(baudRate(QString::fromLatin1(refused), &baud)) << refused;
    }
    QString type;
    // Types are matched without regard to case and written in upper case; a trailing space or
    // another word is refused.
    EXPECT_TRUE(addressType(QStringLiteral("pA"), &type));
    EXPECT_EQ(type, QStringLiteral("PA"));
    EXPECT_TRUE(addressType(QStringLiteral("sa"), &type));
    EXPECT_EQ(type, QStringLiteral("SA"));
    EXPECT_FALSE(addressType(QStringLiteral("ZNR"), &type));
    EXPECT_FALSE(addressType(QStringLiteral("PA "), &type));
}

TEST(GuiRequestFields, SearchRangesAndMasks)
{
    // A single number, open ends ("-20", "10-"), a lone "-" and equal bounds pass; reversed bounds
    // ("9-3"), values over 250 and empty text are refused.
    for (const char *range : {"1-250", "5", "0", "-", "-20", "10-", "7-7"})
        EXPECT_TRUE(primaryRange(QString::fromLatin1(range))) << range;
    for (const char *range : {"", "1-251", "9-3", "1--2", "a-5", "1 -5", "1-250-3", "1000"})
        EXPECT_FALSE(primaryRange(QString::fromLatin1(range))) << range;

    QString mask;
    // Up to eight hex digits, written in upper case; nine digits, non-hex characters and a "0x"
    // prefix are refused.
    EXPECT_TRUE(searchMask(QStringLiteral("12ffFFff"), &mask));
    EXPECT_EQ(mask, QStringLiteral("12FFFFFF"));
    EXPECT_TRUE(searchMask(QString(), &mask)) << "no mask searches the whole line";
    for (const char *refused : {"123456789", "12G4", "12*", "0x12", "12 34"})
        EXPECT_FALSE(searchMask(QString::fromLatin1(refused), &mask)) << refused;
}

TEST(GuiRequestFields, NumbersWithinTheirBounds)
{
    quint32 value = 0;
    // The bound is inclusive (255 passes with bound 255, 256 fails), and values past 32 bits or
    // with a minus sign are refused.
    EXPECT_TRUE(unsignedNumber(QStringLiteral("255"), 255, &value));
    EXPECT_EQ(value, 255u);
    EXPECT_FALSE(unsignedNumber(QStringLiteral("256"), 255, &value));
    EXPECT_FALSE(unsignedNumber(QStringLiteral("99999999999"), UINT32_MAX, &value));
    EXPECT_FALSE(unsignedNumber(QStringLiteral("-1"), 255, &value));
    // Signs, hex and leading-zero forms pass; 2147483647 passes but 3000000000 fails, so literals
    // stop somewhere between the two.
    for (const char *literal : {"-5", "+7", "012", "0x12", "-0X1f", "2147483647"})
        EXPECT_TRUE(integerLiteral(QString::fromLatin1(literal))) << literal;
    for (const char *refused : {"5;EXIT", "3000000000", "0x123456789", "0x", "--5", " 5", "5 ", "", "1e3"})
        EXPECT_FALSE(integerLiteral(QString::fromLatin1(refused))) << refused;
}

} // namespace
