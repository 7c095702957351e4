#include "mbus_parser.h"

#include <cctype>
#include <climits>
#include <strings.h>

namespace {

const char *skipBlanks(const char *text)
{
    while (*text == ' ')
        ++text;
    return text;
}

/* The value of a digit character in bases up to 36, or 36 for any other character. */
int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 36;
}

const char *chooseBase(const char *text, int *base)
{
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        *base = 16;
        return text + 2;
    }
    if (text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
        *base = 2;
        return text + 2;
    }
    if (text[0] == '0' && isdigit(static_cast<unsigned char>(text[1]))) {
        *base = 8;
        return text + 1;
    }
    *base = 10;
    return text;
}

/* Reads the literal; *stored tells whether a value was read into *result. Returns the text for an
 * invalid base, the position behind the sign when no digit follows, else the position behind the
 * last digit. */
const char *scanInteger(const char *text, int base, int32_t *result, bool *stored)
{
    *stored = false;
    if (base > 36 || base < 0 || base == 1)
        return text;
    const char *position = skipBlanks(text);
    if (base == 0)
        position = chooseBase(position, &base);
    bool negative = false;
    if (*position == '+' || *position == '-') {
        negative = *position == '-';
        ++position;
    }
    if (digitValue(*position) >= base)
        return position;
    int64_t magnitude = 0;
    for (; digitValue(*position) < base; ++position) {
        if (magnitude <= static_cast<int64_t>(INT32_MAX) + 1)
            magnitude = magnitude * base + digitValue(*position);
    }
    const int64_t signedValue = negative ? -magnitude : magnitude;
    *result = static_cast<int32_t>(signedValue > INT32_MAX   ? INT32_MAX
                                   : signedValue < INT32_MIN ? INT32_MIN
                                                             : signedValue);
    *stored = true;
    return position;
}

const char *threadNameOf(const TCPIoCtrl *block)
{
    return block && block->threadName ? block->threadName : "<genericThread>";
}

int clientIndexOf(const TCPIoCtrl *block)
{
    return block ? block->clientIndex.load() : 1;
}

} // namespace

const char *parseInteger(TCPIoCtrl *block, int32_t *value, const char *text, int base)
{
    if (!text)
        return text;
    int32_t result = 0;
    bool stored = false;
    const char *behind = scanInteger(text, base, &result, &stored);
    if (!stored)
        return behind;
    if (block)
        block->parsedInteger = result;
    if (value)
        *value = result;
    return behind;
}

const char *parseBool(TCPIoCtrl *block, int32_t *value, const char *text)
{
    if (!text)
        return text;
    const char *position = skipBlanks(text);
    int32_t result = 0;
    const char *end = nullptr;
    if (strncasecmp(position, "TRUE", 4) == 0) {
        result = 1;
        end = position + 4;
    } else if (strncasecmp(position, "FALSE", 5) == 0) {
        result = 0;
        end = position + 5;
    } else if (*position == '+' || *position == '-' || isdigit(static_cast<unsigned char>(*position))) {
        int32_t number = 0;
        bool stored = false;
        const char *behind = scanInteger(position, 0, &number, &stored);
        if (stored) {
            result = number != 0 ? 1 : 0;
            end = behind;
        }
    }
    if (!end) {
        mbusServerLogD(LogDomain::CONTROL | LogDomain::TCP_COMM, ERROR,
                       "%s->%s(%d): Unbekannter Bool-Wert: %.30s.\n", threadNameOf(block), __func__,
                       clientIndexOf(block), text);
        if (block)
            block->ret = RET_ERROR_INV_ARG;
        return text;
    }
    if (block)
        block->parsedBool = result;
    if (value)
        *value = result;
    return end;
}
