#include "engine_double.h"

#include "mbus_control.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

std::mutex sMutex;
std::map<std::string, enginedouble::Script> sScripts;
std::vector<enginedouble::Job> sJobs;

MbusAddressList *listOf(TCPIoCtrl *block, int list)
{
    if (list == MBUS_LIST_PERMANENT)
        return &block->permanentAddressList;
    if (list == MBUS_LIST_SEARCH)
        return &block->searchList;
    block->ret = RET_ERROR_INV_ARG;
    return nullptr;
}

int indexOfPrimary(const MbusAddressList *entries, int primAdr)
{
    for (int i = 0; i < entries->count; ++i) {
        if (entries->primAdr[i] == primAdr)
            return i;
    }
    return -1;
}

int indexOfSecondary(const MbusAddressList *entries, const char *secAdr)
{
    for (int i = 0; secAdr && secAdr[0] && i < entries->count; ++i) {
        if (strcmp(entries->secAdr[i], secAdr) == 0)
            return i;
    }
    return -1;
}

void releaseTable(MbusAddressList *entries, int index)
{
    MbusDatapointInfo *table = entries->datapointInfo[index];
    if (!table)
        return;
    for (int i = 0; i < table->count; ++i) {
        free(table->descriptor[i]);
        free(table->value[i]);
        free(table->unit[i]);
    }
    free(table);
    entries->datapointInfo[index] = nullptr;
}

int countAt(const MbusAddressList *entries, int index)
{
    if (index < 0)
        return RET_ERROR_INV_PRIMADDR;
    return entries->datapointInfo[index] ? entries->datapointInfo[index]->count : 0;
}

int tableAt(MbusAddressList *entries, int index, MbusDatapointInfo **info)
{
    if (!info)
        return RET_ERROR_NULL_POINTER;
    if (index < 0 || !entries->datapointInfo[index] || entries->datapointInfo[index]->count == 0)
        return RET_ERROR_INV_PRIMADDR;
    *info = entries->datapointInfo[index];
    return RET_OK;
}

} // namespace

namespace enginedouble {

void reset()
{
    std::lock_guard<std::mutex> lock(sMutex);
    sScripts.clear();
    sJobs.clear();
}

void onJob(const std::string &command, Script script)
{
    std::lock_guard<std::mutex> lock(sMutex);
    sScripts[command] = std::move(script);
}

std::vector<Job> jobs()
{
    std::lock_guard<std::mutex> lock(sMutex);
    return sJobs;
}

void addMeter(TCPIoCtrl *block, int list, int primAdr, const char *secAdr)
{
    MbusAddressList *entries = listOf(block, list);
    const int index = entries->count++;
    entries->primAdr[index] = static_cast<uint8_t>(primAdr);
    snprintf(entries->secAdr[index], sizeof entries->secAdr[index], "%s", secAdr);
}

void addDatapoint(TCPIoCtrl *block, int list, int primAdr, const char *type, const char *value,
                  const char *unit, double factor, int tele)
{
    MbusAddressList *entries = listOf(block, list);
    const int index = indexOfPrimary(entries, primAdr);
    MbusDatapointInfo *&table = entries->datapointInfo[index];
    if (!table)
        table = static_cast<MbusDatapointInfo *>(calloc(1, sizeof(MbusDatapointInfo)));
    const int i = table->count++;
    table->descriptor[i] = strdup(type);
    table->value[i] = strdup(value);
    table->unit[i] = strdup(unit);
    table->factor[i] = factor;
    table->tele[i] = tele;
}

} // namespace enginedouble

void initMbusAddressList(TCPIoCtrl *block, int list)
{
    MbusAddressList *entries = listOf(block, list);
    if (entries)
        memset(entries, 0, sizeof *entries);
}

void initMBusDatapointInfo(TCPIoCtrl *block)
{
    for (int i = 0; i < MBUS_ADDRESS_LIST_SIZE; ++i) {
        block->permanentAddressList.datapointInfo[i] = nullptr;
        block->searchList.datapointInfo[i] = nullptr;
    }
}

void eraseMBusDatapointInfo(TCPIoCtrl *block, int list)
{
    MbusAddressList *entries = listOf(block, list);
    for (int i = 0; entries && i < MBUS_ADDRESS_LIST_SIZE; ++i)
        releaseTable(entries, i);
}

void eraseMBusDatapointInfoBySecAddr(TCPIoCtrl *block, int list, const char *secAdr)
{
    MbusAddressList *entries = listOf(block, list);
    const int index = entries ? indexOfSecondary(entries, secAdr) : -1;
    if (index >= 0)
        releaseTable(entries, index);
}

int getAddressesCountFromList(TCPIoCtrl *block, int list)
{
    const MbusAddressList *entries = listOf(block, list);
    return entries ? entries->count : 0;
}

int getAddressesFromListByIndex(TCPIoCtrl *block, int list, int index, uint8_t *primAdr, char *secAdr,
                                int32_t *notUnique)
{
    const MbusAddressList *entries = listOf(block, list);
    if (!entries || index < 0 || index >= entries->count)
        return -1;
    if (primAdr)
        *primAdr = entries->primAdr[index];
    if (secAdr)
        memcpy(secAdr, entries->secAdr[index], MBUS_SEC_ADDR_CELL_SIZE);
    if (notUnique)
        *notUnique = entries->isNotUnique[index];
    return 0;
}

int getDatapointCountByPrimaryAddress(TCPIoCtrl *block, int list, int primAdr)
{
    const MbusAddressList *entries = listOf(block, list);
    return entries ? countAt(entries, indexOfPrimary(entries, primAdr)) : RET_ERROR_INV_PRIMADDR;
}

int getDatapointCountBySecondaryAddress(TCPIoCtrl *block, int list, const char *secAdr)
{
    const MbusAddressList *entries = listOf(block, list);
    return entries ? countAt(entries, indexOfSecondary(entries, secAdr)) : RET_ERROR_INV_PRIMADDR;
}

int getDatapointInfoByPriAddr(TCPIoCtrl *block, int list, int primAdr, MbusDatapointInfo **info)
{
    MbusAddressList *entries = listOf(block, list);
    return entries ? tableAt(entries, indexOfPrimary(entries, primAdr), info) : RET_ERROR_INV_PRIMADDR;
}

int getDatapointInfoBySecAddr(TCPIoCtrl *block, int list, const char *secAdr, MbusDatapointInfo **info)
{
    MbusAddressList *entries = listOf(block, list);
    return entries ? tableAt(entries, indexOfSecondary(entries, secAdr), info) : RET_ERROR_INV_PRIMADDR;
}

int getPrimaryAdrFromList(TCPIoCtrl *block, int list, const char *secAdr)
{
    const MbusAddressList *entries = listOf(block, list);
    const int index = entries ? indexOfSecondary(entries, secAdr) : -1;
    return index < 0 ? -1 : entries->primAdr[index];
}

const char *getSecondaryAdrFromList(TCPIoCtrl *block, int list, int primAdr)
{
    const MbusAddressList *entries = listOf(block, list);
    for (int i = 0; entries && i < entries->count; ++i) {
        if (entries->primAdr[i] == primAdr && entries->secAdr[i][0] != '\0')
            return entries->secAdr[i];
    }
    return nullptr;
}

int existPrimaryAdrInList(TCPIoCtrl *block, int list, int primAdr)
{
    const MbusAddressList *entries = listOf(block, list);
    return entries && indexOfPrimary(entries, primAdr) >= 0 ? 1 : 0;
}

void getMbusParameter(TCPIoCtrl *block)
{
    MbusParameter &job = block->mbusParameter;
    enginedouble::Script script;
    {
        std::lock_guard<std::mutex> lock(sMutex);
        sJobs.push_back({job.command, job.baudrate, job.primAdr, job.secAdr, job.param, block->parsedBool});
        const auto found = sScripts.find(job.command);
        if (found != sScripts.end())
            script = found->second;
    }
    job.error = script ? script(block) : RET_ERROR_NO_ANSWER;
}
