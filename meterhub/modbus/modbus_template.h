#ifndef MODBUS_TEMPLATE_H
#define MODBUS_TEMPLATE_H

/*
 * The JSON register templates of the Modbus gateway client, one file per meter model in
 * mbus_server_modbus_template_root (keys are case-sensitive):
 *
 *   {"device": {"Address": 1, "AddressBase": 0, "Type": "model name",
 *               "TX": [{"function": 3, "start": 0, "length": 10}, ...],
 *               "RX": [{"register": 0, "format": "UINT16 HL", "unit": "Wh",
 *                       "description": "...", "select": "..."}, ...],
 *               "LC": [{"function": 3, "start": 0, "length": 1}]}}
 *
 * TX and LC hold request groups (function 1 to 4, first register, registers or bits); RX the
 * datapoints. Meter reading of zova2Server reads the same files (with "factor" and "obis" in RX).
 * A template is loaded for one request and released after it; the lookups read it in place.
 * Faults are logged at level ERROR in the domain MODBUS.
 */

#include "mbus_common.h"

#include <cstddef>
#include <cstdint>

struct cJSON;

constexpr size_t MODBUS_TYPE_TEXT_SIZE = 256;
/* Kept of a format, a unit, a description and a select text: 20, 20, 100 and 10 characters. */
constexpr size_t MODBUS_RX_FORMAT_SIZE = 21;
constexpr size_t MODBUS_RX_UNIT_SIZE = 21;
constexpr size_t MODBUS_RX_DESCRIPTION_SIZE = 101;
constexpr size_t MODBUS_RX_SELECT_SIZE = 11;

/* A parsed template; root owns the document. */
struct ModbusTemplate
{
    cJSON *root;
    const cJSON *tx; /* null when not needed and missing */
    const cJSON *rx;
    const cJSON *lc; /* null without "LC" array */
    int addressBase;
    char type[MODBUS_TYPE_TEXT_SIZE]; /* "Type", at most 255 characters */
};

/* A "TX" or "LC" entry. */
struct ModbusRequestGroup
{
    int function;
    int start;
    int length;
};

/* An "RX" entry. */
struct ModbusRxEntry
{
    char format[MODBUS_RX_FORMAT_SIZE];
    char unit[MODBUS_RX_UNIT_SIZE];
    char description[MODBUS_RX_DESCRIPTION_SIZE];
    char select[MODBUS_RX_SELECT_SIZE];
};

/*
 * Reads and parses the block's templateName: a plain file name (no "/", no "..", not starting with
 * "."), a regular file of at most 1 MiB. "device" with "Address", "AddressBase" and "Type" is
 * required, "TX" and "RX" arrays only when needRegisters. Returns 0,
 * RET_ERROR_INV_TEMPLATENAME for a refused name, RET_ERROR_FILE_NOT_FOUND, RET_ERROR_INV_ARG for a
 * file that is too large, a parse error (logged with a short excerpt) or a missing key. Release
 * the template with releaseModbusTemplate() in every case.
 */
int loadModbusTemplate(TCPIoCtrl *block, bool needRegisters, ModbusTemplate *tpl);
/* The parse step of loadModbusTemplate() on a template text (zero-terminated): 0 or
 * RET_ERROR_INV_ARG, logged as there. */
int parseModbusTemplate(TCPIoCtrl *block, const char *content, bool needRegisters, ModbusTemplate *tpl);
void releaseModbusTemplate(ModbusTemplate *tpl);

/* The protocol address of a register number: the number minus "AddressBase", worked out in 64 bits
 * so that any two int values give the true difference; the caller refuses what does not fit 16
 * bits. */
int64_t modbusProtocolAddress(const ModbusTemplate &tpl, int registerNumber);

/*
 * The first TX group whose register range holds the register ("start" to "start" + "length" - 1
 * for functions 3 and 4, to "start" + ("length" + 15) / 16 for functions 1 and 2), with its index.
 * Returns 0, RET_ERROR_INV_ARG when a group before it is malformed, RET_ERROR_INV_FUNCTION_CODE for
 * a function outside 1 to 4, RET_ERROR_UNKNOWN_REGADDR when none holds it; report logs the fault.
 */
int findModbusTxGroup(const ModbusTemplate &tpl, int registerNumber, bool report, int *index,
                      ModbusRequestGroup *group);

/* The RX entry of the register: 0, RET_ERROR_INV_ARG when an entry before or of it is malformed,
 * RET_ERROR_UNKNOWN_REGADDR when there is none. */
int findModbusRxEntry(const ModbusTemplate &tpl, int registerNumber, ModbusRxEntry *entry);

/* The first "LC" group: 0 with *found false when the template has none, 0 with the group, or
 * RET_ERROR_INV_ARG / RET_ERROR_INV_FUNCTION_CODE when it is malformed. */
int findModbusLiveCheckGroup(TCPIoCtrl *block, const ModbusTemplate &tpl, bool *found,
                             ModbusRequestGroup *group);

#endif // MODBUS_TEMPLATE_H
