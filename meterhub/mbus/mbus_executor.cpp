/*
 * The job executor getMbusParameter() (declared in mbus_control.h): the frame every job runs in, the
 * table of job words and the jobs that need no meter address (address lists, test transmission and
 * reception, raw telegrams). The other jobs live in mbus_jobs_address.cpp, mbus_jobs_sndud.cpp,
 * mbus_reading.cpp and mbus_search.cpp.
 *
 * A job runs in the thread of the block's client (or its background thread) on that block alone.
 * The frame holds the bus semaphore around a job's exchanges; the slave search takes it per step
 * itself, FUNCTION_TEST not at all. The frame's two work buffers come from the allocation tracker
 * and are released before getMbusParameter() returns.
 */

#include "mbus_control.h"
#include "mbus_control_p.h"

#include "mbus_alloc.h"
#include "mbus_encode.h"
#include "mbus_jobs_p.h"
#include "mbus_log.h"
#include "transceiver.h"

#include <cstdio>
#include <cstring>

namespace {

const char *const kModule = "mbus_control";
/* RESETADDRLIST's broadcast always goes out at this rate. */
constexpr int kResetBaudrate = 9600;

/* Clears the telegram record and gives it the job's bus path and baud rate. */
void startTelegram(TCPIoCtrl *block)
{
    MbusTelegram &telegram = block->telegram;
    memset(&telegram, 0, sizeof telegram);
    snprintf(telegram.bus, sizeof telegram.bus, "%s", block->mbusParameter.BUS);
    telegram.baudrate = block->mbusParameter.baudrate;
}

/* When the last telegram expected an acknowledgement, its answer decides the job's result. */
void resultFromLastAnswer(TCPIoCtrl *block)
{
    const int type = block->telegram.answerType;
    if (type != MBusAnswerACK && type != MBusAnswerMultiACK)
        return;
    const int ack = mbus_checkACK(block);
    const char *response = "OK";
    int result = RET_OK;
    if (ack == 0) {
        response = "No Answer";
        result = RET_ERROR_NO_ANSWER;
    } else if (ack < 0 && type == MBusAnswerACK) {
        response = "Collision";
        result = RET_ERROR_COLLISION;
    }
    block->mbusParameter.error = result;
    JOB_LOG(block, INFO, "command %s: response = \"%s\"\n", block->mbusParameter.command, response);
}

void jobResetAddressList(TCPIoCtrl *block, JobBuffers *)
{
    if (block->parsedBool) {
        JOB_LOG(block, INFO,
                "%s: Rücksetzen der Primäradressen aller am Bus befindlichen Zähler wurde angefordert\n",
                block->mbusParameter.command);
        block->telegram.baudrate = kResetBaudrate;
        mbus_SND_NKE(block, MBUS_PRIMARY_ADDRESS_BROADCAST);
        mbus_rxtx(block);
        if (block->mbusParameter.error == RET_OK) {
            mbus_resetAllPrimAdr(block, 0);
            mbus_rxtx(block);
        }
        /* The lists still describe the meters when their addresses could not be reset. */
        if (block->mbusParameter.error != RET_OK)
            return;
    }
    clearAddressLists(block);
    JOB_LOG(block, INFO, "%s: OK\n", block->mbusParameter.command);
    block->mbusParameter.error = RET_OK;
}

void jobFunctionTest(TCPIoCtrl *block, JobBuffers *)
{
    block->mbusParameter.error = RET_OK;
}

void jobGetAddressList(TCPIoCtrl *block, JobBuffers *)
{
    MbusParameter &job = block->mbusParameter;
    JOB_LOG(block, INFO, "%s started.\n", job.command);
    if (job.id != 0)
        clearMbusAddressList(block, MBUS_LIST_SEARCH);
    const MbusAddressList &permanent = block->permanentAddressList;
    for (int i = 0; i < permanent.count; ++i) {
        JOB_LOG(block, INFO, "%s: Listeneintrag[%d]: %d\t\"%s\"\n", job.command, i, permanent.primAdr[i],
                permanent.secAdr[i]);
        if (job.id != 0)
            setManualPrimaryAddressToList(block, MBUS_LIST_SEARCH, permanent.secAdr[i], permanent.primAdr[i],
                                          0);
    }
    if (permanent.count == 0)
        JOB_LOG(block, INFO, "%s: no primary addresses found\n", job.command);
    job.error = RET_OK;
}

void jobTestTransmit(TCPIoCtrl *block, JobBuffers *)
{
    MbusTelegram &telegram = block->telegram;
    const size_t length = strnlen(block->testString, sizeof block->testString);
    memcpy(telegram.tx, block->testString, length);
    telegram.len_tx = static_cast<int32_t>(length);
    telegram.answerType = MBusAnswerNone;
    mbus_tx(block);
}

/* The received bytes up to the first zero byte, at most 128, become the test text. */
void jobTestReceive(TCPIoCtrl *block, JobBuffers *)
{
    MbusTelegram &telegram = block->telegram;
    telegram.answerType = MBusAnswerTest;
    mbus_rx(block);
    const int stored = telegram.len_rx < MBUS_TELEGRAM_RX_STORED ? telegram.len_rx : MBUS_TELEGRAM_RX_STORED;
    const size_t room = sizeof block->testString - 1;
    const size_t length = strnlen(reinterpret_cast<const char *>(telegram.rx), stored > 0 ? stored : 0);
    memcpy(block->testString, telegram.rx, length < room ? length : room);
    block->testString[length < room ? length : room] = '\0';
    telegram.answerType = MBusAnswerNone;
}

/* The frame of a TELEGRAM command into tx; false for a type or byte list no frame can be built of. */
int buildTelegram(TCPIoCtrl *block, bool *readAnswer)
{
    MbusTelegram &telegram = block->telegram;
    const int n = block->byteCount;
    const int32_t *b = block->byteList;
    uint8_t *tx = telegram.tx;
    const uint8_t address = static_cast<uint8_t>(block->primAdr);
    *readAnswer = true;
    switch (block->telegramType) {
    case BusTelegramTypeMBusSingleChar:
        *readAnswer = false;
        [[fallthrough]];
    case BusTelegramTypeRaw:
        if (n <= 0 || n > MBUS_TELEGRAM_BUFFER_SIZE)
            return RET_ERROR_INV_TELEGRAM;
        for (int i = 0; i < n; ++i)
            tx[i] = static_cast<uint8_t>(b[i]);
        telegram.len_tx = n;
        return RET_OK;
    case BusTelegramTypeMBusShort:
        if (n < 1)
            return RET_ERROR_INV_TELEGRAM;
        tx[0] = 0x10;
        tx[1] = static_cast<uint8_t>(b[0]);
        tx[2] = address;
        tx[4] = 0x16;
        telegram.len_tx = 5;
        break;
    case BusTelegramTypeMBusControl:
    case BusTelegramTypeMBusLong: {
        const bool secondary = block->addressMode == BusAddressModeSecondary;
        int data = block->telegramType == BusTelegramTypeMBusLong && n > 2 ? n - 2 : 0;
        if (block->telegramType == BusTelegramTypeMBusLong && secondary &&
            data < MBUS_SECONDARY_ADDRESS_BYTES)
            data = MBUS_SECONDARY_ADDRESS_BYTES;
        /* L is one byte: C, A, CI and at most 252 data bytes. */
        if (n < 2 || data > 252)
            return RET_ERROR_INV_TELEGRAM;
        const int l = 3 + data;
        tx[0] = 0x68;
        tx[1] = static_cast<uint8_t>(l);
        tx[2] = static_cast<uint8_t>(l);
        tx[3] = 0x68;
        tx[4] = static_cast<uint8_t>(b[0]);
        tx[5] = secondary ? MBUS_PRIMARY_ADDRESS_SELECTED : address;
        tx[6] = static_cast<uint8_t>(b[1]);
        for (int i = 0; i + 2 < n && i < data; ++i)
            tx[7 + i] = static_cast<uint8_t>(b[i + 2]);
        if (secondary && secondaryAddressToBinary(block->secAdr, tx + 7) != RET_OK)
            return RET_ERROR_INV_SECADDR;
        tx[l + 5] = 0x16;
        telegram.len_tx = l + 6;
        break;
    }
    default:
        return RET_ERROR_INV_ARG;
    }
    tx[telegram.len_tx - 2] = mbus_checksum(tx, telegram.len_tx);
    return RET_OK;
}

void jobTelegram(TCPIoCtrl *block, JobBuffers *)
{
    MbusTelegram &telegram = block->telegram;
    MbusParameter &job = block->mbusParameter;
    memset(telegram.tx, 0, sizeof telegram.tx);
    telegram.len_tx = 0;
    telegram.len_rx = 0;
    bool readAnswer = true;
    job.error = buildTelegram(block, &readAnswer);
    if (job.error != RET_OK) {
        telegram.len_tx = 0;
        return;
    }
    telegram.answerType = readAnswer ? MBusAnswerTest : MBusAnswerNone;
    mbus_tx(block);
    if (job.error != RET_OK || !readAnswer)
        return;
    mbus_rx(block);
    if (job.error != RET_OK)
        return;
    const int received = telegram.len_rx;
    if (received == 0 || (received == 11 && memcmp(telegram.rx, "<no answer>", 11) == 0)) {
        mbusServerLogD(LogDomain::MBUS | LogDomain::CONTROL, INFO,
                       "%s->%s(%d): %s: keine Antwort auf Telegramm erhalten.\n", logThreadName(block),
                       "getMbusParameter", logClientIndex(block), job.command);
        telegram.len_rx = 0;
        job.error = RET_ERROR_NO_ANSWER;
        return;
    }
    JOB_LOG(block, INFO, "%s: %d Bytes gelesen.\n", job.command, received);
}

struct JobEntry
{
    const char *word;
    bool contained; /* the job word contains it (it carries an argument) */
    bool takesLine; /* the frame holds the bus semaphore around it */
    void (*run)(TCPIoCtrl *block, JobBuffers *buffers);
};

/* In the order the job words are tested. */
const JobEntry kJobs[] = {
    {"FUNCTION_TEST", false, false, jobFunctionTest},
    {"CHECK_SEC_ADDRESS", false, true, jobCheckSecAddress},
    {"SETSECADR_", true, true, jobSetSecAddress},
    {"SET_PRIMARY_ADDRESS", false, true, jobSetPrimaryAddress},
    {"SET_PRIMARY_ADDRESS_MANUAL", false, true, jobSetPrimaryAddressManual},
    {"RESET_PRIMARY_ADDRESS", false, true, jobResetPrimaryAddress},
    {"GET_ADDRESS_LIST", false, true, jobGetAddressList},
    {"RESET_ADDRESS_LIST", false, true, jobResetAddressList},
    {"SLAVE_SEARCH", false, false, jobSlaveSearch},
    {"TEST_TRANSMIT", false, true, jobTestTransmit},
    {"TEST_RECEIVE", false, true, jobTestReceive},
    {"TELEGRAM", false, true, jobTelegram},
    {"HALLO", false, true, jobHallo},
    {"HALLO_EXT", false, true, jobHalloExt},
    {"SET_BAUDRATE", false, true, jobSetBaudrate},
    {"TEST_BAUDRATE", false, true, jobTestBaudrate},
    {"FREEZE_DATA", false, true, jobFreezeData},
    {"GET_DATA", false, true, jobGetData},
    {"GET_RAW_DATA", false, true, jobGetRawData},
    {"GET_STRUCT_DATA", false, true, jobGetStructData},
    {"SND_UD_RESET_CTRL", false, true, jobSndUd},
    {"SND_UD_SET_TEMP", false, true, jobSndUd},
    {"SND_UD_RESET_TEMP", false, true, jobSndUd},
    {"SND_UD_SET_SENSOR", false, true, jobSndUd},
    {"SND_UD_RESET_FLAG", false, true, jobSndUd},
    {"SND_UD_APPL_RESET", false, true, jobSndUd},
    {"SND_UD_CTRL", false, true, jobSndUd},
    {"SND_UD_CTRL_U", false, true, jobSndUd},
    {"SND_UD_CTRL_I", false, true, jobSndUd},
    {"SND_UD_DIZ_CONFIG", false, true, jobSndUd},
    {"SND_UD_DIZ_GETCLOCK", false, true, jobSndUd},
    {"SND_UD_DIZ_SETCLOCK", false, true, jobSndUd},
    {"FILE", true, true, jobFile},
};

const JobEntry *findJob(const char *word)
{
    for (const JobEntry &entry : kJobs) {
        if (entry.contained ? strstr(word, entry.word) != nullptr : strcmp(word, entry.word) == 0)
            return &entry;
    }
    return nullptr;
}

void releaseBuffers(TCPIoCtrl *block, JobBuffers *buffers)
{
    for (char *buffer : {buffers->secondary, buffers->message}) {
        if (buffer)
            myFree(buffer, kModule, __LINE__, blockThreadName(block), "getMbusParameter");
    }
}

/* The frame's work buffers; false, with both released and the job failed, without memory. */
bool takeBuffers(TCPIoCtrl *block, JobBuffers *buffers)
{
    const char *thread = blockThreadName(block);
    buffers->secondary = static_cast<char *>(
        myAlloc(MBUS_JOB_SECONDARY_BUFFER_SIZE, kModule, __LINE__, thread, "getMbusParameter"));
    buffers->message = static_cast<char *>(
        myAlloc(MBUS_JOB_MESSAGE_BUFFER_SIZE, kModule, __LINE__, thread, "getMbusParameter"));
    if (buffers->secondary && buffers->message) {
        buffers->secondary[0] = '\0';
        buffers->message[0] = '\0';
        return true;
    }
    releaseBuffers(block, buffers);
    JOB_LOG(block, ERROR, "Nicht genügend Speicher vorhanden.\n");
    block->mbusParameter.error = RET_ERROR_INSUFFICIENT_MEM;
    return false;
}

} // namespace

void getMbusParameter(TCPIoCtrl *block)
{
    MbusParameter &job = block->mbusParameter;
    JobBuffers buffers{nullptr, nullptr};
    if (!takeBuffers(block, &buffers))
        return;
    startTelegram(block);
    JOB_LOG(block, INFO, "BUS = \"%s\", mbus->id = %d, command = \"%s\", param = %d\n", job.BUS, job.id,
            job.command, job.param);
    const JobEntry *entry = findJob(job.command);
    if (entry) {
        if (entry->takesLine)
            mbus_waitSemaphore(block);
        entry->run(block, &buffers);
        resultFromLastAnswer(block);
        if (entry->takesLine)
            mbus_postSemaphore(block);
    }
    releaseBuffers(block, &buffers);
}
