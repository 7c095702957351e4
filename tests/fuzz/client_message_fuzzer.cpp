/*
 * libFuzzer entry point of meterhub's client message parser: each input is one received line (up
 * to its first line end, at most one message long), parsed as parseClientMessage() sees it in a
 * client block waiting for a command, in a busy client block and in a background copy.
 *
 * LOGLEVEL, LOGDOMAIN and FILELOG change process-wide logging while parsing; the logging is put
 * back to silence after every input, and FILELOG opens its file inside a temporary device root.
 */

#include "mbus_client_communication.h"
#include "mbus_client_parse.h"
#include "mbus_client_response.h"
#include "mbus_client_thread.h"
#include "mbus_config_p.h"
#include "mbus_log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

TCPIoCtrl *sBlock;
TCPIoCtrl *sParent;

void silenceLogging()
{
    setLogDomainFlags(nullptr, LogDomain::ALL, 0);
    mbusServerLogToFile.store(false);
    mbusServerCloseLogFile();
    mbusServerLogLevel.store(NOTICE);
}

void parseIn(TCPIoCtrl *block, const uint8_t *data, size_t length, int state, TCPIoCtrl *parent)
{
    clearTCPIoCtrl(block);
    block->threadName = "clientCommunicationThread";
    block->clientIndex = 1;
    block->threadState = state;
    block->parentBlock = parent;
    block->clientCommand =
        state == CTH_ST_WAIT_CLIENT_MESSAGE ? nullptr : &commandTable[MSG_ID_CMD_GETVALS_MBUS];
    memcpy(block->rcvMsgBuffer, data, length);
    block->rcvMsgBuffer[length] = '\0';
    block->receiveSize = static_cast<int32_t>(length);
    parseClientMessage(block);
    deleteResponseArgs(block);
    silenceLogging();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static char root[] = "/tmp/meterhub-fuzz-XXXXXX";
    if (!mkdtemp(root))
        abort();
    setenv("ZOVA_ROOT", root, 1);
    resetSettings();
    silenceLogging();
    sBlock = new TCPIoCtrl();
    sParent = new TCPIoCtrl();
    clearTCPIoCtrl(sParent);
    sParent->threadState = CTH_ST_WAIT_CLIENT_MESSAGE;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *lineEnd = static_cast<const uint8_t *>(memchr(data, '\n', size));
    size_t length = lineEnd ? static_cast<size_t>(lineEnd - data) : size;
    if (length > static_cast<size_t>(MBUS_MAX_MESSAGE_LENGTH - 1))
        length = MBUS_MAX_MESSAGE_LENGTH - 1;
    parseIn(sBlock, data, length, CTH_ST_WAIT_CLIENT_MESSAGE, nullptr);
    parseIn(sBlock, data, length, CTH_ST_CMD_GETVALS_WAIT_MBUS, nullptr);
    parseIn(sBlock, data, length, CTH_ST_WAIT_CLIENT_MESSAGE, sParent);
    return 0;
}
