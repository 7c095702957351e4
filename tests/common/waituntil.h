#ifndef WAITUNTIL_H
#define WAITUNTIL_H

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>

/* Bounded polling for a condition reached by another thread; main-thread events keep flowing. */
inline bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 20000)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    return true;
}

#endif // WAITUNTIL_H
