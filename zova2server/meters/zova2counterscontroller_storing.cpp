/*
 * Turns meterhub answers for one meter into measurements for storage or, for a GUI read, into
 * answer lines. saveCounterValues dispatches on the answer's keyword. Failures go through
 * saveFailedCounter. Values go through saveValues, which length-checks M-Bus answers with
 * checkValuesLayout and converts each pair with convertPair. Both paths mark each stored datapoint
 * sampled and raise the meter's last datapoint id, so a datapoint that already has a value in this
 * cycle gets no failure measurement. markSampled collects changed last sampling times in
 * m_unsavedLastTimes, which saveSampledTimes writes and empties; releaseCounter drops a meter only
 * when it is the one being read.
 */
#include "zova2counterscontroller.h"

#include "meters/zova2_db_counter.h"
#include "storage/zova2_db_data.h"
#include "storage/zova2measurement.h"

#include <QStringList>

/*
 * Values answers and failed meters become measurements for the storage worker, which writes the
 * cycle's measurements when the cycle is concluded. A GUI read converts the same way into answer
 * lines instead. The last sampling times of the cycle's datapoints are written with the cycle's end
 * in one transaction, so a cycle of hundreds of meters does not commit once per datapoint.
 */

namespace {
// Separates the fields of every answer and request handled here and of the answer lines handed to
// the GUI.
const QChar kSeparator(0x00AE);
const QString kPrefix = QStringLiteral("ZOVA2CountersController::saveCounterValues : ");
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");
/* The time of a frozen value as the meter writes it: day.month.year hour:minute. */
const QString kFreezeTimeFormat = QStringLiteral("dd.MM.yy hh:mm");
// Only these letters are taken from a load-profile time stamp as flag 1; any other letter leaves
// flag 1 unset.
const QString kProfileFlagLetters = QStringLiteral("WSUT");

/* The sample time text of the measurements of one answer, made once: every datapoint has it. */
QString sampleTimeText(const QDateTime &sampleTime, bool utc)
{
    ZOVA2Measurement stamped;
    stamped.setSampleTime(sampleTime, utc);
    return stamped.getSampleTime();
}

bool isPositiveNumber(const QString &text)
{
    bool ok = false;
    // Text that is no number reads as 0 here and so counts as not positive.
    return text.toDouble(&ok) > 0 && ok;
}
} // namespace

void ZOVA2CountersController::saveCounterValues(const ZOVA2CounterPtr &counter, const QDateTime &sampleTime,
                                                const QString &answer, QStringList *answers)
{
    // Sampling passes answers as null; a GUI read passes the list that collects its answer lines.
    // split always yields at least one part, so first() has an element.
    const QStringList parts = answer.split(kSeparator);
    const QString &keyword = parts.first();
    // Any other keyword stores nothing; during sampling it still releases the meter so the cycle
    // can move on.
    if (keyword == QLatin1String("TIMEDOUT") ||
        (keyword == QLatin1String("GETVALS") && parts.value(1) == QLatin1String("NACK")))
        saveFailedCounter(counter, sampleTime, parts, answers);
    else if (keyword == QLatin1String("CNTRVALS"))
        saveValues(counter, sampleTime, parts, answers);
    else if (!answers)
        releaseCounter(counter);
}

/* One failure measurement (value "0", flag 4 "U", the reason) per due datapoint not yet stored in
 * this cycle. "TIMEDOUT" stands for one meter of failedCounters. */
void ZOVA2CountersController::saveFailedCounter(const ZOVA2CounterPtr &counter, const QDateTime &sampleTime,
                                                const QStringList &parts, QStringList *answers)
{
    ZOVA2CounterPtr failed = counter;
    QString reason;
    // A TIMEDOUT answer names no meter: it stands for the first meter of m_failedCounters, which
    // is erased here so the next TIMEDOUT takes the next one. A GUI read never consumes an entry.
    if (parts.first() == QLatin1String("TIMEDOUT")) {
        if (answers || m_failedCounters.isEmpty())
            return;
        failed = *m_failedCounters.begin();
        m_failedCounters.erase(m_failedCounters.begin());
        reason = failed->getReason();
    } else {
        // A NACK for a null meter is ignored; for a GUI read only the reason is worked out and
        // nothing is stored or released.
        if (!failed)
            return;
        // The reason is part 5 when present; a shorter answer or an empty part gives SERVICE_NACK.
        reason = parts.size() >= 6 ? parts.at(5) : QString();
        if (reason.isEmpty())
            reason = QStringLiteral("SERVICE_NACK");
        if (answers)
            return;
    }
    const quint32 znr = failed->getZnr();
    m_dizConfigured.remove(znr);
    m_clockSetCounters.remove(znr);
    // A NACK meter still listed in m_failedCounters stores nothing here; a TIMEDOUT meter was
    // erased just above and passes.
    if (!m_failedCounters.contains(failed)) {
        const bool utc = m_dataDb && m_dataDb->utcTimeStamps();
        const QString stamp = sampleTimeText(sampleTime, utc);
        const QString storing =
            kPrefix + QStringLiteral("sampling time: '%1' - %2")
                          .arg(sampleTime.toString(kTimeFormat), QStringLiteral("storing measurement"));
        const ZOVA2DatapointMap datapoints = failed->getDatapoints();
        for (const ZOVA2DatapointPtr &datapoint : datapoints) {
            const quint32 id = datapoint->getId();
            // Skipped: datapoints without range, datapoints not due this cycle, and ids not above
            // the meter's last stored id, which already got a value in this cycle.
            if (datapoint->getRange() == 0 || m_dueDatapoints.count(id) == 0 || id <= failed->getLastDpId())
                continue;
            // markSampled runs first, so a whole-minute measuring datapoint still has its last
            // sampling time moved before it is skipped.
            if (!markSampled(*datapoint, sampleTime) || m_measuringDatapoints.count(id) > 0)
                continue;
            logDebug(storing);
            ZOVA2Measurement measurement;
            measurement.setDpId(id);
            measurement.setZnr(datapoint->getZnr());
            measurement.setSampleTimeString(stamp);
            // The flags must be set before completeMeasurement, because a value program receives
            // them as an argument.
            setSampleFlags(measurement, sampleTime, true);
            measurement.setFlag(4, QLatin1Char('U'));
            measurement.setReason(reason);
            completeMeasurement(*datapoint, measurement);
            if (m_dataDb)
                m_dataDb->enqueueMeasurement(measurement);
            // Raising the last id keeps a later failure answer for this meter from storing this
            // datapoint again.
            failed->setLastDpId(id);
        }
    }
    releaseCounter(failed);
}

void ZOVA2CountersController::saveValues(const ZOVA2CounterPtr &counter, const QDateTime &sampleTime,
                                         const QStringList &parts, QStringList *answers)
{
    if (!counter)
        return;
    const bool sampling = !answers;
    // A values answer for a meter that already failed this cycle is dropped, so its failure
    // measurements are not joined by values.
    if (sampling && m_failedCounters.contains(counter)) {
        releaseCounter(counter);
        return;
    }
    const ZOVA2DatapointMap datapoints = counter->getDatapoints();
    int pairStart = 4;
    QString profileTime;
    QChar profileFlag;
    // Modbus pairs carry the register number as their key; the pairs of every other bus are
    // numbered from 1 in order.
    const bool modbus = parts.value(1) == QLatin1String("MODBUS");
    // Only M-Bus answers during sampling are length-checked; on a wrong length checkValuesLayout
    // has already failed the current meter, so nothing is released here.
    if (sampling && parts.value(1) == QLatin1String("MBUS") &&
        !checkValuesLayout(*counter, parts, &pairStart, &profileTime, &profileFlag))
        return;
    const int firstProfile = counter->getFirstLpDp();
    // While a load profile is pending, the keys start at the first load-profile datapoint: with
    // getFirstLpDp() 7, running starts at 6 and the first pair gets key 7.
    quint32 running = sampling && m_loadProfilePending && firstProfile >= 1 ? quint32(firstProfile - 1) : 0;
    const bool utc = m_dataDb && m_dataDb->utcTimeStamps();
    const QString time = sampleTime.toString(kTimeFormat);
    const QString stamp = sampleTimeText(sampleTime, utc);
    const QString stored =
        answers ? QStringLiteral("forwarding measurement") : QStringLiteral("storing measurement");
    // The log texts that every datapoint of the answer shares.
    const QString averaging = kPrefix + QStringLiteral("sampling time: '%1' - averaging measurement %2 (%3)");
    const QString storedAt = kPrefix + QStringLiteral("sampling time: '%1' - %2").arg(time, stored);
    const QString profileStoredAt =
        kPrefix + QStringLiteral("load profile sampling time: '%1' - %2").arg(profileTime, stored);
    // Part pair holds the key and pair + 1 the value; a trailing odd part is never read.
    for (int pair = pairStart; pair + 1 < parts.size(); pair += 2) {
        const quint32 key = modbus ? parts.at(pair).toUInt() : ++running;
        const ZOVA2DatapointPtr datapoint = datapoints.value(key);
        if (!datapoint ||
            (sampling && (m_dueDatapoints.count(datapoint->getId()) == 0 || datapoint->getRange() == 0)))
            continue;
        // The entry found under the key must carry that key as its own register (Modbus) or dpnr;
        // otherwise it is skipped.
        if ((modbus ? datapoint->getRegister().toUInt() : datapoint->getDpnr()) != key)
            continue;
        ZOVA2Measurement measurement;
        convertPair(*counter, *datapoint, key, pair, parts, sampleTime, measurement);
        // A GUI read bypasses the due check, the sampling marks and the averaging.
        if (sampling && (!markSampled(*datapoint, sampleTime) ||
                         !applyMeasuring(*datapoint, measurement, sampleTime, averaging, false)))
            continue;
        // A load-profile value keeps the meter's own time stamp instead of the cycle's time and is
        // marked to be discarded when its time repeats.
        if (!profileTime.isEmpty()) {
            logDebug(profileStoredAt);
            measurement.setSampleTimeString(profileTime);
            if (kProfileFlagLetters.contains(profileFlag))
                measurement.setFlag(1, profileFlag);
            measurement.setFlag(2, QLatin1Char('G'));
            measurement.setFlag(7, QLatin1Char('L'));
            measurement.setDiscardIfSameTime(true);
            if (m_firstCyclePending)
                measurement.setFlag(5, QLatin1Char('H'));
        } else {
            logDebug(storedAt);
            measurement.setSampleTimeString(stamp);
            setSampleFlags(measurement, sampleTime, true);
        }
        completeMeasurement(*datapoint, measurement);
        if (sampling) {
            if (m_dataDb)
                m_dataDb->enqueueMeasurement(measurement);
            counter->setLastDpId(datapoint->getId());
            continue;
        }
        // GUI answer line: id, name, value, unit and sample time, joined by the separator.
        const QString line =
            QStringList{QString::number(datapoint->getId()), datapoint->getName(), measurement.getValue(),
                        datapoint->getUnit(), measurement.getSampleTime()}
                .join(kSeparator);
        answers->append(line);
        logDebug(kPrefix + QStringLiteral("sampling time: '%1' - %2").arg(time, line));
    }
    if (!sampling)
        return;
    // The first values answer while ordinary values are pending only clears that mark and keeps
    // the meter current; a later answer releases it.
    if (m_ordinaryValuesPending)
        m_ordinaryValuesPending = false;
    else
        releaseCounter(counter);
}

/*
 * The parts an M-Bus values line must have: one pair per datapoint of the meter after the bus and
 * address pairs; for a DIZ meter the ordinary values up to its first load-profile datapoint, or the
 * load-profile values, led by the profile's "Time Stamp" pair when the meter sends one. A line of
 * any other length fails the meter ("INVALID_RESPONSE") and stores nothing.
 */
bool ZOVA2CountersController::checkValuesLayout(ZOVA2Counter &counter, const QStringList &parts,
                                                int *pairStart, QString *profileTime, QChar *profileFlag)
{
    const int count = counter.getDatapoints().size();
    const int first = counter.getFirstLpDp();
    const int deviceType = counter.getDeviceType().toInt();
    // Four parts come before the pairs (pairStart 4), hence two extra pairs: 10 datapoints expect
    // 24 parts.
    int expected = 2 * (count + 2);
    // Example for device type 4 or 5 with 10 datapoints and first 7: ordinary values expect
    // 2*(7+1) = 16 parts (dpnr 1..6), the profile with time stamp 2*(4+3) = 14, without it 2*(4+2)
    // = 12.
    if ((deviceType == 4 || deviceType == 5) && first >= 1 && first <= count) {
        const int profileCount = count - first + 1;
        const QString &stamp = parts.value(5);
        if (!m_loadProfilePending) {
            expected = 2 * (first + 1);
        } else if (parts.size() == 2 * (profileCount + 3) && parts.value(4) == QLatin1String("Time Stamp") &&
                   stamp.size() >= 2 && stamp.at(stamp.size() - 2) == QLatin1Char(' ')) {
            *profileFlag = stamp.at(stamp.size() - 1);
            *profileTime = stamp.left(stamp.size() - 2);
            *pairStart = 6;
            // The stamp's last character, after a space, is the profile flag and the rest is the
            // profile time; the values start after the stamp pair, at part 6.
            return true;
        } else {
            expected = 2 * (profileCount + 2);
        }
    }
    if (parts.size() == expected)
        return true;
    logError(kPrefix + QStringLiteral("Unexpected number of CNTRVALS parts (expected %1, found %2 in '%3')!")
                           .arg(expected)
                           .arg(parts.size())
                           .arg(excerpt(parts.join(kSeparator), 200)));
    // Only the meter being read is failed; an answer naming another meter just stores nothing.
    if (m_currentCounter && m_currentCounter->getZnr() == counter.getZnr())
        failCurrentCounter(QStringLiteral("INVALID_RESPONSE"));
    return false;
}

/*
 * A datapoint with a freeze id z reads its frozen register: the value of pair z when pair z - 1
 * holds the cycle's freeze time (an S0/M converter instead asks for its freeze to be cleared). An S0/M
 * converter's counter values are corrected by its start pulses and start value around the factors.
 */
void ZOVA2CountersController::convertPair(const ZOVA2Counter &counter, const ZOVA2Datapoint &datapoint,
                                          quint32 key, int pair, const QStringList &parts,
                                          const QDateTime &sampleTime, ZOVA2Measurement &measurement)
{
    QString value = parts.at(pair + 1);
    const bool mbus = parts.at(1) == QLatin1String("MBUS");
    const bool converter = counter.getDeviceType().toInt() == 2;
    const int z = int(datapoint.getFreezeId());
    // With pairs from part 4 and keys from 1, key k's value sits at part 2k + 3. So 2z + 1 is pair
    // z - 1's value and 2z + 3 pair z's, and size >= 2(z + 2) keeps 2z + 3 in range. For z 3, part
    // 7 must equal the sample time as dd.MM.yy hh:mm, and part 9 then replaces the value of key 3
    // or key 1.
    if (z >= 2 && parts.size() >= 2 * (z + 2) && mbus && (key == quint32(z) || key == 1)) {
        // A converter whose pair z + 1 (part 2z + 5) holds a positive number gets SMCONFIG 1
        // queued instead and keeps its own value.
        if (converter && parts.size() >= 2 * (z + 2) + 2 && isPositiveNumber(parts.at(2 * z + 5))) {
            queueSmConfig(counter, QStringLiteral("1"));
        } else if (sampleTime.toString(kFreezeTimeFormat) == parts.at(2 * z + 1)) {
            value = parts.at(2 * z + 3);
            measurement.setFlag(2, QLatin1Char('G'));
        }
    }
    // Part 13 is the value of key 5; when it is positive, a converter gets SMCONFIG 0 queued while
    // keys 1 and 3 are converted, and that value is flagged H.
    if ((key == 1 || key == 3) && mbus && converter && parts.size() >= 14 && isPositiveNumber(parts.at(13))) {
        queueSmConfig(counter, QStringLiteral("0"));
        measurement.setFlag(5, QLatin1Char('H'));
    }
    measurement.setDpId(datapoint.getId());
    measurement.setZnr(datapoint.getZnr());
    measurement.setValue(value);
    // Only dpnr 1, 6, 11 … of an S0/M converter take the start corrections; every other datapoint
    // just gets its factors.
    if (!isS0MConverter(counter) || !isS0MCounterDpnr(datapoint.getDpnr())) {
        applyDpFactors(datapoint, measurement);
        return;
    }
    const double startValue = m_counterDb ? m_counterDb->getS0MStartValue(counter.getZnr()) : 0.0;
    const quint32 startPulses = m_counterDb ? quint32(m_counterDb->getS0MStartPulse(counter.getZnr())) : 0;
    // Example: raw 1500 with 100 start pulses, factor 0.01 and start value 50 becomes 1400, then
    // 14, then 64, then 63. With start value 0 the first step is skipped but the last still
    // subtracts pulses × factor: 1500 → 15 → 14.
    if (std::abs(startValue) <= 1e-12) {
        logDebug(kPrefix + QStringLiteral("S/0M Start IS ZERO is:  %1 ").arg(startValue, 0, 'g', 6));
    } else {
        subtractS0MStartPulses(startPulses, measurement);
        logDebug(kPrefix + QStringLiteral("Value after operation 1 is: %1 ").arg(measurement.getValue()));
    }
    applyDpFactors(datapoint, measurement);
    addS0MStartValue(measurement, startValue);
    logDebug(kPrefix + QStringLiteral("Value after operation 2 is: %1 ").arg(measurement.getValue()));
    substractS0MHistroyValue(startPulses, datapoint, measurement);
    logDebug(kPrefix + QStringLiteral("Value after operation 3 is: %1 ").arg(measurement.getValue()));
}

void ZOVA2CountersController::queueSmConfig(const ZOVA2Counter &counter, const QString &parameter)
{
    // The request is queued only when isSafeRequestText accepts the address fields.
    const QStringList address = mbusAddressFields(counter);
    if (!isSafeRequestText(counter, address, QStringLiteral("saveCounterValues")))
        return;
    enqueueRequest({(QStringList{QStringLiteral("SMCONFIG"), QStringLiteral("MBUS"),
                                 QString::number(counter.getBaud())} +
                     address + QStringList{parameter})
                        .join(kSeparator),
                    0, ORIGIN_OTHER, 0});
}

/* The meter leaves the cycle when it is the one being read; its follow-up requests go with it. */
void ZOVA2CountersController::releaseCounter(const ZOVA2CounterPtr &counter)
{
    if (counter && counter == m_currentCounter)
        dropCurrentCounter();
}

ZOVA2DatapointPtr ZOVA2CountersController::markSampled(ZOVA2Datapoint &datapoint, const QDateTime &sampleTime)
{
    // The meter's own datapoint always gets the time; the result is null when the id is not in
    // m_sampledDatapoints, and callers then store nothing.
    datapoint.setLast(sampleTime);
    const ZOVA2DatapointPtr sampled = m_sampledDatapoints.value(datapoint.getId());
    if (!sampled)
        return sampled;
    sampled->setLast(sampleTime);
    // Keyed by id, so a datapoint sampled twice before saveSampledTimes is written once, with the
    // later time.
    m_unsavedLastTimes.insert(sampled->getId(), sampled);
    return sampled;
}

void ZOVA2CountersController::saveSampledTimes()
{
    if (m_unsavedLastTimes.isEmpty() || !m_counterDb)
        return;
    // When no transaction could be started, the times are still saved, only without a commit.
    const bool transaction = m_counterDb->startTransaction();
    m_counterDb->saveDPLastSamplingTimes(m_unsavedLastTimes.values());
    if (transaction && !m_counterDb->commitTransaction()) {
        logError(QStringLiteral(
                     "ZOVA2CountersController::saveSampledTimes : the last sampling times of %1 datapoints "
                     "could not be saved!")
                     .arg(m_unsavedLastTimes.size()));
        m_counterDb->rollbackTransaction();
    }
    // The list is emptied even after a failed commit, so those times are not retried.
    m_unsavedLastTimes.clear();
}
