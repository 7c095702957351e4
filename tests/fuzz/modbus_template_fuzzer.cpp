/*
 * libFuzzer entry point of the Modbus template loader: each input is the text of a template file,
 * parsed as loadModbusTemplate() parses it, then looked up as GETVALS and TESTALIVE do: the TX group
 * and RX entry of every RX register, the protocol address of each register and group start, the
 * live-check group, and each RX format applied to fixed answer bytes.
 */

#include "mbus_client_thread.h"
#include "mbus_config_p.h"
#include "mbus_log.h"
#include "modbus_template.h"
#include "modbus_value_format.h"

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

TCPIoCtrl *sBlock;

const uint8_t kAnswerBytes[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};

void lookUpRegister(const ModbusTemplate &tpl, int registerNumber)
{
    int index = 0;
    ModbusRequestGroup group{};
    if (findModbusTxGroup(tpl, registerNumber, true, &index, &group) == RET_OK)
        modbusProtocolAddress(tpl, group.start);
    modbusProtocolAddress(tpl, registerNumber);
    ModbusRxEntry entry{};
    if (findModbusRxEntry(tpl, registerNumber, &entry) != RET_OK)
        return;
    getNoBitsPerItem(entry.format);
    char text[MODBUS_VALUE_TEXT_SIZE];
    for (int length : {1, 2, 4, 6, 8})
        reFormatValue(kAnswerBytes, length, entry.format, text, sizeof text);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    resetSettings();
    setLogDomainFlags(nullptr, LogDomain::ALL, 0);
    sBlock = new TCPIoCtrl();
    clearTCPIoCtrl(sBlock);
    sBlock->threadName = "clientCommunicationThread";
    sBlock->clientIndex = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string content(reinterpret_cast<const char *>(data), size);
    for (bool needRegisters : {true, false}) {
        ModbusTemplate tpl{};
        if (parseModbusTemplate(sBlock, content.c_str(), needRegisters, &tpl) == RET_OK) {
            const cJSON *item = nullptr;
            cJSON_ArrayForEach(item, tpl.rx)
            {
                const cJSON *number = cJSON_GetObjectItemCaseSensitive(item, "register");
                if (cJSON_IsNumber(number) && number->valuedouble >= INT32_MIN &&
                    number->valuedouble <= INT32_MAX)
                    lookUpRegister(tpl, static_cast<int>(number->valuedouble));
            }
            bool found = false;
            ModbusRequestGroup group{};
            findModbusLiveCheckGroup(sBlock, tpl, &found, &group);
        }
        releaseModbusTemplate(&tpl);
    }
    return 0;
}
