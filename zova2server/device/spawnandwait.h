#ifndef SPAWNANDWAIT_H
#define SPAWNANDWAIT_H

#include <QByteArray>
#include <QString>
#include <QStringList>

/*
 * Runs a program of the device (a bare name is looked up in PATH) with its standard channels on the
 * null device and waits up to timeoutMs for it to end; a program still running then is killed.
 * True when it ended normally with exit code 0. Blocks the calling thread meanwhile.
 *
 * The supervisor runs a dozen lookups a second: the child is made without copying the parent's
 * address space (posix_spawn), which costs a fraction of a full fork of the server.
 */
bool spawnAndWait(const QString &program, const QStringList &arguments, int timeoutMs);

/*
 * As above, but what the program writes to its standard output is collected into output (which is
 * cleared first): at most kMaxCapturedOutput bytes are kept, the rest is read and dropped, so the
 * program never stalls on a full pipe. Output written before a kill at the deadline is kept too.
 */
bool spawnAndWait(const QString &program, const QStringList &arguments, int timeoutMs, QByteArray *output);

/* The most standard output that spawnAndWait keeps. */
constexpr int kMaxCapturedOutput = 65536;

#endif // SPAWNANDWAIT_H
