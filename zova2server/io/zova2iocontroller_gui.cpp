/*
 * The I/O part of the web interface's protocol on the GUI I/O front end: one line per command,
 * fields joined by "®" (empty fields kept, nothing trimmed), lower-case keywords compared exactly.
 * A line that names no command gets no answer, and no command answers with an empty text. Answers
 * go to the requesting connection by its uuid; get®livedata answers on the live-data channel and
 * the meter lists are answered by meter reading.
 */

#include "zova2iocontroller.h"
#include "zova2iocontroller_p.h"

#include "core/zova2model.h"

#include "qj_io_api.h"

#include <QMutexLocker>
#include <QStringList>

#include <algorithm>

namespace {
// The field separator for the whole protocol. Handlers that pass a full line on to another parser
// rejoin the fields with it, so the callee sees the line as it came in.
const QString kSep = QStringLiteral("®");
// The answer to put®usr®curve when setUserDefSensorCurve refuses the line. A refused line gets
// this instead of the curve read back.
const QString kCurveError = QStringLiteral("usr®curve®ERROR");
// put®usr®curve®UNITS®SENSOR, then the values.
constexpr int kCurveFirstValue = 5;

// The four point kinds, compared exactly. "DI" or " di" is no kind, so the request stays silent.
bool isKind(const QString &field)
{
    return field == QLatin1String("di") || field == QLatin1String("do") || field == QLatin1String("ai") ||
           field == QLatin1String("ao");
}

// Only "0" and "1" pass, so the later toInt() gives 0 or 1. "01", "2" or an empty field leaves the
// Modbus request silent.
bool isBus(const QString &field)
{
    return field == QLatin1String("0") || field == QLatin1String("1");
}

// A field that does not parse as a float counts as 0. In a curve line, "abc" or an empty value is
// stored as 0.0 in the sensor table.
float floatField(const QString &field)
{
    bool ok = false;
    const float number = field.toFloat(&ok);
    return ok ? number : 0.0f;
}
} // namespace

// Parses base 10 only and gives 0 on any failure: "-1", "0x10" and "" all give 0. The
// point-configuration handlers use it too, for slots, sensor select and values.
uint unsignedOrZero(const QString &text)
{
    bool ok = false;
    const uint number = text.toUInt(&ok, 10);
    return ok ? number : 0;
}

// Same rule for signed text: "12abc" gives 0. That 0 is then stored as a setting or masked into a
// sensor id.
int signedOrZero(const QString &text)
{
    bool ok = false;
    const int number = text.toInt(&ok, 10);
    return ok ? number : 0;
}

/*
 * The rows by their first two fields; minFields is the count a row reads at least, so a shorter
 * line is silent and nothing is read past its end. Each row checks its further keywords itself.
 */
const ZOVA2IOCOntroller::GuiCommandRow ZOVA2IOCOntroller::kGuiCommandRows[] = {
    {"get", "config", 3, &ZOVA2IOCOntroller::guiGetConfig},
    {"get", "modbus", 4, &ZOVA2IOCOntroller::guiGetModbusConfig},
    {"get", "system", 3, &ZOVA2IOCOntroller::guiGetSystemConfig},
    {"get", "modules", 2, &ZOVA2IOCOntroller::guiGetModules},
    {"get", "syncp", 3, &ZOVA2IOCOntroller::guiGetSyncPulseAttributes},
    {"get", "usr", 3, &ZOVA2IOCOntroller::guiGetUserCurve},
    {"get", "livedata", 3, &ZOVA2IOCOntroller::guiGetLiveData},
    {"put", "config", 6, &ZOVA2IOCOntroller::guiPutConfig},
    {"put", "modbus", 8, &ZOVA2IOCOntroller::guiPutModbusConfig},
    {"put", "search", 3, &ZOVA2IOCOntroller::guiPutModuleSearch},
    {"put", "delete", 4, &ZOVA2IOCOntroller::guiPutModuleDelete},
    {"put", "syncp", 3, &ZOVA2IOCOntroller::guiPutSyncPulseAttributes},
    {"put", "usr", 3, &ZOVA2IOCOntroller::guiPutUserCurve},
};

// Takes the first row whose verb and noun match. A line too short for that row is dropped, and the
// search still ends there. For example, "get®config" has 2 fields, matches the config row, which
// needs 3, and gets no answer.
void ZOVA2IOCOntroller::onNewGUICommand(const QString &gui_cmd, const QString &conn_uuid_str)
{
    if (isDebugEnabled())
        logDebug(QStringLiteral("ZOVA2IOCOntroller::onNewGUICommand : received: %1").arg(gui_cmd));
    // Keeping empty parts keeps every field at its position. In "put®config®di®®description®x" the
    // key field is empty and is rejected later, rather than the fields shifting down.
    const QStringList fields = gui_cmd.split(kSep, Qt::KeepEmptyParts);
    if (fields.size() < 2)
        return;
    // The lock is held through the whole handler. Handlers such as getUserDefSensorCurve and the
    // setConfigFromGui functions lock m_mutex again on the same thread while it is held.
    QMutexLocker locker(&m_mutex);
    for (const GuiCommandRow &row : kGuiCommandRows) {
        if (fields.at(0) != QLatin1String(row.verb) || fields.at(1) != QLatin1String(row.noun))
            continue;
        // minFields guarantees that every f.at() a handler does without its own size check is in
        // range.
        if (fields.size() >= row.minFields)
            (this->*row.handle)(fields, conn_uuid_str);
        return;
    }
}

// Empty answers are dropped here. This is why a handler that returns an empty QString, for example
// after a rejected key, answers nothing.
void ZOVA2IOCOntroller::answerGuiClient(const QString &answer, const QString &conn_uuid_str)
{
    if (!answer.isEmpty())
        emit sigNewAnswerToGUIClient(answer, conn_uuid_str);
}

/* Every configuration request first brings the extension modules up to date, whatever follows. */
void ZOVA2IOCOntroller::guiGetConfig(const QStringList &f, const QString &uuid)
{
    refreshExtModules();
    const QString &subject = f.at(2);
    // For a point kind, only a fourth field of "all" gets the list, and further fields are
    // ignored. Any other fourth field is silent.
    if (isKind(subject)) {
        if (f.size() >= 4 && f.at(3) == QLatin1String("all"))
            sendConfigList(subject, uuid);
        return;
    }
    // The counter and datapoints requests need exactly four fields; "get®config®counter®all®x" is
    // silent.
    if (f.size() != 4)
        return;
    if (subject == QLatin1String("counter") && f.at(3) == QLatin1String("all")) {
        // With M-Bus, the answer comes from the receiver of sigRequestCountersData. Without it,
        // the client always gets two lines: no_metering, then done.
        if (ZOVA2Model::hasMBus()) {
            emit sigRequestCountersData(QStringLiteral("counter"), uuid);
            return;
        }
        answerGuiClient(QStringLiteral("counter®config®no_metering"), uuid);
        answerGuiClient(QStringLiteral("counter®config®done"), uuid);
    } else if (subject == QLatin1String("datapoints")) {
        // The fourth field is passed on unchanged as the datapoints selector.
        if (ZOVA2Model::hasMBus())
            emit sigRequestCountersData(f.at(3), uuid);
        else
            answerGuiClient(QStringLiteral("datapoints®config®done"), uuid);
    }
}

void ZOVA2IOCOntroller::sendConfigList(const QString &kind, const QString &uuid)
{
    // Only the debug text depends on this; for di it also names the connection.
    const bool withConnection = kind == QLatin1String("di");
    for (const QString &telegram : getConfigList(kind, QStringLiteral("all"))) {
        answerGuiClient(telegram, uuid);
        if (!isDebugEnabled())
            continue;
        if (withConnection)
            logDebug(QStringLiteral(
                         "ZOVA2IOCOntroller::onNewGUICommand : emit signal with payload '%1' to conn '%2'")
                         .arg(telegram, uuid));
        else
            logDebug(QStringLiteral("ZOVA2IOCOntroller::onNewGUICommand : emit signal with payload '%1'")
                         .arg(telegram));
    }
    // "done" ends the list and is sent even when getConfigList gives no telegrams.
    answerGuiClient(QStringLiteral("done"), uuid);
}

void ZOVA2IOCOntroller::guiGetModbusConfig(const QStringList &f, const QString &uuid)
{
    if (f.at(2) != QLatin1String("config") || !isBus(f.at(3)))
        return;
    // toInt() is safe here because isBus accepted only "0" or "1".
    answerGuiClient(getModbusConfig(f.at(3).toInt()), uuid);
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onNewGUICommand: get modbus config %1").arg(f.at(3)));
}

void ZOVA2IOCOntroller::guiGetSystemConfig(const QStringList &f, const QString &uuid)
{
    if (f.at(2) != QLatin1String("config"))
        return;
    // Full mode needs exactly four fields ending in "all". "get®system®config" and
    // "get®system®config®all®x" both use "get" mode.
    const bool all = f.size() == 4 && f.at(3) == QLatin1String("all");
    // The prefix is joined without a separator, because each point in the body starts with '#'.
    answerGuiClient(QStringLiteral("system®config") +
                        getSystemConfig(all ? QStringLiteral("all") : QStringLiteral("get")),
                    uuid);
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onNewGUICommand: get system config"));
}

void ZOVA2IOCOntroller::guiGetModules(const QStringList &, const QString &uuid)
{
    // Fields after "modules" are ignored; only the first two are matched.
    answerGuiClient(buildExtModulesTelegram(), uuid);
}

/* The detector exists once the controller has started. */
void ZOVA2IOCOntroller::guiGetSyncPulseAttributes(const QStringList &f, const QString &uuid)
{
    // Until the detector exists, the request is silent rather than answered.
    if (f.at(2) != QLatin1String("attrs") || !m_syncEventEmitter)
        return;
    answerGuiClient(m_syncEventEmitter->getAttributesText(), uuid);
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onNewGUICommand: get sync-pulse attributes"));
}

void ZOVA2IOCOntroller::guiGetUserCurve(const QStringList &f, const QString &uuid)
{
    if (f.at(2) != QLatin1String("curve"))
        return;
    answerGuiClient(getUserDefSensorCurve(), uuid);
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onNewGUICommand: get user-def sensor curve"));
}

/* Goes out as live data, which every live-data connection receives; the requester gets nothing. */
void ZOVA2IOCOntroller::guiGetLiveData(const QStringList &f, const QString &)
{
    const QString &category = f.at(2);
    // Allowed are di, do, ai, ao and datapoints. For example, "get®livedata®ai" sends
    // "done®livedata®ai".
    if (!isKind(category) && category != QLatin1String("datapoints"))
        return;
    emit sigNewLiveDataToGUIClients(QStringLiteral("done®livedata®") + category, category);
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onNewGUICommand: get livedata request"));
}

/* While a BACnet server runs on a BACnet model, it owns the outputs: the web interface may not set them. */
void ZOVA2IOCOntroller::guiPutConfig(const QStringList &f, const QString &uuid)
{
    const QString &kind = f.at(2);
    if (!isKind(kind))
        return;
    // Only do and ao are outputs; di and ai pass even while the BACnet server runs.
    const bool output = kind == QLatin1String("do") || kind == QLatin1String("ao");
    // The client gets "bacnetServerActive" instead of an answer from the setter, and nothing is
    // written.
    if (output && ZOVA2Model::hasBacnet() && m_bacnetServerActive) {
        answerGuiClient(QStringLiteral("bacnetServerActive"), uuid);
        return;
    }
    QString answer;
    // minFields 6 for this row makes f.at(5) safe. Any fields after the value are ignored.
    if (kind == QLatin1String("di"))
        answer = setConfigFromGuiDI(f.at(3), f.at(4), f.at(5));
    else if (kind == QLatin1String("do"))
        answer = setConfigFromGuiDO(f.at(3), f.at(4), f.at(5));
    else if (kind == QLatin1String("ai"))
        answer = setConfigFromGuiAI(f.at(3), f.at(4), f.at(5));
    else
        answer = setConfigFromGuiAO(f.at(3), f.at(4), f.at(5));
    answerGuiClient(answer, uuid);
}

void ZOVA2IOCOntroller::guiPutModbusConfig(const QStringList &f, const QString &uuid)
{
    if (f.at(2) != QLatin1String("config") || !isBus(f.at(3)))
        return;
    // Each Modbus parameter that does not parse becomes 0 and is passed on as 0.
    answerGuiClient(setModbusConfig(f.at(3).toInt(), unsignedOrZero(f.at(4)), unsignedOrZero(f.at(5)),
                                    unsignedOrZero(f.at(6)), unsignedOrZero(f.at(7))),
                    uuid);
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onNewGUICommand: set (put) modbus config %1").arg(f.at(3)));
}

/* The search answers the requester by itself when it ends. */
void ZOVA2IOCOntroller::guiPutModuleSearch(const QStringList &f, const QString &uuid)
{
    if (f.at(2) != QLatin1String("modules"))
        return;
    // The connection uuid goes with the search, so its result can reach this client later.
    startExtModuleSearch(uuid);
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onNewGUICommand: search for extension modules started"));
}

void ZOVA2IOCOntroller::guiPutModuleDelete(const QStringList &f, const QString &uuid)
{
    if (f.at(2) != QLatin1String("module"))
        return;
    // An address that does not parse becomes 0, and module 0 is passed to deleteExtModule.
    const uint address = unsignedOrZero(f.at(3));
    deleteExtModule(address);
    logDebug(
        QStringLiteral("ZOVA2IOCOntroller::onNewGUICommand : delete extension module '%1' ").arg(address));
    // The module list is refreshed before the telegram is built, so the answer shows the list
    // after the delete.
    refreshExtModules();
    answerGuiClient(getExtensionModulesTelegram(), uuid);
}

void ZOVA2IOCOntroller::guiPutSyncPulseAttributes(const QStringList &f, const QString &uuid)
{
    if (f.at(2) != QLatin1String("attrs") || !m_syncEventEmitter)
        return;
    answerGuiClient(m_syncEventEmitter->setAttributesFromGui(f.join(kSep)), uuid);
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onNewGUICommand: put sync-pulse attributes"));
}

void ZOVA2IOCOntroller::guiPutUserCurve(const QStringList &f, const QString &uuid)
{
    if (f.at(2) != QLatin1String("curve"))
        return;
    // On success, the answer is the curve read back from the library, not the line that was sent.
    answerGuiClient(setUserDefSensorCurve(f.join(kSep)) ? getUserDefSensorCurve() : kCurveError, uuid);
    logDebug(QStringLiteral("ZOVA2IOCOntroller::onNewGUICommand: put user-def sensor curve"));
}

QString ZOVA2IOCOntroller::getUserDefSensorCurve()
{
    QMutexLocker locker(&m_mutex);
    // The I/O transaction runs before the getters, under the lock.
    QJzova_IoTransaction();
    const char *units = QJzovaGet_SensorUnitsString();
    QString text = QStringLiteral("usr®curve®") + (units ? QString::fromUtf8(units) : QString()) + kSep +
                   QString::number(QJzovaGet_SensorSelect());
    // The length is capped at the library's table size. Each point holds two table entries, so the
    // loop reads 2 * points values.
    const int points = std::min<int>(QJzovaGet_SensorTableLength(), QJZOVA_SENSOR_TABLE_MAX_POINTS);
    for (int i = 0; i < 2 * points; ++i)
        text += kSep + QString::number(double(QJzovaGet_SensorTable(uint16_t(i))), 'g', 6);
    return text;
}

/*
 * A units text or table the library cannot hold would be cut there and read back as another curve
 * than the one sent: such a line is refused before anything is written. An odd number of values is
 * found only after units and sensor are set, and those stay.
 */
bool ZOVA2IOCOntroller::setUserDefSensorCurve(const QString &gui_cmd)
{
    // The fields are put, usr, curve, units, sensor select, then the table values from index 5 on.
    const QStringList f = gui_cmd.split(kSep, Qt::KeepEmptyParts);
    // Five fields are accepted and mean a table with zero points.
    if (f.size() < kCurveFirstValue)
        return false;
    const QByteArray units = f.at(3).toUtf8();
    const int values = f.size() - kCurveFirstValue;
    // An odd count is rounded up, so 7 values count as 4 points and are refused if 4 is over the
    // limit.
    if (units.size() > QJZOVA_SENSOR_UNITS_MAX_BYTES || (values + 1) / 2 > QJZOVA_SENSOR_TABLE_MAX_POINTS) {
        logError(
            QStringLiteral("ZOVA2IOCOntroller::setUserDefSensorCurve : units '%1' with %2 values exceed the "
                           "library's %3 bytes and %4 points")
                .arg(excerpt(f.at(3)))
                .arg(values)
                .arg(QJZOVA_SENSOR_UNITS_MAX_BYTES)
                .arg(QJZOVA_SENSOR_TABLE_MAX_POINTS));
        return false;
    }
    QMutexLocker locker(&m_mutex);
    QJzovaSet_SensorUnitsString(units.constData());
    // A sensor select that does not parse is set to 0.
    QJzovaSet_SensorSelect(unsignedOrZero(f.at(4)));
    if (values % 2 != 0)
        return false;
    // The length is set, and a transaction run, before the values are written. A second
    // transaction follows the values.
    QJzovaSet_SensorTableLength(uint16_t(values / 2));
    QJzova_IoTransaction();
    for (int i = 0; i < values; ++i)
        QJzovaSet_SensorTable(uint16_t(i), floatField(f.at(kCurveFirstValue + i)));
    QJzova_IoTransaction();
    return true;
}

QString ZOVA2IOCOntroller::getSystemConfig(const QString &mode)
{
    const QString name = ZOVA2Model::getModelName();
    // Slot 0 is read before the lock and refresh. The extension-module slots follow in the map's
    // key order.
    QString body = getSlotSystemConfig(mode, name, 0);
    QMutexLocker locker(&m_mutex);
    // The refresh runs under the lock, so the loop walks the module list it produced.
    refreshExtModules();
    for (auto module = m_extModules.constBegin(); module != m_extModules.constEnd(); ++module)
        body += getSlotSystemConfig(mode, name, module.key());
    return body;
}

// Each point adds "#ident®source®"; an AI point also adds its sensor id after the last separator.
// A point without a product name shows the device name as its source.
QString ZOVA2IOCOntroller::getSlotSystemConfig(const QString &mode, const QString &deviceName, uint8_t slot)
{
    QMutexLocker locker(&m_mutex);
    const auto part = [&](const ZOVA2IOPointMap &map, bool withSensor) {
        QString text;
        // A slot with no points contributes empty text.
        for (const ZOVA2IOItemCfg *item : map.value(slot)) {
            const QString source = item->getProductName().isEmpty() ? deviceName : item->getProductName();
            text += QLatin1Char('#') + item->getIdentText() + kSep + source + kSep;
            if (withSensor)
                text += QString::number(item->getSensorId());
        }
        return text;
    };
    // Inputs always appear. Outputs are added only in "all" mode, DO before AO.
    QString text = part(m_diPoints, false) + part(m_aiPoints, true);
    if (mode == QLatin1String("all"))
        text += part(m_doPoints, false) + part(m_aoPoints, false);
    return text;
}
