#include "serial.h"

#include "mbus_common.h"

#include <atomic>

namespace {
std::atomic<bool> sDebug{false};
} // namespace

void serial_setDebug(bool flag)
{
    sDebug.store(flag);
    mbusServerLogD(LogDomain::SERIAL, FINE, "%s: MBUS_DEBUG_SERIAL = %s\n", __func__,
                   flag ? "true" : "false");
}

bool serial_getDebug(void)
{
    return sDebug.load();
}
