/*
 * The operations behind the production-test commands: storage tests, the I/O driver's reset and
 * restart, the factory reset and the system facts (versions, host name, hardware clock, MAC
 * address). Each runs in the server's thread and starts at most a few programs one after another.
 * Device paths, also those handed to a program as arguments, go through devicePath().
 */

#include "zova2verifierthread.h"
#include "zova2verifierthread_p.h"

#include "zova2powermodules.h"

#include "core/devicepath.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace {
const QString kMounts = QStringLiteral("/proc/mounts");
const QString kSdCardPartition = QStringLiteral("/dev/mmcblk0p1");
const QString kUsbPartition = QStringLiteral("/dev/sda1");
const QString kUsbMountPoint = QStringLiteral("/mnt");
const QString kTestFileName = QStringLiteral("verifier_testfile");
const QString kPinmillScript = QStringLiteral("/etc/init.d/pinmill");
const QString kPinmillConfig = QStringLiteral("/var/opt/etc/Pinmill.conf");
const QString kRestoreScript = QStringLiteral("/var/www/html/resources/sh/restoreFactorySettings.sh");
const QString kSwVersionFile = QStringLiteral("/var/etc/info/zova2_swversion.info");
const QString kBuildNumberFile = QStringLiteral("/var/etc/info/zova2_buildnumber.info");
const QString kHostnameFile = QStringLiteral("/etc/hostname");
const QString kHostnameScript = QStringLiteral("/var/www/html/resources/sh/set_hostname.sh");
const QString kMacScript = QStringLiteral("/var/www/html/resources/sh/get_mac_addr.sh");
// Answer words of the storage tests and readers: OK on success, ERROR for an unreadable file or a
// failed program, IO_ERROR for a failed file test, NO_DEVICE when a partition is neither mounted
// nor mountable.
const QString kOk = QStringLiteral("OK");
const QString kError = QStringLiteral("ERROR");
const QString kIoError = QStringLiteral("IO_ERROR");
const QString kNoDevice = QStringLiteral("NO_DEVICE");
constexpr int kTestFileSize = 2000;
// The driver's stop runs on while its configuration goes; the modules stay off this long.
constexpr unsigned long kResetPauseMs = 50;

// The MD5 digest as 32 lowercase hex characters, so written and read-back data can be compared as
// text.
QString md5Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

/* The whole file, or nothing when it does not exist or does not open. */
bool readWholeFile(const QString &path, QByteArray *content)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return false;
    *content = file.readAll();
    return true;
}
} // namespace

// Each byte takes the low 8 bits of one draw from the system generator, so each file test writes
// fresh content; a count of 0 gives an empty array.
QByteArray ZOVA2VerifierThread::createRandomData(int count)
{
    QByteArray data(count, '\0');
    for (char &byte : data)
        byte = char(QRandomGenerator::system()->generate() & 0xFFu);
    return data;
}

// Empty both when the mount table cannot be read and when no line names the device; the callers
// then treat the partition as not mounted.
QString ZOVA2VerifierThread::getMountPoint(const QString &device)
{
    QByteArray table;
    if (!readWholeFile(devicePath(kMounts), &table))
        return QString();
    return VerifierFields::mountPointIn(table, device);
}

/* The file is removed at the end whatever happened before; only a content mismatch is logged. */
int ZOVA2VerifierThread::testFileSystem(const QString &directory)
{
    if (!QDir(directory).exists())
        return 1;
    const QByteArray data = createRandomData(kTestFileSize);
    const QString expected = md5Hex(data);
    logDebug(QStringLiteral("MD5-OUT: %1").arg(expected));
    const QString path = directory + QLatin1Char('/') + kTestFileName;
    if (QFile::exists(path))
        QFile::remove(path);
    // The code stays 2 unless the file opened for writing; the read step below can still replace
    // it with 3 or 4.
    int code = 2;
    QFile out(path);
    if (out.open(QIODevice::WriteOnly)) {
        out.write(data);
        out.close();
        code = 0;
    }
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        code = 3;
    } else {
        const QString actual = md5Hex(in.readAll());
        in.close();
        if (actual != expected) {
            logError(QStringLiteral("ZOVA2VerifierThread::testFileSystem : MD5 mismatch!"));
            code = 4;
        }
    }
    QFile::remove(path);
    return code;
}

QString ZOVA2VerifierThread::testSdCard()
{
    const QString mountPoint = getMountPoint(kSdCardPartition);
    if (mountPoint.isEmpty())
        return kNoDevice;
    return testFileSystem(devicePath(mountPoint)) > 0 ? kIoError : kOk;
}

QString ZOVA2VerifierThread::testUsb()
{
    const QString mountPoint = getMountPoint(kUsbPartition);
    // An already mounted USB partition is tested in place and left mounted.
    if (!mountPoint.isEmpty())
        return testFileSystem(devicePath(mountPoint)) > 0 ? kIoError : kOk;
    const QString target = devicePath(kUsbMountPoint);
    if (!QDir(target).exists())
        QDir().mkpath(target);
    // A failed mount is answered NO_DEVICE, the same as a missing stick.
    if (!runProgram(QStringLiteral("mount"), {devicePath(kUsbPartition), target}))
        return kNoDevice;
    QString result = testFileSystem(target) > 0 ? kIoError : kOk;
    // An unmount failure replaces even an OK result, so the answer tells that the stick is still
    // mounted.
    if (!runProgram(QStringLiteral("umount"), {target}))
        result = QStringLiteral("CANNOT_UNMOUNT");
    return result;
}

bool ZOVA2VerifierThread::resetPinmill()
{
    startDetached(devicePath(kPinmillScript), {QStringLiteral("stop")});
    QThread::msleep(kResetPauseMs);
    const QString config = devicePath(kPinmillConfig);
    // True when the configuration file was absent or was removed; a file that exists but cannot be
    // removed makes the reset report failure, yet the power cycle and the driver start below still
    // run.
    const bool ok = !QFileInfo::exists(config) || QFile::remove(config);
    ZOVA2PowerModules *power = powerModules();
    // Power goes 0 then 1 around the second pause, so the modules come up again before the driver
    // is started.
    power->setPower(0);
    QThread::msleep(kResetPauseMs);
    power->setPower(1);
    startDetached(devicePath(kPinmillScript), {QStringLiteral("start")});
    return ok;
}

QString ZOVA2VerifierThread::performFactoryReset(int level)
{
    // commandFactoryReset passes 0 for any level it cannot use, and 0 is refused here like every
    // level outside 1 and 2.
    if (level != 1 && level != 2)
        return QStringLiteral("NACK®REASON®WRONG_LEVEL");
    if (!resetPinmill())
        return QStringLiteral("NACK®REASON®FILE_ERROR");
    if (level == 2)
        startDetached(devicePath(kRestoreScript), {});
    return QStringLiteral("ACK®FFR®LEVEL®") + QString::number(level);
}

QString ZOVA2VerifierThread::getSwVersion()
{
    QByteArray content;
    // ERROR both for a missing file and, through lastLineText, for a file with no non-blank line.
    return readWholeFile(devicePath(kSwVersionFile), &content) ? VerifierFields::lastLineText(content)
                                                               : kError;
}

QString ZOVA2VerifierThread::getBuildNumber()
{
    QByteArray content;
    if (!readWholeFile(devicePath(kBuildNumberFile), &content))
        return kError;
    // Bytes after a NUL are dropped and surrounding whitespace trimmed: 1234 followed by a newline
    // gives 1234.
    return QString::fromLatin1(VerifierFields::beforeNul(content)).trimmed();
}

QString ZOVA2VerifierThread::restartPinmill()
{
    return runProgram(devicePath(kPinmillScript), {QStringLiteral("restart")}) ? kOk : kError;
}

QString ZOVA2VerifierThread::getHostname()
{
    QByteArray output;
    // A failed run gives an empty name, which setName's read-back never matches, since it only
    // checks names that passed isHostName.
    if (!runProgram(QStringLiteral("cat"), {devicePath(kHostnameFile)}, &output))
        return QString();
    const QStringList lines =
        QString::fromUtf8(VerifierFields::beforeNul(output)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.isEmpty()) {
        logError(QStringLiteral("ZOVA2VerifierThread::getHostname : Error! There is no console output!"));
        return QString();
    }
    logError(QStringLiteral("ZOVA2VerifierThread::getHostname : lastline='%1'").arg(lines.last()));
    return lines.last();
}

bool ZOVA2VerifierThread::setHostname(const QString &name)
{
    return runProgram(devicePath(kHostnameScript), {QStringLiteral("2"), name});
}

QString ZOVA2VerifierThread::getHwClock()
{
    QByteArray output;
    if (!runProgram(QStringLiteral("hwclock"), {QStringLiteral("-r")}, &output))
        return kError;
    return VerifierFields::hwClockText(output);
}

QString ZOVA2VerifierThread::getInterfaceMacAddr(const QString &interface_name)
{
    static const QRegularExpression mac(QStringLiteral("([0-9a-f]{2}[:-]){5}([0-9a-f]{2})"));
    QByteArray output;
    if (!runProgram(devicePath(kMacScript), {interface_name}, &output))
        return kError;
    const QString text = QString::fromUtf8(VerifierFields::beforeNul(output)).trimmed().toLower();
    // The whole trimmed, lowercased output is returned, not just the matched part:
    // AA:BB:CC:DD:EE:FF with a newline gives aa:bb:cc:dd:ee:ff. The pattern is not anchored, so
    // output that only contains an address somewhere is returned whole; output with none gives
    // ERROR.
    return mac.match(text).hasMatch() ? text : kError;
}
