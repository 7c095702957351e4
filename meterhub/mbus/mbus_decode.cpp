#include "mbus_decode.h"

#include "mbus_common.h"

#include <atomic>

namespace {
std::atomic<bool> sDebug{false};
} // namespace

void mbus_decode_setDebug(bool flag)
{
    sDebug.store(flag);
    mbusServerLogD(LogDomain::DECODE, FINE, "%s: MBUS_DEBUG_DECODE = %s\n", __func__,
                   flag ? "true" : "false");
}

bool mbus_decode_getDebug(void)
{
    return sDebug.load();
}
