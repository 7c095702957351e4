/*
 * The texts the M-Bus engine reads from outside: the hex telegram of a FILE job, a secondary
 * address and a search mask, each fed with the fuzzer's bytes as a text.
 */

#include "fileio.h"
#include "mbus_encode.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    uint8_t bytes[512];
    int count = 0;
    parseHexByteList(bytes, sizeof bytes, &count, text.c_str(), static_cast<int>(text.size()));
    uint8_t address[MBUS_SECONDARY_ADDRESS_BYTES];
    secondaryAddressToBinary(text.c_str(), address);
    uint8_t mask[MBUS_SECONDARY_ADDRESS_BYTES];
    mbus_getAddressMaskFromString(mask, text.c_str());
    mbus_IdMatches(address, mask);
    return 0;
}
