/*
 * The exchanges and the record handling that the jobs, the primary-address management and the
 * slave search share (mbus_jobs_p.h).
 */

#include "mbus_jobs_p.h"

#include "mbus_control.h"
#include "mbus_decode_p.h"
#include "mbus_encode.h"
#include "mbus_helpers.h"
#include "mbus_log.h"
#include "transceiver.h"

#include <cstdio>
#include <cstring>

namespace {

// The type text of the record that closes a telegram; storeRecords compares against it to log that
// record and never store it.
const char *const kTelegramEnd = "telegram end";
// The datapoint type under which the first record's timestamp is stored when the target asks for
// one.
const char *const kTimeStamp = "Time Stamp";

#define STEP_LOG(block, level, operation, format, ...)                                                       \
    MBUS_LOG_AS((block), LogDomain::MBUS, (level), (operation), format, ##__VA_ARGS__)

// Logs one decoded record in the wording of the target's style. index is 0-based and shown
// 1-based, so the first record logs as "Datenpunkt 1"; count is shown only by the primary and
// clean-up styles.
void logRecord(TCPIoCtrl *block, const RecordTarget &target, int index, int count, int tele,
               const std::string &type, const std::string &unit, const std::string &value,
               const std::string &extended)
{
    const char *op = target.operation;
    const char *word = target.jobWord;
    switch (target.style) {
    case RECORDS_OF_READING:
        STEP_LOG(block, INFO, op, "%s: Datenpunkt %d von Telegramm %d: [ \"%s\", \"%s\", \"%s\" ]\n", word,
                 index + 1, tele, type.c_str(), unit.c_str(), value.c_str());
        STEP_LOG(block, INFO, op, "%s: erweiterte Daten: %s\n", word, extended.c_str());
        break;
    case RECORDS_OF_PRIMARY:
        STEP_LOG(block, INFO, op,
                 "Datenpunkt %d von %d aus Telegramm %d: [ \"%s\", \"%s\", \"%s\" ], bNext = %s\n", index + 1,
                 count, tele, type.c_str(), unit.c_str(), value.c_str(), target.more ? "true" : "false");
        STEP_LOG(block, INFO, op, "erweiterte Daten: %s\n", extended.c_str());
        break;
    case RECORDS_OF_SECONDARY:
        STEP_LOG(block, INFO, op, "Datenpunkt %d aus Telegram %d: [ \"%s\", \"%s\", \"%s\" ]\n", index + 1,
                 tele, type.c_str(), unit.c_str(), value.c_str());
        STEP_LOG(block, INFO, op, "erweiterte Daten: \"%s\"\n", extended.c_str());
        break;
    case RECORDS_OF_CLEAN_UP:
        STEP_LOG(block, INFO, op, "%s: Datenpunkt %d/%d: [ \"%s\", \"%s\", \"%s\" ]\n", word, index + 1,
                 count, type.c_str(), unit.c_str(), value.c_str());
        STEP_LOG(block, INFO, op, "%s: erweiterte Daten: %s\n", word, extended.c_str());
        break;
    }
}

// Reading and clean-up styles prefix the job word; the primary and secondary styles log the plain
// text.
void logTelegramEnd(TCPIoCtrl *block, const RecordTarget &target)
{
    if (target.style == RECORDS_OF_READING || target.style == RECORDS_OF_CLEAN_UP)
        STEP_LOG(block, INFO, target.operation, "%s: Telegramm-Ende gefunden\n", target.jobWord);
    else
        STEP_LOG(block, INFO, target.operation, "Telegramm-Ende gefunden\n");
}

/* Stores one datapoint and counts the outcome; once the table is full nothing more is tried. */
void save(TCPIoCtrl *block, const RecordTarget &target, double factor, const char *type, const char *value,
          const char *unit, int tele, StoreTally *tally)
{
    // Once a save has reported a full table, every later record counts as lost without calling the
    // store again.
    if (tally->tableFull) {
        ++tally->lost;
        return;
    }
    // byPrimary chooses the key the datapoint is filed under: the primary address or the secondary
    // address text.
    const int result = target.byPrimary
                           ? saveDatapointInfoByPrimaryAddress(block, target.list, target.primAdr, factor,
                                                               type, value, unit, tele)
                           : saveDatapointInfoBySecondaryAddress(block, target.list, target.secAdr, factor,
                                                                 type, value, unit, tele);
    if (result == RET_OK) {
        ++tally->saved;
        return;
    }
    ++tally->lost;
    tally->lastError = result;
    // Only RET_ERROR_TOO_MANY_DP sets tableFull. Other failures count the loss and keep their code
    // in lastError, while later records are still tried.
    tally->tableFull = result == RET_ERROR_TOO_MANY_DP;
}

} // namespace

// Zeroes the whole receive buffer and its length so that a later check cannot see bytes of an
// earlier answer.
void clearAnswer(TCPIoCtrl *block)
{
    memset(block->telegram.rx, 0, sizeof block->telegram.rx);
    block->telegram.len_rx = 0;
}

// When the encoder built no telegram (len_tx <= 0), it clears the answer and reports MBUS_NOTHING
// without touching the bus. Otherwise it does one send/receive and returns the acknowledgement
// check.
int exchangeForAck(TCPIoCtrl *block)
{
    if (block->telegram.len_tx <= 0) {
        clearAnswer(block);
        return MBUS_NOTHING;
    }
    mbus_rxtx(block);
    return mbus_checkACK(block);
}

int sendSndNke(TCPIoCtrl *block, int primAdr)
{
    mbus_SND_NKE(block, primAdr);
    return exchangeForAck(block);
}

// The identification comes from the secAdr text or from the pattern; the current frame count bit
// goes into the selection telegram.
int sendSelect(TCPIoCtrl *block, const char *secAdr, const uint8_t *pattern)
{
    mbus_select(block, secAdr, pattern, getFcb());
    return exchangeForAck(block);
}

// Selects by the full secondary address. Only when nothing at all came back does it retry once,
// with the first four identification bytes as they were sent and the rest as wildcards; any other
// result, a garbled answer included, is returned unchanged.
int selectWithPartialWildcard(TCPIoCtrl *block, const char *secAdr, const char *operation)
{
    const int first = sendSelect(block, secAdr, nullptr);
    /* A text that gave no telegram has no identification to retry with. */
    if (first != MBUS_NOTHING || block->telegram.len_tx <= 0)
        return first;
    // The four bytes at offset 7 of the telegram just sent are the start of the identification
    // that the retry reuses.
    const uint8_t *sent = block->telegram.tx + 7;
    STEP_LOG(block, INFO, operation,
             "retry selecting slave by secondary address prefix \"%02X%02X%02X%02X\" with partial wildcard\n",
             sent[0], sent[1], sent[2], sent[3]);
    /* The mask is in display order: the identification bytes reversed, so that they go out as sent. */
    const uint8_t mask[MBUS_SECONDARY_ADDRESS_BYTES] = {sent[3], sent[2], sent[1], sent[0],
                                                        0xFF,    0xFF,    0xFF,    0xFF};
    return sendSelect(block, nullptr, mask);
}

// An emulated device above the id limit gets its own address telegram built with its secondary
// address; any other meter gets the standard one. Both carry the current frame count bit and wait
// for an ACK.
int sendAddressToSelected(TCPIoCtrl *block, const char *secAdr, int primAdr)
{
    if (isEmuDeviceAboveIdLimit(secAdr, nullptr))
        mbus_setPrimAdrEMU(block, secAdr, nullptr, primAdr, getFcb());
    else
        mbus_setPrimAdr(block, primAdr, getFcb());
    return exchangeForAck(block);
}

// Returns MBUS_DATA_NONE when no byte came back; otherwise it returns VALID or INVALID by the UD2
// check against primAdr.
int requestData(TCPIoCtrl *block, int primAdr)
{
    mbus_REQ_UD2(block, primAdr, getFcb());
    mbus_rxtx(block);
    if (block->telegram.len_rx <= 0)
        return MBUS_DATA_NONE;
    return mbus_checkTelegramm_UD2(block, primAdr) ? MBUS_DATA_VALID : MBUS_DATA_INVALID;
}

// Copies the command's addressing into the job and sets the link to the command's baud rate before
// any telegram goes out. The primary address is cut to 8 bits, so 300 becomes 44.
void takeCommandAddress(TCPIoCtrl *block)
{
    MbusParameter &job = block->mbusParameter;
    job.primAdr = static_cast<uint8_t>(block->primAdr);
    // snprintf keeps the copy terminated and cuts a longer address to the size of the job buffer.
    snprintf(job.secAdr, sizeof job.secAdr, "%s", block->secAdr);
    job.baudrate = block->baudrate;
    block->telegram.baudrate = block->baudrate;
    JOB_LOG(block, INFO, "%s: Primäradresse = %d, Sekundäradresse = %s, Adressierungsmodus = %d\n",
            job.command, job.primAdr, job.secAdr, block->addressMode);
}

// True when the permanent list gives primAdr to an entry whose secondary address differs within
// its first MBUS_SEC_ADDR_CELL_SIZE - 1 characters. An entry for the same meter does not count.
bool primaryAddressHeldByAnother(TCPIoCtrl *block, const char *secAdr, int primAdr)
{
    const MbusAddressList &entries = block->permanentAddressList;
    for (int i = 0; i < entries.count; ++i) {
        if (entries.primAdr[i] == primAdr &&
            strncmp(entries.secAdr[i], secAdr, MBUS_SEC_ADDR_CELL_SIZE - 1) != 0)
            return true;
    }
    return false;
}

// Only reads the abort flag and never clears it, so every later check in the same job also sees
// the request.
bool jobAbortRequested(TCPIoCtrl *block, const char *operation)
{
    if (!block->abortRequested)
        return false;
    MBUS_LOG_AS(block, LogDomain::CONTROL, INFO, operation, "Abbruch angefordert.\n");
    return true;
}

// Pairs the A field byte of the answer with the secondary address text that the header analysis
// yields.
AnswerHeader answerHeader(TCPIoCtrl *block)
{
    AnswerHeader header{std::string(), block->telegram.rx[MBUS_POS_A]};
    mbusDataHeaderAnalyze(block, &header.secondary, nullptr, nullptr);
    return header;
}

// The decoder reports errors through block->ret. It is reset before the call so that *decoderError
// holds only this call's error, and reset after so block->ret stays RET_OK. The return value says
// whether more telegrams follow.
bool analyzeAnswer(TCPIoCtrl *block, MbusRecordInfo *records, int *count, int *decoderError)
{
    block->ret = RET_OK;
    const bool more = mbusTelegramAnalyze(block, records, count);
    *decoderError = block->ret;
    block->ret = RET_OK;
    return more;
}

void storeRecords(TCPIoCtrl *block, const MbusRecordInfo *records, int count, int tele,
                  const RecordTarget &target, StoreTally *tally)
{
    for (int i = 0; i < count; ++i) {
        std::string type, unit, value, extended, timestamp;
        double factor = 1.0;
        // Only the first record of a telegram is asked for a timestamp, and only when the target
        // wants one.
        const bool wantsTime = target.timestamp && i == 0;
        mbusDataBlockAnalyze(block, i, records, &type, &unit, &value, &extended, &factor,
                             wantsTime ? &timestamp : nullptr);
        logRecord(block, target, i, count, tele, type, unit, value, extended);
        if (type == kTelegramEnd) {
            logTelegramEnd(block, target);
            continue;
        }
        if (!target.store)
            continue;
        // When a timestamp was decoded, a "Time Stamp" datapoint is saved before the record
        // itself, so one record can make two saves and two losses.
        if (wantsTime && !timestamp.empty())
            save(block, target, factor, kTimeStamp, timestamp.c_str(), unit.c_str(), tele, tally);
        save(block, target, factor, type.c_str(), value.c_str(), unit.c_str(), tele, tally);
    }
}

// Warns only when something was lost; the message includes the number saved and the text of the
// last failure.
void logStoreLosses(TCPIoCtrl *block, const StoreTally &tally, const char *operation, const char *meter)
{
    if (tally.lost == 0)
        return;
    STEP_LOG(block, WARNING, operation,
             "%d Datenpunkt(e) von Zähler \"%s\" konnten nicht gespeichert werden (%d gespeichert, letzter "
             "Fehler %s).\n",
             tally.lost, meter, tally.saved, mbusServerGetErrorTextFromInt(tally.lastError));
}

// A full table always stops reading. Otherwise reading stops once tele has reached
// MBUS_MAX_TELEGRAMS_PER_READ, and any smaller tele lets it go on.
bool readLimitReached(TCPIoCtrl *block, const StoreTally &tally, int tele, const char *operation)
{
    if (tally.tableFull) {
        STEP_LOG(block, WARNING, operation,
                 "Datenpunkt-Tabelle ist voll - fordere keine weiteren Telegramme an.\n");
        return true;
    }
    if (tele < MBUS_MAX_TELEGRAMS_PER_READ)
        return false;
    STEP_LOG(block, WARNING, operation, "%d Telegramme gelesen - fordere keine weiteren Telegramme an.\n",
             tele);
    return true;
}
