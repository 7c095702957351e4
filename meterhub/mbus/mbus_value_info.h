#ifndef MBUS_VALUE_INFO_H
#define MBUS_VALUE_INFO_H

/*
 * The value information tables of EN 13757-3 as the decoder applies them to a data record: type
 * names from the VIF (primary table, extension tables FB and FD, plain-text VIFs), unit texts with
 * their power-of-ten scale, US units, the texts of combinable and phase VIFEs, the correction
 * factor, and the extended-information text built from DIF, DIFEs and VIFEs. The texts are the
 * datapoint names and units that the web interface shows; they are kept exactly as they are,
 * misspellings included.
 *
 * Every table is looked up with the code's extension bit (bit 7) cleared. The operations are pure
 * apart from their log lines (domain DECODE).
 */

#include "mbus_decode.h"

#include <cstdint>
#include <string>

/* Type name of record index: 1, or 0 for a manufacturer-specific VIF (7F, FF). A plain-text VIF
 * (7C, FC) gives its text, cleaned of line ends and field separators. */
int mbusGetType(int index, const MbusRecordInfo *records, const uint8_t *telegram, std::string *type);
/* Unit text of record index (empty where the table gives none): 1, or 0 with an empty unit for a
 * special-function DIF (data field F). */
int mbusGetUnit(int index, const MbusRecordInfo *records, const uint8_t *telegram, std::string *unit);
/*
 * Extended information of record index: function, device, tariff and storage number from DIF and
 * DIFEs, then the texts of the VIFEs. A VIFE 3D replaces *unit with the US unit; a multiplicative
 * correction-factor VIFE of an ordinary VIF sets *factor (which may be null). 1, or 0 with the
 * text "manufacturer-specific" for a DIF 0F or 1F.
 */
int mbusGetExtendedInfo(TCPIoCtrl *ctrl, int index, const MbusRecordInfo *records, const uint8_t *telegram,
                        std::string *text, std::string *unit, double *factor);

/* Text of a combinable VIFE; for a multiplicative correction factor (70-77, 7D) also *factor
 * when factor is not null. */
void mbusCodeVIFE(uint8_t vife, std::string *text, double *factor);
/* Text of the phase code that follows a VIFE FC. */
void mbusGetPhaseText(uint8_t code, std::string *text);
/* US unit of a VIF (selected by the VIFE 3D); empty when the table has none. */
void mbusGetUsUnit(uint8_t vif, std::string *unit);

/* One column of the primary, FB and FD tables each; a code without a unit gives an empty text. */
void mbusGetTypePrimaryVif(uint8_t code, std::string *type);
void mbusGetTypeVifFB(uint8_t code, std::string *type);
void mbusGetTypeVifFD(uint8_t code, std::string *type);
void mbusGetUnitPrimaryVif(uint8_t code, std::string *unit);
void mbusGetUnitVifFB(uint8_t code, std::string *unit);
void mbusGetUnitVifFD(uint8_t code, std::string *unit);

/* The unit word scaled by 10^e, e = (code AND mask) - baseExponent: "0.001 Wh", "Wh", "1000 Wh". */
void formatScaledUnit(int code, int mask, int baseExponent, const char *unitWord, std::string *text);

/* Time words of a two-bit code: nn "second", "minute", "hour", "day"; pp "hour", "day", "month",
 * "year". */
const char *mbusGetTimeUnitNN(int code);
const char *mbusGetTimeUnitPP(int code);

#endif // MBUS_VALUE_INFO_H
