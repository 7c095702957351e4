#include "mbus_encode.h"

#include "mbus_common.h"

#include <atomic>

namespace {
std::atomic<bool> sDebug{false};
} // namespace

void mbus_encode_setDebug(bool flag)
{
    sDebug.store(flag);
    mbusServerLogD(LogDomain::ENCODE, FINE, "%s: MBUS_DEBUG_ENCODE = %s\n", __func__,
                   flag ? "true" : "false");
}

bool mbus_encode_getDebug(void)
{
    return sDebug.load();
}
