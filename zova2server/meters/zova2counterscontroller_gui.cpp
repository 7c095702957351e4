/*
 * Turns each text command from a GUI client into one handler call. The command is split at "®"
 * into fields and matched against a static table, row by row in table order. The first row whose
 * keywords lead the command decides. Its busy and field-count rules may answer "busy", send a
 * refusal or stay silent; otherwise its handler runs with the fields and the client's id. Handlers
 * here either queue a line for meterhub through enqueueControllerRequest, call the I/O controller,
 * or keep the counter-setup lock held in m_searchClientUuid and m_setupWaitingClients.
 */
#include "zova2counterscontroller.h"

#include "io/zova2iocontroller.h"
#include "meters/guirequestfields.h"
#include "meters/zova2_db_counter_discovery.h"

/*
 * The GUI counter protocol: the command table, and the commands answered without meterhub (setup
 * lock, I/O controller texts, maintenance, search start and abort). Keywords are lower case and
 * compared as they stand; answers go to the requester unless said otherwise.
 */

namespace {
// Field separator of the GUI protocol ("®"). The lines queued for meterhub are joined with it as
// well.
const QChar kSeparator(0x00AE);
const QChar kListSeparator(QLatin1Char('#'));
const QString kLogPrefix = QStringLiteral("ZOVA2CountersController::onNewGUICommand : ");
const QString kBusy = QStringLiteral("busy");
const QString kModbusConfigError = QStringLiteral("modbus®config®1®error");
/* The three lists of "enable": datapoints to activate, to deactivate and to update. */
constexpr int kEnableLists = 3;
/* Fields of each "enable" list before its datapoint ids. */
constexpr int kEnableListHead = 2;
/* Widths of the Modbus serial settings in the I/O library. */
constexpr quint32 kMax8Bit = 0xFF;
constexpr quint32 kMax16Bit = 0xFFFF;

/* The keyword fields of a command row, written with blanks for "®". */
QStringList words(const char *keywords)
{
    // For example "get tm config" gives the keywords get, tm and config, which are compared with
    // fields 0 to 2.
    return QString::fromLatin1(keywords).split(QLatin1Char(' '));
}
} // namespace

// Columns are keywords, least field count, rules, refusal and handler. The first matching row
// wins, so a row must come before any row whose keywords lead its own. For example
// "search®mbus®abort" has 3 fields. If "search mbus" came first, it would match; with 3 fields
// below its count of 5 and no refusal, the command would be dropped silently.
const QList<ZOVA2CountersController::GuiCommandRow> &ZOVA2CountersController::guiCommandRows()
{
    using C = ZOVA2CountersController;
    // An empty refusal means a command that is too short for its row gets no answer.
    const QString none;
    static const QList<GuiCommandRow> rows = {
        {words("search mbus abort"), 3, 0, none, &C::guiSearchAbort},
        {words("search mbus"), 5, 0, none, &C::guiSearch},
        {words("enable"), 1, 0, none, &C::guiEnable},
        {words("update"), 3, 0, none, &C::guiUpdateCounter},
        {words("delete"), 3, 0, none, &C::guiDeleteCounter},
        {words("activate counter"), 3, 0, none, &C::guiUpdateCounter},
        {words("deactivate counter"), 3, 0, none, &C::guiUpdateCounter},
        {words("get counter setup"), 3, 0, none, &C::guiGetCounterSetup},
        {words("get system config"), 3, 0, none, &C::guiGetSystemConfig},
        {words("set counter setup"), 3, 0, none, &C::guiSetCounterSetup},
        {words("reset counter setup"), 3, 0, none, &C::guiResetCounterSetup},
        {words("get modbus config 1"), 4, 0, none, &C::guiGetModbusConfig},
        {words("set modbus config 1"), 8, 0, kModbusConfigError, &C::guiSetModbusConfig},
        {words("testalive"), 2, EXACT_COUNT, QStringLiteral("testalive®nack"), &C::guiTestAlive},
        {words("get tm config"), 6, EXACT_COUNT | BUSY_RULE, QStringLiteral("tm®config®nack"),
         &C::guiGetTmConfig},
        {words("set tm config"), 8, EXACT_COUNT | BUSY_RULE, QStringLiteral("tm®config®nack"),
         &C::guiSetTmConfig},
        {words("set sm config"), 6, 0, QStringLiteral("smconfig®nack"), &C::guiSetSmConfig},
        {words("set diz config"), 9, EXACT_COUNT | BUSY_RULE, QStringLiteral("diz®config®nack"),
         &C::guiSetDizConfig},
        {words("get diz clock"), 7, EXACT_COUNT | BUSY_RULE, QStringLiteral("diz®clock®nack"),
         &C::guiGetDizClock},
        {words("set diz clock"), 7, EXACT_COUNT | BUSY_RULE, QStringLiteral("diz®clock®nack"),
         &C::guiSetDizClock},
        {words("set mbus pa"), 6, 0, QStringLiteral("mbus®pa®nack®invalid_argument"), &C::guiSetMbusPa},
        {words("set mbus bd"), 7, 0, QStringLiteral("mbus®bd®nack®invalid_argument"), &C::guiSetMbusBd},
        {words("get errorcounters"), 3, EXACT_COUNT, none, &C::guiGetErrorCounters},
        {words("get data"), 3, EXACT_COUNT | BUSY_RULE, none, &C::guiGetData},
        {words("ack"), 1, 0, none, &C::guiAck},
    };
    return rows;
}

void ZOVA2CountersController::onNewGUICommand(const QString &gui_cmd, const QString &conn_uuid)
{
    logDebug(kLogPrefix + QStringLiteral("GUI command received: %1").arg(gui_cmd));
    // QString::split keeps empty parts, so fields always has at least one element and first() is
    // defined. An empty command gives one empty field.
    const QStringList fields = gui_cmd.split(kSeparator);
    runGuiCommand(fields, conn_uuid);
    // Every command except "ack" records its sender, even when no row matched or the handler
    // refused it.
    if (fields.first() != QLatin1String("ack"))
        m_configClientUuid = conn_uuid;
}

/*
 * A row whose leading keywords match but whose later ones do not is passed over. A command that
 * lacks a field its row reads gets the row's refusal, when it has one; one with more fields than
 * an exact row takes is ignored. The busy rule comes before both.
 */
bool ZOVA2CountersController::runGuiCommand(const QStringList &fields, const QString &uuid)
{
    for (const GuiCommandRow &row : guiCommandRows()) {
        if (fields.size() < row.keywords.size() || fields.mid(0, row.keywords.size()) != row.keywords)
            continue;
        // The busy rule is checked before the counts. While m_configRequestPending is set, even a
        // malformed command of such a row is answered "busy".
        if ((row.rules & BUSY_RULE) && m_configRequestPending) {
            emit sigNewDataToGUIClient(kBusy, uuid);
            return true;
        }
        // Extra fields on an exact row end the search without the refusal; for example
        // "testalive®7®x" gets no answer.
        if ((row.rules & EXACT_COUNT) && fields.size() > row.fieldCount)
            return true;
        if (fields.size() < row.fieldCount) {
            if (!row.nack.isEmpty())
                emit sigNewDataToGUIClient(row.nack, uuid);
            return true;
        }
        (this->*row.handler)(fields, uuid);
        return true;
    }
    return false;
}

// ---- Search

void ZOVA2CountersController::guiSearchAbort(const QStringList &fields, const QString &)
{
    logDebug(kLogPrefix + QStringLiteral("send to meterhub: %1").arg(fields.at(2)));
    enqueueControllerRequest(QStringLiteral("ABORT"), REQUEST_KEEP_LINE);
}

/* The search line is written again from its checked fields; a search that cannot be written
 * leaves the discovery database as it is and sends nothing. */
void ZOVA2CountersController::guiSearch(const QStringList &fields, const QString &)
{
    int baud = 0;
    QString type;
    QString range = fields.at(4);
    bool valid =
        GuiRequestFields::baudRate(fields.at(2), &baud) && GuiRequestFields::addressType(fields.at(3), &type);
    if (valid && type == QLatin1String("PA"))
        valid = GuiRequestFields::primaryRange(range);
    else if (valid)
        valid = GuiRequestFields::searchMask(range, &range);
    if (!valid || !m_discoveryDb) {
        logError(kLogPrefix +
                 QStringLiteral("search refused: '%1'").arg(excerpt(fields.join(kSeparator), 64)));
        return;
    }
    // Old discovery results for this baud rate are removed before the new search is queued, and
    // m_searchBaud records the rate the search belongs to.
    m_discoveryDb->deleteCountersByBaud(baud);
    m_searchBaud = baud;
    const QString line =
        QStringList{QStringLiteral("SEARCH"), QStringLiteral("MBUS"), QString::number(baud), type, range}
            .join(kSeparator);
    logDebug(kLogPrefix + QStringLiteral("send to meterhub: %1").arg(line));
    enqueueControllerRequest(line, REQUEST_SEARCH | REQUEST_KEEP_LINE);
}

// ---- Maintenance

void ZOVA2CountersController::guiEnable(const QStringList &fields, const QString &)
{
    // Fields are joined back and cut at "#", and empty pieces do not count as lists. For example
    // "enable®a®5®6#®b®7#®c" gives three lists. Dropping two head fields from each leaves 5 and 6
    // to activate, 7 to deactivate and nothing to update.
    const QStringList lists = fields.join(kSeparator).split(kListSeparator, Qt::SkipEmptyParts);
    // With fewer than three lists, nothing changes and the interval is not recomputed. Lists after
    // the third are ignored.
    if (lists.size() < kEnableLists) {
        logError(kLogPrefix + QStringLiteral("enable refused, %1 of 3 lists").arg(lists.size()));
        return;
    }
    for (int list = 0; list < kEnableLists; ++list) {
        const QStringList ids = lists.at(list).split(kSeparator).mid(kEnableListHead);
        for (const QString &text : ids) {
            quint32 id = 0;
            if (!GuiRequestFields::unsignedNumber(text, UINT32_MAX, &id))
                logError(kLogPrefix + QStringLiteral("enable: '%1' is no datapoint id").arg(excerpt(text)));
            else if (list == 0)
                activateDatapoint(id);
            else if (list == 1)
                deactivateDatapoint(id);
            else
                updateDatapoint(id);
        }
    }
    updateSamplingInterval();
}

// This handler is shared by "update", "activate counter" and "deactivate counter". Each reads the
// id from field 2 and calls updateCounter, so the keyword does not change what is done.
void ZOVA2CountersController::guiUpdateCounter(const QStringList &fields, const QString &)
{
    quint32 znr = 0;
    if (GuiRequestFields::unsignedNumber(fields.at(2), UINT32_MAX, &znr))
        updateCounter(znr);
    // The interval is recomputed even when field 2 is not a number.
    updateSamplingInterval();
}

void ZOVA2CountersController::guiDeleteCounter(const QStringList &fields, const QString &)
{
    quint32 znr = 0;
    if (GuiRequestFields::unsignedNumber(fields.at(2), UINT32_MAX, &znr))
        deleteCounter(znr);
    updateSamplingInterval();
}

// ---- Setup lock

void ZOVA2CountersController::guiGetCounterSetup(const QStringList &, const QString &uuid)
{
    // An empty m_searchClientUuid means no client holds the counter setup.
    if (m_searchClientUuid.isEmpty()) {
        emit sigNewDataToGUIClient(QStringLiteral("counter®setup®idle"), uuid);
        return;
    }
    // The requester waits in m_setupWaitingClients and the holder is sent "testalive". Waiting
    // clients are answered on the next "ack", whichever client sends it.
    m_setupWaitingClients.insert(uuid);
    emit sigNewDataToGUIClient(QStringLiteral("testalive"), m_searchClientUuid);
}

void ZOVA2CountersController::guiSetCounterSetup(const QStringList &, const QString &uuid)
{
    // Taking the setup over from another client tells the former holder "counter®setup®running". A
    // holder that sets it again gets no message, and the requester is never answered.
    if (!m_searchClientUuid.isEmpty() && m_searchClientUuid != uuid)
        emit sigNewDataToGUIClient(QStringLiteral("counter®setup®running"), m_searchClientUuid);
    m_searchClientUuid = uuid;
    logDebug(kLogPrefix + QStringLiteral("counter setup set"));
}

void ZOVA2CountersController::guiResetCounterSetup(const QStringList &, const QString &uuid)
{
    // Only the holder can release the setup.
    if (uuid != m_searchClientUuid)
        return;
    m_searchClientUuid.clear();
    logDebug(kLogPrefix + QStringLiteral("counter setup reset"));
}

void ZOVA2CountersController::guiAck(const QStringList &, const QString &)
{
    // The set is copied and cleared before the signals go out, so the loop runs over a copy that
    // no slot can change. A client added during the emits waits for the next ack.
    const QSet<QString> waiting = m_setupWaitingClients;
    m_setupWaitingClients.clear();
    for (const QString &uuid : waiting)
        emit sigNewDataToGUIClient(QStringLiteral("counter®setup®running"), uuid);
}

// ---- I/O controller texts

void ZOVA2CountersController::guiGetSystemConfig(const QStringList &fields, const QString &uuid)
{
    QString answer = QStringLiteral("system®config");
    if (m_ioController) {
        // The row needs 3 fields, so field 3 is read only when there are exactly 4. "all" there
        // asks for the full config; any other case asks with "get".
        const bool all = fields.size() == 4 && fields.at(3) == QLatin1String("all");
        answer += m_ioController->getSystemConfig(all ? QStringLiteral("all") : QStringLiteral("get"));
    }
    emit sigNewDataToGUIClient(answer, uuid);
}

void ZOVA2CountersController::guiGetModbusConfig(const QStringList &fields, const QString &uuid)
{
    // A fifth field is optional; "1" there reloads the Modbus models before the config is read.
    if (fields.size() > 4 && fields.at(4) == QLatin1String("1"))
        loadModbusModels();
    logDebug(kLogPrefix + QStringLiteral("get modbus config"));
    emit sigNewDataToGUIClient(m_ioController ? m_ioController->getModbusConfig(1) : kModbusConfigError,
                               uuid);
}

/* Settings that are no numbers of their width are refused rather than written as 0. */
void ZOVA2CountersController::guiSetModbusConfig(const QStringList &fields, const QString &uuid)
{
    quint32 baud = 0;
    quint32 parity = 0;
    quint32 retries = 0;
    quint32 timeout = 0;
    // Fields 4 to 7 are baud rate, parity, retries (up to 255) and timeout (up to 65535). && stops
    // at the first field that fails.
    const bool valid = GuiRequestFields::unsignedNumber(fields.at(4), UINT32_MAX, &baud) &&
                       GuiRequestFields::unsignedNumber(fields.at(5), UINT32_MAX, &parity) &&
                       GuiRequestFields::unsignedNumber(fields.at(6), kMax8Bit, &retries) &&
                       GuiRequestFields::unsignedNumber(fields.at(7), kMax16Bit, &timeout);
    logDebug(kLogPrefix + QStringLiteral("get modbus config"));
    if (!valid || !m_ioController) {
        emit sigNewDataToGUIClient(kModbusConfigError, uuid);
        return;
    }
    emit sigNewDataToGUIClient(m_ioController->setModbusConfig(1, baud, parity, retries, timeout), uuid);
}

void ZOVA2CountersController::guiGetErrorCounters(const QStringList &fields, const QString &uuid)
{
    if (!m_ioController)
        return;
    const QString &bus = fields.at(2);
    // "modbus" maps to 1, "mbus" to 2 and anything else to 0. For example "get®errorcounters®mbus"
    // asks for 2 and answers "errorcounters®mbus®" followed by the returned text.
    const int number = bus == QLatin1String("modbus") ? 1 : bus == QLatin1String("mbus") ? 2 : 0;
    emit sigNewDataToGUIClient(QStringLiteral("errorcounters®") + bus + kSeparator +
                                   m_ioController->getModbusErrorCounters(number),
                               uuid);
}
