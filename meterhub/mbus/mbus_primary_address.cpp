/*
 * Settles how a job reaches its meter and gives meters new primary addresses, working on the block
 * of the job's thread. checkAndUpdatePrimaryAddress() keeps the job's primary address when the
 * permanent list holds it uniquely. It keeps selection at 253 for secondary-mode jobs given 253 or
 * 0, and otherwise asks getPrimaryAddress(), which reads the list or selects the meter on the bus
 * and enters the address the meter reports. Both autoSetNewPrimaryAddress entry points share one
 * path: pick a target from the list or the job's param, tell the meter, pause, read the address
 * back and record a match. updateSecondaryAddressFromMBus() reads a meter at its primary address
 * only to list its secondary address. Several steps flip the shared frame count bit after a valid
 * answer, so the order of exchanges matters.
 */
#include "mbus_primary_address.h"

#include "mbus_alloc.h"
#include "mbus_config.h"
#include "mbus_control.h"
#include "mbus_encode.h"
#include "mbus_helpers.h"
#include "mbus_jobs_p.h"
#include "mbus_log.h"

#include <cstdio>
#include <cstring>

namespace {

// Tag handed to myAlloc() and myFree() for the message buffer of getPrimaryAddress().
const char *const kModule = "mbus_control";
// Size of that buffer and the bound of every snprintf() into it, so a long command or address text
// is cut short rather than overrunning it.
constexpr int kMessageSize = 263;
/* Selections and read-backs of a re-addressing are tried this often. */
constexpr int kReaddressTries = 2;

// Logs in the M-Bus domain for the given block, tagged with the operation name; the trailing
// arguments may be empty.
#define PA_LOG(block, level, operation, format, ...)                                                         \
    MBUS_LOG_AS((block), LogDomain::MBUS, (level), (operation), format, ##__VA_ARGS__)

bool inRange(int primAdr)
{
    return isPrimaryAddressInSearchRange(primAdr);
}

bool secondaryMode(const TCPIoCtrl *block)
{
    return block->addressMode == BusAddressModeSecondary;
}

// True for any permanent-list entry of secAdr, including one stored as 253 for a meter kept
// selected, since only a negative result means absent.
bool listed(TCPIoCtrl *block, const char *secAdr)
{
    return getPrimaryAdrFromList(block, MBUS_LIST_PERMANENT, secAdr) >= 0;
}

/* The selection and read of getPrimaryAddress(); the message buffer holds the texts it logs. */
int lookUpOnBus(TCPIoCtrl *block, int *primAdr, char *message)
{
    const char *op = "getPrimaryAddress";
    MbusParameter &job = block->mbusParameter;
    /* The second pass only confirms the selection of a meter that the first pass listed. */
    for (int pass = 0; pass < 2; ++pass) {
        PA_LOG(block, INFO, op, "selecting slave by secondary address \"%s\"\n", job.secAdr);
        // SND_NKE to 253 resets the meter selected so far before the new selection; its answer is
        // not examined.
        sendSndNke(block, MBUS_PRIMARY_ADDRESS_SELECTED);
        const int ack = selectWithPartialWildcard(block, job.secAdr, op);
        PA_LOG(block, INFO, op, "waiting for response from slave \"%s\"\n", job.secAdr);
        if (ack == MBUS_NOTHING) {
            snprintf(message, kMessageSize, "%s: slave with address \"%s\" not available.", job.command,
                     job.secAdr);
            PA_LOG(block, WARNING, op, "%s\n", message);
            return RET_ERROR_NO_ANSWER;
        }
        if (ack == MBUS_GARBLED) {
            snprintf(message, kMessageSize,
                     "%s: collision detected for address \"%s\" - slave not available...", job.command,
                     job.secAdr);
            PA_LOG(block, WARNING, op, "%s\n", message);
            return RET_ERROR_COLLISION;
        }
        // A secondary-mode job whose meter is already listed, even at 253, needs no read: the
        // meter stays selected and the caller talks to 253.
        if (secondaryMode(block) && listed(block, job.secAdr)) {
            PA_LOG(block, INFO, op,
                   "slave sent 0xE5, let slave \"%s\" remain selected for secondary addressing.\n",
                   job.secAdr);
            *primAdr = MBUS_PRIMARY_ADDRESS_SELECTED;
            return RET_OK;
        }
        PA_LOG(block, INFO, op, "slave sent 0xE5, obtaining primary address for slave \"%s\" from M-Bus.\n",
               job.secAdr);
        // The read at 253 reaches the selected meter; without a valid answer *primAdr is left at
        // 253 and the result is -1.
        if (requestData(block, MBUS_PRIMARY_ADDRESS_SELECTED) != MBUS_DATA_VALID) {
            *primAdr = MBUS_PRIMARY_ADDRESS_SELECTED;
            return RET_ERROR;
        }
        const AnswerHeader header = answerHeader(block);
        *primAdr = header.primAdr;
        PA_LOG(block, INFO, op, "slave \"%s\" reported primary address %d.\n", header.secondary.c_str(),
               *primAdr);
        // This is -1 for an unlisted meter, so its first answer always differs and enters the
        // list; the last argument flags that another meter already holds the reported address.
        const int known = getPrimaryAdrFromList(block, MBUS_LIST_PERMANENT, header.secondary.c_str());
        if (known != *primAdr) {
            job.primAdr = static_cast<uint8_t>(*primAdr);
            setManualPrimaryAddressToList(
                block, MBUS_LIST_PERMANENT, header.secondary.c_str(), static_cast<uint8_t>(*primAdr),
                primaryAddressHeldByAnother(block, header.secondary.c_str(), *primAdr) ? 1 : 0);
        } else if (!secondaryMode(block)) {
            // Primary mode with the list already agreeing: nothing to record.
            return RET_OK;
        }
        // A second pass happens only in secondary mode once the meter is listed under the job's
        // address; the repeated selection must still be acknowledged before 253 is returned with
        // 0.
        if (!secondaryMode(block) || !listed(block, job.secAdr))
            return RET_OK;
        *primAdr = MBUS_PRIMARY_ADDRESS_SELECTED;
    }
    return RET_OK;
}

/* Secondary addressing is kept: a job addressed by selection (253) or without a primary address. */
int keepSecondaryAddressing(TCPIoCtrl *block, int primAdr, bool busLookup)
{
    const char *op = "checkAndUpdatePrimaryAddress";
    MbusParameter &job = block->mbusParameter;
    PA_LOG(block, INFO, op, "behalte Sekundäradressierung durch Primäradresse %d.\n", primAdr);
    // The job talks to 253 by selection; primAdrKnown is set even though no primary address is
    // known.
    block->addressModePrimary = 0;
    block->primAdrKnown = 1;
    job.primAdr = MBUS_PRIMARY_ADDRESS_SELECTED;
    // A job given 253 for an unlisted meter enters it at 253, so later lookups find it listed and
    // keep it selected.
    if (primAdr == MBUS_PRIMARY_ADDRESS_SELECTED && !listed(block, job.secAdr))
        setManualPrimaryAddressToList(block, MBUS_LIST_PERMANENT, job.secAdr, MBUS_PRIMARY_ADDRESS_SELECTED,
                                      0);
    if (!busLookup)
        return RET_OK;
    int found = primAdr;
    // found starts as the job's own value; a listed meter in secondary mode comes back as 253, an
    // unlisted one with the address it reports.
    const int result = getPrimaryAddress(block, &found);
    if (result != RET_OK)
        return result;
    // job.primAdr takes the found address even when the uniqueness check below then fails.
    job.primAdr = static_cast<uint8_t>(found);
    const int known = getPrimaryAdrFromList(block, MBUS_LIST_PERMANENT, job.secAdr);
    // A listed value outside the search range is accepted as it is; only an in-range address must
    // be unique.
    if (!inRange(known))
        return RET_OK;
    if (isUniquePrimaryAdrInList(block, MBUS_LIST_PERMANENT, known)) {
        PA_LOG(block, INFO, op, "Primäradresse %d aus Liste ist gültig\n", known);
        return RET_OK;
    }
    PA_LOG(block, ERROR, op,
           "von M-Bus bzw. aus Liste gelesene Primäradresse %d ist nicht eindeutig in der Liste.\n", known);
    return RET_ERROR_INV_PRIMADDR;
}

/* Steps 5 to 7: the address from the bus or the list decides. */
int settleFromLookup(TCPIoCtrl *block, int primAdr)
{
    const char *op = "checkAndUpdatePrimaryAddress";
    MbusParameter &job = block->mbusParameter;
    // primAdr is a copy that getPrimaryAddress() may change to a listed or reported address, or to
    // 253 after a failed read; the checks below use the changed value.
    const int result = getPrimaryAddress(block, &primAdr);
    if (result == RET_OK) {
        // Only an in-range address unique in the list turns primary addressing on; primAdrKnown
        // then says whether the list actually holds it.
        if (inRange(primAdr) && isUniquePrimaryAdrInList(block, MBUS_LIST_PERMANENT, primAdr)) {
            PA_LOG(block, INFO, op, "Primäradresse %d aus Liste ist gültig\n", primAdr);
            block->addressModePrimary = 1;
            block->primAdrKnown = existPrimaryAdrInList(block, MBUS_LIST_PERMANENT, primAdr);
            job.primAdr = static_cast<uint8_t>(primAdr);
            return RET_OK;
        }
        if (inRange(primAdr))
            PA_LOG(block, ERROR, op,
                   "von M-Bus bzw. aus Liste gelesene Primäradresse %d ist nicht eindeutig in der Liste.\n",
                   primAdr);
        else
            PA_LOG(block, ERROR, op, "übergebene Primäradresse %d ist ungültig.\n", primAdr);
        return RET_ERROR_INV_PRIMADDR;
    }
    PA_LOG(block, INFO, op,
           "Keine Primäradresse für Sekundäradresse \"%s\" aus Tabelle oder von M-Bus erhalten\n",
           job.secAdr);
    // A failed lookup still succeeds when the remaining address is in range, so silence or a
    // collision on the bus is passed over in that case.
    if (inRange(primAdr)) {
        block->addressModePrimary = 1;
        job.primAdr = static_cast<uint8_t>(primAdr);
        PA_LOG(block, INFO, op, "Verwende übergebene Primäradresse %d.\n", primAdr);
        return RET_OK;
    }
    // Silence and collisions are returned as they are; -1 and a memory failure both become
    // RET_ERROR_INV_PRIMADDR.
    if (result == RET_ERROR_NO_ANSWER || result == RET_ERROR_COLLISION)
        return result;
    PA_LOG(block, ERROR, op, "übergebene Primäradresse %d ist ungültig.\n", primAdr);
    return RET_ERROR_INV_PRIMADDR;
}

/* The target of a re-addressing: a free address, or the job's parameter (*fromSearch false). */
int readdressTarget(TCPIoCtrl *block, const char *op, bool *fromSearch)
{
    MbusParameter &job = block->mbusParameter;
    // Positive: a free address found for block->secAdr; 0: none free, so the job's param serves as
    // a manual target; negative: no target.
    const int free = getFreePrimaryAddressInList(block, MBUS_LIST_PERMANENT, block->secAdr);
    *fromSearch = free > 0;
    int target = -1;
    // The free address replaces the job's param, and the job's secondary address becomes the
    // command's, so the job record names the meter being readdressed.
    if (free > 0) {
        job.param = free;
        target = free;
        snprintf(job.secAdr, sizeof job.secAdr, "%s", block->secAdr);
    } else if (free == 0) {
        target = job.param;
        PA_LOG(block, WARNING, op,
               "mbus->param == mbusServerPrimaryAddressReset (%d) -> setze Primäradresse %d manuell in der "
               "Liste.\n",
               mbusServerPrimaryAddressReset, target);
    }
    // Example: nothing free and param 0 give target 0, and a negative search result keeps -1; both
    // end here with -1.
    if (target < 1) {
        PA_LOG(block, ERROR, op, "ACK kam an -> Primäradresse %d konnte nicht in Liste eingetragen werden.\n",
               target);
        return -1;
    }
    PA_LOG(block, INFO, op,
           "Primäradresse %d wurde erfolgreich in Liste gesetzt -> setze Primäradresse über M-BUS.\n",
           target);
    return target;
}

/* Steps 7 and 8 of a re-addressing: the read-back decides, a match is recorded. */
int recordReaddressing(TCPIoCtrl *block, const char *op, int readBack, int target, bool fromSearch)
{
    if (readBack < 0)
        return RET_ERROR_NO_ACK_ON_REQ;
    // A different read-back fails with a result that tells why: target outside the range, target
    // already held in the list, or neither.
    if (readBack != target) {
        if (!inRange(target))
            return RET_ERROR_INV_PRIMADDR;
        return existPrimaryAdrInList(block, MBUS_LIST_PERMANENT, target) ? RET_ERROR_DUP_PRIMADDR
                                                                         : RET_ERROR_NO_ACK_ON_REQ;
    }
    PA_LOG(block, WARNING, op, "zurückgelesene Primäradresse %d stimmt mit der zugewiesenen überein.\n",
           readBack);
    // Only a match moves the command's primary address to the target.
    block->primAdr = target;
    // A manual target taken from the param is entered into neither list.
    if (!fromSearch)
        return RET_OK;
    PA_LOG(block, INFO, op, "setze Primäradresse %d für Sekundäradresse \"%s\" in der Liste.\n", target,
           block->secAdr);
    // Erasing by secondary address first drops the meter's earlier entry, so the new address is
    // entered into the permanent and search lists without a stale one beside it.
    erasePrimaryAddressBySecondaryAddressFromList(block, block->secAdr);
    setManualPrimaryAddressToList(block, MBUS_LIST_PERMANENT, block->secAdr, static_cast<uint8_t>(target), 0);
    setManualPrimaryAddressToList(block, MBUS_LIST_SEARCH, block->secAdr, static_cast<uint8_t>(target), 0);
    return RET_OK;
}

/* One read-back try: the address the meter answers with after addressing it, -1 without a valid
 * answer. */
int readBackOnce(TCPIoCtrl *block, const char *op, int attempt, int address, bool select)
{
    PA_LOG(block, INFO, op, "*** Sende REQ_UD2, Versuch-Nr. %d ***\n", attempt);
    // By selection the meter is reached at 253 whatever its address; otherwise SND_NKE and the
    // read go to the target.
    if (select) {
        sendSndNke(block, MBUS_PRIMARY_ADDRESS_SELECTED);
        if (sendSelect(block, block->secAdr, nullptr) != MBUS_ACK)
            return -1;
    } else {
        sendSndNke(block, address);
    }
    const int answer = requestData(block, address);
    PA_LOG(block, INFO, op, "*** Ergebnis für Versuch-Nr. %d: err = %d ***\n", attempt,
           answer == MBUS_DATA_VALID ? 0 : 1);
    if (answer != MBUS_DATA_VALID)
        return -1;
    // The frame count bit flips after each valid answer, so the next REQ_UD2 carries the other
    // bit.
    toggleFcb();
    return mbus_getPrimaryAddressFromTelegram(block->telegram.rx);
}

int readBack(TCPIoCtrl *block, const char *op, int target, bool select)
{
    for (int attempt = 1; attempt <= kReaddressTries; ++attempt) {
        const int address =
            readBackOnce(block, op, attempt, select ? MBUS_PRIMARY_ADDRESS_SELECTED : target, select);
        // Any address read back ends the tries, even one that differs from the target, and
        // recordReaddressing() judges it. Example: with target 7, reading back 3 on the first try
        // returns 3 at once.
        if (address >= 0) {
            PA_LOG(block, INFO, op, "aktuell zugewiesene Primäradresse: %d, Sollwert = %d.\n", address,
                   target);
            return address;
        }
    }
    return -1;
}

/* The end of a re-addressing once the meter was told its new address: accepted, it is read back
 * (by selection, or at the new address) and recorded. */
int finishReaddressing(TCPIoCtrl *block, const char *op, bool accepted, int target, bool fromSearch,
                       bool select)
{
    // Without an acknowledgement nothing is read back and the lists stay as they are.
    if (!accepted) {
        PA_LOG(block, ERROR, op,
               "ACK kam NICHT an -> Primäradresse %d wurde Zähler \"%s\" NICHT zugewiesen.\n", target,
               block->secAdr);
        return RET_ERROR_NO_ANSWER;
    }
    PA_LOG(block, INFO, op, "ACK kam an -> Primäradresse %d wurde Zähler \"%s\" erfolgreich zugewiesen.\n",
           target, block->secAdr);
    longSleep(MBUS_READDRESS_PAUSE_US);
    // readBack() gives -1 after two failed tries, which recordReaddressing() turns into
    // RET_ERROR_NO_ACK_ON_REQ.
    return recordReaddressing(block, op, readBack(block, op, target, select), target, fromSearch);
}

/* Selects the meter and tells it its new address; true once it acknowledged. */
bool tellSelectedMeter(TCPIoCtrl *block, const char *op, int target)
{
    for (int attempt = 1; attempt <= kReaddressTries; ++attempt) {
        sendSndNke(block, MBUS_PRIMARY_ADDRESS_SELECTED);
        const int selected = sendSelect(block, block->secAdr, nullptr);
        PA_LOG(block, INFO, op, "Sende SELECT und warte auf ACK (E5), Versuch-Nr. %d.\n", attempt);
        // A missing selection acknowledgement and a refused address both use up one of the two
        // tries; each try starts again with SND_NKE and a new selection.
        if (selected != MBUS_ACK)
            continue;
        const int ack = sendAddressToSelected(block, block->secAdr, target);
        PA_LOG(block, INFO, op, "Warte auf ACK.\n");
        if (ack == MBUS_ACK)
            return true;
    }
    return false;
}

/* Tells the meter at the command's primary address its new address. Meters sharing the old address
 * all take the new one and answer at once: only a garbled answer is tried again, silence counts as
 * taken. */
bool tellMeterAtItsAddress(TCPIoCtrl *block, const char *op, int target)
{
    for (int attempt = 1; attempt <= kReaddressTries; ++attempt) {
        // Uses the current frame count bit without flipping it, so a try repeated after a garbled
        // answer sends the same bit.
        mbus_setPrimAdrViaPrimaryAddressing(block, block->primAdr, target, getFcb());
        const int ack = exchangeForAck(block);
        PA_LOG(block, INFO, op, "Warte auf ACK.\n");
        // Two garbled answers in a row give false, and the re-addressing then ends with
        // RET_ERROR_NO_ANSWER.
        if (ack != MBUS_GARBLED)
            return true;
    }
    return false;
}

/* autoSetNewPrimaryAddress() by selection (select) or at the meter's primary address. */
int readdress(TCPIoCtrl *block, const char *op, bool select)
{
    PA_LOG(block, INFO, op,
           "aktuell zugewiesene Primäradresse %d wird für Zähler mit der Sekundäradresse \"%s\" geändert.\n",
           block->primAdr, block->secAdr);
    bool fromSearch = false;
    const int target = readdressTarget(block, op, &fromSearch);
    // Without a target the result is -1 before any telegram is sent.
    if (target < 0)
        return RET_ERROR;
    const bool accepted =
        select ? tellSelectedMeter(block, op, target) : tellMeterAtItsAddress(block, op, target);
    return finishReaddressing(block, op, accepted, target, fromSearch, select);
}

/* Learns from the answers of the meter at primAdr; see updateSecondaryAddressFromMBus(). */
int learnSecondaryAddress(TCPIoCtrl *block, int primAdr)
{
    const char *op = "updateSecondaryAddressFromMBus";
    MbusParameter &job = block->mbusParameter;
    if (!inRange(primAdr)) {
        PA_LOG(block, INFO, op, "Ungültige Primäradresse entdeckt: %d\n", primAdr);
        return RET_ERROR_INV_PRIMADDR;
    }
    // Only a garbled answer to SND_NKE stops here; an ACK or no answer both go on to the read.
    if (sendSndNke(block, primAdr) == MBUS_GARBLED) {
        PA_LOG(block, ERROR, op, "Antwort auf SND_NKE an Primäradresse %d ist gestört.\n", primAdr);
        return RET_ERROR_COLLISION;
    }
    for (int telegrams = 0;;) {
        const int answer = requestData(block, primAdr);
        // Silence ends the read with RET_ERROR_NO_ANSWER at any telegram, even after earlier
        // telegrams were read.
        if (answer == MBUS_DATA_NONE)
            return RET_ERROR_NO_ANSWER;
        if (answer == MBUS_DATA_INVALID) {
            PA_LOG(block, ERROR, op, "ungültige Antwort von Primäradresse %d - Sekundäradresse unbekannt.\n",
                   primAdr);
            return RET_ERROR_INV_TELEGRAM;
        }
        std::string secondary, access, status;
        mbusDataHeaderAnalyze(block, &secondary, &access, &status);
        PA_LOG(block, INFO, op, "secAdr = \"%s\"   access = %s   status = %s\n", secondary.c_str(),
               access.c_str(), status.c_str());
        // The list changes only when the secondary address is known and neither it nor primAdr is
        // listed yet; once entered, later telegrams find the meter listed.
        if (secondary.empty()) {
            PA_LOG(block, WARNING, op, "Konnte Sekundäradresse nicht ermitteln.\n");
        } else if (listed(block, secondary.c_str())) {
            PA_LOG(block, INFO, op, "Sekundäradresse \"%s\" ist bereits in Liste eingetragen.\n",
                   secondary.c_str());
        } else if (existPrimaryAdrInList(block, MBUS_LIST_PERMANENT, primAdr)) {
            PA_LOG(block, INFO, op, "Primäradresse %d ist bereits in Liste eingetragen.\n", primAdr);
        } else {
            snprintf(job.secAdr, sizeof job.secAdr, "%s", secondary.c_str());
            PA_LOG(block, INFO, op, "Trage Primäradresse %d für Sekundäradresse \"%s\" in der Liste ein.\n",
                   primAdr, job.secAdr);
            setManualPrimaryAddressToList(block, MBUS_LIST_PERMANENT, job.secAdr,
                                          static_cast<uint8_t>(primAdr), 0);
        }
        MbusRecordInfo records[MBUS_MAX_RECORDS];
        int count = 0;
        int decoderError = RET_OK;
        // A decoder error is logged but does not end the read; only the announcement of more
        // telegrams does.
        const bool more = analyzeAnswer(block, records, &count, &decoderError);
        ++telegrams;
        if (more) {
            toggleFcb();
            PA_LOG(block, INFO, op, "bNext nach Telegrammbehandlung: %s, fcb = %d.\n", "true", getFcb());
        }
        if (decoderError != RET_OK)
            PA_LOG(block, ERROR, op, "Fehler von mbusTelegramAnalyze: \"%s\" (%d)\n",
                   mbusServerGetErrorTextFromInt(decoderError), decoderError);
        // param 0 reads all telegrams, a positive param that many, and a negative one stops after
        // the first. Example: param 2 reads telegram 1 (1 < 2, go on) and telegram 2 (2 < 2 fails,
        // stop).
        const bool wanted = job.param == 0 || (job.param > 0 && telegrams < job.param);
        if (!more || !wanted || telegrams >= MBUS_MAX_TELEGRAMS_PER_READ || jobAbortRequested(block, op))
            return RET_OK;
    }
}

} // namespace

int getPrimaryAddress(TCPIoCtrl *block, int *primAdr)
{
    const char *op = "getPrimaryAddress";
    MbusParameter &job = block->mbusParameter;
    PA_LOG(block, INFO, op, "suche Primäradresse (vor Suche: %d) für Sekundäradresse \"%s\"\n", *primAdr,
           job.secAdr);
    // The buffer holds the error texts lookUpOnBus() logs; once obtained, it is freed on every
    // path.
    char *message = static_cast<char *>(myAlloc(kMessageSize, kModule, __LINE__, blockThreadName(block), op));
    if (!message) {
        PA_LOG(block, ERROR, op, "Nicht genügend Speicher.\n");
        return RET_ERROR_INSUFFICIENT_MEM;
    }
    int result = RET_OK;
    // Fewer than 8 characters count as no secondary address: an in-range *primAdr is kept
    // unchanged with 0, anything else gives -1, and the bus is not asked.
    if (strnlen(job.secAdr, sizeof job.secAdr) < 8) {
        if (inRange(*primAdr)) {
            PA_LOG(block, INFO, op,
                   "Keine Sekundäradresse gegeben -> Fallback zur übergebenen Primäradresse.\n");
        } else {
            PA_LOG(block, WARNING, op, "Keine gültige Primär- oder Sekundäradresse gegeben.\n");
            result = RET_ERROR;
        }
    } else {
        int known = -1;
        // Only a primary-mode job may take the address from the list; a secondary-mode job always
        // selects the meter on the bus.
        if (!secondaryMode(block)) {
            PA_LOG(block, INFO, op, "suche in Adressliste...\n");
            known = getPrimaryAdrFromList(block, MBUS_LIST_PERMANENT, job.secAdr);
        }
        // Any listed value counts, 253 included, and is returned without bus traffic.
        if (known >= 0)
            *primAdr = known;
        else
            result = lookUpOnBus(block, primAdr, message);
    }
    PA_LOG(block, INFO, op, "Primäradresse nach Suche: %d\n", job.primAdr);
    myFree(message, kModule, __LINE__, blockThreadName(block), op);
    return result;
}

int checkAndUpdatePrimaryAddress(TCPIoCtrl *block, bool busLookup)
{
    const char *op = "checkAndUpdatePrimaryAddress";
    // The job's address decides the path; primAdrKnown starts at 0 on every call.
    const int primAdr = block->mbusParameter.primAdr;
    block->primAdrKnown = 0;
    PA_LOG(block, INFO, op, "Betrete %s\n", op);
    // An in-range address that is unique and present in the list needs no bus; one that is unique
    // but absent, or shared, falls through to the lookup.
    if (inRange(primAdr)) {
        if (!isUniquePrimaryAdrInList(block, MBUS_LIST_PERMANENT, primAdr)) {
            PA_LOG(block, WARNING, op,
                   "übergebene Primäradresse %d fehlt oder ist nicht eindeutig in der Liste.\n", primAdr);
        } else {
            PA_LOG(block, INFO, op, "übergebene Primäradresse %d ist eindeutig.\n", primAdr);
            if (existPrimaryAdrInList(block, MBUS_LIST_PERMANENT, primAdr)) {
                block->addressModePrimary = 1;
                block->primAdrKnown = 1;
                return RET_OK;
            }
        }
    } else if ((primAdr == MBUS_PRIMARY_ADDRESS_SELECTED || primAdr == 0) && secondaryMode(block)) {
        // This is the only path on which busLookup is consulted; the lookup after it always calls
        // getPrimaryAddress().
        return keepSecondaryAddressing(block, primAdr, busLookup);
    }
    return settleFromLookup(block, primAdr);
}

int autoSetNewPrimaryAddress(TCPIoCtrl *block)
{
    // Re-addressing by selection of the command's secondary address.
    return readdress(block, "autoSetNewPrimaryAddress", true);
}

int autoSetNewPrimaryAddressViaPrimaryAddressing(TCPIoCtrl *block)
{
    return readdress(block, "autoSetNewPrimaryAddressViaPrimaryAddressing", false);
}

int updateSecondaryAddressFromMBus(TCPIoCtrl *block)
{
    // The whole telegram record is copied and put back after the read, so callers keep their last
    // telegram whatever the outcome; primAdrKnown stays reset.
    const MbusTelegram saved = block->telegram;
    block->primAdrKnown = 0;
    PA_LOG(block, INFO, "updateSecondaryAddressFromMBus", "Betrete %s\n", "updateSecondaryAddressFromMBus");
    const int result = learnSecondaryAddress(block, block->mbusParameter.primAdr);
    block->telegram = saved;
    return result;
}
