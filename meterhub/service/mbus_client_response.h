#ifndef MBUS_CLIENT_RESPONSE_H
#define MBUS_CLIENT_RESPONSE_H

/*
 * Answers of meterhub to its client: the store of named answer arguments (ClientResponseArg) of a
 * control block, the answer builder that fills a response template with them, and the senders.
 *
 * Every answer line is one row of responseTable with its placeholders ("<REASON>", "<ADDR>", ...)
 * filled by the row's rule, followed by "\n"; it holds at most 20480 characters before the line
 * end. Values only ever fill placeholders of the template, never text that an earlier value
 * brought in. An answer that would grow beyond 20480 characters is not sent at all (the senders
 * return RET_ERROR_POINTER_EXCEEDS_MEM and the caller ends the command with its NACK).
 *
 * The store, the answer text and the value scratch text belong to one control block and are used
 * only by the thread that works on it; nothing here takes a lock except the socket write.
 */

#include "mbus_common.h"

/*
 * Appends a named answer argument; the store grows as needed. value points to: the text
 * (BusDataTypeString), an int64_t (BusDataTypeInteger), a uint64_t (BusDataTypeUnsignedInteger), a
 * double (BusDataTypeFloat) or an int32_t 0/1 (BusDataTypeBoolean). Returns 0,
 * RET_ERROR_INV_ARG_TYPE for another type or RET_ERROR_INSUFFICIENT_MEM when the value cannot be
 * copied. When only the name cannot be copied, the argument is left out and the result is 0.
 */
int addClientResponseArg(TCPIoCtrl *block, const char *name, const void *value, BusDataType type);
/*
 * Appends a text argument that a meter supplied (type name, value, unit, secondary address,
 * received bytes): every line end ("\r", "\n") and every separator "®" in the stored copy becomes
 * one blank, so the text can neither split the answer line nor shift its fields. Results as
 * addClientResponseArg().
 */
int addClientResponseMeterText(TCPIoCtrl *block, const char *name, const char *text);
/* The cleaning of addClientResponseMeterText() on a text in place; returns text. */
char *cleanMeterText(char *text);

/* Releases every answer argument and the store. */
void deleteResponseArgs(TCPIoCtrl *block);

/* The value text of an argument: the text, "%lld"/"%llu" of integers, "%f" of doubles, "0"/"1";
 * numbers are written into the block's scratch text, valid until the next call. */
const char *formatClientResponseArg(TCPIoCtrl *block, const ClientResponseArg *argument);

/*
 * Builds the answer for the mode (ResponseMode) into the block's sendBuffer, line end included,
 * and returns it; null when it would exceed 20480 characters or no work memory is left (logged).
 * The row is the active command's row for the mode (its NACK row while ret is not 0; row 3 for
 * free text; row 1 without a command); an id outside 0..37 gives "NACK". An argument that finds
 * no placeholder sets ret to RET_ERROR_INV_ARG and is skipped; a value answer on a bus other than
 * M-Bus and Modbus sets RET_ERROR_INV_TARGETBUS.
 */
const char *buildClientResponseMessage(TCPIoCtrl *block, int mode);

/*
 * The senders: each builds its answer and writes it whole to the client socket. They return 0,
 * RET_ERROR_SEND_MESSAGE when the write fails, or RET_ERROR_POINTER_EXCEEDS_MEM /
 * RET_ERROR_INSUFFICIENT_MEM when the answer could not be built (nothing is sent then).
 *   ACK: nothing (a warning) for a command without ACK row; the NACK row while ret is not 0.
 *   NACK: the command's NACK row with the reasons (row 1 without a command); the command is
 *         released, and ret is cleared after a successful write. Sent without reasons when they
 *         would make it too long.
 *   BUSY: "TESTALIVE®BUSY" for TESTALIVE, else "BUSY"; the command is released.
 *   Progress, Regular, Final: nothing (a warning) when the command has no such row.
 *   FreeText: row 3 with the "<TEXT>" arguments.
 */
int sendClientACKResponse(TCPIoCtrl *block);
int sendClientNACKResponse(TCPIoCtrl *block);
int sendClientBUSYResponse(TCPIoCtrl *block);
int sendClientProgressResponse(TCPIoCtrl *block);
int sendClientRegularResponse(TCPIoCtrl *block);
int sendClientFinalResponse(TCPIoCtrl *block);
int sendClientFreeTextResponse(TCPIoCtrl *block);

#endif // MBUS_CLIENT_RESPONSE_H
