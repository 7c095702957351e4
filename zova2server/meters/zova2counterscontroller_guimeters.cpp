/*
 * Builds meterhub request lines for GUI commands that address one meter, either from checked
 * command fields or from the meter's row in the counter database. readTarget and requestHead turn
 * address type, address and baud rate into the common head of a line. Each handler appends its own
 * fields, joins them with "®" and queues the line with a request kind. DIZ configuration and data
 * reads also leave state in members next to the queued line. Meters on bus SYSTEM are answered at
 * once from querySystemCounters instead of being queued.
 */
#include "zova2counterscontroller.h"

#include "meters/guirequestfields.h"
#include "meters/zova2_db_counter.h"
#include "storage/zova2_db_data.h"

/*
 * The GUI commands that address a meter through meterhub. Each request is written from checked
 * fields (GuiRequestFields) or from the meter's row; a command whose fields do not pass gets the
 * refusal of its family at once and queues nothing. The answers come from the answer dispatcher.
 */

namespace {
const QChar kSeparator(0x00AE);
const QString kLogPrefix = QStringLiteral("ZOVA2CountersController::onNewGUICommand : ");
const QString kMbus = QStringLiteral("MBUS");
const QString kCaller = QStringLiteral("onNewGUICommand");
/* Kinds of the GUI's requests: a configuration request whose answer is matched by its keyword,
 * a request matched by its keyword only, and the S0/M converter's. */
constexpr int kConfigKind =
    ZOVA2CountersController::REQUEST_GUI_CONFIG | ZOVA2CountersController::REQUEST_KEEP_LINE;
constexpr int kKeptKind = ZOVA2CountersController::REQUEST_KEEP_LINE;
constexpr int kSmConfigKind =
    ZOVA2CountersController::REQUEST_S0M_CONFIG | ZOVA2CountersController::REQUEST_KEEP_LINE;
/* DIZ types and device types are small codes; the bound only keeps them numbers. */
constexpr quint32 kMaxCode = 0xFFFF;
// Highest primary address accepted by "set mbus pa"; values 0 to 250 pass.
constexpr quint32 kHighestPrimary = 250;

/* The M-Bus meter a command names by address type (field n), address and baud rate. */
struct MeterTarget
{
    QString type;
    QString address;
    int baud = 0;
};

// Reads the type from field typeField, the address from the next field and the baud rate from the
// one after. && stops at the first failure, and the address is checked against the type just read.
// The fields are read unchecked, so the row's count must cover typeField + 2.
bool readTarget(const QStringList &fields, int typeField, MeterTarget *target)
{
    return GuiRequestFields::addressType(fields.at(typeField), &target->type) &&
           GuiRequestFields::meterAddress(target->type, fields.at(typeField + 1), &target->address) &&
           GuiRequestFields::baudRate(fields.at(typeField + 2), &target->baud);
}

/* The request's head: keyword, bus, baud rate, address type and address. */
QStringList requestHead(const QString &keyword, const MeterTarget &target)
{
    // For example GETVALS with baud 2400, type PA and address 5 gives GETVALS, MBUS, 2400, PA, 5
    // before joining.
    return {keyword, kMbus, QString::number(target.baud), target.type, target.address};
}

/* A DIZ clock request up to its counter id ("0"): meter, baud rate and DIZ type from fields 3 to 6. */
bool readDizClockRequest(const QStringList &fields, const QString &keyword, QStringList *request)
{
    MeterTarget target;
    quint32 dizType = 0;
    if (!readTarget(fields, 3, &target) ||
        !GuiRequestFields::unsignedNumber(fields.at(6), kMaxCode, &dizType))
        return false;
    *request = requestHead(keyword, target) << QString::number(dizType) << QStringLiteral("0");
    return true;
}

QString logTarget(const char *what, const QStringList &fields)
{
    // The fields are logged as received, before any check. Every caller's row requires at least 6
    // fields, so fields 3 to 5 exist.
    return kLogPrefix + QStringLiteral("%1 for counter with '%2' address '%3' and baud rate '%4' received")
                            .arg(QLatin1String(what), fields.at(3), fields.at(4), fields.at(5));
}
} // namespace

ZOVA2CounterPtr ZOVA2CountersController::loadKnownCounter(quint32 znr, const QString &caller)
{
    // Without a counter database every id counts as unknown. The null result lets callers send
    // their own refusal.
    if (!m_counterDb || !m_counterDb->hasCounter(znr)) {
        logError(QStringLiteral("ZOVA2CountersController::%1 : counter with db-id '%2' unknown!")
                     .arg(caller)
                     .arg(znr));
        return ZOVA2CounterPtr();
    }
    // Each call builds a new counter from the database row; nothing is kept between calls.
    ZOVA2CounterPtr counter = ZOVA2CounterPtr::create();
    counter->setZnr(znr);
    m_counterDb->populateCounter(*counter);
    return counter;
}

void ZOVA2CountersController::guiTestAlive(const QStringList &fields, const QString &uuid)
{
    // Field 1 is the counter id, since this row has only its keyword before it.
    logDebug(kLogPrefix + QStringLiteral("testalive for counter with db-id '%1' received").arg(fields.at(1)));
    quint32 znr = 0;
    const ZOVA2CounterPtr counter = GuiRequestFields::unsignedNumber(fields.at(1), UINT32_MAX, &znr)
                                        ? loadKnownCounter(znr, kCaller)
                                        : ZOVA2CounterPtr();
    // One refusal covers a non-numeric id, an unknown counter and a false result from
    // sendTestAlive. On success nothing is sent here.
    if (!counter || !sendTestAlive(counter, kKeptKind, QString()))
        emit sigNewDataToGUIClient(QStringLiteral("testalive®nack"), uuid);
}

void ZOVA2CountersController::guiGetTmConfig(const QStringList &fields, const QString &uuid)
{
    logDebug(logTarget("get tm config", fields));
    MeterTarget target;
    if (!readTarget(fields, 3, &target)) {
        emit sigNewDataToGUIClient(QStringLiteral("tm®config®nack"), uuid);
        return;
    }
    // This is the same GETVALS line that "set sm config" queues; only the request kind differs
    // between the two.
    enqueueControllerRequest(requestHead(QStringLiteral("GETVALS"), target).join(kSeparator), kConfigKind);
}

void ZOVA2CountersController::guiSetTmConfig(const QStringList &fields, const QString &uuid)
{
    logDebug(logTarget("set tm config", fields));
    MeterTarget target;
    // Fields 6 and 7 are only checked as integer literals and go into the line exactly as written.
    if (!readTarget(fields, 3, &target) || !GuiRequestFields::integerLiteral(fields.at(6)) ||
        !GuiRequestFields::integerLiteral(fields.at(7))) {
        emit sigNewDataToGUIClient(QStringLiteral("tm®config®nack"), uuid);
        return;
    }
    enqueueControllerRequest(
        (requestHead(QStringLiteral("TMCONFIG"), target) << fields.at(6) << fields.at(7)).join(kSeparator),
        kConfigKind);
}

void ZOVA2CountersController::guiSetSmConfig(const QStringList &fields, const QString &uuid)
{
    logDebug(kLogPrefix + QStringLiteral("set sm config"));
    logDebug(
        QStringLiteral("ZOVA2CountersController::onsmconfig : buad rate '%1' address '%2' address_type '%3'")
            .arg(fields.at(5), fields.at(4), fields.at(3)));
    MeterTarget target;
    if (!readTarget(fields, 3, &target)) {
        emit sigNewDataToGUIClient(QStringLiteral("smconfig®nack"), uuid);
        return;
    }
    enqueueControllerRequest(requestHead(QStringLiteral("GETVALS"), target).join(kSeparator), kSmConfigKind);
}

/*
 * The meter is named by address, or with "ZNR" by its id in the counter database, whose row then
 * gives the address. The configuration text begins with the number of load-profile datapoints.
 */
void ZOVA2CountersController::guiSetDizConfig(const QStringList &fields, const QString &uuid)
{
    logDebug(logTarget("set diz config", fields));
    const QString nack = QStringLiteral("diz®config®nack");
    MeterTarget target;
    quint32 znr = 0;
    ZOVA2CounterPtr counter;
    // On the id path, field 3 is compared with ZNR regardless of case. The id is bounded by
    // INT32_MAX so that it fits the int kept in m_dizConfigZnr.
    const bool byId = fields.at(3).toUpper() == QLatin1String("ZNR");
    if (byId && GuiRequestFields::unsignedNumber(fields.at(4), INT32_MAX, &znr))
        counter = loadKnownCounter(znr, kCaller);
    if (counter) {
        const QStringList address = mbusAddressFields(*counter);
        // The row's address is used only when isSafeRequestText accepts it. Otherwise
        // target.address stays empty and the command is refused below.
        if (isSafeRequestText(*counter, address, kCaller)) {
            target.type = address.at(0);
            target.address = address.at(1);
        }
    }
    // By id, fields 4 and 5 hold the id and the baud rate. By address, readTarget reads fields 3
    // to 5. In both cases field 5 is read as the baud rate again below.
    const bool addressed = byId ? !target.address.isEmpty() : readTarget(fields, 3, &target);
    quint32 dizType = 0;
    quint32 count = 0;
    quint32 deviceType = 0;
    // Only the part of field 7 before the first ";" is the count; for example "12;a;b" gives 12.
    if (!addressed || !GuiRequestFields::baudRate(fields.at(5), &target.baud) ||
        !GuiRequestFields::unsignedNumber(fields.at(6), kMaxCode, &dizType) ||
        !GuiRequestFields::unsignedNumber(fields.at(7).section(QLatin1Char(';'), 0, 0), INT32_MAX, &count) ||
        !GuiRequestFields::unsignedNumber(fields.at(8), kMaxCode, &deviceType)) {
        emit sigNewDataToGUIClient(nack, uuid);
        return;
    }
    // The queued line carries only the DIZ type and count, so the full field 7 and the device type
    // are kept in members. m_dizConfigZnr changes only on the id path; otherwise it keeps its
    // former value.
    if (byId)
        m_dizConfigZnr = int(znr);
    m_dizConfigText = fields.at(7);
    m_dizConfigType = int(deviceType);
    enqueueControllerRequest((requestHead(QStringLiteral("DIZCONFIG"), target)
                              << QString::number(dizType) << QString::number(count))
                                 .join(kSeparator),
                             kConfigKind);
}

void ZOVA2CountersController::guiGetDizClock(const QStringList &fields, const QString &uuid)
{
    logDebug(logTarget("get diz clock", fields));
    QStringList request;
    if (!readDizClockRequest(fields, QStringLiteral("DIZGETCLOCK"), &request)) {
        emit sigNewDataToGUIClient(QStringLiteral("diz®clock®nack"), uuid);
        return;
    }
    enqueueControllerRequest(request.join(kSeparator), kConfigKind);
}

/* The clock value is in UTC when the data database writes UTC time stamps. */
void ZOVA2CountersController::guiSetDizClock(const QStringList &fields, const QString &uuid)
{
    logDebug(logTarget("set diz clock", fields));
    QStringList request;
    if (!readDizClockRequest(fields, QStringLiteral("DIZSETCLOCK"), &request)) {
        emit sigNewDataToGUIClient(QStringLiteral("diz®clock®nack"), uuid);
        return;
    }
    const bool utc = m_dataDb && m_dataDb->utcTimeStamps();
    // Appended after the counter-id slot: UC when the data database writes UTC stamps, LC
    // otherwise or when there is no data database.
    request << (utc ? QStringLiteral("UC") : QStringLiteral("LC"));
    enqueueControllerRequest(request.join(kSeparator), kConfigKind);
}

void ZOVA2CountersController::guiSetMbusPa(const QStringList &fields, const QString &uuid)
{
    int baud = 0;
    quint32 primary = 0;
    QString secondary;
    // Field 3 is the baud rate, field 4 the primary address and field 5 the secondary address,
    // checked as type SA. The queued line has no address-type field.
    if (!GuiRequestFields::baudRate(fields.at(3), &baud) ||
        !GuiRequestFields::unsignedNumber(fields.at(4), kHighestPrimary, &primary) ||
        !GuiRequestFields::meterAddress(QStringLiteral("SA"), fields.at(5), &secondary)) {
        emit sigNewDataToGUIClient(QStringLiteral("mbus®pa®nack®invalid_argument"), uuid);
        return;
    }
    enqueueControllerRequest(QStringList{QStringLiteral("ASSIGN"), kMbus, QString::number(baud),
                                         QString::number(primary), secondary}
                                 .join(kSeparator),
                             kKeptKind);
    logDebug(kLogPrefix + QStringLiteral("set mbus setting primary address"));
}

/* The baud-rate change runs as the counter setup; field 4 is not read. */
void ZOVA2CountersController::guiSetMbusBd(const QStringList &fields, const QString &uuid)
{
    int oldBaud = 0;
    int newBaud = 0;
    // Field 3 is the old baud rate, field 5 the meter address text and field 6 the new baud rate.
    // startCounterSetup runs only when both rates pass, and a false result from it is refused like
    // a bad rate.
    const bool started = GuiRequestFields::baudRate(fields.at(3), &oldBaud) &&
                         GuiRequestFields::baudRate(fields.at(6), &newBaud) &&
                         startCounterSetup(fields.at(5), oldBaud, newBaud);
    logDebug(kLogPrefix + QStringLiteral("set mbus setting baud rate"));
    if (!started)
        emit sigNewDataToGUIClient(QStringLiteral("mbus®bd®nack®invalid_argument"), uuid);
}

void ZOVA2CountersController::guiGetData(const QStringList &fields, const QString &uuid)
{
    logDebug(kLogPrefix + QStringLiteral("get data for counter with db-id '%1' received").arg(fields.at(2)));
    quint32 znr = 0;
    // The id is bounded by INT32_MAX so that it fits m_dataRequestZnr.
    const ZOVA2CounterPtr counter = GuiRequestFields::unsignedNumber(fields.at(2), INT32_MAX, &znr)
                                        ? loadKnownCounter(znr, kCaller)
                                        : ZOVA2CounterPtr();
    const QString prefix =
        QStringLiteral("data®") + (counter ? QString::number(znr) : fields.at(2)) + kSeparator;
    if (!counter) {
        emit sigNewDataToGUIClient(prefix + QStringLiteral("nack"), uuid);
        return;
    }
    QStringList request = {QStringLiteral("GETVALS"), counter->getBusText(),
                           QString::number(counter->getBaud())};
    switch (counter->getBusType()) {
    case ZOVA2Counter::BUS_MBUS:
        request << mbusAddressFields(*counter);
        break;
    case ZOVA2Counter::BUS_MODBUS: {
        const int prim = counter->getPrimaryAddress();
        QStringList registers;
        for (const ZOVA2DatapointPtr &datapoint : counter->getDatapoints())
            registers << datapoint->getRegister();
        // Modbus reads put 0 in the baud slot. The address is the primary address, or the
        // counter's address text when the primary is -1, followed by the model template and the
        // comma-joined register list.
        request[2] = QStringLiteral("0");
        request << QStringLiteral("PA") << (prim == -1 ? counter->getAddress() : QString::number(prim))
                << modelTemplateOf(*counter) << QStringLiteral("REGISTER")
                << registers.join(QLatin1Char(','));
        break;
    }
    case ZOVA2Counter::BUS_SYSTEM:
        answerSystemCounterRead(counter, prefix, uuid);
        // Bus SYSTEM returns here, so it skips the text check and leaves m_dataRequestZnr
        // unchanged.
        return;
    default:
        request << QStringLiteral("SA") << counter->getAddress();
        break;
    }
    // Only the fields after keyword, bus and baud rate are checked; any rejected text refuses the
    // read.
    if (!isSafeRequestText(*counter, request.mid(3), kCaller)) {
        emit sigNewDataToGUIClient(prefix + QStringLiteral("nack"), uuid);
        return;
    }
    // This is set only for a queued read, so a refused read leaves the previous id in place.
    m_dataRequestZnr = int(znr);
    enqueueControllerRequest(request.join(kSeparator), kConfigKind);
}

/* A meter on bus SYSTEM is read from the I/O controller at once: one answer line per datapoint. */
void ZOVA2CountersController::answerSystemCounterRead(const ZOVA2CounterPtr &counter, const QString &prefix,
                                                      const QString &uuid)
{
    QStringList lines;
    querySystemCounters(counter, now(), &lines);
    if (lines.isEmpty()) {
        emit sigNewDataToGUIClient(prefix + QStringLiteral("nack"), uuid);
        return;
    }
    QString answer;
    for (const QString &line : qAsConst(lines))
        answer += prefix + line + QLatin1Char('\n');
    emit sigNewDataToGUIClient(answer, uuid);
}
