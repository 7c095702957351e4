/*
 * Tests the UDP discovery listener, which answers the exact texts "ZOVA2?" and "ZOVA2!" with a
 * checksummed device description, and tests its getters for software version, MAC address, host
 * name, Node-RED state and location. SetUp builds a device tree under a TestRoot: a version file,
 * a MAC script, a host name, a SQLite settings table with a location row, a node-red executable,
 * and a scripted pidof placed first in PATH. Tests that send datagrams call startListener first,
 * because it binds the listener and records the port that ask sends to. checkedFields checks the
 * frame and md5 of every answer before a test compares its fields.
 */
#include "core/localconfig.h"
#include "core/logengineregistry.h"
#include "core/logentry.h"
#include "core/zova2_db_zovamx.h"
#include "net/zova2discoverylistener.h"

#include "testroot.h"

#include "capturinglogengine.h"
#include "sqlitefixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QHostAddress>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>
#include <QTest>
#include <QUdpSocket>
#include <QVector>

namespace {

// Separator between answer fields. U+00AE takes two bytes in UTF-8, so answers are decoded as
// UTF-8 before they are split.
const QString kSep = QStringLiteral("\u00AE");
const QString kDbPath = QStringLiteral("/var/www/html/resources/data/zovamx");
const QString kVersionFile = QStringLiteral("/var/etc/info/zova2_swversion.info");
const QString kMacScript = QStringLiteral("/var/www/html/resources/sh/get_mac_addr.sh");
const QString kNodeRed = QStringLiteral("/usr/bin/node-red");
const QString kFakeBin = QStringLiteral("/testbin");
// Upper bound in milliseconds for waiting on a datagram. receive gives up after this and returns
// an empty array.
const int kWaitMs = 10000;

// QCoreApplication keeps references to argc and argv, so all three are static. The function-local
// static app is built on the first call, and every later test reuses it.
void ensureApplication()
{
    static int argc = 1;
    static char name[] = "zova2_discoverylistener_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

// The script exits 9 unless its first argument is eth0, so asking for the wrong interface shows up
// as a failing script. printf expands escapes, so the "\\n" in a C++ literal reaches it as
// backslash-n and prints a newline. The script then exits with exitCode.
QByteArray macScript(const QByteArray &output, int exitCode)
{
    return "#!/bin/sh\n[ \"$1\" = eth0 ] || exit 9\nprintf '" + output + "'\nexit " +
           QByteArray::number(exitCode) + "\n";
}

// The running variant prints a pid only when asked about node-red, and exits 0 because echo
// succeeds. The other variant prints nothing and exits 1, which is what pidof does when no process
// matches.
QByteArray pidofScript(bool running)
{
    return running ? QByteArray("#!/bin/sh\n[ \"$1\" = node-red ] && echo 4711\n")
                   : QByteArray("#!/bin/sh\nexit 1\n");
}

/*
 * A device root with a version file, MAC script, host name, settings database and a fake pidof
 * first in PATH; the listener is bound to a free port and asked only over loopback.
 */
class DiscoveryListenerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensureApplication();
        // PATH is saved so TearDown can restore it. The test bin folder goes in front so the
        // listener finds the scripted pidof before any system one.
        m_oldPath = qgetenv("PATH");
        qputenv("PATH", root.file(kFakeBin).toLocal8Bit() + ":" + m_oldPath);
        LocalConfig::load(root.file(QStringLiteral("/var/opt/etc/zova2server.ini")));
        // The folder of kDbPath is made before the schema runs, so the SQLite file has a folder to
        // be created in.
        root.mkdir(QStringLiteral("/var/www/html/resources/data"));
        execSql(settingsSchema());
        // The location holds a non-ASCII ü, which checks that it survives UTF-8 encoding in both
        // the answer and the md5 body.
        execSql(QStringLiteral("INSERT INTO settings (key, value) VALUES ('location', 'Halle 3 S\u00FCd')"));
        // The trailing empty line must be skipped. The expected version is the last non-empty
        // line, 2.3.1.
        root.write(kVersionFile, "1.0.4\n2.3.1\n\n");
        // The MAC is printed in upper case. The description test expects it lower-cased:
        // 00:1a:2b:3c:4d:5e.
        root.write(kMacScript, macScript("00:1A:2B:3C:4D:5E\\n", 0), true);
        root.write(QStringLiteral("/etc/hostname"), "zova-hall3\n");
        root.write(kNodeRed, "#!/bin/sh\n", true);
        root.write(kFakeBin + QStringLiteral("/pidof"), pidofScript(true), true);
    }

    void TearDown() override { qputenv("PATH", m_oldPath); }

    void execSql(const QString &sql)
    {
        // The leading :: calls the free execSql from the SQLite fixture, not this member. An
        // ASSERT inside a void helper only leaves the helper, so the calling test keeps running
        // after a failed statement.
        ASSERT_TRUE(::execSql(root.file(kDbPath), {sql})) << sql.toStdString();
    }

    /* Configures, fills and binds the listener on a free port. */
    void startListener()
    {
        // Port 0 lets the system pick a free port. The real port is then read from the QUdpSocket
        // that the listener holds as a child.
        listener.configure(0, &settings);
        // These values become the first and third description fields in every answer.
        listener.setDeviceInfo(QStringLiteral("ZOVA2-M 24"), QStringLiteral("20251234"));
        ASSERT_TRUE(listener.bind());
        const QUdpSocket *socket = listener.findChild<QUdpSocket *>();
        ASSERT_NE(socket, nullptr);
        // The port is read after bind. A value of 0 here means the socket took no port.
        port = socket->localPort();
        ASSERT_NE(port, 0);
    }

    static void bindClient(QUdpSocket &client)
    {
        // The client binds to loopback on any free port, so the listener's reply has an address to
        // come back to.
        ASSERT_TRUE(client.bind(QHostAddress(QHostAddress::LocalHost), 0));
    }

    void send(QUdpSocket &client, const QByteArray &request)
    {
        // writeDatagram returns the number of bytes sent. A short result or -1 fails the test
        // here, before anything waits for an answer.
        ASSERT_EQ(client.writeDatagram(request, QHostAddress::LocalHost, port), request.size());
    }

    /* The next datagram for client; empty when none arrives in time. */
    static QByteArray receive(QUdpSocket &client)
    {
        // qWaitFor runs the event loop while it waits. The listener's socket lives in this same
        // thread, so this is where it reads the request and replies.
        if (!QTest::qWaitFor([&] { return client.hasPendingDatagrams(); }, kWaitMs))
            return QByteArray();
        // The buffer is sized to the pending datagram, so the whole answer is read, including its
        // trailing NUL.
        QByteArray datagram(static_cast<int>(client.pendingDatagramSize()), '\0');
        client.readDatagram(datagram.data(), datagram.size());
        return datagram;
    }

    // Each ask uses a new socket, so an answer that arrives late for an earlier request cannot be
    // taken for this one.
    QByteArray ask(const QByteArray &request)
    {
        QUdpSocket client;
        bindClient(client);
        send(client, request);
        return receive(client);
    }

    TestRoot root;
    ZOVA2_DB_ZOVAMX settings;
    ZOVA2DiscoveryListener listener;
    quint16 port = 0;

private:
    QByteArray m_oldPath;
};

/* Splits an answer after checking its frame: one NUL at the very end and an md5 that matches the body. */
QStringList checkedFields(const QByteArray &answer)
{
    EXPECT_TRUE(answer.endsWith('\0'));
    // indexOf finds the first NUL. If that is at size - 1, no NUL appears anywhere before the
    // terminator.
    EXPECT_EQ(answer.indexOf('\0'), answer.size() - 1);
    const QString text = QString::fromUtf8(answer.left(answer.size() - 1));
    const QStringList fields = text.split(kSep);
    // With fewer than three fields there is no body to hash. The caller's size assertion reports
    // the bad answer instead.
    if (fields.size() < 3)
        return fields;
    // The body is everything after the tag and md5, joined again with the separator. For example,
    // "ZOVA2DA®<md5>®ZOVA2-M 24®2.3.1®…" hashes "ZOVA2-M 24®2.3.1®…" as UTF-8. toHex writes
    // lowercase hex, so field 1 must be lowercase too.
    const QString body = fields.mid(2).join(kSep);
    EXPECT_EQ(fields.at(1),
              QString::fromLatin1(QCryptographicHash::hash(body.toUtf8(), QCryptographicHash::Md5).toHex()));
    return fields;
}

TEST_F(DiscoveryListenerTest, AnswersBothRequestsWithChecksummedDescription)
{
    startListener();
    const QStringList description = {QStringLiteral("ZOVA2-M 24"), QStringLiteral("2.3.1"),
                                     QStringLiteral("20251234"),   QStringLiteral("00:1a:2b:3c:4d:5e"),
                                     QStringLiteral("zova-hall3"), QStringLiteral("Halle 3 S\u00FCd")};

    // A "ZOVA2?" answer has 8 fields: the tag, the md5 and six description fields. The "ZOVA2!"
    // answer below adds a ninth field, the Node-RED state, which is 3 because SetUp both installs
    // node-red and reports it running.
    const QStringList da = checkedFields(ask("ZOVA2?"));
    ASSERT_EQ(da.size(), 8);
    EXPECT_EQ(da.at(0), QStringLiteral("ZOVA2DA"));
    EXPECT_EQ(da.mid(2), description);

    const QStringList db = checkedFields(ask("ZOVA2!"));
    ASSERT_EQ(db.size(), 9);
    EXPECT_EQ(db.at(0), QStringLiteral("ZOVA2DB"));
    EXPECT_EQ(db.mid(2, 6), description);
    EXPECT_EQ(db.at(8), QStringLiteral("3"));

    // The length 11 is given explicitly because a plain literal would end at the NUL. The answer
    // shows that the bytes after the first NUL are ignored.
    const QStringList afterNul = checkedFields(ask(QByteArray("ZOVA2?\0tail", 11)));
    ASSERT_EQ(afterNul.size(), 8);
    EXPECT_EQ(afterNul.at(0), QStringLiteral("ZOVA2DA"));
}

// The listener is bound before the device changes, so a correct answer shows that host name,
// location and Node-RED state are read again for each request. Node-RED is removed but still
// reported running, so the state is 2.
TEST_F(DiscoveryListenerTest, FieldsReadForEachAnswerFollowTheDevice)
{
    startListener();
    root.write(QStringLiteral("/etc/hostname"), "renamed\n");
    execSql(QStringLiteral("UPDATE settings SET value = 'Keller' WHERE key = 'location'"));
    QFile::remove(root.file(kNodeRed));

    const QStringList db = checkedFields(ask("ZOVA2!"));
    ASSERT_EQ(db.size(), 9);
    EXPECT_EQ(db.at(6), QStringLiteral("renamed"));
    EXPECT_EQ(db.at(7), QStringLiteral("Keller"));
    EXPECT_EQ(db.at(8), QStringLiteral("2"));
}

/*
 * Each text goes from a silent client, then "ZOVA2?" from a second client. The listener handles its
 * datagrams in order and loopback delivers at once, so when the second client has its answer, an answer
 * to the first would already be waiting.
 */
TEST_F(DiscoveryListenerTest, OtherTextsGetNoAnswer)
{
    startListener();
    // Each case differs from an accepted request in one way: letter case, extra bytes after it, a
    // leading space or NUL, a truncated text, an empty datagram, or text shaped like an answer.
    const QByteArray cases[] = {"zova2?",
                                "zova2!",
                                "ZOVA2?x",
                                "ZOVA2?\n",
                                "ZOVA2!!",
                                " ZOVA2?",
                                "ZOVA2",
                                "ZOVA2DA",
                                "",
                                "ZOVA2DA\xC2\xAEx\xC2\xAE",
                                QByteArray("\0ZOVA2?", 7)};
    for (const QByteArray &text : cases) {
        SCOPED_TRACE(text.toStdString());
        QUdpSocket silent;
        bindClient(silent);
        send(silent, text);
        // A non-empty answer on the second client shows that the listener has already handled the
        // silent client's datagram.
        ASSERT_FALSE(ask("ZOVA2?").isEmpty());
        EXPECT_FALSE(silent.hasPendingDatagrams());
    }
}

// The getters are called without startListener, and the file is rewritten before each call, so the
// file is read on every call. The NUL case is 9 bytes: "5.1\n\0" is 5 and "9.9\n" is 4. Lines that
// hold only spaces count as empty, which is why the blank file gives ERROR.
TEST_F(DiscoveryListenerTest, SoftwareVersionIsTheLastNonEmptyLine)
{
    struct Case
    {
        const char *name;
        QByteArray content;
        bool present;
        const char *expected;
    };
    const Case cases[] = {
        {"lines and trailing empty line", "1.0.4\n2.3.1\n\n", true, "2.3.1"},
        {"single line without end", "4.0.0", true, "4.0.0"},
        {"blank lines between", "\n\n1.2\n\n\n3.4\n", true, "3.4"},
        {"text after NUL ignored",
         QByteArray("5.1\n\0"
                    "9.9\n",
                    9),
         true, "5.1"},
        {"blank file", " \n\n \n", true, "ERROR"},
        {"empty file", "", true, "ERROR"},
        {"missing file", "", false, "ERROR"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(root.file(kVersionFile));
        if (c.present)
            root.write(kVersionFile, c.content);
        EXPECT_EQ(listener.getSwVersion(), QString::fromLatin1(c.expected));
    }
}

// The output is trimmed and lower-cased. Text that is no address gives ERROR, and so does a
// non-zero exit code even when the output is a valid address.
TEST_F(DiscoveryListenerTest, MacAddressComesFromTheScriptForEth0)
{
    struct Case
    {
        const char *name;
        QByteArray output;
        int exitCode;
        bool present;
        const char *expected;
    };
    const Case cases[] = {
        {"upper case with line end", "00:1A:2B:3C:4D:5E\\n", 0, true, "00:1a:2b:3c:4d:5e"},
        {"dashes and blanks", "  AA-BB-CC-DD-EE-0F \\n", 0, true, "aa-bb-cc-dd-ee-0f"},
        {"no address", "none\\n", 0, true, "ERROR"},
        {"script fails", "00:1a:2b:3c:4d:5e\\n", 1, true, "ERROR"},
        {"script missing", "", 0, false, "ERROR"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(root.file(kMacScript));
        if (c.present)
            root.write(kMacScript, macScript(c.output, c.exitCode), true);
        EXPECT_EQ(listener.getMacAddr(), QString::fromLatin1(c.expected));
    }
}

// Unlike the other getters, an empty or missing host name file gives an empty string, not ERROR.
TEST_F(DiscoveryListenerTest, HostNameIsTheLastLineOfEtcHostname)
{
    struct Case
    {
        const char *name;
        QByteArray content;
        bool present;
        const char *expected;
    };
    const Case cases[] = {
        {"one line", "zova-hall3\n", true, "zova-hall3"},
        {"empty lines around", "\n\nfirst\nsecond\n\n", true, "second"},
        {"empty file", "", true, ""},
        {"missing file", "", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(root.file(QStringLiteral("/etc/hostname")));
        if (c.present)
            root.write(QStringLiteral("/etc/hostname"), c.content);
        EXPECT_EQ(listener.getHostname(), QString::fromLatin1(c.expected));
    }
}

TEST_F(DiscoveryListenerTest, NodeRedStateFollowsInstallationAndProcess)
{
    struct Case
    {
        bool installed;
        bool running;
        const char *expected;
    };
    // The expected state is installed + 2 × running. Not installed and not running gives 0,
    // installed only gives 1, running only gives 2, and both give 3.
    const Case cases[] = {{false, false, "0"}, {true, false, "1"}, {false, true, "2"}, {true, true, "3"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        QFile::remove(root.file(kNodeRed));
        if (c.installed)
            root.write(kNodeRed, "#!/bin/sh\n", true);
        root.write(kFakeBin + QStringLiteral("/pidof"), pidofScript(c.running), true);
        EXPECT_EQ(listener.getNodeRedState(), QString::fromLatin1(c.expected));
    }
}

TEST_F(DiscoveryListenerTest, NodeRedFolderIsNotAnInstallation)
{
    QFile::remove(root.file(kNodeRed));
    // A directory at the node-red path does not count as installed. Together with pidof failing,
    // the state is 0.
    root.mkdir(kNodeRed);
    root.write(kFakeBin + QStringLiteral("/pidof"), pidofScript(false), true);
    EXPECT_EQ(listener.getNodeRedState(), QStringLiteral("0"));
}

TEST_F(DiscoveryListenerTest, LocationIsErrorWhenItCannotBeRead)
{
    // Before configure there is no settings database, so the location reads as ERROR. It is ERROR
    // again once the row is gone.
    EXPECT_EQ(listener.getLocation(), QStringLiteral("ERROR"));
    listener.configure(0, &settings);
    EXPECT_EQ(listener.getLocation(), QStringLiteral("Halle 3 S\u00FCd"));
    execSql(QStringLiteral("DELETE FROM settings WHERE key = 'location'"));
    EXPECT_EQ(listener.getLocation(), QStringLiteral("ERROR"));
}

TEST_F(DiscoveryListenerTest, BindFailureIsLogged)
{
    CapturingLogEngine engine;
    ASSERT_TRUE(LogEngineRegistry::registerEngine(&engine));
    QUdpSocket holder;
    // DontShareAddress holds the port exclusively, so the listener's bind to the same port fails.
    ASSERT_TRUE(holder.bind(QHostAddress::Any, 0, QUdpSocket::DontShareAddress));
    listener.configure(holder.localPort(), &settings);
    EXPECT_FALSE(listener.bind());
    // The registry is torn down while the stack engine is still alive. The entries it captured
    // stay readable afterwards.
    LogEngineRegistry::destroy();
    ASSERT_EQ(engine.entries().size(), 1);
    EXPECT_EQ(engine.entries().first().category, LogEntry::Error);
    EXPECT_TRUE(
        engine.entries().first().message.startsWith(QStringLiteral("ZOVA2DiscoveryListener::bind : ")));
}

} // namespace
