#ifndef MBUS_LOG_H
#define MBUS_LOG_H

/*
 * Logging of meterhub: one routine, mbusServerLogD() (declared in mbus_common.h), filters each line
 * by the 64-bit domain mask and by the log level and writes what passes to syslog, to standard
 * output and, when file logging is on, to the log file. This module also holds the level and
 * domain helpers, the names of the result codes and two text helpers of the client protocol.
 *
 * Threads: the level, the domain mask and the file switch are atomic; the log-file handle is
 * guarded by a mutex of this module, so FILELOG can open or close it while other threads log.
 */

#include "mbus_common.h"

#include <atomic>
#include <cstdint>
#include <syslog.h>

constexpr int MBUS_LOG_FILE_NAME_SIZE = 4096;
constexpr const char *MBUS_DEFAULT_LOG_FILE_NAME = "/var/opt/log/meterhub.log";
/* The syslog facility of every line; main() opens the log with it. */
constexpr int MBUS_SYSLOG_FACILITY = LOG_LOCAL1;

/* The set log level (default NOTICE); LOGLEVEL changes it at run time. */
extern std::atomic<int> mbusServerLogLevel;
/* File logging on or off (default off); FILELOG changes it at run time. */
extern std::atomic<bool> mbusServerLogToFile;
/* The log file as configured (resolved under ZOVA_ROOT when opened); written only before the
 * threads start. */
extern char mbusServerLogFileName[MBUS_LOG_FILE_NAME_SIZE];

/* The thread name and client index of a block's log lines; without a block "<genericThread>"
 * and 1. */
inline const char *logThreadName(const TCPIoCtrl *block)
{
    return block && block->threadName ? block->threadName : "<genericThread>";
}
inline int logClientIndex(const TCPIoCtrl *block)
{
    return block ? block->clientIndex.load() : 1;
}

/* One log line of a client-side routine: "thread->function(client index): " and the text. */
#define MBUS_LOG_BLOCK(block, domains, level, format, ...)                                                   \
    mbusServerLogD((domains), (level), "%s->%s(%d): " format, logThreadName(block), __func__,                \
                   logClientIndex(block), ##__VA_ARGS__)
/* The same with the name of the operation given, for lines that a helper writes on behalf of it. */
#define MBUS_LOG_AS(block, domains, level, operation, format, ...)                                           \
    mbusServerLogD((domains), (level), "%s->%s(%d): " format, logThreadName(block), (operation),             \
                   logClientIndex(block), ##__VA_ARGS__)

/* The name of level 0..7; "<undefined>" for any other value. */
const char *getLogLevelName(int level);
/* 0..7 for "OFF" to "DYNMEM" in any case; -1 for any other text (also "FORCE"). */
int getLogLevelFromName(const char *name);
/* 1 for 0..7, else 0. */
int isValidLogLevel(int level);
/* Sets (set != 0) or clears the given bits in *mask, or in the global mask when mask is null. */
void setLogDomainFlags(uint64_t *mask, uint64_t bits, int set);
/* The global mask AND bits. */
uint64_t getLogDomainFlags(uint64_t bits);

/* The name of a result code ("RET_OK", "RET_ERROR_..."); for a code that is not one logs a
 * warning and returns "<unknown error code>". */
const char *mbusServerGetErrorTextFromInt(int code);

/*
 * Replaces every occurrence of pattern in text (scanning left to right, without overlap) by
 * replacement (null: removes them), in place. The text buffer must hold MBUS_MAX_ANSWER_LENGTH
 * bytes; a result that would need more (terminator included) is refused with an error line and
 * the text stays unchanged, as on every other error. Returns text.
 */
char *strReplace(char *text, const char *pattern, const char *replacement);

/* Hex-and-text dump of up to 20480 bytes at level FORCE in every domain; nothing at level OFF. */
void dumpBytes(const void *data, int length);
/* dumpBytes() of min(length, 20480, strlen(text)) bytes of a text. */
void dumpBytesLimited(const char *text, int length);

/* Opens the log file for appending (under ZOVA_ROOT when set). 0, or -1 without a file name or
 * when it cannot be opened. An open file stays open. */
int mbusServerOpenLogFile(void);
/* Flushes and closes the log file and forgets its handle; nothing when none is open. */
void mbusServerCloseLogFile(void);

#endif // MBUS_LOG_H
