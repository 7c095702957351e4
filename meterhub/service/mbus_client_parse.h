#ifndef MBUS_CLIENT_PARSE_H
#define MBUS_CLIENT_PARSE_H

/*
 * Parsing of one client message into the control block: the busy rule, then the command's fields
 * by the rules of its row. Fields are separated by "®"; the keyword with its "®" comes first.
 *
 * A fault sets ret to its result code and adds one "<REASON>" answer argument with the reason
 * word (some faults have none); a few faults first send a free-text answer of two lines that names
 * the allowed values. Reading stops at the first fault. The parse runs on the scratch copy of the
 * block that waitClientMessage() makes; LOGLEVEL, LOGDOMAIN and FILELOG change the process-wide
 * logging settings while they are parsed.
 */

#include "mbus_common.h"

/*
 * Parses the block's message (rcvMsgBuffer, receiveSize). Returns the result code that it also
 * leaves in ret: 0 when the command is accepted; RET_ERROR_COMMAND_BUSY when it is refused because
 * a command runs (only ABORT is accepted then) or, in the background copy, for TEST and SEARCH;
 * RET_ERROR_INV_TELEGRAM for a message that names no command; the fault's code otherwise.
 */
int parseClientMessage(TCPIoCtrl *block);

/*
 * Reads the address type "PA" or "SA" (SA only on the M-Bus; any case) at text and the address
 * field behind it. addressModePresence is AddressModeMandatory or AddressModeOptional;
 * addressModeDefault is the type that an optional, absent type leaves in addressMode. Behind the
 * type: on the Modbus an address that is not one plain number is an IP address text, copied to
 * routerPrefix (primAdr -1, the position of the following "®" is returned); on the M-Bus the part
 * before the field's last ":" is the router address, copied to routerPrefix (the position behind
 * that ":" is returned). Otherwise the position of the address is returned. Faults (reason added):
 * RET_ERROR_MISSING_ADDRESSTYPE, RET_ERROR_INV_ADDRESSTYPE, RET_ERROR_MISSING_DELIMITER, and
 * RET_ERROR_INV_IP_ADDRESS for an address text longer than 32 characters; the text is returned
 * unchanged then.
 */
const char *parseAdressMode(TCPIoCtrl *block, const char *text, int addressModePresence,
                            int addressModeDefault);

#endif // MBUS_CLIENT_PARSE_H
