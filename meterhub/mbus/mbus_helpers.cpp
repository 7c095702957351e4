/*
 * Keeps the link's frame count bit in one file-local variable that setFcb, getFcb and toggleFcb
 * share. Splits long sleeps into sub-second nanosleep steps, and returns the configured lowest
 * primary address.
 */
#include "mbus_helpers.h"

#include "mbus_common.h"
#include "mbus_config.h"

#include <cerrno>
#include <ctime>

namespace {

/* Used only under the bus semaphore. */
int sFrameCountBit = 1;

} // namespace

void setFcb(int bit)
{
    sFrameCountBit = bit;
}

int getFcb(void)
{
    return sFrameCountBit;
}

void toggleFcb(void)
{
    sFrameCountBit = sFrameCountBit == 1 ? 0 : 1;
}

void longSleep(uint64_t microseconds)
{
    mbusServerLogD(LogDomain::CONTROL, SUPERFINE, "%s: sleeping for %lld microseconds.\n", __func__,
                   static_cast<long long>(microseconds));
    while (microseconds > 0) {
        // Each step stays below one second so tv_nsec (step * 1000) stays under 1e9; for example
        // 2500000 µs sleeps 999999, 999999, then 500002.
        const uint64_t step = microseconds < 999999 ? microseconds : 999999;
        struct timespec pause
        {
            0, static_cast<long>(step * 1000)
        };
        // nanosleep writes the time still left into pause, so an interrupted sleep resumes with
        // only the remainder of this step.
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        microseconds -= step;
    }
}

int getPrimaryAddressStart(void)
{
    return mbusServerPrimaryAddressStart;
}
