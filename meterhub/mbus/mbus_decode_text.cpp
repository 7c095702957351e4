/*
 * The text helpers of the decoder and the helpers of address texts and frames (mbus_decode.h).
 */

#include "mbus_decode.h"

#include "mbus_client_response.h"
#include "mbus_decode_p.h"
#include "mbus_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Takes five bits of the packed manufacturer code at shift and adds 64, so 1 becomes 'A' and 26
// becomes 'Z'.
char manufacturerLetter(unsigned code, int shift)
{
    return static_cast<char>(((code >> shift) & 0x1F) + 64);
}

} // namespace

/* ---- Text helpers (mbus_decode_p.h) ----------------------------------------------------------- */

void mbusAppendFormat(std::string *out, const char *format, ...)
{
    // Formats into a 64-byte stack buffer first; only a longer text is formatted a second time,
    // straight into the grown string. The copy again is needed because the first vsnprintf
    // consumes args. A format error (negative length) appends nothing.
    char small[64];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(length) < sizeof small) {
        out->append(small, static_cast<size_t>(length));
    } else {
        const size_t at = out->size();
        // Grows by one more byte so vsnprintf has room for its terminator, then cuts it off again;
        // a 100-character text resizes to at + 101, then to at + 100.
        out->resize(at + static_cast<size_t>(length) + 1);
        vsnprintf(&(*out)[at], static_cast<size_t>(length) + 1, format, again);
        out->resize(at + static_cast<size_t>(length));
    }
    va_end(again);
}

void mbusAppendHexByte(std::string *out, uint8_t byte, bool upperCase)
{
    const char *digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    out->push_back(digits[byte >> 4]);
    out->push_back(digits[byte & 0x0F]);
}

void mbusAppendHexBytes(std::string *out, const uint8_t *bytes, int count)
{
    for (int i = 0; i < count; ++i) {
        mbusAppendHexByte(out, bytes[i], true);
        out->push_back(' ');
    }
}

std::string mbusPowerOfTenText(int e)
{
    // Builds the text from a digit count, not by arithmetic: e = 3 gives "1" + "000", and e = -3
    // gives "0." + "00" + "1" = "0.001".
    if (e >= 0)
        return "1" + std::string(static_cast<size_t>(e), '0');
    return "0." + std::string(static_cast<size_t>(-e - 1), '0') + "1";
}

double mbusPowerOfTen(int e)
{
    // Multiplies by ten |e| times and takes the reciprocal for a negative e, so e = -2 gives
    // 1/100.
    double power = 1.0;
    for (int i = 0; i < (e < 0 ? -e : e); ++i)
        power *= 10.0;
    return e < 0 ? 1.0 / power : power;
}

void mbusCleanMeterText(std::string *text)
{
    // cleanMeterText works in place on the NUL-terminated characters, and the resize then sets the
    // string's length to where the terminator lies after cleaning. An empty string is left alone
    // because it has no character to pass.
    if (text->empty())
        return;
    cleanMeterText(&(*text)[0]);
    text->resize(strlen(text->c_str()));
}

int mbusStoredBytes(const MbusTelegram &telegram)
{
    // A zero or negative length counts as nothing received; a longer answer counts only up to
    // MBUS_TELEGRAM_RX_STORED.
    if (telegram.len_rx <= 0)
        return 0;
    return telegram.len_rx < MBUS_TELEGRAM_RX_STORED ? telegram.len_rx : MBUS_TELEGRAM_RX_STORED;
}

void mbusGetManufacturer(const uint8_t *code, char letters[4])
{
    // The code's low byte comes first; each letter takes five bits, the first one from bit 10 up.
    const unsigned value = code[0] | (code[1] << 8);
    letters[0] = manufacturerLetter(value, 10);
    letters[1] = manufacturerLetter(value, 5);
    letters[2] = manufacturerLetter(value, 0);
    letters[3] = '\0';
    mbusServerLogD(LogDomain::DECODE, FINE, "%s: z1=%X   z2=%X   z3=%X\n", __func__, letters[0], letters[1],
                   letters[2]);
}

/* ---- Helpers of the address texts and frames -------------------------------------------------- */

int mbusCheckTelegram_UD2(TCPIoCtrl *ctrl)
{
    const MbusTelegram &telegram = ctrl->telegram;
    const uint8_t *t = telegram.rx;
    const int length = mbusStoredBytes(telegram);
    std::string faults;
    // Below 17 bytes no other check runs, so no index reads past the stored bytes. Each later
    // check appends its own word, so the log names every fault at once.
    if (length < MBUS_HEADER_BYTES) {
        faults = "too short";
    } else {
        /* C is 08, or 18, 28, 38 with the ACD and DFC bits of the meter. */
        if (t[0] != 0x68 || t[3] != 0x68 || t[MBUS_POS_L] != t[2] || (t[MBUS_POS_C] & 0xCF) != 0x08 ||
            t[MBUS_POS_CI] != 0x72)
            faults += "header ";
        if (mbusTelegramChecksum(t, length) != t[length - 2])
            faults += "checksum ";
        if (t[length - 1] != 0x16)
            faults += "end byte ";
        // telegram.len_rx != length fails when more bytes arrived than the buffer stores, so a
        // clipped frame does not pass.
        if (length != t[MBUS_POS_L] + 6 || telegram.len_rx != length)
            faults += "length ";
    }
    if (faults.empty())
        return 1;
    mbusServerLogD(LogDomain::DECODE, ERROR, "%s: MBus-Telegramm mit Fehlern empfangen, \"%s\"\n", __func__,
                   faults.c_str());
    return 0;
}

uint8_t mbusTelegramChecksum(const uint8_t *frame, int length)
{
    uint8_t sum = 0;
    // Sums from the C field (position 4) to the byte before the checksum, modulo 256.
    for (int i = MBUS_POS_C; i <= length - 3; ++i)
        sum = static_cast<uint8_t>(sum + frame[i]);
    return sum;
}

bool isSingleCharAck(const MbusTelegram *telegram)
{
    return telegram->len_rx > 0 && telegram->rx[0] == 0xE5;
}

int mbusGetDifDataLength(uint8_t dif)
{
    // Indexed by the low nibble; 8 to C repeat the lengths of 0 to 4 and E repeats 6, so DIF 04
    // and DIF 0C both give 4.
    static const int kLengths[16] = {0, 1, 2, 3, 4, 4, 6, 8, 0, 1, 2, 3, 4, -1, 6, -1};
    return kLengths[dif & 0x0F];
}

void mbusGetIdFromBinary(const uint8_t *address, std::string *text)
{
    char letters[4];
    mbusGetManufacturer(address + 4, letters);
    text->clear();
    // The identification bytes are least significant first in telegram order and are printed in
    // reverse: bytes 78 56 34 12 give "12345678".
    mbusAppendFormat(text, "%02x%02x%02x%02x-%s-%d-%d", address[3], address[2], address[1], address[0],
                     letters, address[6], address[7]);
}

namespace {

/* Reads a decimal number of one to three digits, at most 255, from *text on. */
bool readByteNumber(const char **text, uint8_t *value)
{
    int number = 0;
    int digits = 0;
    // Reads at most three digits; a fourth digit stays in the text, where the following '-' or end
    // check then fails.
    for (; **text >= '0' && **text <= '9' && digits < 3; ++*text, ++digits)
        number = number * 10 + (**text - '0');
    if (digits == 0 || number > 255)
        return false;
    *value = static_cast<uint8_t>(number);
    return true;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* The 8-byte form of text; false at the first character out of place. */
bool parseSecondaryAddress(const char *text, uint8_t *address)
{
    if (!text)
        return false;
    for (int i = 0; i < 8; ++i) {
        const int digit = hexDigit(text[i]);
        if (digit < 0)
            return false;
        // Two hex digits per byte, filled from address[3] down to address[0]: the even digit sets
        // the high nibble and the odd one ORs in the low nibble.
        const int byte = 3 - i / 2;
        address[byte] = static_cast<uint8_t>(i % 2 == 0 ? digit << 4 : address[byte] | digit);
    }
    if (text[8] != '-')
        return false;
    unsigned code = 0;
    for (int i = 9; i < 12; ++i) {
        // Each letter from '@' to '_' gives five bits; "ABC" packs to (1 << 10) | (2 << 5) | 3 =
        // 0x443, stored low byte first as 43 04.
        if (text[i] < '@' || text[i] > '_')
            return false;
        code = (code << 5) | static_cast<unsigned>(text[i] - 64);
    }
    address[4] = static_cast<uint8_t>(code & 0xFF);
    address[5] = static_cast<uint8_t>(code >> 8);
    const char *at = text + 12;
    if (*at++ != '-' || !readByteNumber(&at, &address[6]) || *at++ != '-' ||
        !readByteNumber(&at, &address[7]))
        return false;
    // Any character after the medium number rejects the address.
    return *at == '\0';
}

} // namespace

bool checkSecondaryAddressString(const char *text)
{
    // Parses into a scratch array whose bytes are discarded; only the form of the text matters.
    uint8_t address[8];
    return parseSecondaryAddress(text, address);
}

bool mbusParseSecondaryAddress(const char *text, uint8_t *address)
{
    // Parses into a local array first, so the caller's address stays unchanged when the text
    // fails.
    uint8_t parsed[8];
    if (!parseSecondaryAddress(text, parsed))
        return false;
    memcpy(address, parsed, sizeof parsed);
    return true;
}
