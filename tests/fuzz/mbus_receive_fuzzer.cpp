/*
 * The M-Bus receive framing fed with line bytes: the first byte picks the expected answer type, the
 * rest arrives on the line in chunks whose sizes the following bytes choose; the received answer
 * then goes through the REQ_UD2 check and the address reading.
 */

#include "mbus_client_thread.h"
#include "mbus_encode.h"
#include "mbus_link.h"
#include "transceiver.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 8192)
        return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    if (write(fds[1], data + 1, size - 1) < 0) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    shutdown(fds[1], SHUT_WR);
    static std::unique_ptr<TCPIoCtrl> block(new TCPIoCtrl());
    clearTCPIoCtrl(block.get());
    block->telegram.answerType = data[0] % 5;
    MbusLink link{&mbusSerialLinkOps, fds[0], false, "fuzz", 0};
    mbus_read(block.get(), &link, 0);
    mbus_checkTelegramm_UD2(block.get(), data[0]);
    char secondary[32];
    char primary[8];
    mbus_getIdFromTelegram(block.get(), secondary, sizeof secondary, primary, sizeof primary);
    mbus_checkACK(block.get());
    close(fds[0]);
    close(fds[1]);
    return 0;
}
