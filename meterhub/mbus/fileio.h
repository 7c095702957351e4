#ifndef FILEIO_H
#define FILEIO_H

/*
 * File and hex-text helpers of the M-Bus engine: the bus file that stands in for the line, the
 * telegram text files of the FILE job, the search's abort file, and the hex texts of telegrams.
 *
 * Paths are taken as configured and resolved with mbusDevicePath() (under ZOVA_ROOT when set).
 * Failures to open, read or write print the system error to standard error when ERROR lines of
 * the FILE_IO domain are enabled.
 */

#include <cstddef>
#include <cstdint>

/* Writes count bytes at the start of the existing file (never created, never truncated). The
 * number of bytes written, or -1 when the file cannot be opened. */
int writeFile(const char *path, const uint8_t *bytes, int count);
/* Reads up to size bytes from the start of the file: the number read, or -1 when the file cannot
 * be opened or read. */
int readFile(const char *path, uint8_t *buffer, int size);
/* 1 when the path can be stat'ed, else 0. */
int fileExists(const char *path);
/* Copies the file's text up to its first NUL or its end, at most size - 1 characters, into
 * buffer and ends it with NUL. 0, or -1 when the file cannot be opened (buffer then empty). */
int readTextFile(const char *path, char *buffer, size_t size);

/*
 * Reads hex byte pairs from the first length characters of text: blanks, CR and LF before a pair
 * are skipped, a pair gives one byte (hexByteValue) and the character after it is taken as the
 * separator; a single character left at the end ends the walk. At most outSize bytes are stored;
 * *outCount receives their number. The digits are not validated: "68 03 03 68" gives 68 03 03 68,
 * "1040" gives the one byte 10.
 */
void parseHexByteList(uint8_t *out, int outSize, int *outCount, const char *text, int length);
/* 16 * hexDigitValue(first) + hexDigitValue(second), modulo 256. */
uint8_t hexByteValue(const char *twoChars);
/* The character in upper case: above 0x40 its code minus 0x37 ('A' gives 10), otherwise its code
 * minus 0x30; the result as a byte. */
uint8_t hexDigitValue(char ch);
/* out becomes "%02X " for each byte (three characters per byte, a trailing blank), cut to fit
 * outSize with its terminator. */
void bytesToHexString(char *out, size_t outSize, const uint8_t *bytes, int count);

/* Sets the debug flag of the module (initially false) and logs its new value. */
void fileio_setDebug(bool flag);
/* The debug flag of the module. */
bool fileio_getDebug(void);

#endif // FILEIO_H
