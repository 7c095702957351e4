/*
 * Checks one I/O point's item configuration on its own, with no controller or hardware involved.
 * It covers the address key, I/O address, global address and identity text built from kind, index
 * and slot. It covers the configuration telegram of each kind, with and without a module table
 * giving the state of the extension module in the point's slot. It covers isRecordDue, which
 * decides from a record range code whether a moment starts a recording and also strips the
 * milliseconds off that moment. Every case builds a fresh item, so no state carries from one case
 * to the next.
 */
#include "io/zova2ioitemcfg.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QStringList>
#include <QTime>

#include <cstdint>
#include <functional>
#include <memory>

/* The texts that name an I/O point and carry its state, and the moments its record range is due. */
namespace {

// The field separator is the ® character that the other tests write literally into their
// telegrams; joined builds expected texts with it, so expectations read as plain field lists.
const QString kSep = QString(QChar(0x00AE));

QString joined(const QStringList &parts)
{
    return parts.join(kSep);
}

TEST(IoItemCfgTest, AddressTexts)
{
    // The index is zero-padded to two digits but never cut, so 3 in slot 0 gives "03_0" and 112 in
    // slot 2 gives "112_2". The global address puts kind, slot and index in that order, as in
    // "ai_2_112".
    const struct
    {
        int kind;
        uint index;
        uint slot;
        const char *key;
        QString ioAddress;
        const char *globalAddress;
    } cases[] = {
        {ZOVA2IOItemCfg::KIND_DI, 3, 0, "03_0", joined({"di", "03_0"}), "di_0_03"},
        {ZOVA2IOItemCfg::KIND_AO, 12, 5, "12_5", joined({"ao", "12_5"}), "ao_5_12"},
        {ZOVA2IOItemCfg::KIND_AI, 112, 2, "112_2", joined({"ai", "112_2"}), "ai_2_112"},
        {ZOVA2IOItemCfg::KIND_DO, 0, 6, "00_6", joined({"do", "00_6"}), "do_6_00"},
        {7, 1, 1, "01_1", joined({"undef", "01_1"}), "undef_1_01"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        // Only kind, index, slot and the last two texts matter here; "N" and "D" end the identity
        // text after the I/O address.
        const ZOVA2IOItemCfg item(c.kind, c.index, c.slot, 0, QString(), 0, 0, QStringLiteral("N"),
                                  QStringLiteral("D"));
        EXPECT_EQ(item.getAddress(), QString::fromLatin1(c.key));
        // The static makeIoAddress must agree with the key of an item built from the same numbers,
        // prefixed by the kind text; kind 7 is none of the four kinds and yields "undef".
        EXPECT_EQ(ZOVA2IOItemCfg::makeIoAddress(c.kind, c.index, c.slot), c.ioAddress);
        EXPECT_EQ(item.getGlobalAddress(), QString::fromLatin1(c.globalAddress));
        EXPECT_EQ(item.getIdentText(), joined({c.ioAddress, "N", "D"}));
    }
}

// The case name becomes the test's suffix, make builds a fresh item for each run, and modules
// gives the slot states the telegram is built against.
struct TelegramCase
{
    const char *name;
    std::function<std::unique_ptr<ZOVA2IOItemCfg>()> make;
    ZOVA2ExtModuleTable modules;
    QString telegram;
};

class IoItemTelegramTest : public ::testing::TestWithParam<TelegramCase>
{
};

TEST_P(IoItemTelegramTest, RendersTheWholeStateOfThePoint)
{
    const std::unique_ptr<ZOVA2IOItemCfg> item = GetParam().make();
    // The telegram from getConfigTelegram must equal one built freshly for the same table.
    EXPECT_EQ(item->buildConfigTelegram(GetParam().modules), GetParam().telegram);
    EXPECT_EQ(item->getConfigTelegram(GetParam().modules), GetParam().telegram);
}

// An analog input in slot 2 named as a TQ-PL5 module, with value 21.50; the module table decides
// whether that value appears or is replaced.
std::unique_ptr<ZOVA2IOItemCfg> moduleAi(const char *value)
{
    auto item =
        std::make_unique<ZOVA2IOItemCfg>(ZOVA2IOItemCfg::KIND_AI, 4u, 2u, 4, QString::fromLatin1(value), 5,
                                         -4, QStringLiteral("T1"), QStringLiteral("Flow"));
    item->setProductName(QStringLiteral("TQ-PL5"));
    return item;
}

// Module tables map a slot to product name and status: status 0 and 1 leave the value shown, while
// status 2 or a slot absent from the table turns it into ERROR.
const ZOVA2ExtModuleTable kSlot2InOrder = {{2, qMakePair(QStringLiteral("TQ-PL5"), 0)}};
const ZOVA2ExtModuleTable kSlot2InError = {{2, qMakePair(QStringLiteral("TQ-PL5"), 2)}};
const ZOVA2ExtModuleTable kSlot2Status1 = {{2, qMakePair(QStringLiteral("TQ-PL5"), 1)}};

INSTANTIATE_TEST_SUITE_P(
    Kinds, IoItemTelegramTest,
    ::testing::Values(
        TelegramCase{"default", [] { return std::make_unique<ZOVA2IOItemCfg>(); }, {},
                     joined({"di", "00_0", "0", "0", "1", "0", "0", "", "", ""})},
        TelegramCase{"di_with_counter",
                     [] {
                         // The count 527 appears as the seventh field; a DI telegram has ten
                         // fields, ending with name, description and product name.
                         return std::make_unique<ZOVA2IOItemCfg>(ZOVA2IOItemCfg::KIND_DI, 0u, 0u, 0, 1u, 1u, 1u,
                                                                 uint64_t(527), 0, QStringLiteral("N1"),
                                                                 QStringLiteral("Hall"));
                     },
                     {},
                     joined({"di", "00_0", "1", "0", "1", "1", "527", "N1", "Hall", ""})},
        TelegramCase{"di_largest_count",
                     [] {
                         // UINT64_MAX must print as all twenty digits, so the count is rendered
                         // unsigned and unshortened.
                         return std::make_unique<ZOVA2IOItemCfg>(ZOVA2IOItemCfg::KIND_DI, 1u, 0u, 1, 0u, 1u, 1u,
                                                                 UINT64_MAX, 0, QString(), QString());
                     },
                     {},
                     joined({"di", "01_0", "0", "0", "1", "1", "18446744073709551615", "", "", ""})},
        TelegramCase{"do_eight_fields",
                     [] {
                         // Index 9 in slot 0 gives key "09_0"; the DO telegram has eight fields,
                         // with the manual mode set here in the seventh and -8 in the fourth.
                         auto item = std::make_unique<ZOVA2IOItemCfg>(ZOVA2IOItemCfg::KIND_DO, 2, 9u, 0u, 1, 1u,
                                                                      -8, QStringLiteral("DO2 (D2/-)"),
                                                                      QStringLiteral("Pump"));
                         item->setManualMode(1);
                         return item;
                     },
                     {},
                     joined({"do", "09_0", "1", "-8", "DO2 (D2/-)", "Pump", "1", ""})},
        TelegramCase{"ai_module_in_order", [] { return moduleAi("21.50"); }, kSlot2InOrder,
                     joined({"ai", "04_2", "21.50", "-4", "5", "T1", "Flow", "TQ-PL5"})},
        TelegramCase{"ai_module_status_1", [] { return moduleAi("21.50"); }, kSlot2Status1,
                     joined({"ai", "04_2", "21.50", "-4", "5", "T1", "Flow", "TQ-PL5"})},
        TelegramCase{"ai_module_in_error", [] { return moduleAi("21.50"); }, kSlot2InError,
                     joined({"ai", "04_2", "ERROR", "-4", "5", "T1", "Flow", "TQ-PL5"})},
        TelegramCase{"ai_module_missing", [] { return moduleAi("21.50"); }, {},
                     joined({"ai", "04_2", "ERROR", "-4", "5", "T1", "Flow", "TQ-PL5"})},
        TelegramCase{"ao_base_ignores_the_table",
                     [] {
                         // A slot-0 point keeps its value "5.00" although the table marks slot 2
                         // in error.
                         return std::make_unique<ZOVA2IOItemCfg>(ZOVA2IOItemCfg::KIND_AO, 1u, 0u, 1,
                                                                 QStringLiteral("5.00"), 0, 6,
                                                                 QStringLiteral("AO2 (O2/-)"), QString());
                     },
                     kSlot2InError, joined({"ao", "01_0", "5.00", "6", "AO2 (O2/-)", "", "0", ""})}),
    [](const ::testing::TestParamInfo<TelegramCase> &info) { return std::string(info.param.name); });

TEST(IoItemCfgTest, RecordRangeDueMoments)
{
    const QDate monday(2024, 1, 1);
    const QDate tuesday(2024, 1, 2);
    const QDate firstOfMonth(2024, 2, 1);
    // Worked cases: code 1 is due at 09:17:00 but not at 09:17:01, code -8 at 09:17:30 but not at
    // 09:17:15, code 12 at Monday midnight only, and code 13 at midnight on the first of the
    // month. Codes 0, -1, 14 and -9 are due in none of their cases.
    const struct
    {
        int code;
        QDate day;
        QTime time;
        bool due;
    } cases[] = {
        {8, tuesday, QTime(4, 0, 0), true},         {8, tuesday, QTime(4, 0, 30), false},
        {8, tuesday, QTime(6, 0, 0), false},        {12, monday, QTime(0, 0, 0), true},
        {12, tuesday, QTime(0, 0, 0), false},       {12, monday, QTime(0, 1, 0), false},
        {13, firstOfMonth, QTime(0, 0, 0), true},   {13, tuesday, QTime(0, 0, 0), false},
        {11, tuesday, QTime(0, 0, 0), true},        {11, tuesday, QTime(12, 0, 0), false},
        {1, tuesday, QTime(9, 17, 0), true},        {1, tuesday, QTime(9, 17, 1), false},
        {2, tuesday, QTime(9, 15, 0), true},        {2, tuesday, QTime(9, 17, 0), false},
        {5, tuesday, QTime(9, 30, 0), true},        {6, tuesday, QTime(9, 0, 0), true},
        {6, tuesday, QTime(9, 30, 0), false},       {10, tuesday, QTime(12, 0, 0), true},
        {-3, tuesday, QTime(9, 17, 43), true},      {-4, tuesday, QTime(9, 17, 45), true},
        {-4, tuesday, QTime(9, 17, 44), false},     {-7, tuesday, QTime(9, 17, 40), true},
        {-8, tuesday, QTime(9, 17, 30), true},      {-8, tuesday, QTime(9, 17, 15), false},
        {-8, tuesday, QTime(9, 17, 30, 999), true}, {0, monday, QTime(0, 0, 0), false},
        {-1, monday, QTime(0, 0, 0), false},        {14, monday, QTime(0, 0, 0), false},
        {-9, monday, QTime(0, 0, 0), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "code " << c.code << " at " << c.day.toString().toStdString() << " "
                     << c.time.toString(QStringLiteral("hh:mm:ss.zzz")).toStdString());
        ZOVA2IOItemCfg item;
        item.setRecordRange(c.code);
        // isRecordDue takes the moment by reference and zeroes its milliseconds, so 09:17:30.999
        // is still due for code -8 and leaves msec 0 behind.
        QDateTime tick(c.day, c.time);
        EXPECT_EQ(isRecordDue(tick, &item), c.due);
        EXPECT_EQ(tick.time().msec(), 0);
    }
    ZOVA2IOItemCfg everySecond;
    everySecond.setRecordRange(-3);
    // A default QDateTime is invalid and is not due, even for code -3, which the table shows due
    // at 09:17:43.
    QDateTime invalid;
    EXPECT_FALSE(isRecordDue(invalid, &everySecond));
}

} // namespace
