/*
 * Turns the raw data bytes of a Modbus answer into a value text, following a template format text.
 * reFormatValue first checks the byte count against the width that getNoBitsPerItem finds in the
 * format. It then picks a path by byte order: "LH" and "HL" assemble the bytes in sequence, "B"
 * digits place single bytes, and a format with no order is read as MOD10 or as one 8-bit value.
 * All paths but MOD10 end in formatValue, which prints the assembled value as unsigned, signed,
 * hex or float text.
 */
#include "modbus_value_format.h"

#include "mbus_common.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

struct FormatWidth
{
    const char *name;
    int bits;
};

/* Searched in this order; the first name found anywhere in a format text gives its width. */
const FormatWidth kFormatWidths[] = {
    {"INT8", 8},     {"INT16", 16},   {"INT32", 32},      {"INT48", 48},      {"INT64", 64},
    {"FLOAT32", 32}, {"FLOAT64", 64}, {"HEX8", 8},        {"HEX16", 16},      {"HEX32", 32},
    {"HEX48", 48},   {"HEX64", 64},   {"MOD10 32 I", 32}, {"MOD10 48 I", 48}, {"MOD10 64 I", 64},
    {"UINT8", 8},    {"UINT16", 16},  {"UINT32", 32},     {"UINT48", 48},     {"UINT64", 64},
};

// The print style that formatValue uses. VALUE_NONE marks a format with no known type, and it
// leads to RET_ERROR_INV_ARG.
enum ValueType { VALUE_NONE, VALUE_UNSIGNED, VALUE_SIGNED, VALUE_HEX, VALUE_FLOAT };

ValueType valueTypeOf(const char *format, bool hexAllowed)
{
    // "UINT" is tested before "INT" because every unsigned name also contains "INT", so "UINT16"
    // would otherwise print as signed.
    if (strstr(format, "UINT"))
        return VALUE_UNSIGNED;
    if (strstr(format, "INT"))
        return VALUE_SIGNED;
    // The "B" path passes hexAllowed false, so a "HEX" format there falls to VALUE_NONE and gets
    // its own message in formatByDigits.
    if (hexAllowed && strstr(format, "HEX"))
        return VALUE_HEX;
    if (strstr(format, "FLOAT"))
        return VALUE_FLOAT;
    return VALUE_NONE;
}

/* The value of length data bytes whose first one is the least (lowFirst) or most significant. */
uint64_t bytesToValue(const uint8_t *data, int length, bool lowFirst)
{
    uint64_t value = 0;
    for (int i = 0; i < length; ++i) {
        // Example: bytes 12 34 give 0x1234 for HL. LH reads from the end and gives 0x3412.
        const uint8_t byte = lowFirst ? data[length - 1 - i] : data[i];
        value = (value << 8) | byte;
    }
    return value;
}

/* Each digit behind "B" names the data byte that becomes the value's next byte, least significant
 * first; places without a digit stay 0. A digit beyond the data is a data-length fault. */
int digitsToValue(const uint8_t *data, int length, const char *digits, uint64_t *value)
{
    *value = 0;
    // The loop stops at the first non-digit or after length places. Example: "B1032" on bytes 11
    // 22 33 44 places data[1], data[0], data[3], data[2] from the low end and gives 0x33441122.
    for (int place = 0; place < length && isdigit(static_cast<unsigned char>(digits[place])); ++place) {
        const int index = digits[place] - '0';
        if (index >= length) {
            mbusServerLogD(LogDomain::MODBUS, ERROR,
                           "%s: FEHLER: Byte-Ordnung nennt Byte %d, die Antwort hat nur %d Datenbytes!\n",
                           __func__, index, length);
            return RET_ERROR_DATALEN_MISMATCH;
        }
        *value |= uint64_t{data[index]} << (8 * place);
    }
    return RET_OK;
}

uint64_t lowBytes(uint64_t value, int length)
{
    // A shift by 64 bits is undefined in C++, so 8 or more bytes return the value unmasked. For 2
    // bytes the mask is 0xFFFF.
    return length >= 8 ? value : value & ((uint64_t{1} << (8 * length)) - 1);
}

int64_t signExtended(uint64_t value, int length)
{
    if (length >= 8)
        return static_cast<int64_t>(value);
    const uint64_t sign = uint64_t{1} << (8 * length - 1);
    // Flipping the sign bit and then subtracting it extends the sign. For 2 bytes, 0xFFFE gives
    // 0x7FFE - 0x8000 = -2, and 0x0005 gives 0x8005 - 0x8000 = 5.
    return static_cast<int64_t>((lowBytes(value, length) ^ sign)) - static_cast<int64_t>(sign);
}

int formatFloat(uint64_t value, int length, char *text, size_t size)
{
    if (length == 4) {
        // memcpy reinterprets the assembled bits as a float without breaking aliasing rules. Only
        // 4 and 8 bytes have a float type, so a 6-byte value is a length fault.
        const uint32_t bits = static_cast<uint32_t>(value);
        float number;
        memcpy(&number, &bits, sizeof number);
        snprintf(text, size, "%f", static_cast<double>(number));
        return RET_OK;
    }
    if (length == 8) {
        double number;
        memcpy(&number, &value, sizeof number);
        snprintf(text, size, "%f", number);
        return RET_OK;
    }
    mbusServerLogD(LogDomain::MODBUS, ERROR,
                   "%s: FEHLER: Datenlänge %d Bits ist ungültig für Gleitkommazahlen!\n", __func__,
                   8 * length);
    return RET_ERROR_DATALEN_MISMATCH;
}

/* "0x", then two digits per byte of the value from its least to its most significant byte. */
void formatHex(uint64_t value, int length, char *text, size_t size)
{
    // used counts what snprintf would have written, so the loop stops once the text fills size.
    // Example: value 0x1234 with length 2 prints "0x3412", low byte first.
    size_t used = static_cast<size_t>(snprintf(text, size, "0x"));
    for (int i = 0; i < length && used < size; ++i)
        used += static_cast<size_t>(
            snprintf(text + used, size - used, "%02X", static_cast<unsigned>((value >> (8 * i)) & 0xFF)));
}

int formatValue(ValueType type, uint64_t value, int length, char *text, size_t size)
{
    // Only the low length bytes count. Example: for length 1, value 0xFF prints 255 as unsigned
    // and -1 as signed.
    switch (type) {
    case VALUE_UNSIGNED:
        snprintf(text, size, "%" PRIu64, lowBytes(value, length));
        return RET_OK;
    case VALUE_SIGNED:
        snprintf(text, size, "%" PRId64, signExtended(value, length));
        return RET_OK;
    case VALUE_HEX:
        formatHex(value, length, text, size);
        return RET_OK;
    case VALUE_FLOAT:
        return formatFloat(value, length, text, size);
    case VALUE_NONE:
        break;
    }
    return RET_ERROR_INV_ARG;
}

int invalidFormat(const char *format)
{
    // The log names reFormatValue, the public entry point, and prints at most 20 characters of the
    // format.
    mbusServerLogD(LogDomain::MODBUS, ERROR, "%s: FEHLER: Ungültiges Datenformat %.20s\n", "reFormatValue",
                   format);
    return RET_ERROR_INV_ARG;
}

bool isLongLength(int length)
{
    // Two, three or four registers. These are the only lengths the "B" order and MOD10 accept.
    return length == 4 || length == 6 || length == 8;
}

int formatOrdered(const uint8_t *data, int length, const char *format, bool lowFirst, char *text, size_t size)
{
    const ValueType type = valueTypeOf(format, true);
    if (type == VALUE_NONE)
        return invalidFormat(format);
    return formatValue(type, bytesToValue(data, length, lowFirst), length, text, size);
}

int formatByDigits(const uint8_t *data, int length, const char *format, const char *digits, char *text,
                   size_t size)
{
    const ValueType type = valueTypeOf(format, false);
    // HEX and MOD10 cannot take "B" digits, so they get a message of their own before the general
    // unknown-format one.
    if (type == VALUE_NONE && (strstr(format, "HEX") || strstr(format, "MOD10"))) {
        mbusServerLogD(LogDomain::MODBUS, ERROR,
                       "%s: FEHLER: Byte-Ordnung \"B\" wird nicht unterstützt für diesen Datentyp!\n",
                       "reFormatValue");
        return RET_ERROR_INV_ARG;
    }
    if (type == VALUE_NONE)
        return invalidFormat(format);
    // reFormatValue lets "UINT16 B10" on 2 bytes pass. The "B" path still refuses it here, because
    // it takes only 4, 6 or 8 bytes.
    if (!isLongLength(length)) {
        mbusServerLogD(LogDomain::MODBUS, ERROR,
                       "%s: FEHLER: Datenlänge %d Bits ist ungültig für Formatcode B!\n", "reFormatValue",
                       8 * length);
        return RET_ERROR_DATALEN_MISMATCH;
    }
    uint64_t value = 0;
    const int result = digitsToValue(data, length, digits, &value);
    return result == RET_OK ? formatValue(type, value, length, text, size) : result;
}

/* Registers of 16 bits, high byte first, each signed, as decimal digits in groups of four:
 * register 1 + register 2 x 10^4 + register 3 x 10^8 + register 4 x 10^12. */
int formatMod10(const uint8_t *data, int length, char *text, size_t size)
{
    if (!isLongLength(length)) {
        mbusServerLogD(LogDomain::MODBUS, ERROR, "%s: FEHLER: Datenlänge %d Bits ist ungültig für MOD10!\n",
                       "reFormatValue", 8 * length);
        return RET_ERROR_DATALEN_MISMATCH;
    }
    int64_t value = 0;
    int64_t scale = 1;
    // Example: bytes 00 01 00 02 give 1 + 2 x 10000 = 20001. Each register is signed, so FF FF 00
    // 01 gives -1 + 10000 = 9999.
    for (int i = 0; i + 1 < length; i += 2) {
        const int16_t item = static_cast<int16_t>((data[i] << 8) | data[i + 1]);
        value += item * scale;
        scale *= 10000;
    }
    snprintf(text, size, "%" PRId64, value);
    return RET_OK;
}

int formatUnordered(const uint8_t *data, int length, int width, const char *format, char *text, size_t size)
{
    // MOD10 is tested first because "MOD10 32 I" holds no type name that valueTypeOf knows.
    if (strstr(format, "MOD10"))
        return formatMod10(data, length, text, size);
    const ValueType type = valueTypeOf(format, true);
    if (type == VALUE_NONE)
        return invalidFormat(format);
    // A width above 8 spread over more than one byte needs a byte order. What reaches the return
    // below is an 8-bit format on one byte or on one 16-bit register.
    if (length > 1 && width > 8) {
        mbusServerLogD(LogDomain::MODBUS, ERROR,
                       "%s: FEHLER: Bei Datenlänge > 1 muss Byte-Ordnung angegeben werden!\n",
                       "reFormatValue");
        return RET_ERROR_DATALEN_MISMATCH;
    }
    /* An 8-bit value: the last data byte, so the low byte of a 16-bit register. */
    return formatValue(type, data[length - 1], 1, text, size);
}

} // namespace

int getNoBitsPerItem(const char *format)
{
    if (!format)
        return 0;
    // The first match in table order wins. "INT8" also matches inside "UINT8", but both give 8.
    for (const FormatWidth &entry : kFormatWidths) {
        if (strstr(format, entry.name))
            return entry.bits;
    }
    return 0;
}

int reFormatValue(const uint8_t *data, int length, const char *format, char *text, size_t textSize)
{
    if (!data || !format || !text || textSize == 0)
        return RET_ERROR_NULL_POINTER;
    // Cleared first, so every error return leaves an empty text.
    text[0] = '\0';
    const int width = getNoBitsPerItem(format);
    const int bits = 8 * length;
    const bool knownLength = length == 1 || length == 2 || isLongLength(length);
    // Example: "UINT16 HL" needs exactly 2 bytes, and "UINT8" takes 1 or 2 bytes. "UINT32 HL" on 2
    // bytes or "UINT16" on 4 bytes fails. A format with no known width (0) passes only on 1 or 2
    // bytes and is refused later as unknown.
    if (!knownLength || (bits != width && !(length <= 2 && bits > width))) {
        mbusServerLogD(LogDomain::MODBUS, ERROR,
                       "%s: FEHLER: Datenlänge %d Bits ist nicht ausreichend für Soll-Datenlänge %d Bits!\n",
                       __func__, bits, width);
        return RET_ERROR_DATALEN_MISMATCH;
    }
    // "LH" is tested before "HL", and both before "B", so a text holding several orders takes the
    // first of these.
    if (strstr(format, "LH"))
        return formatOrdered(data, length, format, true, text, textSize);
    if (strstr(format, "HL"))
        return formatOrdered(data, length, format, false, text, textSize);
    // Everything after the first 'B' is read as order digits, while the type still comes from the
    // whole text.
    const char *order = strchr(format, 'B');
    if (order)
        return formatByDigits(data, length, format, order + 1, text, textSize);
    return formatUnordered(data, length, width, format, text, textSize);
}
