/*
 * Filters, formats and writes log lines: mbusServerLogD drops a line unless its domains meet the
 * global mask and its level passes, then stamps it with the local time and sends it to syslog,
 * standard output and, while file logging is on, the log file. The mask starts empty, so nothing
 * at all is logged until bits are set through setLogDomainFlags. The file handle is shared by
 * writeToLogFile, mbusServerOpenLogFile and mbusServerCloseLogFile and is only touched under
 * sLogFileMutex; a closed or unopenable file is tried again on each later line. The rest are level
 * and result-code name lookups, an in-place text replacement and a hex dump that logs through
 * mbusServerLogD at FORCE.
 */
#include "mbus_log.h"

#include "mbus_alloc.h"
#include "mbus_devicepath.h"
#include "mbus_syslog.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <syslog.h>

std::atomic<int> mbusServerLogLevel{NOTICE};
std::atomic<bool> mbusServerLogToFile{false};
char mbusServerLogFileName[MBUS_LOG_FILE_NAME_SIZE] = "/var/opt/log/meterhub.log";

namespace {

// One byte more than vsnprintf is given, so a formatted line is cut to 4095 characters.
constexpr size_t LOG_TEXT_SIZE = 4097;
constexpr size_t LOG_TIME_SIZE = 257;
// Cap of one dump; dumpBytesLimited also bounds its strnlen scan with it.
constexpr int DUMP_MAX_BYTES = 20480;

// Global domain mask; while it is zero every mbusServerLogD call returns at once, FORCE lines
// included.
std::atomic<uint64_t> sDomainMask{0};

/* Guards sLogFile: the logger writes to it, FILELOG and the server main thread open and close it. */
pthread_mutex_t sLogFileMutex = PTHREAD_MUTEX_INITIALIZER;
// Null while closed or after a failed open; writeToLogFile then tries to open the file again on
// each line.
FILE *sLogFile = nullptr;

// Indexed by level 0..7; FORCE has no entry here, which is why lineLevelName names it separately.
const char *const kLevelNames[] = {"OFF",  "ERROR", "WARNING",   "NOTICE",
                                   "INFO", "FINE",  "SUPERFINE", "DYNMEM"};
/* INFO goes to syslog as debug, not as info. */
const int kSyslogPriority[] = {LOG_DEBUG, LOG_ERR,   LOG_WARNING, LOG_NOTICE, LOG_DEBUG,
                               LOG_DEBUG, LOG_DEBUG, LOG_DEBUG,   LOG_DEBUG};

struct ResultCodeName
{
    int code;
    const char *name;
};

// Searched linearly by mbusServerGetErrorTextFromInt, so the order matters only if a code were
// listed twice, when the first entry wins.
const ResultCodeName kResultCodeNames[] = {
    {RET_OK, "RET_OK"},
    {RET_ERROR, "RET_ERROR"},
    {RET_ERROR_INSUFFICIENT_MEM, "RET_ERROR_INSUFFICIENT_MEM"},
    {RET_ERROR_POINTER_EXCEEDS_MEM, "RET_ERROR_POINTER_EXCEEDS_MEM"},
    {RET_ERROR_NULL_POINTER, "RET_ERROR_NULL_POINTER"},
    {RET_ERROR_FILE_NOT_FOUND, "RET_ERROR_FILE_NOT_FOUND"},
    {RET_ERROR_DUP_COMMAND_ID, "RET_ERROR_DUP_COMMAND_ID"},
    {RET_ERROR_DUP_COMMAND, "RET_ERROR_DUP_COMMAND"},
    {RET_ERROR_DUP_COMMAND_ST, "RET_ERROR_DUP_COMMAND_ST"},
    {RET_ERROR_DUP_RESPONSE_ID, "RET_ERROR_DUP_RESPONSE_ID"},
    {RET_ERROR_INV_LOGLEVEL, "RET_ERROR_INV_LOGLEVEL"},
    {RET_ERROR_INV_IP_ADDRESS, "RET_ERROR_INV_IP_ADDRESS"},
    {RET_ERROR_INV_IP_PORT, "RET_ERROR_INV_IP_PORT"},
    {RET_ERROR_TCP_OPEN, "RET_ERROR_TCP_OPEN"},
    {RET_ERROR_TCP_NO_PORT, "RET_ERROR_TCP_NO_PORT"},
    {RET_ERROR_TCP_NO_SOCK, "RET_ERROR_TCP_NO_SOCK"},
    {RET_ERROR_TCP_SOCK_OPTIONS, "RET_ERROR_TCP_SOCK_OPTIONS"},
    {RET_ERROR_TCP_CONNECTION, "RET_ERROR_TCP_CONNECTION"},
    {RET_ERROR_THREAD_RUNNING, "RET_ERROR_THREAD_RUNNING"},
    {RET_ERROR_COMMAND_BUSY, "RET_ERROR_COMMAND_BUSY"},
    {RET_ERROR_RECEIVE_MESSAGE, "RET_ERROR_RECEIVE_MESSAGE"},
    {RET_ERROR_NO_ANSWER, "RET_ERROR_NO_ANSWER"},
    {RET_ERROR_COLLISION, "RET_ERROR_COLLISION"},
    {RET_ERROR_FROM_BUS, "RET_ERROR_FROM_BUS"},
    {RET_ERROR_NO_ACK_ON_REQ, "RET_ERROR_NO_ACK_ON_REQ"},
    {RET_ERROR_SEND_MESSAGE, "RET_ERROR_SEND_MESSAGE"},
    {RET_ERROR_SYNTAX, "RET_ERROR_SYNTAX"},
    {RET_ERROR_MISSING_DELIMITER, "RET_ERROR_MISSING_DELIMITER"},
    {RET_ERROR_INV_ARG, "RET_ERROR_INV_ARG"},
    {RET_ERROR_INV_ARG_TYPE, "RET_ERROR_INV_ARG_TYPE"},
    {RET_ERROR_INV_TELEGRAM, "RET_ERROR_INV_TELEGRAM"},
    {RET_ERROR_INV_TARGETBUS, "RET_ERROR_INV_TARGETBUS"},
    {RET_ERROR_MISSING_TARGETBUS, "RET_ERROR_MISSING_TARGETBUS"},
    {RET_ERROR_INV_BAUDRATE, "RET_ERROR_INV_BAUDRATE"},
    {RET_ERROR_MISSING_BAUDRATE, "RET_ERROR_MISSING_BAUDRATE"},
    {RET_ERROR_INV_ADDRESSTYPE, "RET_ERROR_INV_ADDRESSTYPE"},
    {RET_ERROR_MISSING_ADDRESSTYPE, "RET_ERROR_MISSING_ADDRESSTYPE"},
    {RET_ERROR_INV_PRIMADDR, "RET_ERROR_INV_PRIMADDR"},
    {RET_ERROR_INV_SECADDR, "RET_ERROR_INV_SECADDR"},
    {RET_ERROR_UNKNOWN_PRIMADDR, "RET_ERROR_UNKNOWN_PRIMADDR"},
    {RET_ERROR_UNKNOWN_SECADDR, "RET_ERROR_UNKNOWN_SECADDR"},
    {RET_ERROR_MISSING_PRIMADDR, "RET_ERROR_MISSING_PRIMADDR"},
    {RET_ERROR_MISSING_SECADDR, "RET_ERROR_MISSING_SECADDR"},
    {RET_ERROR_DUP_PRIMADDR, "RET_ERROR_DUP_PRIMADDR"},
    {RET_ERROR_DUP_SECADDR, "RET_ERROR_DUP_SECADDR"},
    {RET_ERROR_INV_TELEGRAM_TYPE, "RET_ERROR_INV_TELEGRAM_TYPE"},
    {RET_ERROR_MISSING_TELEGRAM_TYPE, "RET_ERROR_MISSING_TELEGRAM_TYPE"},
    {RET_ERROR_SLAVE_NOT_FOUND, "RET_ERROR_SLAVE_NOT_FOUND"},
    {RET_ERROR_INV_DP_INDEX, "RET_ERROR_INV_DP_INDEX"},
    {RET_ERROR_TOO_MANY_DP, "RET_ERROR_TOO_MANY_DP"},
    {RET_ERROR_TOO_MANY_DP_GROUPS, "RET_ERROR_TOO_MANY_DP_GROUPS"},
    {RET_ERROR_INV_TEMPLATENAME, "RET_ERROR_INV_TEMPLATENAME"},
    {RET_ERROR_INV_REG_LIST, "RET_ERROR_INV_REG_LIST"},
    {RET_ERROR_MISSING_REG_LIST, "RET_ERROR_MISSING_REG_LIST"},
    {RET_ERROR_INV_BYTE_LIST, "RET_ERROR_INV_BYTE_LIST"},
    {RET_ERROR_MISSING_BYTE_LIST, "RET_ERROR_MISSING_BYTE_LIST"},
    {RET_ERROR_INV_DOMFLAG_LIST, "RET_ERROR_INV_DOMFLAG_LIST"},
    {RET_ERROR_MISSING_DOMFLAG_LIST, "RET_ERROR_MISSING_DOMFLAG_LIST"},
    {RET_ERROR_MISSING_DOMFLAG_VALUE, "RET_ERROR_MISSING_DOMFLAG_VALUE"},
    {RET_ERROR_MISSING_TEST_STRING, "RET_ERROR_MISSING_TEST_STRING"},
    {RET_ERROR_MISSING_TIMESTAMP, "RET_ERROR_MISSING_TIMESTAMP"},
    {RET_ERROR_INV_PROTOCOL_ID, "RET_ERROR_INV_PROTOCOL_ID"},
    {RET_ERROR_INV_TID, "RET_ERROR_INV_TID"},
    {RET_ERROR_INV_TEST_COMMAND, "RET_ERROR_INV_TEST_COMMAND"},
    {RET_ERROR_INV_FUNCTION_CODE, "RET_ERROR_INV_FUNCTION_CODE"},
    {RET_ERROR_UNKNOWN_REGADDR, "RET_ERROR_UNKNOWN_REGADDR"},
    {RET_ERROR_INSUFFICIENT_RESP, "RET_ERROR_INSUFFICIENT_RESP"},
    {RET_ERROR_DATALEN_MISMATCH, "RET_ERROR_DATALEN_MISMATCH"},
    {RET_ERROR_MISSING_ARGUMENT, "RET_ERROR_MISSING_ARGUMENT"},
    {RET_ERROR_INV_ARGUMENT, "RET_ERROR_INV_ARGUMENT"},
};

/* A line's own level: negative counts as OFF, anything from FORCE up as FORCE. */
int effectiveLevel(int level)
{
    if (level < OFF)
        return OFF;
    return level > FORCE ? FORCE : level;
}

const char *lineLevelName(int level)
{
    const int effective = effectiveLevel(level);
    return effective == FORCE ? "FORCE" : kLevelNames[effective];
}

// FORCE passes any set level, even OFF; any other line passes when its clamped level is at most
// the set one, e.g. with NOTICE set a WARNING line passes and an INFO line does not.
bool levelPasses(int level)
{
    const int effective = effectiveLevel(level);
    return effective == FORCE || effective <= mbusServerLogLevel.load();
}

/* "[dd.mm.yyyy hh:mm:ss.mmm]" of the local time; milliseconds of the real-time clock. */
unsigned long formatTimeText(char *out, size_t outSize)
{
    struct timespec now
    {
    };
    clock_gettime(CLOCK_REALTIME, &now);
    // tv_nsec is below one second, so this is 0..999; it is returned so syslog gets the
    // millisecond of the printed stamp.
    const unsigned long millis = static_cast<unsigned long>(now.tv_nsec / 1000000);
    struct tm local
    {
    };
    localtime_r(&now.tv_sec, &local);
    // tm_mon counts from 0 and tm_year from 1900, hence the +1 and +1900; localtime_r is the
    // reentrant form, as several threads log at once.
    snprintf(out, outSize, "[%02d.%02d.%04d %02d:%02d:%02d.%03u]", local.tm_mday, local.tm_mon + 1,
             local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, static_cast<unsigned>(millis));
    return millis;
}

/* A line that the logger writes itself when it cannot write the caller's. */
void writeLoggerFault(const char *fault)
{
    char timeText[LOG_TIME_SIZE];
    const unsigned long millis = formatTimeText(timeText, sizeof timeText);
    char text[128];
    // fault must hold exactly one %s, which receives the logger's name.
    snprintf(text, sizeof text, fault, "mbusServerLogD");
    // Written to standard output and to syslog at LOG_ERR only, without domain or level filter and
    // never to the log file.
    printf("%s [%s] %s", timeText, "ERROR", text);
    mbusSyslogWrite(LOG_ERR, millis, text);
}

// Caller must hold sLogFileMutex. The result is also stored in sLogFile; an empty name or a
// resolved path that does not fit the buffer returns null without touching it, and "a+" appends
// every write at the file's end.
FILE *openLogFileLocked()
{
    if (mbusServerLogFileName[0] == '\0')
        return nullptr;
    // The 512 bytes beyond the name leave room for the ZOVA_ROOT prefix that mbusDevicePath adds.
    char path[MBUS_LOG_FILE_NAME_SIZE + 512];
    if (!mbusDevicePath(mbusServerLogFileName, path, sizeof path))
        return nullptr;
    sLogFile = fopen(path, "a+");
    return sLogFile;
}

/* Step 8 of a log line: the log file, opened again on every line while it cannot be had. */
void writeToLogFile(const char *timeText, const char *levelName, char *text, size_t textSize,
                    unsigned long millis)
{
    // The lock covers the check, the reopen and the write, so a concurrent mbusServerCloseLogFile
    // cannot close the handle between fprintf and fflush.
    pthread_mutex_lock(&sLogFileMutex);
    if (!sLogFile) {
        // These notices go to standard output only, with the handle always shown as 0.
        printf("%s [%s] %s: Datei-Handle für Log-Datei ist ungültig: 0x%lX\n", timeText, "INFO",
               "mbusServerLogD", 0UL);
        if (mbusServerLogFileName[0] != '\0') {
            printf("%s [%s] %s: Versuche Log-Datei \"%s\" zu öffnen\n", timeText, "INFO", "mbusServerLogD",
                   mbusServerLogFileName);
            openLogFileLocked();
        }
    }
    if (sLogFile) {
        fprintf(sLogFile, "%s [%s] %s", timeText, levelName, text);
        // Flushed after every line, so a later crash of the process cannot lose lines held in the
        // stdio buffer.
        fflush(sLogFile);
    } else {
        // The caller's buffer, already sent to syslog and standard output, is reused for the fault
        // text; textSize keeps snprintf inside it.
        snprintf(text, textSize, "%s: Konnte Log-Datei nicht öffnen. Datei-Logging nicht möglich.\n",
                 "mbusServerLogD");
        printf("%s [%s] %s", timeText, levelName, text);
        mbusSyslogWrite(LOG_ERR, millis, text);
    }
    pthread_mutex_unlock(&sLogFileMutex);
}

} // namespace

void mbusServerLogD(uint64_t domains, int level, const char *format, ...)
{
    // Domain filter first: a line whose domains share no bit with the mask is dropped whatever its
    // level, FORCE included.
    if ((domains & sDomainMask.load()) == 0)
        return;
    if (!levelPasses(level))
        return;
    // A null format gets a fault line instead of any output.
    if (!format) {
        writeLoggerFault("%s: Format-String ist NULL\n");
        return;
    }
    // Both buffers come from myAlloc and are released on every path below; when one allocation
    // fails, both pointers go to myFree, one of them possibly null.
    char *text =
        static_cast<char *>(myAlloc(LOG_TEXT_SIZE, "mbus_server", __LINE__, "<genericThread>", __func__));
    char *timeText =
        static_cast<char *>(myAlloc(LOG_TIME_SIZE, "mbus_server", __LINE__, "<genericThread>", __func__));
    if (!text || !timeText) {
        writeLoggerFault("%s: Nicht genügend Speicher vorhanden.\n");
        myFree(text, "mbus_server", __LINE__, "<genericThread>", __func__);
        myFree(timeText, "mbus_server", __LINE__, "<genericThread>", __func__);
        return;
    }
    const unsigned long millis = formatTimeText(timeText, LOG_TIME_SIZE);
    va_list args;
    va_start(args, format);
    vsnprintf(text, LOG_TEXT_SIZE - 1, format, args);
    va_end(args);

    const char *levelName = lineLevelName(level);
    // The priority is looked up by the clamped level, so ERROR maps to LOG_ERR and INFO and every
    // level above it to LOG_DEBUG; syslog, standard output and the file share one millisecond
    // value.
    mbusSyslogWrite(kSyslogPriority[effectiveLevel(level)], millis, text);
    printf("%s [%s] %s", timeText, levelName, text);
    if (mbusServerLogToFile.load())
        writeToLogFile(timeText, levelName, text, LOG_TEXT_SIZE - 1, millis);

    myFree(text, "mbus_server", __LINE__, "<genericThread>", __func__);
    myFree(timeText, "mbus_server", __LINE__, "<genericThread>", __func__);
}

// Returns 1 when a line would pass both filters of mbusServerLogD. Besides, a query with DYNMEM,
// while DYNMEM is in the mask, is enabled at any line level as long as the set level is not OFF:
// an INFO query with DYNMEM under level NOTICE gives 1.
int isLogEnabled(uint64_t domains, int level)
{
    const uint64_t mask = sDomainMask.load();
    if ((domains & mask) != 0 && levelPasses(level))
        return 1;
    const bool dynmem = (domains & LogDomain::DYNMEM) != 0 && (mask & LogDomain::DYNMEM) != 0;
    return dynmem && mbusServerLogLevel.load() != OFF ? 1 : 0;
}

const char *getLogLevelName(int level)
{
    return isValidLogLevel(level) ? kLevelNames[level] : "<undefined>";
}

// Case-insensitive match against the level names only, so "force" and a null name both give -1.
int getLogLevelFromName(const char *name)
{
    if (!name)
        return -1;
    for (int level = OFF; level <= DYNMEM; ++level) {
        if (strcasecmp(name, kLevelNames[level]) == 0)
            return level;
    }
    return -1;
}

int isValidLogLevel(int level)
{
    return level >= OFF && level <= DYNMEM ? 1 : 0;
}

// With a mask pointer only *mask changes and the global mask stays as it is; the global one is
// changed with atomic fetch_or and fetch_and, so concurrent updates of different bits are not
// lost.
void setLogDomainFlags(uint64_t *mask, uint64_t bits, int set)
{
    if (mask) {
        *mask = set ? (*mask | bits) : (*mask & ~bits);
        return;
    }
    if (set)
        sDomainMask.fetch_or(bits);
    else
        sDomainMask.fetch_and(~bits);
}

uint64_t getLogDomainFlags(uint64_t bits)
{
    return sDomainMask.load() & bits;
}

const char *mbusServerGetErrorTextFromInt(int code)
{
    for (const ResultCodeName &entry : kResultCodeNames) {
        if (entry.code == code)
            return entry.name;
    }
    mbusServerLogD(LogDomain::LOG, WARNING, "%s: Unbekannter Fehlercode: %d.\n", __func__, code);
    return "<unknown error code>";
}

char *strReplace(char *text, const char *pattern, const char *replacement)
{
    if (!text) {
        mbusServerLogD(LogDomain::ALL, ERROR, "%s: FEHLER: Zeiger auf Original-Zeichenkette ist NULL.\n",
                       __func__);
        return text;
    }
    if (!pattern) {
        mbusServerLogD(LogDomain::ALL, ERROR, "%s: FEHLER: Zeiger auf zu ersetzende Zeichenkette ist NULL.\n",
                       __func__);
        return text;
    }
    // An empty pattern is refused because strstr finds it at every position and the counting loop
    // below would never advance.
    if (pattern[0] == '\0') {
        mbusServerLogD(LogDomain::ALL, ERROR, "%s: FEHLER: zu ersetzende Zeichenkette ist leer.\n", __func__);
        return text;
    }
    if (!replacement)
        replacement = "";
    const long patternLength = static_cast<long>(strlen(pattern));
    const long replacementLength = static_cast<long>(strlen(replacement));
    long count = 0;
    // Counting resumes behind each hit, so hits never overlap: "aaa" with pattern "aa" counts 1.
    for (const char *hit = strstr(text, pattern); hit; hit = strstr(hit + patternLength, pattern))
        ++count;
    if (count == 0)
        return text;
    // Length with terminator: text "abcab", pattern "ab", replacement "xyz" give 2 * (3 - 2) + 5 +
    // 1 = 8 for "xyzcxyz"; a shorter replacement makes the product negative and the result
    // shorter.
    const long newLength = count * (replacementLength - patternLength) + static_cast<long>(strlen(text)) + 1;
    if (newLength > MBUS_MAX_ANSWER_LENGTH) {
        mbusServerLogD(
            LogDomain::ALL, ERROR,
            "%s: FEHLER: neue Länge der Zeichenkette (%ld) würde Puffergröße (%ld) überschreiten.\n",
            __func__, newLength, static_cast<long>(MBUS_MAX_ANSWER_LENGTH));
        return text;
    }
    // Built in a separate buffer, as writing a longer replacement straight into text would
    // overwrite input not yet read.
    char *result = static_cast<char *>(myAlloc(static_cast<size_t>(newLength), "mbus_client_communication",
                                               __LINE__, "<genericThread>", __func__));
    if (!result) {
        mbusServerLogD(LogDomain::ALL, ERROR, "%s: FEHLER: konnte nicht genügend Speicher allokieren.\n",
                       __func__);
        return text;
    }
    char *out = result;
    const char *in = text;
    // Finds the same hits as the counting loop, since each search starts behind the previous hit.
    for (const char *hit = strstr(in, pattern); hit; hit = strstr(in, pattern)) {
        memcpy(out, in, static_cast<size_t>(hit - in));
        out += hit - in;
        memcpy(out, replacement, static_cast<size_t>(replacementLength));
        out += replacementLength;
        in = hit + patternLength;
    }
    // Copies the tail behind the last hit with its terminator, so result holds exactly newLength
    // bytes, all of which are copied back.
    strcpy(out, in);
    memcpy(text, result, static_cast<size_t>(newLength));
    myFree(result, "mbus_client_communication", __LINE__, "<genericThread>", __func__);
    return text;
}

// Every line goes through mbusServerLogD at FORCE in domain ALL, so it appears whenever the mask
// holds a bit of ALL and the set level is not OFF. A negative length prints only the three heading
// lines.
void dumpBytes(const void *data, int length)
{
    if (mbusServerLogLevel.load() == OFF || !data)
        return;
    if (length > DUMP_MAX_BYTES)
        length = DUMP_MAX_BYTES;
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    mbusServerLogD(LogDomain::ALL, FORCE, "%s: Dump für %d Bytes ab Adresse 0x%08X wurde angefordert:\n",
                   __func__, length, static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)));
    mbusServerLogD(LogDomain::ALL, FORCE, "%s",
                   " Offset   +0 +1 +2 +3 +4 +5 +6 +7 +8 +9 +A +B +C +D +E +F      ASCII-Text\n");
    // 79 dashes, the newline and the terminator fill the 81 bytes.
    char rule[81];
    memset(rule, '-', 79);
    strcpy(rule + 79, "\n");
    mbusServerLogD(LogDomain::ALL, FORCE, "%s", rule);
    for (int offset = 0; offset < length; offset += 16) {
        char row[128];
        // A row is 10 characters of offset, 48 of hex, 5 of "---  ", 16 of text and the newline,
        // 80 in all, well inside the 128-byte buffer.
        int used = snprintf(row, sizeof row, "%08X: ", static_cast<unsigned>(offset));
        for (int i = 0; i < 16; ++i) {
            if (offset + i < length)
                used += snprintf(row + used, sizeof row - used, "%02X ", bytes[offset + i]);
            else
                used += snprintf(row + used, sizeof row - used, "   ");
        }
        used += snprintf(row + used, sizeof row - used, "---  ");
        for (int i = 0; i < 16; ++i) {
            const bool present = offset + i < length;
            // Non-printable bytes show as '.'; isprint gets an unsigned char value, as it
            // requires.
            row[used++] =
                present ? (isprint(bytes[offset + i]) ? static_cast<char>(bytes[offset + i]) : '.') : ' ';
        }
        strcpy(row + used, "\n");
        mbusServerLogD(LogDomain::ALL, FORCE, "%s", row);
    }
}

void dumpBytesLimited(const char *text, int length)
{
    if (mbusServerLogLevel.load() == OFF || !text || length <= 0)
        return;
    // strnlen stops at 20480 bytes, so a text without a terminator in that range is not scanned
    // further; the terminator itself is never dumped.
    const size_t textLength = strnlen(text, DUMP_MAX_BYTES);
    if (static_cast<size_t>(length) > textLength)
        length = static_cast<int>(textLength);
    dumpBytes(text, length);
}

// An open handle is kept as it is; only a missing one is opened, under the same lock that
// writeToLogFile takes.
int mbusServerOpenLogFile(void)
{
    pthread_mutex_lock(&sLogFileMutex);
    const bool open = sLogFile || openLogFileLocked();
    pthread_mutex_unlock(&sLogFileMutex);
    return open ? 0 : -1;
}

// Afterwards a line written while file logging is on finds no handle and opens the file again.
void mbusServerCloseLogFile(void)
{
    pthread_mutex_lock(&sLogFileMutex);
    if (sLogFile) {
        fflush(sLogFile);
        fclose(sLogFile);
        sLogFile = nullptr;
    }
    pthread_mutex_unlock(&sLogFileMutex);
}
