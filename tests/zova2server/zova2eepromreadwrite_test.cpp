#include "core/logengineregistry.h"
#include "core/logentry.h"
#include "device/zova2eepromreadwrite.h"

#include "testroot.h"

#include "capturinglogengine.h"

#include <gtest/gtest.h>

#include <QVector>

#include <optional>

namespace {

const QString kEeprom = QStringLiteral("/sys/bus/i2c/devices/i2c-0/i2c-dev/i2c-0/device/0-0050/eeprom");

class EepromTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(LogEngineRegistry::registerEngine(&engine)); }
    void TearDown() override { LogEngineRegistry::destroy(); }

    CapturingLogEngine engine;
};

struct ReadCase
{
    const char *name;
    std::optional<QByteArray> content;
    bool readOk;
    const char *model;
    const char *serial;
    const char *mac;
};

QByteArray longLine()
{
    return QByteArray("{\"model\":\"ZOVA2\",\"x\":\"") + QByteArray(1100, 'a') + QByteArray("\"}\n");
}

TEST_F(EepromTest, ReadLaysTheEepromContentOverTheDefaults)
{
    const ReadCase cases[] = {
        {"full identity, stale bytes after the line end",
         QByteArray("{\"mac\":\"00:1a:2b:3c:4d:5e\",\"model\":\"ZOVA2-M\",\"serial\":\"12345678\","
                    "\"wlanmac\":\"00:1a:2b:3c:4d:5f\"}\n") +
             QByteArray(40, '\xff'),
         true, "ZOVA2-M", "12345678", "00:1a:2b:3c:4d:5e"},
        {"model only", QByteArray("{\"model\":\"RIMO unit+ V2\"}\n"), true, "RIMO unit+ V2", "00000000",
         "00:00:00:00:00:00"},
        {"valid JSON that is no object", QByteArray("[\"ZOVA2\"]\n"), true, "", "00000000",
         "00:00:00:00:00:00"},
        {"erased EEPROM", QByteArray(256, '\xff'), false, "", "00000000", "00:00:00:00:00:00"},
        {"text that is no JSON", QByteArray("model=ZOVA2\x01\n"), false, "", "00000000", "00:00:00:00:00:00"},
        {"line cut at 1024 bytes", longLine(), false, "", "00000000", "00:00:00:00:00:00"},
        {"JSON only after an empty first line", QByteArray("\n{\"model\":\"ZOVA2\"}\n"), false, "",
         "00000000", "00:00:00:00:00:00"},
        {"no EEPROM file", std::nullopt, false, "", "00000000", "00:00:00:00:00:00"},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        TestRoot root;
        if (c.content) {
            ASSERT_TRUE(root.write(kEeprom, *c.content));
        }
        engine.clear();

        ZOVA2EepromReadWrite eeprom(QString{});
        EXPECT_EQ(eeprom.readEeprom(), c.readOk);
        EXPECT_EQ(eeprom.getModel(), QString::fromUtf8(c.model));
        EXPECT_EQ(eeprom.getSerial(), QString::fromUtf8(c.serial));
        EXPECT_EQ(eeprom.getMacAddr(), QString::fromUtf8(c.mac));
        EXPECT_EQ(engine.errorCount(), c.readOk ? 0 : 1);
    }
}

TEST_F(EepromTest, BadContentIsLoggedAsABoundedPrintableExcerpt)
{
    TestRoot root;
    ASSERT_TRUE(root.write(kEeprom, QByteArray("\x01\x02") + QByteArray(200, 'z') + "\n"));
    ZOVA2EepromReadWrite eeprom(QString{});
    ASSERT_FALSE(eeprom.readEeprom());

    ASSERT_EQ(engine.errorCount(), 1);
    const QString prefix =
        QStringLiteral("ZOVA2EepromReadWrite::readFromEepromFile: ERROR: wrong formatted content "
                       "in EEPROM: '");
    const QString message = engine.entries().last().message;
    ASSERT_TRUE(message.startsWith(prefix)) << message.toStdString();
    EXPECT_EQ(message.mid(prefix.size()), QStringLiteral("??") + QString(48, QLatin1Char('z')) + " ... '");
}

TEST_F(EepromTest, InfoFilesHoldTheBareValuesAndReplaceOldContent)
{
    TestRoot root;
    ASSERT_TRUE(
        root.write(kEeprom, "{\"mac\":\"00:1a:2b:3c:4d:5e\",\"model\":\"ZOVA2\",\"serial\":\"00004711\"}\n"));
    ASSERT_TRUE(root.write(QStringLiteral("/var/etc/info/zova2_model.info"), "ZOVA2-MW-BM and more\n"));
    ZOVA2EepromReadWrite eeprom(QString{});
    ASSERT_TRUE(eeprom.readEeprom());

    eeprom.writeInfoFiles();

    EXPECT_EQ(root.read(QStringLiteral("/var/etc/info/zova2_model.info")), QByteArray("ZOVA2"));
    EXPECT_EQ(root.read(QStringLiteral("/var/etc/info/zova2_serial.info")), QByteArray("00004711"));
    EXPECT_EQ(root.read(QStringLiteral("/var/etc/info/zova2_mac.info")), QByteArray("00:1a:2b:3c:4d:5e"));
}

TEST_F(EepromTest, InfoFilesOfAnUnreadEepromCarryTheDefaultsInANewFolder)
{
    TestRoot root;
    ZOVA2EepromReadWrite eeprom(QString{});

    eeprom.writeInfoFiles();

    EXPECT_TRUE(root.exists(QStringLiteral("/var/etc/info/zova2_model.info")));
    EXPECT_EQ(root.read(QStringLiteral("/var/etc/info/zova2_model.info")), QByteArray());
    EXPECT_EQ(root.read(QStringLiteral("/var/etc/info/zova2_serial.info")), QByteArray("00000000"));
    EXPECT_EQ(root.read(QStringLiteral("/var/etc/info/zova2_mac.info")), QByteArray("00:00:00:00:00:00"));
}

TEST_F(EepromTest, InfoFolderThatCannotBeMadeWritesNothing)
{
    TestRoot root;
    ASSERT_TRUE(root.write(QStringLiteral("/var/etc/info"), "a file in place of the folder"));
    ZOVA2EepromReadWrite eeprom(QString{});

    eeprom.writeInfoFiles();

    EXPECT_EQ(root.read(QStringLiteral("/var/etc/info")), QByteArray("a file in place of the folder"));
}

} // namespace
