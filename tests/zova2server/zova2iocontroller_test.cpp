/*
 * Runs the I/O controller's start against the simulated hardware library (qjiosim) and checks the
 * outcome through the controller's getters, its log and the recorded library calls. Each fixture
 * test resets the simulator with a Layout, optionally writes io-database rows, and only then
 * starts the controller and inspects it. Parameterized suites vary the base-unit switch channels
 * and the analog record periods. Free-standing tests call the static helpers for terminal labels,
 * datapoint names, bit and key parsing and the tick boundary, with no controller at all.
 */
#include "core/zova2model.h"
#include "io/zova2iocontroller.h"
#include "io/zova2iocontroller_p.h"

#include "iocontrollerfixture.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QTime>

#include <algorithm>
#include <string>
#include <vector>

/*
 * The start of the I/O controller on the simulated hardware: the driver probe, the library calls of
 * the start, the point maps of the base unit and of the extension modules with their labels and
 * telegrams, and the record tick.
 */
namespace {

using iotest::fields;
using iotest::ioRow;
using iotest::kSep;

/* The calls of the log whose function is one of names, in order. */
std::vector<std::string> callsOf(const std::vector<std::string> &log,
                                 std::initializer_list<const char *> names)
{
    std::vector<std::string> kept;
    for (const std::string &call : log) {
        // The function name is the text before the first '('. A call with no '(' gives npos, and
        // substr(0, npos) keeps the whole string.
        const std::string function = call.substr(0, call.find('('));
        // Names are compared exactly, so "zova_IoTransaction" and "QJzova_IoTransaction" are
        // different functions, and each must be listed to be kept.
        if (std::any_of(names.begin(), names.end(), [&](const char *n) { return function == n; }))
            kept.push_back(call);
    }
    return kept;
}

/* Key, label, pin index and sub-type of every point of a slot map, in key order. */
QStringList describe(const ZOVA2IOSlotMap &points)
{
    QStringList lines;
    // Example: the first relay of the base unit gives "00_0 REL1 (11/12/14) pin 0 sub 1".
    for (auto it = points.constBegin(); it != points.constEnd(); ++it)
        lines << QStringLiteral("%1 %2 pin %3 sub %4")
                     .arg(it.key(), it.value()->getName())
                     .arg(it.value()->getPinIndex())
                     .arg(it.value()->getSubType());
    return lines;
}

// Adds nothing to the fixture. It only names the suite whose tests use the fixture's log, root,
// controller, startController and writeIoDatabase.
class IoControllerStartTest : public iotest::IoControllerFixture
{
};

TEST_F(IoControllerStartTest, ProbesTheDriverTenTimesAndStartsOnceReady)
{
    ASSERT_TRUE(qjiosim::reset(qjiosim::Layout()));
    // Ten not-ready answers use up every probe of the first start, so the test expects it to give
    // up with the error, build no points and leave slot 0 empty.
    qjiosim::setDriverNotReady(10);
    ZOVA2IOCOntroller ioController;
    emit ioController.sigStart();
    EXPECT_FALSE(ioController.isStarted());
    EXPECT_EQ(qjiosim::callCount("QJzovaGet_DriverStatus"), 10u);
    EXPECT_TRUE(log.has(QStringLiteral("ZOVA2IOCOntroller::start : initialization of io driver failed!"),
                        LogEntry::Error));
    EXPECT_EQ(qjiosim::callCount("QJzovaCount_Rel"), 0u) << "nothing is built without the driver";
    EXPECT_TRUE(ioController.getDoConfigOfSlot(0).isEmpty());

    // The tenth probe of the next start finds the driver ready; a start after a completed one does nothing.
    qjiosim::setDriverNotReady(9);
    emit ioController.sigStart();
    EXPECT_TRUE(ioController.isStarted());
    // Ten probes from the failed start plus ten from this one.
    EXPECT_EQ(qjiosim::callCount("QJzovaGet_DriverStatus"), 20u);
    emit ioController.sigStart();
    // Still 20, and QJzovaCount_Rel still 1: the third start makes no probe and does not build the
    // base unit again.
    EXPECT_EQ(qjiosim::callCount("QJzovaGet_DriverStatus"), 20u);
    EXPECT_EQ(qjiosim::callCount("QJzovaCount_Rel"), 1u);
}

/* Transactions: before the base-unit reads, and of the whole model after each builder. */
TEST_F(IoControllerStartTest, IssuesTheTransactionsOfTheStart)
{
    qjiosim::Layout layout;
    layout.modules = {{2, "TQ-DI8"}};
    ASSERT_TRUE(qjiosim::reset(layout));
    ZOVA2IOCOntroller ioController;
    emit ioController.sigStart();
    ASSERT_TRUE(ioController.isStarted());
    // Only transactions, the probe, the base-unit counts and the device-type queries are kept, so
    // other library reads during the start do not disturb the comparison.
    const std::vector<std::string> start =
        callsOf(iotest::calls(), {"QJzova_IoTransaction", "zova_IoTransaction", "QJzovaGet_DriverStatus",
                                  "QJzovaCount_Rel", "QJzovaCount_Ai", "ExtModGet_DeviceType"});
    // Device types are asked for slots 1 to 6 in order, although the layout fills only slot 2. The
    // prefixed QJzova_IoTransaction appears only before the probe and before the base-unit counts.
    // The plain zova_IoTransaction brackets the slot scan.
    const std::vector<std::string> expected = {
        "QJzova_IoTransaction()",  "QJzovaGet_DriverStatus()",                     // probe
        "QJzova_IoTransaction()",  "QJzovaCount_Rel()",        "QJzovaCount_Ai()", // base unit
        "zova_IoTransaction()",                                                    // after the base unit
        "zova_IoTransaction()",    "ExtModGet_DeviceType(1)",  "ExtModGet_DeviceType(2)",
        "ExtModGet_DeviceType(3)", "ExtModGet_DeviceType(4)",  "ExtModGet_DeviceType(5)",
        "ExtModGet_DeviceType(6)",
        "zova_IoTransaction()", // after the modules
    };
    EXPECT_EQ(start, expected);
}

// One base-unit layout, with the slot-0 DO map and the I/O count it must produce.
struct SwitchLayoutCase
{
    int switchChannels;
    int transistorOutputs;
    QStringList doPoints;
    // Expected getIoCount(1). In every case it equals the number of doPoints.
    int ioCount;
};

class IoControllerBaseUnitTest : public iotest::IoControllerFixture,
                                 public ::testing::WithParamInterface<SwitchLayoutCase>
{
};

TEST_P(IoControllerBaseUnitTest, BuildsTheOutputsOfTheBaseUnit)
{
    qjiosim::Layout layout;
    layout.switchChannels = GetParam().switchChannels;
    layout.transistorOutputs = GetParam().transistorOutputs;
    ASSERT_TRUE(qjiosim::reset(layout));
    ASSERT_TRUE(startController());
    EXPECT_EQ(describe(controller->getDoConfigOfSlot(0)), GetParam().doPoints);
    EXPECT_EQ(controller->getIoCount(1), GetParam().ioCount);
}

// With 8 channels and 4 transistors, the expected map holds eight sub-1 points: relays on pins 0
// to 2 and 5 to 7, triacs on pins 3 and 4. The transistor outputs follow as sub 2, with pins
// starting again at 0. With 4 channels and none, it holds four relays. With 6 channels it holds
// only the two transistor outputs, keyed from 00_0.
INSTANTIATE_TEST_SUITE_P(
    SwitchChannels, IoControllerBaseUnitTest,
    ::testing::Values(
        SwitchLayoutCase{8,
                         4,
                         {"00_0 REL1 (11/12/14) pin 0 sub 1", "01_0 REL2 (21/22/24) pin 1 sub 1",
                          "02_0 REL3 (31/32/34) pin 2 sub 1", "03_0 TRI1 (T13/T14) pin 3 sub 1",
                          "04_0 TRI2 (T23/T24) pin 4 sub 1", "05_0 REL4 (41/42/44) pin 5 sub 1",
                          "06_0 REL5 (51/52/54) pin 6 sub 1", "07_0 REL6 (61/62/64) pin 7 sub 1",
                          "08_0 DO1 (D1/-) pin 0 sub 2", "09_0 DO2 (D2/-) pin 1 sub 2",
                          "10_0 DO3 (D3/-) pin 2 sub 2", "11_0 DO4 (D4/-) pin 3 sub 2"},
                         12},
        SwitchLayoutCase{4,
                         0,
                         {"00_0 REL1 (11/12/14) pin 0 sub 1", "01_0 REL2 (21/22/24) pin 1 sub 1",
                          "02_0 REL3 (31/32/34) pin 2 sub 1", "03_0 REL4 (41/42/44) pin 3 sub 1"},
                         4},
        SwitchLayoutCase{6, 2, {"00_0 DO1 (D1/-) pin 0 sub 2", "01_0 DO2 (D2/-) pin 1 sub 2"}, 2}));

/* The telegrams carry the settings of the io database; a point without a row gets the defaults. */
TEST_F(IoControllerStartTest, ConfigurationListsCarryTheIoDatabaseSettings)
{
    qjiosim::Layout layout;
    layout.switchChannels = 4;
    layout.transistorOutputs = 0;
    layout.digitalInputs = 2;
    layout.analogInputs = 1;
    layout.analogOutputs = 0;
    ASSERT_TRUE(qjiosim::reset(layout));
    // Rows exist for the first digital input, the third relay and the first analog input. The
    // second digital input has no row.
    ASSERT_TRUE(writeIoDatabase({ioRow(fields({"di", "00_0"}), QStringLiteral("Door"), -5, 1, 1, 1),
                                 ioRow(fields({"do", "02_0"}), QStringLiteral("Pump"), 3, 2),
                                 ioRow(fields({"ai", "00_0"}), QStringLiteral("Outside"), 6)}));
    ASSERT_TRUE(startController());
    // DI2 has no row, so its telegram carries the default settings and an empty name. Both inputs
    // are base-unit points, so the last field is empty, where a module point carries its product
    // name.
    EXPECT_EQ(controller->getConfigList(QStringLiteral("di"), QStringLiteral("all")),
              (QStringList{fields({"di", "00_0", "0", "-5", "1", "1", "0", "DI1 (1+/1-)", "Door", ""}),
                           fields({"di", "01_0", "0", "0", "1", "0", "0", "DI2 (2+/2-)", "", ""})}));
    EXPECT_EQ(controller->getConfigList(QStringLiteral("ai"), QStringLiteral("all")),
              QStringList{fields({"ai", "00_0", "0.0", "6", "0", "AI1 (E1/-)", "Outside", ""})});
    const QStringList outputs = controller->getConfigList(QStringLiteral("do"), QStringLiteral("all"));
    ASSERT_EQ(outputs.size(), 4);
    // Outputs come back in key order, so index 2 is 02_0, the relay REL3 that got the Pump row.
    EXPECT_EQ(outputs[2], fields({"do", "02_0", "0", "3", "REL3 (31/32/34)", "Pump", "0", ""}));
    // The row's second number, 2, shows up as the point's role rather than in the telegram.
    EXPECT_EQ(controller->getDoConfigOfSlot(0).value(QStringLiteral("02_0"))->getRole(), 2);
    // Empty lists: "ao" because the layout has no analog outputs, "ALL" because only the
    // lower-case selector matches, and "dio" because it is no point kind.
    EXPECT_TRUE(controller->getConfigList(QStringLiteral("ao"), QStringLiteral("all")).isEmpty());
    EXPECT_TRUE(controller->getConfigList(QStringLiteral("do"), QStringLiteral("ALL")).isEmpty());
    EXPECT_TRUE(controller->getConfigList(QStringLiteral("dio"), QStringLiteral("all")).isEmpty());
    EXPECT_TRUE(
        log.has(QStringLiteral("ZOVA2IOCOntroller::start : io database initialized!"), LogEntry::User));
}

TEST_F(IoControllerStartTest, StartsWithoutTheIoDatabase)
{
    ASSERT_TRUE(qjiosim::reset(qjiosim::Layout()));
    ASSERT_TRUE(startController());
    EXPECT_TRUE(log.has(QStringLiteral("ZOVA2IOCOntroller::start : initialization of io database failed!"),
                        LogEntry::Error));
    // The failed initialization leaves no io database file under the fixture's root.
    EXPECT_FALSE(root.exists(iotest::kIoDb));
    // DI1 still gets a telegram, equal to the one of the row-less DI2 in the previous test apart
    // from its key and label.
    EXPECT_EQ(controller->getConfigList(QStringLiteral("di"), QStringLiteral("all")).first(),
              fields({"di", "00_0", "0", "0", "1", "0", "0", "DI1 (1+/1-)", "", ""}));
}

TEST_F(IoControllerStartTest, BuildsTheExtensionModules)
{
    qjiosim::Layout layout;
    layout.modules = {{2, "TQ-AX5c"}, {4, "TQ-DI8"}, {5, "TQ-RL8"}, {6, "TQ-PL5"}};
    ASSERT_TRUE(qjiosim::reset(layout));
    // Key 07_4 gets a count above 32 bits. It is expected verbatim in its telegram, so the count
    // reaches the telegram in full.
    ASSERT_TRUE(qjiosim::setPulseCount(4, 7, 123456789012ull));
    // The module in slot 6 is flagged in error, so its last analog input is expected to read
    // "ERROR" in the value field.
    ASSERT_TRUE(qjiosim::setModuleError(6, true));
    ASSERT_TRUE(writeIoDatabase({ioRow(fields({"di", "07_4"}), QStringLiteral("Gas meter"), 0, 0, 1, 1)}));
    // The model name set here is expected back as the type name of slot 0.
    ZOVA2Model::init(QStringLiteral("ZOVA2-M"));
    ASSERT_TRUE(startController());

    const ZOVA2IOSlotMap measuring = controller->getAiConfigOfSlot(2);
    // The same 63 datapoints that buildMeasuringModuleDatapointNames yields, keyed by datapoint
    // index and slot, so the unnamed index 3 has no key.
    EXPECT_EQ(measuring.size(), 63);
    EXPECT_EQ(measuring.firstKey(), QStringLiteral("00_2"));
    EXPECT_FALSE(measuring.contains(QStringLiteral("03_2")));
    ASSERT_TRUE(measuring.contains(QStringLiteral("112_2")));
    EXPECT_EQ(measuring.value(QStringLiteral("112_2"))->getName(), QStringLiteral("Rogowski_coil_mode"));
    EXPECT_EQ(measuring.value(QStringLiteral("16_2"))->getName(), QStringLiteral("Frequency"));
    EXPECT_EQ(measuring.value(QStringLiteral("16_2"))->getProductName(), QStringLiteral("TQ-AX5c"));

    const ZOVA2IOSlotMap inputs = controller->getDiConfigOfSlot(4);
    EXPECT_EQ(inputs.size(), 8);
    EXPECT_EQ(inputs.value(QStringLiteral("00_4"))->getName(), QStringLiteral("DI1 (1+/1-)"));
    EXPECT_EQ(
        controller->getConfigList(QStringLiteral("di"), QStringLiteral("all")).last(),
        fields({"di", "07_4", "0", "0", "1", "1", "123456789012", "DI8 (8+/8-)", "Gas meter", "TQ-DI8"}));
    EXPECT_EQ(describe(controller->getDoConfigOfSlot(5)).first(),
              QStringLiteral("00_5 REL1 (11/12/14) pin 0 sub 1"));
    EXPECT_EQ(controller->getAiConfigOfSlot(6).value(QStringLiteral("00_6"))->getName(),
              QStringLiteral("AI1 (1/C2)"));
    EXPECT_EQ(controller->getConfigList(QStringLiteral("ai"), QStringLiteral("all")).last(),
              fields({"ai", "04_6", "ERROR", "0", "0", "AI5 (5/C2)", "", "TQ-PL5"}));
    // Slot 3 holds no module: it has no inputs and an empty type name. Slot 7 lies beyond the
    // probed slots 1 to 6 and also gives an empty name.
    EXPECT_TRUE(controller->getDiConfigOfSlot(3).isEmpty());

    EXPECT_EQ(controller->getModuleTypeName(0), QStringLiteral("ZOVA2-M"));
    EXPECT_EQ(controller->getModuleTypeName(2), QStringLiteral("TQ-AX5c"));
    EXPECT_EQ(controller->getModuleTypeName(3), QString());
    EXPECT_EQ(controller->getModuleTypeName(7), QString());
}

TEST(IoControllerLabelTest, TerminalLabels)
{
    // Each case asks for the label with index argument 3, which appears as the number in every
    // expected label. In slot 0 the sub-type chooses between relay, triac and transistor, and
    // sub-type 1 gives "UNKNOWN". In other slots the module type chooses, and a kind that does not
    // fit the type also gives "UNKNOWN".
    const struct
    {
        int kind;
        int subType;
        uint slot;
        uint type;
        const char *label;
    } cases[] = {
        {ZOVA2IOItemCfg::KIND_DI, 0, 0, 0, "DI3 (3+/3-)"},
        {ZOVA2IOItemCfg::KIND_DO, ZOVA2IOCOntroller::LABEL_RELAY, 0, 0, "REL3 (31/32/34)"},
        {ZOVA2IOItemCfg::KIND_DO, ZOVA2IOCOntroller::LABEL_TRIAC, 0, 0, "TRI3 (T33/T34)"},
        {ZOVA2IOItemCfg::KIND_DO, ZOVA2IOCOntroller::LABEL_TRANSISTOR, 0, 0, "DO3 (D3/-)"},
        {ZOVA2IOItemCfg::KIND_DO, 1, 0, 0, "UNKNOWN"},
        {ZOVA2IOItemCfg::KIND_AI, 0, 0, 0, "AI3 (E3/-)"},
        {ZOVA2IOItemCfg::KIND_AO, 0, 0, 0, "AO3 (O3/-)"},
        {ZOVA2IOItemCfg::KIND_DO, 0, 1, 1, "REL3 (31/32/34)"},
        {ZOVA2IOItemCfg::KIND_DO, 0, 6, 6, "REL3 (31/32/34)"},
        {ZOVA2IOItemCfg::KIND_DO, 0, 2, 2, "TRI3 (T33/T34)"},
        {ZOVA2IOItemCfg::KIND_DI, 0, 3, 3, "DI3 (3+/3-)"},
        {ZOVA2IOItemCfg::KIND_DI, 0, 3, 4, "DI3 (3/C1)"},
        {ZOVA2IOItemCfg::KIND_DI, 0, 3, 6, "DI3 (3/C1)"},
        {ZOVA2IOItemCfg::KIND_DI, 0, 3, 5, "SI3 (S03+/S03-)"},
        {ZOVA2IOItemCfg::KIND_AO, 0, 4, 7, "AO3 (3/C2)"},
        {ZOVA2IOItemCfg::KIND_AO, 0, 4, 8, "AO3 (3/C2)"},
        {ZOVA2IOItemCfg::KIND_AI, 0, 4, 9, "AI3 (3/C2)"},
        {ZOVA2IOItemCfg::KIND_AI, 0, 4, 10, "CI3 (I3/3-)"},
        {ZOVA2IOItemCfg::KIND_AI, 0, 4, 11, "Frequency"},
        {ZOVA2IOItemCfg::KIND_AI, 0, 4, 12, "Frequency"},
        {ZOVA2IOItemCfg::KIND_DI, 0, 4, 9, "UNKNOWN"},
        {ZOVA2IOItemCfg::KIND_AO, 0, 4, 1, "UNKNOWN"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " sub " << c.subType << " slot " << c.slot
                                          << " type " << c.type);
        // The last argument is returned as the whole label for AI types 11 and 12, as the
        // "Frequency" rows show.
        EXPECT_EQ(ZOVA2IOCOntroller::buildIoPointLabel(c.kind, c.subType, 3, c.slot, c.type,
                                                       QStringLiteral("Frequency")),
                  QString::fromLatin1(c.label));
    }
}

TEST(IoControllerLabelTest, MeasuringModuleDatapointNames)
{
    const QMap<uint16_t, QString> names = ZOVA2IOCOntroller::buildMeasuringModuleDatapointNames();
    EXPECT_EQ(names.size(), 63);
    EXPECT_EQ(names.value(0), QStringLiteral("RMS_star_voltage_L1_N"));
    EXPECT_EQ(names.value(46), QStringLiteral("Reset_active_energy_L1_L3_positive"));
    EXPECT_EQ(names.value(70), QStringLiteral("Power_factor_Cos_Phi_total"));
    EXPECT_EQ(names.value(111), QStringLiteral("Current_transformator_ratio_denominator"));
    // Gaps inside the range, and 113 next to the named 112, must be absent.
    for (uint16_t unnamed : {3, 11, 37, 41, 67, 69, 71, 106, 113})
        EXPECT_FALSE(names.contains(unnamed)) << unnamed;
}

struct TickCase
{
    QStringList inserts;
    int tick;
};

class IoControllerTickTest : public iotest::IoControllerFixture,
                             public ::testing::WithParamInterface<TickCase>
{
};

/* The record tick is the greatest common divisor of the sub-minute periods of the analog points. */
TEST_P(IoControllerTickTest, RecordTickFollowsTheSubMinuteRecordRanges)
{
    ASSERT_TRUE(qjiosim::reset(qjiosim::Layout()));
    ASSERT_TRUE(writeIoDatabase(GetParam().inserts));
    ASSERT_TRUE(startController());
    EXPECT_EQ(controller->getRecordTick(), GetParam().tick);
}

// Ticks are in milliseconds. No rows, a positive code, or a sub-minute code on a digital input
// each leave the one-minute default of 60000. Rows on both ai and ao points take part in the
// divisor.
INSTANTIATE_TEST_SUITE_P(
    Periods, IoControllerTickTest,
    ::testing::Values(
        TickCase{{}, 60000},
        TickCase{{ioRow(fields({"ai", "00_0"}), "", 1), ioRow(fields({"di", "00_0"}), "", -3)}, 60000},
        TickCase{{ioRow(fields({"ai", "00_0"}), "", -4), ioRow(fields({"ao", "01_0"}), "", -7)}, 5000},
        TickCase{{ioRow(fields({"ai", "00_0"}), "", -7), ioRow(fields({"ai", "01_0"}), "", -8)}, 10000},
        TickCase{{ioRow(fields({"ao", "00_0"}), "", -8), ioRow(fields({"ai", "02_0"}), "", -6)}, 15000},
        TickCase{{ioRow(fields({"ao", "00_0"}), "", -8), ioRow(fields({"ai", "02_0"}), "", -3)}, 1000},
        TickCase{{ioRow(fields({"ai", "03_0"}), "", -9)}, 60000},
        // A code below -8 has no period: wherever it stands among the points, it changes nothing.
        TickCase{{ioRow(fields({"ai", "00_0"}), "", -9), ioRow(fields({"ai", "01_0"}), "", -4)}, 5000},
        TickCase{{ioRow(fields({"ai", "00_0"}), "", -4), ioRow(fields({"ai", "01_0"}), "", -12)}, 5000}));

/* Bits outside a word read 0 and give no mask, so no shift runs past the word. */
TEST(IoControllerHelperTest, BitsOfWordsAndSlotsOfPointKeys)
{
    // Bit 16 of 0x10000 reads 0 at width 16, although the word has that bit set, because it lies
    // outside the width. Bit 40 and bit -1 likewise read 0 with mask 0. At width 8, bit 7 is the
    // last valid bit.
    const struct
    {
        quint32 word;
        int bit;
        int width;
        uint value;
        uint mask;
    } bits[] = {{3, 2, 16, 0, 4},        {4, 2, 16, 1, 4},           {0x8000, 15, 16, 1, 0x8000},
                {0x10000, 16, 16, 0, 0}, {0xFFFFFFFF, 40, 16, 0, 0}, {0xFF, -1, 16, 0, 0},
                {0x80, 7, 8, 1, 0x80},   {0x100, 8, 8, 0, 0}};
    for (const auto &b : bits) {
        SCOPED_TRACE(::testing::Message() << "bit " << b.bit << " of " << b.word << " width " << b.width);
        EXPECT_EQ(bitOf(b.word, b.bit, b.width), b.value);
        EXPECT_EQ(maskOf(b.bit, b.width), b.mask);
    }

    // The table expects the second non-empty part between underscores to be the slot: "_3_4" gives
    // 4, "03__2" gives 2 and "1_2_3" gives 2. A part that is no number gives 0, and 256 gives 0 in
    // the uint8_t. "03", "03_" and "" have no such part and report no slot.
    const struct
    {
        const char *key;
        bool hasSlot;
        uint8_t slot;
    } keys[] = {{"03_0", true, 0}, {"12_5", true, 5}, {"112_2", true, 2}, {"03_256", true, 0},
                {"03_x", true, 0}, {"_3_4", true, 4}, {"03__2", true, 2}, {"03", false, 0},
                {"03_", false, 0}, {"", false, 0},    {"1_2_3", true, 2}};
    for (const auto &k : keys) {
        SCOPED_TRACE(k.key);
        // 99 is a sentinel that must survive every call reporting no slot.
        uint8_t slot = 99;
        EXPECT_EQ(slotOfPointKey(QString::fromLatin1(k.key), &slot), k.hasSlot);
        EXPECT_EQ(slot, k.hasSlot ? k.slot : 99);
    }
}

TEST(IoControllerTickBoundaryTest, FirstExpiryIsTheNextBoundaryOfTheDay)
{
    // 10:00:05.250 lies 5250 ms past a minute boundary, leaving 60000 - 5250 = 54750. 12:00:07
    // lies 7000 ms into a 15000 ms tick, leaving 8000. 23:59:59.999 is 1 ms before midnight.
    EXPECT_EQ(msUntilTickBoundary(QTime(10, 0, 5, 250), 60000), 54750);
    // Exactly on a boundary, the wait is a whole tick, never zero.
    EXPECT_EQ(msUntilTickBoundary(QTime(10, 0, 0), 60000), 60000);
    EXPECT_EQ(msUntilTickBoundary(QTime(23, 59, 59, 999), 5000), 1);
    EXPECT_EQ(msUntilTickBoundary(QTime(12, 0, 7), 15000), 8000);
    // An invalid QTime is expected to give one full tick.
    EXPECT_EQ(msUntilTickBoundary(QTime(), 60000), 60000);
}

} // namespace
