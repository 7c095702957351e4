#include "zova2datapoint.h"

#include <QDate>
#include <QRegularExpression>
#include <QTime>

namespace {
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");
constexpr qint64 kMinuteMs = 60 * 1000;
constexpr qint64 kHour = 3600;

/* base without its seconds and milliseconds. They are subtracted rather than set, so that a local
 * time that occurs twice (the hour after daylight saving time ends) keeps its occurrence. */
QDateTime truncatedToMinute(const QDateTime &base)
{
    const QTime time = base.time();
    return base.addMSecs(-(time.second() * 1000 + time.msec()));
}

/* Midnight of date in base's time zone. */
QDateTime midnightOf(const QDateTime &base, const QDate &date)
{
    QDateTime result = base;
    result.setDate(date);
    result.setTime(QTime(0, 0));
    return result;
}

/* The first mark of `step` seconds within the minute after base (codes -8 to -3). */
QDateTime nextSecondMark(const QDateTime &base, int step)
{
    const int second = base.time().second();
    return truncatedToMinute(base).addSecs(second / step * step + step);
}

/* The first mark of `step` minutes within the hour after base (codes 1 to 5). */
QDateTime nextMinuteMark(const QDateTime &base, int step)
{
    const int minute = base.time().minute();
    return truncatedToMinute(base).addSecs((step - minute % step) * 60);
}

/*
 * The first full hour after base whose local hour is a multiple of step (codes 6 to 10). Full hours
 * are walked in real time, so a day with a changed offset still gives every mark of the clock once.
 */
QDateTime nextHourMark(const QDateTime &base, int step)
{
    const QDateTime hourStart = truncatedToMinute(base).addMSecs(-base.time().minute() * kMinuteMs);
    QDateTime mark = hourStart.addSecs(kHour);
    for (int i = 0; i < 24 && mark.time().hour() % step != 0; ++i)
        mark = mark.addSecs(kHour);
    return mark;
}

/* The first day of the next calendar period of `months` months (1, 3, 6 or 12) after date. */
QDate nextPeriodStart(const QDate &date, int months)
{
    const int startMonth = (date.month() - 1) / months * months + 1;
    return QDate(date.year(), startMonth, 1).addMonths(months);
}

QDateTime nextDayMark(const QDateTime &base, int rangeCode)
{
    const QDate date = base.date();
    switch (rangeCode) {
    case 11:
        return midnightOf(base, date.addDays(1));
    case 12:
        return midnightOf(base, date.addDays(8 - date.dayOfWeek()));
    case 13:
        return midnightOf(base, nextPeriodStart(date, 1));
    case 14:
        return midnightOf(base, nextPeriodStart(date, 3));
    case 15:
        return midnightOf(base, nextPeriodStart(date, 6));
    default:
        return midnightOf(base, nextPeriodStart(date, 12));
    }
}
} // namespace

ZOVA2Datapoint::ZOVA2Datapoint() = default;

ZOVA2Datapoint::ZOVA2Datapoint(quint32 dpnr, const QString &name, const QString &factor,
                               const QString &format, const QString &unit, const QString &reg,
                               const QString &obisId)
    : m_dpnr(dpnr), m_name(name), m_factor(factor), m_format(format), m_unit(unit), m_register(reg),
      m_obisId(obisId)
{
}

ZOVA2Datapoint::~ZOVA2Datapoint() = default;

void ZOVA2Datapoint::setFields(const ZOVA2Datapoint &other)
{
    m_dpnr = other.m_dpnr;
    m_id = other.m_id;
    m_znr = other.m_znr;
    m_name = other.m_name;
    m_factor = other.m_factor;
    m_format = other.m_format;
    m_unit = other.m_unit;
    m_register = other.m_register;
    m_freezeId = other.m_freezeId;
    m_datatype = other.m_datatype;
    m_i = other.m_i;
    m_u = other.m_u;
    m_prim = other.m_prim;
    m_measuring = other.m_measuring;
    m_sensType = other.m_sensType;
    m_sensOffset = other.m_sensOffset;
    m_obisId = other.m_obisId;
    m_app = other.m_app;
    m_appArgs = other.m_appArgs;
    m_config = other.m_config;
    m_readout = other.m_readout;
    m_last = other.m_last;
    m_range = other.m_range;
}

QString ZOVA2Datapoint::getLastString() const
{
    return m_last.toString(kTimeFormat);
}

QString ZOVA2Datapoint::propertyText(const QString &key) const
{
    if (key == QLatin1String("FACTOR"))
        return m_factor;
    if (key == QLatin1String("RANGE"))
        return QString::number(quint32(m_range));
    if (key == QLatin1String("FACTOR_U"))
        return QString::number(m_u);
    if (key == QLatin1String("FACTOR_I"))
        return QString::number(m_i);
    if (key == QLatin1String("MEASURING"))
        return QString::number(m_measuring);
    if (key == QLatin1String("OBIS_ID"))
        return m_obisId;
    if (key == QLatin1String("FIRST"))
        return m_readout.toString(kTimeFormat);
    return QString();
}

QStringList ZOVA2Datapoint::buildAppArgumentList() const
{
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    QStringList arguments;
    for (const QString &word : m_appArgs.split(whiteSpace, Qt::SkipEmptyParts))
        arguments.append(propertyText(word));
    return arguments;
}

QDateTime ZOVA2Datapoint::nextSampleTime(const QDateTime &base, int rangeCode)
{
    static const int kSecondSteps[] = {1, 5, 10, 15, 20, 30}; // codes -3 to -8
    static const int kMinuteSteps[] = {1, 5, 10, 15, 30};     // codes 1 to 5
    static const int kHourSteps[] = {1, 2, 4, 6, 12};         // codes 6 to 10
    if (!base.isValid())
        return QDateTime();
    if (rangeCode >= -8 && rangeCode <= -3)
        return nextSecondMark(base, kSecondSteps[-3 - rangeCode]);
    if (rangeCode >= 1 && rangeCode <= 5)
        return nextMinuteMark(base, kMinuteSteps[rangeCode - 1]);
    if (rangeCode >= 6 && rangeCode <= 10)
        return nextHourMark(base, kHourSteps[rangeCode - 6]);
    if (rangeCode >= 11 && rangeCode <= 16)
        return nextDayMark(base, rangeCode);
    return QDateTime();
}
