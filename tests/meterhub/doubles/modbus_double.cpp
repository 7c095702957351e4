/*
 * Stands in for the gateway client with one Modbus table per control block and a table of scripts
 * keyed by operation name. Each send function passes its own name (__func__) to run. That name is
 * both what calls() records and the key tests give to on. run takes a copy of the script while
 * locked and calls it unlocked. addValue fills the table with strdup'd strings.
 * eraseModbusDatapointInfo frees them and re-initialises the table to "no unit set".
 */
#include "modbus_double.h"

#include "mbus_client_response.h"
#include "modbus_client_communication.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

std::mutex sMutex;
std::map<std::string, modbusdouble::Script> sScripts;
std::vector<std::string> sCalls;

// Returns the script's code unchanged; the reason argument is added here only when no script
// exists.
int run(TCPIoCtrl *block, const char *operation)
{
    modbusdouble::Script script;
    {
        std::lock_guard<std::mutex> lock(sMutex);
        sCalls.push_back(operation);
        const auto found = sScripts.find(operation);
        if (found != sScripts.end())
            script = found->second;
    }
    if (script)
        return script(block);
    addClientResponseArg(block, "<REASON>", "NO_ANSWER", BusDataTypeString);
    return RET_ERROR_NO_ANSWER;
}

} // namespace

namespace modbusdouble {

void reset()
{
    std::lock_guard<std::mutex> lock(sMutex);
    sScripts.clear();
    sCalls.clear();
}

void on(const std::string &operation, Script script)
{
    std::lock_guard<std::mutex> lock(sMutex);
    sScripts[operation] = std::move(script);
}

std::vector<std::string> calls()
{
    std::lock_guard<std::mutex> lock(sMutex);
    return sCalls;
}

void addValue(TCPIoCtrl *block, int unit, int registerNumber, const char *value)
{
    ModbusDatapointInfo &table = block->modbusDatapointInfo;
    // Every call overwrites the unit, so the table belongs to the unit of the last value added,
    // and getDatapointInfoByUnitID finds it only for that unit.
    table.unitIdNotSet = 0;
    table.unitId = static_cast<uint8_t>(unit);
    // Rows are appended in call order: two calls fill rows 0 and 1 and leave count at 2.
    const int i = table.count++;
    table.registerNumber[i] = registerNumber;
    table.descriptor[i] = strdup("");
    table.value[i] = strdup(value);
    table.unit[i] = strdup("");
}

} // namespace modbusdouble

void initModbusDatapointInfo(TCPIoCtrl *block)
{
    memset(&block->modbusDatapointInfo, 0, sizeof block->modbusDatapointInfo);
    block->modbusDatapointInfo.unitIdNotSet = 1;
}

void eraseModbusDatapointInfo(TCPIoCtrl *block)
{
    ModbusDatapointInfo &table = block->modbusDatapointInfo;
    for (int i = 0; i < table.count; ++i) {
        free(table.descriptor[i]);
        free(table.value[i]);
        free(table.unit[i]);
    }
    initModbusDatapointInfo(block);
}

int getDatapointInfoByUnitID(TCPIoCtrl *block, int unitId, ModbusDatapointInfo **info)
{
    if (!info)
        return RET_ERROR_NULL_POINTER;
    // The table is found only when a unit was stored and it matches exactly. An unset or different
    // unit is reported as an invalid primary address.
    if (block->modbusDatapointInfo.unitIdNotSet || block->modbusDatapointInfo.unitId != unitId)
        return RET_ERROR_INV_PRIMADDR;
    *info = &block->modbusDatapointInfo;
    return RET_OK;
}

int getModbusRequestUnitID(const TCPIoCtrl *block)
{
    if (block->routerPrefix[0] == '\0')
        return block->primAdr;
    const char *port = strchr(block->routerPrefix, ':');
    const char *unit = port ? strchr(port + 1, ':') : nullptr;
    return unit ? atoi(unit + 1) : 255;
}

int sendModbusRequest(TCPIoCtrl *block)
{
    // The table is emptied before the script runs, so a script only adds to an empty table and no
    // rows from an earlier request remain.
    eraseModbusDatapointInfo(block);
    return run(block, __func__);
}

int sendModbusLiveCheckRequest(TCPIoCtrl *block)
{
    return run(block, __func__);
}

int sendModbusGetCommEventCounterRequest(TCPIoCtrl *block)
{
    return run(block, __func__);
}

int sendModbusRawTelegram(TCPIoCtrl *block)
{
    return run(block, __func__);
}
