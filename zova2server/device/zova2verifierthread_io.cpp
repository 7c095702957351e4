/*
 * The I/O commands of the production test: each names one point of the base unit or an extension
 * module and is a thin layer over one operation of the I/O controller, which serialises its
 * hardware access itself. The addressed commands have the fields
 *   0 command, 1 kind (DI, DO, AI, AO), 2 ADDR, 3 slot, 4 PIN, 5 index[, 6 field word, 7 value]
 * and pass the point key <index>_<slot> built from fields 5 and 3 unchanged. Every check is made
 * before the controller is called; value fields that are not numbers are refused, never read as 0.
 */

#include "zova2verifierthread.h"
#include "zova2verifierthread_p.h"

#include "core/zova2model.h"
#include "io/zova2iocontroller.h"

#include <algorithm>
#include <limits>
#include <optional>

using VerifierFields::join;

namespace {
const QString kAck = QStringLiteral("ACK");
const QString kNack = QStringLiteral("NACK");
const QString kReason = QStringLiteral("REASON");
const QString kIncomplete = QStringLiteral("INCOMPLETE");
const QString kWrongIoType = QStringLiteral("WRONG_IO_TYPE");
const QString kUnknownPin = QStringLiteral("UNKNOWN_PIN");
const QString kOutOfRange = QStringLiteral("OUT_OF_RANGE");
const QString kDI = QStringLiteral("DI");
const QString kDO = QStringLiteral("DO");
const QString kAI = QStringLiteral("AI");
const QString kAO = QStringLiteral("AO");
const QString kRel = QStringLiteral("REL");
// Expected field counts: GET readings have six, SET commands eight (with field word and value),
// SETLED six, GETPRESSED five, GET MODULES three.
constexpr int kReadFields = 6;
constexpr int kSetFields = 8;
constexpr int kLedFields = 6;
constexpr int kPressedFields = 5;
constexpr int kModulesFields = 3;
// SETCONFIG accepts sensor types 0 to 37 only.
constexpr quint64 kLastSensorType = 37;
// A sensor number above 100 from the controller is read as "no such point" in GETCONFIG.
constexpr uint8_t kLastSensorAnswer = 100;
// Highest GETPRESSED index for AO keys (0 to 4) and for REL keys (0 to 7).
constexpr quint64 kLastAoKey = 4;
constexpr quint64 kLastRelKey = 7;

/* kind®ADDR®slot®PIN®index, fields 1, 3 and 5 as received. */
QStringList echo(const QStringList &f)
{
    // For GETSTATE®DO®ADDR®2®PIN®5 this gives DO®ADDR®2®PIN®5, echoing the received texts even
    // where they are not numbers.
    return {f.at(1), QStringLiteral("ADDR"), f.at(3), QStringLiteral("PIN"), f.at(5)};
}

QString pointKey(const QStringList &f)
{
    // Index "5" and slot "2" give "5_2"; neither part is checked here, and the controller decides
    // whether such a point exists.
    return f.at(5) + QLatin1Char('_') + f.at(3);
}

/* A state of 0 or 1 (SETSTATE, SETHAND): anything else, non-numbers included, is out of range. */
bool parseSwitchState(const QString &text, int *state)
{
    quint64 value = 0;
    // "0", "1" and "01" are accepted; "2", "-1", "x" and an empty text are refused.
    if (!VerifierFields::parseUnsigned(text, &value) || value > 1)
        return false;
    *state = int(value);
    return true;
}

/* A 0 or 1 answered by the controller as a reading; any other result means it has no such point. */
std::optional<QString> bitReading(int result)
{
    // The controller's integer result is either the bit or a code for a missing point; only 0 and
    // 1 count as readings.
    if (result != 0 && result != 1)
        return std::nullopt;
    return QString::number(result);
}

/* A value text of the controller; "ERROR" means it has no such point. */
std::optional<QString> textReading(const QString &text)
{
    if (text == QLatin1String("ERROR"))
        return std::nullopt;
    return text;
}
} // namespace

/* The reading commands: word, log text, whether INCOMPLETE names the kind, value field word, reader. */
const ZOVA2VerifierThread::ReadCommandRow ZOVA2VerifierThread::kReadCommandRows[] = {
    {"GETVAL", "get analog input/output value received", true, "VALUE", &ZOVA2VerifierThread::readValue},
    {"GETSHORTED", "get shorted condition received", true, "STATE", &ZOVA2VerifierThread::readShorted},
    {"GETHAND", "get hand mode received", false, "STATE", &ZOVA2VerifierThread::readHand},
    {"GETSTATE", "get state command received", false, "STATE", &ZOVA2VerifierThread::readState},
    {"GETCONFIG", "get ai sensor id received", false, "CFG", &ZOVA2VerifierThread::readConfig},
};

QString ZOVA2VerifierThread::ioRead(const QStringList &f)
{
    // The row is found by the command word in field 0 and supplies the log text, the reader, the
    // value field word and the incomplete-answer form.
    const ReadCommandRow *row =
        std::find_if(std::begin(kReadCommandRows), std::end(kReadCommandRows),
                     [&f](const ReadCommandRow &r) { return f.at(0) == QLatin1String(r.word); });
    logCommand(QLatin1String(row->logText));
    // GETSHORTED for the M-Bus line is answered before the field count is checked, so it takes no
    // ADDR or PIN fields.
    if (f.at(0) == QLatin1String("GETSHORTED") && f.at(1) == QLatin1String("MBUS"))
        return ioGetShortedMbus();
    // A wrong field count is refused before any reader runs; GETVAL and GETSHORTED name the kind
    // (NACK®GETVAL®AI®REASON®INCOMPLETE), the others do not.
    if (f.size() != kReadFields) {
        QStringList refusal = {kNack, f.at(0)};
        if (row->incompleteNamesKind)
            refusal << f.at(1);
        return join(refusal << kReason << kIncomplete);
    }
    // Calls the row's member reader with the kind and the point key; a reader returns an empty
    // PointReading for a kind it does not handle.
    const PointReading reading = (this->*row->read)(f.at(1), pointKey(f));
    const QStringList head = QStringList{f.at(0)} + echo(f);
    // Not served means the command does not apply to this kind (for example GETVAL on DI), while
    // served without a value means the controller has no such point.
    if (!reading.served)
        return join(QStringList{kNack} + head << kReason << kWrongIoType);
    if (!reading.value)
        return join(QStringList{kNack} + head << kReason << kUnknownPin);
    // For example ACK®GETSTATE®DO®ADDR®2®PIN®5®STATE®1.
    return join(QStringList{kAck} + head << QLatin1String(row->valueWord) << *reading.value);
}

QString ZOVA2VerifierThread::ioGetShortedMbus()
{
    const QString shorted = QStringLiteral("GETSHORTED");
    const QString mbus = QStringLiteral("MBUS");
    if (!ZOVA2Model::hasMBus())
        return join({kNack, shorted, mbus, kReason, QStringLiteral("NO_MBUS")});
    // The state is 1 when the controller reports the M-Bus line shorted and 0 otherwise.
    return join({kAck, shorted, mbus, QStringLiteral("STATE"),
                 QString::number(m_ioController->isMBusShorted() ? 1 : 0)});
}

/* Negative values keep the 11-character width with the sign first ("-0000004.56"). */
ZOVA2VerifierThread::PointReading ZOVA2VerifierThread::readValue(const QString &kind, const QString &key)
{
    std::optional<QString> value;
    if (kind == kAI)
        value = textReading(m_ioController->getAIValueByAddress(key));
    else if (kind == kAO)
        value = textReading(m_ioController->getAOValueByAddress(key));
    else
        return {};
    // Only a real reading is padded; an unknown point stays empty and becomes UNKNOWN_PIN.
    if (value)
        value = VerifierFields::paddedValue(*value);
    return {true, value};
}

ZOVA2VerifierThread::PointReading ZOVA2VerifierThread::readShorted(const QString &kind, const QString &key)
{
    if (kind == kDO)
        return {true, bitReading(m_ioController->getDOShortedByAddress(key))};
    if (kind == kAO)
        return {true, bitReading(m_ioController->getAOShortedByAddress(key))};
    return {};
}

ZOVA2VerifierThread::PointReading ZOVA2VerifierThread::readHand(const QString &kind, const QString &key)
{
    if (kind == kDO)
        return {true, bitReading(m_ioController->getDOManualModeByAddress(key))};
    if (kind == kAO)
        return {true, bitReading(m_ioController->getAOManualModeByAddress(key))};
    return {};
}

ZOVA2VerifierThread::PointReading ZOVA2VerifierThread::readState(const QString &kind, const QString &key)
{
    if (kind == kDO)
        return {true, textReading(m_ioController->getDOValueStrByAddress(key))};
    if (kind == kDI)
        return {true, textReading(m_ioController->getDIValueStrByAddress(key))};
    return {};
}

ZOVA2VerifierThread::PointReading ZOVA2VerifierThread::readConfig(const QString &kind, const QString &key)
{
    if (kind != kAI)
        return {};
    // The controller answers a plain byte here, so the "no such point" case is told apart by its
    // size (above 100) rather than by an error text.
    const uint8_t sensor = m_ioController->getAISensorConfigByAddress(key);
    if (sensor > kLastSensorAnswer)
        return {true, std::nullopt};
    return {true, QString::number(sensor)};
}

QString ZOVA2VerifierThread::ioSetValue(const QStringList &f)
{
    const QString command = QStringLiteral("SETVAL");
    logCommand(QStringLiteral("set analog output value received"));
    // An incomplete SETVAL always names AO, whatever kind was sent.
    if (f.size() != kSetFields)
        return join({kNack, command, kAO, kReason, kIncomplete});
    const QStringList head = QStringList{command} + echo(f);
    if (f.at(1) != kAO)
        return join(QStringList{kNack} + head << kReason << kWrongIoType);
    // The value text is passed to the controller as received; a false result is reported as
    // UNKNOWN_PIN.
    if (!m_ioController->setAOValueByAddress(pointKey(f), f.at(7)))
        return join(QStringList{kNack} + head << kReason << kUnknownPin);
    return join(QStringList{kAck} + head << QStringLiteral("VALUE") << f.at(7));
}

QString ZOVA2VerifierThread::ioSetState(const QStringList &f)
{
    const QString command = QStringLiteral("SETSTATE");
    logCommand(QStringLiteral("set digital output value received"));
    if (f.size() != kSetFields)
        return join({kNack, command, kDO, kReason, kIncomplete});
    const QStringList head = QStringList{command} + echo(f);
    if (f.at(1) != kDO)
        return join(QStringList{kNack} + head << kReason << kWrongIoType);
    // The answer echoes the state text as received, so "01" is answered as "01" even though 1 is
    // set.
    const QStringList withState = QStringList(head) << QStringLiteral("STATE") << f.at(7);
    int state = 0;
    if (!parseSwitchState(f.at(7), &state))
        return join(QStringList{kNack} + withState << kReason << kOutOfRange);
    if (!m_ioController->setDOValueByAddress(pointKey(f), state))
        return join(QStringList{kNack} + withState << kReason << kUnknownPin);
    return join(QStringList{kAck} + withState);
}

/* The sensor type is taken whole: CFG 256 is refused, not read as sensor type 0. */
QString ZOVA2VerifierThread::ioSetConfig(const QStringList &f)
{
    const QString command = QStringLiteral("SETCONFIG");
    logCommand(QStringLiteral("set config for AI received"));
    if (f.size() != kSetFields)
        return join({kNack, command, kAI, kReason, kIncomplete});
    // Unlike SETSTATE, the kind is checked first here and the value second, and the CFG field is
    // echoed in every answer after the count check.
    const QStringList withConfig = QStringList{command} + echo(f) << QStringLiteral("CFG") << f.at(7);
    if (f.at(1) != kAI)
        return join(QStringList{kNack} + withConfig << kReason << kWrongIoType);
    quint64 sensor = 0;
    if (!VerifierFields::parseUnsigned(f.at(7), &sensor) || sensor > kLastSensorType)
        return join(QStringList{kNack} + withConfig << kReason << kOutOfRange);
    if (!m_ioController->setAISensorConfigByAddress(pointKey(f), uint(sensor), true))
        return join(QStringList{kNack} + withConfig << kReason << kUnknownPin);
    return join(QStringList{kAck} + withConfig);
}

/* The state is tested before the kind. */
QString ZOVA2VerifierThread::ioSetHand(const QStringList &f)
{
    const QString command = QStringLiteral("SETHAND");
    logCommand(QStringLiteral("set hand mode received"));
    // An incomplete SETHAND names no kind, unlike SETVAL, SETSTATE and SETCONFIG.
    if (f.size() != kSetFields)
        return join({kNack, command, kReason, kIncomplete});
    const QStringList withState = QStringList{command} + echo(f) << QStringLiteral("STATE") << f.at(7);
    int state = 0;
    if (!parseSwitchState(f.at(7), &state))
        return join(QStringList{kNack} + withState << kReason << kOutOfRange);
    bool set = false;
    if (f.at(1) == kDO)
        set = m_ioController->setDOManualModeByAddress(pointKey(f), state);
    else if (f.at(1) == kAO)
        set = m_ioController->setAOManualModeByAddress(pointKey(f), state);
    else
        return join(QStringList{kNack} + withState << kReason << kWrongIoType);
    if (!set)
        return join(QStringList{kNack} + withState << kReason << kUnknownPin);
    return join(QStringList{kAck} + withState);
}

/*
 * SETLED®<board>®IDX®<index>®STATE®<state>: index and state are decimal numbers of 16 bits at most;
 * anything else is out of range rather than cut or read as 0.
 */
QString ZOVA2VerifierThread::ioSetLed(const QStringList &f)
{
    const QString command = QStringLiteral("SETLED");
    logCommand(QStringLiteral("set led received"));
    if (f.size() != kLedFields)
        return join({kNack, command, kReason, kIncomplete});
    const QString &board = f.at(1);
    quint64 index = 0;
    quint64 state = 0;
    // Both parses must succeed before the ranges are checked, so "65536" or "abc" in either field
    // gives OUT_OF_RANGE with the received texts echoed.
    const bool numbers =
        VerifierFields::parseUnsigned(f.at(3), &index) && VerifierFields::parseUnsigned(f.at(5), &state) &&
        index <= std::numeric_limits<uint16_t>::max() && state <= std::numeric_limits<uint16_t>::max();
    if (!numbers)
        return join({kNack, command, board, QStringLiteral("IDX"), f.at(3), QStringLiteral("STATE"), f.at(5),
                     kReason, kOutOfRange});
    const int result = m_ioController->setManualModeLED(board, uint(index), int(state));
    // The answer carries the normalised numbers, so an index of "007" is answered as 7.
    const QStringList answer = {command,
                                board,
                                QStringLiteral("IDX"),
                                QString::number(index),
                                QStringLiteral("STATE"),
                                QString::number(state)};
    if (result == 0)
        return join(QStringList{kAck} + answer);
    // Result 1 names an unknown board; any other non-zero result is reported as out of range.
    const QString reason = result == 1 ? QStringLiteral("UNKNOWN_BOARD") : kOutOfRange;
    return join(QStringList{kNack} + answer << kReason << reason);
}

/* GETPRESSED®BUTTON®<key type>®IDX®<index>: the index is taken whole, a non-number is out of range. */
QString ZOVA2VerifierThread::ioGetPressed(const QStringList &f)
{
    const QString command = QStringLiteral("GETPRESSED");
    logCommand(QStringLiteral("get pressed received"));
    if (f.size() != kPressedFields)
        return join({kNack, command, kReason, kIncomplete});
    const QString &type = f.at(2);
    quint64 index = 0;
    const bool number = VerifierFields::parseUnsigned(f.at(4), &index);
    // A numeric index is echoed normalised ("03" as 3), and a non-number as it was received.
    const QStringList head = {command, QStringLiteral("BUTTON"), type, QStringLiteral("IDX"),
                              number ? QString::number(index) : f.at(4)};
    // The key type is checked before the index, so a bad type wins over a bad index.
    if (type != kAO && type != kRel)
        return join(QStringList{kNack} + head << kReason << QStringLiteral("UNKNOWN_BUTTON_TYPE"));
    if (!number || index > (type == kAO ? kLastAoKey : kLastRelKey))
        return join(QStringList{kNack} + head << kReason << kOutOfRange);
    // Only 0 and 1 count as a key state; any other result is reported as IO_ERR.
    const int pressed = type == kAO ? m_ioController->getIOKeyPressed(int(index))
                                    : m_ioController->getRelKeyPressed(int(index));
    if (pressed != 0 && pressed != 1)
        return join(QStringList{kNack} + head << kReason << QStringLiteral("IO_ERR"));
    return join(QStringList{kAck} + head << QStringLiteral("STATE") << QString::number(pressed));
}

QString ZOVA2VerifierThread::getModules(const QStringList &f)
{
    // The field count is checked before the command is logged, so a refused GET MODULES leaves no
    // command log entry.
    if (f.size() != kModulesFields)
        return join({kNack, QStringLiteral("GET"), QStringLiteral("MODULES"), kReason, kIncomplete});
    logCommand(QStringLiteral("Get modules command received"));
    return buildAnswerConfig(f.at(2));
}

/* The base unit is reported as slot 0: total and count are the same number. */
QString ZOVA2VerifierThread::buildAnswerConfig(const QString &kind)
{
    const QStringList kinds = {kDI, kDO, kAI, kAO};
    // The position in DI, DO, AI, AO is the type number handed to getIoCount, so the order of this
    // list matters.
    const int kindIndex = kinds.indexOf(kind);
    if (kindIndex < 0) {
        logError(QStringLiteral("ZOVA2VerifierThread::buildAnswerConfig : ERROR: unknown IO-Type '%1' !")
                     .arg(kind));
        // This refusal starts with MODULES, without the GET word that the ACK carries.
        return join({kNack, QStringLiteral("MODULES"), kind, kReason, QStringLiteral("UNKNOWN_IO_TYPE")});
    }
    const QString count = QString::number(m_ioController->getIoCount(kindIndex));
    // For 8 DI points the answer is ACK®GET®MODULES®DI®TOTAL®8®ADDR®0®CNT®8.
    return join({kAck, QStringLiteral("GET"), QStringLiteral("MODULES"), kind, QStringLiteral("TOTAL"), count,
                 QStringLiteral("ADDR"), QStringLiteral("0"), QStringLiteral("CNT"), count});
}
