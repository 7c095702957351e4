/*
 * The SND_UD jobs of the executor (configuration telegrams of converters and DIZ meters) and the
 * FILE job that sends a telegram stored as hex text. They run inside the frame of
 * getMbusParameter() (mbus_executor.cpp); the acknowledgement of the last telegram decides their
 * result.
 */

#include "mbus_jobs_p.h"

#include "fileio.h"
#include "mbus_alloc.h"
#include "mbus_encode.h"
#include "mbus_helpers.h"
#include "mbus_log.h"
#include "mbus_primary_address.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

const char *const kModule = "mbus_control";
constexpr size_t kFilePathSize = 4096;
/* FILE: the job word, one separator character, then the path. */
constexpr size_t kFilePathOffset = 5;
/* DIZSETCLOCK: the builder fills in the device clock in local time (0x80) or UTC (0xC0). */
constexpr uint64_t kClockLocal = 0x80;
constexpr uint64_t kClockUtc = 0xC0;
/* The summer-time rule of a DIZ meter's clock (last Sunday of March and October, 2 o'clock), or
 * none. */
constexpr uint32_t kTimeChangeSummer = 0x0A860200;
constexpr uint32_t kTimeChangeWinter = 0x03860200;
constexpr uint32_t kTimeChangeNone = 0x01010000;

uint64_t clockData(const TCPIoCtrl *block)
{
    if (block->byteCount >= 3)
        return block->domainFlags;
    return block->byteCount > 0 && block->byteList[0] == 'L' ? kClockLocal : kClockUtc;
}

bool wantsTimeChange(const TCPIoCtrl *block)
{
    return block->byteCount == 2 && block->byteList[1] == 'C';
}

/* The DIZ meter's summer-time rule, sent before its clock when the command asks for it. */
void sendTimeChange(TCPIoCtrl *block, int address)
{
    tzset();
    const bool summerTime = block->byteList[0] == 'L' && daylight != 0;
    mbus_setDIZTimeChange(block, address, summerTime ? kTimeChangeSummer : kTimeChangeNone,
                          summerTime ? kTimeChangeWinter : 0, getFcb());
    exchangeForAck(block);
    if (block->addressMode == BusAddressModeSecondary)
        toggleFcb();
}

/* Builds the telegram of the job word for the address. */
void buildSndUd(TCPIoCtrl *block, int address)
{
    const char *word = block->mbusParameter.command;
    const int param = block->mbusParameter.param;
    const int fcb = getFcb();
    if (strcmp(word, "SND_UD_RESET_CTRL") == 0)
        mbus_clearControl(block, address, param, fcb);
    else if (strcmp(word, "SND_UD_SET_TEMP") == 0)
        mbus_setTempOffs(block, address, param, fcb);
    else if (strcmp(word, "SND_UD_RESET_TEMP") == 0)
        mbus_resetTempOffs(block, address, fcb);
    else if (strcmp(word, "SND_UD_SET_SENSOR") == 0)
        mbus_setSensor(block, address, param, fcb);
    else if (strcmp(word, "SND_UD_RESET_FLAG") == 0)
        mbus_resetFlag(block, address, param, fcb);
    else if (strcmp(word, "SND_UD_APPL_RESET") == 0)
        mbus_applicationReset(block, address, param, fcb);
    else if (strcmp(word, "SND_UD_CTRL") == 0)
        mbus_setControl(block, address, param, fcb);
    else if (strcmp(word, "SND_UD_CTRL_U") == 0)
        mbus_setControl_U(block, address, param, fcb);
    else if (strcmp(word, "SND_UD_CTRL_I") == 0)
        mbus_setControl_I(block, address, param, fcb);
    else if (strcmp(word, "SND_UD_DIZ_CONFIG") == 0)
        mbus_setDIZConfig(block, address, static_cast<uint32_t>(param) << 16, fcb);
    else if (strcmp(word, "SND_UD_DIZ_GETCLOCK") == 0)
        mbus_getDIZClock(block, address, fcb);
    else if (strcmp(word, "SND_UD_DIZ_SETCLOCK") == 0)
        mbus_setDIZClock(block, address, clockData(block), fcb);
}

/* The FILE job once its path buffer is there. */
void sendFile(TCPIoCtrl *block, JobBuffers *buffers, char *path)
{
    MbusParameter &job = block->mbusParameter;
    if (checkAndUpdatePrimaryAddress(block, true) == RET_ERROR) {
        JOB_LOG(block, ERROR, "%s: Primäradresse %d ist nicht bekannt.", job.command, job.primAdr);
        job.error = RET_ERROR;
        block->telegram.answerType = MBusAnswerNone;
        return;
    }
    snprintf(path, kFilePathSize, "%s",
             strlen(job.command) > kFilePathOffset ? job.command + kFilePathOffset : "");
    JOB_LOG(block, INFO, "%s: file = \"%s\"\n", job.command, path);
    if (readTextFile(path, buffers->message, MBUS_JOB_MESSAGE_BUFFER_SIZE) != 0) {
        JOB_LOG(block, ERROR, "%s: file \"%s\" not found\n", job.command, path);
        job.error = RET_ERROR_FILE_NOT_FOUND;
        block->telegram.answerType = MBusAnswerNone;
        return;
    }
    const int address = block->addressModePrimary ? job.primAdr : MBUS_PRIMARY_ADDRESS_SELECTED;
    if (block->addressModePrimary && address != MBUS_PRIMARY_ADDRESS_SELECTED)
        sendSndNke(block, address);
    MbusTelegram &telegram = block->telegram;
    memset(telegram.tx, 0, sizeof telegram.tx);
    int count = 0;
    parseHexByteList(telegram.tx, sizeof telegram.tx, &count, buffers->message,
                     static_cast<int>(strnlen(buffers->message, MBUS_JOB_MESSAGE_BUFFER_SIZE)));
    telegram.len_tx = count;
    telegram.answerType = MBusAnswerACK;
    job.error = mbus_SND_UD(block, address, job.param, getFcb());
    if (job.error != RET_OK) {
        telegram.answerType = MBusAnswerNone;
        return;
    }
    exchangeForAck(block);
    job.error = RET_OK;
}

} // namespace

void jobSndUd(TCPIoCtrl *block, JobBuffers *)
{
    MbusParameter &job = block->mbusParameter;
    takeCommandAddress(block);
    const bool setClock = strcmp(job.command, "SND_UD_DIZ_SETCLOCK") == 0;
    int address = job.primAdr;
    if (block->addressMode == BusAddressModePrimary) {
        sendSndNke(block, address);
    } else if (block->addressMode == BusAddressModeSecondary) {
        address = MBUS_PRIMARY_ADDRESS_SELECTED;
        sendSndNke(block, address);
        sendSelect(block, job.secAdr, nullptr);
    } else {
        job.error = RET_ERROR;
        block->telegram.answerType = MBusAnswerNone;
        return;
    }
    if (setClock && wantsTimeChange(block))
        sendTimeChange(block, address);
    buildSndUd(block, address);
    exchangeForAck(block);
    job.error = RET_OK;
}

void jobFile(TCPIoCtrl *block, JobBuffers *buffers)
{
    MbusParameter &job = block->mbusParameter;
    char *path = static_cast<char *>(
        myAlloc(kFilePathSize, kModule, __LINE__, blockThreadName(block), "getMbusParameter"));
    if (!path) {
        JOB_LOG(block, ERROR, "Nicht genügend Speicher vorhanden.\n");
        job.error = RET_ERROR_INSUFFICIENT_MEM;
        block->telegram.answerType = MBusAnswerNone;
        return;
    }
    sendFile(block, buffers, path);
    myFree(path, kModule, __LINE__, blockThreadName(block), "getMbusParameter");
}
