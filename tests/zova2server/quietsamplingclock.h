#pragma once

#include <QDateTime>
#include <QTime>

#include <functional>

/*
 * A clock for the counters controller that runs with the real one but stands half a second past a
 * full minute when it is made: a controller started with it sends no sampling request on the minute
 * grid for the next 59.5 s, so nothing comes between the lines a test expects at meterhub.
 */
inline std::function<QDateTime()> quietSamplingClock()
{
    const QTime real = QTime::currentTime();
    const qint64 offset = 500 - (real.second() * 1000 + real.msec());
    return [offset] { return QDateTime::currentDateTime().addMSecs(offset); };
}
