#ifndef MBUS_CLIENT_COMMUNICATION_H
#define MBUS_CLIENT_COMMUNICATION_H

/*
 * The client command protocol on port 15010: the command and response tables, the parsing of one
 * client message into the control block, the command steps and the answers.
 *
 * This build carries the protocol frame: the tables, the keyword lookup with the busy rule, the
 * commands EXIT, RESTART and ABORT, the answer-argument store and the ACK, NACK, BUSY and
 * free-text answers. Every other command is answered "NACK" like a message that names no command.
 *
 * Every operation works on one control block and is called by the thread that works on it.
 */

#include "mbus_common.h"

extern const CommandInfo commandTable[MSG_ID_CMD_COUNT];
extern const CommandInfo responseTable[MSG_ID_RSP_COUNT];

/* Checks the command table for duplicate ids, keywords and short forms; 0 when it is sound. */
int checkCommandTable(void);
/* Checks the response table for duplicate ids; 0 when it is sound. */
int checkResponseTable(void);

/* The commandTable row that the block's message names (keyword or short form, any case), or row
 * MSG_ID_CMD_NONE. */
const CommandInfo *parseCommandInfo(TCPIoCtrl *block);

/*
 * Parses the block's message (rcvMsgBuffer, receiveSize) into the block. Returns the result code
 * that it also leaves in ret: 0 when accepted, RET_ERROR_COMMAND_BUSY when refused because a
 * command runs (only ABORT is accepted then; a background copy refuses TEST and SEARCH), another
 * code for a message that cannot be run.
 */
int parseClientMessage(TCPIoCtrl *block);

/* Moves the client thread into the state in which the parsed command runs; result 0. */
int handleClientCommand(TCPIoCtrl *block);

/* Performs one step of the block's current state. */
void processClientCommand(TCPIoCtrl *block);

/* Marks the running command (row) of the block, or of its parent for a background copy, as
 * aborted; result 0. */
int abortClientCommand(TCPIoCtrl *block, const CommandInfo *command);

/*
 * Appends a named answer argument. value points to: the text (BusDataTypeString), an int64_t
 * (BusDataTypeInteger), a uint64_t (BusDataTypeUnsignedInteger), a double (BusDataTypeFloat) or an
 * int32_t 0/1 (BusDataTypeBoolean). Returns 0, RET_ERROR_INV_ARG_TYPE for another type or
 * RET_ERROR_INSUFFICIENT_MEM when the value cannot be copied.
 */
int addClientResponseArg(TCPIoCtrl *block, const char *name, const void *value, BusDataType type);
/* Releases every answer argument and the store. */
void deleteResponseArgs(TCPIoCtrl *block);

/* The answers; each returns 0 or RET_ERROR_SEND_MESSAGE when the socket write fails. */
int sendClientACKResponse(TCPIoCtrl *block);
int sendClientNACKResponse(TCPIoCtrl *block);
int sendClientBUSYResponse(TCPIoCtrl *block);
int sendClientFreeTextResponse(TCPIoCtrl *block);

#endif // MBUS_CLIENT_COMMUNICATION_H
