/*
 * Checks ZOVA2StatusLed against the sysfs files of GPIO 14, laid out under a TestRoot. When the
 * line's direction file is there, construction only writes "out" to it; otherwise it writes 14 to
 * export. setBehaviour(0) and setBehaviour(1) write the level as decimal text, and setBehaviour(2)
 * toggles the level from the event loop until a level is set again. The fixture's value file
 * starts at "x", so any write shows up.
 */
#include "device/zova2statusled.h"

#include "testroot.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace {

const QString kExport = QStringLiteral("/sys/class/gpio/export");
const QString kDirection = QStringLiteral("/sys/class/gpio/gpio14/direction");
const QString kValue = QStringLiteral("/sys/class/gpio/gpio14/value");
constexpr int kWaitMs = 5000;

int argc = 1;
char arg0[] = "zova2_statusled_test";
char *argv[] = {arg0, nullptr};

/* A root with an exported GPIO 14 whose value file starts at "x" (neither level). */
class StatusLedTest : public ::testing::Test
{
protected:
    // Made once per suite and kept across its tests, because blinking needs an event loop; the
    // StatusLedInitTest cases run without one.
    static void SetUpTestSuite() { app = new QCoreApplication(argc, argv); }
    static void TearDownTestSuite() { delete app; }

    void SetUp() override
    {
        ASSERT_TRUE(root.write(kExport, ""));
        ASSERT_TRUE(root.write(kDirection, "in"));
        ASSERT_TRUE(root.write(kValue, "x"));
    }

    /* Runs the event loop until the value file holds the text; false after kWaitMs. */
    bool waitForValue(const QByteArray &value)
    {
        QDeadlineTimer deadline(kWaitMs);
        while (root.read(kValue) != value) {
            if (deadline.hasExpired())
                return false;
            // Blocks for up to 50 ms per round, so the deadline is checked at least that often.
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        return true;
    }

    static QCoreApplication *app;
    TestRoot root;
};

QCoreApplication *StatusLedTest::app = nullptr;

TEST_F(StatusLedTest, ExportedLineIsOnlySetToOutput)
{
    ZOVA2StatusLed led;

    // With the direction file already present, the export file is left empty.
    EXPECT_EQ(root.read(kExport), QByteArray());
    EXPECT_EQ(root.read(kDirection), QByteArray("out"));
    EXPECT_EQ(root.read(kValue), QByteArray("x")) << "the constructor sets no level";
}

TEST(StatusLedInitTest, LineThatIsNotExportedYetIsExported)
{
    TestRoot root;
    ASSERT_TRUE(root.write(kExport, ""));

    ZOVA2StatusLed led;

    // Without a direction file the constructor exports the line by writing 14.
    EXPECT_EQ(root.read(kExport), QByteArray("14"));
    EXPECT_FALSE(root.exists(kDirection)) << "a missing direction file is not created";
}

TEST_F(StatusLedTest, LevelsAreWrittenAsDecimalText)
{
    ZOVA2StatusLed led;
    for (int level : {1, 0, 1}) {
        SCOPED_TRACE(level);
        led.setBehaviour(level);
        EXPECT_EQ(root.read(kValue), QByteArray::number(level));
    }
}

TEST_F(StatusLedTest, BlinkingFlipsTheLevelUntilALevelIsSet)
{
    ZOVA2StatusLed led;
    led.setBehaviour(0);
    led.setBehaviour(2);
    // A second setBehaviour(2) while blinking must not change the level at once.
    led.setBehaviour(2);
    EXPECT_EQ(root.read(kValue), QByteArray("0")) << "blinking starts from the present level";
    ASSERT_TRUE(waitForValue("1"));
    ASSERT_TRUE(waitForValue("0"));

    led.setBehaviour(1);
    EXPECT_EQ(root.read(kValue), QByteArray("1"));
}

TEST(StatusLedInitTest, WithoutGpioFilesNothingIsCreated)
{
    TestRoot root;
    ZOVA2StatusLed led;

    led.setBehaviour(1);

    // With no GPIO files at all, neither the value file nor the export file is created.
    EXPECT_FALSE(root.exists(kValue));
    EXPECT_FALSE(root.exists(kExport));
}

} // namespace
