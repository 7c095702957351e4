#include "zova2statusled.h"

#include "core/devicepath.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTimer>

namespace {
const QString kGpioDir = QStringLiteral("/sys/class/gpio/gpio14");
const QString kExportFile = QStringLiteral("/sys/class/gpio/export");
const QString kDirectionFile = QStringLiteral("/sys/class/gpio/gpio14/direction");
const QString kValueFile = QStringLiteral("/sys/class/gpio/gpio14/value");
constexpr int kBlinkIntervalMs = 500;
constexpr int kBlinkBehaviour = 2;

/* Truncates the file and writes the text; false when it does not open or the write falls short. */
bool writeSysfsText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    const bool written = file.write(text) == text.size() && file.flush();
    file.close();
    return written;
}
} // namespace

ZOVA2StatusLed::ZOVA2StatusLed()
{
    initGpio();
}

bool ZOVA2StatusLed::initGpio()
{
    const QString exportFile = devicePath(kExportFile);
    if (!QDir(devicePath(kGpioDir)).exists() && QFile::exists(exportFile))
        writeSysfsText(exportFile, QByteArrayLiteral("14"));
    const QString directionFile = devicePath(kDirectionFile);
    if (QFile::exists(directionFile))
        writeSysfsText(directionFile, QByteArrayLiteral("out"));

    m_blinkTimer = new QTimer(this);
    m_blinkTimer->setInterval(kBlinkIntervalMs);
    connect(m_blinkTimer, &QTimer::timeout, this, &ZOVA2StatusLed::OnToggleLedColor);
    return true;
}

void ZOVA2StatusLed::setBehaviour(int behaviour)
{
    if (behaviour == kBlinkBehaviour) {
        m_blinkTimer->start();
        return;
    }
    m_blinkTimer->stop();
    writeGpioValue(behaviour);
}

void ZOVA2StatusLed::writeGpioValue(int level)
{
    const QString valueFile = devicePath(kValueFile);
    if (!QFile::exists(valueFile))
        return;
    if (writeSysfsText(valueFile, QByteArray::number(level)))
        m_ledLevel = level;
}

void ZOVA2StatusLed::OnToggleLedColor()
{
    writeGpioValue(m_ledLevel == 0 ? 1 : 0);
}
