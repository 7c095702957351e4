#ifndef MBUS_ENCODE_H
#define MBUS_ENCODE_H

/*
 * The M-Bus telegram encoder: every telegram the master sends, built into the telegram record of
 * the caller's control block (tx, len_tx and the expected answerType), the checks of a received
 * acknowledgement and REQ_UD2 answer, secondary addresses in text and byte form, and the search
 * masks of the secondary-address search.
 *
 * Frames (hex): short frame 10 C A CS 16; long frame 68 L L 68 C A CI data CS 16, L counting C, A,
 * CI and the data; CS is the 8-bit sum from C up to the byte before it. C is 40 (SND_NKE), 5B or
 * 7B with the frame count bit (REQ_UD2), 53 or 73 with it (SND_UD). A is 0..250 a primary address,
 * FD (253) the selected meter, FF (255) all meters, which then answer nothing.
 *
 * Secondary address, text form IIIIIIII-MMM-V-M (identification digits, manufacturer letters,
 * version and medium in decimal); byte form in telegram order: identification as 4 BCD bytes, least
 * significant first, manufacturer code low byte first, version, medium. A search mask is in display
 * order instead: identification most significant first, manufacturer high byte first, version,
 * medium; FF ends the comparison of its group, a low nibble F compares the high nibble only.
 *
 * Builders return RET_OK, or an error after clearing tx (len_tx 0, answer none), so that a failed
 * build never sends the previous telegram again. Every builder logs in the ENCODE domain. The
 * caller holds the bus semaphore; the frame count bit the builders take is the caller's choice
 * (mbus_SND_NKE and mbus_select set the stored bit to 1).
 */

#include "mbus_common.h"

#include <cstddef>
#include <cstdint>

constexpr int MBUS_SECONDARY_ADDRESS_BYTES = 8;

/* The checksum of a whole frame (CS and 16 included in length): the 8-bit sum from C (position 1 of
 * a short frame, 4 of a long frame) up to position length - 3; 0 for any other first byte or when
 * the frame is too short. */
uint8_t mbus_checksum(const uint8_t *bytes, int length);

/* SND_NKE 10 40 A CS 16; answer none for 255, multi-acknowledgement for 253, else an
 * acknowledgement. Sets the stored frame count bit to 1. */
int mbus_SND_NKE(TCPIoCtrl *block, int primAdr);
/* REQ_UD2 10 5B A CS 16 (7B with fcb); a data answer. */
int mbus_REQ_UD2(TCPIoCtrl *block, int primAdr, int fcb);

/* The SND_UD builders: C is 53, or 73 with fcb; an acknowledgement is expected unless noted. */
/* 68 03 03 68 C A CI CS 16, CI B8..BF for 300..38400 Bd, BD for any other rate. */
int mbus_setBaudrate(TCPIoCtrl *block, int primAdr, int baudrate, int fcb);
/* To the selected meter (FD): 51 01 7A N. */
int mbus_setPrimAdr(TCPIoCtrl *block, int newPrimAdr, int fcb);
/* To the old address: 51 01 7A N. */
int mbus_setPrimAdrViaPrimaryAddressing(TCPIoCtrl *block, int oldPrimAdr, int newPrimAdr, int fcb);
/* Broadcast (FF) 51 01 7A 00; no answer. */
int mbus_resetAllPrimAdr(TCPIoCtrl *block, int fcb);
/* 51 44 ED 00 t0 t1 t2 t3 40 FD E1 0B; no answer to the broadcast address. */
int mbus_freeze(TCPIoCtrl *block, int primAdr, const uint8_t time[4], int fcb);
/* 51 41 FD v 07 */
int mbus_clearControl(TCPIoCtrl *block, int primAdr, int vife, int fcb);
/* 51 41 E7 FA 00 o */
int mbus_setTempOffs(TCPIoCtrl *block, int primAdr, int offset, int fcb);
/* 51 41 E7 FA 07 */
int mbus_resetTempOffs(TCPIoCtrl *block, int primAdr, int fcb);
/* 51 41 FC 03 70 79 54 00 s */
int mbus_setSensor(TCPIoCtrl *block, int primAdr, int sensor, int fcb);
/* 51 41 FD f 07 with f = E2 OR (n * 4), low byte */
int mbus_resetFlag(TCPIoCtrl *block, int primAdr, int flag, int fcb);
/* 50 r */
int mbus_applicationReset(TCPIoCtrl *block, int primAdr, int code, int fcb);
/* 51 0D FD 9A 00 E1 v */
int mbus_setControl(TCPIoCtrl *block, int primAdr, int value, int fcb);
/* 51 02 FD C7 00 v v */
int mbus_setControl_U(TCPIoCtrl *block, int primAdr, int value, int fcb);
/* 51 02 FD D7 00 v v */
int mbus_setControl_I(TCPIoCtrl *block, int primAdr, int value, int fcb);
/* 51 04 FF 49 v0 v1 v2 v3 (little-endian) */
int mbus_setDIZConfig(TCPIoCtrl *block, int primAdr, uint32_t value, int fcb);
/* 51 08 FF v */
int mbus_setDIZProfile(TCPIoCtrl *block, int primAdr, int value, int fcb);
/* 51 08 6D */
int mbus_getDIZClock(TCPIoCtrl *block, int primAdr, int fcb);
/* 51 06 6D d0..d5: the low six bytes of data, least significant first. With bit 0x80 of the lowest
 * byte set, the device clock instead: the call sleeps to the next whole second and sends it as
 * date and time type I, in UTC when bit 0x40 is set too, else in local time. */
int mbus_setDIZClock(TCPIoCtrl *block, int primAdr, uint64_t data, int fcb);
/* 51 0D 7C 06 00 6D 6F 73 AF 00 08 b0..b3 c0..c3 (little-endian) */
int mbus_setDIZTimeChange(TCPIoCtrl *block, int primAdr, uint32_t b, uint32_t c, int fcb);
/* To the selected meter: 51 07 79 s0..s7, the new secondary address. RET_ERROR_INV_SECADDR for an
 * invalid text. */
int mbus_setSecAdr(TCPIoCtrl *block, const char *secAdr, int fcb);
/* To the selected meter: 51 s0..s7 01 7A N. The address from the text, else from the mask (display
 * order, sent as its bytes 3 2 1 0 5 4 6 7); RET_ERROR_INV_SECADDR with neither or a bad text. */
int mbus_setPrimAdrEMU(TCPIoCtrl *block, const char *secAdr, const uint8_t *mask, int newPrimAdr, int fcb);
/* SELECT 68 0B 0B 68 C FD 52 s0..s7 CS 16, the address from the text or the mask as for
 * mbus_setPrimAdrEMU; a multi-acknowledgement is expected and the stored frame count bit becomes
 * 1. Returns 1 when it built the telegram, else 0 (tx cleared). */
int mbus_select(TCPIoCtrl *block, const char *secAdr, const uint8_t *mask, int fcb);

/* Completes a long telegram the caller placed in tx with its len_tx (from a file): ORs 0x20 into C
 * with fcb, writes A and the checksum. RET_ERROR_INV_TELEGRAM (tx cleared) unless it begins
 * 68 L L 68 and is L + 6 bytes long. */
int mbus_SND_UD(TCPIoCtrl *block, int primAdr, int vife, int fcb);

/* 1 for exactly one byte E5 received, 0 for nothing, -1 for anything else. */
int mbus_checkACK(const TCPIoCtrl *block);
/* 1 when rx holds a valid REQ_UD2 answer (C 08, or 18, 28, 38 with the ACD and DFC bits; A the
 * expected address unless that is above 250; 68 L L 68, CI 72, checksum, 16 at the end, L + 6
 * bytes), else 0 with every fault logged. */
int mbus_checkTelegramm_UD2(TCPIoCtrl *block, int expectedPrimAdr);
/* 1 when the address (byte form) matches the mask (display order). */
int mbus_IdMatches(const uint8_t *address, const uint8_t *mask);
/* The mask of a digit text: FF everywhere, then the leading decimal digits (at most 8) as BCD
 * nibbles, the last odd digit with F below it. */
void mbus_getAddressMaskFromString(uint8_t *mask, const char *text);
/* Text form to byte form: RET_OK, or RET_ERROR_INV_SECADDR (out untouched) for a text that is not
 * 8 digits, '-', 3 letters, '-', version 0..255, '-', medium 0..255. */
int secondaryAddressToBinary(const char *text, uint8_t *out);
/* The secondary address text and the primary address text of the answer in rx. */
void mbus_getIdFromTelegram(TCPIoCtrl *block, char *secText, size_t secSize, char *primText, size_t primSize);
/* The three letters of a manufacturer code, out of at least 4 characters. */
void mbus_getManufacturer(uint16_t code, char *out);
/* The A field (byte 5) of a telegram. */
int mbus_getPrimaryAddressFromTelegram(const uint8_t *telegram);
/* True when the manufacturer letters of the secondary address text are SON or END. */
bool checkForSonOrEndDevice(const char *secText);

/* Sets the debug flag of the module (initially false) and logs its new value. */
void mbus_encode_setDebug(bool flag);
/* The debug flag of the module. */
bool mbus_encode_getDebug(void);

#endif // MBUS_ENCODE_H
