#include "linepeer.h"
#include "mbus_sim_peer.h"
#include "serverrootfixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTcpSocket>
#include <QThread>
#include <QtTest/QTest>

#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

/*
 * The production-test server inside the running zova2Server on its port 15070, driven by a test
 * station on loopback. The device's programs are fakes in the root (mount, umount, hwclock on PATH;
 * init script, web-interface scripts, /sbin/reboot and /sbin/poweroff by their device paths) that
 * note how they were called; the EEPROM, the GPIO lines and the mount table are files of the root; a
 * pseudo-terminal stands behind /dev/ttymxc3; the I/O hardware is the simulated library; the M-Bus
 * line is meterhub with the meter simulator.
 */
namespace {

constexpr quint16 kVerifierPort = 15070;
constexpr quint16 kGlobalPort = 15110;
const QString kCalls = QStringLiteral("/calls");
const QString kLed = QStringLiteral("/sys/class/gpio/gpio14/value");
const QString kPower = QStringLiteral("/sys/class/gpio/gpio5/value");
const QString kEepromFile = QStringLiteral("/sys/bus/i2c/devices/i2c-0/i2c-dev/i2c-0/device/0-0050/eeprom");
const QString kMounts = QStringLiteral("/proc/mounts");
const QString kInfo = QStringLiteral("/var/etc/info/");

int argc = 1;
char arg0[] = "zova2server_verifier_e2e_test";
char *argv[] = {arg0, nullptr};

QStringList sorted(QStringList texts)
{
    texts.sort();
    return texts;
}

QByteArray w(const char *text)
{
    return QByteArray(text).replace('^', "\xC2\xAE");
}

/*
 * A test station: commands go out one per line; answers come back without any delimiter, so each is
 * taken by the length of the one expected. What follows an answer stays for the next one.
 */
class Station
{
public:
    bool connectTo(quint16 port)
    {
        QObject::connect(&m_socket, &QIODevice::readyRead, &m_socket,
                         [this] { m_buffer += m_socket.readAll(); });
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        return QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState; },
                               LinePeer::kWaitMs);
    }

    void send(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }

    /* The next expected.size() bytes, or what came of them within timeoutMs. */
    QByteArray next(const QByteArray &expected, int timeoutMs = 20000)
    {
        static_cast<void>(QTest::qWaitFor([&] { return m_buffer.size() >= expected.size(); }, timeoutMs));
        const QByteArray answer = m_buffer.left(expected.size());
        m_buffer.remove(0, answer.size());
        return answer;
    }

    QByteArray pending()
    {
        QCoreApplication::processEvents();
        return m_buffer;
    }

private:
    QTcpSocket m_socket;
    QByteArray m_buffer;
};

struct Exchange
{
    const char *command;
    const char *answer; // "^" for "®"
};

/* A pseudo-terminal whose slave end is linked at a path of the root; the test holds the master. */
class PseudoTerminal
{
public:
    explicit PseudoTerminal(const QString &link)
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            return;
        ::fcntl(m_master, F_SETFL, O_NONBLOCK);
        m_ready = QFile::link(QString::fromLocal8Bit(::ptsname(m_master)), link);
    }
    ~PseudoTerminal()
    {
        if (m_master >= 0)
            ::close(m_master);
    }

    bool ready() const { return m_ready; }
    void write(const QByteArray &bytes)
    {
        ASSERT_EQ(::write(m_master, bytes.constData(), size_t(bytes.size())), bytes.size());
    }

    /* What the server wrote to the line, once count bytes have come or 5 s have passed. */
    QByteArray read(int count)
    {
        QByteArray bytes;
        static_cast<void>(QTest::qWaitFor(
            [&] {
                char chunk[256];
                const ssize_t n = ::read(m_master, chunk, sizeof chunk);
                if (n > 0)
                    bytes.append(chunk, int(n));
                return bytes.size() >= count;
            },
            LinePeer::kWaitMs));
        return bytes;
    }

    /* True while no one holds the line open: the master end then reports a hang-up. */
    bool lineClosed() const
    {
        pollfd watch = {m_master, POLLIN, 0};
        return ::poll(&watch, 1, 0) == 1 && (watch.revents & POLLHUP);
    }

private:
    int m_master = -1;
    bool m_ready = false;
};

class VerifierE2eTest : public ServerRootFixture
{
protected:
    static void SetUpTestSuite() { app = new QCoreApplication(argc, argv); }
    static void TearDownTestSuite() { delete app; }

    void SetUp() override
    {
        ASSERT_TRUE(writeEeprom(QStringLiteral("ZOVA2"), QStringLiteral("00004711")));
        ASSERT_TRUE(root.write(QStringLiteral("/sys/class/gpio/export"), ""));
        ASSERT_TRUE(root.write(kLed, "x"));
        ASSERT_TRUE(root.write(kPower, "x"));
        ASSERT_TRUE(root.write(kMounts, "proc /proc proc rw 0 0\n"));
        ASSERT_TRUE(root.mkdir(QStringLiteral("/dev")));
        // Every fake program notes its name and arguments in /calls.
        ASSERT_TRUE(writeFake(QStringLiteral("/etc/init.d/pinmill"), "exit 0"));
        ASSERT_TRUE(
            writeFake(QStringLiteral("/var/www/html/resources/sh/restoreFactorySettings.sh"), "exit 0"));
    }

    /* A program of the root that notes "<path> <arguments>" in /calls before its body runs. */
    bool writeFake(const QString &devicePath, const QByteArray &body)
    {
        return root.write(devicePath,
                          "#!/bin/sh\necho \"" + devicePath.toUtf8() + " $*\" >> '" +
                              root.file(kCalls).toUtf8() + "'\n" + body + "\n",
                          true);
    }

    bool writeFakeOnPath(const QString &name, const QByteArray &body)
    {
        return writeFake(QStringLiteral("/testbin/") + name, body);
    }

    QStringList calls() const
    {
        return QString::fromUtf8(root.read(kCalls)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    bool waitForCalls(int count)
    {
        return server.waitFor([&] { return calls().size() >= count; });
    }

    ::testing::AssertionResult startWithStation()
    {
        const ::testing::AssertionResult started = startServer({kVerifierPort});
        if (!started)
            return started;
        if (!station.connectTo(kVerifierPort))
            return ::testing::AssertionFailure() << "the station cannot connect";
        return ::testing::AssertionSuccess();
    }

    /* Each command in turn, each with exactly its answer. */
    void expectExchanges(std::initializer_list<Exchange> exchanges)
    {
        for (const Exchange &e : exchanges) {
            SCOPED_TRACE(e.command);
            station.send(w(e.command) + '\n');
            const QByteArray expected = w(e.answer);
            EXPECT_EQ(station.next(expected), expected);
        }
    }

    /*
     * Repeats the command until its answer is the one expected (a value that the next poll of the
     * hardware brings); the answers before must have the same length.
     */
    bool answeredInTime(const char *command, const char *answer)
    {
        const QByteArray expected = w(answer);
        return QTest::qWaitFor(
            [&] {
                station.send(w(command) + '\n');
                return station.next(expected) == expected;
            },
            kWaitMs);
    }

    /*
     * Waits until the supervisor's latest report, as the global front end's live data gives it, begins
     * with the prefix. Its LED request and, after the first clean report, the counters controller's
     * start of sending follow at once in the main thread.
     */
    ::testing::AssertionResult waitForStatus(const char *prefix)
    {
        LinePeer status;
        if (!status.connectTo(kGlobalPort))
            return ::testing::AssertionFailure() << "the global front end does not answer";
        const bool reported = QTest::qWaitFor(
            [&] {
                status.send(w("get^livedata^glob\n"));
                return status.nextLine().startsWith(w(prefix));
            },
            30000);
        return reported ? ::testing::AssertionSuccess()
                        : ::testing::AssertionFailure() << "no report " << prefix;
    }

    static QCoreApplication *app;
    Station station;
};

QCoreApplication *VerifierE2eTest::app = nullptr;

TEST_F(VerifierE2eTest, ProvisioningAndSystemCommands)
{
    ASSERT_TRUE(writeFake(QStringLiteral("/var/www/html/resources/sh/set_hostname.sh"),
                          "[ \"$2\" = refused ] && exit 1\necho \"$2\" > \"$ZOVA_ROOT/etc/hostname\""));
    ASSERT_TRUE(writeFake(QStringLiteral("/var/www/html/resources/sh/get_mac_addr.sh"),
                          "[ \"$1\" = eth0 ] || exit 1\necho '  00:1A:2B:3C:4D:5F  '"));
    ASSERT_TRUE(
        writeFakeOnPath(QStringLiteral("hwclock"), "echo 'Thu Mar  7 09:05:01 2024  0.000000 seconds'"));
    ASSERT_TRUE(root.write(QStringLiteral("/etc/hostname"), "factory\n"));
    ASSERT_TRUE(root.write(kInfo + QStringLiteral("zova2_swversion.info"), "2.3.3\n2.3.4\n"));
    ASSERT_TRUE(root.write(kInfo + QStringLiteral("zova2_buildnumber.info"), "  1711 \n"));
    ASSERT_TRUE(startWithStation());
    // The device search of the start-up asked for the MAC address already; only the commands' calls count.
    QFile::remove(root.file(kCalls));

    // The supervisor's first report sets the LED red for the sibling processes it misses, and nothing
    // changes while the model stays; the station overrides it.
    ASSERT_TRUE(waitForStatus("glob^init^running"));
    expectExchanges({
        {"GET^SYSTEMSTATE", "ACK^GET^SYSTEMSTATE^BUSY"},
        {"SET^STATUSLED^COLOR^GREEN", "ACK^SET^STATUSLED^COLOR^GREEN"},
    });
    EXPECT_TRUE(server.waitFor([&] { return root.read(kLed) == "1"; }));
    expectExchanges({{"SET^POWER^MODULES^OFF", "ACK^SET^POWER^MODULES^OFF"}});
    EXPECT_EQ(root.read(kPower), QByteArray("0"));
    expectExchanges({{"SET^POWER^MODULES^ON", "ACK^SET^POWER^MODULES^ON"}});
    EXPECT_EQ(root.read(kPower), QByteArray("1"));

    // Pipelined commands: the answers follow each other without any delimiter.
    station.send(w("GET^MODEL\nGET^SERIAL\nGET^MACADDR^EEPROM\n"));
    const QByteArray identity =
        w("ACK^GET^MODEL^ZOVA2ACK^GET^SERIAL^00004711ACK^GET^MACADDR^EEPROM^00:1a:2b:3c:4d:5e");
    EXPECT_EQ(station.next(identity), identity);

    expectExchanges({
        {"SET^SERIAL^123", "NACK^SET^SERIAL^REASON^WRONG_FORMAT"},
        {"SET^SERIAL^12345678", "ACK^SET^SERIAL^12345678"},
        {"SET^MACADDR^00:1a:2b:3c:4d:60", "ACK^SET^MACADDR^00:1a:2b:3c:4d:60"},
        {"SET^WLANMAC^00-1a-2b-3c-4d-61", "ACK^SET^WLANMAC^00-1a-2b-3c-4d-61"},
        {"GET^WLANMAC^EEPROM", "ACK^GET^MACADDR^EEPROM^00-1a-2b-3c-4d-61"},
        {"GET^MACADDR^CARD^wlan0", "NACK^GET^MACADDR^CARD^^REASON^NO_WIFI"},
        {"SET^MODEL^NOPE", "NACK^SET^MODEL^REASON^UNKNOWN_MODEL"},
    });
    EXPECT_EQ(root.read(kInfo + QStringLiteral("zova2_serial.info")), QByteArray("00004711"))
        << "only SET MODEL rewrites the info files";

    expectExchanges({{"SET^MODEL^ZOVA2-MW", "ACK^SET^MODEL^ZOVA2-MW"}});
    EXPECT_EQ(root.read(kInfo + QStringLiteral("zova2_model.info")), QByteArray("ZOVA2-MW"));
    EXPECT_EQ(root.read(kInfo + QStringLiteral("zova2_serial.info")), QByteArray("12345678"));
    EXPECT_EQ(root.read(kInfo + QStringLiteral("zova2_mac.info")), QByteArray("00:1a:2b:3c:4d:60"));
    EXPECT_TRUE(
        root.read(kEepromFile)
            .startsWith(
                "{\"mac\":\"00:1a:2b:3c:4d:60\",\"model\":\"ZOVA2-MW\",\"serial\":\"12345678\",\"wlanmac\":"
                "\"00-1a-2b-3c-4d-61\"}\n"));

    expectExchanges({
        {"GET^MACADDR^CARD^wlan0", "ACK^GET^MACADDR^CARD^wlan0^ERROR"},
        {"GET^MACADDR^CARD^eth0", "ACK^GET^MACADDR^CARD^eth0^00:1a:2b:3c:4d:5f"},
        {"GET^MACADDR^CARD^eth0;reboot", "NACK^GET^MACADDR^CARD^^REASON^WRONG_FORMAT"},
        {"GET^NAME", "ACK^GET^NAME^factory"},
        {"SET^NAME^station-7", "ACK^SET^NAME^station-7"},
        {"GET^NAME", "ACK^GET^NAME^station-7"},
        {"SET^NAME^$(reboot)", "NACK^SET^NAME^$(reboot)"},
        {"SET^NAME^refused", "NACK^SET^NAME^refused"},
        {"GET^VERSION^SOFTWARE", "ACK^GET^VERSION^SOFTWARE^2.3.4^BUILD^1711"},
        {"GET^VERSION^IOBOARD^1", "ACK^GET^VERSION^IOBOARD^1^SOFTWARE^117^HARDWARE^2^BOOTLOAD^201"},
        {"GET^HWCLOCK", "ACK^GET^HWCLOCK^07.03.2024 09:05:01"},
        {"RESTART^PINMILL", "ACK^RESTART^PINMILL^OK"},
    });
    const QString scripts = QStringLiteral("/var/www/html/resources/sh/");
    // The supervisor starts the I/O driver it misses after the model change, whenever its pass comes.
    QStringList commandCalls = calls();
    commandCalls.removeAll(QStringLiteral("/etc/init.d/pinmill start"));
    EXPECT_EQ(commandCalls, QStringList({scripts + QStringLiteral("get_mac_addr.sh wlan0"),
                                         scripts + QStringLiteral("get_mac_addr.sh eth0"),
                                         scripts + QStringLiteral("set_hostname.sh 2 station-7"),
                                         scripts + QStringLiteral("set_hostname.sh 2 refused"),
                                         QStringLiteral("/testbin/hwclock -r"),
                                         QStringLiteral("/etc/init.d/pinmill restart")}))
        << "refused names never reach a script";

    expectExchanges({
        {"CLEAR^EEPROM", "ACK^CLEAR^EEPROM"},
        {"GET^MODEL", "ACK^GET^MODEL^ZOVA2-MW"},
        {"DISABLE^VERIFIER", "ACK^DISABLE^VERIFIER"},
        {"GET^SERIAL", "ACK^GET^SERIAL^12345678"},
    });
    EXPECT_TRUE(root.read(kEepromFile).startsWith(QByteArray(8, '\xFF')));

    // An empty model is a model too: the device model becomes empty and its info file goes.
    expectExchanges({
        {"SET^MODEL^", "ACK^SET^MODEL^"},
        {"GET^MODEL", "ACK^GET^MODEL^"},
    });
    EXPECT_FALSE(root.exists(kInfo + QStringLiteral("zova2_model.info")));
    QSettings ini(root.file(QStringLiteral("/var/opt/etc/zova2server.ini")), QSettings::IniFormat);
    EXPECT_EQ(ini.value(QStringLiteral("Server/verifier_enabled")).toString(), QStringLiteral("false"));
    EXPECT_EQ(station.pending(), QByteArray());
    EXPECT_TRUE(server.isRunning());
}

TEST_F(VerifierE2eTest, WithTheServerDisabledNothingListens)
{
    writeIni(QStringLiteral("Server/verifier_enabled"), false);
    ASSERT_TRUE(startServer({kGlobalPort}));
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, kVerifierPort);
    EXPECT_FALSE(probe.waitForConnected(1000));
}

TEST_F(VerifierE2eTest, UsbStickAndSdCard)
{
    // mount succeeds when the device node exists and makes the mount point; umount fails on request.
    ASSERT_TRUE(writeFakeOnPath(QStringLiteral("mount"), "[ -e \"$1\" ] || exit 32\nmkdir -p \"$2\""));
    ASSERT_TRUE(writeFakeOnPath(QStringLiteral("umount"), "[ ! -e \"$ZOVA_ROOT/umount-fails\" ]"));
    ASSERT_TRUE(startWithStation());
    const QString mnt = root.file(QStringLiteral("/mnt"));

    expectExchanges({{"TEST^USB", "NACK^TEST^USB^STATE^FAILED^REASON^NO_DEVICE"}});
    ASSERT_TRUE(root.write(QStringLiteral("/dev/sda1"), ""));
    expectExchanges({{"TEST^USB", "ACK^TEST^USB^STATE^OK"}});
    EXPECT_EQ(QDir(mnt).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList())
        << "test file removed";

    // A stick whose file cannot be written, and that then does not unmount.
    ASSERT_TRUE(root.write(QStringLiteral("/mnt/verifier_testfile/keep"), ""));
    expectExchanges({{"TEST^USB", "NACK^TEST^USB^STATE^FAILED^REASON^IO_ERROR"}});
    ASSERT_TRUE(root.write(QStringLiteral("/umount-fails"), ""));
    expectExchanges({{"TEST^USB", "NACK^TEST^USB^STATE^FAILED^REASON^CANNOT_UNMOUNT"}});
    const QString dev = root.file(QStringLiteral("/dev/sda1"));
    EXPECT_EQ(calls(), QStringList({QStringLiteral("/testbin/mount ") + dev + QLatin1Char(' ') + mnt,
                                    QStringLiteral("/testbin/mount ") + dev + QLatin1Char(' ') + mnt,
                                    QStringLiteral("/testbin/umount ") + mnt,
                                    QStringLiteral("/testbin/mount ") + dev + QLatin1Char(' ') + mnt,
                                    QStringLiteral("/testbin/umount ") + mnt,
                                    QStringLiteral("/testbin/mount ") + dev + QLatin1Char(' ') + mnt,
                                    QStringLiteral("/testbin/umount ") + mnt}));

    // Mounted already: tested in place, neither mounted nor unmounted.
    ASSERT_TRUE(root.write(kMounts, "/dev/mmcblk0p10 /data ext4 rw 0 0\n/dev/sda1 /media/usb vfat rw 0 0\n"));
    ASSERT_TRUE(root.mkdir(QStringLiteral("/media/usb")));
    expectExchanges({
        {"TEST^USB", "ACK^TEST^USB^STATE^OK"},
        {"TEST^SDCARD", "NACK^TEST^SDCARD^STATE^FAILED^REASON^NO_DEVICE"},
    });
    EXPECT_EQ(calls().size(), 7);

    ASSERT_TRUE(root.write(kMounts, "/dev/mmcblk0p1 /media/sd vfat rw 0 0\n"));
    ASSERT_TRUE(root.mkdir(QStringLiteral("/media/sd")));
    expectExchanges({{"TEST^SDCARD", "ACK^TEST^SDCARD^STATE^OK"}});
    ASSERT_TRUE(root.write(QStringLiteral("/media/sd/verifier_testfile/keep"), ""));
    expectExchanges({{"TEST^SDCARD", "NACK^TEST^SDCARD^STATE^FAILED^REASON^IO_ERROR"}});
    EXPECT_EQ(station.pending(), QByteArray());
}

TEST_F(VerifierE2eTest, FactoryResetLevels)
{
    const QString config = QStringLiteral("/var/opt/etc/Pinmill.conf");
    const QString init = QStringLiteral("/etc/init.d/pinmill ");
    const QString restore = QStringLiteral("/var/www/html/resources/sh/restoreFactorySettings.sh ");
    ASSERT_TRUE(startWithStation());

    ASSERT_TRUE(root.write(config, "modules"));
    expectExchanges({{"FFR^LEVEL^1", "ACK^FFR^LEVEL^1"}});
    EXPECT_FALSE(root.exists(config));
    EXPECT_EQ(root.read(kPower), QByteArray("1")) << "modules powered again";
    ASSERT_TRUE(waitForCalls(2));
    EXPECT_EQ(sorted(calls()), sorted({init + QStringLiteral("stop"), init + QStringLiteral("start")}));

    // Level 2: the ACK at once, the result a second later, then the restore script.
    ASSERT_TRUE(root.write(config, "modules"));
    QElapsedTimer sinceRequest;
    sinceRequest.start();
    station.send(w("FFR^LEVEL^2\n"));
    EXPECT_EQ(station.next(w("ACK^FFR^LEVEL^2")), w("ACK^FFR^LEVEL^2"));
    EXPECT_EQ(station.next(w("ACK^FFR^LEVEL^2")), w("ACK^FFR^LEVEL^2"));
    EXPECT_GE(sinceRequest.elapsed(), 1000) << "the second answer waits a second";
    ASSERT_TRUE(waitForCalls(5));
    // The programs are started detached: their notes may come in any order.
    EXPECT_EQ(sorted(calls().mid(2)),
              sorted({init + QStringLiteral("stop"), init + QStringLiteral("start"), restore}));

    // A configuration that cannot be removed: the driver is still restarted, the restore never runs.
    ASSERT_TRUE(root.write(config + QStringLiteral("/busy"), ""));
    station.send(w("FFR^LEVEL^2\n"));
    const QByteArray refused = w("ACK^FFR^LEVEL^2NACK^REASON^FILE_ERROR");
    EXPECT_EQ(station.next(refused), refused);
    ASSERT_TRUE(waitForCalls(7));
    expectExchanges({
        {"FFR^LEVEL^3", "NACK^REASON^WRONG_LEVEL"},
        {"FFR^LEVEL^x", "NACK^FFR^REASON^NAN"},
    });
    EXPECT_EQ(sorted(calls().mid(5)),
              sorted({init + QStringLiteral("stop"), init + QStringLiteral("start")}));
    EXPECT_EQ(station.pending(), QByteArray());
}

TEST_F(VerifierE2eTest, RestartAndShutdownReachTheSystemAfterTheirDelay)
{
    ASSERT_TRUE(writeFake(QStringLiteral("/sbin/reboot"), "exit 0"));
    ASSERT_TRUE(writeFake(QStringLiteral("/sbin/poweroff"), "exit 0"));
    ASSERT_TRUE(startWithStation());

    expectExchanges({
        {"RESTART^now", "NACK^RESTART^REASON^NAN"},
        {"SHUTDOWN^-1", "NACK^SHUTDOWN^REASON^NAN"},
    });
    QElapsedTimer sinceRequest;
    sinceRequest.start();
    expectExchanges({{"RESTART^2", "ACK^RESTART^2"}});
    ASSERT_TRUE(waitForCalls(1));
    EXPECT_GE(sinceRequest.elapsed(), 2000);
    expectExchanges({{"SHUTDOWN^0", "ACK^SHUTDOWN^0"}});
    ASSERT_TRUE(waitForCalls(2));
    EXPECT_EQ(calls(), QStringList({QStringLiteral("/sbin/reboot "), QStringLiteral("/sbin/poweroff ")}))
        << "the refused delays started nothing";
}

TEST_F(VerifierE2eTest, SerialPortTestsOnAPseudoTerminal)
{
    PseudoTerminal line(root.file(QStringLiteral("/dev/ttymxc3")));
    ASSERT_TRUE(line.ready());
    ASSERT_TRUE(startWithStation());

    expectExchanges({{"TEST^UART^3^9600^TRANSMIT^hello", "ACK^TEST^UART^3^9600^TRANSMIT^hello"}});
    EXPECT_EQ(line.read(5), QByteArray("hello"));
    EXPECT_TRUE(line.lineClosed());
    expectExchanges({
        {"TEST^UART^3^14400^TRANSMIT^x", "NACK^TEST^UART^REASON^OUT_OF_RANGE"},
        {"TEST^UART^3^9600^LISTEN", "NACK^TEST^UART^LISTEN^REASON^WRONG_KEYWORD"},
        {"TEST^UART^4^9600^RECEIVE", "NACK^TEST^UART^REASON^FILE_ERROR"},
    });
    EXPECT_TRUE(line.lineClosed());

    expectExchanges({{"TEST^UART^3^9600^RECEIVE", "ACK^TEST^UART^3^9600^RECEIVE"}});
    line.write("abc\n");
    EXPECT_EQ(station.next(w("EVENT^TEST^UART^3^RECEIVED^abc")), w("EVENT^TEST^UART^3^RECEIVED^abc"));

    // The same text a byte at a time: each read brings one byte.
    expectExchanges({{"TEST^UART^3^115200^RECEIVE", "ACK^TEST^UART^3^115200^RECEIVE"}});
    for (const char byte : QByteArray("abc\n")) {
        line.write(QByteArray(1, byte));
        QThread::msleep(100);
    }
    EXPECT_EQ(station.next(w("EVENT^TEST^UART^3^RECEIVED^abc")), w("EVENT^TEST^UART^3^RECEIVED^abc"));

    // Nothing within 5 s: only the ACK; the next command's answer follows it directly.
    expectExchanges({
        {"TEST^UART^3^9600^RECEIVE", "ACK^TEST^UART^3^9600^RECEIVE"},
        {"GET^SERIAL", "ACK^GET^SERIAL^00004711"},
    });
    EXPECT_TRUE(line.lineClosed());
    EXPECT_EQ(station.pending(), QByteArray());
}

TEST_F(VerifierE2eTest, IoCommandsOnTheSimulatedHardware)
{
    ASSERT_TRUE(writeEeprom(QStringLiteral("ZOVA2-M"), QStringLiteral("00004711")));
    ASSERT_TRUE(startWithStation());
    const auto tool = [this](const QString &command) {
        QProcess process;
        process.start(ServerProcess::binary(QStringLiteral("qj_io_sim_ctl")),
                      QStringList{QStringLiteral("--root"), root.path()} + command.split(QLatin1Char(' ')));
        process.waitForFinished(kWaitMs);
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    };

    ASSERT_EQ(tool(QStringLiteral("set di 0 2 1")), QStringLiteral("ok"));
    EXPECT_TRUE(answeredInTime("GETSTATE^DI^ADDR^0^PIN^02", "ACK^GETSTATE^DI^ADDR^0^PIN^02^STATE^1"))
        << "the input reaches the station with the next poll";
    ASSERT_EQ(tool(QStringLiteral("set ai 0 1 -4.56")), QStringLiteral("ok"));
    EXPECT_TRUE(answeredInTime("GETVAL^AI^ADDR^0^PIN^01", "ACK^GETVAL^AI^ADDR^0^PIN^01^VALUE^-0000004.56"))
        << "a negative value keeps its width, the sign first";

    expectExchanges({
        {"SETSTATE^DO^ADDR^0^PIN^03^STATE^1", "ACK^SETSTATE^DO^ADDR^0^PIN^03^STATE^1"},
        {"SETSTATE^DO^ADDR^0^PIN^04^STATE^x", "NACK^SETSTATE^DO^ADDR^0^PIN^04^STATE^x^REASON^OUT_OF_RANGE"},
        {"SETVAL^AO^ADDR^0^PIN^00^VALUE^10.24", "ACK^SETVAL^AO^ADDR^0^PIN^00^VALUE^10.24"},
        {"GETVAL^AO^ADDR^0^PIN^00", "ACK^GETVAL^AO^ADDR^0^PIN^00^VALUE^00000010.24"},
        {"SETHAND^AO^ADDR^0^PIN^01^STATE^1", "ACK^SETHAND^AO^ADDR^0^PIN^01^STATE^1"},
        {"SETCONFIG^AI^ADDR^0^PIN^00^CFG^7", "ACK^SETCONFIG^AI^ADDR^0^PIN^00^CFG^7"},
        {"SETLED^REL^IDX^02^STATE^1", "ACK^SETLED^REL^IDX^2^STATE^1"},
        {"GET^MODULES^AI", "ACK^GET^MODULES^AI^TOTAL^4^ADDR^0^CNT^4"},
        {"GETSHORTED^MBUS", "ACK^GETSHORTED^MBUS^STATE^0"},
        {"CALIBRATE^INIT", "ACK^CALIBRATE^INIT"},
        {"CALIBSTEP^1", "ACK^CALIBSTEP^1"},
        {"CALIBSTEP^256", "NACK^CALIBSTEP^256^REASON^OUT_OF_RANGE"},
        {"CALIBRATE^ABORT", "ACK^CALIBRATE^ABORT"},
    });
    EXPECT_EQ(tool(QStringLiteral("get do 0 3")), QStringLiteral("1"));
    EXPECT_EQ(tool(QStringLiteral("get do 0 4")), QStringLiteral("0"));
    EXPECT_GT(tool(QStringLiteral("get ao 0 0")).toInt(), 32000);
    EXPECT_EQ(tool(QStringLiteral("get sensor 0 0")), QStringLiteral("7"));
    EXPECT_EQ(tool(QStringLiteral("get leds rel")).toInt() & 0x04, 0x04);
    EXPECT_EQ(station.pending(), QByteArray());
}

/*
 * meterhub with the meter simulator on its line (<root>/dev/ttymxc5), started before zova2Server, whose
 * counters controller is then meterhub's one client. A test request goes through the controller's
 * queue; what the line brings during a receive test comes back as an event, to the station that sent
 * the latest command.
 */
TEST_F(VerifierE2eTest, MbusLineTestsThroughMeterhub)
{
    ASSERT_TRUE(writeEeprom(QStringLiteral("ZOVA2-M"), QStringLiteral("00004711")));
    // Every sibling process runs: the supervisor ends the system initialisation, and the counters
    // controller begins to send requests.
    ASSERT_TRUE(writeFakeProgram(QStringLiteral("pidof"), "#!/bin/sh\nexit 0\n"));
    ASSERT_TRUE(root.mkdir(QStringLiteral("/var/run/meterhub")));
    ASSERT_TRUE(root.mkdir(QStringLiteral("/var/opt/log")));
    mhtest::MeterSimulator meters(root.file(QStringLiteral("/dev/ttymxc5")).toStdString(), false,
                                  {"meter primary=5 secondary=12345678-ABC-1-7 telegrams=tecson.hex"});
    ASSERT_TRUE(meters.ready());
    ASSERT_TRUE(root.write(QStringLiteral("/var/opt/etc/counter.conf"),
                           "mbus_server_log_level=INFO mbus_debug_control=1 mbus_server_debug_thread=1\n"
                           "mbus_server_debug_tcp_connection=1 mbus_debug_transceiver=1\n"
                           "bus_0=/dev/ttymxc5\npath_output=/var/run/meterhub\n"));
    ServerProcess meterhub(ServerProcess::binary(QStringLiteral("meterhub")));
    meterhub.setEnv(QStringLiteral("ZOVA_ROOT"), root.path());
    meterhub.setWorkingDirectory(root.path());
    ASSERT_TRUE(meterhub.start());
    ASSERT_TRUE(
        meterhub.waitFor([&] { return meterhub.standardOutput().contains("openTCPListenerSocket"); }));
    ASSERT_TRUE(startWithStation());

    ASSERT_TRUE(waitForStatus("glob^state^")) << "the first clean report ends the system initialisation";
    expectExchanges({
        {"GET^SYSTEMSTATE", "ACK^GET^SYSTEMSTATE^READY"},
        {"TEST^MBUS^2400^RECEIVE", "ACK^TEST^MBUS^2400^RECEIVE"},
    });
    ASSERT_TRUE(meterhub.waitFor(
        [&] { return meterhub.standardOutput().contains("setting timeout for TEST RECEIVE function"); },
        30000));
    Station other;
    ASSERT_TRUE(other.connectTo(kVerifierPort));
    other.send(w("GET^MODEL\n"));
    EXPECT_EQ(other.next(w("ACK^GET^MODEL^ZOVA2-M")), w("ACK^GET^MODEL^ZOVA2-M"));
    meters.command("send 48 69 20 74 68 65 72 65");
    const QByteArray event = w("EVENT^TEST^MBUS^RECEIVED^Hi there");
    EXPECT_EQ(other.next(event), event) << "the event goes to the station of the latest command";

    station.send(w("TEST^MBUS^2400^TRANSMIT^hello\n"));
    EXPECT_EQ(station.next(w("ACK^TEST^MBUS^2400^TRANSMIT^hello")), w("ACK^TEST^MBUS^2400^TRANSMIT^hello"));
    EXPECT_TRUE(meters.printed("skipped pty 68 65 6C 6C 6F", 30000)) << "the text reached the line";
    EXPECT_EQ(other.pending(), QByteArray()) << "meterhub's acknowledgements do not reach a station";
    EXPECT_EQ(station.pending(), QByteArray());
}

} // namespace
