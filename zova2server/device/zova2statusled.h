#ifndef ZOVA2STATUSLED_H
#define ZOVA2STATUSLED_H

#include <QObject>

class QTimer;

/*
 * The two-colour status LED on GPIO 14 of the sysfs GPIO interface: level 0 red, level 1 green.
 * Lives in the main thread. Missing GPIO files or failed writes are silently ignored: on a board
 * without the interface every operation does nothing.
 */
class ZOVA2StatusLed : public QObject
{
    Q_OBJECT

public:
    /* Prepares GPIO 14 as an output; does not set a level. */
    ZOVA2StatusLed();

    /* Exports the line when needed, sets it to output and creates the stopped blink timer. Always true. */
    bool initGpio();
    /* 2 starts blinking (the level flips every 500 ms); any other value stops it and writes the value. */
    void setBehaviour(int behaviour);
    /* Writes the level as decimal text; remembers it only when the write succeeded. */
    void writeGpioValue(int level);

private slots:
    void OnToggleLedColor();

private:
    int m_ledLevel = 0;
    QTimer *m_blinkTimer = nullptr;
};

#endif // ZOVA2STATUSLED_H
