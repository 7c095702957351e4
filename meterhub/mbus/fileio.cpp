/*
 * Wraps POSIX file calls and hex conversions for the M-Bus engine. Each file function turns the
 * configured path into a host path in a stack buffer through hostPath, then opens, does one
 * operation and closes, so no descriptor or stream outlives a call. Failures go to reportError
 * before close, so errno still belongs to the failed call. The hex helpers stand apart:
 * parseHexByteList builds on hexByteValue, which builds on hexDigitValue.
 */
#include "fileio.h"

#include "mbus_common.h"
#include "mbus_devicepath.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Size of every host path buffer on the stack; hostPath passes it to mbusDevicePath as the limit.
constexpr size_t kPathSize = 4096 + 512;

// Atomic, so the flag can be set and read from different threads.
std::atomic<bool> sDebug{false};

/* The system error behind what failed, on standard error, when FILE_IO errors are logged. */
void reportError(const char *what)
{
    if (isLogEnabled(LogDomain::FILE_IO, ERROR))
        fprintf(stderr, "%s: %s\n", what, strerror(errno));
}

/* The host path of a configured path; null when it does not fit. */
const char *hostPath(const char *path, char *out)
{
    return path ? mbusDevicePath(path, out, kPathSize) : nullptr;
}

} // namespace

int writeFile(const char *path, const uint8_t *bytes, int count)
{
    mbusServerLogD(LogDomain::FILE_IO, INFO, "%s: write to \"%s\"\n", __func__, path ? path : "");
    char host[kPathSize];
    // No O_CREAT or O_TRUNC: only an existing file opens, and bytes past count stay as they were.
    const int fd = hostPath(path, host) ? open(host, O_WRONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        reportError("could not open file");
        return -1;
    }
    const ssize_t written = count > 0 ? write(fd, bytes, static_cast<size_t>(count)) : 0;
    // A short write is reported but its count is still returned; -1 comes only from a failed
    // write().
    if (written < count)
        reportError("could not write file");
    close(fd);
    return written < 0 ? -1 : static_cast<int>(written);
}

int readFile(const char *path, uint8_t *buffer, int size)
{
    mbusServerLogD(LogDomain::FILE_IO, INFO, "%s: read from \"%s\"\n", __func__, path ? path : "");
    char host[kPathSize];
    const int fd = hostPath(path, host) ? open(host, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        reportError("could not open file");
        return -1;
    }
    // A single read() call, so fewer than size bytes may come back even when the file is longer.
    const ssize_t got = size > 0 ? read(fd, buffer, static_cast<size_t>(size)) : 0;
    if (got < 0)
        reportError("could not read file");
    close(fd);
    return got < 0 ? -1 : static_cast<int>(got);
}

int fileExists(const char *path)
{
    char host[kPathSize];
    struct stat info;
    return hostPath(path, host) && stat(host, &info) == 0 ? 1 : 0;
}

int readTextFile(const char *path, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return -1;
    // Emptied before the open, so a failed open leaves an empty string.
    buffer[0] = '\0';
    char host[kPathSize];
    FILE *in = hostPath(path, host) ? fopen(host, "r") : nullptr;
    if (!in)
        return -1;
    size_t length = 0;
    // Stops one short of size to keep room for the NUL; with size 4 and a file "abcdef" the buffer
    // gets "abc".
    for (int c; length + 1 < size && (c = fgetc(in)) != EOF && c != '\0';)
        buffer[length++] = static_cast<char>(c);
    buffer[length] = '\0';
    fclose(in);
    return 0;
}

void parseHexByteList(uint8_t *out, int outSize, int *outCount, const char *text, int length)
{
    int count = 0;
    int at = 0;
    while (text && at < length && count < outSize) {
        if (text[at] == ' ' || text[at] == '\r' || text[at] == '\n') {
            ++at;
            continue;
        }
        // A lone character with no partner ends the walk rather than being read past length.
        if (at + 1 >= length)
            break;
        out[count++] = hexByteValue(text + at);
        // Skips the pair and the character after it.
        at += 3;
    }
    if (outCount)
        *outCount = count;
}

uint8_t hexByteValue(const char *twoChars)
{
    return static_cast<uint8_t>((16 * hexDigitValue(twoChars[0]) + hexDigitValue(twoChars[1])) & 0xFF);
}

uint8_t hexDigitValue(char ch)
{
    const int upper = toupper(static_cast<unsigned char>(ch));
    // The unsigned char cast keeps toupper's argument in range for negative chars.
    return static_cast<uint8_t>(upper > 0x40 ? upper - 0x37 : upper - 0x30);
}

void bytesToHexString(char *out, size_t outSize, const uint8_t *bytes, int count)
{
    if (!out || outSize == 0)
        return;
    out[0] = '\0';
    size_t used = 0;
    // used + 3 < outSize leaves room for three characters and the NUL; with outSize 7, two bytes
    // fit as "XX XX " and the third is dropped.
    for (int i = 0; i < count && used + 3 < outSize; ++i, used += 3)
        snprintf(out + used, outSize - used, "%02X ", bytes[i]);
}

void fileio_setDebug(bool flag)
{
    sDebug.store(flag);
    mbusServerLogD(LogDomain::FILE_IO, FINE, "%s: MBUS_DEBUG_FILEIO = %s\n", __func__,
                   flag ? "true" : "false");
}

bool fileio_getDebug(void)
{
    return sDebug.load();
}
