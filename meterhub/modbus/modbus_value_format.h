#ifndef MODBUS_VALUE_FORMAT_H
#define MODBUS_VALUE_FORMAT_H

/*
 * Value texts of the Modbus register templates. A format text names a type ("UINT", "INT", "HEX",
 * "FLOAT" or "MOD10"), a width ("UINT16", "FLOAT64", "MOD10 48 I", ...) and a byte order: "LH"
 * (first data byte least significant), "HL" (first data byte most significant) or "B" followed by
 * digits (each names the data byte that becomes the value's next byte, least significant first).
 * Pure functions; errors are logged in the domain MODBUS.
 */

#include <cstddef>
#include <cstdint>

/* Room for every value text reFormatValue() writes ("%f" of the largest double included). */
constexpr size_t MODBUS_VALUE_TEXT_SIZE = 512;

/* The bit width of a format text: that of the first known format name occurring in it ("UINT16"
 * gives 16), 0 when none does. */
int getNoBitsPerItem(const char *format);

/*
 * Turns length data bytes of an answer into the value text of the format in text (textSize bytes;
 * MODBUS_VALUE_TEXT_SIZE holds every value). Returns 0, RET_ERROR_DATALEN_MISMATCH when the bytes
 * do not fit the format (a "B" digit naming a byte beyond them included), RET_ERROR_INV_ARG for an
 * unknown format or a type that the byte order does not allow, RET_ERROR_NULL_POINTER without data.
 */
int reFormatValue(const uint8_t *data, int length, const char *format, char *text, size_t textSize);

#endif // MODBUS_VALUE_FORMAT_H
