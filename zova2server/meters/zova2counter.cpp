/*
 * Holds one meter: its bus code, primary and secondary address, name, template file name and a map
 * of datapoints keyed by dpnr. The map is filled either from a counter message, whose fields are
 * split by kSeparator, or from a JSON model template file. Bus codes convert to and from the texts
 * that the databases store in their bus column.
 */
#include "zova2counter.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <QVariant>

#include <climits>

namespace {
const QChar kSeparator(0x00AE);
const QString kGroupStart = QStringLiteral("DP");
const QString kUnknownFormat = QStringLiteral("UNKNOWN");
const QString kNoRegister = QStringLiteral("-1");
/* Fields of a datapoint group after "DP": type name, factor, unit. */
constexpr int kGroupFields = 3;

// Indexed by bus code, so the order must follow the codes from BUS_NONE to BUS_SYSTEM.
const char *const kBusTexts[] = {"none", "MBUS", "MODBUS", "SYSTEM"};

/* A template value as text: a number gives its decimal text, a missing key an empty text. */
QString templateText(const QJsonObject &entry, const char *key)
{
    return entry.value(QLatin1String(key)).toVariant().toString();
}
} // namespace

ZOVA2Counter::ZOVA2Counter() : Logable(QStringLiteral("zova2"), QStringLiteral("COUNTER")) {}

ZOVA2Counter::ZOVA2Counter(int busType) : ZOVA2Counter()
{
    m_bus = busType;
}

ZOVA2Counter::ZOVA2Counter(int busType, int prim, const QString &address) : ZOVA2Counter(busType)
{
    m_prim = prim;
    m_address = address;
}

ZOVA2Counter::~ZOVA2Counter() = default;

QString ZOVA2Counter::getBusText() const
{
    const bool known = m_bus >= BUS_MBUS && m_bus <= BUS_SYSTEM;
    return QString::fromLatin1(kBusTexts[known ? m_bus : BUS_NONE]);
}

void ZOVA2Counter::setBusText(const QString &bus)
{
    // The comparison is exact and case-sensitive, so "mbus" or any unknown text leaves BUS_NONE.
    m_bus = BUS_NONE;
    for (int code = BUS_MBUS; code <= BUS_SYSTEM; ++code) {
        if (bus == QLatin1String(kBusTexts[code]))
            m_bus = code;
    }
}

void ZOVA2Counter::setLastDpId(quint32 id)
{
    // Only raises the stored id, except that 0 resets it: 7 then 5 keeps 7, and a following 0
    // gives 0.
    if (id == 0 || id > m_lastDpId)
        m_lastDpId = id;
}

void ZOVA2Counter::setDatapoints(const ZOVA2DatapointMap &datapoints)
{
    if (&datapoints != &m_datapoints)
        m_datapoints = datapoints;
}

void ZOVA2Counter::setDataFromCounterMessage(const QString &text, int firstDpnr)
{
    const QStringList parts = text.split(kSeparator);
    // Prim and address are taken only from a message that starts with "COUNTER". A prim that is
    // not a number, or is above INT_MAX, becomes 0. Groups are read from field 3 on in either
    // case.
    if (parts.first() == QLatin1String("COUNTER")) {
        bool ok = false;
        const uint prim = parts.value(1).toUInt(&ok);
        m_prim = ok && prim <= uint(INT_MAX) ? int(prim) : 0;
        m_address = parts.value(2);
    }
    // A firstDpnr below 1 marks a search reply: the map is rebuilt from dpnr 1 and registers come
    // from the message. Otherwise groups are numbered from firstDpnr into the existing map, with
    // register "-1".
    const bool fromSearch = firstDpnr < 1;
    if (fromSearch)
        m_datapoints.clear();
    quint32 dpnr = fromSearch ? 1 : quint32(firstDpnr);
    for (int i = 3; i < parts.size(); ++dpnr) {
        // Stops at the first field that is not "DP", or at a group with fewer than three fields
        // after it; groups already read stay in the map.
        if (parts.at(i) != kGroupStart || i + kGroupFields >= parts.size())
            return;
        const int after = i + kGroupFields + 1;
        // A field after the unit that is not "DP" is the group's register. Example: COUNTER, 5, A,
        // DP, E, 0.1, kWh, 12, DP, P, 1, W gives dpnr 1 with register 12 (i goes from 3 to 8) and
        // dpnr 2 without one (i goes to 12 and the loop ends).
        const bool hasTelegram = after < parts.size() && parts.at(after) != kGroupStart;
        const QString reg = fromSearch && hasTelegram ? parts.at(after) : kNoRegister;
        const QString &factor = parts.at(i + 2);
        const QString &unit = parts.at(i + 3);
        const ZOVA2DatapointPtr existing = m_datapoints.value(dpnr);
        // An existing datapoint keeps its name; only factor, unit, format and register change.
        if (existing) {
            existing->setFactor(factor);
            existing->setUnit(unit);
            existing->setFormat(kUnknownFormat);
            existing->setRegister(reg);
        } else {
            m_datapoints.insert(dpnr, ZOVA2DatapointPtr::create(dpnr, parts.at(i + 1), factor, kUnknownFormat,
                                                                unit, reg, QString()));
        }
        i = hasTelegram ? after + 1 : after;
    }
}

bool ZOVA2Counter::setDataFromModelTemplateFile(const QString &path)
{
    // Cleared first, so every failing return leaves an empty map.
    m_datapoints.clear();
    if (!QFile::exists(path)) {
        logError(QStringLiteral("ZOVA2Counter::setDataFromModelTemplateFile, Error: template file '%1' "
                                "doesn't exist!")
                     .arg(path));
        return false;
    }
    QFile file(path);
    const bool opened = file.open(QIODevice::ReadOnly | QIODevice::Text);
    // An unreadable file parses as an empty object. Prim then becomes 0 and name empty, and the
    // template name is still set before the method returns false without a log.
    const QByteArray content = opened ? file.readAll() : QByteArray();
    file.close();
    const QJsonObject device =
        QJsonDocument::fromJson(content).object().value(QLatin1String("device")).toObject();
    m_prim = device.value(QLatin1String("Address")).toInt();
    m_name = device.value(QLatin1String("Type")).toVariant().toString();
    // Only the file name is kept, not its directory.
    m_template = QFileInfo(path).fileName();
    const QJsonArray rx = device.value(QLatin1String("RX")).toArray();
    for (int k = 0; k < rx.size(); ++k) {
        const QJsonObject entry = rx.at(k).toObject();
        // RX entries are numbered from 1 in array order, and a missing factor becomes "1.0".
        QString factor = templateText(entry, "factor");
        if (factor.isEmpty())
            factor = QStringLiteral("1.0");
        const quint32 dpnr = quint32(k + 1);
        m_datapoints.insert(
            dpnr, ZOVA2DatapointPtr::create(dpnr, templateText(entry, "description"), factor,
                                            templateText(entry, "format"), templateText(entry, "unit"),
                                            templateText(entry, "register"), templateText(entry, "obis")));
    }
    if (!opened)
        return false;
    if (device.isEmpty()) {
        logError(QStringLiteral("ZOVA2Counter::setDataFromModelTemplateFile, Error: template file '%1' "
                                "holds no meter template!")
                     .arg(path));
        return false;
    }
    return true;
}
