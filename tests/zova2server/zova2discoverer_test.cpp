#include "net/zova2discoverer.h"
#include "net/zova2discoverylistener.h"

#include "testroot.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QHostAddress>
#include <QSignalSpy>
#include <QStringList>
#include <QUdpSocket>
#include <QVector>

#include <memory>
#include <vector>

namespace {

// Separator both between the frame parts and between body fields.
const QString kSep = QStringLiteral("\u00AE");
const char kDestinationVariable[] = "ZOVA_DISCOVERY_DESTINATION";
/* Three seconds of quiet end a search; this leaves room for a slow machine. */
const int kSearchWaitMs = 20000;

// One application object per process, made on the first call; argc and argv are static because
// QCoreApplication needs them valid for its lifetime.
void ensureApplication()
{
    static int argc = 1;
    static char name[] = "zova2_discoverer_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

QByteArray md5Hex(const QString &body)
{
    return QCryptographicHash::hash(body.toUtf8(), QCryptographicHash::Md5).toHex();
}

/* An answer as a device sends it: tag, checksum, body and one NUL. */
QByteArray answer(const char *tag, const QString &body)
{
    // Frame: tag, separator, MD5 hex of the UTF-8 body, separator, body, then a single NUL byte.
    return QByteArray(tag) + kSep.toUtf8() + md5Hex(body) + kSep.toUtf8() + body.toUtf8() + '\0';
}

QByteArray damaged(const char *tag, const QString &body)
{
    QByteArray checksum = md5Hex(body);
    // Swaps the first hex digit for a different one ('a' becomes 'b', anything else 'a'), so the
    // checksum never matches while the layout stays valid.
    checksum[0] = checksum.at(0) == 'a' ? 'b' : 'a';
    return QByteArray(tag) + kSep.toUtf8() + checksum + kSep.toUtf8() + body.toUtf8() + '\0';
}

QString body(const char *name, const char *extra = nullptr)
{
    // Six device fields, seven when extra is given; the name also forms the serial, so "one" gives
    // "2025one".
    QStringList fields = {QStringLiteral("ZOVA2-M 24"),       QStringLiteral("2.3.1"),
                          QStringLiteral("2025%1").arg(name), QStringLiteral("00:1a:2b:3c:4d:5e"),
                          QString::fromLatin1(name),          QStringLiteral("Halle S\u00FCd")};
    if (extra)
        fields << QString::fromLatin1(extra);
    return fields.join(kSep);
}

/* One simulated device: what it sends back, from its own loopback address, for each of the two requests. */
struct DevicePlan
{
    QString address;
    QVector<QByteArray> onDescriptionRequest;
    QVector<QByteArray> onExtendedRequest;
};

/*
 * The discovery port on 127.0.0.1: it records the requests it receives and has every planned device
 * answer them. Devices other than 127.0.0.1 answer from sockets bound to their own loopback address.
 */
class FakeDevices : public QObject
{
public:
    // Each plan gets a sender bound to its address on an ephemeral port; m_senders[i] belongs to
    // m_plans[i], which answerRequests relies on.
    explicit FakeDevices(const std::vector<DevicePlan> &plans) : m_plans(plans)
    {
        // Port 0 takes a free port, read back by port() and handed to the discoverer.
        EXPECT_TRUE(m_port.bind(QHostAddress(QHostAddress::LocalHost), 0));
        for (const DevicePlan &plan : m_plans) {
            auto socket = std::make_unique<QUdpSocket>();
            EXPECT_TRUE(socket->bind(QHostAddress(plan.address), 0)) << plan.address.toStdString();
            m_senders.push_back(std::move(socket));
        }
        connect(&m_port, &QUdpSocket::readyRead, this, &FakeDevices::answerRequests);
    }

    quint16 port() const { return m_port.localPort(); }

    QVector<QByteArray> requests;

private:
    // Reads every pending datagram; "ZOVA2?" gets each device's description answers, any other
    // request the extended ones, sent back to the requesting address and port.
    void answerRequests()
    {
        while (m_port.hasPendingDatagrams()) {
            // Buffer sized to the pending datagram so the request compares byte for byte.
            QByteArray request(static_cast<int>(m_port.pendingDatagramSize()), '\0');
            QHostAddress sender;
            quint16 senderPort = 0;
            m_port.readDatagram(request.data(), request.size(), &sender, &senderPort);
            requests.append(request);
            for (size_t i = 0; i < m_plans.size(); ++i) {
                const DevicePlan &plan = m_plans[i];
                const auto &answers =
                    request == "ZOVA2?" ? plan.onDescriptionRequest : plan.onExtendedRequest;
                for (const QByteArray &datagram : answers)
                    m_senders[i]->writeDatagram(datagram, sender, senderPort);
            }
        }
    }

    QUdpSocket m_port;
    std::vector<DevicePlan> m_plans;
    std::vector<std::unique_ptr<QUdpSocket>> m_senders;
};

class DiscovererTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensureApplication();
        qputenv(kDestinationVariable, "127.0.0.1");
    }

    void TearDown() override { qunsetenv(kDestinationVariable); }

    /* Runs one search against port and returns its reports in order: "ip|body" per device, then "end". */
    static QStringList search(quint16 port)
    {
        ZOVA2Discoverer discoverer(port);
        QStringList events;
        QObject::connect(
            &discoverer, &ZOVA2Discoverer::sigNewDiscoveredDevice,
            [&](const QString &info, const QString &ip) { events << ip + QLatin1Char('|') + info; });
        QObject::connect(&discoverer, &ZOVA2Discoverer::sigDiscoveryFinished,
                         [&] { events << QStringLiteral("end"); });
        // wait() spins the event loop, which is also what lets FakeDevices in this thread read
        // requests and send answers.
        QSignalSpy finished(&discoverer, &ZOVA2Discoverer::sigDiscoveryFinished);
        discoverer.start();
        EXPECT_TRUE(finished.wait(kSearchWaitMs));
        return events;
    }
};

TEST_F(DiscovererTest, ReportsOneCheckedAnswerPerAddressInTextOrder)
{
    // Per device: 1 answers both; 2 only the extended request plus a stray description answer; 3
    // twice; 4 damaged; 5 malformed or wrongly tagged; 6 good description but damaged extended; 10
    // description only.
    const std::vector<DevicePlan> plans = {
        {QStringLiteral("127.0.0.1"),
         {answer("ZOVA2DA", body("one"))},
         {answer("ZOVA2DB", body("one", "3"))}},
        {QStringLiteral("127.0.0.2"),
         {},
         {answer("ZOVA2DB", body("two", "1")), answer("ZOVA2DA", body("late"))}},
        {QStringLiteral("127.0.0.3"),
         {answer("ZOVA2DA", body("first")), answer("ZOVA2DA", body("second"))},
         {}},
        {QStringLiteral("127.0.0.4"),
         {damaged("ZOVA2DA", body("damaged"))},
         {damaged("ZOVA2DB", body("x", "0"))}},
        {QStringLiteral("127.0.0.5"),
         {"ZOVA2?", "ZOVA2DA", answer("ZOVA2DC", body("tag")), answer("zova2da", body("case"))},
         {}},
        {QStringLiteral("127.0.0.6"),
         {answer("ZOVA2DA", body("kept"))},
         {damaged("ZOVA2DB", body("kept", "2"))}},
        {QStringLiteral("127.0.0.10"), {answer("ZOVA2DA", body("ten"))}, {}},
    };
    FakeDevices devices(plans);

    const QStringList events = search(devices.port());

    // Exactly one request of each kind, description first.
    EXPECT_EQ(devices.requests, (QVector<QByteArray>{"ZOVA2?", "ZOVA2!"}));
    const QStringList expected = {
        QStringLiteral("127.0.0.1|") + body("one", "3"), QStringLiteral("127.0.0.10|") + body("ten"),
        QStringLiteral("127.0.0.2|") + body("two", "1"), QStringLiteral("127.0.0.3|") + body("first"),
        QStringLiteral("127.0.0.6|") + body("kept"),     QStringLiteral("end"),
    };
    EXPECT_EQ(events, expected);
}

TEST_F(DiscovererTest, SearchWithoutAnswersStillEnds)
{
    FakeDevices devices({});
    EXPECT_EQ(search(devices.port()), QStringList{QStringLiteral("end")});
    // Both requests still go out when nobody answers.
    EXPECT_EQ(devices.requests.size(), 2);
}

/* The discoverer against a real listener: the extended answer of that device is what gets reported. */
TEST_F(DiscovererTest, FindsARealListenerWithItsExtendedAnswer)
{
    TestRoot root;
    // Fixture files give the listener its version, MAC, hostname and a pidof stub that exits 1,
    // whose directory goes first on PATH.
    root.write(QStringLiteral("/var/etc/info/zova2_swversion.info"), "7.0.1\n");
    root.write(QStringLiteral("/var/www/html/resources/sh/get_mac_addr.sh"),
               "#!/bin/sh\necho 02:00:00:00:00:01\n", true);
    root.write(QStringLiteral("/etc/hostname"), "peer\n");
    root.write(QStringLiteral("/testbin/pidof"), "#!/bin/sh\nexit 1\n", true);
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", root.file(QStringLiteral("/testbin")).toLocal8Bit() + ":" + oldPath);

    ZOVA2DiscoveryListener listener;
    listener.configure(0, nullptr);
    listener.setDeviceInfo(QStringLiteral("ZOVA2-M 24"), QStringLiteral("20259999"));
    ASSERT_TRUE(listener.bind());
    // The listener's own UDP socket supplies the port to search.
    const QStringList events = search(listener.findChild<QUdpSocket *>()->localPort());
    qputenv("PATH", oldPath);

    // Fields come from setDeviceInfo and the fixture files, in the order the listener sends them.
    const QString expectedBody =
        QStringList{QStringLiteral("ZOVA2-M 24"), QStringLiteral("7.0.1"),
                    QStringLiteral("20259999"),   QStringLiteral("02:00:00:00:00:01"),
                    QStringLiteral("peer"),       QStringLiteral("ERROR"),
                    QStringLiteral("0")}
            .join(kSep);
    EXPECT_EQ(events, (QStringList{QStringLiteral("127.0.0.1|") + expectedBody, QStringLiteral("end")}));
}

} // namespace
