#ifndef MBUS_DECODE_H
#define MBUS_DECODE_H

/*
 * The M-Bus telegram decoder (EN 13757-3 variable data structure): it splits the data records of
 * an RSP_UD answer in the block's receive buffer, reads the fixed data header and turns each
 * record into a datapoint (type name, value, unit, extended information, factor). The names and
 * units come from the value information tables (mbus_value_info.h).
 *
 * Calling order of the callers for each received answer: the answer check, mbusDataHeaderAnalyze,
 * mbusTelegramAnalyze, then mbusDataBlockAnalyze for each record with the factor set to 1
 * beforehand. A record named "telegram end" is never stored.
 *
 * Bounds: the record area ends at the checksum of the frame as its length field L gives it, never
 * behind the bytes received (and stored) in the receive buffer; every record lies inside it, so
 * the operations that read a record read only the record's own bytes. Texts are built in growing
 * strings. Meter texts (plain-text type names, text values) come out cleaned of line ends and of
 * the protocol's field separator.
 *
 * The decoder keeps no state apart from its debug flag; everything logs in domain DECODE.
 */

#include "mbus_common.h"

#include <cstdint>
#include <string>

/* At most this many records per telegram (the record count is one byte). */
constexpr int MBUS_MAX_RECORDS = 255;
/* The fixed data header of an RSP_UD answer ends before this position. */
constexpr int MBUS_FIRST_RECORD_POSITION = 19;
/* Shorter answers are ignored by the record analysis. */
constexpr int MBUS_MIN_TELEGRAM_LENGTH = 22;

/* Where one data record lies in the receive buffer: its DIF and DIFEs; its VIF with a plain
 * text and the VIFEs (empty for the special functions 0F, 1F and 2F); its data bytes, for
 * variable-length data the length byte LVAR included. */
struct MbusRecordInfo
{
    uint16_t difPos;
    uint16_t difLen;
    uint16_t vifPos;
    uint16_t vifLen;
    uint16_t dataPos;
    uint16_t dataLen;
};

/*
 * Splits the records of the block's received answer into records (room for MBUS_MAX_RECORDS) and
 * sets *recordCount on every path (0 for an answer shorter than MBUS_MIN_TELEGRAM_LENGTH). True
 * when the answer announces a follow-up telegram (a DIF 1F). A record that runs past the record
 * area is a telegram overflow: the block's ret becomes RET_ERROR_POINTER_EXCEEDS_MEM, the result
 * is false and the records before it stay in the table.
 */
bool mbusTelegramAnalyze(TCPIoCtrl *ctrl, MbusRecordInfo *records, int *recordCount);

/* The header texts of the received answer: secondary address "IIIIIIII-MMM-V-M", access number
 * "%d" and status text. Outputs may be null; all stay unchanged for an answer of fewer than 17
 * bytes. */
void mbusDataHeaderAnalyze(TCPIoCtrl *ctrl, std::string *secondary, std::string *access, std::string *status);

/*
 * One datapoint of record index (outputs may be null; factor is in/out, the caller sets it to 1).
 * Returns 0 when the record carries no value (type name "telegram end", unit and extended
 * information "-") or is manufacturer-specific (type name "manufacturer-specific", value the data
 * bytes in hex); otherwise the result of mbusGetValue(): 1, or 2 for a date with time.
 */
int mbusDataBlockAnalyze(TCPIoCtrl *ctrl, int index, const MbusRecordInfo *records, std::string *type,
                         std::string *unit, std::string *value, std::string *extended, double *factor,
                         std::string *timestamp);

/* The value text of record index: 0 for a special function (value "-"), 2 for a date with time, 1
 * otherwise. For a date with time and a timestamp output, also the timestamp text. */
int mbusGetValue(TCPIoCtrl *ctrl, int index, const MbusRecordInfo *records, const uint8_t *telegram,
                 std::string *value, std::string *timestamp);

/* The date or time text of record index: 0 when the record is no date or time (text unchanged) or
 * its data field has no date form (text "unknown format"), 1 for a date, a time or a hex date, 2
 * for a date with time. */
int mbusGetTimeString(TCPIoCtrl *ctrl, int index, const MbusRecordInfo *records, const uint8_t *telegram,
                      std::string *text);

/* The timestamp text "YYYY-MM-DD hh:mm:ss F" (F: U invalid, S summer time, W winter time) of a
 * 32- or 48-bit date with time: 1, or 0 when the record is none ("unknown format" for another data
 * field). */
int mbusGetTimestampString(TCPIoCtrl *ctrl, int index, const MbusRecordInfo *records, const uint8_t *telegram,
                           std::string *text);

/* Decimal text of a signed little-endian integer of count (6 or 8) bytes; empty for 0. */
void longValueToString(TCPIoCtrl *ctrl, const uint8_t *bytes, int count, std::string *text);

/* The secondary address text and the primary address text ("%d" of the A field) of the block's
 * received answer; both unchanged for an answer of fewer than 15 bytes. */
void mbusGetIdFromTelegram(TCPIoCtrl *ctrl, std::string *secondary, std::string *primary);

/* The three letters of a manufacturer code (low byte first) and a terminator. */
void mbusGetManufacturer(const uint8_t *code, char letters[4]);

/* Logs the bytes of record index at FINE. */
void showDataBlock(TCPIoCtrl *ctrl, int index, const MbusRecordInfo *records, const uint8_t *telegram);

/* The header of the received answer as hex texts: A field, the eight address bytes, access
 * number, status. False (outputs unchanged) for an answer of fewer than 17 bytes. */
bool mbusGetStructHeader(const MbusTelegram *telegram, std::string *primary, std::string *secondary,
                         std::string *access, std::string *status);

/* The DIF, VIF and data parts of record index as hex texts ("%02X " per byte). */
void mbusGetStructRecord(int index, const MbusRecordInfo *records, const uint8_t *telegram, std::string *dif,
                         std::string *vif, std::string *data);

/* Sets the debug flag of the module (initially false) and logs its new value. */
void mbus_decode_setDebug(bool flag);
/* The debug flag of the module. */
bool mbus_decode_getDebug(void);

/* ---- Helpers of the address texts and frames -------------------------------------------------- */

/* 1 when the block's received bytes are an RSP_UD long frame: 68 L L 68, C 08 (18, 28, 38 with
 * the ACD and DFC bits), CI 72, checksum, end byte 16 and L + 6 bytes; every fault found is logged. */
int mbusCheckTelegram_UD2(TCPIoCtrl *ctrl);
/* Byte sum of frame bytes 4 up to length - 3 (C field to the byte before the checksum). */
uint8_t mbusTelegramChecksum(const uint8_t *frame, int length);
/* True when the first received byte is the single character E5. */
bool isSingleCharAck(const MbusTelegram *telegram);
/* Data length of a DIF's data field (low nibble); -1 for variable length (D) and special
 * functions (F). */
int mbusGetDifDataLength(uint8_t dif);
/* "IIIIIIII-MMM-V-M" of an 8-byte secondary address in telegram order (identification least
 * significant byte first, manufacturer code low byte first, version, medium). */
void mbusGetIdFromBinary(const uint8_t *address, std::string *text);
/* True when text has the form of eight hex digits, "-", three manufacturer letters, "-", version
 * and "-", medium (decimal, at most 255 each). */
bool checkSecondaryAddressString(const char *text);
/* The 8-byte form (telegram order) of a secondary address text; false when the text does not
 * pass checkSecondaryAddressString(). */
bool mbusParseSecondaryAddress(const char *text, uint8_t *address);

#endif // MBUS_DECODE_H
