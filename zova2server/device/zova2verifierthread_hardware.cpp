/*
 * The hardware tests of the production test (USB stick, SD card, M-Bus line, serial ports) and
 * the analog-input calibration.
 */

#include "zova2verifierthread.h"
#include "zova2verifierthread_p.h"

#include "serialtestline.h"

#include "core/devicepath.h"
#include "core/zova2model.h"
#include "io/zova2iocontroller.h"
#include "meters/guirequestfields.h"
#include "meters/zova2counterscontroller.h"
#include "net/wiretext.h"

#include <limits>

using VerifierFields::join;

namespace {
const QString kAck = QStringLiteral("ACK");
const QString kNack = QStringLiteral("NACK");
const QString kReason = QStringLiteral("REASON");
const QString kTest = QStringLiteral("TEST");
const QString kMbus = QStringLiteral("MBUS");
const QString kUart = QStringLiteral("UART");
const QString kTransmit = QStringLiteral("TRANSMIT");
const QString kReceive = QStringLiteral("RECEIVE");
const QString kCalibStep = QStringLiteral("CALIBSTEP");
const QString kUartDevice = QStringLiteral("/dev/ttymxc");
// A receive test reads for 5 s at most per read and 60 s at most in all, so that a peer that keeps
// sending without a line end cannot hold the server's thread for long.
constexpr int kUartReadTimeoutMs = 5000;
constexpr int kUartReceiveLimitMs = 60000;
constexpr int kUartTransmitTimeoutMs = 5000;

/* The reason words of the I/O controller's calibration-step results 101 to 106. */
QString calibrationReason(int result)
{
    switch (result) {
    case 101:
        return QStringLiteral("NO_INIT");
    case 102:
        return QStringLiteral("STEP_RUNNING");
    case 103:
        return QStringLiteral("OUT_OF_RANGE");
    case 104:
        return QStringLiteral("WRONG_ORDER");
    case 105:
        return QStringLiteral("START_ERR");
    case 106:
        return QStringLiteral("TIMEOUT");
    default:
        return QStringLiteral("IO_ERR");
    }
}

/* A storage test's answer: ACK®TEST®<what>®STATE®OK, or the failure with the test's reason. */
QString storageAnswer(const QString &what, const QString &result)
{
    if (result == QLatin1String("OK"))
        return join({kAck, kTest, what, QStringLiteral("STATE"), result});
    return join({kNack, kTest, what, QStringLiteral("STATE"), QStringLiteral("FAILED"), kReason, result});
}
} // namespace

/* Every TEST is answered; an unknown keyword or missing fields are refused (no silent drop). */
QString ZOVA2VerifierThread::commandTest(const QStringList &f)
{
    const QString &keyword = f.at(1);
    if (keyword == QLatin1String("USB")) {
        logCommand(QStringLiteral("test usb received"));
        return storageAnswer(keyword, testUsb());
    }
    if (keyword == QLatin1String("SDCARD")) {
        logCommand(QStringLiteral("test sd-card received"));
        return storageAnswer(keyword, testSdCard());
    }
    if (keyword == kMbus)
        return testMbus(f);
    if (keyword == kUart)
        return testUart(f);
    logCommandError(QStringLiteral("ERROR: unknown keyword '%1' !").arg(keyword));
    return join({kNack, kTest, keyword, kReason, QStringLiteral("WRONG_KEYWORD")});
}

/*
 * TEST®MBUS®<baud>®TRANSMIT®<text> or TEST®MBUS®<baud>®RECEIVE. The request goes to the counters
 * controller's queue in its own thread (enqueueControllerRequest carries itself there); the ACK
 * says that it was handed over, the outcome of a receive test comes back as an event. Only a rate
 * of the M-Bus line and exactly the fields of the mode are handed over, the rate in decimal, so
 * that no other field or byte reaches meterhub.
 */
QString ZOVA2VerifierThread::testMbus(const QStringList &f)
{
    logCommand(QStringLiteral("test mbus received"));
    if (!ZOVA2Model::hasMBus())
        return join({kNack, kTest, kMbus, kReason, QStringLiteral("NO_MBUS")});
    if (f.size() < 4)
        return join({kNack, kTest, kMbus, kReason, QStringLiteral("NO_PARS")});
    const QString &baudText = f.at(2);
    const QString &mode = f.at(3);
    const bool transmit = mode == kTransmit;
    if (!transmit && mode != kReceive)
        return join({kNack, kTest, kMbus, baudText, mode, kReason, QStringLiteral("WRONG_KEYWORD")});
    if (f.size() != (transmit ? 5 : 4))
        return join({kNack, kTest, kMbus, kReason, QStringLiteral("NO_PARS")});
    int baud = 0;
    if (!GuiRequestFields::baudRate(baudText, &baud))
        return join({kNack, kTest, kMbus, kReason, QStringLiteral("OUT_OF_RANGE")});
    const QStringList tail = transmit ? QStringList{kTransmit, f.at(4)} : QStringList{kReceive};
    if (m_countersController)
        m_countersController->enqueueControllerRequest(
            join(QStringList{kTest, kMbus, QString::number(baud)} + tail), 0);
    return join(QStringList{kAck, kTest, kMbus, baudText} + tail);
}

/*
 * TEST®UART®<port>®<baud>®TRANSMIT®<text> or TEST®UART®<port>®<baud>®RECEIVE on /dev/ttymxc<port>.
 * The port is digits only, so that the text names no other file. A receive test sends its ACK at
 * once and, when something came, the event EVENT®TEST®UART®<port>®RECEIVED®<text> as its second
 * message. The port is closed on every path (by the line object at the latest).
 */
QString ZOVA2VerifierThread::testUart(const QStringList &f)
{
    logCommand(QStringLiteral("test uart received"));
    const bool transmit = f.size() > 4 && f.at(4) == kTransmit;
    if (f.size() < 5 || (transmit && f.size() < 6))
        return join({kNack, kTest, kUart, kReason, QStringLiteral("NO_PARS")});
    const QString &port = f.at(2);
    const QString &baudText = f.at(3);
    const QString &mode = f.at(4);
    const QString fileError = join({kNack, kTest, kUart, kReason, QStringLiteral("FILE_ERROR")});
    SerialTestLine line;
    if (!VerifierFields::isPortNumber(port) || !line.open(devicePath(kUartDevice + port)))
        return fileError;
    quint64 baud = 0;
    if (!VerifierFields::parseUnsigned(baudText, &baud) || !SerialTestLine::isSupportedBaudRate(baud))
        return join({kNack, kTest, kUart, kReason, QStringLiteral("OUT_OF_RANGE")});
    if (!line.configure(baud))
        return fileError;
    if (transmit) {
        line.transmit(f.at(5).toUtf8(), kUartTransmitTimeoutMs);
        return join({kAck, kTest, kUart, port, baudText, kTransmit, f.at(5)});
    }
    if (mode != kReceive)
        return join({kNack, kTest, kUart, mode, kReason, QStringLiteral("WRONG_KEYWORD")});
    sendMessage(join({kAck, kTest, kUart, port, baudText, kReceive}));
    bool received = false;
    const QByteArray text = line.receive(kUartReadTimeoutMs, kUartReceiveLimitMs, &received);
    line.close();
    if (!received)
        return QString();
    return join(
        {QStringLiteral("EVENT"), kTest, kUart, port, QStringLiteral("RECEIVED"), WireText::fromBytes(text)});
}

QString ZOVA2VerifierThread::commandCalibrate(const QStringList &f)
{
    const QString &keyword = f.at(1);
    const QString calibrate = QStringLiteral("CALIBRATE");
    if (keyword == QLatin1String("INIT")) {
        logCommand(QStringLiteral("calibration init received"));
        m_ioController->initCalibration();
        return join({kAck, calibrate, keyword});
    }
    if (keyword == QLatin1String("ABORT")) {
        logCommand(QStringLiteral("calibration abort received"));
        m_ioController->abortCalibration();
        return join({kAck, calibrate, keyword});
    }
    if (keyword == QLatin1String("STATUS")) {
        logCommand(QStringLiteral("calibration status received"));
        const int status = m_ioController->getCalibrationStatus();
        return join({kAck, calibrate, keyword, QString::number(status).rightJustified(2, QLatin1Char('0'))});
    }
    logCommandError(QStringLiteral("ERROR: unknown CALIBRATE keyword '%1' !").arg(keyword));
    return join({kNack, calibrate, kReason, QStringLiteral("WRONG_KEYWORD")});
}

/* A step number above 255 is refused whole rather than taken by its low eight bits. */
QString ZOVA2VerifierThread::commandCalibStep(const QStringList &f)
{
    quint64 step = 0;
    if (!VerifierFields::parseUnsigned(f.at(1), &step)) {
        logCommandError(QStringLiteral("ERROR: calibrate step number '%1' not numeric !").arg(f.at(1)));
        return join({kNack, kCalibStep, f.at(1), kReason, QStringLiteral("NAN")});
    }
    if (step > std::numeric_limits<uint8_t>::max())
        return join({kNack, kCalibStep, f.at(1), kReason, QStringLiteral("OUT_OF_RANGE")});
    return performCalibrationStep(uint(step));
}

QString ZOVA2VerifierThread::performCalibrationStep(uint step)
{
    const int result = m_ioController->performCalibrationStep(step);
    logDebug(QStringLiteral("ZOVA2VerifierThread::performCalibrationStep : step '%1' result '%2'")
                 .arg(QString::number(step), QString::number(result)));
    if (result == 0)
        return join({kAck, kCalibStep, QString::number(step)});
    return join({kNack, kCalibStep, QString::number(step), kReason, calibrationReason(result)});
}
