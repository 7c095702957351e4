/*
 * Renders the texts that identify one I/O point record and its configuration telegram, and decides
 * from a record-range code whether a recording is due at a given tick. The static helpers kindText
 * and makePointKey are the building blocks: the instance getters feed them the record's kind,
 * index and slot, so the point key, I/O address, identification text and telegram all spell a
 * point the same way. isRecordDue reads only the item's record-range code, trying the sub-minute
 * codes through subMinuteRecordPeriodMs before the minute, hour and day codes.
 */
#include "zova2ioitemcfg.h"

#include <QDate>
#include <QDateTime>
#include <QStringList>
#include <QTime>

namespace {
const QChar kSeparator(0x00AE); // "®", the field separator of the web-interface texts
const QString kError = QStringLiteral("ERROR");
// Status code of an extension-module table entry for which buildConfigTelegram writes "ERROR" in
// place of the point's value.
constexpr int kModuleInError = 2;

/* Codes 1 to 5: every 1, 5, 10, 15 or 30 minutes; 6 to 10: every 1, 2, 4, 6 or 12 hours. */
constexpr int kMinuteSteps[] = {1, 5, 10, 15, 30};
constexpr int kHourSteps[] = {1, 2, 4, 6, 12};
} // namespace

// Only these two members differ from the in-class defaults; every other field stays 0 or empty.
ZOVA2IOItemCfg::ZOVA2IOItemCfg() : m_pulseCounterCapable(1), m_valueText(QStringLiteral("0.0")) {}

ZOVA2IOItemCfg::ZOVA2IOItemCfg(int kind, int subType, uint index, uint slot, int pinIndex, uint value,
                               int recordRange, const QString &name, const QString &description)
    : m_kind(kind), m_subType(subType), m_index(index), m_slot(slot), m_pinIndex(pinIndex), m_name(name),
      m_description(description), m_value(value), m_recordRange(recordRange)
{
}

ZOVA2IOItemCfg::ZOVA2IOItemCfg(int kind, uint index, uint slot, int pinIndex, uint value,
                               uint pulseCounterCapable, uint pulseCounterActive, uint64_t pulseCounterValue,
                               int recordRange, const QString &name, const QString &description)
    : m_kind(kind), m_index(index), m_slot(slot), m_pinIndex(pinIndex), m_name(name),
      m_description(description), m_value(value), m_pulseCounterCapable(pulseCounterCapable),
      m_pulseCounterActive(pulseCounterActive), m_pulseCounterValue(pulseCounterValue),
      m_recordRange(recordRange)
{
}

ZOVA2IOItemCfg::ZOVA2IOItemCfg(int kind, uint index, uint slot, int pinIndex, const QString &valueText,
                               int sensorId, int recordRange, const QString &name, const QString &description)
    : m_kind(kind), m_index(index), m_slot(slot), m_pinIndex(pinIndex), m_name(name),
      m_description(description), m_valueText(valueText), m_sensorId(sensorId), m_recordRange(recordRange)
{
}

QString ZOVA2IOItemCfg::makePointKey(uint index, uint slot)
{
    // The width of two is a minimum: index 3 in slot 0 gives "03_0", and index 123 in slot 2 gives
    // "123_2".
    return QStringLiteral("%1_%2").arg(index, 2, 10, QLatin1Char('0')).arg(slot);
}

QString ZOVA2IOItemCfg::kindText(int kind)
{
    switch (kind) {
    case KIND_DI:
        return QStringLiteral("di");
    case KIND_DO:
        return QStringLiteral("do");
    case KIND_AI:
        return QStringLiteral("ai");
    case KIND_AO:
        return QStringLiteral("ao");
    default:
        return QStringLiteral("undef");
    }
}

QString ZOVA2IOItemCfg::makeIoAddress(int kind, uint index, uint slot)
{
    return kindText(kind) + kSeparator + makePointKey(index, slot);
}

QString ZOVA2IOItemCfg::getTypeString() const
{
    return kindText(m_kind);
}

QString ZOVA2IOItemCfg::getAddress() const
{
    return makePointKey(m_index, m_slot);
}

QString ZOVA2IOItemCfg::getGlobalAddress() const
{
    // The order differs from the point key: the slot comes before the padded index, so a DO at
    // index 3 of slot 2 reads "do_2_03" against the point key "03_2".
    return QStringLiteral("%1_%2_%3").arg(kindText(m_kind)).arg(m_slot).arg(m_index, 2, 10, QLatin1Char('0'));
}

QString ZOVA2IOItemCfg::getIdentText() const
{
    return QStringList{kindText(m_kind), getAddress(), m_name, m_description}.join(kSeparator);
}

QString ZOVA2IOItemCfg::buildConfigTelegram(const ZOVA2ExtModuleTable &extModules) const
{
    // Kinds other than DI and DO, including any undefined kind, send the value text and take the
    // DO/AO field layout below.
    const bool digital = m_kind == KIND_DI || m_kind == KIND_DO;
    QString value = digital ? QString::number(m_value) : m_valueText;
    // Only extension slots are checked; slot 0 is the base unit and always sends its value. The
    // slot is looked up by its low eight bits.
    if (m_slot != 0) {
        const auto module = extModules.constFind(uint8_t(m_slot));
        if (module == extModules.constEnd() || module->second == kModuleInError)
            value = kError;
    }
    // Every kind starts with the same four fields: kind, point key, value and record-range code.
    QStringList fields{kindText(m_kind), getAddress(), value, QString::number(m_recordRange)};
    switch (m_kind) {
    case KIND_DI:
        fields << QString::number(m_pulseCounterCapable) << QString::number(m_pulseCounterActive)
               << QString::number(m_pulseCounterValue) << m_name << m_description;
        break;
    case KIND_AI:
        fields << QString::number(m_sensorId) << m_name << m_description;
        break;
    default: // DO and AO
        fields << m_name << m_description << QString::number(m_manualMode);
        break;
    }
    // The product name closes the telegram for every kind, after the kind-specific fields.
    fields << m_productName;
    return fields.join(kSeparator);
}

QString ZOVA2IOItemCfg::getConfigTelegram(const ZOVA2ExtModuleTable &extModules) const
{
    return buildConfigTelegram(extModules);
}

int subMinuteRecordPeriodMs(int code)
{
    switch (code) {
    case -3:
        return 1000;
    case -4:
        return 5000;
    case -5:
        return 10000;
    case -6:
        return 15000;
    case -7:
        return 20000;
    case -8:
        return 30000;
    default:
        return 0;
    }
}

bool isRecordDue(QDateTime &tick_time, const ZOVA2IOItemCfg *item)
{
    if (!tick_time.isValid())
        return false;
    const QTime cleared = tick_time.time();
    // Rebuilding the time drops the milliseconds, and because tick_time is taken by reference the
    // caller's object loses them too.
    tick_time.setTime(QTime(cleared.hour(), cleared.minute(), cleared.second()));
    const QTime t = tick_time.time();
    const int code = item->getRecordRange();
    if (const int periodMs = subMinuteRecordPeriodMs(code))
        return t.second() % (periodMs / 1000) == 0;
    // Each coarser step first needs every finer unit at zero: code 7 (every 2 hours) is due at
    // 14:00:00, but at 14:30:00 the minute test returns false before the hour is looked at.
    if (t.second() != 0)
        return false;
    if (code >= 1 && code <= 5)
        return t.minute() % kMinuteSteps[code - 1] == 0;
    if (t.minute() != 0)
        return false;
    if (code >= 6 && code <= 10)
        return t.hour() % kHourSteps[code - 6] == 0;
    // Codes 11 to 13 can only be due at midnight; codes 0, -1, -2 and any code above 13 reach the
    // last line and yield false.
    if (t.hour() != 0)
        return false;
    const QDate day = tick_time.date();
    return code == 11 || (code == 12 && day.dayOfWeek() == Qt::Monday) || (code == 13 && day.day() == 1);
}
