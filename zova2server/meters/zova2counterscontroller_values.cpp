/*
 * Converts raw values into measurement values, and produces the values of meters on bus SYSTEM and
 * of digital-input events. A sampled value passes applyDpFactors (wrapped in the S0/M start
 * corrections for converter counter datapoints), then applyMeasuring, and last
 * completeMeasurement, which may hand it to a program from the upload folder. querySystemCounters
 * reads inputs through the I/O controller instead of meterhub and either enqueues measurements or
 * appends GUI answer lines. storeDiEvent enqueues one event measurement per datapoint bound to a
 * changed input. State shared with the storing side: m_dueDatapoints, m_sampledDatapoints,
 * m_measuringAccumulators and the pending meter maps.
 */
#include "zova2counterscontroller.h"

#include "core/devicepath.h"
#include "io/zova2iocontroller.h"
#include "meters/zova2_db_counter.h"
#include "storage/zova2_db_data.h"
#include "storage/zova2measurement.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <cmath>

/*
 * Value conversion: factors, S0/M converter corrections, the averaging of measuring datapoints and
 * external value programs, the steps every measurement of meter reading goes through; and the two
 * producers that do not ask meterhub: meters on bus "SYSTEM" (inputs of the base unit) and the
 * datapoints that follow a digital input's changes.
 */

namespace {
const QChar kSeparator(0x00AE);
const QString kUploadFolder = QStringLiteral("/sysroot/var/opt/www/html/resources/upload/");
// The program gets up to 5000 ms to start, then 30000 ms to finish; after a kill it gets 5000 ms
// more to exit.
constexpr int kAppTimeoutMs = 30000;
constexpr int kAppStartMs = 5000;
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");
const QString kError = QStringLiteral("ERROR");
const QString kAppExecError = QStringLiteral("APP_EXEC_ERR");

/* A result in the general format with 15 significant digits (2.5, 0.333333333333333, 1e+20). */
QString numberText(double value)
{
    return QString::number(value, 'g', 15);
}

/* value op operand written back into the text; false, unchanged, when the text is no number. */
bool combine(QString &value, double operand, double (*op)(double, double))
{
    bool ok = false;
    // Each successful step rewrites the text in the 15-digit format, so even subtracting 0 turns
    // "15.0" into "15".
    const double number = value.toDouble(&ok);
    if (ok)
        value = numberText(op(number, operand));
    return ok;
}

double times(double a, double b)
{
    return a * b;
}

double plus(double a, double b)
{
    return a + b;
}

double minus(double a, double b)
{
    return a - b;
}
} // namespace

bool ZOVA2CountersController::isS0MConverter(const ZOVA2Counter &counter)
{
    bool ok = false;
    return counter.getBusType() == ZOVA2Counter::BUS_MBUS && counter.getDeviceType().toInt(&ok) == 2 && ok;
}

bool ZOVA2CountersController::isS0MCounterDpnr(quint32 dpnr)
{
    // dpnr 1, 6, 11, 16 … leave remainder 1; 2 or 5 do not.
    return dpnr % 5 == 1;
}

void ZOVA2CountersController::applyDpFactors(const ZOVA2Datapoint &datapoint, ZOVA2Measurement &measurement)
{
    QString value = measurement.getValue();
    // Example: value 12.5 with prim set, factor_u 100, factor_i 5 and factor "0.001" gives 1250,
    // then 6250, then 6.25. A factor_u or factor_i of 1 or less is not applied.
    if (datapoint.getPrim() != 0) {
        if (datapoint.getFactorU() > 1 && !combine(value, datapoint.getFactorU(), times))
            logError(QStringLiteral(
                         "ZOVA2CountersController::applyDpFactors : could not apply factor_u to measurement "
                         "value '%1'")
                         .arg(excerpt(value)));
        if (datapoint.getFactorI() > 1 && !combine(value, datapoint.getFactorI(), times))
            logError(QStringLiteral("ZOVA2CountersController::applyDpFactors() : could not apply factor_i to "
                                    "measurement value '%1'")
                         .arg(excerpt(value)));
    }
    bool ok = false;
    const double factor = datapoint.getFactor().toDouble(&ok);
    // A factor text that is no number leaves the value as the u and i steps left it.
    if (!ok)
        logError(QStringLiteral("ZOVA2CountersController::applyDpFactors() : could not apply factor '%1'")
                     .arg(excerpt(datapoint.getFactor())));
    else if (factor != 1.0 && !combine(value, factor, times))
        logError(QStringLiteral("ZOVA2CountersController::applyDpFactors() : could not apply main factor to "
                                "measurement value '%1'")
                     .arg(excerpt(value)));
    // The value is written back even after a failed step; a failed step keeps the text it was
    // given.
    measurement.setValue(value);
}

void ZOVA2CountersController::subtractS0MStartPulses(quint32 startPulses, ZOVA2Measurement &measurement)
{
    // Zero start pulses change nothing; combine would only reformat the text.
    if (startPulses == 0)
        return;
    QString value = measurement.getValue();
    if (!combine(value, startPulses, minus))
        logError(QStringLiteral(
                     "ZOVA2CountersController::subtractS0MStartPulses() : could not substract start pulses "
                     "from measurement value '%1'")
                     .arg(excerpt(value)));
    measurement.setValue(value);
}

void ZOVA2CountersController::addS0MStartValue(ZOVA2Measurement &measurement, double startValue)
{
    if (std::fabs(startValue) <= 1e-12)
        return;
    QString value = measurement.getValue();
    if (!combine(value, startValue, plus))
        logError(QStringLiteral("ZOVA2CountersController::addS0MStartValue() : could not add start value to "
                                "measurement value '%1'")
                     .arg(excerpt(value)));
    measurement.setValue(value);
}

void ZOVA2CountersController::substractS0MHistroyValue(quint32 startPulses, const ZOVA2Datapoint &datapoint,
                                                       ZOVA2Measurement &measurement)
{
    const QString prefix = QStringLiteral("ZOVA2CountersController::substractS0MHistroyValue() : ");
    bool ok = false;
    const double factor = datapoint.getFactor().toDouble(&ok);
    if (!ok) {
        logError(prefix + QStringLiteral("could not apply factor '%1'").arg(excerpt(datapoint.getFactor())));
        return;
    }
    logError(prefix + QStringLiteral("Lfactor is: %1").arg(factor, 0, 'g', 6));
    logError(prefix + QStringLiteral("counterIDis: %1").arg(datapoint.getDpnr()));
    QString value = measurement.getValue();
    // Subtracts start pulses × factor, so 100 pulses at factor 0.01 take 1 off; with no pulses it
    // subtracts 0 and only reformats the number.
    if (!combine(value, double(startPulses) * factor, minus))
        logError(prefix + QStringLiteral("could not substract history value from measurement value '%1'")
                              .arg(excerpt(value)));
    measurement.setValue(value);
}

/*
 * The program gets the measurement's sample time, value and flags and the datapoint's arguments as
 * an argument list (no shell) and answers three lines: time, value, flags. It is allowed 30000 ms;
 * a program that cannot start, crashes, fails or is killed gives APP_EXEC_ERR, an answer whose first
 * line is no time INV_APP_OUTPUT; either way the measurement keeps its value and time.
 */
void ZOVA2CountersController::transformMeasurementThroughApp(const ZOVA2Datapoint &datapoint,
                                                             ZOVA2Measurement &measurement)
{
    if (datapoint.getApp().isEmpty()) {
        // Flag 8 is D without a program and A with one.
        measurement.setFlag(8, QLatin1Char('D'));
        return;
    }
    measurement.setFlag(8, QLatin1Char('A'));
    // The flags are captured after A is set, so the program sees A, and an answer equal to them
    // counts as unchanged.
    const QString flags = measurement.getFlags();
    const QStringList arguments = QStringList{measurement.getSampleTime(), measurement.getValue(), flags} +
                                  datapoint.buildAppArgumentList();
    const QString program = valueProgramPath(datapoint.getApp());
    QProcess process;
    bool finished = false;
    // An empty path starts nothing and falls into the APP_EXEC_ERR branch, which logs the app name
    // instead.
    if (!program.isEmpty()) {
        process.start(program, arguments, QIODevice::ReadOnly);
        finished = process.waitForStarted(kAppStartMs) && process.waitForFinished(kAppTimeoutMs);
        // A program still running after the waits is killed and given up to 5000 ms to exit before
        // the QProcess goes out of scope.
        if (!finished && process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(kAppStartMs);
        }
    }
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        measurement.setFlag(4, QLatin1Char('U'));
        measurement.appendReason(kAppExecError);
        logError(QStringLiteral(
                     "ZOVA2CountersController::transformMeasurementThroughApp : app call \"%1 %2\" failed "
                     "with error %3 and exit code %4")
                     .arg(program.isEmpty() ? datapoint.getApp() : program, arguments.join(QLatin1Char(' ')))
                     .arg(int(process.error()))
                     .arg(process.exitCode()));
        return;
    }
    QByteArray output = process.readAllStandardOutput().trimmed();
    // Anything from the first NUL byte on is dropped.
    const int zero = output.indexOf('\0');
    if (zero >= 0)
        output.truncate(zero);
    // Empty lines are skipped, so a blank line between the three still leaves three lines.
    const QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const bool utc = m_dataDb && m_dataDb->utcTimeStamps();
    // Anything but exactly three lines, or a first line not in yyyy-MM-dd hh:mm:ss, fails the
    // output, and value and time stay as they were.
    QDateTime time = lines.size() == 3 ? QDateTime::fromString(lines.at(0), kTimeFormat) : QDateTime();
    if (!time.isValid()) {
        measurement.setFlag(4, QLatin1Char('U'));
        measurement.appendReason(QStringLiteral("INV_APP_OUTPUT"));
        return;
    }
    // With UTC storage the program's time is read as UTC and turned into local time, like the
    // local sample times passed to setSampleTime elsewhere.
    if (utc) {
        time.setTimeSpec(Qt::UTC);
        time = time.toLocalTime();
    }
    measurement.setSampleTime(time, utc);
    measurement.setValue(lines.at(1));
    // Value and time are already taken when the flags text is rejected; only flag 4 and the reason
    // mark it.
    if (lines.at(2) != flags && !measurement.setFlagsFromText(lines.at(2))) {
        measurement.setFlag(4, QLatin1Char('U'));
        measurement.appendReason(QStringLiteral("INV_APP_FLAGS"));
    }
}

/* Only a plain file name whose canonical path lies inside the upload folder names a program. */
QString ZOVA2CountersController::valueProgramPath(const QString &app) const
{
    const QString folder = QDir(devicePath(kUploadFolder)).canonicalPath();
    QString program;
    // A name with a slash, a leading dot or a NUL never reaches the file system; an empty
    // canonical folder rejects every name.
    if (!app.contains(QLatin1Char('/')) && !app.startsWith(QLatin1Char('.')) && !app.contains(QChar(0)) &&
        !folder.isEmpty()) {
        // canonicalFilePath resolves symbolic links and is empty for a file that does not exist,
        // so a missing file or a link leading outside the folder gives no program.
        const QString canonical = QFileInfo(folder + QLatin1Char('/') + app).canonicalFilePath();
        if (canonical.startsWith(folder + QLatin1Char('/')))
            program = canonical;
    }
    if (program.isEmpty())
        logError(QStringLiteral(
                     "ZOVA2CountersController::transformMeasurementThroughApp : '%1' is no program of the "
                     "upload folder")
                     .arg(excerpt(app)));
    return program;
}

void ZOVA2CountersController::setSampleFlags(ZOVA2Measurement &measurement, const QDateTime &sampleTime,
                                             bool synchronised) const
{
    // Flag 1 is U while the clock is not valid, else S in daylight saving time; standard time
    // leaves it unset.
    if (!m_clockValid)
        measurement.setFlag(1, QLatin1Char('U'));
    else if (sampleTime.isDaylightTime())
        measurement.setFlag(1, QLatin1Char('S'));
    if (m_firstCyclePending)
        measurement.setFlag(5, QLatin1Char('H'));
    // Flag 7 S needs a received sync pulse and no missed one; event measurements pass synchronised
    // false and never get it.
    if (synchronised && m_lastSyncPulse.isValid() && m_missedSyncPulses == 0)
        measurement.setFlag(7, QLatin1Char('S'));
}

void ZOVA2CountersController::completeMeasurement(const ZOVA2Datapoint &datapoint,
                                                  ZOVA2Measurement &measurement)
{
    bool ok = false;
    // A positive config number marks the measurement to be dropped when its value repeats; the
    // program step runs last, on the fully flagged measurement.
    if (datapoint.getConfig().toDouble(&ok) > 0 && ok)
        measurement.setDiscardIfSameValue(true);
    transformMeasurementThroughApp(datapoint, measurement);
}

/*
 * A measuring datapoint gathers its whole-minute samples (sum, minimum or maximum) and stores their
 * result with its next regular sample, which counts too.
 */
bool ZOVA2CountersController::applyMeasuring(const ZOVA2Datapoint &datapoint, ZOVA2Measurement &measurement,
                                             const QDateTime &sampleTime, const QString &logText,
                                             bool systemCounter)
{
    const quint32 id = datapoint.getId();
    // A datapoint in m_measuringDatapoints is at a whole-minute sample, whose value is gathered
    // and not stored; at a regular sample an existing accumulator is folded in.
    const bool wholeMinute = m_measuringDatapoints.count(id) > 0;
    const auto entry = m_measuringAccumulators.constFind(id);
    if (!wholeMinute && entry == m_measuringAccumulators.constEnd())
        return true;
    MeasuringAccumulator sum = entry != m_measuringAccumulators.constEnd() ? *entry : MeasuringAccumulator();
    bool number = false;
    const double x = measurement.getValue().toDouble(&number);
    if (number) {
        // Measuring 2 keeps the minimum and 3 the maximum, with count held at 1 once a value is
        // in; every other mode sums and counts.
        switch (datapoint.getMeasuring()) {
        case 2:
            sum.value = sum.count == 0 || x < sum.value ? x : sum.value;
            sum.count = 1;
            break;
        case 3:
            sum.value = sum.count == 0 || x > sum.value ? x : sum.value;
            sum.count = 1;
            break;
        default:
            ++sum.count;
            sum.value += x;
        }
    }
    logDebug(
        logText.arg(sampleTime.toString(kTimeFormat), measurement.getValue(), QString::number(sum.count)));
    // A value that is no number is neither counted nor saved into the accumulator.
    if (wholeMinute) {
        if (number)
            m_measuringAccumulators.insert(id, sum);
        return false;
    }
    m_measuringAccumulators.remove(id);
    const quint32 measuring = datapoint.getMeasuring();
    // Example: whole-minute samples 10 and 20, then a regular 30, give count 3 and sum 60, so
    // measuring 0 or 1 stores 20 and measuring 2 stores 10. With no number at all, a SYSTEM meter
    // stores ERROR and other meters keep their text.
    if (sum.count > 0)
        measurement.setValue(numberText(measuring <= 1 ? sum.value / sum.count : sum.value));
    else if (systemCounter)
        measurement.setValue(kError);
    return true;
}

void ZOVA2CountersController::querySystemCounters(const ZOVA2CounterPtr &counter, const QDateTime &sampleTime,
                                                  QStringList *answers)
{
    if (counter) {
        if (m_counterDb)
            m_counterDb->populateCounter(*counter);
        querySystemCounter(counter, sampleTime, answers);
        return;
    }
    // The cycle's meters were loaded a moment ago: they are read as loaded.
    const QMultiMap<quint32, ZOVA2CounterPtr> pending = m_pendingCounters;
    for (auto it = pending.constBegin(); it != pending.constEnd(); ++it) {
        // querySystemCounter is true for every SYSTEM meter, so each one leaves both pending maps;
        // meters on other buses stay for meterhub.
        if (it.value()->getBusType() != ZOVA2Counter::BUS_SYSTEM ||
            !querySystemCounter(it.value(), sampleTime, nullptr))
            continue;
        m_pendingCounters.remove(it.key(), it.value());
        m_pendingCounterIds.remove(it.value()->getZnr());
    }
}

/* The register of a datapoint of a meter on bus SYSTEM is an I/O address "ai®03_0" or "di®02_0". */
QString ZOVA2CountersController::systemCounterValue(const ZOVA2Datapoint &datapoint)
{
    // Callers pass only registers of exactly two parts, so at(1) exists.
    const QStringList address = datapoint.getRegister().split(kSeparator);
    if (!m_ioController)
        return kError;
    if (address.first() == QLatin1String("ai"))
        return m_ioController->getAIValueByAddress(address.at(1));
    // A DI with an active pulse counter gives its count, otherwise its state text.
    if (address.first() == QLatin1String("di"))
        return m_ioController->isPulseCounterActiveByAddress(address.at(1))
                   ? m_ioController->getDICounterValueByAddress(address.at(1))
                   : m_ioController->getDIValueStrByAddress(address.at(1));
    return kError;
}

bool ZOVA2CountersController::querySystemCounter(const ZOVA2CounterPtr &counter, const QDateTime &sampleTime,
                                                 QStringList *answers)
{
    if (counter->getBusType() != ZOVA2Counter::BUS_SYSTEM)
        return false;
    const QString prefix =
        QStringLiteral("ZOVA2CountersController::querySystemCounters : sampling time: '%1' - ");
    const QString time = sampleTime.toString(kTimeFormat);
    const bool utc = m_dataDb && m_dataDb->utcTimeStamps();
    logDebug(QStringLiteral("querySystemCounters: sampling %1").arg(counter->getZnr()));
    const ZOVA2DatapointMap datapoints = counter->getDatapoints();
    for (const ZOVA2DatapointPtr &datapoint : datapoints) {
        const quint32 id = datapoint->getId();
        // A GUI read takes every datapoint, sampling only the due ones; registers not of two parts
        // are skipped either way.
        if ((!answers && m_dueDatapoints.count(id) == 0) ||
            datapoint->getRegister().split(kSeparator).size() != 2)
            continue;
        ZOVA2Measurement measurement;
        measurement.setDpId(id);
        measurement.setZnr(datapoint->getZnr());
        measurement.setValue(systemCounterValue(*datapoint));
        // Factors are skipped for ERROR, so it stays recognisable for the NO_ANSWER check below.
        if (measurement.getValue() != kError)
            applyDpFactors(*datapoint, measurement);
        if (!answers && (!markSampled(*datapoint, sampleTime) ||
                         !applyMeasuring(*datapoint, measurement, sampleTime,
                                         prefix + QStringLiteral("averaging measurement %2 (%3)"), true)))
            continue;
        logDebug(prefix.arg(time) + (answers ? QStringLiteral("forwarding measurement")
                                             : QStringLiteral("storing measurement")));
        measurement.setSampleTime(sampleTime, utc);
        setSampleFlags(measurement, sampleTime, true);
        // Checked after applyMeasuring: a read ERROR replaced by gathered whole-minute numbers is
        // stored as their result without U, while ERROR from an empty accumulation is flagged.
        if (measurement.getValue() == kError) {
            measurement.setFlag(4, QLatin1Char('U'));
            measurement.setReason(QStringLiteral("NO_ANSWER"));
        }
        completeMeasurement(*datapoint, measurement);
        if (!answers) {
            if (m_dataDb)
                m_dataDb->enqueueMeasurement(measurement);
            counter->setLastDpId(id);
            continue;
        }
        const QString line = QStringList{QString::number(id), datapoint->getName(), measurement.getValue(),
                                         datapoint->getUnit(), measurement.getSampleTime()}
                                 .join(kSeparator);
        answers->append(line);
        logDebug(prefix.arg(time) + line);
    }
    // True even when no datapoint was stored, which still takes the meter out of the pending maps.
    return true;
}

void ZOVA2CountersController::onDiCounterValueChanged(const QString &di_addr, uint64_t new_value)
{
    logDebug(QStringLiteral(
                 "ZOVA2CountersController::onDiCounterValueChanged : system counter pulse counter changed "
                 "event for 'di®%1' (%2)")
                 .arg(di_addr)
                 .arg(new_value));
    storeDiEvent(di_addr, new_value, QStringLiteral("onDiCounterValueChanged"));
}

void ZOVA2CountersController::onDiValueChanged(const QString &di_addr, uint new_value)
{
    logDebug(
        QStringLiteral("ZOVA2CountersController::onDiValueChanged : system counter input changed event for "
                       "'di®%1' (%2)")
            .arg(di_addr)
            .arg(new_value));
    storeDiEvent(di_addr, new_value, QStringLiteral("onDiValueChanged"));
}

/* Both slots look at the same datapoints: range -1 on that input. */
void ZOVA2CountersController::storeDiEvent(const QString &diAddr, quint64 value, const QString &slot)
{
    // The register text that a datapoint bound to this input carries, in the form
    // systemCounterValue splits.
    const QString reg = QStringLiteral("di") + kSeparator + diAddr;
    const bool utc = m_dataDb && m_dataDb->utcTimeStamps();
    const ZOVA2DatapointMap sampled = m_sampledDatapoints;
    for (const ZOVA2DatapointPtr &datapoint : sampled) {
        if (datapoint->getRange() != -1 || datapoint->getRegister() != reg)
            continue;
        // Each matching datapoint gets its own now() time.
        const QDateTime time = now();
        logDebug(QStringLiteral(
                     "ZOVA2CountersController::%1 : sampling time: '%2' - storing event triggered system "
                     "counter measurement for '%3'")
                     .arg(slot, time.toString(kTimeFormat), reg));
        ZOVA2Measurement measurement;
        measurement.setDpId(datapoint->getId());
        measurement.setZnr(datapoint->getZnr());
        measurement.setValue(QString::number(value));
        applyDpFactors(*datapoint, measurement);
        datapoint->setLast(time);
        // The last sampling time is written at once, not batched through m_unsavedLastTimes and
        // saveSampledTimes.
        if (m_counterDb)
            m_counterDb->saveDPLastSamplingOrConfigChange(*datapoint);
        measurement.setSampleTime(time, utc);
        setSampleFlags(measurement, time, false);
        // Flag 3 N is set only on these measurements, which go to the event queue instead of
        // enqueueMeasurement.
        measurement.setFlag(3, QLatin1Char('N'));
        completeMeasurement(*datapoint, measurement);
        if (m_dataDb)
            m_dataDb->enqueueEventMeasurement(measurement);
    }
}
