#ifndef MBUS_PARSER_H
#define MBUS_PARSER_H

/*
 * The field parsers and checkers of the client protocol; parseInteger and parseBool are shared with
 * the configuration reader and the M-Bus engine.
 *
 * A parser reads one field at a text position and returns the position behind what it accepted;
 * with a control block it stores its result there and sets the block's ret on a fault (logged at
 * level ERROR). A parser that finds ret already set still recognises its word but skips the checks
 * of what follows. Without a block it logs under "<genericThread>" with client index 1. The
 * checkers return 0 or a result code and leave ret alone.
 *
 * No parser allocates: the lists are scanned in place.
 */

#include "mbus_common.h"

#include <cstdint>

/*
 * Reads an integer after leading blanks (" " only) in the given base; base 0 chooses it from the
 * text: "0x"/"0X" 16, "0b"/"0B" 2, "0" and a digit 8, else 10. An optional sign follows. The value
 * saturates at the 32-bit limits and is stored in the block's parsedInteger and in *value.
 * Returns the position behind the last digit; when no digit of the base follows, nothing is stored
 * and the position behind the sign is returned; a base above 36 returns the text unchanged.
 */
const char *parseInteger(TCPIoCtrl *block, int32_t *value, const char *text, int base);

/* 1 when parseInteger would read a value from the text in that base, else 0. */
int hasIntegerLiteral(const char *text, int base);

/*
 * Reads a boolean after leading blanks: "TRUE" 1, "FALSE" 0 (any case; a longer word counts by
 * its beginning), a number with optional sign (0 false, else true). The value goes to the block's
 * parsedBool and to *value. Anything else logs "Unbekannter Bool-Wert", sets the block's ret to
 * RET_ERROR_INV_ARG and returns the text unchanged, storing nothing.
 */
const char *parseBool(TCPIoCtrl *block, int32_t *value, const char *text);

/*
 * "TRANSMIT" or "RECEIVE" (any case) into testCommand; returns the position behind the word (a
 * following "®" is not consumed). More text behind the word must begin with "®". Another word, or
 * another character behind it: RET_ERROR_INV_TEST_COMMAND, the text is returned unchanged.
 */
const char *parseBusTestFunction(TCPIoCtrl *block, const char *text);

/*
 * "RAWDATA", "SINGLECHAR", "SHORT", "CONTROL", "LONG" or "MODBUS" (any case, tried in this order)
 * into telegramType; returns the position behind the word and its "®". Another word, or a word
 * followed by something other than "®": type None and RET_ERROR_INV_TELEGRAM; nothing behind the
 * word: RET_ERROR_MISSING_DELIMITER. On a fault the text is returned unchanged.
 */
const char *parseTelegramType(TCPIoCtrl *block, const char *text);

/*
 * "MBUS", "MODBUS" or "S0BUS" (any case) into targetBus; returns the position behind the word and
 * its "®", or behind the word when it is the last parameter. An empty field:
 * RET_ERROR_MISSING_TARGETBUS; another word, surplus text behind the last parameter or a word not
 * followed by "®": RET_ERROR_INV_TARGETBUS; nothing behind a word that is not the last parameter:
 * RET_ERROR_MISSING_DELIMITER. On a fault the bus is None and the text is returned unchanged.
 */
const char *parseTargetBus(TCPIoCtrl *block, const char *text, int isLastParameter);

/*
 * The template name up to the next "®" or the end into templateName; returns the position behind
 * the name and its "®". A name of more than 255 characters is cut and refused; an empty name, or
 * one that is not a plain file name (holds "/" or "..", or begins with "."), is refused with the
 * text returned unchanged. The fault is RET_ERROR_INV_TEMPLATENAME.
 */
const char *parseTemplateName(TCPIoCtrl *block, const char *text);

/*
 * The byte list of the rest of the text (tokens split at ",", ";" and " ", each read with base 0)
 * into byteList/byteCount; returns the end of the text. The count allowed depends on the block's
 * telegramType: single character and short frame 1, control frame 2, long frame 14 to 253, any
 * other type 1 to 262. A token without a value or with a negative one ends the scan; tokens beyond
 * the maximum are dropped with a warning. A value above 255, no value at all or too few values:
 * RET_ERROR_INV_BYTE_LIST.
 */
const char *parseByteList(TCPIoCtrl *block, const char *text);

/*
 * The log-domain names up to the next "®" (split at ",", ";", "|" and " ", any case) ORed into
 * domainFlags; returns the end of the list. An unknown name logs the allowed names, sets
 * RET_ERROR_INV_DOMFLAG_LIST and returns the text unchanged (the bits found before stay).
 */
const char *parseDomainFlagList(TCPIoCtrl *block, const char *text);

/*
 * The register list of the rest of the text (tokens split at ",", ";" and " ", each read with base
 * 0, at most 1024) into registerList/registerCount; a token without a value leaves -1 in its
 * place. No token at all: RET_ERROR_INV_REG_LIST. Returns the end of the text.
 */
const char *parseRegisterList(TCPIoCtrl *block, const char *text);

/* 0 when the block's baudrate (without a block: the given one) is one of 300, 600, 1200, 2400,
 * 4800, 9600, 19200 and 38400, else RET_ERROR_INV_BAUDRATE. */
int verifyBaudrate(TCPIoCtrl *block, int32_t baudrate);

/*
 * 0 when the block's primAdr on its targetBus (without a block: the given address and bus) is a
 * valid primary address: M-Bus 0 to 250 (from mbus_server_primary_address_start when fromStart is
 * 1), Modbus 0 to 247. RET_ERROR_INV_PRIMADDR outside the range, RET_ERROR_INV_TARGETBUS on
 * another bus.
 */
int verifyPrimaryAddress(TCPIoCtrl *block, int32_t address, int32_t busType, int fromStart);

/* 0 when the block's secAdr has the form of eight digits, "-", three manufacturer characters,
 * "-", version (0 to 255), "-", medium (0 to 255); else RET_ERROR_INV_SECADDR. */
int verifySecondaryAddress(TCPIoCtrl *block);

/* 1 for "0" to "9", "A" to "F" and "a" to "f", else 0. */
int isHexDigit(char c);

#endif // MBUS_PARSER_H
