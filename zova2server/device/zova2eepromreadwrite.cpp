/*
 * Keeps the device identity in two maps and moves the EEPROM part of it to and from the EEPROM
 * file as one compact JSON line. readEeprom fills m_eepromContent from the first line and lays its
 * keys over m_identity, where the constructor's defaults stay for keys the EEPROM lacks. The
 * setters check a value and put it in both maps, writeToEepromFile stores m_eepromContent, and
 * clearEeprom fills the start of the file with 0xFF. Each read sets m_lastReadLength, which sizes
 * the area clearEeprom overwrites; that is why clearEeprom reads first.
 */
#include "zova2eepromreadwrite.h"

#include "core/devicepath.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {
// Every method passes this path through devicePath before using it.
const QString kEepromFile = QStringLiteral("/sys/bus/i2c/devices/i2c-0/i2c-dev/i2c-0/device/0-0050/eeprom");
const QString kInfoDir = QStringLiteral("/var/etc/info/");
const QString kMacKey = QStringLiteral("mac");
const QString kModelKey = QStringLiteral("model");
const QString kSerialKey = QStringLiteral("serial");
const QString kWlanMacKey = QStringLiteral("wlanmac");
// A read takes in one line of at most this many bytes, its line end included; a write never stores more.
constexpr qint64 kMaxLineLength = 1024;
// The longest part of a bad input that an error message shows.
constexpr int kExcerptLength = 50;

const QRegularExpression &serialPattern()
{
    // Anchored, so the whole text must be eight digits: "1234567" and "123456789" are both
    // refused.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{8}")));
    return pattern;
}

const QRegularExpression &macPattern()
{
    // Only lower-case hex is accepted, and each pair picks its own separator. "aa:bb-cc:dd:ee:ff"
    // is accepted; "AA:BB:CC:DD:EE:FF" is refused.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("([0-9a-f]{2}[:-]){5}([0-9a-f]{2})")));
    return pattern;
}

// Failures are ignored: a file that does not open is skipped, and the write result is not checked.
void writeInfoFile(const QString &path, const QString &value)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return;
    file.write(value.toUtf8());
    file.close();
}
} // namespace

// The first, empty name makes "" a model that setModel accepts.
ZOVA2EepromReadWrite::ZOVA2EepromReadWrite(const QString &defaultModel)
    : Logable(QStringLiteral("zova2"), QStringLiteral("Eeprom")), m_modelNames{
                                                                      QString(),
                                                                      QStringLiteral("ZOVA2"),
                                                                      QStringLiteral("ZOVA2-BM"),
                                                                      QStringLiteral("ZOVA2-M"),
                                                                      QStringLiteral("ZOVA2-M-BM"),
                                                                      QStringLiteral("ZOVA2-MW"),
                                                                      QStringLiteral("ZOVA2-MW-BM"),
                                                                      QStringLiteral("ZOVA2-W"),
                                                                      QStringLiteral("ZOVA2-W-BM"),
                                                                      QStringLiteral("RIMO unit+ V2")}
{
    // Defaults that any key the EEPROM holds overwrites. The EEPROM content map starts empty, so a
    // write before any read or setter stores "{}".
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
    // On this failure and the open failure below, both maps and m_lastReadLength keep their
    // values.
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
    // Recorded before parsing, so even a line that is not JSON sets the size clearEeprom erases.
    // Without a line end the read takes in up to 1024 bytes.
    m_lastReadLength = qint32(line.size());
    file.close();

    // A run of 0xFF bytes left by clearEeprom is not JSON, so reading a cleared EEPROM ends here
    // as a failure.
    const QJsonDocument document = QJsonDocument::fromJson(line);
    if (document.isNull()) {
        logError(QStringLiteral("ZOVA2EepromReadWrite::readFromEepromFile: ERROR: wrong formatted content in "
                                "EEPROM: '%1 ... '")
                     .arg(excerpt(QString::fromUtf8(line), kExcerptLength)));
        return false;
    }
    // For a valid JSON array, object() is empty: the content map is emptied while the identity
    // keeps its values.
    const QJsonObject content = document.object();
    m_eepromContent = content.toVariantMap();
    // Keys are added to or replaced in the identity, never removed; a key missing from the EEPROM
    // keeps its default or earlier value.
    for (auto it = m_eepromContent.cbegin(); it != m_eepromContent.cend(); ++it)
        m_identity.insert(it.key(), it.value());
    logDebug(QStringLiteral("ZOVA2EepromReadWrite::readFromEepromFile: retrieved json from EEPROM: '%1'")
                 .arg(QString::fromUtf8(QJsonDocument(content).toJson(QJsonDocument::Compact))));
    return true;
}

bool ZOVA2EepromReadWrite::writeToEepromFile()
{
    const QString path = devicePath(kEepromFile);
    logDebug(QStringLiteral("ZOVA2EepromReadWrite::writeToEepromFile: %1").arg(path));
    if (!QFileInfo::exists(path)) {
        logError(QStringLiteral(
                     "ZOVA2EepromReadWrite::writeToEepromFile: ERROR: EEPROM access file %1 doesn't exist")
                     .arg(path));
        return false;
    }
    // The whole map is stored, including keys read from the EEPROM that no setter knows.
    const QByteArray line =
        QJsonDocument(QJsonObject::fromVariantMap(m_eepromContent)).toJson(QJsonDocument::Compact) + '\n';
    // For example, 1023 bytes of JSON plus the line end make 1024 and fit; one more byte is
    // refused, because a read would take in only 1024.
    if (line.size() > kMaxLineLength) {
        logError(
            QStringLiteral("ZOVA2EepromReadWrite::writeToEepromFile: ERROR: content of %1 bytes does not "
                           "fit the EEPROM line of %2 bytes, nothing written")
                .arg(line.size())
                .arg(kMaxLineLength));
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        logError(QStringLiteral("ZOVA2EepromReadWrite::writeToEepromFile: ERROR: cannot open EEPROM access "
                                "file '%1' for writting")
                     .arg(path));
        return false;
    }
    // Success needs the write to report no error and the flush to go through.
    const bool written = file.write(line) >= 0 && file.flush();
    file.close();
    return written;
}

bool ZOVA2EepromReadWrite::clearEeprom()
{
    logDebug(QStringLiteral("ZOVA2EepromReadWrite::clearEeprom"));
    // Read for the line length. When the read fails before opening the file, the length of an
    // earlier read is used, or 0 before any read, which writes just 2 bytes.
    readFromEepromFile();
    const QString path = devicePath(kEepromFile);
    if (!QFileInfo::exists(path)) {
        logError(
            QStringLiteral("ZOVA2EepromReadWrite::clearEeprom: ERROR: EEPROM access file %1 doesn't exist")
                .arg(path));
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        logError(
            QStringLiteral("ZOVA2EepromReadWrite::clearEeprom: ERROR: cannot open EEPROM access file '%1' "
                           "for writting")
                .arg(path));
        return false;
    }
    // Twice the last line and its end, so that the line and what a longer earlier one left are gone.
    const QByteArray erased(int(m_lastReadLength + 1) * 2, '\xff');
    // A last read of 80 bytes writes (80 + 1) x 2 = 162 bytes of 0xFF. The content map is emptied
    // only when this write succeeds.
    const bool written = file.write(erased) >= 0 && file.flush();
    file.close();
    if (written)
        m_eepromContent.clear();
    return written;
}

bool ZOVA2EepromReadWrite::setSerial(const QString &serial)
{
    // Unlike the other setters, the refused serial itself is not logged.
    if (!serialPattern().match(serial).hasMatch()) {
        logError(QStringLiteral(
            "ZOVA2EepromReadWrite::setSerial: ERROR: serial nomber doesn't match  conventions"));
        return false;
    }
    take(kSerialKey, serial);
    return true;
}

bool ZOVA2EepromReadWrite::setModel(const QString &model)
{
    // An exact, case-sensitive match against the list the constructor built.
    if (!m_modelNames.contains(model, Qt::CaseSensitive)) {
        logError(QStringLiteral("ZOVA2EepromReadWrite::setModel: ERROR: unknown model name: '%1'")
                     .arg(excerpt(model, kExcerptLength)));
        return false;
    }
    take(kModelKey, model);
    return true;
}

bool ZOVA2EepromReadWrite::setMacAddr(const QString &mac)
{
    if (!macPattern().match(mac).hasMatch()) {
        logError(QStringLiteral("ZOVA2EepromReadWrite::setMacAddr: ERROR: mac address '%1' wrong formatted")
                     .arg(excerpt(mac, kExcerptLength)));
        return false;
    }
    take(kMacKey, mac);
    return true;
}

bool ZOVA2EepromReadWrite::setWLanMacAddr(const QString &mac)
{
    if (!macPattern().match(mac).hasMatch()) {
        logError(
            QStringLiteral("ZOVA2EepromReadWrite::setWLanMacAddr: ERROR: mac address '%1' wrong formatted")
                .arg(excerpt(mac, kExcerptLength)));
        return false;
    }
    take(kWlanMacKey, mac);
    return true;
}

// The getters show the value at once, and the next write stores it.
void ZOVA2EepromReadWrite::take(const QString &key, const QString &value)
{
    m_eepromContent.insert(key, value);
    m_identity.insert(key, value);
}

QString ZOVA2EepromReadWrite::getSerial() const
{
    // A value read from the EEPROM can be any JSON type: toString turns a number into text and
    // gives "" for an object or array.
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

QString ZOVA2EepromReadWrite::getWLanMacAddr() const
{
    // Only the WLAN address has no constructor default, so a missing one shows as "NOT_SET".
    const auto it = m_identity.constFind(kWlanMacKey);
    return it == m_identity.cend() ? QStringLiteral("NOT_SET") : it.value().toString();
}

void ZOVA2EepromReadWrite::writeInfoFiles() const
{
    // absolutePath also drops the trailing slash of kInfoDir, so the names below are joined with a
    // single slash.
    const QString dir = QDir(devicePath(kInfoDir)).absolutePath();
    // When the folder is missing and cannot be made, no file is written.
    if (!QDir(dir).exists() && !QDir().mkpath(dir))
        return;
    // The WLAN MAC address is not among the files.
    writeInfoFile(dir + QStringLiteral("/zova2_model.info"), getModel());
    writeInfoFile(dir + QStringLiteral("/zova2_serial.info"), getSerial());
    writeInfoFile(dir + QStringLiteral("/zova2_mac.info"), getMacAddr());
}
