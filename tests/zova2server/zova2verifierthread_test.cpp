/*
 * Tests the verifier's field checks, its serial line reception and its command handling, each
 * through tables of inputs and expected results. VerifierFields is exercised as plain functions.
 * SerialTestLine reads from the slave end of a pseudo-terminal while the test writes to the master
 * end. ZOVA2VerifierThread is fed command lines through onNewVerifierCommand, and the answers are
 * collected from sigNewMessageToClient. Before each verifier test, the fixture resets the
 * simulated I/O, starts the controller, waits for its first reading and only then wires the
 * verifier, so every exchange sees live hardware values.
 */
#include "core/localconfig.h"
#include "core/zova2model.h"
#include "device/serialtestline.h"
#include "device/zova2eepromreadwrite.h"
#include "device/zova2healthchecker.h"
#include "device/zova2verifierthread.h"
#include "device/zova2verifierthread_p.h"

#include "iocontrollerfixture.h"
#include "linepeer.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThread>
#include <QtTest/QTest>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

/*
 * The production-test server's command handling without its thread and port: command lines go in
 * through the intake slot, answers are taken from its signal. The I/O controller runs on the
 * simulated hardware in the test's thread, as it runs in the program's main thread. The server in
 * its thread, on its port and against its programs is tested end to end in tests/e2e.
 */
namespace {

using VerifierFields::join;

// Lets tables be written in ASCII: every '^' becomes U+00AE, so "GET^MODEL" turns into the
// three-character separator form the verifier parses and answers in.
QString w(const char *text)
{
    // replace() edits the temporary in place and returns a reference to it, which is copied into
    // the returned QString.
    return QString::fromUtf8(text).replace(QLatin1Char('^'), QChar(0x00AE));
}

// One row of an exchange table; expectExchanges passes both texts through w(), and an empty answer
// means the command must emit no signal at all.
struct Exchange
{
    const char *command;
    const char *answer; // "^" for "®"; empty: no answer
};

/* The field rules and text forms, each a table of inputs and results. */
TEST(VerifierFieldsTest, NamesThatReachProgramsAndPaths)
{
    // Each text with its expected result from the host-name, interface-name and port-number
    // checks; for example "eth0:1" passes only as an interface name, "12" passes all three, and
    // the 16-character "abcdefghijklmnop" passes as a host name but not as an interface name.
    const struct
    {
        const char *text;
        bool host;
        bool interface;
        bool port;
    } cases[] = {
        {"zova-01", true, true, false}, {"device.example.com", true, false, false},
        {"eth0", true, true, false},    {"eth0:1", false, true, false},
        {"12", true, true, true},       {"-x", false, false, false},
        {"x-", false, true, false},     {"a..b", false, true, false},
        {".", false, false, false},     {"..", false, false, false},
        {"a b", false, false, false},   {"a;reboot", false, false, false},
        {"../x", false, false, false},  {"abcdefghijklmnop", true, false, false},
        {"", false, false, false},
    };
    // Every row is checked against all three predicates, and SCOPED_TRACE names the text when one
    // of them fails.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(VerifierFields::isHostName(QString::fromUtf8(c.text)), c.host);
        EXPECT_EQ(VerifierFields::isInterfaceName(QString::fromUtf8(c.text)), c.interface);
        EXPECT_EQ(VerifierFields::isPortNumber(QString::fromUtf8(c.text)), c.port);
    }
    // A single 63-character label is accepted as a host name and 64 characters are refused, so the
    // label limit is tested apart from the total-length limit.
    EXPECT_TRUE(VerifierFields::isHostName(QString(63, QLatin1Char('a'))));
    EXPECT_FALSE(VerifierFields::isHostName(QString(64, QLatin1Char('a'))));
    // Three labels of 63 characters, each followed by a dot, give 192 characters; adding 61 makes
    // 253 (accepted) and adding 62 makes 254 (refused).
    const QString labels = (QString(63, QLatin1Char('a')) + QLatin1Char('.')).repeated(3);
    EXPECT_TRUE(VerifierFields::isHostName(labels + QString(61, QLatin1Char('a')))) << "253 characters";
    EXPECT_FALSE(VerifierFields::isHostName(labels + QString(62, QLatin1Char('a')))) << "254 characters";
}

TEST(VerifierFieldsTest, TextsReadBackFromFilesAndPrograms)
{
    // Values are zero-padded to 11 characters: "4.56" gets seven zeros in front, "-4.56" keeps its
    // sign first with six zeros after it, and the 12-character text is longer than the width, so
    // it stays unchanged.
    EXPECT_EQ(VerifierFields::paddedValue(QStringLiteral("4.56")), QStringLiteral("00000004.56"));
    EXPECT_EQ(VerifierFields::paddedValue(QStringLiteral("-4.56")), QStringLiteral("-0000004.56"));
    EXPECT_EQ(VerifierFields::paddedValue(QStringLiteral("123456789012")), QStringLiteral("123456789012"));

    // Each row pairs a clock program's output with the expected "DD.MM.YYYY hh:mm:ss" text.
    // Trailing fields and single or double spaces before the day are accepted. An unknown weekday
    // name gives an empty text, while a missing year or empty output gives "ERROR".
    const struct
    {
        const char *output;
        const char *clock;
    } clocks[] = {
        {"Thu Mar  7 09:05:01 2024  0.000000 seconds\n", "07.03.2024 09:05:01"},
        {"Thu Mar 7 09:05:01 2024", "07.03.2024 09:05:01"},
        {"Xyz Mar 7 09:05:01 2024 0", ""},
        {"Thu Mar 7 09:05:01", "ERROR"},
        {"", "ERROR"},
    };
    for (const auto &c : clocks) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(VerifierFields::hwClockText(c.output), QString::fromUtf8(c.clock));
    }

    // Trailing empty lines are skipped and the last non-empty line is returned; output made only
    // of blanks gives "ERROR".
    EXPECT_EQ(VerifierFields::lastLineText("1.0.0\n2.3.4\n\n"), QStringLiteral("2.3.4"));
    EXPECT_EQ(VerifierFields::lastLineText(" \n \n"), QStringLiteral("ERROR"));
    // The explicit size of 12 keeps the NUL and "garbage" inside the array, which the C-string
    // constructor would drop; the result shows reading stops at the NUL.
    EXPECT_EQ(VerifierFields::lastLineText(QByteArray("1.2\n\0garbage", 12)), QStringLiteral("1.2"));

    // Two lines in the mounts-table format; the second mount point contains the escaped space
    // "\040", which is returned as written, not unescaped.
    const QByteArray mounts =
        "/dev/mmcblk0p10 /data ext4 rw 0 0\n/dev/sda1 /media/usb\\040stick vfat rw 0 0\n";
    EXPECT_EQ(VerifierFields::mountPointIn(mounts, QStringLiteral("/dev/sda1")),
              QStringLiteral("/media/usb\\040stick"));
    // "/dev/mmcblk0p1" is a prefix of "/dev/mmcblk0p10", so an empty result proves the device
    // field is matched in full rather than by prefix.
    EXPECT_EQ(VerifierFields::mountPointIn(mounts, QStringLiteral("/dev/mmcblk0p1")), QString())
        << "whole-field comparison";
}

/* A pseudo-terminal as the serial port: the test writes to its master end. */
class SerialTestLineTest : public ::testing::Test
{
protected:
    // grantpt and unlockpt must succeed before the slave named by ptsname can be opened. The line
    // is then opened on that slave path and set to 9600 baud, so each test starts with a
    // configured line.
    void SetUp() override
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        ASSERT_TRUE(line.open(QString::fromLocal8Bit(::ptsname(master))));
        ASSERT_TRUE(line.configure(9600));
    }
    // The line is closed before the master, so the slave end is released while its peer still
    // exists.
    void TearDown() override
    {
        line.close();
        ::close(master);
    }

    // Whatever is written to the master arrives as received data on the slave the line reads. The
    // ASSERT ends only this helper, not the calling test.
    void send(const QByteArray &bytes)
    {
        ASSERT_EQ(::write(master, bytes.constData(), size_t(bytes.size())), bytes.size());
    }

    // Stays -1 until SetUp opens the master; TearDown closes it.
    int master = -1;
    SerialTestLine line;
};

// receive() takes a per-read wait, an overall deadline and a flag that reports whether any byte
// came in.
TEST_F(SerialTestLineTest, ReceptionEndsAtALineEndAFullBufferOrNothingMore)
{
    bool received = false;
    // The line end ends the reception and is not part of the returned text.
    send("abc\n");
    EXPECT_EQ(line.receive(5000, 60000, &received), QByteArray("abc"));
    EXPECT_TRUE(received);

    // 1100 bytes without a line end: the first call stops at a full buffer and returns exactly
    // kReceiveBuffer bytes. With 77 left over, that buffer is 1023 bytes.
    send(QByteArray(1100, 'y'));
    EXPECT_EQ(line.receive(5000, 60000, &received), QByteArray(SerialTestLine::kReceiveBuffer, 'y'));

    // The 77 bytes the full buffer left, then silence.
    EXPECT_EQ(line.receive(200, 60000, &received), QByteArray(1100 - SerialTestLine::kReceiveBuffer, 'y'));
    EXPECT_TRUE(received);
    // With no bytes pending, the 200 ms wait runs out, the result is empty and the flag turns
    // false. This separates silence from an empty line.
    EXPECT_EQ(line.receive(200, 60000, &received), QByteArray());
    EXPECT_FALSE(received);
}

/* A peer that keeps sending without a line end holds the reception only until the overall deadline. */
TEST_F(SerialTestLineTest, TricklingPeerIsCutOffAtTheOverallDeadline)
{
    // Atomic because the peer thread reads it while the test thread sets it.
    std::atomic<bool> stop{false};
    // One 'x' every 50 ms, never a line end, so each 5 s per-read wait is always met in time and
    // only the 500 ms overall deadline can end the reception.
    std::thread peer([&] {
        while (!stop) {
            send("x");
            QThread::msleep(50);
        }
    });
    QElapsedTimer clock;
    clock.start();
    bool received = false;
    const QByteArray text = line.receive(5000, 500, &received);
    const qint64 elapsed = clock.elapsed();
    // The peer is stopped and joined before any check, so it never writes to the master after
    // TearDown has closed it.
    stop = true;
    peer.join();
    EXPECT_TRUE(received);
    EXPECT_FALSE(text.isEmpty());
    // Whatever number of bytes arrived before the deadline, all of them are 'x'.
    EXPECT_EQ(text, QByteArray(text.size(), 'x'));
    EXPECT_GE(elapsed, 500);
    EXPECT_LT(elapsed, 5000) << "bounded by the deadline, not by the 5 s per read";
}

/*
 * The server with a base unit of 8 switch channels, 4 transistor outputs, 8 DIs, 4 AIs and 3 AOs and
 * a DI module in error in slot 1, on an M-Bus model without WLAN.
 */
class VerifierTest : public iotest::IoControllerFixture
{
protected:
    // The model singleton outlives each test, so it is created on first use and only renamed
    // afterwards, which also undoes a test that switched the model.
    void SetUp() override
    {
        if (ZOVA2Model::instance())
            ZOVA2Model::setModelName(QStringLiteral("ZOVA2-M"));
        else
            ZOVA2Model::init(QStringLiteral("ZOVA2-M"));
        // Slot 1 holds a TQ-DI8 module, which is then put into error; the reset and the error flag
        // must both succeed.
        qjiosim::Layout layout;
        layout.modules = {{1, "TQ-DI8"}};
        ASSERT_TRUE(qjiosim::reset(layout) && qjiosim::setModuleError(1, true));
        ASSERT_TRUE(writeIoDatabase());
        ASSERT_TRUE(startController());
        // Waits until AI address 00_0 reads something other than "ERROR", that is, until the
        // controller has read the simulated hardware, so answers never depend on start-up timing.
        ASSERT_TRUE(QTest::qWaitFor(
            [this] {
                return controller->getAIValueByAddress(QStringLiteral("00_0")) != QLatin1String("ERROR");
            },
            LinePeer::kWaitMs));
        // An empty ini file is written under the test root and loaded through its root path, so
        // the configuration does not depend on the host's file.
        ASSERT_TRUE(root.write(QStringLiteral("/var/opt/etc/zova2server.ini"), ""));
        ASSERT_TRUE(LocalConfig::load(root.file(QStringLiteral("/var/opt/etc/zova2server.ini"))));
        // The EEPROM object is built with an empty path; the EEPROM test later shows that writes
        // through it fail.
        auto *eeprom = new ZOVA2EepromReadWrite(QString());
        // The verifier gets the controller, a null second object, the fixture's health checker and
        // the EEPROM object.
        verifier.setObjects(controller.get(), nullptr, &healthChecker, eeprom);
        // DirectConnection runs the lambda inside the emitting call, so answers and uuids are
        // complete when onNewVerifierCommand returns; with a queued call, ask would return an
        // empty list.
        QObject::connect(
            &verifier, &ZOVA2VerifierThread::sigNewMessageToClient, &verifier,
            [this](const QByteArray &bytes, const QString &uuid) {
                answers << QString::fromUtf8(bytes);
                uuids << uuid;
            },
            Qt::DirectConnection);
    }

    /* The answers of one command line from the connection uuid. */
    QStringList ask(const QString &command, const QString &uuid = QStringLiteral("{station}"))
    {
        // Both lists are cleared first, so the result holds only this command's answers and not
        // those of earlier calls.
        answers.clear();
        uuids.clear();
        // Called directly in the test's thread, the slot handles the line synchronously.
        verifier.onNewVerifierCommand(command, uuid);
        return answers;
    }

    /* Each command in turn; a mismatch names its command. */
    void expectExchanges(std::initializer_list<Exchange> exchanges)
    {
        // Rows run in table order, so later rows see state set by earlier ones.
        for (const Exchange &e : exchanges) {
            SCOPED_TRACE(e.command);
            const QString expected = w(e.answer);
            // An empty expected answer means no answer may be emitted at all, not an empty string.
            EXPECT_EQ(ask(w(e.command)), expected.isEmpty() ? QStringList() : QStringList{expected});
        }
    }

    ZOVA2HealthChecker healthChecker;
    ZOVA2VerifierThread verifier;
    QStringList answers;
    QStringList uuids;
};

TEST_F(VerifierTest, EveryCommandLineIsAnsweredOrRefused)
{
    // The table shows that command words are case-sensitive ("set" is unknown). Surrounding spaces
    // and a trailing carriage return are trimmed before parsing. A leading or embedded control
    // byte or sign in a baud rate is out of range. GET^WLANMAC^EEPROM is answered under MACADDR. A
    // board index of 1 or "x" is accepted, while 3 and 258 are refused. The echoed fields in a
    // NACK differ from command to command, so each row fixes the exact answer.
    expectExchanges({
        {"", ""},
        {"   ", "NACK^^REASON^NO_PARS"},
        {"SET", "NACK^SET^REASON^NO_PARS"},
        {"set^MODEL^ZOVA2", "NACK^set^REASON^UNKNOWN_CMD"},
        {"  GET^MODEL  \r", "ACK^GET^MODEL^"},
        {"SET^", "NACK^SET^^REASON^WRONG_KEYWORD"},
        {"SET^COLOUR^RED", "NACK^SET^COLOUR^REASON^WRONG_KEYWORD"},
        {"SET^MODEL", "NACK^SET^MODEL^REASON^NO_PARS"},
        {"SET^NAME", "NACK^SET^NAME^REASON^NO_PARS"},
        {"SET^POWER^MODULES", "NACK^SET^POWER^REASON^NO_PARS"},
        {"SET^POWER^MODULES^DIM", "NACK^SET^POWER^MODULES^DIM^REASON^WRONG_KEYWORD"},
        {"SET^STATUSLED^COLOR", "NACK^SET^STATUSLED^COLOR^^REASON^INCOMPLETE"},
        {"SET^STATUSLED^COLOR^BLUE", "NACK^SET^STATUSLED^COLOR^BLUE^REASON^WRONG_COLOR"},
        {"SET^STATUSLED^SHADE^RED", "NACK^SET^STATUSLED^COLOR^RED^REASON^WRONG_KEYWORD"},
        {"GET^TIME", "NACK^GET^TIME^REASON^WRONG_KEYWORD"},
        {"GET^MACADDR", "NACK^GET^MACADDR^REASON^NO_PARS"},
        {"GET^MACADDR^CARD", "NACK^GET^MACADDR^CARD^REASON^NO_PARS"},
        {"GET^MACADDR^FLASH", "NACK^GET^MACADDR^FLASH^^REASON^WRONG_KEYWORD"},
        {"GET^MACADDR^CARD^wlan0", "NACK^GET^MACADDR^CARD^^REASON^NO_WIFI"},
        {"GET^MACADDR^CARD^-eth0", "NACK^GET^MACADDR^CARD^^REASON^WRONG_FORMAT"},
        {"GET^WLANMAC", "NACK^GET^WLANMAC^REASON^NO_PARS"},
        {"GET^WLANMAC^CARD", "NACK^GET^WLANMAC^CARD^^REASON^WRONG_KEYWORD"},
        {"GET^WLANMAC^EEPROM", "ACK^GET^MACADDR^EEPROM^NOT_SET"},
        {"GET^VERSION", "NACK^GET^VERSION^REASON^NO_PARS"},
        {"GET^VERSION^FIRMWARE", "NACK^GET^VERSION^FIRMWARE^REASON^WRONG_KEYWORD"},
        {"GET^VERSION^IOBOARD", "NACK^GET^VERSION^IOBOARD^REASON^NO_PARS"},
        {"GET^VERSION^IOBOARD^1", "ACK^GET^VERSION^IOBOARD^1^SOFTWARE^117^HARDWARE^2^BOOTLOAD^201"},
        {"GET^VERSION^IOBOARD^x", "ACK^GET^VERSION^IOBOARD^x^SOFTWARE^142^HARDWARE^4^BOOTLOAD^103"},
        {"GET^VERSION^IOBOARD^3", "NACK^GET^VERSION^IOBOARD^REASON^WRONG_BOARD"},
        {"GET^VERSION^IOBOARD^258", "NACK^GET^VERSION^IOBOARD^REASON^WRONG_BOARD"},
        {"GET^SYSTEMSTATE", "ACK^GET^SYSTEMSTATE^READY"},
        {"RESTART^abc", "NACK^RESTART^REASON^NAN"},
        {"RESTART^-5", "NACK^RESTART^REASON^NAN"},
        {"RESTART^99999999999", "NACK^RESTART^REASON^NAN"},
        {"SHUTDOWN^", "NACK^SHUTDOWN^REASON^NAN"},
        {"FFR^LEVEL", "NACK^FFR^REASON^NO_PARS"},
        {"FFR^LEVEL^x", "NACK^FFR^REASON^NAN"},
        {"FFR^LEVEL^3", "NACK^REASON^WRONG_LEVEL"},
        {"FFR^LEVEL^-1", "NACK^REASON^WRONG_LEVEL"},
        {"DISABLE^SERVER", "NACK^DISABLE^REASON^WRONG_KEYWORD"},
        {"CLEAR^FLASH", "NACK^CLEAR^REASON^WRONG_KEYWORD"},
        {"TEST^DISK", "NACK^TEST^DISK^REASON^WRONG_KEYWORD"},
        {"TEST^MBUS^2400", "NACK^TEST^MBUS^REASON^NO_PARS"},
        {"TEST^MBUS^2400^TRANSMIT", "NACK^TEST^MBUS^REASON^NO_PARS"},
        {"TEST^MBUS^2400^LISTEN", "NACK^TEST^MBUS^2400^LISTEN^REASON^WRONG_KEYWORD"},
        {"TEST^MBUS^2400^TRANSMIT^hi", "ACK^TEST^MBUS^2400^TRANSMIT^hi"},
        {"TEST^MBUS^300^RECEIVE", "ACK^TEST^MBUS^300^RECEIVE"},
        {"TEST^MBUS^38400^RECEIVE", "ACK^TEST^MBUS^38400^RECEIVE"},
        {"TEST^MBUS^24\x01"
         "00^TRANSMIT^abc",
         "NACK^TEST^MBUS^REASON^OUT_OF_RANGE"},
        {"TEST^MBUS^14400^RECEIVE", "NACK^TEST^MBUS^REASON^OUT_OF_RANGE"},
        {"TEST^MBUS^57600^RECEIVE", "NACK^TEST^MBUS^REASON^OUT_OF_RANGE"},
        {"TEST^MBUS^+2400^RECEIVE", "NACK^TEST^MBUS^REASON^OUT_OF_RANGE"},
        {"TEST^MBUS^^RECEIVE", "NACK^TEST^MBUS^REASON^OUT_OF_RANGE"},
        {"TEST^MBUS^2400^RECEIVE^x", "NACK^TEST^MBUS^REASON^NO_PARS"},
        {"TEST^MBUS^2400^TRANSMIT^a^b", "NACK^TEST^MBUS^REASON^NO_PARS"},
        {"TEST^UART^1^9600", "NACK^TEST^UART^REASON^NO_PARS"},
        {"TEST^UART^1^9600^TRANSMIT", "NACK^TEST^UART^REASON^NO_PARS"},
        {"TEST^UART^9^9600^RECEIVE", "NACK^TEST^UART^REASON^FILE_ERROR"},
        {"TEST^UART^../../etc/passwd^9600^RECEIVE", "NACK^TEST^UART^REASON^FILE_ERROR"},
        {"CALIBRATE^START", "NACK^CALIBRATE^REASON^WRONG_KEYWORD"},
        {"CALIBSTEP^abc", "NACK^CALIBSTEP^abc^REASON^NAN"},
        {"CALIBSTEP^-1", "NACK^CALIBSTEP^-1^REASON^NAN"},
        {"CALIBSTEP^257", "NACK^CALIBSTEP^257^REASON^OUT_OF_RANGE"},
    });
}

/*
 * An EEPROM that cannot be written, missing or not openable: every identity SET that its setter
 * accepts and the CLEAR are refused, and neither the device model nor the info files change.
 */
TEST_F(VerifierTest, FailedEepromWriteOrClearIsRefusedAndChangesNothing)
{
    // The EEPROM path under the test root; it is absent in the first round and a directory in the
    // second.
    const QString eepromFile =
        QStringLiteral("/sys/bus/i2c/devices/i2c-0/i2c-dev/i2c-0/device/0-0050/eeprom");
    const QString info = QStringLiteral("/var/etc/info/");
    // Known contents go into the info files, so the checks at the end can prove that no refused
    // command rewrote them.
    const QStringList infoFiles = {QStringLiteral("zova2_model.info"), QStringLiteral("zova2_serial.info"),
                                   QStringLiteral("zova2_mac.info")};
    const QByteArray infoContent[] = {"ZOVA2-M", "00004711", "00:1a:2b:3c:4d:5e"};
    for (int i = 0; i < infoFiles.size(); ++i)
        ASSERT_TRUE(root.write(info + infoFiles.at(i), infoContent[i]));

    // Two rounds in one test: the directory made for the second round stays, and the model and
    // info files must still match after both rounds.
    for (bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "a folder in place of the EEPROM file" : "no EEPROM file");
        if (folder) {
            ASSERT_TRUE(root.mkdir(eepromFile));
        }
        // Only CLEAR reports IO_ERR; the identity SETs are answered with UNKNOWN_MODEL or
        // WRONG_FORMAT, even for a value such as "ZOVA2-MW".
        expectExchanges({
            {"SET^MODEL^ZOVA2-MW", "NACK^SET^MODEL^REASON^UNKNOWN_MODEL"},
            {"SET^MODEL^", "NACK^SET^MODEL^REASON^UNKNOWN_MODEL"},
            {"SET^SERIAL^12345678", "NACK^SET^SERIAL^REASON^WRONG_FORMAT"},
            {"SET^MACADDR^00:1a:2b:3c:4d:60", "NACK^SET^MACADDR^REASON^WRONG_FORMAT"},
            {"SET^WLANMAC^00-1a-2b-3c-4d-61", "NACK^SET^WLANMAC^REASON^WRONG_FORMAT"},
            {"CLEAR^EEPROM", "NACK^CLEAR^EEPROM^REASON^IO_ERR"},
        });
        // The model name must still be the one from SetUp after every refused SET^MODEL.
        EXPECT_EQ(ZOVA2Model::getModelName(), QStringLiteral("ZOVA2-M"));
        for (int i = 0; i < infoFiles.size(); ++i)
            EXPECT_EQ(root.read(info + infoFiles.at(i)), infoContent[i]) << infoFiles.at(i).toStdString();
    }
}

/* The delay and the colour reach the application only through the signals, and only when valid. */
TEST_F(VerifierTest, SystemSignalsCarryTheCheckedValues)
{
    // Spies record every emission, so the checks after the table can count exactly which commands
    // reached the signals.
    QSignalSpy reboot(&verifier, &ZOVA2VerifierThread::sigReboot);
    QSignalSpy shutdown(&verifier, &ZOVA2VerifierThread::sigShutdown);
    QSignalSpy led(&verifier, &ZOVA2VerifierThread::sigSetStatusLed);

    // "05" is answered as 5 and reaches the signal as the integer 5; refused rows must not emit.
    expectExchanges({
        {"RESTART^05", "ACK^RESTART^5"},
        {"RESTART^x", "NACK^RESTART^REASON^NAN"},
        {"SHUTDOWN^0", "ACK^SHUTDOWN^0"},
        {"SHUTDOWN^-1", "NACK^SHUTDOWN^REASON^NAN"},
        {"SET^STATUSLED^COLOR^RED", "ACK^SET^STATUSLED^COLOR^RED"},
        {"SET^STATUSLED^COLOR^GREEN", "ACK^SET^STATUSLED^COLOR^GREEN"},
    });

    // One reboot and one shutdown, from the two accepted rows only, with their parsed numbers.
    ASSERT_EQ(reboot.size(), 1);
    EXPECT_EQ(reboot.at(0).at(0).toInt(), 5);
    ASSERT_EQ(shutdown.size(), 1);
    EXPECT_EQ(shutdown.at(0).at(0).toInt(), 0);
    // RED arrives as 0 and GREEN as 1, in the order they were sent.
    ASSERT_EQ(led.size(), 2);
    EXPECT_EQ(led.at(0).at(0).toInt(), 0);
    EXPECT_EQ(led.at(1).at(0).toInt(), 1);
}

TEST_F(VerifierTest, SystemStateIsBusyWhileAProcessIsInFault)
{
    // With bit 12 set the state reads BUSY. It is cleared again before bit 0 is set, so the READY
    // answer shows that bit 0 on its own does not make the system busy.
    healthChecker.setStatusBit(12, true);
    EXPECT_EQ(ask(w("GET^SYSTEMSTATE")), QStringList{w("ACK^GET^SYSTEMSTATE^BUSY")});
    healthChecker.setStatusBit(12, false);
    healthChecker.setStatusBit(0, true); // a short circuit is no process fault
    EXPECT_EQ(ask(w("GET^SYSTEMSTATE")), QStringList{w("ACK^GET^SYSTEMSTATE^READY")});
}

TEST_F(VerifierTest, ModelWithoutMbusRefusesTheMbusCommands)
{
    // The model is switched inside the test; the next fixture SetUp renames it back to ZOVA2-M.
    ZOVA2Model::setModelName(QStringLiteral("ZOVA2-W"));
    expectExchanges({
        {"TEST^MBUS^2400^RECEIVE", "NACK^TEST^MBUS^REASON^NO_MBUS"},
        {"GETSHORTED^MBUS", "NACK^GETSHORTED^MBUS^REASON^NO_MBUS"},
    });
}

/* Only receive-test lines of meterhub with at least four fields become events. */
TEST_F(VerifierTest, MeterBusReceiveLinesBecomeEventsForTheLatestStation)
{
    // A receive line that arrives before any command is dropped, because no connection uuid has
    // been seen yet.
    verifier.onNewDataFromCountersController(w("TEST^MBUS^RECEIVED^early"));
    EXPECT_TRUE(answers.isEmpty()) << "no command yet, no station";
    // Two commands from different uuids; every event below must go to the later one, "{second}".
    ask(w("GET^MODEL"), QStringLiteral("{first}"));
    ask(w("GET^SERIAL"), QStringLiteral("{second}"));

    // Only lines starting with the exact "TEST", "MBUS", "RECEIVED" fields and having a fourth
    // field, even an empty one, become events; the rest of the line is passed through unchanged,
    // separators included.
    const struct
    {
        const char *line;
        const char *event;
    } cases[] = {
        {"TEST^MBUS^RECEIVED^Hi there", "EVENT^TEST^MBUS^RECEIVED^Hi there"},
        {"TEST^MBUS^RECEIVED^", "EVENT^TEST^MBUS^RECEIVED^"},
        {"TEST^MBUS^RECEIVED^a^b", "EVENT^TEST^MBUS^RECEIVED^a^b"},
        {"TEST^MBUS^RECEIVED", ""},
        {"ACK", ""},
        {"TEST^MBUS^ACK^x", ""},
        {"test^MBUS^RECEIVED^x", ""},
    };
    // Each line starts from cleared lists, so a dropped line is seen as no answer and no uuid.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        answers.clear();
        uuids.clear();
        verifier.onNewDataFromCountersController(w(c.line));
        const QString event = w(c.event);
        EXPECT_EQ(answers, event.isEmpty() ? QStringList() : QStringList{event});
        EXPECT_EQ(uuids, event.isEmpty() ? QStringList() : QStringList{QStringLiteral("{second}")});
    }
}

/* The addressed I/O commands in their forms, in order (later reads see earlier writes). */
TEST_F(VerifierTest, AddressedIoCommands)
{
    // Pins are written with two digits ("03" is known, "3" is not). A value written as 5.12 is
    // read back padded to "00000005.12". A non-numeric SETVAL value is answered as UNKNOWN_PIN.
    // STATE only takes 0 or 1. On the base unit, CFG accepts 5, while 38, 256 and 294 are refused.
    expectExchanges({
        {"GETVAL^AI^ADDR^0^PIN^03", "ACK^GETVAL^AI^ADDR^0^PIN^03^VALUE^000000000.0"},
        {"GETVAL^AI^ADDR^0^PIN^3", "NACK^GETVAL^AI^ADDR^0^PIN^3^REASON^UNKNOWN_PIN"},
        {"GETVAL^AI^ADDR^0^PIN^03^X", "NACK^GETVAL^AI^REASON^INCOMPLETE"},
        {"GETVAL^DO^ADDR^0^PIN^00", "NACK^GETVAL^DO^ADDR^0^PIN^00^REASON^WRONG_IO_TYPE"},
        {"SETVAL^AO^ADDR^0^PIN^01^VALUE^5.12", "ACK^SETVAL^AO^ADDR^0^PIN^01^VALUE^5.12"},
        {"GETVAL^AO^ADDR^0^PIN^01", "ACK^GETVAL^AO^ADDR^0^PIN^01^VALUE^00000005.12"},
        {"SETVAL^AO^ADDR^0^PIN^01^VALUE^x", "NACK^SETVAL^AO^ADDR^0^PIN^01^REASON^UNKNOWN_PIN"},
        {"SETVAL^AO^ADDR^0^PIN^09^VALUE^1", "NACK^SETVAL^AO^ADDR^0^PIN^09^REASON^UNKNOWN_PIN"},
        {"SETVAL^DO^ADDR^0^PIN^00^VALUE^1", "NACK^SETVAL^DO^ADDR^0^PIN^00^REASON^WRONG_IO_TYPE"},
        {"SETVAL^DO", "NACK^SETVAL^AO^REASON^INCOMPLETE"},
        {"SETSTATE^DO^ADDR^0^PIN^00^STATE^2", "NACK^SETSTATE^DO^ADDR^0^PIN^00^STATE^2^REASON^OUT_OF_RANGE"},
        {"SETSTATE^DO^ADDR^0^PIN^00^STATE^on", "NACK^SETSTATE^DO^ADDR^0^PIN^00^STATE^on^REASON^OUT_OF_RANGE"},
        {"GETSTATE^DO^ADDR^0^PIN^00", "ACK^GETSTATE^DO^ADDR^0^PIN^00^STATE^0"},
        {"SETSTATE^DO^ADDR^0^PIN^00^STATE^1", "ACK^SETSTATE^DO^ADDR^0^PIN^00^STATE^1"},
        {"GETSTATE^DO^ADDR^0^PIN^00", "ACK^GETSTATE^DO^ADDR^0^PIN^00^STATE^1"},
        {"SETSTATE^AO^ADDR^1^PIN^02^STATE^1", "NACK^SETSTATE^AO^ADDR^1^PIN^02^REASON^WRONG_IO_TYPE"},
        {"SETSTATE^DO^ADDR^0^PIN^40^STATE^1", "NACK^SETSTATE^DO^ADDR^0^PIN^40^STATE^1^REASON^UNKNOWN_PIN"},
        {"SETSTATE^DO^ADDR^0^PIN^00", "NACK^SETSTATE^DO^REASON^INCOMPLETE"},
        {"GETSTATE^DI^ADDR^0^PIN^02", "ACK^GETSTATE^DI^ADDR^0^PIN^02^STATE^0"},
        {"GETSTATE^DI^ADDR^1^PIN^00", "NACK^GETSTATE^DI^ADDR^1^PIN^00^REASON^UNKNOWN_PIN"},
        {"GETSTATE^AI^ADDR^0^PIN^00", "NACK^GETSTATE^AI^ADDR^0^PIN^00^REASON^WRONG_IO_TYPE"},
        {"GETSTATE^DI", "NACK^GETSTATE^REASON^INCOMPLETE"},
        {"SETHAND^AI^ADDR^0^PIN^00^STATE^5", "NACK^SETHAND^AI^ADDR^0^PIN^00^STATE^5^REASON^OUT_OF_RANGE"},
        {"SETHAND^AI^ADDR^0^PIN^00^STATE^1", "NACK^SETHAND^AI^ADDR^0^PIN^00^STATE^1^REASON^WRONG_IO_TYPE"},
        {"SETHAND^AO^ADDR^0^PIN^07^STATE^1", "NACK^SETHAND^AO^ADDR^0^PIN^07^STATE^1^REASON^UNKNOWN_PIN"},
        {"SETHAND^DO^ADDR^0^PIN^01^STATE^1", "ACK^SETHAND^DO^ADDR^0^PIN^01^STATE^1"},
        {"SETHAND^DO", "NACK^SETHAND^REASON^INCOMPLETE"},
        {"GETHAND^DO^ADDR^0^PIN^00", "ACK^GETHAND^DO^ADDR^0^PIN^00^STATE^0"},
        {"GETHAND^AO^ADDR^0^PIN^05", "NACK^GETHAND^AO^ADDR^0^PIN^05^REASON^UNKNOWN_PIN"},
        {"GETHAND^DI^ADDR^0^PIN^00", "NACK^GETHAND^DI^ADDR^0^PIN^00^REASON^WRONG_IO_TYPE"},
        {"GETHAND^DO", "NACK^GETHAND^REASON^INCOMPLETE"},
        {"GETSHORTED^DO^ADDR^0^PIN^08", "ACK^GETSHORTED^DO^ADDR^0^PIN^08^STATE^0"},
        {"GETSHORTED^AO^ADDR^0^PIN^07", "NACK^GETSHORTED^AO^ADDR^0^PIN^07^REASON^UNKNOWN_PIN"},
        {"GETSHORTED^DI^ADDR^0^PIN^00", "NACK^GETSHORTED^DI^ADDR^0^PIN^00^REASON^WRONG_IO_TYPE"},
        {"GETSHORTED^DO", "NACK^GETSHORTED^DO^REASON^INCOMPLETE"},
        {"GETSHORTED^MBUS^ANY^THING", "ACK^GETSHORTED^MBUS^STATE^0"},
        {"SETCONFIG^AI^ADDR^0^PIN^00^CFG^38", "NACK^SETCONFIG^AI^ADDR^0^PIN^00^CFG^38^REASON^OUT_OF_RANGE"},
        {"SETCONFIG^AI^ADDR^0^PIN^00^CFG^294", "NACK^SETCONFIG^AI^ADDR^0^PIN^00^CFG^294^REASON^OUT_OF_RANGE"},
        {"SETCONFIG^AI^ADDR^0^PIN^00^CFG^256", "NACK^SETCONFIG^AI^ADDR^0^PIN^00^CFG^256^REASON^OUT_OF_RANGE"},
        {"SETCONFIG^AI^ADDR^0^PIN^00^CFG^pt", "NACK^SETCONFIG^AI^ADDR^0^PIN^00^CFG^pt^REASON^OUT_OF_RANGE"},
        {"SETCONFIG^DO^ADDR^0^PIN^00^CFG^5", "NACK^SETCONFIG^DO^ADDR^0^PIN^00^CFG^5^REASON^WRONG_IO_TYPE"},
        {"SETCONFIG^AI^ADDR^0^PIN^09^CFG^5", "NACK^SETCONFIG^AI^ADDR^0^PIN^09^CFG^5^REASON^UNKNOWN_PIN"},
        {"SETCONFIG^AI", "NACK^SETCONFIG^AI^REASON^INCOMPLETE"},
        {"SETCONFIG^AI^ADDR^0^PIN^02^CFG^5", "ACK^SETCONFIG^AI^ADDR^0^PIN^02^CFG^5"},
        {"GETCONFIG^AI^ADDR^0^PIN^02", "ACK^GETCONFIG^AI^ADDR^0^PIN^02^CFG^5"},
        {"GETCONFIG^AI^ADDR^0^PIN^09", "NACK^GETCONFIG^AI^ADDR^0^PIN^09^REASON^UNKNOWN_PIN"},
        {"GETCONFIG^AO^ADDR^0^PIN^00", "NACK^GETCONFIG^AO^ADDR^0^PIN^00^REASON^WRONG_IO_TYPE"},
        {"GETCONFIG^AI", "NACK^GETCONFIG^REASON^INCOMPLETE"},
    });
    // The hardware side is checked after the table: bit 0 of output word 0 follows the accepted
    // SETSTATE, and only the accepted CFG 5 reached AI pin 2.
    EXPECT_EQ(qjiosim::doWord(0) & 1u, 1u) << "SETSTATE switched output 00";
    EXPECT_EQ(qjiosim::aiSensor(0, 2), 5);
    EXPECT_EQ(qjiosim::aiSensor(0, 0), 0) << "no refused SETCONFIG reached the hardware";
}

TEST_F(VerifierTest, NegativeValuesKeepTheirWidthWithTheSignFirst)
{
    // AI pin 1 is set to -4.56 and the test waits until the controller reads a negative value. Its
    // raw text is checked first, so a failure in padding is told apart from a reading that never
    // arrived.
    ASSERT_TRUE(qjiosim::setAnalogInput(0, 1, -4.56f));
    ASSERT_TRUE(QTest::qWaitFor(
        [this] {
            return controller->getAIValueByAddress(QStringLiteral("01_0")).startsWith(QLatin1Char('-'));
        },
        LinePeer::kWaitMs));
    ASSERT_EQ(controller->getAIValueByAddress(QStringLiteral("01_0")), QStringLiteral("-4.56"));
    // The sign stays first and the zeros follow it, keeping the 11-character width: "-0000004.56".
    EXPECT_EQ(ask(w("GETVAL^AI^ADDR^0^PIN^01")),
              QStringList{w("ACK^GETVAL^AI^ADDR^0^PIN^01^VALUE^-0000004.56")});
}

TEST_F(VerifierTest, LedsKeysAndModuleCounts)
{
    // The second mask has bit 7 set, and below, GETPRESSED for REL index 7 answers 1 while AO
    // index 4 answers 0.
    qjiosim::setKeys(0x00, 0x80);
    // One controller pass lets the key masks be read before the questions are asked.
    ASSERT_TRUE(iotest::onePass());
    // Indices are echoed without leading zeros ("07" becomes 7). AO LED index 3 and button index 5
    // are out of range. The DO total of 12 is the base unit's 8 switch channels plus its 4
    // transistor outputs. The DI total of 8 is the base unit's own 8 inputs, without the module in
    // error.
    expectExchanges({
        {"SETLED^REL^IDX^07^STATE^1", "ACK^SETLED^REL^IDX^7^STATE^1"},
        {"SETLED^XX^IDX^0^STATE^1", "NACK^SETLED^XX^IDX^0^STATE^1^REASON^UNKNOWN_BOARD"},
        {"SETLED^AO^IDX^3^STATE^1", "NACK^SETLED^AO^IDX^3^STATE^1^REASON^OUT_OF_RANGE"},
        {"SETLED^AO^IDX^65536^STATE^1", "NACK^SETLED^AO^IDX^65536^STATE^1^REASON^OUT_OF_RANGE"},
        {"SETLED^AO^IDX^0^STATE^on", "NACK^SETLED^AO^IDX^0^STATE^on^REASON^OUT_OF_RANGE"},
        {"SETLED^AO^IDX^0", "NACK^SETLED^REASON^INCOMPLETE"},
        {"GETPRESSED^BUTTON^REL^IDX^7", "ACK^GETPRESSED^BUTTON^REL^IDX^7^STATE^1"},
        {"GETPRESSED^BUTTON^AO^IDX^04", "ACK^GETPRESSED^BUTTON^AO^IDX^4^STATE^0"},
        {"GETPRESSED^BUTTON^AO^IDX^5", "NACK^GETPRESSED^BUTTON^AO^IDX^5^REASON^OUT_OF_RANGE"},
        {"GETPRESSED^BUTTON^REL^IDX^263", "NACK^GETPRESSED^BUTTON^REL^IDX^263^REASON^OUT_OF_RANGE"},
        {"GETPRESSED^BUTTON^REL^IDX^x", "NACK^GETPRESSED^BUTTON^REL^IDX^x^REASON^OUT_OF_RANGE"},
        {"GETPRESSED^BUTTON^DI^IDX^0", "NACK^GETPRESSED^BUTTON^DI^IDX^0^REASON^UNKNOWN_BUTTON_TYPE"},
        {"GETPRESSED^BUTTON", "NACK^GETPRESSED^REASON^INCOMPLETE"},
        {"GET^MODULES^DI", "ACK^GET^MODULES^DI^TOTAL^8^ADDR^0^CNT^8"},
        {"GET^MODULES^DO", "ACK^GET^MODULES^DO^TOTAL^12^ADDR^0^CNT^12"},
        {"GET^MODULES^AO", "ACK^GET^MODULES^AO^TOTAL^3^ADDR^0^CNT^3"},
        {"GET^MODULES^XX", "NACK^MODULES^XX^REASON^UNKNOWN_IO_TYPE"},
        {"GET^MODULES", "NACK^GET^MODULES^REASON^INCOMPLETE"},
    });
    // The accepted SETLED for REL index 7 set bit 0x80 in the simulated LED mask.
    EXPECT_EQ(qjiosim::relLeds() & 0x80u, 0x80u);
}

/* Every result of a calibration step has its reason word. */
TEST_F(VerifierTest, CalibrationStepsAndTheirResults)
{
    // With this simulator setting, a step asked before INIT is NO_INIT and a step after INIT fails
    // to start.
    qjiosim::setCalibration(0, true);
    expectExchanges({
        {"CALIBSTEP^1", "NACK^CALIBSTEP^1^REASON^NO_INIT"},
        {"CALIBRATE^INIT", "ACK^CALIBRATE^INIT"},
        {"CALIBSTEP^1", "NACK^CALIBSTEP^1^REASON^START_ERR"},
    });
    // With this setting, step 1 starts and is still running when step 2 is asked. Step 2 asked
    // first is WRONG_ORDER, "01" is accepted as 1, and the status reads 02. After ABORT and a new
    // INIT, step 13 is out of range and step 1 answers NO_INIT.
    qjiosim::setCalibration(1000000, false);
    expectExchanges({
        {"CALIBSTEP^2", "NACK^CALIBSTEP^2^REASON^WRONG_ORDER"},
        {"CALIBSTEP^01", "ACK^CALIBSTEP^1"},
        {"CALIBSTEP^2", "NACK^CALIBSTEP^2^REASON^STEP_RUNNING"},
        {"CALIBRATE^STATUS", "ACK^CALIBRATE^STATUS^02"},
        {"CALIBRATE^ABORT", "ACK^CALIBRATE^ABORT"},
        {"CALIBRATE^INIT", "ACK^CALIBRATE^INIT"},
        {"CALIBSTEP^13", "NACK^CALIBSTEP^13^REASON^OUT_OF_RANGE"},
        {"CALIBSTEP^1", "NACK^CALIBSTEP^1^REASON^NO_INIT"},
    });
}

} // namespace
