#include "mbus_decode.h"

#include "mbus_decode_p.h"
#include "mbus_log.h"
#include "mbus_value_info.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<bool> sDebug{false};

/* A line of a decoder operation, named in the prefix even when a helper writes it. */
#define DECODE_LOG(ctrl, level, operation, format, ...)                                                      \
    MBUS_LOG_AS((ctrl), LogDomain::DECODE, (level), (operation), format, ##__VA_ARGS__)

/* A VIF part ends after at most this many bytes tested for the extension bit. */
constexpr int MAX_TESTED_VIF_BYTES = 11;
constexpr int MAX_DIFES = 10;

int dataField(uint8_t dif)
{
    return dif & 0x0F;
}

/* The special functions 0F (manufacturer data), 1F (the same, more telegrams follow) and 2F (idle
 * filler) carry no VIF. */
bool isSpecialWithoutVif(uint8_t dif)
{
    return dif == 0x0F || dif == 0x1F || dif == 0x2F;
}

/* ---- Record analysis -------------------------------------------------------------------------- */

/* The record area of one telegram, up to the checksum position; every step that would leave it
 * is an overflow. */
struct RecordWalk
{
    TCPIoCtrl *ctrl;
    const uint8_t *t;
    int end; /* the checksum position */
};

void logOverflow(const RecordWalk &walk, uint8_t dif, int position)
{
    DECODE_LOG(walk.ctrl, ERROR, "mbusTelegramAnalyze", "Telegrammüberlauf, dif = 0x%02X, pos = 0x%02X.\n",
               dif, position);
}

/* The end of the DIF part that starts at position, or -1 when a DIFE would lie at or behind the
 * checksum. */
int difPartEnd(const RecordWalk &walk, int position)
{
    int at = position + 1;
    for (int difes = 0; (walk.t[at - 1] & 0x80) && difes < MAX_DIFES; ++difes, ++at) {
        if (at >= walk.end)
            return -1;
    }
    return at;
}

/* The position of the first byte of a VIF part that is tested for the extension bit: the last
 * text byte of a plain text (its length byte when the text is empty), the byte after the text for
 * FC with the length byte first, the VIF itself otherwise. -1 when the part runs past the end. */
int firstTestedVifByte(const RecordWalk &walk, int position)
{
    const uint8_t vif = walk.t[position];
    if (vif != 0x7C && vif != 0xFC)
        return position;
    if (position + 1 >= walk.end)
        return -1;
    if (vif == 0x7C)
        return position + 1 + walk.t[position + 1];
    if (walk.t[position + 1] < 0x10)
        return position + 2 + walk.t[position + 1];
    /* FC with VIFEs first: the length byte is the first byte below 10 among the next 11. */
    for (int at = position + 1; at <= position + MAX_TESTED_VIF_BYTES; ++at) {
        if (at >= walk.end - 1)
            return -1;
        if (walk.t[at] < 0x10)
            return walk.t[at] == 0 ? at : at + walk.t[at];
    }
    return -1;
}

/* The end of the VIF part that starts at position, or -1 when it runs past the checksum. */
int vifPartEnd(const RecordWalk &walk, int position)
{
    int tested = firstTestedVifByte(walk, position);
    if (tested < 0 || tested >= walk.end)
        return -1;
    for (int count = 1; (walk.t[tested] & 0x80) && count < MAX_TESTED_VIF_BYTES; ++count) {
        if (++tested >= walk.end)
            return -1;
    }
    return tested + 1;
}

/* The data length of a record whose data starts at position, the LVAR byte included; -1 when
 * an LVAR would lie at or behind the checksum. */
int recordDataLength(const RecordWalk &walk, uint8_t dif, int position)
{
    const int fixed = mbusGetDifDataLength(dif);
    if (fixed >= 0)
        return fixed;
    if (dataField(dif) == 0x0F)
        return (dif & 0x60) == 0 ? walk.end - position : 0;
    if (position >= walk.end)
        return -1;
    const int lvar = walk.t[position];
    if (lvar < 0xC0)
        return lvar + 1;
    if (lvar <= 0xEF)
        return (lvar & 0x0F) + 1;
    if (lvar <= 0xF4)
        return 4 * (lvar - 0xEC) + 1;
    if (lvar == 0xF5)
        return 49;
    if (lvar == 0xF6)
        return 65;
    return (lvar & 0x0F) + 1;
}

/* Reads the record at position into *record; false on an overflow (logged). */
bool readRecord(const RecordWalk &walk, int number, int position, MbusRecordInfo *record)
{
    const uint8_t dif = walk.t[position];
    const int difEnd = difPartEnd(walk, position);
    if (difEnd < 0) {
        logOverflow(walk, dif, position);
        return false;
    }
    int vifEnd = difEnd;
    if (!isSpecialWithoutVif(dif)) {
        vifEnd = difEnd < walk.end ? vifPartEnd(walk, difEnd) : -1;
        if (vifEnd < 0) {
            logOverflow(walk, dif, difEnd);
            return false;
        }
    }
    const int length = recordDataLength(walk, dif, vifEnd);
    if (length < 0 || vifEnd + length > walk.end) {
        logOverflow(walk, dif, vifEnd);
        return false;
    }
    if (vifEnd == walk.end)
        DECODE_LOG(walk.ctrl, FINE, "mbusTelegramAnalyze",
                   "DR = %d, VIF psTCPIoCtrl->telegram.len_rx = %d, pos = 0x%02X no data within telegram "
                   "boundaries\n",
                   number, vifEnd - difEnd, vifEnd);
    else
        DECODE_LOG(walk.ctrl, FINE, "mbusTelegramAnalyze",
                   "DR = %d, VIF psTCPIoCtrl->telegram.len_rx = %d, pos = 0x%02X, first data = 0x%02X\n",
                   number, vifEnd - difEnd, vifEnd, walk.t[vifEnd]);
    record->difPos = static_cast<uint16_t>(position);
    record->difLen = static_cast<uint16_t>(difEnd - position);
    record->vifPos = static_cast<uint16_t>(difEnd);
    record->vifLen = static_cast<uint16_t>(vifEnd - difEnd);
    record->dataPos = static_cast<uint16_t>(vifEnd);
    record->dataLen = static_cast<uint16_t>(length);
    return true;
}

/* ---- Values ----------------------------------------------------------------------------------- */

/* Appends count bytes, the last one first, as hex digits in lower or upper case. */
void appendReversed(std::string *out, const uint8_t *bytes, int count, bool upperCase)
{
    for (int i = count - 1; i >= 0; --i)
        mbusAppendHexByte(out, bytes[i], upperCase);
}

/* Variable-length data: a text for an LVAR below C0 (true, the value is final), otherwise the
 * BCD or hex digits that the LVAR announces (false). */
bool variableValue(TCPIoCtrl *ctrl, const uint8_t *data, int dataLen, std::string *value)
{
    if (dataLen < 1)
        return false;
    const int lvar = data[0];
    const uint8_t *payload = data + 1;
    const int available = dataLen - 1;
    if (lvar < 0xC0) {
        const int length = lvar < available ? lvar : available;
        DECODE_LOG(ctrl, FINE, "mbusGetValue", "Dekodiere ASCII-Daten variabler Länge %d\n", length);
        /* The telegram carries the text last character first. */
        for (int i = length - 1; i >= 0; --i)
            value->push_back(static_cast<char>(payload[i]));
        mbusCleanMeterText(value);
        DECODE_LOG(ctrl, FINE, "mbusGetValue", "pVal = \"%s\"\n", value->c_str());
        return true;
    }
    int count = 0;
    if (lvar <= 0xEF)
        count = lvar & 0x0F;
    else if (lvar <= 0xF4)
        count = 4 * (lvar - 0xEC);
    else if (lvar == 0xF5)
        count = 48;
    else if (lvar == 0xF6)
        count = 64;
    if (count > available)
        count = available;
    DECODE_LOG(ctrl, FINE, "mbusGetValue", "Dekodiere BCD-Daten variabler Länge %d\n", count);
    if (lvar >= 0xD0 && lvar <= 0xDF)
        value->push_back('-');
    appendReversed(value, payload, count, false);
    return false;
}

/* BCD digits, the last byte first; a leading "f" is the minus sign. */
void bcdValue(TCPIoCtrl *ctrl, const uint8_t *data, int dataLen, std::string *value)
{
    DECODE_LOG(ctrl, FINE, "mbusGetValue", "Dekodiere BCD-Daten der Länge %d\n", dataLen);
    for (int i = dataLen - 1; i >= 0; --i) {
        DECODE_LOG(ctrl, FINE, "mbusGetValue", "Byte[ %d ] = 0x%02X\n", i, data[i]);
        mbusAppendHexByte(value, data[i], false);
    }
    if (value->empty() || (*value)[0] != 'f')
        return;
    size_t digits = value->find_first_not_of('0', 1);
    if (digits == std::string::npos)
        digits = value->size() - 1;
    if (digits < 1)
        digits = 1;
    *value = "-" + value->substr(digits);
}

/* Little-endian integer of count (at most 8) bytes. */
uint64_t littleEndian(const uint8_t *bytes, int count)
{
    uint64_t v = 0;
    for (int i = count - 1; i >= 0; --i)
        v = (v << 8) | bytes[i];
    return v;
}

/* Signed integers of every width (the 24-bit one too, as EN 13757-3 type B) and the 32-bit real. */
void integerValue(TCPIoCtrl *ctrl, uint8_t dif, const uint8_t *data, int dataLen, std::string *value)
{
    DECODE_LOG(ctrl, FINE, "mbusGetValue", "Dekodiere Integer-Daten der Länge %d\n", dataLen);
    switch (dataLen) {
    case 0:
        value->assign(" ");
        break;
    case 1:
        mbusAppendFormat(value, "%d", static_cast<int8_t>(data[0]));
        break;
    case 2:
        mbusAppendFormat(value, "%d", static_cast<int16_t>(littleEndian(data, 2)));
        break;
    case 3: {
        int32_t v = static_cast<int32_t>(littleEndian(data, 3));
        if (v & 0x800000)
            v -= 0x1000000;
        mbusAppendFormat(value, "%d", v);
        break;
    }
    case 4:
        if (dataField(dif) == 0x05) {
            const uint32_t bits = static_cast<uint32_t>(littleEndian(data, 4));
            float real;
            memcpy(&real, &bits, sizeof real);
            mbusAppendFormat(value, "%f", static_cast<double>(real));
        } else {
            mbusAppendFormat(value, "%d", static_cast<int32_t>(littleEndian(data, 4)));
        }
        break;
    case 6:
    case 8:
        longValueToString(ctrl, data, dataLen, value);
        break;
    default:
        break;
    }
}

/* Removes leading "0" characters, keeping the last character. */
void stripLeadingZeros(std::string *value)
{
    const size_t first = value->find_first_not_of('0');
    if (first == std::string::npos)
        value->erase(0, value->size() - 1);
    else
        value->erase(0, first);
}

/* ---- Dates and times -------------------------------------------------------------------------- */

enum DateKind {
    NO_DATE,
    DATE_BY_DATA_FIELD, /* types G, time, F, I by the data field */
    HEX_DATE,           /* FD 72 and FD 73: the record's own bytes in hex */
};

/* Whether a record is a date or time. For the timestamp only FD 30 counts among the FD codes. A
 * duration (VIFE 60-67) is no date. */
DateKind dateKind(const MbusRecordInfo &r, const uint8_t *t, bool forTimestamp)
{
    if (r.vifLen == 0)
        return NO_DATE;
    const uint8_t vif = t[r.vifPos];
    const int code = vif & 0x7F;
    if (code == 0x7C)
        return NO_DATE;
    if (code == 0x6C || code == 0x6D)
        return DATE_BY_DATA_FIELD;
    if (vif == 0xFD) {
        if (r.vifLen < 2)
            return NO_DATE;
        const uint8_t vife = t[r.vifPos + 1];
        if (vife == 0x30)
            return DATE_BY_DATA_FIELD;
        const bool hex = (vife & 0x7F) == 0x72 || (vife & 0x7F) == 0x73;
        return hex && !forTimestamp ? HEX_DATE : NO_DATE;
    }
    if (vif == 0xFB)
        return NO_DATE;
    for (int i = 1; i < r.vifLen; ++i) {
        if ((t[r.vifPos + i] & 0x78) == 0x68)
            return DATE_BY_DATA_FIELD;
    }
    return NO_DATE;
}

/* The two-digit year of the type G, F and I dates: bits 5-7 of the lower and 1-4 of the upper
 * byte. */
int twoDigitYear(uint8_t lower, uint8_t upper)
{
    return ((upper >> 1) & 0x78) | (lower >> 5);
}

/* The data bytes that the date form of a data field reads; 0 for a data field without one. */
int dateBytes(int field)
{
    switch (field) {
    case 0x02:
        return 2;
    case 0x03:
        return 3;
    case 0x04:
        return 4;
    case 0x06:
        return 5;
    default:
        return 0;
    }
}

/* The data field of a date record whose data holds its date form; 0 when it has none. */
int dateField(const MbusRecordInfo &r, const uint8_t *t)
{
    const int field = dataField(t[r.difPos]);
    const int needed = dateBytes(field);
    return needed > 0 && r.dataLen >= needed ? field : 0;
}

/* The data bytes of a record without its LVAR byte. */
void payloadOf(const MbusRecordInfo &r, const uint8_t *t, const uint8_t **bytes, int *count)
{
    const bool variable = dataField(t[r.difPos]) == 0x0D && r.dataLen > 0;
    *bytes = t + r.dataPos + (variable ? 1 : 0);
    *count = r.dataLen - (variable ? 1 : 0);
}

/* The rendering of mbusGetTimeString; *isDate tells whether the record is a date at all. */
int timeText(TCPIoCtrl *ctrl, const MbusRecordInfo &r, const uint8_t *t, std::string *text, bool *isDate)
{
    const DateKind kind = dateKind(r, t, false);
    *isDate = kind != NO_DATE;
    if (kind == NO_DATE)
        return 0;
    if (kind == HEX_DATE) {
        const uint8_t *bytes;
        int count;
        payloadOf(r, t, &bytes, &count);
        text->clear();
        appendReversed(text, bytes, count, true);
        if (t[r.vifPos + 1] == 0x72 || t[r.vifPos + 1] == 0xF2)
            DECODE_LOG(ctrl, FINE, "mbusGetTimeString", "Dekodiertes Zeit-/Datumsformat (HEX 32 Bit): %s\n",
                       text->c_str());
        else
            DECODE_LOG(ctrl, FINE, "mbusGetTimeString",
                       "Dekodiertes Zeit-/Datumsformat (HEX variable Länge): %s\n", text->c_str());
        return 1;
    }
    const uint8_t *d = t + r.dataPos;
    text->clear();
    switch (dateField(r, t)) {
    case 0x02:
        mbusAppendFormat(text, "%02d.%02d.%02d", d[0] & 0x1F, d[1] & 0x0F, twoDigitYear(d[0], d[1]));
        DECODE_LOG(ctrl, FINE, "mbusGetTimeString", "Dekodiertes Datumsformat (16 Bit): %s\n", text->c_str());
        return 1;
    case 0x03:
        mbusAppendFormat(text, "%02d:%02d:%02d", d[2] & 0x1F, d[1] & 0x3F, d[0] & 0x3F);
        DECODE_LOG(ctrl, FINE, "mbusGetTimeString", "Dekodiertes Zeit-/Datumsformat (24 Bit): %s\n",
                   text->c_str());
        return 1;
    case 0x04:
        mbusAppendFormat(text, "%02d.%02d.%02d %02d:%02d", d[2] & 0x1F, d[3] & 0x0F, twoDigitYear(d[2], d[3]),
                         d[1] & 0x1F, d[0] & 0x3F);
        DECODE_LOG(ctrl, FINE, "mbusGetTimeString", "Dekodiertes Zeit-/Datumsformat (32 Bit): %s\n",
                   text->c_str());
        return 2;
    case 0x06:
        mbusAppendFormat(text, "%02d.%02d.%02d %02d:%02d:%02d", d[3] & 0x1F, d[4] & 0x0F,
                         twoDigitYear(d[3], d[4]), d[2] & 0x1F, d[1] & 0x3F, d[0] & 0x3F);
        DECODE_LOG(ctrl, FINE, "mbusGetTimeString", "Dekodiertes Zeit-/Datumsformat (48 Bit): %s\n",
                   text->c_str());
        return 2;
    default:
        text->assign("unknown format");
        return 0;
    }
}

/* ---- Logging of records ----------------------------------------------------------------------- */

void logRecordPart(TCPIoCtrl *ctrl, const char *label, const uint8_t *bytes, int count)
{
    std::string line(label);
    mbusAppendHexBytes(&line, bytes, count);
    mbusServerLogD(LogDomain::DECODE, FINE, "%s->%s(%d): %s\n", logThreadName(ctrl), "showDataBlock",
                   logClientIndex(ctrl), line.c_str());
}

} // namespace

/* ---- Decoder ---------------------------------------------------------------------------------- */

bool mbusTelegramAnalyze(TCPIoCtrl *ctrl, MbusRecordInfo *records, int *recordCount)
{
    *recordCount = 0;
    const MbusTelegram &telegram = ctrl->telegram;
    if (telegram.len_rx > MBUS_TELEGRAM_BUFFER_SIZE)
        MBUS_LOG_BLOCK(ctrl, LogDomain::DECODE, WARNING,
                       "Übergebene Puffer-Länge %d überschreitet maximale reguläre Telegrammlänge - passe "
                       "Größe des lokalen Puffers an.\n",
                       telegram.len_rx);
    /* The record area ends at the checksum of the frame as L gives it, inside the stored bytes. */
    int length = mbusStoredBytes(telegram);
    if (length > MBUS_POS_L && telegram.rx[MBUS_POS_L] + 6 < length)
        length = telegram.rx[MBUS_POS_L] + 6;
    if (length < MBUS_MIN_TELEGRAM_LENGTH) {
        MBUS_LOG_BLOCK(ctrl, LogDomain::DECODE, WARNING,
                       "Übergebene Puffer-Länge %d unterschreitet minimale reguläre Telegrammlänge - "
                       "ignoriere.\n",
                       length);
        return false;
    }
    const RecordWalk walk{ctrl, telegram.rx, length - 2};
    bool followUp = false;
    int position = MBUS_FIRST_RECORD_POSITION;
    while (position < walk.end) {
        if (*recordCount == MBUS_MAX_RECORDS) {
            logOverflow(walk, walk.t[position], position);
            ctrl->ret = RET_ERROR_POINTER_EXCEEDS_MEM;
            return false;
        }
        MbusRecordInfo &record = records[*recordCount];
        if (!readRecord(walk, *recordCount, position, &record)) {
            ctrl->ret = RET_ERROR_POINTER_EXCEEDS_MEM;
            return false;
        }
        ++*recordCount;
        if (walk.t[position] == 0x1F) {
            MBUS_LOG_BLOCK(ctrl, LogDomain::DECODE, INFO,
                           "Für dieses Telegramm gibt es ein Folgetelegramm!\n");
            followUp = true;
        }
        position = record.dataPos + record.dataLen;
    }
    return followUp;
}

void mbusDataHeaderAnalyze(TCPIoCtrl *ctrl, std::string *secondary, std::string *access, std::string *status)
{
    MBUS_LOG_BLOCK(ctrl, LogDomain::DECODE, INFO, "untersuche Daten-Header...\n");
    const MbusTelegram &telegram = ctrl->telegram;
    if (mbusStoredBytes(telegram) < MBUS_HEADER_BYTES) {
        MBUS_LOG_BLOCK(ctrl, LogDomain::DECODE, WARNING,
                       "Übergebene Puffer-Länge %d unterschreitet minimale reguläre Telegrammlänge - "
                       "ignoriere.\n",
                       telegram.len_rx);
        return;
    }
    if (secondary)
        mbusGetIdFromBinary(telegram.rx + MBUS_POS_ADDRESS, secondary);
    if (access) {
        access->clear();
        mbusAppendFormat(access, "%d", telegram.rx[MBUS_POS_ACCESS]);
    }
    if (!status)
        return;
    static const char *const kApplication[] = {"no error  ", "application busy  ", "any application error  ",
                                               ""};
    const uint8_t bits = telegram.rx[MBUS_POS_STATUS];
    status->assign(kApplication[bits & 3]);
    if (bits & 0x04)
        *status += "power low  ";
    if (bits & 0x08)
        *status += "permanent error  ";
    if (bits & 0x10)
        *status += "temporary error  ";
}

int mbusDataBlockAnalyze(TCPIoCtrl *ctrl, int index, const MbusRecordInfo *records, std::string *type,
                         std::string *unit, std::string *value, std::string *extended, double *factor,
                         std::string *timestamp)
{
    MBUS_LOG_BLOCK(ctrl, LogDomain::DECODE, INFO, "untersuche Datenblock...\n");
    const uint8_t *t = ctrl->telegram.rx;
    const MbusRecordInfo &r = records[index];
    std::string valueText;
    const int result = mbusGetValue(ctrl, index, records, t, &valueText, timestamp);
    std::string typeText;
    std::string unitText("-");
    std::string extendedText("-");
    int answer = result;
    if (result == 0) {
        typeText = "telegram end";
    } else if (mbusGetType(index, records, t, &typeText) == 0) {
        valueText.clear();
        mbusAppendHexBytes(&valueText, t + r.dataPos, r.dataLen);
        std::string code;
        if (r.vifLen > 1)
            mbusAppendHexBytes(&code, t + r.vifPos + 1, r.vifLen - 1);
        extendedText.clear();
        mbusAppendFormat(&extendedText, "manufacturer specific code = \"%s\"", code.c_str());
        answer = 0;
    } else {
        mbusGetUnit(index, records, t, &unitText);
        mbusGetExtendedInfo(ctrl, index, records, t, &extendedText, &unitText, factor);
        showDataBlock(ctrl, index, records, t);
    }
    if (type)
        *type = typeText;
    if (unit)
        *unit = unitText;
    if (value)
        *value = valueText;
    if (extended)
        *extended = extendedText;
    return answer;
}

int mbusGetValue(TCPIoCtrl *ctrl, int index, const MbusRecordInfo *records, const uint8_t *telegram,
                 std::string *value, std::string *timestamp)
{
    const MbusRecordInfo &r = records[index];
    const uint8_t dif = telegram[r.difPos];
    const uint8_t *data = telegram + r.dataPos;
    std::string text;
    switch (dataField(dif)) {
    case 0x0F:
        value->assign("-");
        return 0;
    case 0x0D:
        if (variableValue(ctrl, data, r.dataLen, &text)) {
            *value = text;
            return 1;
        }
        break;
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0E:
        bcdValue(ctrl, data, r.dataLen, &text);
        break;
    default:
        integerValue(ctrl, dif, data, r.dataLen, &text);
        break;
    }
    MBUS_LOG_BLOCK(ctrl, LogDomain::DECODE, FINE, "pVal = \"%s\"\n", text.c_str());

    std::string dateText;
    bool isDate = false;
    int result = timeText(ctrl, r, telegram, &dateText, &isDate);
    if (isDate)
        text = dateText;
    if (text.empty())
        text = "0";
    if (!isDate)
        stripLeadingZeros(&text);
    if (result != 2)
        result = 1;
    else if (timestamp && mbusGetTimestampString(ctrl, index, records, telegram, timestamp) == 0)
        result = 1;
    *value = text;
    return result;
}

int mbusGetTimeString(TCPIoCtrl *ctrl, int index, const MbusRecordInfo *records, const uint8_t *telegram,
                      std::string *text)
{
    bool isDate = false;
    return timeText(ctrl, records[index], telegram, text, &isDate);
}

int mbusGetTimestampString(TCPIoCtrl *ctrl, int index, const MbusRecordInfo *records, const uint8_t *telegram,
                           std::string *text)
{
    const MbusRecordInfo &r = records[index];
    if (dateKind(r, telegram, true) == NO_DATE)
        return 0;
    const uint8_t *d = telegram + r.dataPos;
    text->clear();
    switch (dateField(r, telegram)) {
    case 0x04: {
        /* Type F: the hundred-year bits extend the two-digit year; without them a year below 81 is
         * 20yy, as EN 13757-3 reads it. */
        const int hundreds = (d[1] >> 5) & 3;
        const int yy = twoDigitYear(d[2], d[3]);
        const int year = hundreds == 0 && yy < 81 ? 2000 + yy : 1900 + 100 * hundreds + yy;
        const char flag = (d[0] & 0x80) ? 'U' : (d[1] & 0x80) ? 'S' : 'W';
        mbusAppendFormat(text, "%04d-%02d-%02d %02d:%02d:00 %c", year, d[3] & 0x0F, d[2] & 0x1F, d[1] & 0x1F,
                         d[0] & 0x3F, flag);
        MBUS_LOG_BLOCK(ctrl, LogDomain::DECODE, FINE, "Dekodiertes Zeit-/Datumsformat (32 Bit): %s\n",
                       text->c_str());
        return 1;
    }
    case 0x06: {
        const char flag = (d[1] & 0x80) ? 'U' : (d[0] & 0x40) ? 'S' : 'W';
        mbusAppendFormat(text, "%04d-%02d-%02d %02d:%02d:%02d %c", 2000 + twoDigitYear(d[3], d[4]),
                         d[4] & 0x0F, d[3] & 0x1F, d[2] & 0x1F, d[1] & 0x3F, d[0] & 0x3F, flag);
        MBUS_LOG_BLOCK(ctrl, LogDomain::DECODE, FINE, "Dekodiertes Zeit-/Datumsformat (48 Bit): %s\n",
                       text->c_str());
        return 1;
    }
    default:
        text->assign("unknown format");
        return 0;
    }
}

void longValueToString(TCPIoCtrl *ctrl, const uint8_t *bytes, int count, std::string *text)
{
    text->clear();
    if (count != 6 && count != 8)
        return;
    uint64_t raw = littleEndian(bytes, count);
    MBUS_LOG_BLOCK(ctrl, LogDomain::DECODE, FINE,
                   "v_0 = %d  v_1 = %d   v_2 = %d   v_3 = %d   v_4 = %d   v_5 = %d\n", bytes[0], bytes[1],
                   bytes[2], bytes[3], bytes[4], bytes[5]);
    MBUS_LOG_BLOCK(ctrl, LogDomain::DECODE, FINE, "oberes int = %X   unteres int = %X\n",
                   static_cast<unsigned>(raw >> 32), static_cast<unsigned>(raw & 0xFFFFFFFFu));
    if (count == 6 && (raw & 0x800000000000ULL))
        raw |= 0xFFFF000000000000ULL;
    const bool negative = (raw >> 63) != 0;
    const uint64_t magnitude = negative ? ~raw + 1 : raw;
    if (magnitude != 0)
        mbusAppendFormat(text, "%s%llu", negative ? "-" : "", static_cast<unsigned long long>(magnitude));
    MBUS_LOG_BLOCK(ctrl, LogDomain::DECODE, FINE, "\"%s\"\n", text->c_str());
}

void mbusGetIdFromTelegram(TCPIoCtrl *ctrl, std::string *secondary, std::string *primary)
{
    const MbusTelegram &telegram = ctrl->telegram;
    if (mbusStoredBytes(telegram) < MBUS_ADDRESS_BYTES)
        return;
    mbusGetIdFromBinary(telegram.rx + MBUS_POS_ADDRESS, secondary);
    primary->clear();
    mbusAppendFormat(primary, "%d", telegram.rx[MBUS_POS_A]);
    MBUS_LOG_BLOCK(ctrl, LogDomain::DECODE, INFO, "pText = \"%s\".\n", secondary->c_str());
    MBUS_LOG_BLOCK(ctrl, LogDomain::DECODE, INFO, "pPrim = \"%s\".\n", primary->c_str());
}

void showDataBlock(TCPIoCtrl *ctrl, int index, const MbusRecordInfo *records, const uint8_t *telegram)
{
    if (!isLogEnabled(LogDomain::DECODE, FINE))
        return;
    const MbusRecordInfo &r = records[index];
    MBUS_LOG_BLOCK(ctrl, LogDomain::DECODE, FINE, "Betrete %s: dsNum = %d\n", __func__, 1);
    MBUS_LOG_BLOCK(ctrl, LogDomain::DECODE, FINE, "Datenrecord %d:\n", index + 1);
    logRecordPart(ctrl, "DIF/E = ", telegram + r.difPos, r.difLen);
    logRecordPart(ctrl, "VIF/E = ", telegram + r.vifPos, r.vifLen);
    logRecordPart(ctrl, "DATA = ", telegram + r.dataPos, r.dataLen);
}

bool mbusGetStructHeader(const MbusTelegram *telegram, std::string *primary, std::string *secondary,
                         std::string *access, std::string *status)
{
    if (mbusStoredBytes(*telegram) < MBUS_HEADER_BYTES)
        return false;
    const uint8_t *t = telegram->rx;
    primary->clear();
    mbusAppendFormat(primary, "%02x", t[MBUS_POS_A]);
    secondary->clear();
    mbusAppendHexBytes(secondary, t + MBUS_POS_ADDRESS, 8);
    access->clear();
    mbusAppendFormat(access, "%02x", t[MBUS_POS_ACCESS]);
    status->clear();
    mbusAppendFormat(status, "%02x", t[MBUS_POS_STATUS]);
    return true;
}

void mbusGetStructRecord(int index, const MbusRecordInfo *records, const uint8_t *telegram, std::string *dif,
                         std::string *vif, std::string *data)
{
    const MbusRecordInfo &r = records[index];
    dif->clear();
    mbusAppendHexBytes(dif, telegram + r.difPos, r.difLen);
    vif->clear();
    mbusAppendHexBytes(vif, telegram + r.vifPos, r.vifLen);
    data->clear();
    mbusAppendHexBytes(data, telegram + r.dataPos, r.dataLen);
}

void mbus_decode_setDebug(bool flag)
{
    sDebug.store(flag);
    mbusServerLogD(LogDomain::DECODE, FINE, "%s: MBUS_DEBUG_DECODE = %s\n", __func__,
                   flag ? "true" : "false");
}

bool mbus_decode_getDebug(void)
{
    return sDebug.load();
}
