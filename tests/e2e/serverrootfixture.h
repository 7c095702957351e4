#ifndef SERVERROOTFIXTURE_H
#define SERVERROOTFIXTURE_H

#include "serverprocess.h"
#include "sqlitefixture.h"
#include "testroot.h"
#include "waituntil.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QHostAddress>
#include <QSettings>
#include <QString>
#include <QTcpServer>
#include <QVariant>

#include <initializer_list>

/*
 * zova2Server as a process in a temporary device root, for the end-to-end tests of its front ends.
 * The root holds the data template and /bin/cp, and what a test writes before the start: ini settings, the
 * EEPROM file, device files and fake programs in /testbin, which comes first in the program's PATH (a pidof
 * there finds no process until a test writes its own). The
 * device search of the program is pointed at loopback unless a test names another loopback address, so that
 * no test ever broadcasts on the machine's network.
 */
class ServerRootFixture : public ::testing::Test
{
protected:
    static constexpr int kWaitMs = 20000;

    ServerRootFixture()
    {
        server.setEnv(QStringLiteral("ZOVA_ROOT"), root.path());
        server.setEnv(QStringLiteral("PATH"),
                      root.file(kFakeBin) + QLatin1Char(':') + QString::fromLocal8Bit(qgetenv("PATH")));
        server.setEnv(QStringLiteral("ZOVA_DISCOVERY_DESTINATION"), QStringLiteral("127.0.0.1"));
        server.setWorkingDirectory(root.path());
        root.mkdir(kFakeBin);
        // The supervisor looks up the device's sibling processes: none runs unless a test says so.
        root.write(kFakeBin + QStringLiteral("/pidof"), "#!/bin/sh\nexit 1\n", true);
        layOutDataTemplate();
    }

    /* Sets key ("Group/name") in the program's ini file before it starts. */
    void writeIni(const QString &key, const QVariant &value)
    {
        QSettings ini(root.file(QStringLiteral("/var/opt/etc/zova2server.ini")), QSettings::IniFormat);
        ini.setValue(key, value);
    }

    bool writeEeprom(const QString &model, const QString &serial)
    {
        return root.write(kEeprom, QStringLiteral("{\"mac\":\"%1\",\"model\":\"%2\",\"serial\":\"%3\"}\n")
                                       .arg(QString::fromLatin1(kEepromMac), model, serial)
                                       .toUtf8());
    }

    /* A program of /testbin, found by bare name before the system's own. */
    bool writeFakeProgram(const QString &name, const QByteArray &script)
    {
        return root.write(kFakeBin + QLatin1Char('/') + name, script, true);
    }

    /*
     * Starts the program and waits until its start-up has run to the end (the identity files are
     * its last step before the event loop) and the given front-end ports accept connections.
     */
    ::testing::AssertionResult startServer(std::initializer_list<quint16> ports = {})
    {
        for (quint16 port : ports) {
            if (!waitUntilFree(port))
                return ::testing::AssertionFailure() << "port " << port << " stays taken";
        }
        if (!server.start())
            return ::testing::AssertionFailure() << "zova2Server did not start";
        if (!server.waitFor([this] { return root.read(kMacInfo) == kEepromMac; }, kWaitMs))
            return ::testing::AssertionFailure()
                   << "start-up did not finish: " << server.standardError().toStdString();
        for (quint16 port : ports) {
            if (!server.waitForPort(port, kWaitMs))
                return ::testing::AssertionFailure() << "port " << port << " does not accept connections";
        }
        return ::testing::AssertionSuccess();
    }

    /*
     * A child that the program of a test before started just before it was stopped holds the
     * program's listening sockets until it has started its own program, which can take a while on a
     * busy machine (closing the last reference to that test's deleted files): the next program
     * could not listen on them.
     */
    static bool waitUntilFree(quint16 port)
    {
        return waitUntil(
            [port] {
                QTcpServer probe;
                return probe.listen(QHostAddress::LocalHost, port);
            },
            kWaitMs);
    }

    TestRoot root;
    ServerProcess server{ServerProcess::binary(QStringLiteral("zova2Server"))};

private:
    /* The data template and the copy program the storage worker makes its first partition with. */
    void layOutDataTemplate()
    {
        const QString templatePath = QStringLiteral("/var/www/html/resources/data-templates/data");
        root.mkdir(QStringLiteral("/var/www/html/resources/data-templates"));
        root.mkdir(QStringLiteral("/var/www/html/resources/data"));
        ASSERT_TRUE(execSql(root.file(templatePath), dataTemplateSchema()));
        ASSERT_TRUE(root.write(QStringLiteral("/bin/cp"), "#!/bin/sh\nexec cp \"$@\"\n", true));
    }

    static constexpr char kEepromMac[] = "00:1a:2b:3c:4d:5e";
    const QString kFakeBin = QStringLiteral("/testbin");
    const QString kEeprom = QStringLiteral("/sys/bus/i2c/devices/i2c-0/i2c-dev/i2c-0/device/0-0050/eeprom");
    const QString kMacInfo = QStringLiteral("/var/etc/info/zova2_mac.info");
};

#endif // SERVERROOTFIXTURE_H
