/*
 * The topology export of the local console ("topo"). An outside program parses the document, so its
 * keys, nesting and value forms are fixed: a JSON array of slot objects, and per point a signal
 * object whose "Attributes" name registers of the device's Modbus TCP server ("r" a register,
 * "r.b" bit b of register r).
 */

#include "zova2localcontrolthread.h"

#include "io/zova2iocontroller.h"
#include "io/zova2ioitemcfg.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QMutexLocker>
#include <QProcess>
#include <QSemaphore>

#include <memory>

namespace {
constexpr int kHostNameWaitMs = 30000;
constexpr int kMaxHostNameOutput = 4096;
constexpr int kRefreshPollMs = 100;
constexpr uint8_t kLastSlot = 6;
constexpr int kModbusAddressPerSlot = 100;
// The base unit's transistor outputs sit above its eight switch outputs in the register bits.
constexpr int kTransistorBitOffset = 8;

QJsonObject attribute(const QString &address, const char *dataType, const char *access)
{
    return QJsonObject{{QStringLiteral("ModbusAddress"), address},
                       {QStringLiteral("ModbusDataType"), QLatin1String(dataType)},
                       {QStringLiteral("ModbusAccess"), QLatin1String(access)}};
}

QString registerAddress(int reg)
{
    return QString::number(reg);
}

QString bitAddress(int reg, int bit)
{
    return QString::number(reg) + QLatin1Char('.') + QString::number(bit);
}

/* The registers of a point with pin index p in slot s, by kind. */
QJsonObject signalAttributes(const ZOVA2IOItemCfg &item, int s)
{
    const int p = item.getPinIndex();
    QJsonObject attributes;
    switch (item.getType()) {
    case ZOVA2IOItemCfg::KIND_DI:
        attributes.insert(QStringLiteral("Level"), attribute(bitAddress(100 * s + 15, p), "Bit", "ReadOnly"));
        attributes.insert(QStringLiteral("PulseCounter"),
                          attribute(registerAddress((p + 25 * s + 1000) * 4), "UInt64", "ReadWrite"));
        if (s == 0)
            attributes.insert(QStringLiteral("FrequencyDetection"),
                              attribute(registerAddress((p + 350) * 2), "Float32", "ReadOnly"));
        break;
    case ZOVA2IOItemCfg::KIND_DO: {
        const bool baseTransistor = s == 0 && item.getSubType() == ZOVA2IOItemCfg::SUBTYPE_TRANSISTOR;
        const int q = baseTransistor ? p + kTransistorBitOffset : p;
        attributes.insert(QStringLiteral("Level"),
                          attribute(bitAddress(100 * s + 11, q), "Bit", "ReadWrite"));
        attributes.insert(QStringLiteral("ManualMode"),
                          attribute(bitAddress(100 * s + 10, q), "Bit", "ReadOnly"));
        if (baseTransistor)
            attributes.insert(QStringLiteral("ShortDetection"),
                              attribute(bitAddress(12, p + kTransistorBitOffset), "Bit", "ReadOnly"));
        break;
    }
    case ZOVA2IOItemCfg::KIND_AI:
        attributes.insert(QStringLiteral("Level"),
                          attribute(registerAddress((p + 50 * s + 20) * 2), "Float32", "ReadOnly"));
        break;
    case ZOVA2IOItemCfg::KIND_AO:
        attributes.insert(QStringLiteral("Level"),
                          attribute(registerAddress(p + 100 * s + 20), "Int16", "ReadWrite"));
        attributes.insert(QStringLiteral("ManualMode"),
                          attribute(bitAddress(100 * s + 28, p), "Bit", "ReadOnly"));
        if (s == 0)
            attributes.insert(QStringLiteral("ShortDetection"),
                              attribute(bitAddress(29, p), "Bit", "ReadOnly"));
        break;
    }
    return attributes;
}

QJsonObject signalObject(const ZOVA2IOItemCfg &item, int slot)
{
    QJsonObject object{{QStringLiteral("Name"), item.getName()},
                       {QStringLiteral("Description"), item.getDescription()},
                       {QStringLiteral("Address"), item.getGlobalAddress()},
                       {QStringLiteral("Type"), item.getTypeString()}};
    const QJsonObject attributes = signalAttributes(item, slot);
    if (!attributes.isEmpty())
        object.insert(QStringLiteral("Attributes"), attributes);
    return object;
}
} // namespace

/*
 * The slow parts, the module refresh and the hostname program, run before the controller's mutex is
 * taken, so the polling thread and the web interface never wait for them.
 */
QString ZOVA2LocalControlThread::topology()
{
    if (!refreshModulesOnControllerThread())
        return QStringLiteral("err");
    const bool baseUnit = !m_ioController->getModuleTypeName(0).isEmpty();
    const QString hostName = baseUnit ? readHostName() : QString();
    const QString location = baseUnit ? m_ioController->getLocation() : QString();
    QJsonArray units;
    for (uint8_t slot = 0; slot <= kLastSlot; ++slot) {
        const QJsonObject unit = buildSlotTopology(slot, hostName, location);
        if (!unit.isEmpty())
            units.append(unit);
    }
    return QString::fromUtf8(QJsonDocument(units).toJson(QJsonDocument::Indented));
}

QJsonObject ZOVA2LocalControlThread::buildSlotTopology(uint8_t slot, const QString &hostName,
                                                       const QString &location) const
{
    QMutexLocker locker(m_ioController->getMutex());
    const QString type = m_ioController->getModuleTypeName(slot);
    if (type.isEmpty())
        return QJsonObject();
    QJsonObject unit{{QStringLiteral("Type"), type}, {QStringLiteral("Slot"), int(slot)}};
    if (slot == 0) {
        if (!hostName.isEmpty())
            unit.insert(QStringLiteral("Name"), hostName);
        if (!location.isEmpty())
            unit.insert(QStringLiteral("Location"), location);
    } else {
        unit.insert(QStringLiteral("ModbusAddress"), kModbusAddressPerSlot * int(slot));
    }
    QJsonArray points;
    for (auto pointsOfSlot : {&ZOVA2IOCOntroller::getDiConfigOfSlot, &ZOVA2IOCOntroller::getDoConfigOfSlot,
                              &ZOVA2IOCOntroller::getAiConfigOfSlot, &ZOVA2IOCOntroller::getAoConfigOfSlot}) {
        for (const ZOVA2IOItemCfg *item : (m_ioController->*pointsOfSlot)(slot))
            points.append(signalObject(*item, slot));
    }
    unit.insert(QStringLiteral("Signals"), points);
    return unit;
}

/*
 * The refresh uses the io database connection and the record timer of the controller's thread, so it
 * runs there; this thread waits, and gives up only when it is being stopped.
 */
bool ZOVA2LocalControlThread::refreshModulesOnControllerThread()
{
    ZOVA2IOCOntroller *controller = m_ioController;
    if (controller->thread() == QThread::currentThread()) {
        controller->refreshExtModules();
        return true;
    }
    const auto done = std::make_shared<QSemaphore>();
    QMetaObject::invokeMethod(
        controller,
        [controller, done] {
            controller->refreshExtModules();
            done->release();
        },
        Qt::QueuedConnection);
    while (!done->tryAcquire(1, kRefreshPollMs)) {
        if (isInterruptionRequested())
            return false;
    }
    return true;
}

QString ZOVA2LocalControlThread::readHostName()
{
    QProcess process;
    process.start(QStringLiteral("hostname"), QStringList(), QIODevice::ReadOnly);
    if (!process.waitForFinished(kHostNameWaitMs)) {
        process.kill();
        process.waitForFinished();
        return QString();
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QString();
    QByteArray output = process.readAllStandardOutput().left(kMaxHostNameOutput);
    const int nul = output.indexOf('\0');
    if (nul >= 0)
        output.truncate(nul);
    const QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last();
}
