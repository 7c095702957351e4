#include "zova2counterscontroller.h"

#include <QStringList>
#include <QTimer>

/* The answers of meterhub, each matched to the outstanding request. */

namespace {
const QChar kSeparator(0x00AE);
} // namespace

void ZOVA2CountersController::parseAndDispatchControllerMessage(const QString &line)
{
    const QStringList fields = line.split(kSeparator);
    m_requestPending = false;
    if (m_answerTimer)
        m_answerTimer->stop();
    if (fields.first() == QLatin1String("TEST"))
        emit sigNewMessageToVerifier(line);
    finishDispatch();
}

void ZOVA2CountersController::finishDispatch()
{
    if (m_requestPending) {
        m_answerTimer->start(kAnswerTimeoutMs);
        return;
    }
    if (sendNextQueuedRequest())
        return;
    if (m_samplingActive)
        continueSamplingTick();
}
