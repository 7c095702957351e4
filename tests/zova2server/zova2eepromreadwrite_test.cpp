/*
 * Tests ZOVA2EepromReadWrite, which reads one JSON line from the EEPROM file under the test root
 * over default identity values, checks setters against the form of each field, writes the line
 * back, writes info files and clears the EEPROM. Every case builds its own TestRoot, so the fixed
 * EEPROM path resolves to a fresh file or to none at all. The fixture registers a
 * CapturingLogEngine for each test, so cases can count logged errors. The usual order is to
 * construct, optionally readEeprom, set values, then writeToEepromFile or clearEeprom. Writing and
 * clearing both depend on what the last read held.
 */
#include "core/logengineregistry.h"
#include "core/logentry.h"
#include "device/zova2eepromreadwrite.h"

#include "testroot.h"

#include "capturinglogengine.h"

#include <gtest/gtest.h>

#include <QVector>

#include <optional>

namespace {

// The EEPROM device path, resolved inside each TestRoot.
const QString kEeprom = QStringLiteral("/sys/bus/i2c/devices/i2c-0/i2c-dev/i2c-0/device/0-0050/eeprom");

class EepromTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(LogEngineRegistry::registerEngine(&engine)); }
    void TearDown() override { LogEngineRegistry::destroy(); }

    CapturingLogEngine engine;
};

// One read scenario. content set to nullopt means no EEPROM file is created. readOk is the
// expected result of readEeprom, and the four strings are what the getters should return
// afterwards.
struct ReadCase
{
    const char *name;
    std::optional<QByteArray> content;
    bool readOk;
    const char *model;
    const char *serial;
    const char *mac;
    const char *wlanmac;
};

// A line of more than 1100 bytes. Only the first 1024 bytes are read, so the JSON is cut off and
// fails to parse.
QByteArray longLine()
{
    return QByteArray("{\"model\":\"ZOVA2\",\"x\":\"") + QByteArray(1100, 'a') + QByteArray("\"}\n");
}

TEST_F(EepromTest, ReadLaysTheEepromContentOverTheDefaults)
{
    // A failed read leaves the defaults: an empty model, serial "00000000", MAC
    // "00:00:00:00:00:00" and WLAN MAC "NOT_SET". Only the first line is read, so 0xFF bytes after
    // its newline are ignored, and JSON on a second line is never seen. A JSON array still parses,
    // so the read succeeds but sets no field.
    const ReadCase cases[] = {
        {"full identity, stale bytes after the line end",
         QByteArray("{\"mac\":\"00:1a:2b:3c:4d:5e\",\"model\":\"ZOVA2-M\",\"serial\":\"12345678\","
                    "\"wlanmac\":\"00:1a:2b:3c:4d:5f\"}\n") +
             QByteArray(40, '\xff'),
         true, "ZOVA2-M", "12345678", "00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5f"},
        {"model only", QByteArray("{\"model\":\"RIMO unit+ V2\"}\n"), true, "RIMO unit+ V2", "00000000",
         "00:00:00:00:00:00", "NOT_SET"},
        {"valid JSON that is no object", QByteArray("[\"ZOVA2\"]\n"), true, "", "00000000",
         "00:00:00:00:00:00", "NOT_SET"},
        {"erased EEPROM", QByteArray(256, '\xff'), false, "", "00000000", "00:00:00:00:00:00", "NOT_SET"},
        {"text that is no JSON", QByteArray("model=ZOVA2\x01\n"), false, "", "00000000", "00:00:00:00:00:00",
         "NOT_SET"},
        {"line cut at 1024 bytes", longLine(), false, "", "00000000", "00:00:00:00:00:00", "NOT_SET"},
        {"JSON only after an empty first line", QByteArray("\n{\"model\":\"ZOVA2\"}\n"), false, "",
         "00000000", "00:00:00:00:00:00", "NOT_SET"},
        {"no EEPROM file", std::nullopt, false, "", "00000000", "00:00:00:00:00:00", "NOT_SET"},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        TestRoot root;
        if (c.content) {
            ASSERT_TRUE(root.write(kEeprom, *c.content));
        }
        // The log is cleared after the file is written, so errorCount sees only what readEeprom
        // logs.
        engine.clear();

        ZOVA2EepromReadWrite eeprom(QString{});
        EXPECT_EQ(eeprom.readEeprom(), c.readOk);
        EXPECT_EQ(eeprom.getModel(), QString::fromUtf8(c.model));
        EXPECT_EQ(eeprom.getSerial(), QString::fromUtf8(c.serial));
        EXPECT_EQ(eeprom.getMacAddr(), QString::fromUtf8(c.mac));
        EXPECT_EQ(eeprom.getWLanMacAddr(), QString::fromUtf8(c.wlanmac));
        // Each failed read logs exactly one error, and a successful one logs none.
        EXPECT_EQ(engine.errorCount(), c.readOk ? 0 : 1);
    }
}

TEST_F(EepromTest, BadContentIsLoggedAsABoundedPrintableExcerpt)
{
    TestRoot root;
    // The content is two control bytes, 200 'z' and a newline. The expected excerpt turns each
    // control byte into '?', keeps 48 'z' so the excerpt is 50 characters, and ends with " ... '".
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
    // The old file is longer than the new value. Reading back exactly "ZOVA2" shows the file is
    // truncated and no newline is added.
    ASSERT_TRUE(root.write(QStringLiteral("/var/etc/info/zova2_model.info"), "ZOVA2-MW-BM and more\n"));
    ZOVA2EepromReadWrite eeprom(QString{});
    ASSERT_TRUE(eeprom.readEeprom());

    eeprom.writeInfoFiles();

    EXPECT_EQ(root.read(QStringLiteral("/var/etc/info/zova2_model.info")), QByteArray("ZOVA2"));
    EXPECT_EQ(root.read(QStringLiteral("/var/etc/info/zova2_serial.info")), QByteArray("00004711"));
    EXPECT_EQ(root.read(QStringLiteral("/var/etc/info/zova2_mac.info")), QByteArray("00:1a:2b:3c:4d:5e"));
}

// The info folder does not exist yet. writeInfoFiles creates it and still writes the model file,
// empty, because the default model is empty.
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
    // A plain file sits where the info folder should be, so the folder cannot be made. The file
    // keeps its content.
    ASSERT_TRUE(root.write(QStringLiteral("/var/etc/info"), "a file in place of the folder"));
    ZOVA2EepromReadWrite eeprom(QString{});

    eeprom.writeInfoFiles();

    EXPECT_EQ(root.read(QStringLiteral("/var/etc/info")), QByteArray("a file in place of the folder"));
}

// Selects one of the four identity fields, so one table of cases can drive every setter and
// getter.
enum class Key { Serial, Model, Mac, WlanMac };

struct SetterCase
{
    Key key;
    QString value;
    bool accepted;
};

// Maps a Key to its setter and returns that setter's accept or refuse result. The trailing return
// handles values outside the enumerators.
bool set(ZOVA2EepromReadWrite &eeprom, Key key, const QString &value)
{
    switch (key) {
    case Key::Serial:
        return eeprom.setSerial(value);
    case Key::Model:
        return eeprom.setModel(value);
    case Key::Mac:
        return eeprom.setMacAddr(value);
    case Key::WlanMac:
        return eeprom.setWLanMacAddr(value);
    }
    return false;
}

QString get(const ZOVA2EepromReadWrite &eeprom, Key key)
{
    switch (key) {
    case Key::Serial:
        return eeprom.getSerial();
    case Key::Model:
        return eeprom.getModel();
    case Key::Mac:
        return eeprom.getMacAddr();
    case Key::WlanMac:
        return eeprom.getWLanMacAddr();
    }
    return QString();
}

// The JSON key that each field is stored under. The setter cases also use it to build the expected
// stored line.
const char *keyName(Key key)
{
    switch (key) {
    case Key::Serial:
        return "serial";
    case Key::Model:
        return "model";
    case Key::Mac:
        return "mac";
    case Key::WlanMac:
        return "wlanmac";
    }
    return "";
}

/*
 * An accepted value goes into the identity and into what the next write stores, whole; a refused
 * one is logged and changes neither. MAC addresses are taken only when the whole text is one.
 */
TEST_F(EepromTest, SettersTakeOnlyValuesOfTheirForm)
{
    // A serial must be exactly 8 ASCII digits. U+0665 is a Unicode digit and is still refused. A
    // model is accepted empty, "RIMO unit+ V2" or starting with "ZOVA2-", and lower case or
    // "ZOVA3" is refused. A MAC must be the whole text, six lowercase hex pairs joined by ':' or
    // '-'.
    const SetterCase cases[] = {
        {Key::Serial, QStringLiteral("00004711"), true},
        {Key::Serial, QStringLiteral("1234567"), false},
        {Key::Serial, QStringLiteral("123456789"), false},
        {Key::Serial, QStringLiteral("1234567a"), false},
        {Key::Serial, QStringLiteral("1234") + QChar(0x0665) + QStringLiteral("678"), false},
        {Key::Model, QString(), true},
        {Key::Model, QStringLiteral("RIMO unit+ V2"), true},
        {Key::Model, QStringLiteral("ZOVA2-MW-BM"), true},
        {Key::Model, QStringLiteral("zova2-m"), false},
        {Key::Model, QStringLiteral("ZOVA3"), false},
        {Key::Mac, QStringLiteral("00:1a:2b:3c:4d:5e"), true},
        {Key::Mac, QStringLiteral("00-1a-2b-3c-4d-5e"), true},
        {Key::Mac, QStringLiteral("00:1A:2B:3C:4D:5E"), false},
        {Key::Mac, QStringLiteral("mac 00:1a:2b:3c:4d:5e"), false},
        {Key::Mac, QStringLiteral("00:1a:2b:3c:4d:5e:6f"), false},
        {Key::Mac, QStringLiteral("00:1a:2b:3c:4d:5e\n"), false},
        {Key::WlanMac, QStringLiteral("00:1a:2b:3c:4d:5f"), true},
        {Key::WlanMac, QStringLiteral("00:1a:2b:3c:4d"), false},
    };
    for (const SetterCase &c : cases) {
        SCOPED_TRACE(keyName(c.key) + (" '" + c.value.toStdString() + "'"));
        TestRoot root;
        // The file is empty and is never read, so the written line contains only the key that was
        // set.
        ASSERT_TRUE(root.write(kEeprom, ""));
        engine.clear();
        // The constructor argument here is the model "ZOVA2". get reads each field before the set,
        // so a refused value can be compared with what was there.
        ZOVA2EepromReadWrite eeprom(QStringLiteral("ZOVA2"));
        const QString before = get(eeprom, c.key);

        EXPECT_EQ(set(eeprom, c.key, c.value), c.accepted);

        EXPECT_EQ(get(eeprom, c.key), c.accepted ? c.value : before);
        EXPECT_EQ(engine.errorCount(), c.accepted ? 0 : 1);
        ASSERT_TRUE(eeprom.writeToEepromFile());
        // An accepted value is stored as {"key":"value"}. A refused one leaves the empty object,
        // because defaults and constructor values are never written.
        const QByteArray stored =
            c.accepted ? QByteArray("{\"") + keyName(c.key) + "\":\"" + c.value.toUtf8() + "\"}\n"
                       : QByteArray("{}\n");
        EXPECT_EQ(root.read(kEeprom), stored);
    }
}

/*
 * A write stores what the EEPROM held plus what was set since, in key order: never a default. A
 * key the system does not know stays as it was.
 */
TEST_F(EepromTest, WriteStoresTheContentReadAndSetButNoDefaults)
{
    struct WriteCase
    {
        const char *name;
        QByteArray before;
        QByteArray after;
    };
    // The unreadable EEPROM stores only the serial. The unknown "rev" key and the other keys that
    // were read are kept, and keys come out in sorted order.
    const WriteCase cases[] = {
        {"unreadable EEPROM", QByteArray(64, '\xff'), "{\"serial\":\"00004711\"}\n"},
        {"model only", "{\"model\":\"ZOVA2-M\"}\n", "{\"model\":\"ZOVA2-M\",\"serial\":\"00004711\"}\n"},
        {"full identity and an unknown key",
         "{\"mac\":\"00:1a:2b:3c:4d:5e\",\"model\":\"ZOVA2\",\"rev\":3,\"serial\":\"00000001\","
         "\"wlanmac\":\"00:1a:2b:3c:4d:5f\"}\n",
         "{\"mac\":\"00:1a:2b:3c:4d:5e\",\"model\":\"ZOVA2\",\"rev\":3,\"serial\":\"00004711\","
         "\"wlanmac\":\"00:1a:2b:3c:4d:5f\"}\n"},
    };
    for (const WriteCase &c : cases) {
        SCOPED_TRACE(c.name);
        TestRoot root;
        ASSERT_TRUE(root.write(kEeprom, c.before));
        ZOVA2EepromReadWrite eeprom(QString{});
        eeprom.readEeprom();
        ASSERT_TRUE(eeprom.setSerial(QStringLiteral("00004711")));

        ASSERT_TRUE(eeprom.writeToEepromFile());

        EXPECT_EQ(root.read(kEeprom), c.after);
        ZOVA2EepromReadWrite next(QString{});
        // The line that was written must read back on its own, as it would at the next start.
        EXPECT_TRUE(next.readEeprom()) << "the next start reads what was written";
        EXPECT_EQ(next.getSerial(), QStringLiteral("00004711"));
    }
}

/*
 * Numbers of an unknown key can grow when written back (1e5 becomes 100000): a line the next
 * start could not read whole is refused and the EEPROM keeps its content.
 */
TEST_F(EepromTest, WriteThatWouldNotFitTheReadLineIsRefused)
{
    TestRoot root;
    // The content is "{\"pad\":[1e5" (11 bytes) plus 248 times ",1e5" (4 bytes each), which makes
    // 1003 bytes. With "]}\n" the content is 1006 bytes and fits the 1024-byte read. Written back,
    // each of the 249 numbers grows from 3 bytes to 6, about 747 bytes more, so the line passes
    // 1024.
    QByteArray numbers = "{\"pad\":[1e5";
    while (numbers.size() < 1000)
        numbers += ",1e5";
    const QByteArray content = numbers + "]}\n";
    ASSERT_LE(content.size(), 1024);
    ASSERT_TRUE(root.write(kEeprom, content));
    ZOVA2EepromReadWrite eeprom(QString{});
    ASSERT_TRUE(eeprom.readEeprom());
    ASSERT_TRUE(eeprom.setSerial(QStringLiteral("00004711")));
    // The log is cleared after the read and the set, so the single counted error comes from the
    // refused write.
    engine.clear();

    EXPECT_FALSE(eeprom.writeToEepromFile());

    EXPECT_EQ(root.read(kEeprom), content);
    EXPECT_EQ(engine.errorCount(), 1);
}

/*
 * A clear overwrites twice the last line read and its end with 0xFF. Afterwards the EEPROM reads
 * as erased, and a later write stores only what was set after the clear; the identity in memory
 * stays until the next start.
 */
TEST_F(EepromTest, ClearErasesTwiceTheLastLineAndForgetsTheContent)
{
    struct ClearCase
    {
        const char *name;
        QByteArray content;
        int erasedBytes;
    };
    // The prefix is 42 bytes. 59 - 42 - 2 = 15 'a' plus the 3 bytes "\"}\n" make exactly 60.
    QByteArray sixtyBytes = "{\"model\":\"ZOVA2\",\"serial\":\"00004711\",\"x\":\"";
    sixtyBytes += QByteArray(59 - sixtyBytes.size() - 2, 'a') + "\"}\n";
    ASSERT_EQ(sixtyBytes.size(), 60);
    // The bytes erased are 2 × (line length + 1). A 60-byte line gives 122, an empty file gives 2,
    // and 256 erased bytes with no newline give 514.
    const ClearCase cases[] = {
        {"60-byte line", sixtyBytes, 122},
        {"empty EEPROM", QByteArray(), 2},
        {"erased 256-byte EEPROM", QByteArray(256, '\xff'), 514},
    };
    for (const ClearCase &c : cases) {
        SCOPED_TRACE(c.name);
        TestRoot root;
        ASSERT_TRUE(root.write(kEeprom, c.content));
        ZOVA2EepromReadWrite eeprom(QString{});
        eeprom.readEeprom();
        const QString model = eeprom.getModel();

        ASSERT_TRUE(eeprom.clearEeprom());

        EXPECT_EQ(root.read(kEeprom), QByteArray(c.erasedBytes, '\xff'));
        // A clear changes only the file, so the model read before the clear is still in memory.
        EXPECT_EQ(eeprom.getModel(), model);
        ASSERT_TRUE(eeprom.setMacAddr(QStringLiteral("00:1a:2b:3c:4d:5e")));
        ASSERT_TRUE(eeprom.writeToEepromFile());
        // Only the MAC set after the clear is written. The model and serial read before the clear
        // are not written back.
        EXPECT_EQ(root.read(kEeprom), QByteArray("{\"mac\":\"00:1a:2b:3c:4d:5e\"}\n"));
    }
}

TEST_F(EepromTest, MissingOrUnopenableEepromFailsEveryAccess)
{
    for (bool directory : {false, true}) {
        SCOPED_TRACE(directory ? "a folder in place of the file" : "no file");
        TestRoot root;
        if (directory) {
            ASSERT_TRUE(root.mkdir(kEeprom));
        }
        engine.clear();
        ZOVA2EepromReadWrite eeprom(QString{});
        // Setters do not touch the file, so this one succeeds even though the EEPROM cannot be
        // opened.
        ASSERT_TRUE(eeprom.setSerial(QStringLiteral("00004711")));

        EXPECT_FALSE(eeprom.readEeprom());
        EXPECT_FALSE(eeprom.writeToEepromFile());
        EXPECT_FALSE(eeprom.clearEeprom());

        // clearEeprom logs twice, once for its own read and once for its failure, so the total of
        // four checks each path.
        EXPECT_EQ(engine.errorCount(), 4) << "read, write, and the clear's read and its own failure";
        EXPECT_EQ(eeprom.getSerial(), QStringLiteral("00004711"));
    }
}

} // namespace
