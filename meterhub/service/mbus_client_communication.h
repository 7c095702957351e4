#ifndef MBUS_CLIENT_COMMUNICATION_H
#define MBUS_CLIENT_COMMUNICATION_H

/*
 * The vocabulary of the client command protocol on port 15010: the command table (25 rows) and the
 * response table (39 answer templates) with their self-checks, the names of command ids, response
 * ids and the enumerations of the parsed command, the keyword lookup, ABORT and the hand-over of a
 * parsed command to its execution.
 *
 * Related modules: mbus_client_parse (a message into the control block), mbus_parser (the field
 * parsers), mbus_client_response (answer arguments, answer builder and senders),
 * mbus_client_command (the execution steps).
 *
 * The tables are constant and shared by all threads; every other operation works on one control
 * block and is called by the thread that works on it.
 */

#include "mbus_common.h"

extern const CommandInfo commandTable[MSG_ID_CMD_COUNT];
extern const CommandInfo responseTable[MSG_ID_RSP_COUNT];

/*
 * Checks the command table: duplicate ids (RET_ERROR_DUP_COMMAND_ID), keywords other than the
 * shared GETVALS keyword (RET_ERROR_DUP_COMMAND), short forms other than "GV®", and a short form
 * equal to another row's keyword (RET_ERROR_DUP_COMMAND_ST). Returns the codes found ORed
 * together, 0 when the table is sound; logs "in Ordnung" or "fehlerhaft".
 */
int checkCommandTable(void);
/* Checks the response table for duplicate ids: 0, or RET_ERROR_DUP_RESPONSE_ID. */
int checkResponseTable(void);

/* The names of command ids, response ids and of the enumerations of the parsed command; a value
 * outside the named ones gives the fallback of its set. */
const char *getCommandIdName(int id);
const char *getResponseIdName(int id);
const char *getBusTypeName(int value);
const char *getBusDataTypeName(int value);
const char *getBusTelegramTypeName(int value);
const char *getAddressModeName(int value);
const char *getBusAddressModeName(int value);
const char *getBusTestCommandName(int value);

/* The commandTable row that the block's message names (keyword or short form, any case, compared
 * over the keyword up to and including its first "®"), or row MSG_ID_CMD_NONE. Sets
 * shortFormUsed. */
const CommandInfo *parseCommandInfo(TCPIoCtrl *block);

/*
 * Marks the running command of the block (of its parent for a background copy) as aborted: sets
 * abortRequested, clears ret and the EXIT/RESTART requests and returns the block to
 * CTH_ST_WAIT_CLIENT_MESSAGE. Only warns when no command runs; a second ABORT changes nothing.
 * Result 0.
 */
int abortClientCommand(TCPIoCtrl *block, const CommandInfo *command);

/*
 * Hands a command that parsed without fault to its execution: sets the RECEIVED state of the
 * command (TEST by its function; GETVALS for both rows). EXIT, RESTART, ABORT, LOGLEVEL, LOGDOMAIN
 * and FILELOG took effect while parsing and are only logged; MEM sends the allocation listing.
 * Result 0.
 */
int handleClientCommand(TCPIoCtrl *block);

#endif // MBUS_CLIENT_COMMUNICATION_H
