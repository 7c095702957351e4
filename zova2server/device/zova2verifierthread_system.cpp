/*
 * The identity and system commands of the production test: SET and GET of the identity in the
 * EEPROM, the host name, the status LED and the module power; GET of versions, the hardware clock
 * and the system state; RESTART, SHUTDOWN, the factory reset FFR, DISABLE and CLEAR.
 */

#include "zova2verifierthread.h"
#include "zova2verifierthread_p.h"

#include "zova2eepromreadwrite.h"
#include "zova2healthchecker.h"
#include "zova2powermodules.h"

#include "core/devicepath.h"
#include "core/localconfig.h"
#include "core/zova2model.h"
#include "io/zova2iocontroller.h"

#include <QFile>

#include <limits>

using VerifierFields::join;

namespace {
// Words of the answers; join puts ® between fields, so {kAck, kSet, NAME, zova} becomes
// ACK®SET®NAME®zova.
const QString kAck = QStringLiteral("ACK");
const QString kNack = QStringLiteral("NACK");
const QString kReason = QStringLiteral("REASON");
const QString kSet = QStringLiteral("SET");
const QString kGet = QStringLiteral("GET");
const QString kMacAddr = QStringLiteral("MACADDR");
const QString kEeprom = QStringLiteral("EEPROM");
const QString kVersion = QStringLiteral("VERSION");
const QString kIoBoard = QStringLiteral("IOBOARD");
const QString kStatusLed = QStringLiteral("STATUSLED");
const QString kColor = QStringLiteral("COLOR");
const QString kNoPars = QStringLiteral("NO_PARS");
const QString kWrongKeyword = QStringLiteral("WRONG_KEYWORD");
const QString kModelInfo = QStringLiteral("/var/etc/info/zova2_model.info");
// Highest board number GET VERSION IOBOARD accepts, so boards 0 to 2 can be queried.
constexpr quint64 kLastBoard = 2;
// Pause between the first ACK of a level-2 factory reset and the reset itself; this thread sleeps
// through it.
constexpr unsigned long kFirstAnswerPauseMs = 1000;

/* One identity keyword of SET: its setter of the EEPROM object, log text and refusal reason. */
struct IdentityRow
{
    const char *keyword;
    // A member setter called as (m_eeprom->*set)(value); a false result answers NACK with the
    // row's reason.
    bool (ZOVA2EepromReadWrite::*set)(const QString &value);
    const char *logText;
    const char *reason;
};

// Each keyword appears once, so the first match in identityRow is the only one.
const IdentityRow kIdentityRows[] = {
    {"MODEL", &ZOVA2EepromReadWrite::setModel, "Set model = '%1' command received", "UNKNOWN_MODEL"},
    {"SERIAL", &ZOVA2EepromReadWrite::setSerial, "Set serial = '%1' command received", "WRONG_FORMAT"},
    {"WLANMAC", &ZOVA2EepromReadWrite::setWLanMacAddr, "Set wlan macaddr = '%1' command received",
     "WRONG_FORMAT"},
    {"MACADDR", &ZOVA2EepromReadWrite::setMacAddr, "Set macaddr = '%1' command received", "WRONG_FORMAT"},
};

// Exact, case-sensitive comparison; nullptr for any other keyword, which makes commandSet try its
// other SET keywords.
const IdentityRow *identityRow(const QString &keyword)
{
    for (const IdentityRow &row : kIdentityRows) {
        if (keyword == QLatin1String(row.keyword))
            return &row;
    }
    return nullptr;
}

/* A delay in seconds for RESTART and SHUTDOWN: a decimal number of 0 or more that fits an int. */
bool parseDelay(const QString &text, int *seconds)
{
    quint64 value = 0;
    // parseUnsigned saturates instead of wrapping, so a huge text still compares above the int
    // maximum and is refused: 2147483648 fails, 2147483647 passes.
    if (!VerifierFields::parseUnsigned(text, &value) || value > quint64(std::numeric_limits<int>::max()))
        return false;
    *seconds = int(value);
    return true;
}
} // namespace

QString ZOVA2VerifierThread::commandSet(const QStringList &f)
{
    // f.at(1) is read without a size check, so f must hold at least two fields.
    const QString &keyword = f.at(1);
    if (identityRow(keyword))
        return setIdentity(f);
    if (keyword == QLatin1String("NAME"))
        return setName(f);
    if (keyword == kStatusLed)
        return setStatusLed(f);
    if (keyword == QLatin1String("POWER"))
        return setPower(f);
    logCommandError(QStringLiteral("ERROR: unknown keyword '%1' !").arg(keyword));
    return join({kNack, kSet, keyword, kReason, kWrongKeyword});
}

/* Setter, then EEPROM write; only when both succeed does SET MODEL change the device model and files. */
QString ZOVA2VerifierThread::setIdentity(const QStringList &f)
{
    // commandSet calls this after identityRow matched the same field; row is used without a null
    // check.
    const IdentityRow *row = identityRow(f.at(1));
    const QString keyword = QLatin1String(row->keyword);
    // SET®SERIAL without a value answers NACK®SET®SERIAL®REASON®NO_PARS.
    if (f.size() < 3)
        return join({kNack, kSet, keyword, kReason, kNoPars});
    const QString &value = f.at(2);
    logCommand(QString::fromLatin1(row->logText).arg(value));
    // The EEPROM write runs only after the setter accepts the value; either failure answers with
    // the row's reason word, so a failed write also reads as UNKNOWN_MODEL or WRONG_FORMAT.
    if (!(m_eeprom->*row->set)(value) || !m_eeprom->writeToEepromFile())
        return join({kNack, kSet, keyword, kReason, QLatin1String(row->reason)});
    // An empty model removes the model info file instead of writing the info files; ZOVA2Model
    // takes the new name either way.
    if (keyword == QLatin1String("MODEL")) {
        ZOVA2Model::setModelName(value);
        if (value.isEmpty())
            QFile::remove(devicePath(kModelInfo));
        else
            m_eeprom->writeInfoFiles();
    }
    return join({kAck, kSet, keyword, value});
}

/* The name reaches a program: anything but a host name is refused before it is run. */
QString ZOVA2VerifierThread::setName(const QStringList &f)
{
    const QString name = QStringLiteral("NAME");
    if (f.size() < 3)
        return join({kNack, kSet, name, kReason, kNoPars});
    const QString &hostname = f.at(2);
    logCommand(QStringLiteral("Set hostname = '%1' command received").arg(hostname));
    if (!VerifierFields::isHostName(hostname)) {
        logCommandError(QStringLiteral("ERROR: host name '%1' refused !").arg(excerpt(hostname, 64)));
        // This refusal carries no REASON field, unlike the other NACKs of SET.
        return join({kNack, kSet, name, hostname});
    }
    // ACK only when the script succeeds and the name read back equals the requested one; a failed
    // script skips the read-back.
    const bool taken = setHostname(hostname) && getHostname() == hostname;
    return join({taken ? kAck : kNack, kSet, name, hostname});
}

QString ZOVA2VerifierThread::setStatusLed(const QStringList &f)
{
    // Exactly four fields are needed, SET®STATUSLED®COLOR®colour; this answer carries an empty
    // colour field.
    if (f.size() != 4)
        return join({kNack, kSet, kStatusLed, kColor, QString(), kReason, QStringLiteral("INCOMPLETE")});
    const QString &keyword = f.at(2);
    const QString &colour = f.at(3);
    logCommand(QStringLiteral("Set status-led %1=%2 command received").arg(keyword, colour));
    if (keyword != kColor)
        return join({kNack, kSet, kStatusLed, kColor, colour, kReason, kWrongKeyword});
    if (colour != QLatin1String("RED") && colour != QLatin1String("GREEN"))
        return join({kNack, kSet, kStatusLed, kColor, colour, kReason, QStringLiteral("WRONG_COLOR")});
    // GREEN is sent as 1 and RED as 0; the LED is set by whatever receives the signal.
    emit sigSetStatusLed(colour == QLatin1String("GREEN") ? 1 : 0);
    return join({kAck, kSet, kStatusLed, kColor, colour});
}

QString ZOVA2VerifierThread::setPower(const QStringList &f)
{
    const QString power = QStringLiteral("POWER");
    const QString modules = QStringLiteral("MODULES");
    // At least four fields are needed; any after the fourth are ignored.
    if (f.size() < 4)
        return join({kNack, kSet, power, kReason, kNoPars});
    const QString &state = f.at(3);
    logCommand(QStringLiteral("power on/off io-modules %1=%2 command received").arg(f.at(2), state));
    const bool on = state == QLatin1String("ON");
    // Both MODULES and an exact ON or OFF are required; the comparison is case-sensitive, so
    // POWER®MODULES®on is refused.
    if (f.at(2) != modules || (!on && state != QLatin1String("OFF")))
        return join({kNack, kSet, power, modules, state, kReason, kWrongKeyword});
    powerModules()->setPower(on ? 1 : 0);
    return join({kAck, kSet, power, modules, state});
}

QString ZOVA2VerifierThread::commandGet(const QStringList &f)
{
    const QString &keyword = f.at(1);
    if (keyword == QLatin1String("NAME")) {
        logCommand(QStringLiteral("device name requested"));
        return join({kAck, kGet, keyword, getHostname()});
    }
    if (keyword == QLatin1String("MODEL")) {
        logCommand(QStringLiteral("model name requested"));
        return join({kAck, kGet, keyword, m_eeprom->getModel()});
    }
    if (keyword == QLatin1String("SERIAL")) {
        logCommand(QStringLiteral("serial number requested"));
        return join({kAck, kGet, keyword, m_eeprom->getSerial()});
    }
    if (keyword == kMacAddr)
        return getMacAddr(f);
    if (keyword == QLatin1String("WLANMAC"))
        return getWlanMac(f);
    if (keyword == QLatin1String("MODULES"))
        return getModules(f);
    if (keyword == kVersion)
        return getVersion(f);
    if (keyword == QLatin1String("HWCLOCK"))
        return join({kAck, kGet, keyword, getHwClock()});
    if (keyword == QLatin1String("SYSTEMSTATE")) {
        logCommand(QStringLiteral("system state requested"));
        // BUSY also when no health checker is set; READY needs every process status bit clear.
        const bool ready = m_healthChecker && m_healthChecker->getProcessStatusBits() == 0;
        return join({kAck, kGet, keyword, ready ? QStringLiteral("READY") : QStringLiteral("BUSY")});
    }
    logCommandError(QStringLiteral("ERROR: unknown keyword '%1' !").arg(keyword));
    return join({kNack, kGet, keyword, kReason, kWrongKeyword});
}

/* The interface name reaches a program: anything but an interface name is refused before it runs. */
QString ZOVA2VerifierThread::getMacAddr(const QStringList &f)
{
    logCommand(QStringLiteral("mac address requested"));
    if (f.size() < 3)
        return join({kNack, kGet, kMacAddr, kReason, kNoPars});
    const QString &source = f.at(2);
    // The EEPROM source answers with the stored address and needs no interface name.
    if (source == kEeprom)
        return join({kAck, kGet, kMacAddr, kEeprom, m_eeprom->getMacAddr()});
    if (source != QLatin1String("CARD"))
        return join({kNack, kGet, kMacAddr, source, QString(), kReason, kWrongKeyword});
    if (f.size() < 4)
        return join({kNack, kGet, kMacAddr, source, kReason, kNoPars});
    const QString &interfaceName = f.at(3);
    // wlan0 is refused on models without WLAN before the format check; any name reaches the script
    // only after isInterfaceName accepts it.
    if (interfaceName == QLatin1String("wlan0") && !ZOVA2Model::hasWlan())
        return join({kNack, kGet, kMacAddr, source, QString(), kReason, QStringLiteral("NO_WIFI")});
    if (!VerifierFields::isInterfaceName(interfaceName))
        return join({kNack, kGet, kMacAddr, source, QString(), kReason, QStringLiteral("WRONG_FORMAT")});
    // The card's address can come back as ERROR inside an ACK when the script fails or prints no
    // address.
    return join({kAck, kGet, kMacAddr, source, interfaceName, getInterfaceMacAddr(interfaceName)});
}

/* The answer names MACADDR, not WLANMAC, as the station expects. */
QString ZOVA2VerifierThread::getWlanMac(const QStringList &f)
{
    const QString wlanMac = QStringLiteral("WLANMAC");
    logCommand(QStringLiteral("wlan mac address requested"));
    if (f.size() < 3)
        return join({kNack, kGet, wlanMac, kReason, kNoPars});
    if (f.at(2) != kEeprom)
        return join({kNack, kGet, wlanMac, f.at(2), QString(), kReason, kWrongKeyword});
    return join({kAck, kGet, kMacAddr, kEeprom, m_eeprom->getWLanMacAddr()});
}

/* The board number is compared whole: 258 is refused, not taken as board 2. */
QString ZOVA2VerifierThread::getVersion(const QStringList &f)
{
    logCommand(QStringLiteral("Get version command received"));
    if (f.size() < 3)
        return join({kNack, kGet, kVersion, kReason, kNoPars});
    const QString &kind = f.at(2);
    // Both the version text and the build number can be ERROR here, still inside an ACK.
    if (kind == QLatin1String("SOFTWARE"))
        return join({kAck, kGet, kVersion, kind, getSwVersion(), QStringLiteral("BUILD"), getBuildNumber()});
    if (kind != kIoBoard) {
        const QString answer = join({kNack, kGet, kVersion, kind, kReason, kWrongKeyword});
        logCommandError(QStringLiteral("ERROR: unknown keyword '%1' !").arg(kind));
        return answer;
    }
    if (f.size() < 4)
        return join({kNack, kGet, kVersion, kIoBoard, kReason, kNoPars});
    quint64 board = 0;
    // A field that is not made only of digits counts as board 0; a large number saturates and
    // exceeds kLastBoard.
    if (!VerifierFields::parseUnsigned(f.at(3), &board))
        board = 0;
    if (board > kLastBoard)
        return join({kNack, kGet, kVersion, kIoBoard, kReason, QStringLiteral("WRONG_BOARD")});
    // The answer echoes f.at(3) as sent, so 02 is queried as board 2 and answered as 02.
    const uint16_t software = m_ioController->getSoftwareVersion(uint(board));
    const uint16_t hardware = m_ioController->getHardwareVersion(uint(board));
    const uint16_t bootloader = m_ioController->getBootloaderVersion(uint(board));
    return join({kAck, kGet, kVersion, kIoBoard, f.at(3), QStringLiteral("SOFTWARE"),
                 QString::number(software), QStringLiteral("HARDWARE"), QString::number(hardware),
                 QStringLiteral("BOOTLOAD"), QString::number(bootloader)});
}

/* A delay that is not a number of 0 or more is refused: a typo never reboots the device. */
QString ZOVA2VerifierThread::commandRestart(const QStringList &f)
{
    const QString restart = QStringLiteral("RESTART");
    logCommand(QStringLiteral("restart command received"));
    // PINMILL is tested before the delay; otherwise it would be refused as NAN.
    if (f.at(1) == QLatin1String("PINMILL")) {
        logCommand(QStringLiteral("restart Pinmill received"));
        const QString result = restartPinmill();
        // An ACK carries the word OK and a NACK carries ERROR, e.g. ACK®RESTART®PINMILL®OK.
        return join({result == QLatin1String("OK") ? kAck : kNack, restart, f.at(1), result});
    }
    int seconds = 0;
    if (!parseDelay(f.at(1), &seconds))
        return join({kNack, restart, kReason, QStringLiteral("NAN")});
    // The answer echoes the parsed number, so a delay of 030 answers ACK®RESTART®30.
    emit sigReboot(seconds);
    return join({kAck, restart, QString::number(seconds)});
}

QString ZOVA2VerifierThread::commandShutdown(const QStringList &f)
{
    const QString shutdown = QStringLiteral("SHUTDOWN");
    logCommand(QStringLiteral("shutdown command received"));
    int seconds = 0;
    // As for RESTART, a delay of -1 or 10s is refused with NAN.
    if (!parseDelay(f.at(1), &seconds))
        return join({kNack, shutdown, kReason, QStringLiteral("NAN")});
    emit sigShutdown(seconds);
    return join({kAck, shutdown, QString::number(seconds)});
}

/* Level 2 sends its ACK first and the reset's result a second later, as a second answer. */
QString ZOVA2VerifierThread::commandFactoryReset(const QStringList &f)
{
    const QString ffr = QStringLiteral("FFR");
    if (f.size() < 3)
        return join({kNack, ffr, kReason, kNoPars});
    qint64 level = 0;
    // parseSigned accepts a leading minus, so -1 is numeric and goes on as level 0, answering
    // WRONG_LEVEL rather than NAN.
    if (!VerifierFields::parseSigned(f.at(2), &level)) {
        logCommandError(QStringLiteral("ERROR: level '%1' not numeric !").arg(f.at(2)));
        return join({kNack, ffr, kReason, QStringLiteral("NAN")});
    }
    if (level == 2) {
        // This first ACK goes out at once through sendMessage; the return value below is the
        // second answer.
        sendMessage(join({kAck, ffr, QStringLiteral("LEVEL"), QString::number(level)}));
        QThread::msleep(kFirstAnswerPauseMs);
    }
    // Levels other than 1 and 2 become 0, which performFactoryReset refuses: level 5 answers
    // NACK®REASON®WRONG_LEVEL. Level 1 gets its single ACK only after the driver reset has run.
    return performFactoryReset(level == 1 || level == 2 ? int(level) : 0);
}

QString ZOVA2VerifierThread::commandDisable(const QStringList &f)
{
    if (f.at(1) != QLatin1String("VERIFIER")) {
        logCommandError(QStringLiteral("ERROR: unknown DISABLE keyword '%1' !").arg(f.at(1)));
        return join({kNack, QStringLiteral("DISABLE"), kReason, kWrongKeyword});
    }
    logCommand(QStringLiteral("disable verifier received"));
    // The setting is turned off through LocalConfig before the ACK, which echoes the VERIFIER
    // keyword.
    LocalConfig::setVerifierEnabled(false);
    return join({kAck, QStringLiteral("DISABLE"), f.at(1)});
}

QString ZOVA2VerifierThread::commandClear(const QStringList &f)
{
    const QString clear = QStringLiteral("CLEAR");
    if (f.at(1) != kEeprom) {
        logCommandError(QStringLiteral("ERROR: unknown CLEAR keyword '%1' !").arg(f.at(1)));
        return join({kNack, clear, kReason, kWrongKeyword});
    }
    logCommand(QStringLiteral("clear eeprom command received"));
    // A failed clear answers IO_ERR, a different word from the IO_ERROR of the storage tests.
    if (!m_eeprom->clearEeprom())
        return join({kNack, clear, kEeprom, kReason, QStringLiteral("IO_ERR")});
    return join({kAck, clear, kEeprom});
}
