#ifndef MBUS_DECODE_P_H
#define MBUS_DECODE_P_H

/*
 * Frame positions and text helpers shared by the decoder (mbus_decode.cpp, mbus_decode_text.cpp)
 * and the value information tables (mbus_value_info.cpp).
 */

#include "mbus_common.h"

#include <cstdint>
#include <string>

/* Positions in an RSP_UD long frame. */
constexpr int MBUS_POS_L = 1;
constexpr int MBUS_POS_C = 4;
constexpr int MBUS_POS_A = 5;
constexpr int MBUS_POS_CI = 6;
constexpr int MBUS_POS_ADDRESS = 7;
constexpr int MBUS_POS_ACCESS = 15;
constexpr int MBUS_POS_STATUS = 16;
constexpr int MBUS_HEADER_BYTES = MBUS_POS_STATUS + 1;
constexpr int MBUS_ADDRESS_BYTES = MBUS_POS_ACCESS;

/* The bytes of the received answer that are stored in the receive buffer. */
int mbusStoredBytes(const MbusTelegram &telegram);

/* Appends the printf-formatted text to *out, however long it is. */
void mbusAppendFormat(std::string *out, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Appends the two hex digits of a byte, in upper or lower case ("%02X", "%02x"). */
void mbusAppendHexByte(std::string *out, uint8_t byte, bool upperCase);

/* Appends "%02X " for each of count bytes (three characters per byte, a trailing blank). */
void mbusAppendHexBytes(std::string *out, const uint8_t *bytes, int count);

/* 10^e in plain decimal without trailing zeros: "0.001" (e = -3), "1", "1000" (e = 3). */
std::string mbusPowerOfTenText(int e);

/* 10^e as a double. */
double mbusPowerOfTen(int e);

/* A text that a meter supplied, cleaned for the answers: every line end and every field separator
 * becomes one blank. */
void mbusCleanMeterText(std::string *text);

#endif // MBUS_DECODE_P_H
