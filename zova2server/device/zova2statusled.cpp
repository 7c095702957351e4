/*
 * Drives the status LED on GPIO 14. setBehaviour either writes a fixed level or starts a 500 ms
 * timer, and each tick of that timer flips the level that writeGpioValue last wrote.
 */
#include "zova2statusled.h"

#include "sysfsgpio.h"

#include <QTimer>

namespace {
constexpr int kLedLine = 14;
constexpr int kBlinkIntervalMs = 500;
constexpr int kBlinkBehaviour = 2;
} // namespace

ZOVA2StatusLed::ZOVA2StatusLed()
{
    initGpio();
}

bool ZOVA2StatusLed::initGpio()
{
    sysfsgpio::prepareOutput(kLedLine);
    m_blinkTimer = new QTimer(this);
    m_blinkTimer->setInterval(kBlinkIntervalMs);
    connect(m_blinkTimer, &QTimer::timeout, this, &ZOVA2StatusLed::OnToggleLedColor);
    return true;
}

void ZOVA2StatusLed::setBehaviour(int behaviour)
{
    if (behaviour == kBlinkBehaviour) {
        m_blinkTimer->start();
        return;
    }
    m_blinkTimer->stop();
    writeGpioValue(behaviour);
}

void ZOVA2StatusLed::writeGpioValue(int level)
{
    // A failed write leaves m_ledLevel unchanged, so while blinking the next tick tries the same
    // flipped level again.
    if (sysfsgpio::writeLevel(kLedLine, level))
        m_ledLevel = level;
}

void ZOVA2StatusLed::OnToggleLedColor()
{
    writeGpioValue(m_ledLevel == 0 ? 1 : 0);
}
