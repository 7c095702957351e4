#include "fileio.h"

#include "mbus_common.h"

#include <atomic>

namespace {
std::atomic<bool> sDebug{false};
} // namespace

void fileio_setDebug(bool flag)
{
    sDebug.store(flag);
    mbusServerLogD(LogDomain::FILE_IO, FINE, "%s: MBUS_DEBUG_FILEIO = %s\n", __func__,
                   flag ? "true" : "false");
}

bool fileio_getDebug(void)
{
    return sDebug.load();
}
