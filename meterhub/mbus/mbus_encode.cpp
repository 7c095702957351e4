/*
 * Builds the request frames that the bus master sends to meters and checks the answers that come
 * back. Each builder lays out either a short frame (10 C A CS 16) or a SND_UD long frame around a
 * fixed body. storeFrame then fills in the checksum, logs the C field and copies the frame into
 * the block's telegram.tx, with len_tx and the answer type the caller should wait for. Every
 * failure path of a builder leaves tx cleared with answerType MBusAnswerNone. The remaining
 * functions check an ACK or RSP_UD answer in telegram.rx, convert secondary addresses and search
 * masks between text and byte form, and compare an address with a mask; the only module state is
 * the debug flag.
 */
#include "mbus_encode.h"

#include "mbus_helpers.h"
#include "mbus_log.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr uint64_t kDomain = LogDomain::ENCODE;
constexpr uint8_t kShortStart = 0x10;
constexpr uint8_t kLongStart = 0x68;
constexpr uint8_t kStop = 0x16;
constexpr uint8_t kSndNke = 0x40;
constexpr uint8_t kReqUd2 = 0x5B;
constexpr uint8_t kSndUd = 0x53;
// ORed into the C field of REQ_UD2 and SND_UD frames when the caller's fcb is non-zero.
constexpr uint8_t kFcbBit = 0x20;
// FD addresses the meter chosen by secondary address; FF addresses every meter and gets no answer
// (see ackUnlessBroadcast and mbus_SND_NKE).
constexpr uint8_t kSelected = 0xFD;
constexpr uint8_t kBroadcast = 0xFF;
/* The longest long frame: L is one byte. */
constexpr int kLongestFrame = 255 + 6;

// Read and written only through mbus_encode_setDebug and mbus_encode_getDebug; atomic, so threads
// may call both concurrently.
std::atomic<bool> sDebug{false};

/* One log line of the encoder under the name of the builder or check that writes it. */
#define ENCODE_LOG(block, level, function, format, ...)                                                      \
    mbusServerLogD(kDomain, (level), "%s->%s(%d): " format, logThreadName(block), (function),                \
                   logClientIndex(block), ##__VA_ARGS__)

/* The C field of a RSP_UD: 08, with the ACD bit (a meter holding class-1 data) and the DFC bit
 * set or not (18, 28, 38). */
bool isRspUdControl(uint8_t c)
{
    // Masking with CF drops the ACD and DFC bits (30), so 08, 18, 28 and 38 all pass.
    return (c & 0xCF) == 0x08;
}

uint8_t low(int value)
{
    return static_cast<uint8_t>(value & 0xFF);
}

void clearRequest(TCPIoCtrl *block)
{
    // After a failed build, tx holds no frame from an earlier request and len_tx is 0.
    memset(block->telegram.tx, 0, sizeof block->telegram.tx);
    block->telegram.len_tx = 0;
    block->telegram.answerType = MBusAnswerNone;
}

/* Writes the checksum, logs the C field after the builder's words, and puts the frame into tx. */
int storeFrame(TCPIoCtrl *block, const char *function, const char *what, uint8_t *frame, int length,
               int answerType)
{
    // The start byte tells the frame kinds apart: a short frame has C at byte 1, a long frame at
    // byte 4.
    const uint8_t c = frame[0] == kShortStart ? frame[1] : frame[4];
    ENCODE_LOG(block, INFO, function,
               "%sC-Feld = 0x%02X, Datenflussrichtung = %d (%s), Funktion = 0x%02X, FCB = %d, FCV = %d...\n",
               what, c, (c & 0x40) ? 1 : 0, (c & 0x40) ? "Senden" : "Antworten", c & 0x0F, (c & 0x20) ? 1 : 0,
               (c & 0x10) ? 1 : 0);
    // The checksum is written only here, so the builders leave its byte (length - 2) at 0.
    frame[length - 2] = mbus_checksum(frame, length);
    MbusTelegram &telegram = block->telegram;
    // tx is zeroed before the copy, so the frame passed in must not lie in tx itself; mbus_SND_UD
    // copies it out first for this reason.
    memset(telegram.tx, 0, sizeof telegram.tx);
    memcpy(telegram.tx, frame, static_cast<size_t>(length));
    telegram.len_tx = length;
    telegram.answerType = answerType;
    if (isLogEnabled(kDomain, FINE)) {
        ENCODE_LOG(block, FINE, function, "Sendepuffer:\n");
        dumpBytes(telegram.tx, length);
    }
    return RET_OK;
}

/* A short frame 10 C A CS 16. */
int buildShort(TCPIoCtrl *block, const char *function, const char *what, uint8_t c, int primAdr,
               int answerType)
{
    // The checksum byte starts at 0 and storeFrame fills it in; REQ_UD2 to address 1 becomes 10 5B
    // 01 5C 16.
    uint8_t frame[5] = {kShortStart, c, low(primAdr), 0, kStop};
    return storeFrame(block, function, what, frame, sizeof frame, answerType);
}

/* A SND_UD long frame 68 L L 68 C A body CS 16; body begins with CI. */
int buildSndUd(TCPIoCtrl *block, const char *function, const char *what, int primAdr, int fcb,
               const uint8_t *body, int bodyLength, int answerType)
{
    uint8_t frame[kLongestFrame];
    // L counts C, A and the body, so the frame is L + 6 bytes, with the checksum at L + 4 and the
    // stop byte at L + 5. A one-byte body gives L = 3 and the nine bytes 68 03 03 68 C A CI CS 16.
    // bodyLength must stay at most 253 to fit frame.
    const int l = 2 + bodyLength;
    frame[0] = kLongStart;
    frame[1] = low(l);
    frame[2] = low(l);
    frame[3] = kLongStart;
    frame[4] = fcb ? kSndUd | kFcbBit : kSndUd;
    frame[5] = low(primAdr);
    memcpy(frame + 6, body, static_cast<size_t>(bodyLength));
    frame[l + 5] = kStop;
    return storeFrame(block, function, what, frame, l + 6, answerType);
}

/* An acknowledgement is expected from a meter, nothing from all meters. */
int ackUnlessBroadcast(int primAdr)
{
    return low(primAdr) == kBroadcast ? MBusAnswerNone : MBusAnswerACK;
}

/* The byte form of the address from the text, else from the mask in telegram order. */
int addressBytes(const char *secAdr, const uint8_t *mask, uint8_t *out)
{
    // A text address takes precedence over the mask; the text goes through
    // secondaryAddressToBinary, whose failure code is returned unchanged.
    if (secAdr)
        return secondaryAddressToBinary(secAdr, out);
    if (!mask)
        return RET_ERROR_INV_SECADDR;
    // The mask holds the identification most significant byte first and the manufacturer high byte
    // first; this reorders it to telegram order, so mask 12 34 56 78 gives out 78 56 34 12.
    static const int kOrder[MBUS_SECONDARY_ADDRESS_BYTES] = {3, 2, 1, 0, 5, 4, 6, 7};
    for (int i = 0; i < MBUS_SECONDARY_ADDRESS_BYTES; ++i)
        out[i] = mask[kOrder[i]];
    return RET_OK;
}

/* A decimal number of 1 to 3 digits up to 255 at text; the position behind it, or null. */
const char *smallNumber(const char *text, int *value)
{
    int digits = 0;
    *value = 0;
    // Stops after three digits, so "1234" yields 123 with the position at '4', which the caller's
    // following check then rejects.
    while (digits < 3 && isdigit(static_cast<unsigned char>(text[digits])))
        *value = *value * 10 + (text[digits++] - '0');
    return digits > 0 && *value <= 255 ? text + digits : nullptr;
}

bool isManufacturerLetter(char c, bool first)
{
    const unsigned char u = static_cast<unsigned char>(c);
    // Every letter starts at '@' (40); the first may go up to 7F, the other two only up to 5F.
    return u >= 0x40 && u <= (first ? 0x7F : 0x5F);
}

/* The 48-bit date and time type I of the next whole second; the call sleeps until it begins. */
uint64_t nextSecondTypeI(bool utc)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Sleeps for the rest of the current second in microseconds, so the frame built afterwards
    // carries the second that has just begun. now is not read again; the time used is now.tv_sec +
    // 1.
    longSleep(static_cast<uint64_t>(1000000 - now.tv_nsec / 1000));
    const time_t second = now.tv_sec + 1;
    struct tm broken;
    if (utc)
        gmtime_r(&second, &broken);
    else
        localtime_r(&second, &broken);
    // Only two year digits are kept, split into their three low bits at bit 29 and the rest at bit
    // 36; for 2024, year = 24 puts 0 at bit 29 and 3 at bit 36.
    const uint64_t year = static_cast<uint64_t>(broken.tm_year % 100);
    const int fullYear = broken.tm_year + 1900;
    const bool leap = (fullYear % 4 == 0 && fullYear % 100 != 0) || fullYear % 400 == 0;
    const bool summer = !utc && broken.tm_isdst > 0;
    // Seconds fill bits 0-5, summer time bit 6, leap year bit 7, minutes byte 1, hours from bit
    // 16, day from bit 24 and month from bit 32. Summer time is set only for local time with DST
    // in effect.
    return static_cast<uint64_t>(broken.tm_sec & 0x3F) | (summer ? 0x40u : 0u) | (leap ? 0x80u : 0u) |
           (static_cast<uint64_t>(broken.tm_min & 0x3F) << 8) |
           (static_cast<uint64_t>(broken.tm_hour & 0x1F) << 16) |
           (static_cast<uint64_t>(broken.tm_mday & 0x1F) << 24) | ((year % 8) << 29) |
           (static_cast<uint64_t>((broken.tm_mon + 1) & 0x0F) << 32) | ((year / 8) << 36);
}

} // namespace

uint8_t mbus_checksum(const uint8_t *bytes, int length)
{
    // Summing starts after the start byte of a short frame and at C (byte 4) of a long frame. An
    // unknown start byte, or no byte between the start and the checksum, gives 0. For 10 5B 01 CS
    // 16 the sum is 5B + 01 = 5C.
    int start = -1;
    if (length > 0 && bytes[0] == kShortStart)
        start = 1;
    else if (length > 0 && bytes[0] == kLongStart)
        start = 4;
    if (start < 0 || start >= length - 2)
        return 0;
    mbusServerLogD(kDomain, FINE, "%s: start = %d, length = %d.\n", __func__, start, length);
    uint8_t sum = 0;
    for (int i = start; i <= length - 3; ++i) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
        mbusServerLogD(kDomain, SUPERFINE, "%s: CS = 0x%02X, nach Addition von 0x%02X.\n", __func__, sum,
                       bytes[i]);
    }
    return sum;
}

int mbus_SND_NKE(TCPIoCtrl *block, int primAdr)
{
    char what[96];
    snprintf(what, sizeof what, "präpariere Bestätigungsanforderung für Primäradresse %d, ", primAdr);
    const uint8_t a = low(primAdr);
    // FD can reach several selected meters, so several acknowledgements may come (MultiACK); FF
    // expects no answer; any other address expects one ACK.
    const int answer = a == kBroadcast ? MBusAnswerNone : a == kSelected ? MBusAnswerMultiACK : MBusAnswerACK;
    setFcb(1);
    return buildShort(block, __func__, what, kSndNke, primAdr, answer);
}

int mbus_REQ_UD2(TCPIoCtrl *block, int primAdr, int fcb)
{
    char what[96];
    snprintf(what, sizeof what, "präpariere Datenanforderung für Primäradresse %d, ", primAdr);
    // Expects a data answer (MBusAnswerData), which mbus_checkTelegramm_UD2 can check once it
    // arrives.
    return buildShort(block, __func__, what, fcb ? kReqUd2 | kFcbBit : kReqUd2, primAdr, MBusAnswerData);
}

int mbus_setBaudrate(TCPIoCtrl *block, int primAdr, int baudrate, int fcb)
{
    struct Rate
    {
        int baud;
        uint8_t ci;
    };
    static const Rate kRates[] = {{300, 0xB8},  {600, 0xB9},  {1200, 0xBA},  {2400, 0xBB},
                                  {4800, 0xBC}, {9600, 0xBD}, {19200, 0xBE}, {38400, 0xBF}};
    // A baud rate missing from the table falls back to the CI of the 9600 entry; the CI alone is
    // the body, so the frame carries no data bytes.
    uint8_t ci = 0xBD;
    for (const Rate &rate : kRates) {
        if (rate.baud == baudrate)
            ci = rate.ci;
    }
    ENCODE_LOG(block, INFO, __func__, "präpariere Setzen der Baudrate für Primäradresse %d\n", primAdr);
    char what[96];
    snprintf(what, sizeof what, "präpariere SND_UD/Baudrate setzen für Primäradresse %d, ", primAdr);
    return buildSndUd(block, __func__, what, primAdr, fcb, &ci, 1, MBusAnswerACK);
}

int mbus_setPrimAdr(TCPIoCtrl *block, int newPrimAdr, int fcb)
{
    ENCODE_LOG(block, INFO, __func__, "präpariere Setzen der Primäradresse auf %d\n", newPrimAdr);
    // Sent to FD, so only the meter selected beforehand takes it; the new address is the last body
    // byte, cut to its low eight bits.
    const uint8_t body[] = {0x51, 0x01, 0x7A, low(newPrimAdr)};
    return buildSndUd(block, __func__, "präpariere SND_UD/Primäradresse setzen, ", kSelected, fcb, body,
                      sizeof body, MBusAnswerACK);
}

int mbus_setPrimAdrViaPrimaryAddressing(TCPIoCtrl *block, int oldPrimAdr, int newPrimAdr, int fcb)
{
    ENCODE_LOG(block, INFO, __func__, "präpariere Setzen der Primäradresse von %d auf %d\n", oldPrimAdr,
               newPrimAdr);
    // Same body as mbus_setPrimAdr, but sent to the old primary address instead of the selected
    // meter.
    const uint8_t body[] = {0x51, 0x01, 0x7A, low(newPrimAdr)};
    return buildSndUd(block, __func__, "präpariere SND_UD/Primäradresse setzen, ", oldPrimAdr, fcb, body,
                      sizeof body, MBusAnswerACK);
}

int mbus_resetAllPrimAdr(TCPIoCtrl *block, int fcb)
{
    ENCODE_LOG(block, INFO, __func__, "präpariere Zurücksetzen aller Primäradressen auf %d\n", 0);
    char what[96];
    snprintf(what, sizeof what, "präpariere SND_UD/alle Primäradressen rücksetzen auf %d, ", 0);
    const uint8_t body[] = {0x51, 0x01, 0x7A, 0x00};
    // Sent to FF with no answer expected, so every meter on the bus is told to take address 0 and
    // no reply confirms it.
    return buildSndUd(block, __func__, what, kBroadcast, fcb, body, sizeof body, MBusAnswerNone);
}

int mbus_freeze(TCPIoCtrl *block, int primAdr, const uint8_t time[4], int fcb)
{
    char what[96];
    snprintf(what, sizeof what, "präpariere FREEZE für Primäradresse %d, ", primAdr);
    // The four time bytes are copied in the order given, after the fixed head; a broadcast expects
    // no ACK.
    const uint8_t body[] = {0x51,    0x44,    0xED, 0x00, time[0], time[1],
                            time[2], time[3], 0x40, 0xFD, 0xE1,    0x0B};
    return buildSndUd(block, __func__, what, primAdr, fcb, body, sizeof body, ackUnlessBroadcast(primAdr));
}

int mbus_clearControl(TCPIoCtrl *block, int primAdr, int vife, int fcb)
{
    ENCODE_LOG(block, INFO, __func__, "präpariere CLEAR CONTROL für VIFE %d\n", vife);
    char what[96];
    snprintf(what, sizeof what, "präpariere SND_UD/Clear Control für Primäradresse %d, ", primAdr);
    const uint8_t body[] = {0x51, 0x41, 0xFD, low(vife), 0x07};
    return buildSndUd(block, __func__, what, primAdr, fcb, body, sizeof body, MBusAnswerACK);
}

int mbus_setTempOffs(TCPIoCtrl *block, int primAdr, int offset, int fcb)
{
    ENCODE_LOG(block, INFO, __func__, "präpariere SET TEMP OFFSET %d für Primäradresse %d\n", offset,
               primAdr);
    char what[96];
    snprintf(what, sizeof what, "präpariere SND_UD/Set Temp Offset für Primäradresse %d, ", primAdr);
    const uint8_t body[] = {0x51, 0x41, 0xE7, 0xFA, 0x00, low(offset)};
    return buildSndUd(block, __func__, what, primAdr, fcb, body, sizeof body, MBusAnswerACK);
}

int mbus_resetTempOffs(TCPIoCtrl *block, int primAdr, int fcb)
{
    ENCODE_LOG(block, INFO, __func__, "präpariere RESET TEMP OFFSET für Primäradresse %d\n", primAdr);
    char what[96];
    snprintf(what, sizeof what, "präpariere SND_UD/Reset Temp Offset für Primäradresse %d, ", primAdr);
    const uint8_t body[] = {0x51, 0x41, 0xE7, 0xFA, 0x07};
    return buildSndUd(block, __func__, what, primAdr, fcb, body, sizeof body, MBusAnswerACK);
}

int mbus_setSensor(TCPIoCtrl *block, int primAdr, int sensor, int fcb)
{
    ENCODE_LOG(block, INFO, __func__, "präpariere SET SENSOR %d für Primäradresse %d\n", sensor, primAdr);
    char what[96];
    snprintf(what, sizeof what, "präpariere SND_UD/Set Sensor für Primäradresse %d, ", primAdr);
    const uint8_t body[] = {0x51, 0x41, 0xFC, 0x03, 0x70, 0x79, 0x54, 0x00, low(sensor)};
    return buildSndUd(block, __func__, what, primAdr, fcb, body, sizeof body, MBusAnswerACK);
}

int mbus_resetFlag(TCPIoCtrl *block, int primAdr, int flag, int fcb)
{
    ENCODE_LOG(block, INFO, __func__, "präpariere RESET FLAG %d für Primäradresse %d\n", flag, primAdr);
    char what[96];
    snprintf(what, sizeof what, "präpariere SND_UD/Reset Flag für Primäradresse %d, ", primAdr);
    // flag * 4 is ORed into E2 and cut to eight bits, so flag 1 gives E6 and flag 2 gives EA.
    const uint8_t body[] = {0x51, 0x41, 0xFD, low(0xE2 | (flag * 4)), 0x07};
    return buildSndUd(block, __func__, what, primAdr, fcb, body, sizeof body, MBusAnswerACK);
}

int mbus_applicationReset(TCPIoCtrl *block, int primAdr, int code, int fcb)
{
    ENCODE_LOG(block, INFO, __func__, "präpariere APPLICATION RESET mit VIFE = %d für Primäradresse %d\n",
               code, primAdr);
    char what[96];
    snprintf(what, sizeof what, "präpariere SND_UD/Application Reset für Primäradresse %d, ", primAdr);
    // The body is the CI followed only by code, cut to its low eight bits.
    const uint8_t body[] = {0x50, low(code)};
    return buildSndUd(block, __func__, what, primAdr, fcb, body, sizeof body, MBusAnswerACK);
}

int mbus_setControl(TCPIoCtrl *block, int primAdr, int value, int fcb)
{
    ENCODE_LOG(block, INFO, __func__, "präpariere SEND UD CONTROL mit VIFE = %d für Primäradresse %d\n",
               value, primAdr);
    char what[96];
    snprintf(what, sizeof what, "präpariere SND_UD/Send UD Control für Primäradresse %d, ", primAdr);
    const uint8_t body[] = {0x51, 0x0D, 0xFD, 0x9A, 0x00, 0xE1, low(value)};
    return buildSndUd(block, __func__, what, primAdr, fcb, body, sizeof body, MBusAnswerACK);
}

int mbus_setControl_U(TCPIoCtrl *block, int primAdr, int value, int fcb)
{
    ENCODE_LOG(block, INFO, __func__,
               "präpariere SEND UD CONTROL U (Spannung) mit VIFE = %d für Primäradresse %d\n", value,
               primAdr);
    char what[96];
    snprintf(what, sizeof what, "präpariere SND_UD/Send UD Control U für Primäradresse %d, ", primAdr);
    // The value is placed twice, each time cut to its low byte.
    const uint8_t body[] = {0x51, 0x02, 0xFD, 0xC7, 0x00, low(value), low(value)};
    return buildSndUd(block, __func__, what, primAdr, fcb, body, sizeof body, MBusAnswerACK);
}

int mbus_setControl_I(TCPIoCtrl *block, int primAdr, int value, int fcb)
{
    ENCODE_LOG(block, INFO, __func__,
               "präpariere SEND UD CONTROL I (Strom) mit VIFE = %d für Primäradresse %d\n", value, primAdr);
    char what[96];
    snprintf(what, sizeof what, "präpariere SND_UD/Send UD Control I für Primäradresse %d, ", primAdr);
    const uint8_t body[] = {0x51, 0x02, 0xFD, 0xD7, 0x00, low(value), low(value)};
    return buildSndUd(block, __func__, what, primAdr, fcb, body, sizeof body, MBusAnswerACK);
}

int mbus_setDIZConfig(TCPIoCtrl *block, int primAdr, uint32_t value, int fcb)
{
    ENCODE_LOG(block, INFO, __func__, "präpariere SEND UD DIZ CONFIG mit VIFE = %d für Primäradresse %d\n",
               static_cast<int>(value), primAdr);
    char what[96];
    snprintf(what, sizeof what, "präpariere SND_UD/Send UD DIZ Config für Primäradresse %d, ", primAdr);
    const uint8_t body[] = {
        0x51, 0x04, 0xFF, 0x49, low(value), low(value >> 8), low(value >> 16), low(value >> 24)};
    return buildSndUd(block, __func__, what, primAdr, fcb, body, sizeof body, MBusAnswerACK);
}

int mbus_setDIZProfile(TCPIoCtrl *block, int primAdr, int value, int fcb)
{
    ENCODE_LOG(block, INFO, __func__, "präpariere SEND UD DIZ PROFILE für Primäradresse %d\n", primAdr);
    char what[96];
    snprintf(what, sizeof what, "präpariere SND_UD/Send UD DIZ Profile für Primäradresse %d, ", primAdr);
    const uint8_t body[] = {0x51, 0x08, 0xFF, low(value)};
    return buildSndUd(block, __func__, what, primAdr, fcb, body, sizeof body, MBusAnswerACK);
}

int mbus_getDIZClock(TCPIoCtrl *block, int primAdr, int fcb)
{
    ENCODE_LOG(block, INFO, __func__, "präpariere SEND UD DIZ GETCLOCK für Primäradresse %d\n", primAdr);
    char what[96];
    snprintf(what, sizeof what, "präpariere SND_UD/Send UD DIZ GetClock für Primäradresse %d, ", primAdr);
    const uint8_t body[] = {0x51, 0x08, 0x6D};
    return buildSndUd(block, __func__, what, primAdr, fcb, body, sizeof body, MBusAnswerACK);
}

int mbus_setDIZClock(TCPIoCtrl *block, int primAdr, uint64_t data, int fcb)
{
    ENCODE_LOG(block, INFO, __func__,
               "präpariere SEND UD DIZ SETCLOCK mit Daten = %llx für Primäradresse %d\n",
               static_cast<unsigned long long>(data), primAdr);
    // Bit 80 of data replaces the given time with the next whole second, taken as local time, or
    // as UTC when bit 40 is also set; the call then sleeps for up to one second.
    if (data & 0x80)
        data = nextSecondTypeI((data & 0x40) != 0);
    char what[96];
    snprintf(what, sizeof what, "präpariere SND_UD/Send UD DIZ SetClock für Primäradresse %d, ", primAdr);
    uint8_t body[] = {0x51, 0x06, 0x6D, 0, 0, 0, 0, 0, 0};
    // Writes the six low bytes of data, least significant first.
    for (int i = 0; i < 6; ++i)
        body[3 + i] = low(static_cast<int>(data >> (8 * i)));
    return buildSndUd(block, __func__, what, primAdr, fcb, body, sizeof body, MBusAnswerACK);
}

int mbus_setDIZTimeChange(TCPIoCtrl *block, int primAdr, uint32_t b, uint32_t c, int fcb)
{
    ENCODE_LOG(block, INFO, __func__,
               "präpariere SEND UD DIZ SETCLOCK mit Daten = %llx für Primäradresse %d\n",
               static_cast<unsigned long long>(b), primAdr);
    char what[96];
    snprintf(what, sizeof what, "präpariere SND_UD/Send UD DIZ SetTimeChange für Primäradresse %d, ",
             primAdr);
    // b and c follow the fixed head, each least significant byte first; only b appears in the log
    // line.
    const uint8_t body[] = {0x51,   0x0D,        0x7C,         0x06,         0x00,
                            0x6D,   0x6F,        0x73,         0xAF,         0x00,
                            0x08,   low(b),      low(b >> 8),  low(b >> 16), low(b >> 24),
                            low(c), low(c >> 8), low(c >> 16), low(c >> 24)};
    return buildSndUd(block, __func__, what, primAdr, fcb, body, sizeof body, MBusAnswerACK);
}

int mbus_setSecAdr(TCPIoCtrl *block, const char *secAdr, int fcb)
{
    ENCODE_LOG(block, INFO, __func__, "präpariere Setzen der Sekundäradresse auf %s\n",
               secAdr ? secAdr : "<keine>");
    uint8_t body[3 + MBUS_SECONDARY_ADDRESS_BYTES] = {0x51, 0x07, 0x79};
    // A null or malformed text clears tx and fails with RET_ERROR_INV_SECADDR; otherwise the eight
    // telegram-order bytes follow the three-byte head.
    if (!secAdr || secondaryAddressToBinary(secAdr, body + 3) != RET_OK) {
        clearRequest(block);
        return RET_ERROR_INV_SECADDR;
    }
    return buildSndUd(block, __func__, "präpariere SND_UD/Sekundäradresse setzen, ", kSelected, fcb, body,
                      sizeof body, MBusAnswerACK);
}

int mbus_setPrimAdrEMU(TCPIoCtrl *block, const char *secAdr, const uint8_t *mask, int newPrimAdr, int fcb)
{
    ENCODE_LOG(block, INFO, __func__, "präpariere Setzen der Primäradresse auf %d\n", newPrimAdr);
    // Body layout: CI, the eight address bytes at positions 1 to 8, then two fixed bytes and the
    // new primary address at positions 9 to 11.
    uint8_t body[1 + MBUS_SECONDARY_ADDRESS_BYTES + 3] = {0x51};
    if (addressBytes(secAdr, mask, body + 1) != RET_OK) {
        clearRequest(block);
        return RET_ERROR_INV_SECADDR;
    }
    body[9] = 0x01;
    body[10] = 0x7A;
    body[11] = low(newPrimAdr);
    return buildSndUd(block, __func__, "präpariere SND_UD/Primäradresse setzen, ", kSelected, fcb, body,
                      sizeof body, MBusAnswerACK);
}

int mbus_select(TCPIoCtrl *block, const char *secAdr, const uint8_t *mask, int fcb)
{
    if (mask)
        ENCODE_LOG(block, INFO, __func__,
                   "präpariere SELECT für Sekundäradresse %s bzw. %02X %02X %02X %02X %02X %02X %02X %02X "
                   "(Binärform)\n",
                   secAdr ? secAdr : "<keine>", mask[0], mask[1], mask[2], mask[3], mask[4], mask[5], mask[6],
                   mask[7]);
    else
        ENCODE_LOG(block, INFO, __func__, "präpariere SELECT für Sekundäradresse %s\n",
                   secAdr ? secAdr : "<keine>");
    uint8_t body[1 + MBUS_SECONDARY_ADDRESS_BYTES] = {0x52};
    // Unlike the other builders this one returns 1 or 0: 0 with tx cleared when no valid address
    // is given, 1 once the frame is stored.
    if (addressBytes(secAdr, mask, body + 1) != RET_OK) {
        clearRequest(block);
        return 0;
    }
    setFcb(1);
    buildSndUd(block, __func__, "präpariere SND_UD/Select, ", kSelected, fcb, body, sizeof body,
               MBusAnswerMultiACK);
    return 1;
}

int mbus_SND_UD(TCPIoCtrl *block, int primAdr, int vife, int fcb)
{
    ENCODE_LOG(block, INFO, __func__, "präpariere SEND UD (allgemein) mit VIFE = %d für Primäradresse %d\n",
               vife, primAdr);
    MbusTelegram &telegram = block->telegram;
    const uint8_t *tx = telegram.tx;
    const int length = telegram.len_tx;
    // Works on a long frame already in tx, which must be 9 to kLongestFrame bytes, 68 L L 68 and L
    // + 6 bytes long, or tx is cleared. The vife argument is only logged.
    if (length < 9 || length > kLongestFrame || tx[0] != kLongStart || tx[3] != kLongStart ||
        tx[1] != tx[2] || length != tx[1] + 6) {
        ENCODE_LOG(block, ERROR, __func__, "ungültiges Telegramm (%d Bytes) - wird nicht gesendet.\n",
                   length);
        clearRequest(block);
        return RET_ERROR_INV_TELEGRAM;
    }
    // The FCB bit is only set here, never cleared, so a frame already carrying it keeps it.
    if (fcb)
        telegram.tx[4] |= kFcbBit;
    telegram.tx[5] = low(primAdr);
    char what[96];
    snprintf(what, sizeof what, "präpariere SND_UD/Send UD allgemein für Primäradresse %d, ", primAdr);
    // storeFrame zeroes tx before copying, so the frame is copied out first; the answer type
    // stored with it is kept.
    uint8_t frame[kLongestFrame];
    memcpy(frame, telegram.tx, static_cast<size_t>(length));
    return storeFrame(block, __func__, what, frame, length, telegram.answerType);
}

int mbus_checkACK(const TCPIoCtrl *block)
{
    const MbusTelegram &telegram = block->telegram;
    // 0 when nothing arrived, 1 for exactly the single byte E5, -1 for any other answer.
    if (telegram.len_rx <= 0)
        return 0;
    return telegram.len_rx == 1 && telegram.rx[0] == 0xE5 ? 1 : -1;
}

int mbus_checkTelegramm_UD2(TCPIoCtrl *block, int expectedPrimAdr)
{
    const MbusTelegram &telegram = block->telegram;
    ENCODE_LOG(block, INFO, __func__, "untersuche Telegramm...\n");
    const int n = telegram.len_rx < MBUS_TELEGRAM_RX_STORED ? telegram.len_rx : MBUS_TELEGRAM_RX_STORED;
    if (n <= 0) {
        ENCODE_LOG(block, INFO, __func__, "%s\n", "MBus-Telegram not received");
        return 0;
    }
    const uint8_t *rx = telegram.rx;
    bool faulty = false;
    // An expected address above 250 skips the address comparison; a differing address counts as a
    // header fault.
    bool header = n >= 7 && isRspUdControl(rx[4]);
    if (header && expectedPrimAdr <= 250 && rx[5] != expectedPrimAdr) {
        ENCODE_LOG(block, ERROR, __func__, "MBus-Telegram received with unexpected primary address %d\n",
                   rx[5]);
        header = false;
    }
    if (!header || rx[0] != kLongStart || rx[3] != kLongStart || rx[1] != rx[2] || rx[6] != 0x72) {
        ENCODE_LOG(block, ERROR, __func__, "Error in header\n");
        faulty = true;
    }
    uint8_t sum = 0;
    // Sums C up to the byte before the checksum only for answers of at least seven bytes; shorter
    // answers compare against 0.
    for (int i = 4; n >= 7 && i <= n - 3; ++i)
        sum = static_cast<uint8_t>(sum + rx[i]);
    if (n < 2 || rx[n - 2] != sum) {
        ENCODE_LOG(block, ERROR, __func__, "Error in check sum\n");
        faulty = true;
    }
    if (rx[n - 1] != kStop) {
        ENCODE_LOG(block, ERROR, __func__, "Error in end-byte (0x16)\n");
        faulty = true;
    }
    // All checks run and each logs its own error, so one answer can log several faults.
    if (n < 2 || n != rx[1] + 6) {
        ENCODE_LOG(block, ERROR, __func__, "Error in telegram length\n");
        faulty = true;
    }
    if (faulty)
        ENCODE_LOG(block, ERROR, __func__, "MBus-Telegram received with errors\n");
    return faulty ? 0 : 1;
}

int mbus_IdMatches(const uint8_t *address, const uint8_t *mask)
{
    struct Group
    {
        int first;
        int count;
    };
    /* Address byte compared with each mask byte: identification, manufacturer, version and medium. */
    static const int kAddressByte[MBUS_SECONDARY_ADDRESS_BYTES] = {3, 2, 1, 0, 5, 4, 6, 7};
    // The groups are the identification, the manufacturer, and version with medium. An FF mask
    // byte ends the comparison of its group, leaving the group's later bytes unchecked; once match
    // is false, no further byte of any group is compared.
    static const Group kGroups[] = {{0, 4}, {4, 2}, {6, 2}};
    bool match = true;
    for (const Group &group : kGroups) {
        for (int i = group.first; match && i < group.first + group.count && mask[i] != 0xFF; ++i) {
            const uint8_t byte = address[kAddressByte[i]];
            mbusServerLogD(kDomain, INFO, "%s: Vergleiche Byte[ %d ] = 0x%02X mit Suchmuster 0x%02X.\n",
                           __func__, kAddressByte[i], byte, mask[i]);
            // A mask byte with low nibble F compares only the high nibble, so mask 1F matches
            // address bytes 10 to 1F.
            match = (mask[i] & 0x0F) == 0x0F ? (byte & 0xF0) == (mask[i] & 0xF0) : byte == mask[i];
        }
    }
    mbusServerLogD(
        kDomain, INFO,
        "%s: Sekundäradresse %02X %02X %02X %02X %02X %02X %02X %02X %s zu Suchmuster  %02X %02X %02X "
        "%02X %02X %02X %02X %02X.\n",
        __func__, address[3], address[2], address[1], address[0], address[5], address[4], address[6],
        address[7], match ? "passt" : "passt NICHT", mask[0], mask[1], mask[2], mask[3], mask[4], mask[5],
        mask[6], mask[7]);
    return match ? 1 : 0;
}

void mbus_getAddressMaskFromString(uint8_t *mask, const char *text)
{
    // Every byte starts as FF, so positions the text does not set match anything in
    // mbus_IdMatches.
    memset(mask, 0xFF, MBUS_SECONDARY_ADDRESS_BYTES);
    mbusServerLogD(kDomain, INFO, "%s: Konvertiere Suchmaske %s.\n", __func__, text ? text : "");
    const size_t length = text ? strlen(text) : 0;
    // Reads at most eight characters, so only the four identification bytes can be set; the first
    // non-digit ends the mask.
    for (size_t i = 0; i < length && i < 8; ++i) {
        if (!isdigit(static_cast<unsigned char>(text[i]))) {
            mbusServerLogD(kDomain, FINE,
                           "%s: Stelle(%d) der Suchmaske %s -> nicht-numerischer Wert -> Ende.\n", __func__,
                           static_cast<int>(i), text);
            break;
        }
        const int digit = text[i] - '0';
        uint8_t &byte = mask[i / 2];
        // An even position sets the high nibble with F below it as a half-byte wildcard, and the
        // next digit replaces that F; "123" gives 12 3F FF FF FF FF FF FF.
        byte = i % 2 == 0 ? static_cast<uint8_t>((digit << 4) | 0x0F)
                          : static_cast<uint8_t>((byte & 0xF0) | digit);
        mbusServerLogD(kDomain, FINE,
                       "%s: Stelle(%d) der Suchmaske %s -> numerischer Wert = %d -> Byte = 0x%02X.\n",
                       __func__, static_cast<int>(i), text, digit, byte);
    }
    mbusServerLogD(kDomain, INFO,
                   "%s: Konvertierte Suchmaske am Ende: %02X %02X %02X %02X %02X %02X %02X %02X.\n", __func__,
                   mask[0], mask[1], mask[2], mask[3], mask[4], mask[5], mask[6], mask[7]);
}

int secondaryAddressToBinary(const char *text, uint8_t *out)
{
    // Needs at least 16 characters, the length of the shortest form "12345678-ABC-1-7"; strnlen
    // stops counting at 32. The identification accepts decimal digits only.
    if (!text || strnlen(text, 32) < 16)
        return RET_ERROR_INV_SECADDR;
    for (int i = 0; i < 8; ++i) {
        if (!isdigit(static_cast<unsigned char>(text[i])))
            return RET_ERROR_INV_SECADDR;
    }
    if (text[8] != '-' || !isManufacturerLetter(text[9], true) || !isManufacturerLetter(text[10], false) ||
        !isManufacturerLetter(text[11], false) || text[12] != '-')
        return RET_ERROR_INV_SECADDR;
    int version = 0;
    int medium = 0;
    const char *rest = smallNumber(text + 13, &version);
    if (!rest || *rest != '-' || !(rest = smallNumber(rest + 1, &medium)) || *rest != '\0')
        return RET_ERROR_INV_SECADDR;
    for (int i = 0; i < 4; ++i)
        out[3 - i] = static_cast<uint8_t>((text[2 * i] - '0') * 16 + (text[2 * i + 1] - '0'));
    // Each letter minus 64 takes five bits: "ABC" gives 1024 + 64 + 3 = 0x443, stored low byte
    // first as 43 04.
    const int code = (text[9] - 64) * 1024 + (text[10] - 64) * 32 + (text[11] - 64);
    out[4] = low(code);
    out[5] = low(code >> 8);
    out[6] = low(version);
    out[7] = low(medium);
    return RET_OK;
}

void mbus_getIdFromTelegram(TCPIoCtrl *block, char *secText, size_t secSize, char *primText, size_t primSize)
{
    // Reads rx up to position 14, so the caller needs an answer of at least 15 stored bytes; the
    // address bytes lie at 7 to 14.
    const uint8_t *rx = block->telegram.rx;
    char manufacturer[4];
    mbus_getManufacturer(static_cast<uint16_t>(rx[11] | (rx[12] << 8)), manufacturer);
    if (secText && secSize > 0)
        snprintf(secText, secSize, "%02x%02x%02x%02x-%s-%d-%d", rx[10], rx[9], rx[8], rx[7], manufacturer,
                 rx[13], rx[14]);
    if (primText && primSize > 0)
        snprintf(primText, primSize, "%d", rx[5]);
    ENCODE_LOG(block, FINE, __func__, "Manufacturer = \"%s\".\n", manufacturer);
    ENCODE_LOG(block, INFO, __func__, "pText = \"%s\".\n", secText ? secText : "");
    ENCODE_LOG(block, INFO, __func__, "pPrim = \"%s\".\n", primText ? primText : "");
}

void mbus_getManufacturer(uint16_t code, char *out)
{
    // Each letter is a bit field plus 64: six bits from bit 10 for the first, five bits each for
    // the other two.
    snprintf(out, 4, "%c%c%c", ((code >> 10) & 0x3F) + 64, ((code >> 5) & 0x1F) + 64, (code & 0x1F) + 64);
}

int mbus_getPrimaryAddressFromTelegram(const uint8_t *telegram)
{
    mbusServerLogD(kDomain, FINE, "%s: pPrim = %d.\n", __func__, telegram[5]);
    return telegram[5];
}

bool checkForSonOrEndDevice(const char *secText)
{
    if (!secText || strnlen(secText, 12) < 12)
        return false;
    // Characters 9 to 11 are where the manufacturer letters stand in the "IIIIIIII-MMM-V-M" form.
    const bool found = strncmp(secText + 9, "SON", 3) == 0 || strncmp(secText + 9, "END", 3) == 0;
    if (found)
        mbusServerLogD(kDomain, FINE, "%s: manufacturer SON or END found: %c%c%c\n", __func__, secText[9],
                       secText[10], secText[11]);
    else
        mbusServerLogD(kDomain, FINE, "%s: manufacturer not SON or END: %c%c%c\n", __func__, secText[9],
                       secText[10], secText[11]);
    return found;
}

void mbus_encode_setDebug(bool flag)
{
    sDebug.store(flag);
    mbusServerLogD(kDomain, FINE, "%s: MBUS_DEBUG_ENCODE = %s\n", __func__, flag ? "true" : "false");
}

bool mbus_encode_getDebug(void)
{
    return sDebug.load();
}
