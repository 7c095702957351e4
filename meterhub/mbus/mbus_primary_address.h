#ifndef MBUS_PRIMARY_ADDRESS_H
#define MBUS_PRIMARY_ADDRESS_H

/*
 * Primary-address management: before a job talks to a meter it settles whether the meter is
 * addressed by its primary address (in the search range, unique and known in the permanent list)
 * or selected by its secondary address and talked to at 253; a meter whose primary address is
 * missing, irregular or shared is given a free one over the bus, which is read back and recorded.
 *
 * The operations run inside a job (or a search step) while it holds the bus semaphore, on the block
 * of the job's thread. They change the job record (primAdr, secAdr, param), the block's
 * addressModePrimary and primAdrKnown, the command's primary address, the address lists and the
 * frame count bit. "In range" means mbusServerPrimaryAddressSearchStart..Reset.
 */

#include "mbus_common.h"

/*
 * The primary address to talk to the meter of the job's secondary address: its listed address
 * (primary-address commands), 253 when it stays selected (secondary-address commands), or the one it
 * reports to a REQ_UD2 after a selection, which is entered into the permanent list. *primAdr is in
 * and out. 0; -1 without a usable address or with an invalid read answer; RET_ERROR_NO_ANSWER when
 * no meter answers the selection; RET_ERROR_COLLISION for a garbled answer to it;
 * RET_ERROR_INSUFFICIENT_MEM without a message buffer.
 */
int getPrimaryAddress(TCPIoCtrl *block, int *primAdr);

/*
 * Settles addressModePrimary, primAdrKnown and the job's primAdr for the job's meter, asking the bus
 * (getPrimaryAddress) only when busLookup allows. 0; -1; RET_ERROR_NO_ANSWER; RET_ERROR_COLLISION;
 * RET_ERROR_INV_PRIMADDR when the address found is outside the range or shared in the list.
 */
int checkAndUpdatePrimaryAddress(TCPIoCtrl *block, bool busLookup);

/*
 * Gives the meter of the command's secondary address a free primary address by selection and reads
 * it back; on success the command's primary address is the new one and the meter is entered anew
 * into both lists. 0; -1 (no free address); RET_ERROR_NO_ANSWER (not acknowledged);
 * RET_ERROR_NO_ACK_ON_REQ (no valid read-back, or another address read back); RET_ERROR_INV_PRIMADDR
 * and RET_ERROR_DUP_PRIMADDR (another address read back, the target outside the range resp. held
 * in the list).
 */
int autoSetNewPrimaryAddress(TCPIoCtrl *block);
/* The same, talking to the meter at the command's primary address instead of selecting it. */
int autoSetNewPrimaryAddressViaPrimaryAddressing(TCPIoCtrl *block);

/*
 * Learns the secondary address of the meter at the job's primary address from its answers and
 * enters it into the permanent list when neither address is listed. The telegram record is as
 * before when it returns. 0; RET_ERROR_INV_PRIMADDR for an address outside the range;
 * RET_ERROR_NO_ANSWER; RET_ERROR_COLLISION for a garbled answer to SND_NKE;
 * RET_ERROR_INV_TELEGRAM for an invalid answer.
 */
int updateSecondaryAddressFromMBus(TCPIoCtrl *block);

#endif // MBUS_PRIMARY_ADDRESS_H
