#include "mbus_control.h"

#include "mbus_config.h"
#include "transceiver.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

/* Used only under the bus semaphore. */
int sFrameCountBit = 1;

/* GET_ADDRESS_LIST: every entry of the permanent list, without datapoint tables, into the cleared
 * search list. */
void copyPermanentToSearchList(TCPIoCtrl *block)
{
    clearMbusAddressList(block, MBUS_LIST_SEARCH);
    const MbusAddressList &permanent = block->permanentAddressList;
    MbusAddressList &search = block->searchList;
    search.count = permanent.count;
    memcpy(search.secAdr, permanent.secAdr, sizeof search.secAdr);
    memcpy(search.primAdr, permanent.primAdr, sizeof search.primAdr);
    memcpy(search.isNotUnique, permanent.isNotUnique, sizeof search.isNotUnique);
}

/* RESET_ADDRESS_LIST without the bus reset: both lists emptied, their tables released. */
void clearAddressLists(TCPIoCtrl *block)
{
    clearMbusAddressList(block, MBUS_LIST_PERMANENT);
    clearMbusAddressList(block, MBUS_LIST_SEARCH);
}

} // namespace

void getMbusParameter(TCPIoCtrl *block)
{
    mbus_waitSemaphore(block);
    MbusParameter &job = block->mbusParameter;
    if (strcmp(job.command, "GET_ADDRESS_LIST") == 0) {
        copyPermanentToSearchList(block);
        job.error = RET_OK;
    } else if (strcmp(job.command, "RESET_ADDRESS_LIST") == 0 && !block->parsedBool) {
        clearAddressLists(block);
        job.error = RET_OK;
    } else {
        mbusServerLogD(
            LogDomain::MBUS, ERROR,
            "%s->%s(%d): M-Bus-Auftrag \"%s\" nicht ausgeführt: die M-Bus-Leitung wird nicht betrieben.\n",
            blockThreadName(block), __func__, block->clientIndex.load(), job.command);
        job.error = RET_ERROR_NO_ANSWER;
    }
    mbus_postSemaphore(block);
}

void setFcb(int bit)
{
    sFrameCountBit = bit;
}

int getFcb(void)
{
    return sFrameCountBit;
}

void toggleFcb(void)
{
    sFrameCountBit = sFrameCountBit == 1 ? 0 : 1;
}

void longSleep(uint64_t microseconds)
{
    mbusServerLogD(LogDomain::CONTROL, SUPERFINE, "%s: sleeping for %lld microseconds.\n", __func__,
                   static_cast<long long>(microseconds));
    while (microseconds > 0) {
        const uint64_t step = microseconds < 999999 ? microseconds : 999999;
        struct timespec pause
        {
            0, static_cast<long>(step * 1000)
        };
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        microseconds -= step;
    }
}

int getPrimaryAddressStart(void)
{
    return mbusServerPrimaryAddressStart;
}
