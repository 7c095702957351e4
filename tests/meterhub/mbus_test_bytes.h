#ifndef MBUS_TEST_BYTES_H
#define MBUS_TEST_BYTES_H

/*
 * Telegram bytes in the M-Bus tests, written as hex text: "10 40 05 45 16".
 */

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace mhtest {

using Bytes = std::vector<uint8_t>;

/* The bytes of a hex text of blank-separated pairs. */
inline Bytes parseHex(const std::string &text)
{
    Bytes bytes;
    std::stringstream stream(text);
    for (std::string pair; stream >> pair;)
        bytes.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
    return bytes;
}

/* Upper-case pairs joined by blanks. */
inline std::string hex(const uint8_t *bytes, size_t count)
{
    std::string text;
    char pair[4];
    for (size_t i = 0; i < count; ++i) {
        snprintf(pair, sizeof pair, i ? " %02X" : "%02X", bytes[i]);
        text += pair;
    }
    return text;
}

} // namespace mhtest

#endif // MBUS_TEST_BYTES_H
