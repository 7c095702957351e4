#include "zova2eepromreadwrite.h"

#include "core/devicepath.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
const QString kEepromFile = QStringLiteral("/sys/bus/i2c/devices/i2c-0/i2c-dev/i2c-0/device/0-0050/eeprom");
const QString kInfoDir = QStringLiteral("/var/etc/info/");
const QString kMacKey = QStringLiteral("mac");
const QString kModelKey = QStringLiteral("model");
const QString kSerialKey = QStringLiteral("serial");
constexpr qint64 kMaxLineLength = 1024;
constexpr int kExcerptLength = 50;

void writeInfoFile(const QString &path, const QString &value)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return;
    file.write(value.toUtf8());
    file.close();
}
} // namespace

ZOVA2EepromReadWrite::ZOVA2EepromReadWrite(const QString &defaultModel)
    : Logable(QStringLiteral("zova2"), QStringLiteral("Eeprom"))
{
    m_identity.insert(kMacKey, QStringLiteral("00:00:00:00:00:00"));
    m_identity.insert(kSerialKey, QStringLiteral("00000000"));
    m_identity.insert(kModelKey, defaultModel);
}

bool ZOVA2EepromReadWrite::readEeprom()
{
    return readFromEepromFile();
}

bool ZOVA2EepromReadWrite::readFromEepromFile()
{
    const QString path = devicePath(kEepromFile);
    logDebug(QStringLiteral("ZOVA2EepromReadWrite::readFromEepromFile: '%1'").arg(path));
    if (!QFileInfo::exists(path)) {
        logError(QStringLiteral(
                     "ZOVA2EepromReadWrite::readFromEepromFile: ERROR: EEPROM access file %1 doesn't exist")
                     .arg(path));
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text | QIODevice::Unbuffered)) {
        logError(QStringLiteral("ZOVA2EepromReadWrite::readFromEepromFile: ERROR: cannot open EEPROM access "
                                "file '%1' for reading")
                     .arg(path));
        return false;
    }
    // readLine stops one byte short of its limit, so the limit is one above the longest line.
    const QByteArray line = file.readLine(kMaxLineLength + 1);
    file.close();

    const QJsonDocument document = QJsonDocument::fromJson(line);
    if (document.isNull()) {
        logError(QStringLiteral("ZOVA2EepromReadWrite::readFromEepromFile: ERROR: wrong formatted content in "
                                "EEPROM: '%1 ... '")
                     .arg(excerpt(QString::fromUtf8(line), kExcerptLength)));
        return false;
    }
    const QJsonObject content = document.object();
    for (auto it = content.begin(); it != content.end(); ++it)
        m_identity.insert(it.key(), it.value().toVariant());
    logDebug(QStringLiteral("ZOVA2EepromReadWrite::readFromEepromFile: retrieved json from EEPROM: '%1'")
                 .arg(QString::fromUtf8(QJsonDocument(content).toJson(QJsonDocument::Compact))));
    return true;
}

QString ZOVA2EepromReadWrite::getSerial() const
{
    return m_identity.value(kSerialKey).toString();
}

QString ZOVA2EepromReadWrite::getModel() const
{
    return m_identity.value(kModelKey).toString();
}

QString ZOVA2EepromReadWrite::getMacAddr() const
{
    return m_identity.value(kMacKey).toString();
}

void ZOVA2EepromReadWrite::writeInfoFiles() const
{
    const QString dir = QDir(devicePath(kInfoDir)).absolutePath();
    if (!QDir(dir).exists() && !QDir().mkpath(dir))
        return;
    writeInfoFile(dir + QStringLiteral("/zova2_model.info"), getModel());
    writeInfoFile(dir + QStringLiteral("/zova2_serial.info"), getSerial());
    writeInfoFile(dir + QStringLiteral("/zova2_mac.info"), getMacAddr());
}
