/*
 * Sets the defaults of the Modbus gateway address and template root, and keeps one datapoint table
 * per client block. Init zeroes that table and marks its unit id unset; erase frees its texts and
 * marks it unset again; lookup hands it out only for the unit id it holds. Every request sender
 * logs an error and returns RET_ERROR_NO_ANSWER.
 */
#include "modbus_client_communication.h"

#include "mbus_alloc.h"
#include "mbus_config.h"

#include <cstdio>
#include <cstring>

namespace {

void releaseText(TCPIoCtrl *block, char **text)
{
    // Passes "eraseModbusDatapointInfo" as the function name, the only caller, and nulls the
    // pointer afterwards.
    myFree(*text, "modbus_client_communication", __LINE__, blockThreadName(block),
           "eraseModbusDatapointInfo");
    *text = nullptr;
}

} // namespace

void initModbusCommunication(void)
{
    snprintf(mbusServerMODBUSGatewayIp, sizeof mbusServerMODBUSGatewayIp, "%s", "127.0.0.1");
    snprintf(mbusServerMODBUSTemplateRoot, sizeof mbusServerMODBUSTemplateRoot, "%s",
             "/var/opt/etc/modbus/templates/");
}

void initModbusDatapointInfo(TCPIoCtrl *block)
{
    memset(&block->modbusDatapointInfo, 0, sizeof block->modbusDatapointInfo);
    block->modbusDatapointInfo.unitIdNotSet = 1;
}

void eraseModbusDatapointInfo(TCPIoCtrl *block)
{
    ModbusDatapointInfo &table = block->modbusDatapointInfo;
    // A table whose unit id is unset, as init leaves it, is left untouched.
    if (table.unitIdNotSet)
        return;
    // Walks every place, not only the first count of them.
    for (int i = 0; i < MODBUS_DATAPOINT_PLACES; ++i) {
        releaseText(block, &table.descriptor[i]);
        releaseText(block, &table.value[i]);
        releaseText(block, &table.unit[i]);
    }
    table.count = 0;
    table.unitIdNotSet = 1;
}

int getDatapointInfoByUnitID(TCPIoCtrl *block, int unitId, ModbusDatapointInfo **info)
{
    if (!info)
        return RET_ERROR_NULL_POINTER;
    const ModbusDatapointInfo &table = block->modbusDatapointInfo;
    // Example: a table for unit 5 asked for unit 7 yields RET_ERROR_INV_PRIMADDR, as does an unset
    // table.
    if (table.unitIdNotSet || table.unitId != unitId)
        return RET_ERROR_INV_PRIMADDR;
    *info = &block->modbusDatapointInfo;
    return RET_OK;
}

/* The gateway is not driven by this build: every exchange fails as unanswered. */
static int gatewayNotDriven(TCPIoCtrl *block, const char *function)
{
    mbusServerLogD(LogDomain::MODBUS, ERROR,
                   "%s->%s(%d): Modbus-Anfrage nicht ausgeführt: das Modbus-Gateway wird nicht betrieben.\n",
                   blockThreadName(block), function, block->clientIndex.load());
    return RET_ERROR_NO_ANSWER;
}

int sendModbusRequest(TCPIoCtrl *block)
{
    return gatewayNotDriven(block, __func__);
}

int sendModbusLiveCheckRequest(TCPIoCtrl *block)
{
    return gatewayNotDriven(block, __func__);
}

int sendModbusGetCommEventCounterRequest(TCPIoCtrl *block)
{
    return gatewayNotDriven(block, __func__);
}

// Like the other senders, this sends nothing and fails as unanswered.
int sendModbusRawTelegram(TCPIoCtrl *block)
{
    return gatewayNotDriven(block, __func__);
}
