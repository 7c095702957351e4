/*
 * Point configuration from the web interface (put®config®KIND®KEY®PARAMETER®VALUE): one handler per
 * kind. Each holds the controller's mutex for its whole run, database statements included, so no
 * value-change slot or console request changes the record in between. A stored setting goes to the
 * io database first; the record follows only once the database took it, and a record field that
 * changed is announced as live data of the point's kind.
 */

#include "zova2iocontroller.h"

#include "zova2_db_io.h"
#include "zova2iocontroller_p.h"

#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringList>

namespace {
// Joins the kind and point key into the database address, as in "di®07_0", and joins the answer
// fields.
const QString kSep = QStringLiteral("®");
// A measuring module's AI setValue sets its point and the next two at most.
constexpr int kMaxAiValues = 3;

/* NN_S as the point records write their keys: two digits, three from 100 on, and a slot 0 to 6. */
bool isGuiPointKey(const QString &key)
{
    // "07_0" and "100_6" match. "7_0", "099_1" and "05_7" do not: a three-digit number cannot
    // start with 0, and slots stop at 6. The regular expression is built once.
    static const QRegularExpression pattern(QStringLiteral("^([0-9]{2}|[1-9][0-9]{2})_[0-6]$"));
    return pattern.match(key).hasMatch();
}

// The slot comes from the part after '_', then the whole key selects the record. An unknown slot
// or key gives a null pointer.
ZOVA2IOItemCfg *pointOf(const ZOVA2IOPointMap &map, const QString &key)
{
    const QStringList parts = key.split(QLatin1Char('_'), Qt::SkipEmptyParts);
    if (parts.size() < 2)
        return nullptr;
    return map.value(uint8_t(unsignedOrZero(parts.at(1)))).value(key);
}

/* "di", key, state, record range, the two pulse-counter switches, count, name, description. */
QString diLayout(const QString &key, const QString &state, const ZOVA2IOItemCfg &item)
{
    return QStringList{QStringLiteral("di"),
                       key,
                       state,
                       QString::number(item.getRecordRange()),
                       QString::number(item.getPulseCounterCapable()),
                       QString::number(item.getPulseCounterActive()),
                       QString::number(item.getPulseCounterValue()),
                       item.getName(),
                       item.getDescription()}
        .join(kSep);
}

/* "do" or "ao", key, value, record range, name, description, manual mode; the defaults of a missing
 * point are "0", empty, empty, "0". */
QString outputLayout(const QString &kind, const QString &key, const QString &value,
                     const ZOVA2IOItemCfg *item, const QString &description)
{
    // The caller supplies the description, so the answer can show a text that was just stored even
    // when no record exists.
    return QStringList{kind,
                       key,
                       value,
                       item ? QString::number(item->getRecordRange()) : QStringLiteral("0"),
                       item ? item->getName() : QString(),
                       description,
                       item ? QString::number(item->getManualMode()) : QStringLiteral("0")}
        .join(kSep);
}

// The description comes from the record, or is empty without one.
QString outputLayout(const QString &kind, const QString &key, const QString &value,
                     const ZOVA2IOItemCfg *item)
{
    return outputLayout(kind, key, value, item, item ? item->getDescription() : QString());
}
} // namespace

// A rejected key is logged with an excerpt, and the handler returns empty text, which
// answerGuiClient drops.
bool ZOVA2IOCOntroller::acceptGuiPointKey(const QString &pointKey, const QString &handler) const
{
    if (isGuiPointKey(pointKey))
        return true;
    logError(QStringLiteral("ZOVA2IOCOntroller::%1 : '%2' is no point key").arg(handler, excerpt(pointKey)));
    return false;
}

// Writes to the io database first and touches the record only after the write succeeds. With no
// database, the write counts as failed. `changed` is computed before the setter runs.
bool ZOVA2IOCOntroller::storeGuiSetting(GuiSetting setting, ZOVA2IOItemCfg *item, const QString &ioAddress,
                                        const QString &text, const QString &failure, bool *changed)
{
    *changed = false;
    // A numeric setting that does not parse is stored as 0; a description uses the raw text.
    const int value = signedOrZero(text);
    bool stored = false;
    if (m_ioDb) {
        switch (setting) {
        case GuiSetting::Description:
            stored = m_ioDb->setDescriptionByAddress(ioAddress, text);
            break;
        case GuiSetting::RecordRange:
            stored = m_ioDb->setRecordByAddress(ioAddress, value);
            break;
        case GuiSetting::PulseCounterActive:
            stored = m_ioDb->setPcActiveByAddress(ioAddress, value);
            break;
        }
    }
    // The failure text gets the io address as its %1.
    if (!stored) {
        logError(failure.arg(ioAddress));
        return false;
    }
    // Without a record, only the database holds the setting and nothing is announced.
    if (!item)
        return true;
    switch (setting) {
    case GuiSetting::Description:
        *changed = item->getDescription() != text;
        item->setDescription(text);
        break;
    case GuiSetting::RecordRange:
        *changed = item->getRecordRange() != value;
        item->setRecordRange(value);
        break;
    case GuiSetting::PulseCounterActive:
        *changed = item->getPulseCounterActive() != uint(value);
        item->setPulseCounterActive(uint(value));
        break;
    }
    // Setting the same value again is stored, but produces no live data.
    if (*changed)
        emit sigNewLiveDataToGUIClients(item->getConfigTelegram(m_extModules), item->getTypeString());
    return true;
}

QString ZOVA2IOCOntroller::setConfigFromGuiDI(const QString &pointKey, const QString &parameter,
                                              const QString &value)
{
    if (!acceptGuiPointKey(pointKey, QStringLiteral("setConfigFromGuiDI")))
        return QString();
    const QString ioAddress = QStringLiteral("di") + kSep + pointKey;
    // The key is checked before the lock. onNewGUICommand already holds the lock when it calls
    // this.
    QMutexLocker locker(&m_mutex);
    ZOVA2IOItemCfg *item = pointOf(m_diPoints, pointKey);
    bool changed = false;
    // A description can be set without a record. The answer then has range "0" and empty counter,
    // name and description fields.
    if (parameter == QLatin1String("description")) {
        if (!storeGuiSetting(
                GuiSetting::Description, item, ioAddress, value,
                QStringLiteral("ZOVA2IOCOntroller::onNewGUICommand : cannot set description for '%1'"),
                &changed))
            return QString();
        const QString state = getDIValueStrByAddress(pointKey);
        return item ? diLayout(pointKey, state, *item)
                    : QStringList{QStringLiteral("di"),
                                  pointKey,
                                  state,
                                  QStringLiteral("0"),
                                  {},
                                  {},
                                  {},
                                  {},
                                  {}}
                          .join(kSep);
    }
    if (parameter == QLatin1String("setS0")) {
        // The pulse counter is on or off; any other value would be stored as a switch state it is not.
        if (value != QLatin1String("0") && value != QLatin1String("1")) {
            logError(
                QStringLiteral("ZOVA2IOCOntroller::setConfigFromGuiDI : '%1' is no pulse-counter state for "
                               "'%2'")
                    .arg(excerpt(value), ioAddress));
            return QString();
        }
        if (!storeGuiSetting(
                GuiSetting::PulseCounterActive, item, ioAddress, value,
                QStringLiteral(
                    "ZOVA2IOCOntroller::onNewGUICommand : cannot set pulse counter active for '%1'"),
                &changed))
            return QString();
        const QString state = getDIValueStrByAddress(pointKey);
        // Without a record, this answer leaves the range field empty, unlike the description
        // answer.
        return item ? diLayout(pointKey, state, *item)
                    : QStringList{QStringLiteral("di"), pointKey, state, {}, {}, {}, {}, {}, {}}.join(kSep);
    }
    if (parameter == QLatin1String("setRecRange")) {
        // A record range needs a record. Without one, nothing is stored and the answer is empty.
        if (!item ||
            !storeGuiSetting(
                GuiSetting::RecordRange, item, ioAddress, value,
                QStringLiteral("ZOVA2IOCOntroller::onNewGUICommand : cannot set record range for '%1'"),
                &changed))
            return QString();
        return diLayout(pointKey, getDIValueStrByAddress(pointKey), *item);
    }
    if (parameter == QLatin1String("setPC")) {
        // The record's count follows with the polling thread's next read.
        if (!item)
            return QString();
        // The count text is passed on without a check here.
        setDICounterValueByAddress(pointKey, value);
        return diLayout(pointKey, getDIValueStrByAddress(pointKey), *item);
    }
    return QString();
}

QString ZOVA2IOCOntroller::setConfigFromGuiDO(const QString &pointKey, const QString &parameter,
                                              const QString &value)
{
    if (!acceptGuiPointKey(pointKey, QStringLiteral("setConfigFromGuiDO")))
        return QString();
    const QString kind = QStringLiteral("do");
    const QString ioAddress = kind + kSep + pointKey;
    QMutexLocker locker(&m_mutex);
    ZOVA2IOItemCfg *item = pointOf(m_doPoints, pointKey);
    bool changed = false;
    if (parameter == QLatin1String("setValue")) {
        // An output is on or off. Record and answer show what the output drives after the write: an
        // output in manual mode keeps its hand state, a shorted one stays off.
        const uint state = unsignedOrZero(value) != 0 ? 1 : 0;
        const bool written = setDOValueByAddress(pointKey, int(state));
        const QString shown = getDOValueStrByAddress(pointKey);
        // The record follows only a successful write whose read-back is a plain 0 or 1.
        if (written && item && (shown == QLatin1String("0") || shown == QLatin1String("1")))
            item->setValue(shown.toUInt());
        // The description comes from descriptionOf for the io address, not from the record.
        return outputLayout(kind, pointKey, shown, item, descriptionOf(ioAddress));
    }
    if (parameter == QLatin1String("description")) {
        if (!storeGuiSetting(
                GuiSetting::Description, item, ioAddress, value,
                QStringLiteral("ZOVA2IOCOntroller::setConfigFromGuiDO : cannot set description for '%1'"),
                &changed))
            return QString();
        // The answer shows the new description even when no record exists.
        return outputLayout(kind, pointKey, getDOValueStrByAddress(pointKey), item, value);
    }
    if (parameter == QLatin1String("setRecRange")) {
        if (!item ||
            !storeGuiSetting(
                GuiSetting::RecordRange, item, ioAddress, value,
                QStringLiteral("ZOVA2IOCOntroller::setConfigFromGuiDO : cannot set record range for '%1'"),
                &changed))
            return QString();
        return outputLayout(kind, pointKey, getDOValueStrByAddress(pointKey), item);
    }
    return QString();
}

QString ZOVA2IOCOntroller::setConfigFromGuiAI(const QString &pointKey, const QString &parameter,
                                              const QString &value)
{
    if (!acceptGuiPointKey(pointKey, QStringLiteral("setConfigFromGuiAI")))
        return QString();
    const QString kind = QStringLiteral("ai");
    const QString ioAddress = kind + kSep + pointKey;
    QMutexLocker locker(&m_mutex);
    ZOVA2IOItemCfg *item = pointOf(m_aiPoints, pointKey);
    bool changed = false;
    if (parameter == QLatin1String("description")) {
        if (!storeGuiSetting(
                GuiSetting::Description, item, ioAddress, value,
                QStringLiteral("ZOVA2IOCOntroller::setConfigFromGuiAI : cannot set description for '%1'"),
                &changed))
            return QString();
        // The order is kind, key, value, range, sensor id, name and description, with no
        // manual-mode field.
        return QStringList{kind,
                           pointKey,
                           getAIValueByAddress(pointKey),
                           item ? QString::number(item->getRecordRange()) : QStringLiteral("0"),
                           item ? QString::number(item->getSensorId()) : QStringLiteral("0"),
                           item ? item->getName() : QString(),
                           value}
            .join(kSep);
    }
    // No database write happens here; setAiSensorFromGui decides the answer.
    if (parameter == QLatin1String("setConfig"))
        return setAiSensorFromGui(item, pointKey, value);
    if (parameter == QLatin1String("setRecRange")) {
        if (!item ||
            !storeGuiSetting(
                GuiSetting::RecordRange, item, ioAddress, value,
                QStringLiteral("ZOVA2IOCOntroller::setConfigFromGuiAI : cannot set record range for '%1'"),
                &changed))
            return QString();
        // Only an actual change of an AI range updates the record tick interval.
        if (changed)
            updateRecordTickInterval();
        // Unlike the description answer, this one ends with the manual mode.
        return QStringList{kind,
                           pointKey,
                           getAIValueByAddress(pointKey),
                           QString::number(item->getRecordRange()),
                           QString::number(item->getSensorId()),
                           item->getName(),
                           item->getDescription(),
                           QString::number(item->getManualMode())}
            .join(kSep);
    }
    // The values are set only for a known point. Either way the answer is empty, so the client
    // gets none.
    if (parameter == QLatin1String("setValue") && item)
        setAiValuesFromGui(pointKey, value);
    return QString();
}

/*
 * The library's sensor id is 8 bits; the answer shows the id the point now has: the one given when
 * the controller took it, else the record's own.
 */
QString ZOVA2IOCOntroller::setAiSensorFromGui(ZOVA2IOItemCfg *item, const QString &pointKey,
                                              const QString &value)
{
    QString sensor = value;
    if (item) {
        // Only the low 8 bits are kept: "300" gives 44, and "-1" gives 255.
        const uint sensorId = uint(signedOrZero(value)) & 0xFFu;
        // If the controller refuses the id, the answer shows the record's id instead of the one
        // requested.
        sensor = setAISensorConfigByAddress(pointKey, sensorId, false) ? QString::number(sensorId)
                                                                       : QString::number(item->getSensorId());
    }
    return QStringList{QStringLiteral("ai"),
                       pointKey,
                       getAIValueByAddress(pointKey),
                       item ? QString::number(item->getRecordRange()) : QStringLiteral("0"),
                       sensor,
                       item ? item->getName() : QString(),
                       item ? item->getDescription() : QString()}
        .join(kSep);
}

/* Values for this point and the next ones of its slot, as a measuring module takes them together. */
void ZOVA2IOCOntroller::setAiValuesFromGui(const QString &pointKey, const QString &value)
{
    // Empty parts are skipped, so "10_20_" gives two values.
    const QStringList values = value.split(QLatin1Char('_'), Qt::SkipEmptyParts);
    // More than three values set nothing at all, not even the first three.
    if (values.size() > kMaxAiValues) {
        logError(
            QStringLiteral("ZOVA2IOCOntroller::setConfigFromGuiAI : %1 values for '%2', at most %3 taken")
                .arg(values.size())
                .arg(pointKey)
                .arg(kMaxAiValues));
        return;
    }
    // The key passed isGuiPointKey, so both parts exist. For example, "05_2" with "1_2_3" sets
    // points 5, 6 and 7 of slot 2 to 1, 2 and 3.
    const QStringList parts = pointKey.split(QLatin1Char('_'));
    const uint first = unsignedOrZero(parts.at(0));
    const uint slot = unsignedOrZero(parts.at(1));
    for (int i = 0; i < values.size(); ++i)
        setAIValueByAddress(ZOVA2IOItemCfg::makePointKey(first + uint(i), slot),
                            unsignedOrZero(values.at(i)));
}

QString ZOVA2IOCOntroller::setConfigFromGuiAO(const QString &pointKey, const QString &parameter,
                                              const QString &value)
{
    if (!acceptGuiPointKey(pointKey, QStringLiteral("setConfigFromGuiAO")))
        return QString();
    const QString kind = QStringLiteral("ao");
    const QString ioAddress = kind + kSep + pointKey;
    QMutexLocker locker(&m_mutex);
    ZOVA2IOItemCfg *item = pointOf(m_aoPoints, pointKey);
    bool changed = false;
    if (parameter == QLatin1String("description")) {
        if (!storeGuiSetting(
                GuiSetting::Description, item, ioAddress, value,
                QStringLiteral("ZOVA2IOCOntroller::setConfigFromGuiAO : cannot set description for '%1'"),
                &changed))
            return QString();
        return outputLayout(kind, pointKey, getAOValueByAddress(pointKey), item, value);
    }
    if (parameter == QLatin1String("setValue")) {
        // The value is written only for a known point, but the answer always shows the current
        // read-back.
        if (item)
            setAOValueByAddress(pointKey, value);
        return outputLayout(kind, pointKey, getAOValueByAddress(pointKey), item);
    }
    if (parameter == QLatin1String("setRecRange")) {
        if (!item ||
            !storeGuiSetting(
                GuiSetting::RecordRange, item, ioAddress, value,
                QStringLiteral("ZOVA2IOCOntroller::setConfigFromGuiAO : cannot set record range for '%1'"),
                &changed))
            return QString();
        // Only an actual change of an AO range updates the record tick interval.
        if (changed)
            updateRecordTickInterval();
        return outputLayout(kind, pointKey, getAOValueByAddress(pointKey), item);
    }
    return QString();
}
