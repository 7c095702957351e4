/*
 * The job executor getMbusParameter() (declared in mbus_control.h): the frame every job runs in and
 * the jobs that drive the line directly. It runs in the thread of the block's client (or its
 * background thread) on that block alone; the bus semaphore is held around each job's exchanges.
 */

#include "mbus_control.h"
#include "mbus_control_p.h"

#include "mbus_encode.h"
#include "mbus_log.h"
#include "transceiver.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint64_t kDomain = LogDomain::MBUS;
/* RESETADDRLIST's broadcast always goes out at this rate. */
constexpr int kResetBaudrate = 9600;

#define JOB_LOG(block, level, format, ...)                                                                   \
    mbusServerLogD(kDomain, (level), "%s->%s(%d): " format, logThreadName(block), "getMbusParameter",        \
                   logClientIndex(block), ##__VA_ARGS__)

bool isJob(const MbusParameter &job, const char *word)
{
    return strcmp(job.command, word) == 0;
}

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

void resetAddressList(TCPIoCtrl *block)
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

void testTransmit(TCPIoCtrl *block)
{
    MbusTelegram &telegram = block->telegram;
    const size_t length = strnlen(block->testString, sizeof block->testString);
    memcpy(telegram.tx, block->testString, length);
    telegram.len_tx = static_cast<int32_t>(length);
    telegram.answerType = MBusAnswerNone;
    mbus_tx(block);
}

/* The received bytes up to the first zero byte, at most 128, become the test text. */
void testReceive(TCPIoCtrl *block)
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

void sendTelegram(TCPIoCtrl *block)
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

/* Runs a job that needs the line; false when the job word is not one of them. */
bool runLineJob(TCPIoCtrl *block)
{
    const MbusParameter &job = block->mbusParameter;
    if (isJob(job, "GET_ADDRESS_LIST")) {
        copyPermanentToSearchList(block);
        block->mbusParameter.error = RET_OK;
    } else if (isJob(job, "RESET_ADDRESS_LIST")) {
        resetAddressList(block);
    } else if (isJob(job, "TEST_TRANSMIT")) {
        testTransmit(block);
    } else if (isJob(job, "TEST_RECEIVE")) {
        testReceive(block);
    } else if (isJob(job, "TELEGRAM")) {
        sendTelegram(block);
    } else {
        return false;
    }
    return true;
}

} // namespace

void getMbusParameter(TCPIoCtrl *block)
{
    MbusParameter &job = block->mbusParameter;
    startTelegram(block);
    JOB_LOG(block, INFO, "BUS = \"%s\", mbus->id = %d, command = \"%s\", param = %d\n", job.BUS, job.id,
            job.command, job.param);
    if (isJob(job, "FUNCTION_TEST")) {
        job.error = RET_OK;
        return;
    }
    mbus_waitSemaphore(block);
    if (!runLineJob(block)) {
        JOB_LOG(block, ERROR, "M-Bus-Auftrag \"%s\" wird in diesem Stand nicht ausgeführt.\n", job.command);
        job.error = RET_ERROR_NO_ANSWER;
    }
    resultFromLastAnswer(block);
    mbus_postSemaphore(block);
}
