/*
 * The reading jobs of the executor: GET_DATA reads a meter's answer telegrams with REQ_UD2 and
 * stores every datapoint in the meter's table of the permanent list (from where the service core
 * answers GETVALS, DATAPOINTS and DIZGETCLOCK); GET_RAW_DATA reads the same way without storing,
 * GET_STRUCT_DATA logs the records in hex. They run inside the frame of getMbusParameter()
 * (mbus_executor.cpp), which holds the bus semaphore.
 *
 * The job's param chooses the mode: > 0 at most that many telegrams; 0 all of them; -1 to -7 a DIZ
 * load profile (profile telegram 0x45 for -1, else 0x48) with a "Time Stamp" datapoint; -8 and
 * below no SND_NKE first and no bus lookup of the address (the read after a DIZ clock request).
 * Every read stops after MBUS_MAX_TELEGRAMS_PER_READ telegrams or when the table is full.
 */

#include "mbus_jobs_p.h"

#include "mbus_control.h"
#include "mbus_decode_p.h"
#include "mbus_encode.h"
#include "mbus_helpers.h"
#include "mbus_log.h"
#include "mbus_primary_address.h"

#include <string>

namespace {

/* The lowest param of a load-profile read, and the param from which the read skips SND_NKE. */
constexpr int kLastProfileParam = -7;
constexpr int kClockReadParam = -8;
constexpr int kProfileFirst = 0x45;
constexpr int kProfileOther = 0x48;
/* The pause between two telegrams of a meter: 33 bit times at the line's rate and 50 ms. */
constexpr uint64_t kTelegramPauseBits = 33000000;
constexpr uint64_t kTelegramPauseUs = 50000;

enum ReadKind { READ_DATA, READ_RAW, READ_STRUCT };
enum AttemptEnd { ATTEMPT_DONE, ATTEMPT_AGAIN };

struct Reading
{
    TCPIoCtrl *block;
    ReadKind kind;
    int address;
    bool storing;
    bool decoderErrorSeen;
    int requests; /* valid answers, including those asked for again */
    StoreTally tally;
};

const char *word(const Reading &r)
{
    return r.block->mbusParameter.command;
}

int param(const Reading &r)
{
    return r.block->mbusParameter.param;
}

void logPrimAdr(TCPIoCtrl *block, int primAdr, int error)
{
    JOB_LOG(block, INFO, "%s: primAdr = %d, addressModePrimary = \"%s\", err = %d\n",
            block->mbusParameter.command, primAdr, block->addressModePrimary ? "true" : "false", error);
}

AttemptEnd noAnswer(const Reading &r)
{
    const MbusParameter &job = r.block->mbusParameter;
    JOB_LOG(r.block, ERROR, "%s: no answer from selected slave \"%s\"\n", job.command, job.secAdr);
    r.block->mbusParameter.error = RET_ERROR_NO_ANSWER;
    return ATTEMPT_DONE;
}

AttemptEnd invalid(const Reading &r, int tele)
{
    const MbusParameter &job = r.block->mbusParameter;
    JOB_LOG(r.block, ERROR, "%s: data-telegram %d from slave \"%s\" invalid\n", job.command, tele,
            job.secAdr);
    r.block->mbusParameter.error = RET_ERROR_INV_TELEGRAM;
    return ATTEMPT_DONE;
}

/* The end of a read without further telegrams: a decoder error, or what the storing came to. */
AttemptEnd finish(Reading &r, int tele)
{
    MbusParameter &job = r.block->mbusParameter;
    if (r.decoderErrorSeen)
        return invalid(r, tele);
    JOB_LOG(r.block, INFO, "%s: got %d data-telegram(s) from slave \"%s\"\n", job.command, tele, job.secAdr);
    logStoreLosses(r.block, r.tally, "getMbusParameter", job.secAdr);
    /* A reading that kept none of its datapoints has failed, whatever the meter sent. */
    job.error = r.tally.saved == 0 && r.tally.lost > 0 ? r.tally.lastError : RET_OK;
    return ATTEMPT_DONE;
}

/* The address of the meter to read, settled in the permanent list; false (the job failed) when
 * there is none to talk to. */
bool settle(Reading &r)
{
    TCPIoCtrl *block = r.block;
    MbusParameter &job = block->mbusParameter;
    block->addressModePrimary = 0;
    block->primAdrKnown = 0;
    const int settled = checkAndUpdatePrimaryAddress(block, job.param > kClockReadParam);
    const bool silent = settled == RET_ERROR_NO_ANSWER || settled == RET_ERROR_COLLISION;
    if (settled == RET_OK || (r.kind != READ_DATA && settled != RET_ERROR)) {
        r.address = block->addressModePrimary ? job.primAdr : MBUS_PRIMARY_ADDRESS_SELECTED;
        logPrimAdr(block, r.address, RET_OK);
        return true;
    }
    if (r.kind == READ_DATA && !silent && job.secAdr[0] != '\0' &&
        autoSetNewPrimaryAddress(block) == RET_OK) {
        r.address = block->primAdr;
        block->addressModePrimary = 1;
        block->primAdrKnown = 1;
        job.primAdr = static_cast<uint8_t>(r.address);
        logPrimAdr(block, r.address, RET_OK);
        return true;
    }
    logPrimAdr(block, 0, silent ? 1 : 0);
    noAnswer(r);
    return false;
}

/* The meter's first answer settles its permanent-list entry: a meter read by its primary address
 * enters the list; a meter read by selection that the list holds without an address (253) gets
 * the address its answer reports, so that the answers can name it. */
void enterReadMeter(Reading &r, const std::string &secondary)
{
    TCPIoCtrl *block = r.block;
    MbusParameter &job = block->mbusParameter;
    const char *text = secondary.c_str();
    if (!block->addressModePrimary) {
        const int reported = block->telegram.rx[MBUS_POS_A];
        if (getPrimaryAdrFromList(block, MBUS_LIST_PERMANENT, text) != MBUS_PRIMARY_ADDRESS_SELECTED ||
            reported > MBUS_HIGHEST_PRIMARY_ADDRESS)
            return;
        JOB_LOG(block, INFO, "%s: Trage Primäradresse %d für Sekundäradresse \"%s\" in der Liste ein.\n",
                job.command, reported, text);
        setManualPrimaryAddressToList(block, MBUS_LIST_PERMANENT, text, static_cast<uint8_t>(reported),
                                      primaryAddressHeldByAnother(block, text, reported) ? 1 : 0);
        return;
    }
    if (block->primAdrKnown)
        return;
    snprintf(job.secAdr, sizeof job.secAdr, "%s", text);
    job.primAdr = static_cast<uint8_t>(r.address);
    block->primAdrKnown = 1;
    JOB_LOG(block, INFO, "%s: Trage Primäradresse %d für Sekundäradresse \"%s\" in der Liste ein.\n",
            job.command, r.address, job.secAdr);
    setManualPrimaryAddressToList(block, MBUS_LIST_PERMANENT, job.secAdr, static_cast<uint8_t>(r.address), 0);
}

void logStructure(const Reading &r, const MbusRecordInfo *records, int count, int tele)
{
    TCPIoCtrl *block = r.block;
    const MbusTelegram &telegram = block->telegram;
    JOB_LOG(block, INFO, "%s: sende Telegramm:\n\n", word(r));
    if (isLogEnabled(LogDomain::MBUS, INFO))
        dumpBytes(telegram.rx, mbusStoredBytes(telegram));
    std::string primary, secondary, access, status;
    if (mbusGetStructHeader(&telegram, &primary, &secondary, &access, &status))
        JOB_LOG(block, INFO, "%s: primAdr = %s   secAdr = \"%s\"   access = %s   status = %s\n", word(r),
                primary.c_str(), secondary.c_str(), access.c_str(), status.c_str());
    for (int i = 0; i < count; ++i) {
        std::string dif, vif, data;
        mbusGetStructRecord(i, records, telegram.rx, &dif, &vif, &data);
        JOB_LOG(block, INFO, "%s: %d von Telegram %d:\t", word(r), i + 1, tele);
        JOB_LOG(block, INFO, "%s: DIF: %s\t", word(r), dif.c_str());
        JOB_LOG(block, INFO, "%s: VIF: %s\t", word(r), vif.c_str());
        JOB_LOG(block, INFO, "%s: DAT: %s\n", word(r), data.c_str());
    }
}

/* Handles one valid answer; returns whether a further telegram is to be asked for. *again is set
 * when the same telegram is asked for once more (after a decoder error). */
bool takeAnswer(Reading &r, int tele, bool *again)
{
    TCPIoCtrl *block = r.block;
    MbusParameter &job = block->mbusParameter;
    *again = false;
    std::string secondary;
    if (r.kind == READ_DATA) {
        std::string access, status;
        mbusDataHeaderAnalyze(block, &secondary, &access, &status);
        JOB_LOG(block, INFO, "%s: secAdr = \"%s\"   access = %s   status = %s\n", job.command,
                secondary.c_str(), access.c_str(), status.c_str());
        enterReadMeter(r, secondary);
    }
    MbusRecordInfo records[MBUS_MAX_RECORDS];
    int count = 0;
    int decoderError = RET_OK;
    bool more = analyzeAnswer(block, records, &count, &decoderError);
    /* These meters keep announcing telegrams: two are all there is to read. */
    if (tele >= 1 && isSonOrEndDeviceId(nullptr, block->telegram.rx + MBUS_POS_ADDRESS))
        more = false;
    if (decoderError != RET_OK) {
        JOB_LOG(block, ERROR, "%s: error from mbusTelegramAnalyze: \"%s\" (%d)\n", job.command,
                mbusServerGetErrorTextFromInt(decoderError), decoderError);
        r.decoderErrorSeen = true;
        r.storing = false;
        *again = more;
        return more;
    }
    ++tele;
    /* A raw read takes every telegram the meter announces. */
    if (r.kind != READ_RAW && param(r) > 0 && tele >= param(r))
        more = false;
    if (r.kind == READ_STRUCT)
        logStructure(r, records, count, tele);
    const RecordTarget target{MBUS_LIST_PERMANENT, block->addressModePrimary == 1,
                              r.address,           secondary.c_str(),
                              param(r) < 0,        r.kind == READ_DATA && r.storing,
                              RECORDS_OF_READING,  "getMbusParameter",
                              job.command,         more};
    if (r.kind == READ_DATA)
        storeRecords(block, records, count, tele, target, &r.tally);
    return more;
}

/* The telegrams of one attempt, from the first REQ_UD2 on. */
AttemptEnd readTelegrams(Reading &r, int attempt, bool greeted)
{
    TCPIoCtrl *block = r.block;
    for (int tele = 0;;) {
        int answer = requestData(block, r.address);
        if (answer == MBUS_DATA_NONE && tele == 0)
            return greeted && attempt < 2 ? ATTEMPT_AGAIN : noAnswer(r);
        if (answer == MBUS_DATA_NONE)
            answer = requestData(block, r.address);
        if (answer == MBUS_DATA_NONE)
            return noAnswer(r);
        if (answer == MBUS_DATA_INVALID)
            return invalid(r, tele + 1);
        ++r.requests;
        bool again = false;
        const bool more = takeAnswer(r, tele, &again);
        if (!again)
            ++tele;
        if (!more || readLimitReached(block, r.tally, r.requests, word(r)) ||
            jobAbortRequested(block, "getMbusParameter"))
            return finish(r, tele);
        if (again)
            continue;
        toggleFcb();
        const int baud = block->telegram.baudrate;
        longSleep((baud > 0 ? kTelegramPauseBits / static_cast<uint64_t>(baud) : 0) + kTelegramPauseUs);
    }
}

/* One attempt: SND_NKE (unless skipped), the DIZ profile telegram, then the telegrams. */
AttemptEnd readAttempt(Reading &r, int attempt)
{
    TCPIoCtrl *block = r.block;
    const int mode = param(r);
    bool greeted = true;
    if (mode > kClockReadParam && r.address != MBUS_PRIMARY_ADDRESS_SELECTED) {
        const int ack = sendSndNke(block, r.address);
        if (ack == MBUS_GARBLED)
            return invalid(r, 1);
        greeted = ack == MBUS_ACK;
    }
    if (mode < 0 && mode >= kLastProfileParam) {
        mbus_setDIZProfile(block, r.address, mode == -1 ? kProfileFirst : kProfileOther, getFcb());
        if (exchangeForAck(block) != MBUS_ACK)
            return attempt < 2 ? ATTEMPT_AGAIN : noAnswer(r);
        toggleFcb();
    }
    return readTelegrams(r, attempt, greeted);
}

void readMeter(TCPIoCtrl *block, ReadKind kind)
{
    Reading r{block, kind, MBUS_PRIMARY_ADDRESS_SELECTED, true, false, 0, StoreTally()};
    if (!settle(r))
        return;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (readAttempt(r, attempt) == ATTEMPT_DONE)
            return;
    }
    noAnswer(r);
}

} // namespace

void jobGetData(TCPIoCtrl *block, JobBuffers *)
{
    readMeter(block, READ_DATA);
}

void jobGetRawData(TCPIoCtrl *block, JobBuffers *)
{
    readMeter(block, READ_RAW);
}

void jobGetStructData(TCPIoCtrl *block, JobBuffers *)
{
    readMeter(block, READ_STRUCT);
}
