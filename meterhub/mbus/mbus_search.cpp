/*
 * The slave search (mbus_search.h) and its job SLAVE_SEARCH.
 *
 * Ownership: the search state below belongs to the one search that runs; the job's control block
 * (the client thread's) holds the lists and tables it fills. The client's background thread only
 * sets the block's abortRequested, which the job reads between the steps and inside the reads.
 *
 * Lock order: a step takes the bus semaphore for its exchanges and releases it before the job
 * sends the progress line; the clean-up of addresses holds it while it exchanges telegrams.
 */

#include "mbus_search.h"

#include "fileio.h"
#include "mbus_alloc.h"
#include "mbus_client_response.h"
#include "mbus_config.h"
#include "mbus_control.h"
#include "mbus_decode_p.h"
#include "mbus_devicepath.h"
#include "mbus_encode.h"
#include "mbus_helpers.h"
#include "mbus_jobs_p.h"
#include "mbus_log.h"
#include "mbus_primary_address.h"
#include "transceiver.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Size of each of the two address texts a step allocates; readAnswerAddress gets it as the limit
// of both.
const char *const kModule = "mbus_control";
constexpr int kStepBufferSize = 32;
// Width of a selection pattern; the log lines and the progress line read bytes 0 to 7 of it.
constexpr int kPatternBytes = MBUS_SECONDARY_ADDRESS_BYTES;
// The identification number is searched digit by digit: positions 0 to 7 are its decimal digits,
// two per pattern byte, so pattern bytes 0 to 3 come from the digits.
constexpr int kIdDigits = 8;
/* Positions 8 to 10 stand for pattern bytes 4 to 6; a collision at 11 cannot be refined. */
constexpr int kLastPosition = 11;
// Pause given to longSleep after each primary search step.
constexpr uint64_t kStepPauseUs = 100;
// Pause before the next REQ_UD2 try of a polled address, and before a refined pattern is selected.
constexpr uint64_t kRetryPauseUs = 250000;
/* A collision is drained by receiving until the line is quiet, at most this often. */
constexpr int kDrainReceives = 8;

// Logs on behalf of the block under the ENCODE domain; operation names the step, and format and
// arguments work as for printf.
#define SEARCH_LOG(block, level, operation, format, ...)                                                     \
    MBUS_LOG_AS((block), LogDomain::ENCODE, (level), (operation), format, ##__VA_ARGS__)

// State carried from one search step to the next. Steps are separate calls from the job loop, so
// none of it may live on a step's stack. The primary and the secondary fields are each used only
// by their own search.
struct SearchState
{
    /* Primary search */
    int current;
    // Address at which the primary search stops. The step clamps it to
    // MBUS_HIGHEST_PRIMARY_ADDRESS, so a full-range value one above that ends at the highest
    // address.
    int end;
    /* Secondary search, patterns in display order */
    uint8_t mask[kPatternBytes];
    // Current refinement depth: 0 to 7 index digits, 8 to 10 stand for pattern bytes 4 to 6, and
    // 11 is the deepest.
    int position;
    // Digit values 0 to 9 up to position; values behind it may still hold the mask's 0x0F or stale
    // digits, which buildPattern hides.
    int digits[kIdDigits];
    // Pattern sent with SELECT. Bytes 0 to 3 are rebuilt from digits every step; bytes 4 on change
    // only through refinement and incrementing.
    uint8_t pattern[kPatternBytes];
    /* Work memory was missing in a step or the abort check. */
    bool outOfMemory;
};

// One instance for the whole module. jobSlaveSearch resets outOfMemory, and the first step of each
// search (firstCall) sets the rest.
SearchState sSearch;

// SELECT_ACK means an acknowledgement came and the line stayed quiet afterward.
enum SelectOutcome { SELECT_ACK, SELECT_NOTHING, SELECT_COLLISION };
// READ_SELECT_AGAIN: the meter was re-addressed and must be selected once more before it is read.
enum ReadOutcome { READ_FOUND, READ_UNREADABLE, READ_SELECT_AGAIN };

/* The two text buffers of a step (secondary and primary address of an answer). */
struct StepBuffers
{
    char *secondary = nullptr;
    char *primary = nullptr;

    // Allocates both texts. When either allocation fails, both are freed, outOfMemory is set and
    // the step ends before touching the bus. Returns true only when both buffers are held.
    bool take(TCPIoCtrl *block, const char *op)
    {
        secondary =
            static_cast<char *>(myAlloc(kStepBufferSize, kModule, __LINE__, blockThreadName(block), op));
        primary =
            static_cast<char *>(myAlloc(kStepBufferSize, kModule, __LINE__, blockThreadName(block), op));
        if (secondary && primary)
            return true;
        release(block, op);
        SEARCH_LOG(block, ERROR, op, "Nicht genügend Speicher.\n");
        sSearch.outOfMemory = true;
        return false;
    }
    // Frees whichever buffers are held and nulls both, so a second call frees nothing twice.
    void release(TCPIoCtrl *block, const char *op)
    {
        for (char *buffer : {secondary, primary}) {
            if (buffer)
                myFree(buffer, kModule, __LINE__, blockThreadName(block), op);
        }
        secondary = primary = nullptr;
    }
};

bool inRange(int primAdr)
{
    return isPrimaryAddressInSearchRange(primAdr);
}

const char *jobWord(const TCPIoCtrl *block)
{
    return block->mbusParameter.command;
}

/* The secondary and primary address texts of the valid answer in rx, into the step's buffers. */
void readAnswerAddress(TCPIoCtrl *block, StepBuffers *buffers)
{
    mbus_getIdFromTelegram(block, buffers->secondary, kStepBufferSize, buffers->primary, kStepBufferSize);
}

RecordTarget searchListTarget(TCPIoCtrl *block, const char *secAdr, RecordLogStyle style, const char *op,
                              bool more)
{
    // Records go to the search list under the meter's secondary address; more tells storage
    // whether further telegrams of the meter follow.
    return RecordTarget{MBUS_LIST_SEARCH, false, 0, secAdr, false, true, style, op, jobWord(block), more};
}

/* ---- Primary search ------------------------------------------------------------------------------ */

void startPrimarySearch(TCPIoCtrl *block, const char *op)
{
    // A full-range search starts at the configured start address, not at 0.
    sSearch.current = mbusServerPrimaryAddressSearchStart;
    // A negative searchFrom means no pre-selection: every address from the start up to the highest
    // is polled.
    if (block->searchFrom < 0) {
        sSearch.end = MBUS_HIGHEST_PRIMARY_ADDRESS + 1;
        SEARCH_LOG(block, INFO, op, "full range slave search by primary address started\n");
        return;
    }
    sSearch.current = block->searchFrom;
    // With a start but no end, only that one address is polled: end equals current, so the first
    // step ends the search.
    if (block->searchTo < 0) {
        sSearch.end = sSearch.current;
        SEARCH_LOG(block, INFO, op, "slave search by primary address started, address pre-selection %d\n",
                   sSearch.current);
        return;
    }
    sSearch.end = block->searchTo;
    SEARCH_LOG(block, INFO, op, "slave search by primary address started, address range from %d to %d\n",
               sSearch.current, sSearch.end);
}

/* The first valid answer of a polled address: the meter enters the lists. */
void enterPolledMeter(TCPIoCtrl *block, StepBuffers *buffers, const char *op)
{
    readAnswerAddress(block, buffers);
    // The primary address is taken from the answer's own frame, not from the address that was
    // polled.
    const int primAdr = mbus_getPrimaryAddressFromTelegram(block->telegram.rx);
    block->primAdr = primAdr;
    SEARCH_LOG(block, INFO, op, "aktuell zugewiesene Primäradresse: %d.\n", primAdr);
    const uint8_t address = static_cast<uint8_t>(primAdr);
    const char *secAdr = buffers->secondary;
    // An address not yet in the permanent list enters both lists. An address already listed enters
    // only the search list, with the last argument 1 when another secondary address holds it.
    if (!existPrimaryAdrInList(block, MBUS_LIST_PERMANENT, primAdr)) {
        setManualPrimaryAddressToList(block, MBUS_LIST_PERMANENT, secAdr, address, 0);
        setManualPrimaryAddressToList(block, MBUS_LIST_SEARCH, secAdr, address, 0);
    } else if (!primaryAddressHeldByAnother(block, secAdr, primAdr)) {
        setManualPrimaryAddressToList(block, MBUS_LIST_SEARCH, secAdr, address, 0);
    } else {
        SEARCH_LOG(block, WARNING, op,
                   "aktuell zugewiesene Primäradresse %d ist nicht eindeutig und muss geändert werden.\n",
                   primAdr);
        setManualPrimaryAddressToList(block, MBUS_LIST_SEARCH, secAdr, address, 1);
    }
}

/* REQ_UD2 tries for telegram k of a polled address; true for a valid answer. */
bool requestPolled(TCPIoCtrl *block, int address, int k, const char *op)
{
    // A configured count of zero or less still gives one try.
    const int tries = mbusServerSearchReqUD2Tries > 0 ? mbusServerSearchReqUD2Tries : 1;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        SEARCH_LOG(block, INFO, op,
                   "*** Sende REQ_UD2 an Primäradresse %d, Versuch-Nr. %d von maximal %d ***\n", address,
                   attempt, tries);
        // Telegram 0 goes out with FCB 1, telegram 1 with 0, and so on, so each follow-up request
        // alternates the bit.
        setFcb(k % 2 == 0 ? 1 : 0);
        const bool valid = requestData(block, address) == MBUS_DATA_VALID;
        SEARCH_LOG(block, INFO, op, "*** Ergebnis für Versuch-Nr. %d: err = %d ***\n", attempt,
                   valid ? 0 : 1);
        if (valid)
            return true;
        // The pause and the abort check follow only a failed try.
        longSleep(kRetryPauseUs);
        if (jobAbortRequested(block, op))
            return false;
    }
    return false;
}

/* Splits the valid answer of a meter found (telegram number tele + 1) into records; false, logged,
 * for a malformed one. A SON or END meter is asked for no telegram after its second. */
bool splitFoundAnswer(TCPIoCtrl *block, const char *secAdr, int tele, MbusRecordInfo *records, int *count,
                      bool *more, const char *op)
{
    // Records are split before the error is checked, so count and more are set even for a
    // malformed answer; callers use them only after true.
    int decoderError = RET_OK;
    *more = analyzeAnswer(block, records, count, &decoderError);
    // tele is 0-based here. A SON or END meter still gets its second telegram (tele 0 with more
    // true) asked for, but at tele 1 more is forced to false.
    if (tele >= 1 && checkForSonOrEndDevice(secAdr))
        *more = false;
    if (decoderError == RET_OK)
        return true;
    SEARCH_LOG(block, ERROR, op, "Fehler von mbusTelegramAnalyze: \"%s\" (%d)\n",
               mbusServerGetErrorTextFromInt(decoderError), decoderError);
    return false;
}

/* The telegrams of the meter at the polled address. */
void readPolledMeter(TCPIoCtrl *block, int address, StepBuffers *buffers, const char *op)
{
    StoreTally tally;
    bool valid = false;
    // k counts the telegrams read. The k++ inside the split call hands it the 0-based number, and
    // storeRecords then gets the 1-based one.
    for (int k = 0;;) {
        valid = requestPolled(block, address, k, op);
        if (!valid)
            break;
        // The meter enters the lists only on its first answer; later telegrams only add records.
        if (k == 0)
            enterPolledMeter(block, buffers, op);
        MbusRecordInfo records[MBUS_MAX_RECORDS];
        int count = 0;
        bool more = false;
        if (!splitFoundAnswer(block, buffers->secondary, k++, records, &count, &more, op))
            break;
        storeRecords(block, records, count, k,
                     searchListTarget(block, buffers->secondary, RECORDS_OF_PRIMARY, op, more), &tally);
        // Stopping at the last telegram, at the read limit or on abort leaves valid true, so the
        // meter is reported found.
        if (!more || readLimitReached(block, tally, k, op) || jobAbortRequested(block, op))
            break;
    }
    logStoreLosses(block, tally, op, buffers->secondary);
    // valid reflects only the last request. When a later telegram's request fails, the meter stays
    // listed, but the step logs no valid answer and clears the answer.
    if (valid) {
        SEARCH_LOG(block, INFO, op, "Slave gefunden: [ %s, %s ]\n", buffers->secondary, buffers->primary);
        return;
    }
    SEARCH_LOG(block, INFO, op, "KEINE GÜLTIGE ANTWORT AUF REQ_UD2 erhalten.\n");
    clearAnswer(block);
}

/* ---- Secondary search ---------------------------------------------------------------------------- */

int maskNibble(int position)
{
    // Two digits per mask byte, with even positions in the high nibble: position 3 is the low
    // nibble of mask[1].
    const uint8_t byte = sSearch.mask[position / 2];
    return position % 2 == 0 ? byte >> 4 : byte & 0x0F;
}

void startSecondarySearch(TCPIoCtrl *block, const char *op)
{
    // A SND_NKE to the selection address goes out before any pattern, so no meter stays selected
    // from earlier traffic.
    sSearch.digits[0] = 0;
    sSearch.position = 0;
    sendSndNke(block, MBUS_PRIMARY_ADDRESS_SELECTED);
    // Without a mask text every nibble is 0x0F, so nothing is fixed.
    memset(sSearch.mask, 0xFF, sizeof sSearch.mask);
    if (block->searchMask[0] != '\0')
        mbus_getAddressMaskFromString(sSearch.mask, block->searchMask);
    const uint8_t *m = sSearch.mask;
    SEARCH_LOG(block, INFO, op,
               "slave search started, pre-selection address mask: %02X %02X %02X %02X %02X %02X %02X %02X\n",
               m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]);
    // Digit 0 starts at 0 unless the mask fixes it. Digits 1 to 7 start as the mask's nibbles,
    // wildcards included.
    if (maskNibble(0) != 0x0F)
        sSearch.digits[0] = maskNibble(0);
    // position is counted up for each fixed nibble among digits 1 to 7. Example: mask 12 FF …
    // gives digits 1 and 2 and position 1, so the first pattern is 12 FF FF FF FF FF FF FF.
    for (int i = 1; i < kIdDigits; ++i) {
        sSearch.digits[i] = maskNibble(i);
        if (maskNibble(i) != 0x0F)
            ++sSearch.position;
    }
    // Bytes 4 on start as wildcards; buildPattern leaves them to refinement.
    memset(sSearch.pattern, 0xFF, sizeof sSearch.pattern);
}

/* The pattern of the current position: the digits up to it, wildcards behind it. */
void buildPattern()
{
    const int position = sSearch.position;
    for (int i = 0; i < kIdDigits / 2; ++i) {
        // Example: position 2 with digits 3, 5, 7 gives pattern[0] 0x35 and pattern[1] 0x7F, the
        // digit behind position staying a wildcard.
        const int high = 2 * i <= position ? sSearch.digits[2 * i] : 0x0F;
        const int low = 2 * i + 1 <= position ? sSearch.digits[2 * i + 1] : 0x0F;
        sSearch.pattern[i] = static_cast<uint8_t>((high << 4) | low);
    }
    // While digits are refined, every byte from 4 on is a wildcard. From position 8 on, bytes 4 up
    // to position-4 keep their values: position 9 keeps bytes 4 and 5 and sets 6 and 7 to 0xFF.
    const int firstWildcard = position < kIdDigits ? kIdDigits / 2 : position - 3;
    for (int i = firstWildcard; i < kPatternBytes; ++i)
        sSearch.pattern[i] = 0xFF;
}

/* Receives until the line is quiet after a collision. */
void drainLine(TCPIoCtrl *block)
{
    // Stops at the first receive that yields nothing, or after kDrainReceives receives on a line
    // that stays busy.
    for (int i = 0; i < kDrainReceives; ++i) {
        mbus_rx(block);
        if (block->telegram.len_rx <= 0)
            return;
    }
}

/* The SELECT series of the current pattern. */
SelectOutcome selectSeries(TCPIoCtrl *block, const char *op)
{
    // The number of tries comes from configuration, at least one.
    const int tries = mbusServerSearchSelectTries > 0 ? mbusServerSearchSelectTries : 1;
    const uint8_t *p = sSearch.pattern;
    SelectOutcome outcome = SELECT_NOTHING;
    int silent = 0;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        SEARCH_LOG(block, INFO, op, "Selektiere MBUS-ID: %02X %02X %02X %02X %02X %02X %02X %02X\n", p[0],
                   p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
        mbus_select(block, nullptr, p, getFcb());
        mbus_rxtx(block);
        SEARCH_LOG(block, INFO, op, "Sende SELECT und warte auf ACK (E5), Versuch-Nr. %d.\n", attempt);
        const int ack = mbus_checkACK(block);
        // An ACK followed by more data on the line falls through to the collision branch below.
        if (ack == MBUS_ACK) {
            /* A second meter's acknowledgement may come late: only a quiet line means one meter. */
            mbus_rx(block);
            if (block->telegram.len_rx <= 0) {
                SEARCH_LOG(block, INFO, op, "ACK (E5) wurde empfangen, Versuch-Nr. %d.\n", attempt);
                outcome = SELECT_ACK;
                break;
            }
        } else if (ack == MBUS_NOTHING) {
            SEARCH_LOG(block, INFO, op,
                       "Beim Warten auf ACK (E5) wurde KEINE ANTWORT empfangen, Versuch-Nr. %d.\n", attempt);
            // Two silent tries end the series as SELECT_NOTHING, even when more tries are
            // configured.
            if (++silent >= 2)
                break;
            continue;
        }
        // Reached for an ACK followed by traffic, and for any check result other than ACK or
        // nothing.
        SEARCH_LOG(block, INFO, op,
                   "Beim Warten auf ACK (E5) fand eine Telegramm-KOLLISION statt, Versuch-Nr. %d.\n",
                   attempt);
        // The line is drained so the collided frames do not turn up as the answer of the next
        // exchange.
        drainLine(block);
        outcome = SELECT_COLLISION;
        break;
    }
    SEARCH_LOG(block, INFO, op, "Überprüfe auf ACK (E5) in Antwort.\n");
    if (outcome == SELECT_ACK)
        SEARCH_LOG(block, INFO, op, "ACK (E5) wurde empfangen.\n");
    else if (outcome == SELECT_NOTHING)
        SEARCH_LOG(block, INFO, op, "Beim Warten auf ACK (E5) wurde KEINE ANTWORT empfangen.\n");
    else
        SEARCH_LOG(block, INFO, op, "Beim Warten auf ACK (E5) fand eine Telegramm-KOLLISION statt.\n");
    return outcome;
}

/* A meter whose address is irregular or shared gets a free one (step 7.2); false when its address
 * may stay. */
bool readdressIfNeeded(TCPIoCtrl *block, const char *secAdr, int primAdr, const char *op)
{
    // An address outside the search range, or one held by another secondary address, is changed;
    // otherwise the function returns false and the caller keeps the address.
    if (!inRange(primAdr))
        SEARCH_LOG(block, WARNING, op,
                   "aktuell zugewiesene Primäradresse %d ist nicht regulär und muss geändert werden.\n",
                   primAdr);
    else if (primaryAddressHeldByAnother(block, secAdr, primAdr))
        SEARCH_LOG(block, WARNING, op,
                   "aktuell zugewiesene Primäradresse %d ist nicht eindeutig und muss geändert werden.\n",
                   primAdr);
    else
        return false;
    // block->primAdr and block->secAdr are set before autoSetNewPrimaryAddress is called, as
    // cleanUpAddresses also does.
    block->primAdr = primAdr;
    snprintf(block->secAdr, sizeof block->secAdr, "%s", secAdr);
    toggleFcb();
    block->mbusParameter.error = autoSetNewPrimaryAddress(block);
    // When the new address cannot be set, the meter is listed under its old address and the job
    // error keeps the failure.
    if (block->mbusParameter.error != RET_OK)
        setManualPrimaryAddressToList(block, MBUS_LIST_SEARCH, secAdr, static_cast<uint8_t>(primAdr), 0);
    // true is returned even when setting failed. The SND_NKE deselects the meter, and the caller
    // selects it again.
    sendSndNke(block, MBUS_PRIMARY_ADDRESS_SELECTED);
    return true;
}

/* The first valid answer of the selected meter: its address is checked and it enters the lists.
 * False when it was re-addressed and is to be selected again. */
bool enterSelectedMeter(TCPIoCtrl *block, StepBuffers *buffers, bool *readdressed, const char *op)
{
    readAnswerAddress(block, buffers);
    // The answer's secondary address is compared with the pattern; a mismatch is only logged, and
    // the meter is still entered.
    const uint8_t *address = block->telegram.rx + MBUS_POS_ADDRESS;
    if (!mbus_IdMatches(address, sSearch.pattern))
        SEARCH_LOG(
            block, WARNING, op,
            "Sekundäradresse im empfangenen Antworttelegramm %02X %02X %02X %02X %02X %02X %02X %02X passt "
            "nicht zur Selektion.\n",
            address[0], address[1], address[2], address[3], address[4], address[5], address[6], address[7]);
    const int primAdr = mbus_getPrimaryAddressFromTelegram(block->telegram.rx);
    block->primAdr = primAdr;
    SEARCH_LOG(block, INFO, op, "aktuell zugewiesene Primäradresse: %d.\n", primAdr);
    const char *secAdr = buffers->secondary;
    // Re-addressing is tried once per step. readdressed stays set across selections, so on the
    // second pass the meter is entered with the address it then reports.
    if (!*readdressed && readdressIfNeeded(block, secAdr, primAdr, op)) {
        *readdressed = true;
        return false;
    }
    const uint8_t listed = static_cast<uint8_t>(primAdr);
    // Only in-range addresses enter the permanent list. The search list gets every meter, so
    // cleanUpAddresses also sees the out-of-range ones.
    if (inRange(primAdr) && !existPrimaryAdrInList(block, MBUS_LIST_PERMANENT, primAdr))
        setManualPrimaryAddressToList(block, MBUS_LIST_PERMANENT, secAdr, listed, 0);
    setManualPrimaryAddressToList(block, MBUS_LIST_SEARCH, secAdr, listed, 0);
    return true;
}

/* REQ_UD2 tries to the selected meter for one telegram; true for a valid answer. */
bool requestSelected(TCPIoCtrl *block, const char *op)
{
    const int tries = mbusServerSearchReqUD2Tries > 0 ? mbusServerSearchReqUD2Tries : 1;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        SEARCH_LOG(block, INFO, op, "*** Sende REQ_UD2, Versuch-Nr. %d ***\n", attempt);
        const bool valid = requestData(block, MBUS_PRIMARY_ADDRESS_SELECTED) == MBUS_DATA_VALID;
        SEARCH_LOG(block, INFO, op, "*** Ergebnis für Versuch-Nr. %d: err = %d ***\n", attempt,
                   valid ? 0 : 1);
        // There is no pause between tries and no FCB change here; an abort returns false.
        if (valid || jobAbortRequested(block, op))
            return valid;
    }
    return false;
}

/* Reads the meter that answered the selection alone (step 7). */
ReadOutcome readSelectedMeter(TCPIoCtrl *block, StepBuffers *buffers, bool *readdressed, const char *op)
{
    StoreTally tally;
    int tele = 0;
    for (;;) {
        // A failed first telegram means no meter could be read at all. A failed later one keeps
        // the telegrams already stored.
        if (!requestSelected(block, op)) {
            if (tele == 0)
                return READ_UNREADABLE;
            /* The meter is found; what it sent so far is kept. */
            SEARCH_LOG(block, ERROR, op, "KEINE GÜLTIGE ANTWORT AUF REQ_UD2 ERHALTEN.\n");
            break;
        }
        if (tele == 0 && !enterSelectedMeter(block, buffers, readdressed, op))
            return READ_SELECT_AGAIN;
        MbusRecordInfo records[MBUS_MAX_RECORDS];
        int count = 0;
        bool more = false;
        if (!splitFoundAnswer(block, buffers->secondary, tele++, records, &count, &more, op))
            break;
        // FCB toggles only when another telegram is expected, so the next REQ_UD2 asks for the
        // follow-up.
        if (more)
            toggleFcb();
        storeRecords(block, records, count, tele,
                     searchListTarget(block, buffers->secondary, RECORDS_OF_SECONDARY, op, more), &tally);
        if (!more || readLimitReached(block, tally, tele, op) || jobAbortRequested(block, op))
            break;
    }
    logStoreLosses(block, tally, op, buffers->secondary);
    return READ_FOUND;
}

/* Step 9: the next pattern at the current position, or back one position. */
int incrementPattern(TCPIoCtrl *block, const char *op)
{
    for (;;) {
        int &position = sSearch.position;
        // Digits are read from digits, positions 8 to 10 from pattern bytes 4 to 6; the deepest
        // position reads as 0xFF and so always backs up.
        const int value = position < kIdDigits       ? sSearch.digits[position]
                          : position < kLastPosition ? sSearch.pattern[position - 4]
                                                     : 0xFF;
        const int nibble = position < kIdDigits ? maskNibble(position) : 0x0F;
        SEARCH_LOG(block, INFO, op,
                   "inkrementiere aktuelle Stelle (%d) des Adressmusters: %d (Suchmuster an dieser Stelle: "
                   "0x%1X).\n",
                   position, value, nibble);
        // A digit runs from 0 to 9. At 9, or when the mask fixes it, the loop backs up one
        // position and tries to increment that one.
        if (position < kIdDigits) {
            if (nibble != 0x0F) {
                SEARCH_LOG(
                    block, INFO, op,
                    "aktuelle Stelle %d des Adressmusters (ID) ist fix - kann sie nicht inkrementieren!.\n",
                    position);
            } else if (value < 9) {
                sSearch.digits[position] = value + 1;
                SEARCH_LOG(block, INFO, op, "inkrementiere aktuelle Stelle des Adressmusters (ID) zu %d.\n",
                           value + 1);
                return 1;
            } else {
                SEARCH_LOG(block, INFO, op,
                           "aktuelle Stelle %d des Adressmusters (ID) ist bereits maximal!.\n", position);
            }
        } else if (position < kLastPosition) {
            SEARCH_LOG(block, INFO, op,
                       "inkrementiere aktuelle Stelle des Adressmusters (Hersteller, Version und Medium).\n");
            // Bytes step up to 0xFE; a byte already at that value backs up.
            if (value < 0xFE) {
                sSearch.pattern[position - 4] = static_cast<uint8_t>(value + 1);
                return 1;
            }
            SEARCH_LOG(
                block, INFO, op,
                "aktuelle Stelle des Adressmusters (Hersteller, Version und Medium) ist bereits 0xFF.\n");
        }
        // Backing past position 0 ends the search. Example: digit 0 at 9 with a free mask returns
        // 0.
        if (position == 0) {
            SEARCH_LOG(block, INFO, op, "slave search finished\n");
            return 0;
        }
        // Backing up leaves the deeper digits as they are: buildPattern hides them behind
        // wildcards, and refinePattern resets the next one to 0.
        --position;
        SEARCH_LOG(block, INFO, op, "aktuelle Stelle ist bereits maximal -> dekrementiere pos zu %d.\n",
                   position);
    }
}

/* Why a pattern is refined: several meters answered it, or the one that answered could not be read
 * (two meters whose acknowledgements summed to one). */
enum RefineCause { REFINE_COLLISION, REFINE_UNREADABLE };

/* A whole address that still collides, or whose meter cannot be read: the meter is named and
 * skipped, and the search goes on with the next pattern. */
int skipWholeAddress(TCPIoCtrl *block, RefineCause cause, const char *op)
{
    const uint8_t *p = sSearch.pattern;
    // Only a collision logs two meters with the same address; the unreadable case gets only the
    // general line.
    if (cause == REFINE_COLLISION)
        SEARCH_LOG(block, ERROR, op, "2 Slaves mit gleicher Sekundaeradresse gefunden!!\n");
    const char *what = cause == REFINE_COLLISION ? "mehreren Zählern, die nicht getrennt werden können"
                                                 : "einem Zähler, der nicht lesbar antwortet";
    mbusServerLogD(
        LogDomain::ENCODE | LogDomain::MBUS, ERROR,
        "%s->%s(%d): die vollständige Adresse %02X %02X %02X %02X %02X %02X %02X %02X (Identnummer "
        "%02X%02X%02X%02X) gehört %s - übersprungen, die Suche geht weiter.\n",
        logThreadName(block), op, logClientIndex(block), p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[0],
        p[1], p[2], p[3], what);
    // The full address is left behind by moving on to the next pattern, as if nothing had
    // answered.
    return incrementPattern(block, op);
}

/* Step 8: a pattern that several meters answered is made one digit (or byte) longer. */
int refinePattern(TCPIoCtrl *block, RefineCause cause, const char *op)
{
    SEARCH_LOG(block, INFO, op, "Telegramm-KOLLISION - verfeinere Adress-Suchmuster.\n");
    // The answer is cleared, and the bus is left quiet for kRetryPauseUs before the longer pattern
    // goes out.
    clearAnswer(block);
    longSleep(kRetryPauseUs);
    // At the deepest position nothing can be added, so the address is skipped.
    if (sSearch.position >= kLastPosition)
        return skipWholeAddress(block, cause, op);
    // The new position starts at 0, as a digit or a byte value. Example: a collision on 0F FF … at
    // position 0 gives position 1, and the next step selects 00 FF FF FF FF FF FF FF.
    const int position = ++sSearch.position;
    if (position < kIdDigits)
        sSearch.digits[position] = 0;
    else if (position < kLastPosition)
        sSearch.pattern[position - 4] = 0;
    return 1;
}

void logStat(TCPIoCtrl *block, const char *op, int stat, int err)
{
    SEARCH_LOG(block, INFO, op, "stat = %d, err = %d\n", stat, err);
}

/* The exchanges of one secondary step after its pattern was built. */
int secondaryStep(TCPIoCtrl *block, StepBuffers *buffers, const char *op)
{
    // Returns 1 while the search goes on and 0 when it is finished. The loop runs a second time
    // only after a re-addressing, which readdressed allows once.
    bool readdressed = false;
    for (;;) {
        const SelectOutcome selected = selectSeries(block, op);
        if (selected == SELECT_COLLISION) {
            logStat(block, op, 2, 1);
            return refinePattern(block, REFINE_COLLISION, op);
        }
        if (selected == SELECT_NOTHING)
            return incrementPattern(block, op);
        const ReadOutcome read = readSelectedMeter(block, buffers, &readdressed, op);
        if (read == READ_SELECT_AGAIN)
            continue;
        // An ACK without a readable answer is refined like a collision, since two acknowledgements
        // may have merged into one.
        if (read == READ_UNREADABLE) {
            SEARCH_LOG(block, ERROR, op, "KEINE GÜLTIGE ANTWORT AUF REQ_UD2 ERHALTEN.\n");
            clearAnswer(block);
            sendSndNke(block, MBUS_PRIMARY_ADDRESS_SELECTED);
            logStat(block, op, 1, 1);
            return refinePattern(block, REFINE_UNREADABLE, op);
        }
        // The meter that was read is deselected before the next pattern.
        sendSndNke(block, MBUS_PRIMARY_ADDRESS_SELECTED);
        logStat(block, op, 1, 0);
        SEARCH_LOG(block, INFO, op, "Slave gefunden: [ %s, %s ]\n", buffers->secondary, buffers->primary);
        return incrementPattern(block, op);
    }
}

/* ---- The job ------------------------------------------------------------------------------------- */

/* The progress line of a step: the address polled or the pattern selected. */
void sendProgress(TCPIoCtrl *block, bool primary, const uint8_t *pattern)
{
    // Room for eight bytes as "XX ", with the last space taken by the terminator.
    char text[3 * kPatternBytes + 1];
    if (primary)
        snprintf(text, sizeof text, "%d", pattern[0]);
    else
        snprintf(text, sizeof text, "%02X %02X %02X %02X %02X %02X %02X %02X", pattern[0], pattern[1],
                 pattern[2], pattern[3], pattern[4], pattern[5], pattern[6], pattern[7]);
    // Without memory for the argument the progress line is skipped but the search goes on; the job
    // error is set at its end.
    if (addClientResponseArg(block, "<PATTERN>", text, BusDataTypeString) != RET_OK) {
        JOB_LOG(block, ERROR, "%s: Nicht genügend Speicher für Suchmuster %s in Fortschrittsnachricht.\n",
                jobWord(block), text);
        sSearch.outOfMemory = true;
        return;
    }
    sendClientProgressResponse(block);
    // Arguments are deleted after sending, so the next step's line starts empty.
    deleteResponseArgs(block);
}

/* Removes a file of the output folder; the name is built by the caller into path. */
void removeOutputFile(const char *path)
{
    char host[MBUS_PATH_SETTING_SIZE + 64];
    if (mbusDevicePath(path, host, sizeof host))
        remove(host);
}

/* The client's ABORT, or the abort file in the output folder (removed with the job's work path). */
bool checkAbort(TCPIoCtrl *block)
{
    const char *op = "checkAbort";
    if (block->abortRequested)
        return true;
    // The 32 extra bytes hold "/abort", and later "/mbus_" with the job id.
    const size_t size = strlen(mbusServerPathOutput) + 32;
    char *path = static_cast<char *>(myAlloc(size, kModule, __LINE__, blockThreadName(block), op));
    // Missing memory counts as an abort, so the job ends with RET_ERROR_INSUFFICIENT_MEM.
    if (!path) {
        MBUS_LOG_AS(block, LogDomain::CONTROL, ERROR, op, "Nicht genügend Speicherplatz.\n");
        sSearch.outOfMemory = true;
        return true;
    }
    snprintf(path, size, "%s/abort", mbusServerPathOutput);
    // Only a result of 1 counts as an existing file.
    const bool aborted = fileExists(path) == 1;
    if (aborted) {
        MBUS_LOG_AS(block, LogDomain::CONTROL, INFO, op, "Abbruch-Datei \"%s\" gefunden.\n", path);
        removeOutputFile(path);
        // The job's work path in the output folder is removed together with the abort file.
        snprintf(path, size, "%s/mbus_%d", mbusServerPathOutput, block->mbusParameter.id);
        removeOutputFile(path);
    }
    myFree(path, kModule, __LINE__, blockThreadName(block), op);
    return aborted;
}

/* Reads a re-addressed meter at its new address; its datapoints replace those of the search step. */
void rereadMeter(TCPIoCtrl *block, int address, const char *secAdr, const char *op)
{
    const int tries = mbusServerSearchReqUD2Tries > 0 ? mbusServerSearchReqUD2Tries : 1;
    // A positive param caps the number of telegrams read; zero or less leaves only
    // readLimitReached.
    const int limit = block->mbusParameter.param;
    StoreTally tally;
    int misses = 0;
    // misses counts failed requests over the whole reading, not per telegram.
    for (int tele = 0;;) {
        if (requestData(block, address) != MBUS_DATA_VALID) {
            toggleFcb();
            // FCB is toggled after a failed request too.
            if (++misses >= tries || jobAbortRequested(block, op))
                break;
            continue;
        }
        // Old datapoints are erased only once the meter answers at its new address, so a meter
        // that stays silent keeps those from the search.
        if (tele == 0)
            eraseMBusDatapointInfoBySecAddr(block, MBUS_LIST_SEARCH, secAdr);
        MbusRecordInfo records[MBUS_MAX_RECORDS];
        int count = 0;
        int decoderError = RET_OK;
        const bool more = analyzeAnswer(block, records, &count, &decoderError);
        ++tele;
        if (decoderError != RET_OK) {
            JOB_LOG(block, ERROR, "%s: Fehler von mbusTelegramAnalyze: \"%s\" (%d)\n", jobWord(block),
                    mbusServerGetErrorTextFromInt(decoderError), decoderError);
            break;
        }
        storeRecords(block, records, count, tele,
                     searchListTarget(block, secAdr, RECORDS_OF_CLEAN_UP, op, more), &tally);
        if (!more || (limit > 0 && tele >= limit) || readLimitReached(block, tally, tele, op) ||
            jobAbortRequested(block, op))
            break;
        toggleFcb();
    }
    logStoreLosses(block, tally, op, secAdr);
}

/* Step 7 of the job: every meter found with an irregular or shared primary address gets a free one. */
void cleanUpAddresses(TCPIoCtrl *block)
{
    MbusParameter &job = block->mbusParameter;
    JOB_LOG(block, INFO, "%s: Starte Nachbearbeitung für ungültige oder mehrfach vergebene Primäradressen.\n",
            job.command);
    // The semaphore is held for the whole loop, across every re-addressing and reading.
    mbus_waitSemaphore(block);
    const MbusAddressList &found = block->searchList;
    // Abort is checked before each entry of the search list.
    for (int i = 0; i < found.count && !jobAbortRequested(block, "getMbusParameter"); ++i) {
        const int primAdr = found.primAdr[i];
        const bool flagged = found.isNotUnique[i] != 0;
        // Out of range with the flag counts as not unique, out of range without it as invalid, and
        // in range with the flag as not unique; in range without the flag is kept.
        const char *why = !inRange(primAdr) ? (flagged ? "nicht eindeutig" : "ungültig")
                          : flagged         ? "nicht eindeutig"
                                            : nullptr;
        if (!why)
            continue;
        char secAdr[MBUS_SEC_ADDR_CELL_SIZE];
        snprintf(secAdr, sizeof secAdr, "%s", found.secAdr[i]);
        JOB_LOG(
            block, WARNING,
            "%s: die dem Zähler mit der Sekundäradresse \"%s\" zugewiesene Primäradresse %d ist %s und muss "
            "geändert werden.\n",
            job.command, secAdr, primAdr, why);
        // The meter is first sent a SND_NKE at its current primary address.
        sendSndNke(block, primAdr);
        snprintf(block->secAdr, sizeof block->secAdr, "%s", secAdr);
        block->primAdr = primAdr;
        // In primary mode the meter is re-addressed through primary addressing; otherwise through
        // secondary selection.
        job.error = block->addressMode == BusAddressModePrimary
                        ? autoSetNewPrimaryAddressViaPrimaryAddressing(block)
                        : autoSetNewPrimaryAddress(block);
        // Only a successful assignment leads to a re-read, at block->primAdr as it stands after
        // the assignment call.
        if (job.error == RET_OK)
            rereadMeter(block, block->primAdr, secAdr, "getMbusParameter");
    }
    mbus_postSemaphore(block);
}

void abortSearch(TCPIoCtrl *block)
{
    JOB_LOG(block, INFO, "%s: Abbruch angefordert - beende Suche...\n", jobWord(block));
    clearMbusAddressList(block, MBUS_LIST_SEARCH);
    // An abort ends the job with ret RET_OK and a cleared search list; only a memory shortage sets
    // an error.
    block->ret = RET_OK;
    if (sSearch.outOfMemory)
        block->mbusParameter.error = RET_ERROR_INSUFFICIENT_MEM;
}

/* The frame of a search step: its buffers and the bus semaphore around the step's work; the first
 * call starts the search. 0 without work memory. */
template <typename Work>
int searchStep(TCPIoCtrl *block, const char *op, bool *firstCall, void (*start)(TCPIoCtrl *, const char *),
               Work work)
{
    SEARCH_LOG(block, INFO, op, "Betrete %s.\n", op);
    StepBuffers buffers;
    // Buffers are taken before the semaphore, so a shortage returns 0 without touching the bus or
    // the semaphore.
    if (!buffers.take(block, op))
        return 0;
    buffers.secondary[0] = buffers.primary[0] = '\0';
    mbus_waitSemaphore(block);
    // The start runs inside the first step, under the semaphore, since the secondary start sends a
    // SND_NKE.
    if (*firstCall) {
        *firstCall = false;
        start(block, op);
    }
    const int goesOn = work(&buffers, op);
    // Buffers are freed and the semaphore is posted; the job's progress line goes out after this
    // returns.
    buffers.release(block, op);
    mbus_postSemaphore(block);
    return goesOn;
}

} // namespace

// One primary step: polls sSearch.current, reads all its telegrams and moves on. Returns 1 while
// addresses remain, and 0 after the last one or without memory. Example: searchFrom 5 and searchTo
// 7 poll 5, 6 and 7, returning 0 on 7.
int mbus_slaveSearchPrimary(TCPIoCtrl *block, bool *firstCall, uint8_t *pattern)
{
    const int goesOn = searchStep(block, "mbus_slaveSearchPrimary", firstCall, startPrimarySearch,
                                  [&](StepBuffers *buffers, const char *op) {
                                      const int address = sSearch.current;
                                      pattern[0] = static_cast<uint8_t>(address);
                                      sendSndNke(block, address);
                                      readPolledMeter(block, address, buffers, op);
                                      // end is clamped, so a full-range end one above the highest
                                      // address stops at the highest.
                                      const int last = sSearch.end < MBUS_HIGHEST_PRIMARY_ADDRESS
                                                           ? sSearch.end
                                                           : MBUS_HIGHEST_PRIMARY_ADDRESS;
                                      if (address >= last)
                                          return 0;
                                      ++sSearch.current;
                                      return 1;
                                  });
    // The pause follows every step, the last one included.
    longSleep(kStepPauseUs);
    return goesOn;
}

// One secondary step: builds the pattern of the current position, copies it to the caller for the
// progress line, and selects and reads with it; returns 1 while patterns remain.
int mbus_slaveSearch(TCPIoCtrl *block, bool *firstCall, uint8_t *pattern)
{
    return searchStep(block, "mbus_slaveSearch", firstCall, startSecondarySearch,
                      [&](StepBuffers *buffers, const char *op) {
                          buildPattern();
                          memcpy(pattern, sSearch.pattern, kPatternBytes);
                          return secondaryStep(block, buffers, op);
                      });
}

// Runs search steps until one returns 0 or an abort is seen, then re-addresses irregular or shared
// addresses and sets the job's result.
void jobSlaveSearch(TCPIoCtrl *block, JobBuffers *)
{
    MbusParameter &job = block->mbusParameter;
    JOB_LOG(block, INFO, "%s started.\n", job.command);
    sSearch.outOfMemory = false;
    bool firstCall = true;
    // A job id of zero skips clearing the list and sending progress lines.
    if (job.id != 0)
        clearMbusAddressList(block, MBUS_LIST_SEARCH);
    const bool primary = block->addressMode == BusAddressModePrimary;
    for (;;) {
        // Zeroed each step, so a step without memory reports address 0 or an all-zero pattern.
        uint8_t pattern[kPatternBytes] = {};
        const int goesOn = primary ? mbus_slaveSearchPrimary(block, &firstCall, pattern)
                                   : mbus_slaveSearch(block, &firstCall, pattern);
        if (job.id != 0)
            sendProgress(block, primary, pattern);
        // Abort is checked after every step, the last one included; an abort skips the clean-up.
        if (checkAbort(block)) {
            abortSearch(block);
            return;
        }
        if (!goesOn)
            break;
    }
    cleanUpAddresses(block);
    // A shortage in any step or abort check reports RET_ERROR_INSUFFICIENT_MEM, while the search
    // list stays filled.
    job.error = sSearch.outOfMemory ? RET_ERROR_INSUFFICIENT_MEM : RET_OK;
    block->ret = RET_OK;
    block->telegram.answerType = MBusAnswerNone;
    JOB_LOG(block, INFO, "%s finished.\n", job.command);
}
