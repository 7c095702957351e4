/*
 * Takes each line meterhub sends, decides whether it answers the single outstanding request, and
 * routes it by its first keyword to a handler that replies to the GUI, updates the databases or
 * moves the counter setup and sampling on. parseAndDispatchControllerMessage filters the line
 * through consumeAbortAcknowledge and fitsOutstandingRequest, clears m_requestPending and stops
 * the answer timer, runs one handler and always ends in finishDispatch. A handler that expects
 * more lines sets m_requestPending again, so finishDispatch rearms the timer and keeps the request
 * open. Otherwise it closes the request, sends the next queued one, or resumes the setup walk and
 * the sampling tick. The handlers share m_outstanding, m_keptRequestText, the configuration fields
 * cleared by resetConfigurationState and the setup offset and found list.
 */
#include "zova2counterscontroller.h"

#include "meters/zova2_db_counter.h"
#include "meters/zova2_db_counter_discovery.h"
#include "storage/zova2_db_data.h"

#include <QHash>
#include <QSet>
#include <QStringList>
#include <QTimer>

/*
 * The answers of meterhub. The link carries no request identifier: an answer belongs to the one
 * request outstanding, recorded with its origin when it was sent (sendControllerRequest). A line
 * whose keyword cannot answer that request, or a values line of another meter, is a late answer of
 * an earlier request or noise: it is dropped and the wait goes on until its own answer or the answer
 * timer. Search lines belong to the running search whatever was sent since. An abort goes out at
 * once, even while another request is awaited, and meterhub acknowledges each one with a plain
 * "ACK", which would fit any request: those acknowledgements are counted and taken first.
 */

namespace {
// Field separator of every line parsed and built in this file, both meterhub lines and GUI
// answers.
const QChar kSeparator(0x00AE);
const QString kPrefix = QStringLiteral("ZOVA2CountersController::parseAndDispatchControllerMessage : ");

/* Answers any request can get. */
const QSet<QString> kGenericAnswers = {QStringLiteral("ACK"), QStringLiteral("NACK"), QStringLiteral("BUSY")};

/* The keywords that answer each request keyword; requests not listed here take any line. */
const QHash<QString, QSet<QString>> kAnswerKeywords = {
    {QStringLiteral("GETVALS"), {QStringLiteral("CNTRVALS"), QStringLiteral("GETVALS")}},
    {QStringLiteral("TESTALIVE"), {QStringLiteral("TESTALIVE")}},
    {QStringLiteral("SEARCH"), {}},
    {QStringLiteral("ABORT"), {}},
    {QStringLiteral("ASSIGN"), {QStringLiteral("ASSIGN")}},
    {QStringLiteral("SETBAUD"), {QStringLiteral("SETBAUD")}},
    {QStringLiteral("FREEZE"), {QStringLiteral("FREEZE")}},
    {QStringLiteral("TMCONFIG"), {QStringLiteral("TMCONFIG")}},
    {QStringLiteral("SMCONFIG"), {QStringLiteral("SMCONFIG")}},
    {QStringLiteral("DIZCONFIG"), {QStringLiteral("DIZCONFIG")}},
    {QStringLiteral("DATAPOINTS"), {QStringLiteral("DATAPOINTS")}},
    {QStringLiteral("DIZGETCLOCK"), {QStringLiteral("DIZGETCLOCK")}},
    {QStringLiteral("DIZSETCLOCK"), {QStringLiteral("DIZSETCLOCK")}},
};

/* Requests kept with kind 0x04 whose refusal "BUSY" the GUI hears of. */
const QSet<QString> kBusyAnsweredRequests = {QStringLiteral("SEARCH"),      QStringLiteral("TMCONFIG"),
                                             QStringLiteral("DIZCONFIG"),   QStringLiteral("DIZGETCLOCK"),
                                             QStringLiteral("DIZSETCLOCK"), QStringLiteral("DATAPOINTS"),
                                             QStringLiteral("ASSIGN"),      QStringLiteral("ABORT"),
                                             QStringLiteral("TESTALIVE"),   QStringLiteral("SETBAUD")};

// Inverse of splitting on kSeparator: rebuilds a whole line from its fields, or builds a request
// line from a list.
QString joined(const QStringList &parts)
{
    return parts.join(kSeparator);
}

// Returns the whole line when it has no separator; upper-casing lets a lower-case request keyword
// still find its kAnswerKeywords entry.
QString keywordOf(const QString &line)
{
    return line.section(kSeparator, 0, 0).toUpper();
}

/* The part of an address after its last ":" (all of it without one). */
QString afterLastColon(const QString &address)
{
    // lastIndexOf gives -1 without a colon, so mid(0) keeps the whole text; "ab:005" gives "005".
    return address.mid(address.lastIndexOf(QLatin1Char(':')) + 1);
}

/* "®" and field i in lower case, for each field from first on that the line has. */
QString lowerFieldsFrom(const QStringList &fields, int first, int last)
{
    // Stops at the end of the list, so a short line just yields fewer fields: {"X","ACK","Reason"}
    // with 1..2 gives "®ack®reason", {"X","ACK"} gives "®ack".
    QString text;
    for (int i = first; i <= last && i < fields.size(); ++i)
        text += kSeparator + fields.at(i).toLower();
    return text;
}
} // namespace

void ZOVA2CountersController::parseAndDispatchControllerMessage(const QString &line)
{
    // Splitting keeps empty parts, so even an empty line yields one (empty) field and first() is
    // always valid.
    const QStringList fields = line.split(kSeparator);
    const QString &keyword = fields.first();
    // Verifier lines bypass request matching entirely and leave the pending flag and the answer
    // timer untouched.
    if (keyword == QLatin1String("TEST")) {
        emit sigNewMessageToVerifier(line);
        return;
    }
    // Must come before the fit check: a bare "ACK" owed to an abort would otherwise count as the
    // answer of whatever request is outstanding and end it early.
    if (consumeAbortAcknowledge(keyword))
        return;
    // A dropped line leaves m_requestPending and the timer running, so the wait for the real
    // answer goes on.
    if (!fitsOutstandingRequest(fields)) {
        logError(kPrefix + QStringLiteral("answer '%1' does not fit the outstanding request '%2', dropped!")
                               .arg(excerpt(line, 80), m_hasOutstanding ? excerpt(m_outstanding.line, 80)
                                                                        : QStringLiteral("none")));
        return;
    }
    // Cleared before the handler runs; handlers that expect further lines (search lines) set it
    // again, and finishDispatch reads it to decide whether the request stays open.
    m_requestPending = false;
    if (m_answerTimer)
        m_answerTimer->stop();

    // A setup request's refusal goes to the setup before any generic handler; fields.value(1,
    // keyword) passes the reason field, or the keyword itself when the line is just "NACK" or
    // "BUSY".
    if (m_outstanding.origin == ORIGIN_SETUP &&
        (keyword == QLatin1String("BUSY") || keyword == QLatin1String("NACK")))
        refuseSetupRequest(fields.value(1, keyword));
    else if (keyword == QLatin1String("SEARCH") || keyword == QLatin1String("COUNTER"))
        dispatchSearchLine(fields);
    else if (keyword == QLatin1String("DATAPOINTS"))
        dispatchDatapoints(line);
    else if (keyword == QLatin1String("CNTRVALS") ||
             (keyword == QLatin1String("GETVALS") && fields.value(1) == QLatin1String("NACK")))
        handleValuesAnswer(fields);
    else if (keyword == QLatin1String("ASSIGN") || keyword == QLatin1String("SETBAUD"))
        dispatchAddressOrBaud(fields);
    else if (keyword == QLatin1String("BUSY"))
        dispatchBusy();
    else if (keyword == QLatin1String("NACK"))
        dispatchNack();
    else if (keyword == QLatin1String("ACK"))
        dispatchAck();
    else if (keyword == QLatin1String("TESTALIVE"))
        (m_outstanding.origin == ORIGIN_SETUP) ? dispatchSetupTest(fields) : dispatchGuiTestAlive(fields);
    else if (keyword == QLatin1String("FREEZE") || keyword == QLatin1String("SMCONFIG"))
        ;
    else if (keyword == QLatin1String("TMCONFIG"))
        dispatchTmConfig(fields);
    else if (keyword == QLatin1String("DIZCONFIG"))
        dispatchDizConfig(fields);
    else if (keyword == QLatin1String("DIZGETCLOCK"))
        dispatchDizGetClock(fields);
    else if (keyword == QLatin1String("DIZSETCLOCK"))
        dispatchDizSetClock(fields);
    else
        logError(kPrefix + QStringLiteral("unknown start keyword '%1' !").arg(excerpt(keyword)));
    // Runs for every accepted line, an unknown keyword included, so such a line still closes the
    // outstanding request.
    finishDispatch();
}

// m_abortAcksOwed counts aborts whose "ACK" has not come yet. Returns true only when the ACK is
// swallowed: owed 1 with GETVALS outstanding turns it to 0 and drops the ACK, leaving GETVALS
// waiting. When the outstanding request is the abort itself, the count still drops but the ACK
// goes on to dispatch as its answer.
bool ZOVA2CountersController::consumeAbortAcknowledge(const QString &keyword)
{
    if (m_abortAcksOwed == 0 || keyword != QLatin1String("ACK"))
        return false;
    --m_abortAcksOwed;
    if (m_hasOutstanding && m_outstanding.line == QLatin1String("ABORT"))
        return false;
    logDebug(kPrefix + QStringLiteral("acknowledge of an earlier abort taken"));
    return true;
}

// Checks run in order: search lines fit only a running search, whatever is outstanding; with
// nothing outstanding every other line is rejected; ACK, NACK and BUSY fit any request; a request
// keyword absent from kAnswerKeywords accepts anything. SEARCH and ABORT map to empty sets, so
// only the generic answers fit them.
bool ZOVA2CountersController::fitsOutstandingRequest(const QStringList &fields) const
{
    const QString &keyword = fields.first();
    if (keyword == QLatin1String("SEARCH") || keyword == QLatin1String("COUNTER"))
        return m_searchActive;
    if (!m_hasOutstanding)
        return false;
    if (kGenericAnswers.contains(keyword))
        return true;
    const auto expected = kAnswerKeywords.constFind(keywordOf(m_outstanding.line));
    if (expected == kAnswerKeywords.constEnd())
        return true;
    if (!expected->contains(keyword))
        return false;
    // Only values lines get the extra address check; every other listed keyword fits on its name
    // alone.
    return keyword != QLatin1String("CNTRVALS") || valuesLineFitsRequest(fields);
}

/*
 * "CNTRVALS" bus, address type, address: the bus and address type of the request, and its address
 * as meterhub repeats it (an M-Bus meter without the router part, an M-Bus primary address as a
 * number).
 */
bool ZOVA2CountersController::valuesLineFitsRequest(const QStringList &fields) const
{
    // Request layout: bus at 1, address type at 3, address at 4; answer layout: bus at 1, address
    // type at 2, address at 3. Shorter lines on either side never fit.
    const QStringList request = m_outstanding.line.split(kSeparator);
    if (fields.size() < 4 || request.size() < 5)
        return false;
    const QString &bus = fields.at(1);
    // The bus must match exactly, the address type in any case.
    if (bus != request.at(1) || fields.at(2).compare(request.at(3), Qt::CaseInsensitive) != 0)
        return false;
    // Off M-Bus the address must come back character for character.
    if (bus != QLatin1String("MBUS"))
        return fields.at(3) == request.at(4);
    // For M-Bus the part up to the last colon is dropped; a secondary address is then compared as
    // text, a primary one as a number, so request "ab:005" fits answer "5".
    const QString address = afterLastColon(request.at(4));
    if (fields.at(2) == QLatin1String("SA"))
        return fields.at(3) == address;
    bool answerOk = false;
    bool requestOk = false;
    const uint answered = fields.at(3).toUInt(&answerOk);
    // Both conversions must succeed, so an empty or non-numeric address on either side rejects the
    // line.
    return answerOk && answered == address.toUInt(&requestOk) && requestOk;
}

// True only when the outstanding request came from sampling and carries the znr of
// m_currentCounter; a null current counter gives false.
bool ZOVA2CountersController::answersCurrentCounter() const
{
    return m_hasOutstanding && m_outstanding.origin == ORIGIN_SAMPLING && m_currentCounter &&
           m_currentCounter->getZnr() == m_outstanding.znr;
}

// With m_requestPending set, the handler expects more lines: the timer restarts and m_outstanding
// stays. Otherwise the request closes and a queued request goes first; setup and sampling continue
// only when nothing was sent, so their next step cannot overlap an open request.
void ZOVA2CountersController::finishDispatch()
{
    if (m_requestPending) {
        m_answerTimer->start(kAnswerTimeoutMs);
        return;
    }
    m_hasOutstanding = false;
    if (sendNextQueuedRequest())
        return;
    if (!m_setupTestPending && !m_setupUseNewBaud && !m_samplingActive)
        return;
    // m_keptRequestText is cleared only here, on a continuation, so dispatchBusy, dispatchNack and
    // dispatchAck still see the kept request until then.
    m_keptRequestText.clear();
    // A pending address test takes precedence over the new-baud pass; sampling may continue in the
    // same call after either.
    if (m_setupTestPending) {
        m_setupTestPending = false;
        continueSetupWalk();
    } else if (m_setupUseNewBaud) {
        testNextSetupAddress(true);
    }
    if (m_samplingActive)
        continueSamplingTick();
}

/*
 * The walk over the addresses around the setup's pattern. It ends when the offset comes back to 0,
 * and also when four or more addresses answered and none is left to test, where stepping the offset
 * would never reach 0.
 */
void ZOVA2CountersController::continueSetupWalk()
{
    // An offset of 0 means the walk is done and the setup goes straight on; below -3 it wraps to
    // 3.
    if (m_setupOffset != 0) {
        if (m_setupOffset < -3)
            m_setupOffset = 3;
        for (;;) {
            // A true result means a test went out and the walk waits for its answer, resumed from
            // finishDispatch.
            if (testNextSetupAddress(m_setupUseNewBaud))
                return;
            if (m_setupOffset < 0) {
                // A negative offset restarts the count at 4 minus the addresses found: 2 found
                // gives 2 more steps, 4 found gives 0 and 5 give -1, both ending the walk after
                // one more try.
                m_setupOffset = 4 - m_setupFound.size();
                if (testNextSetupAddress(m_setupUseNewBaud))
                    return;
                if (m_setupOffset <= 0)
                    break;
            }
            // Trace: offset 2, nothing sent each time, steps to 1 then 0 and leaves to
            // continueCounterSetup.
            if (--m_setupOffset == 0)
                break;
        }
    }
    continueCounterSetup();
}

void ZOVA2CountersController::answerGui(const QString &text)
{
    // Every configuration answer goes to the configuration client's uuid; search answers use
    // m_searchClientUuid instead.
    emit sigNewDataToGUIClient(text, m_configClientUuid);
}

void ZOVA2CountersController::resetConfigurationState()
{
    // -1 marks no counter for both znr fields; storeDizConfiguration reads m_dizConfigZnr < 0 as
    // the discovery table, so it must run before this reset.
    m_configRequestPending = false;
    m_configRequestText.clear();
    m_dizConfigType = 0;
    m_dizConfigText.clear();
    m_dataRequestZnr = -1;
    m_dizConfigZnr = -1;
}

// START, PROGRESS and COUNTER set m_requestPending so finishDispatch keeps the search request
// open; END and an unknown word leave it cleared and close it.
void ZOVA2CountersController::dispatchSearchLine(const QStringList &fields)
{
    const QString &what = fields.value(1);
    if (fields.first() == QLatin1String("COUNTER")) {
        // The counter line is rejoined unchanged and passed whole.
        handleNewCounter(joined(fields));
        m_requestPending = true;
        m_counterFound = true;
    } else if (what == QLatin1String("START")) {
        logDebug(kPrefix + QStringLiteral("start search received"));
        m_requestPending = true;
        // m_counterFound records whether any counter came since START, so END can add "nothing".
        m_counterFound = false;
    } else if (what == QLatin1String("PROGRESS")) {
        m_requestPending = true;
        emit sigNewDataToGUIClient(QStringLiteral("search") + kSeparator + QStringLiteral("progress") +
                                       kSeparator + fields.value(2),
                                   m_searchClientUuid);
    } else if (what == QLatin1String("END")) {
        logDebug(kPrefix + QStringLiteral("end search received"));
        m_searchActive = false;
        QString answer = QStringLiteral("search") + kSeparator + QStringLiteral("end");
        if (!m_counterFound)
            answer += kSeparator + QStringLiteral("nothing");
        emit sigNewDataToGUIClient(answer, m_searchClientUuid);
    } else {
        logError(kPrefix + QStringLiteral("unknown keyword '%1' !").arg(excerpt(what)));
    }
}

void ZOVA2CountersController::dispatchDatapoints(const QString &line)
{
    // handleNewCounter's result below 1 gives "diz®config®nack"; 12 gives "diz®config®ack®12". The
    // configuration state is reset only after handleNewCounter has run.
    const int first = handleNewCounter(line);
    resetConfigurationState();
    answerGui(first < 1 ? QStringLiteral("diz") + kSeparator + QStringLiteral("config") + kSeparator +
                              QStringLiteral("nack")
                        : QStringLiteral("diz") + kSeparator + QStringLiteral("config") + kSeparator +
                              QStringLiteral("ack") + kSeparator + QString::number(first));
}

/* An ASSIGN acknowledgement is always the GUI's; only a SETBAUD one can move the setup on. */
void ZOVA2CountersController::dispatchAddressOrBaud(const QStringList &fields)
{
    const bool setBaud = fields.first() == QLatin1String("SETBAUD");
    // Gives "mbus®bd®" for a baud change and "mbus®pa®" for a primary address.
    const QString prefix = QStringLiteral("mbus") + kSeparator +
                           (setBaud ? QStringLiteral("bd") : QStringLiteral("pa")) + kSeparator;
    const QString &result = fields.value(1);
    if (result == QLatin1String("ACK")) {
        logDebug(kPrefix + QStringLiteral("ack received"));
        // With four or more addresses found, a baud acknowledgement clears the list and switches
        // to the new baud without a GUI answer; finishDispatch then tests again with
        // testNextSetupAddress(true).
        if (setBaud && m_setupFound.size() >= 4) {
            m_setupFound.clear();
            m_setupUseNewBaud = true;
            return;
        }
        answerGui(prefix + QStringLiteral("ack"));
    } else if (result == QLatin1String("NACK")) {
        // A refused baud change ends the setup; the GUI gets the reason in lower case, or an empty
        // last field when meterhub gave none.
        if (setBaud)
            resetCounterSetup();
        logError(kPrefix + QStringLiteral("no acknowledge, reason: '%1' !").arg(excerpt(fields.value(2))));
        answerGui(prefix + QStringLiteral("nack") + kSeparator + fields.value(2).toLower());
    } else {
        logError(kPrefix + QStringLiteral("unknown keyword '%1' !").arg(excerpt(result)));
    }
}

void ZOVA2CountersController::dispatchBusy()
{
    // The configuration state is cleared on every BUSY, whether or not the GUI hears of it.
    resetConfigurationState();
    if (kBusyAnsweredRequests.contains(m_keptRequestText.section(kSeparator, 0, 0)))
        answerGui(QStringLiteral("busy"));
}

/* A refusal of a request of the sampling cycle is the cycle's (the meter fails); the GUI hears of
 * the others. */
void ZOVA2CountersController::dispatchNack()
{
    // Without a configuration request, a sampling refusal stays silent; any other tells the GUI
    // and ends the search flag. With one, only requests whose keyword ends in "CONFIG" are
    // answered, and other refusals leave the configuration state as it is.
    if (!m_configRequestPending) {
        if (m_outstanding.origin != ORIGIN_SAMPLING) {
            answerGui(QStringLiteral("error") + kSeparator + QStringLiteral("nack"));
            m_searchActive = false;
        }
        return;
    }
    const QString keyword = m_keptRequestText.section(kSeparator, 0, 0);
    if (!keyword.endsWith(QLatin1String("CONFIG")))
        return;
    resetConfigurationState();
    // Drops the six letters of "CONFIG": "TMCONFIG" gives "tm®config®nack".
    answerGui((keyword.left(keyword.size() - 6) + kSeparator + QStringLiteral("CONFIG") + kSeparator +
               QStringLiteral("NACK"))
                  .toLower());
}

void ZOVA2CountersController::dispatchAck()
{
    const QString keyword = m_keptRequestText.section(kSeparator, 0, 0);
    // Same mapping as dispatchNack: "DIZCONFIG" gives "diz®config®ack"; other acknowledgements
    // change nothing.
    if (!m_configRequestPending || !keyword.endsWith(QLatin1String("CONFIG")))
        return;
    resetConfigurationState();
    answerGui((keyword.left(keyword.size() - 6) + kSeparator + QStringLiteral("CONFIG") + kSeparator +
               QStringLiteral("ACK"))
                  .toLower());
}

void ZOVA2CountersController::dispatchSetupTest(const QStringList &fields)
{
    // An answering address is added to m_setupFound under m_setupOldBaud and the walk steps on; a
    // silent one at offset 1 or below restarts the count at 4 minus those found, as in
    // continueSetupWalk.
    if (fields.value(1) == QLatin1String("ACK")) {
        m_setupFound.insert(m_setupOldBaud, nextSecondaryAddress());
        --m_setupOffset;
    } else if (m_setupOffset < 1) {
        m_setupOffset = 4 - m_setupFound.size();
    } else {
        --m_setupOffset;
    }
}

void ZOVA2CountersController::dispatchGuiTestAlive(const QStringList &fields)
{
    QString answer;
    if (fields.size() < 2) {
        answer = QStringLiteral("nack");
    } else if (m_testAliveZnr == 0) {
        answer = fields.at(1).toLower();
    } else {
        // On a retry m_testAliveZnr stays set, so the retry's answer is handled for the same
        // counter.
        if (retryTestAliveByPrimary(fields))
            return;
        // Clearing the retry mark after the second answer lets a later test of this counter retry
        // once again.
        if (!m_primRetry.isEmpty())
            m_primRetry.remove(quint32(m_testAliveZnr));
        answer = fields.at(1).toLower();
    }
    bool numeric = false;
    // A missing field 3 gives an empty text, so numeric stays false.
    const int prim = fields.value(3).toInt(&numeric);
    if (fields.size() > 3 && fields.at(2) == QLatin1String("PA") && m_testAliveZnr != 0 && numeric &&
        prim >= 1 && prim <= 250) {
        const quint32 znr = quint32(m_testAliveZnr);
        // The database is written only when no in-memory copy already held this address, including
        // when none is held at all.
        if (!adoptPrimaryAddress(znr, prim) && m_counterDb)
            m_counterDb->setPrimAddrByCounterId(znr, prim);
        m_primConfirmed.insert(znr);
    }
    answerGui(QStringLiteral("testalive") + kSeparator + answer);
    m_testAliveZnr = 0;
}

// Retries only a "NACK®NO_ANSWER" once per znr (m_primRetry), and only for a counter not set to
// secondary addressing whose primary address is 1..250. The retry reads
// "TESTALIVE®MBUS®<baud>®PA®<address>".
bool ZOVA2CountersController::retryTestAliveByPrimary(const QStringList &fields)
{
    const quint32 znr = quint32(m_testAliveZnr);
    if (fields.at(1) != QLatin1String("NACK") || fields.size() <= 2 ||
        fields.at(2) != QLatin1String("NO_ANSWER") || m_primRetry.contains(znr) || !m_counterDb)
        return false;
    ZOVA2Counter counter;
    counter.setZnr(znr);
    m_counterDb->populateCounter(counter);
    const int prim = counter.getPrimaryAddress();
    if (counter.getUseSec() != 0 || prim < 1 || prim > 250)
        return false;
    const QStringList retry = {QStringLiteral("TESTALIVE"), QStringLiteral("MBUS"),
                               QString::number(counter.getBaud()), QStringLiteral("PA"),
                               primaryAddressText(counter)};
    // Only the address part is checked by isSafeRequestText; a failing check relays the original
    // refusal.
    if (!isSafeRequestText(counter, retry.mid(4), QStringLiteral("parseAndDispatchControllerMessage")))
        return false;
    m_primRetry.insert(znr);
    enqueueRequest({joined(retry), 0, ORIGIN_GUI, 0});
    return true;
}

bool ZOVA2CountersController::adoptPrimaryAddress(quint32 znr, int prim)
{
    bool known = false;
    // Known is taken before the address is set, so it tells whether a copy already had it.
    const auto adopt = [&](const ZOVA2CounterPtr &counter) {
        if (!counter || counter->getZnr() != znr)
            return;
        known = known || counter->getPrimaryAddress() == prim;
        counter->setPrimaryAddress(prim);
    };
    adopt(m_currentCounter);
    // Every pending copy with this znr is updated too, so a queued sampling step uses the
    // confirmed address.
    for (const ZOVA2CounterPtr &counter : qAsConst(m_pendingCounters))
        adopt(counter);
    return known;
}

void ZOVA2CountersController::dispatchTmConfig(const QStringList &fields)
{
    // Clears only the request flag and text; the DIZ fields are untouched. "TMCONFIG®ACK" gives
    // "tm®config®ack".
    if (!m_configRequestPending || fields.size() < 2)
        return;
    m_configRequestPending = false;
    m_configRequestText.clear();
    answerGui(QStringLiteral("tm") + kSeparator + QStringLiteral("config") + lowerFieldsFrom(fields, 1, 2));
}

/*
 * A GUI configuration: refused, acknowledged with load-profile datapoints to fetch (DATAPOINTS
 * follows), or acknowledged without them and stored at once. A refusal is never stored, whatever the
 * configuration holds.
 */
void ZOVA2CountersController::dispatchDizConfig(const QStringList &fields)
{
    const bool acknowledged = fields.value(1) == QLatin1String("ACK");
    // Only a GUI request's answer reaches the GUI; a sampling answer skips this and can only mark
    // the current counter.
    if (m_configRequestPending && fields.size() >= 2 && m_outstanding.origin == ORIGIN_GUI) {
        const QStringList request = m_configRequestText.split(kSeparator);
        // The stored request needs seven fields; fields 3 and 4 are later read as address type and
        // address.
        const bool complete = request.size() >= 7;
        // The number before the first ";" of the configuration text; non-numeric text gives 0,
        // which stores at once.
        const uint profileCount = complete ? m_dizConfigText.section(QLatin1Char(';'), 0, 0).toUInt() : 0;
        const QString answerHead = QStringLiteral("diz") + kSeparator + QStringLiteral("config");
        if (!acknowledged) {
            resetConfigurationState();
            answerGui(answerHead + lowerFieldsFrom(fields, 1, 2));
        } else if (!complete) {
            resetConfigurationState();
            answerGui(answerHead + kSeparator + QStringLiteral("nack") + kSeparator +
                      QStringLiteral("nothing"));
        } else if (profileCount == 0) {
            // Stores before the reset, since storeDizConfiguration reads the znr, type and text
            // that the reset clears.
            const bool stored = storeDizConfiguration(request);
            answerGui(
                answerHead + kSeparator +
                (stored ? QStringLiteral("ack") + kSeparator + QStringLiteral("0") : QStringLiteral("nack")));
            resetConfigurationState();
        } else {
            // The state is kept while DATAPOINTS goes out with request fields 2 to 5;
            // dispatchDatapoints resets it after its answer.
            enqueueRequest({joined(QStringList{QStringLiteral("DATAPOINTS"), QStringLiteral("MBUS")} +
                                   request.mid(2, 4)),
                            0, ORIGIN_GUI, 0});
        }
    }
    if (m_samplingActive && acknowledged && answersCurrentCounter())
        m_dizConfigured.insert(m_currentCounter->getZnr());
}

bool ZOVA2CountersController::storeDizConfiguration(const QStringList &request)
{
    // A negative m_dizConfigZnr selects the discovery table and lookup by the request's address;
    // otherwise the counter table by znr, which must come back with the same znr.
    const bool discovery = m_dizConfigZnr < 0;
    ZOVA2Counter counter(ZOVA2Counter::BUS_MBUS);
    bool found = false;
    if (!discovery) {
        counter.setZnr(quint32(m_dizConfigZnr));
        found = m_counterDb && m_counterDb->populateCounter(counter) &&
                counter.getZnr() == quint32(m_dizConfigZnr);
    } else if (m_discoveryDb && request.at(3) == QLatin1String("PA")) {
        // An address that is not a number converts to 0.
        counter.setPrimaryAddress(int(afterLastColon(request.at(4)).toUInt()));
        found = m_discoveryDb->getCounterDataByPrimaryAddress(counter, true);
    } else if (m_discoveryDb && request.at(3) == QLatin1String("SA")) {
        counter.setAddress(request.at(4));
        found = m_discoveryDb->getCounterDataBySecondaryAddress(counter, true);
    }
    if (!found) {
        logError(kPrefix + QStringLiteral("Counter of the DIZ configuration not found!"));
        return false;
    }
    const QString oldType = counter.getDeviceType();
    counter.setDeviceType(QString::number(m_dizConfigType));
    bool stored = true;
    // Below 1 nothing is replaced; from it on all datapoints are erased and the database
    // replacement runs with that bound: first 10 keeps keys 1..9 and drops 10 onward.
    const int firstProfileDatapoint = counter.getFirstLpDp();
    if (firstProfileDatapoint < 1) {
        logDebug(kPrefix + QStringLiteral("Database replacement of data points not needed!"));
    } else {
        ZOVA2DatapointMap &datapoints = counter.getDatapoints();
        for (auto it = datapoints.lowerBound(quint32(firstProfileDatapoint)); it != datapoints.end();)
            it = datapoints.erase(it);
        const bool replaced = discovery
                                  ? m_discoveryDb->replaceCounterDatapoints(counter, firstProfileDatapoint,
                                                                            firstProfileDatapoint)
                                  : m_counterDb->replaceCounterDatapoints(counter, firstProfileDatapoint,
                                                                          firstProfileDatapoint);
        if (replaced)
            logDebug(kPrefix + QStringLiteral("Data points replaced in the database"));
        else
            logError(kPrefix + QStringLiteral("Database replacement of data points failed!"));
        stored = replaced;
    }
    // getConfig is still the stored configuration here: with it empty and the type unchanged ("5"
    // before, type 5 now), nothing is written.
    if (counter.getConfig().isEmpty() && counter.getDeviceType() == oldType) {
        logDebug(kPrefix + QStringLiteral("Counter configuration update in database not needed!"));
    } else {
        counter.setConfig(m_dizConfigText);
        const bool saved = discovery ? m_discoveryDb->saveCounterConfigAndType(counter)
                                     : m_counterDb->saveCounterConfigAndType(counter);
        if (saved)
            logDebug(kPrefix + QStringLiteral("Counter configuration updated in database"));
        else
            logError(kPrefix + QStringLiteral("Counter configuration update in database failed!"));
        // The result is true only when every write attempted succeeded, and true when none was
        // needed.
        stored = stored && saved;
    }
    // The in-memory counter is refreshed for known counters even when a write failed.
    if (!discovery)
        updateCounter(counter.getZnr());
    return stored;
}

void ZOVA2CountersController::dispatchDizGetClock(const QStringList &fields)
{
    if (!m_configRequestPending || fields.size() < 2)
        return;
    m_configRequestPending = false;
    m_configRequestText.clear();
    // With UTC stamps in the data database, a value after a "Time Stamp" field ending in a space
    // and a letter other than 'U' loses those two characters; one ending in " U" is kept.
    const bool utc = m_dataDb && m_dataDb->utcTimeStamps();
    QString answer =
        QStringLiteral("diz") + kSeparator + QStringLiteral("clock") + kSeparator + fields.at(1).toLower();
    for (int i = 2; i < fields.size(); ++i) {
        QString field = fields.at(i);
        const bool localTimeStamp = utc && i >= 3 && fields.at(i - 1) == QLatin1String("Time Stamp") &&
                                    field.size() >= 2 && field.at(field.size() - 2) == QLatin1Char(' ') &&
                                    field.at(field.size() - 1) != QLatin1Char('U');
        if (localTimeStamp)
            field.chop(2);
        answer += kSeparator + field.toLower();
    }
    answerGui(answer);
}

void ZOVA2CountersController::dispatchDizSetClock(const QStringList &fields)
{
    // A GUI request gets result and reason back; any other acknowledgement below is the sampling
    // cycle's.
    if (m_configRequestPending && fields.size() >= 2 && m_outstanding.origin == ORIGIN_GUI) {
        m_configRequestPending = false;
        m_configRequestText.clear();
        answerGui(QStringLiteral("diz") + kSeparator + QStringLiteral("clock") +
                  lowerFieldsFrom(fields, 1, 2));
        return;
    }
    if (fields.value(1) != QLatin1String("ACK") || fields.size() < 6 || !m_counterDb)
        return;
    const QString &type = fields.at(3);
    if (type != QLatin1String("PA") && type != QLatin1String("SA"))
        return;
    // The znr sits at 5, or at 7 when field 5 holds the other address type: [.., "PA", a, "SA", s,
    // "42"] gives 42. A non-numeric znr becomes 0 and is ignored.
    const bool bothAddresses =
        fields.size() > 7 && ((type == QLatin1String("PA") && fields.at(5) == QLatin1String("SA")) ||
                              (type == QLatin1String("SA") && fields.at(5) == QLatin1String("PA")));
    const quint32 znr = fields.at(bothAddresses ? 7 : 5).toUInt();
    if (znr == 0)
        return;
    ZOVA2Counter counter;
    counter.setZnr(znr);
    // Only a counter found in the database is recorded in m_clockSetCounters and gets m_cycleTime
    // saved as its last sync.
    if (!m_counterDb->populateCounter(counter))
        return;
    m_clockSetCounters.insert(znr);
    logDebug(QStringLiteral("ZOVA2CountersController::doSamplingTick : synchronized clock for %1")
                 .arg(counter.getAddress()));
    counter.setLastSync(m_cycleTime.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
    m_counterDb->saveCounterLastSync(counter);
}
