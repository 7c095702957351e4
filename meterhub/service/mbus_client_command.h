#ifndef MBUS_CLIENT_COMMAND_H
#define MBUS_CLIENT_COMMAND_H

/*
 * Execution of the client commands as a small state machine on the control block: each call of
 * processClientCommand() performs one step for the block's threadState and moves on. A command
 * runs from its RECEIVED state (set by handleClientCommand) through its forward, wait and
 * REPLY_TO_CLIENT states back to CTH_ST_WAIT_CLIENT_MESSAGE. A forward step hands a job to the
 * M-Bus engine (getMbusParameter) or a request to the Modbus gateway client; a reply step turns
 * the results into answer arguments and sends the command's answers.
 *
 * A step works only while ret is 0; a failure anywhere ends the command with its NACK row and the
 * reasons collected so far. On every NACK the block's datapoint tables are released. A step runs
 * in the thread that works on the block (client thread or background thread) and may block for as
 * long as its job or gateway exchange takes.
 */

#include "mbus_common.h"

/* Performs the step of the block's current state and returns. */
void processClientCommand(TCPIoCtrl *block);

/*
 * Moves the block on: with ret 0 to newState (abortRequested is cleared when that is
 * CTH_ST_WAIT_CLIENT_MESSAGE); otherwise sends the command's NACK, releases the answer arguments
 * and the datapoint tables and returns to CTH_ST_WAIT_CLIENT_MESSAGE, whatever was asked for.
 */
void advanceClientCommandState(TCPIoCtrl *block, int newState);

/*
 * Clears and fills the block's job record (bus path cut to 255 characters, the low byte of the
 * primary address, secondary address and job word cut to 32 characters), runs getMbusParameter()
 * and returns the job's error. A non-zero error adds its "<REASON>" answer argument; the caller
 * stores the error in ret.
 */
int sendMBUSTelegram(TCPIoCtrl *block, const char *busPath, int id, int baudrate, int primAdr,
                     const char *secAdr, const char *command, int param);

/* As sendMBUSTelegram() with the parameter 0 (TEST_RECEIVE); stores the job's error in ret and
 * chooses the reason by it. */
int waitMBUSTelegram(TCPIoCtrl *block, const char *busPath, int id, int baudrate, int primAdr,
                     const char *secAdr, const char *command);

#endif // MBUS_CLIENT_COMMAND_H
