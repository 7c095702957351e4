/*
 * The jobs of the executor that address one meter and change or test it: selection checks, the
 * primary and secondary address, the live checks (HALLO), the baud rate and the freeze. Each runs
 * inside the frame of getMbusParameter() (mbus_executor.cpp), which holds the bus semaphore and
 * decides the result from an acknowledgement the last telegram expected, unless a job resets the
 * answer type to keep its own result.
 */

#include "mbus_jobs_p.h"

#include "mbus_config.h"
#include "mbus_control.h"
#include "mbus_encode.h"
#include "mbus_helpers.h"
#include "mbus_log.h"
#include "mbus_primary_address.h"

#include <cstdio>
#include <cstring>

namespace {

/* The pause after a meter acknowledged its new baud rate, before it is talked to at that rate. */
constexpr uint64_t kBaudratePauseUs = 1000000;

// Turns a 0/1 flag into text for the log lines.
const char *boolText(int32_t flag)
{
    return flag ? "true" : "false";
}

/* A job that ends on its own result, whatever its last telegram expected. */
void keepResult(TCPIoCtrl *block, int result)
{
    // With the answer type cleared, the surrounding frame no longer replaces error with the result
    // of the last telegram's acknowledgement.
    block->mbusParameter.error = result;
    block->telegram.answerType = MBusAnswerNone;
}

// Every answer format takes the word, then the secondary address. number fills a third %d only in
// the formats that have one and is ignored by the others.
void setAnswer(TCPIoCtrl *block, const char *format, const char *word, const char *secAdr, int number = 0)
{
    snprintf(block->mbusParameter.answer, sizeof block->mbusParameter.answer, format, word, secAdr, number);
}

/* SND_NKE to the meter's listed primary address (broadcast when it is not listed), then the
 * selection by the job's secondary address with the partial-wildcard retry. */
int selectListedMeter(TCPIoCtrl *block)
{
    const MbusParameter &job = block->mbusParameter;
    // A negative result means the meter has no entry in the permanent list, so the SND_NKE goes to
    // the broadcast address.
    const int listed = getPrimaryAdrFromList(block, MBUS_LIST_PERMANENT, job.secAdr);
    sendSndNke(block, listed >= 0 ? listed : MBUS_PRIMARY_ADDRESS_BROADCAST);
    // Only the selection's result is returned; the acknowledgement of the SND_NKE is not checked.
    return selectWithPartialWildcard(block, job.secAdr, "getMbusParameter");
}

/* A failed step of ASSIGN: the meter leaves the permanent list. */
void dropMeter(TCPIoCtrl *block)
{
    const MbusParameter &job = block->mbusParameter;
    JOB_LOG(block, INFO, "%s: FEHLER trat auf -> lösche Eintrag für Adresse \"%s\" aus Liste.\n", job.command,
            job.secAdr);
    erasePrimaryAddressBySecondaryAddressFromList(block, job.secAdr);
}

/* Steps 3 to 6 of ASSIGN, once the meter is selected and has left the list. */
int assignSelected(TCPIoCtrl *block)
{
    MbusParameter &job = block->mbusParameter;
    const char *word = job.command;
    // job.param is cut to its low byte before the range check, so 257 is tested and assigned as 1.
    const int target = static_cast<uint8_t>(job.param);
    // An out-of-range address is refused before anything is entered in the list or sent on the
    // bus.
    if (!isPrimaryAddressInSearchRange(target)) {
        JOB_LOG(block, ERROR, "%s: %d ist keine gültige Primäradresse.\n", word, target);
        dropMeter(block);
        setAnswer(block, "%s: could not add address to list", word, job.secAdr);
        return RET_ERROR;
    }
    JOB_LOG(block, INFO,
            "%s: mbus->param != mbusServerPrimaryAddressReset (%d) -> setze Primäradresse %d manuell in der "
            "Liste.\n",
            word, mbusServerPrimaryAddressReset, target);
    bool appended = false;
    // appended tells whether a new entry was made. A non-negative result without it is taken as an
    // address already present; that path returns RET_ERROR_DUP_PRIMADDR without dropping the meter
    // or sending anything.
    const int entered = setManualPrimaryAddressToList(block, MBUS_LIST_PERMANENT, job.secAdr,
                                                      static_cast<uint8_t>(target), 0, &appended);
    if (entered >= 0 && !appended) {
        JOB_LOG(block, ERROR, "%s: Primäradresse %d bereits vorhanden.\n", word, target);
        setAnswer(block, "%s: primary address for slave \"%s\" is already existing", word, job.secAdr);
        return RET_ERROR_DUP_PRIMADDR;
    }
    if (entered < 0) {
        JOB_LOG(block, ERROR,
                "%s: ACK kam an aber Primäradresse %d konnte nicht in Liste eingetragen werden.\n", word,
                target);
        dropMeter(block);
        setAnswer(block, "%s: could not add address to list", word, job.secAdr);
        return RET_ERROR;
    }
    JOB_LOG(block, INFO,
            "%s: Primäradresse %d wurde erfolgreich in Liste gesetzt -> setze Primäradresse über M-BUS.\n",
            word, target);
    JOB_LOG(block, INFO, "%s: Warte auf ACK.\n", word);
    // The list entry is made before the telegram, and dropMeter undoes it when no ACK comes.
    const int ack = sendAddressToSelected(block, job.secAdr, target);
    // The pause follows every address telegram, acknowledged or not, before its result is judged.
    longSleep(MBUS_READDRESS_PAUSE_US);
    if (ack == MBUS_ACK) {
        JOB_LOG(block, INFO,
                "%s: ACK kam an -> Primäradresse %d wurde Zähler \"%s\" erfolgreich zugewiesen.\n", word,
                target, job.secAdr);
        setAnswer(block, "%s: set slave \"%s\" to address %d", word, job.secAdr, target);
        return RET_OK;
    }
    JOB_LOG(block, ERROR, "%s: ACK kam NICHT an -> Primäradresse %d wurde Zähler \"%s\" NICHT zugewiesen.\n",
            word, target, job.secAdr);
    dropMeter(block);
    setAnswer(block, "%s: could not set slave \"%s\" to primary address", word, job.secAdr);
    return RET_ERROR_NO_ACK_ON_REQ;
}

// Selects the meter, then erases its old list entry so that assignSelected can enter the new one.
// A failed selection also drops the meter and returns RET_ERROR_NO_ANSWER.
int assignPrimaryAddress(TCPIoCtrl *block)
{
    MbusParameter &job = block->mbusParameter;
    const char *word = job.command;
    JOB_LOG(block, INFO, "%s: selektiere Zähler.\n", word);
    JOB_LOG(block, INFO, "%s: Warte auf ACK.\n", word);
    if (selectListedMeter(block) != MBUS_ACK) {
        JOB_LOG(block, ERROR, "%s: Zähler \"%s\" nicht vorhanden.\n", word, job.secAdr);
        dropMeter(block);
        setAnswer(block, "%s: slave \"%s\" unavailable", word, job.secAdr);
        return RET_ERROR_NO_ANSWER;
    }
    JOB_LOG(block, INFO, "%s: ACK kam an -> lösche Eintrag für Adresse \"%s\" aus Liste.\n", word,
            job.secAdr);
    erasePrimaryAddressBySecondaryAddressFromList(block, job.secAdr);
    return assignSelected(block);
}

/* The meter's address for the jobs that settle it first (SETBAUD, FREEZE): 0 with *address, else
 * the job's result. */
int settleAddress(TCPIoCtrl *block, int *address)
{
    MbusParameter &job = block->mbusParameter;
    // No answer and a collision end the job at once. Any other failed check falls through to an
    // automatically chosen new primary address.
    const int settled = checkAndUpdatePrimaryAddress(block, true);
    if (settled == RET_ERROR_NO_ANSWER || settled == RET_ERROR_COLLISION)
        return settled;
    if (settled != RET_OK) {
        const int readdressed = autoSetNewPrimaryAddress(block);
        if (readdressed != RET_OK)
            return readdressed;
        // After readdressing, the meter is reached by its new primary address taken from
        // block->primAdr, and the job records that address too.
        block->addressModePrimary = 1;
        block->primAdrKnown = 1;
        *address = block->primAdr;
        job.primAdr = static_cast<uint8_t>(*address);
        return RET_OK;
    }
    *address = block->addressModePrimary ? job.primAdr : MBUS_PRIMARY_ADDRESS_SELECTED;
    if (block->primAdrKnown)
        return RET_OK;
    JOB_LOG(block, WARNING, "%s: Keine Primäradresse für Sekundäradresse \"%s\" gefunden\n", job.command,
            job.secAdr);
    // *address is already set here; the result is whatever updating the secondary address from the
    // bus returns.
    return updateSecondaryAddressFromMBus(block);
}

/* Steps 4 and 5 of SETBAUD: the baud-rate telegram and the check at the new rate. */
int switchBaudrate(TCPIoCtrl *block, int address)
{
    MbusParameter &job = block->mbusParameter;
    const char *word = job.command;
    // A selected meter gets no SND_NKE first; a primary one must acknowledge it at the old rate.
    if (address != MBUS_PRIMARY_ADDRESS_SELECTED && sendSndNke(block, address) != MBUS_ACK) {
        JOB_LOG(block, ERROR, "%s: no answer from slave \"%s\" with %dB\nd", word, job.secAdr, job.baudrate);
        return RET_ERROR_NO_ANSWER;
    }
    // job.param is the new baud rate. This telegram still goes out at the old rate.
    mbus_setBaudrate(block, address, job.param, getFcb());
    if (exchangeForAck(block) != MBUS_ACK) {
        JOB_LOG(block, ERROR, "%s: could not set slave \"%s\" to %dBd\n", word, job.secAdr, job.param);
        return RET_ERROR_NO_ACK_ON_REQ;
    }
    // The link switches to job.param only after the pause. The SND_NKE then checks that the meter
    // answers at the new rate, and the link stays at that rate even if it does not.
    longSleep(kBaudratePauseUs);
    block->telegram.baudrate = job.param;
    if (sendSndNke(block, address) != MBUS_ACK) {
        JOB_LOG(block, INFO, "%s: no answer from slave \"%s\" with new %dBd\n", word, job.secAdr, job.param);
        return RET_ERROR_NO_ANSWER;
    }
    JOB_LOG(block, INFO, "%s: set slave \"%s\" to %dBd\n", word, job.secAdr, job.param);
    return RET_OK;
}

void logNoAnswerFrom(TCPIoCtrl *block)
{
    const MbusParameter &job = block->mbusParameter;
    JOB_LOG(block, ERROR, "%s: no answer from slave [ %d, \"%s\" ] with %dBd\n", job.command, job.primAdr,
            job.secAdr, job.baudrate);
}

/* The freeze telegram to the settled address; a broadcast needs no acknowledgement. */
int sendFreeze(TCPIoCtrl *block, int address)
{
    const MbusParameter &job = block->mbusParameter;
    const bool broadcast = address == MBUS_PRIMARY_ADDRESS_BROADCAST;
    // The timestamp must be exactly 4 bytes of byteList; any other count is refused before any
    // telegram is sent.
    if (block->byteCount != 4) {
        JOB_LOG(block, ERROR, "%s: length of timestamp (%d) does not match 4 Bytes\n", job.command,
                block->byteCount);
        return RET_ERROR_INV_ARG;
    }
    // A selected meter skips the SND_NKE. With a broadcast, the job goes on even though no ACK
    // came back.
    if (address != MBUS_PRIMARY_ADDRESS_SELECTED && sendSndNke(block, address) != MBUS_ACK && !broadcast) {
        logNoAnswerFrom(block);
        return RET_ERROR_NO_ANSWER;
    }
    uint8_t time[4];
    // Each byteList entry is cut to its low byte.
    for (int i = 0; i < 4; ++i)
        time[i] = static_cast<uint8_t>(block->byteList[i]);
    mbus_freeze(block, address, time, getFcb());
    // As with the SND_NKE, a missing ACK fails the job only when the address is not the broadcast.
    if (exchangeForAck(block) != MBUS_ACK && !broadcast) {
        logNoAnswerFrom(block);
        return RET_ERROR_NO_ANSWER;
    }
    JOB_LOG(block, INFO, "%s: freeze for slave [ %d, \"%s\" ] and timestamp 0x%02X 0x%02X 0x%02X 0x%02X\n",
            job.command, address, job.secAdr, time[0], time[1], time[2], time[3]);
    return RET_OK;
}

} // namespace

void jobCheckSecAddress(TCPIoCtrl *block, JobBuffers *)
{
    MbusParameter &job = block->mbusParameter;
    // The result starts as no answer and becomes RET_OK only when the selection is acknowledged.
    job.error = RET_ERROR_NO_ANSWER;
    if (selectListedMeter(block) == MBUS_ACK) {
        JOB_LOG(block, INFO, "%s: slave \"%s\" available\n", job.command, job.secAdr);
        job.error = RET_OK;
    } else {
        JOB_LOG(block, INFO, "%s: slave \"%s\" unavailable\n", job.command, job.secAdr);
    }
}

void jobSetSecAddress(TCPIoCtrl *block, JobBuffers *buffers)
{
    MbusParameter &job = block->mbusParameter;
    if (selectListedMeter(block) != MBUS_ACK) {
        JOB_LOG(block, ERROR, "%s: slave \"%s\" unavailable\n", job.command, job.secAdr);
        job.error = RET_ERROR_NO_ANSWER;
        return;
    }
    // The new secondary address is the text after "SETSECADR_" in the command, copied into the job
    // buffer and cut to its size.
    const char *text = strstr(job.command, "SETSECADR_") + strlen("SETSECADR_");
    snprintf(buffers->secondary, MBUS_JOB_SECONDARY_BUFFER_SIZE, "%s", text);
    JOB_LOG(block, INFO, "%s: Setze Sekundäradresse \"%s\"\n", job.command, buffers->secondary);
    mbus_setSecAdr(block, buffers->secondary, getFcb());
    if (exchangeForAck(block) == MBUS_ACK) {
        JOB_LOG(block, INFO, "%s: set slave \"%s\" to address \"%s\"\n", job.command, job.secAdr,
                buffers->secondary);
        job.error = RET_OK;
    } else {
        JOB_LOG(block, INFO, "%s: could not set slave \"%s\" to new secondary address\n", job.command,
                job.secAdr);
        job.error = RET_ERROR_NO_ACK_ON_REQ;
    }
}

void jobSetPrimaryAddress(TCPIoCtrl *block, JobBuffers *)
{
    MbusParameter &job = block->mbusParameter;
    const char *listOp = "setPrimaryAddressToList";
    if (selectListedMeter(block) != MBUS_ACK) {
        erasePrimaryAddressBySecondaryAddressFromList(block, job.secAdr);
        JOB_LOG(block, INFO, "%s: slave \"%s\" unavailable\n", job.command, job.secAdr);
        job.error = RET_ERROR_NO_ANSWER;
        return;
    }
    const int known = getPrimaryAdrFromList(block, MBUS_LIST_PERMANENT, job.secAdr);
    // The number of list entries becomes the meter's new primary address: with 3 entries, a new
    // meter gets address 3.
    const int position = block->permanentAddressList.count;
    // When the list is full and holds no entry for this meter, it is erased again and the job ends
    // with RET_ERROR.
    if (known < 0 && position >= MBUS_ADDRESS_LIST_SIZE) {
        MBUS_LOG_AS(block, LogDomain::MBUS, ERROR, listOp,
                    "Kann neuen Eintrag für Sekundäradresse \"%s\" nicht speichern - Liste ist voll\n",
                    job.secAdr);
        erasePrimaryAddressBySecondaryAddressFromList(block, job.secAdr);
        JOB_LOG(block, INFO, "%s: could not add address to list\n", job.command);
        keepResult(block, RET_ERROR);
        return;
    }
    // An unlisted meter is entered at position. A listed meter keeps its address, and this is only
    // logged.
    if (known < 0)
        setManualPrimaryAddressToList(block, MBUS_LIST_PERMANENT, job.secAdr, static_cast<uint8_t>(position),
                                      0);
    else
        MBUS_LOG_AS(block, LogDomain::MBUS, INFO, listOp,
                    "Für Sekundäradresse \"%s\" wurde bereits Primäradresse %d in der %s zugewiesen\n",
                    job.secAdr, known, "permanenten Adressliste");
    /* Position 0 would be primary address 0, outside the range of addresses given to meters. The
     * refusals keep their result: the selection that came last was answered. */
    if (known >= 0 || position == 0) {
        JOB_LOG(block, INFO, "%s: primary address for slave \"%s\" does already exist\n", job.command,
                job.secAdr);
        keepResult(block, RET_ERROR_DUP_PRIMADDR);
        return;
    }
    // The address telegram goes to the selected meter; without an ACK, the list entry made above
    // is erased again.
    const int ack = sendAddressToSelected(block, job.secAdr, position);
    longSleep(MBUS_READDRESS_PAUSE_US);
    if (ack == MBUS_ACK) {
        JOB_LOG(block, INFO, "%s: set slave \"%s\" to address %d\n", job.command, job.secAdr, position);
        job.error = RET_OK;
        return;
    }
    erasePrimaryAddressBySecondaryAddressFromList(block, job.secAdr);
    JOB_LOG(block, INFO, "%s: could not set slave \"%s\" to primary address\n", job.command, job.secAdr);
    job.error = RET_ERROR_NO_ACK_ON_REQ;
}

void jobSetPrimaryAddressManual(TCPIoCtrl *block, JobBuffers *)
{
    MbusParameter &job = block->mbusParameter;
    // assignPrimaryAddress gives the result and fills the answer text, and the cleared answer type
    // keeps that result.
    job.error = assignPrimaryAddress(block);
    JOB_LOG(block, INFO, "%s: status = %d\n", job.command, job.error);
    JOB_LOG(block, INFO, "%s: answer = \"%s\"\n", job.command, job.answer);
    block->telegram.answerType = MBusAnswerNone;
}

void jobResetPrimaryAddress(TCPIoCtrl *block, JobBuffers *)
{
    MbusParameter &job = block->mbusParameter;
    const int listed = getPrimaryAdrFromList(block, MBUS_LIST_PERMANENT, job.secAdr);
    sendSndNke(block, listed >= 0 ? listed : MBUS_PRIMARY_ADDRESS_BROADCAST);
    int selected = sendSelect(block, job.secAdr, nullptr);
    // The list entry is erased right after the first selection, whatever its answer; removed is
    // true when the erase returns 0.
    bool removed = erasePrimaryAddressBySecondaryAddressFromList(block, job.secAdr) == 0;
    // The partial-wildcard retry of selectWithPartialWildcard is repeated inline, and removed is
    // recomputed from a second erase after it.
    if (selected == MBUS_NOTHING && block->telegram.len_tx > 0) {
        const uint8_t *sent = block->telegram.tx + 7;
        JOB_LOG(
            block, INFO,
            "retry selecting slave by secondary address prefix \"%02X%02X%02X%02X\" with partial wildcard\n",
            sent[0], sent[1], sent[2], sent[3]);
        const uint8_t mask[MBUS_SECONDARY_ADDRESS_BYTES] = {sent[3], sent[2], sent[1], sent[0],
                                                            0xFF,    0xFF,    0xFF,    0xFF};
        selected = sendSelect(block, nullptr, mask);
        removed = erasePrimaryAddressBySecondaryAddressFromList(block, job.secAdr) == 0;
    }
    if (selected != MBUS_ACK) {
        JOB_LOG(block, INFO, "%s: slave \"%s\" unavailable\n", job.command, job.secAdr);
        job.error = RET_ERROR_NO_ANSWER;
        return;
    }
    // The meter is sent to mbusServerPrimaryAddressReset. RET_OK needs both the ACK and removed,
    // while an ACK without removed gives RET_ERROR.
    const int ack = sendAddressToSelected(block, job.secAdr, mbusServerPrimaryAddressReset);
    longSleep(MBUS_READDRESS_PAUSE_US);
    if (ack != MBUS_ACK) {
        JOB_LOG(block, INFO, "%s: could not set slave \"%s\" to reset address %d\n", job.command, job.secAdr,
                mbusServerPrimaryAddressReset);
        job.error = RET_ERROR_NO_ACK_ON_REQ;
    } else if (removed) {
        JOB_LOG(block, INFO, "%s: reset primary address for slave \"%s\"\n", job.command, job.secAdr);
        job.error = RET_OK;
    } else {
        JOB_LOG(block, INFO, "%s: address for slave \"%s\" unavailable in list\n", job.command, job.secAdr);
        job.error = RET_ERROR;
    }
}

void jobHallo(TCPIoCtrl *block, JobBuffers *)
{
    MbusParameter &job = block->mbusParameter;
    // Only RET_ERROR from the check ends the job with its own result. Otherwise the SND_NKE is the
    // last telegram, and error starts as RET_OK.
    if (checkAndUpdatePrimaryAddress(block, true) == RET_ERROR) {
        keepResult(block, RET_ERROR);
        return;
    }
    sendSndNke(block, block->addressModePrimary ? job.primAdr : MBUS_PRIMARY_ADDRESS_SELECTED);
    job.error = RET_OK;
}

void jobHalloExt(TCPIoCtrl *block, JobBuffers *)
{
    MbusParameter &job = block->mbusParameter;
    const char *response = "No Answer";
    // The job's result starts as "No Answer" and is kept whatever the last telegram expected.
    int result = RET_ERROR_NO_ANSWER;
    if (checkAndUpdatePrimaryAddress(block, true) != RET_ERROR) {
        const int address = block->addressModePrimary ? job.primAdr : MBUS_PRIMARY_ADDRESS_SELECTED;
        // A primary address gets a SND_NKE first, and only a garbled reply skips the data request;
        // silence still lets the request go out.
        const bool greeted =
            address == MBUS_PRIMARY_ADDRESS_SELECTED || sendSndNke(block, address) != MBUS_GARBLED;
        // A valid UD2 means "OK" and an invalid one "Collision"; no data at all leaves "No
        // Answer".
        const int answer = greeted ? requestData(block, address) : MBUS_DATA_NONE;
        if (answer == MBUS_DATA_VALID) {
            response = "OK";
            result = RET_OK;
        } else if (answer == MBUS_DATA_INVALID) {
            response = "Collision";
            result = RET_ERROR_COLLISION;
        }
    }
    JOB_LOG(block, INFO, "%s: %s: response = \"%s\"\n", job.command, job.secAdr, response);
    keepResult(block, result);
}

void jobSetBaudrate(TCPIoCtrl *block, JobBuffers *)
{
    MbusParameter &job = block->mbusParameter;
    // Both flags are cleared so that settleAddress sets them anew for this meter.
    block->addressModePrimary = 0;
    block->primAdrKnown = 0;
    int address = MBUS_PRIMARY_ADDRESS_SELECTED;
    const int settled = settleAddress(block, &address);
    JOB_LOG(block, INFO, "%s: primAdr = %d, addressModePrimary = \"%s\", ret = %d\n", job.command, address,
            boolText(block->addressModePrimary), settled);
    // A settling failure becomes the job's result without any baud-rate telegram being sent.
    if (settled != RET_OK) {
        job.error = settled;
        return;
    }
    job.error = switchBaudrate(block, address);
}

void jobTestBaudrate(TCPIoCtrl *block, JobBuffers *)
{
    MbusParameter &job = block->mbusParameter;
    // The command's own addressing and baud rate are used, not the stored ones, so the test runs
    // at the rate being tried.
    takeCommandAddress(block);
    int ack = MBUS_NOTHING;
    if (block->addressMode == BusAddressModePrimary) {
        ack = sendSndNke(block, job.primAdr);
    } else if (block->addressMode == BusAddressModeSecondary) {
        // The reply to this SND_NKE is not checked; only the selection's acknowledgement decides
        // the result.
        sendSndNke(block, MBUS_PRIMARY_ADDRESS_SELECTED);
        ack = selectWithPartialWildcard(block, job.secAdr, "getMbusParameter");
    } else {
        JOB_LOG(block, ERROR, "%s: invalid adressmode %d for slave [ %d, \"%s\" ] with %dBd\n", job.command,
                block->addressMode, job.primAdr, job.secAdr, job.baudrate);
        keepResult(block, RET_ERROR_INV_ADDRESSTYPE);
        return;
    }
    if (ack == MBUS_ACK) {
        JOB_LOG(block, INFO, "%s: select slave [ %d, \"%s\" ] with %dBd\n", job.command, job.primAdr,
                job.secAdr, job.baudrate);
        job.error = RET_OK;
    } else {
        JOB_LOG(block, INFO, "%s: no answer from slave [ %d, \"%s\" ] with %dBd\n", job.command, job.primAdr,
                job.secAdr, job.baudrate);
        job.error = RET_ERROR_NO_ANSWER;
    }
}

void jobFreezeData(TCPIoCtrl *block, JobBuffers *)
{
    MbusParameter &job = block->mbusParameter;
    block->addressModePrimary = 0;
    block->primAdrKnown = 0;
    int address = MBUS_PRIMARY_ADDRESS_BROADCAST;
    int settled = RET_OK;
    // A broadcast job skips settling and freezes every meter at the broadcast address, where
    // missing ACKs do not fail it.
    if (job.primAdr == MBUS_PRIMARY_ADDRESS_BROADCAST) {
        block->addressModePrimary = 1;
        block->primAdrKnown = 1;
    } else {
        settled = settleAddress(block, &address);
    }
    JOB_LOG(block, INFO, "%s: primAdr = %d, addressModePrimary = %s, err = %d\n", job.command, address,
            boolText(block->addressModePrimary), settled);
    // A collision is reported as RET_ERROR_NO_ANSWER, like silence.
    if (settled == RET_ERROR_NO_ANSWER || settled == RET_ERROR_COLLISION) {
        logNoAnswerFrom(block);
        job.error = RET_ERROR_NO_ANSWER;
        return;
    }
    if (settled != RET_OK) {
        /* The meter's address could not be settled: nothing is frozen, and the job says so. */
        keepResult(block, settled);
        return;
    }
    const int result = sendFreeze(block, address);
    // A timestamp of the wrong length keeps RET_ERROR_INV_ARG; every other result only sets error.
    if (result == RET_ERROR_INV_ARG)
        keepResult(block, result);
    else
        job.error = result;
}
