#ifndef ZOVA2IOCONTROLLER_P_H
#define ZOVA2IOCONTROLLER_P_H

/* Helpers of ZOVA2IOCOntroller that its tests reach as well. */

#include <QDateTime>
#include <QString>
#include <QTime>
#include <QtGlobal>

#include <cstdint>

/* Bit `bit` of word, 0 or 1; 0 for a bit outside 0 to width - 1, so no shift runs past the word. */
uint bitOf(quint32 word, int bit, int width);
/* The mask of bit `bit` in a word of width bits; 0 for a bit outside it. */
uint maskOf(int bit, int width);
/* The slot of a point key (NN_S): its second non-empty "_" part as an unsigned decimal number (a
 * part that is not one reads 0), cut to 8 bits; false when the key has no such part. */
bool slotOfPointKey(const QString &key, uint8_t *slot);
/* Milliseconds from now to the next multiple of tick counted from local midnight; an invalid time
 * counts as midnight. */
int msUntilTickBoundary(const QTime &now, int tick);
/* A decimal number of the web interface's texts; 0 for a text that is not one, as it expects. */
uint unsignedOrZero(const QString &text);
int signedOrZero(const QString &text);
/* The boundary of the tick (counted from local midnight) nearest to now, the time a record tick
 * that fired at now stands for; nextIntervalMs: from now to the boundary after that one. */
QDateTime nearestTickBoundary(const QDateTime &now, int tick, int *nextIntervalMs);

#endif // ZOVA2IOCONTROLLER_P_H
