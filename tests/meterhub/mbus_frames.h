#ifndef MBUS_FRAMES_H
#define MBUS_FRAMES_H

/*
 * M-Bus telegrams for tests and benchmarks: the hex files of tests/data/mbus-frames (blank-separated
 * hex bytes), RSP_UD answers built around data records, and the receive buffer of a control block
 * filled with them.
 */

#include "mbus_common.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mbusframes {

using Bytes = std::vector<uint8_t>;

/* The bytes of a hex text such as "68 1F 1F 68"; anything that is not a hex pair is skipped. */
inline Bytes parseHex(const std::string &text)
{
    Bytes bytes;
    std::istringstream in(text);
    std::string pair;
    while (in >> pair) {
        char *end = nullptr;
        const unsigned long value = strtoul(pair.c_str(), &end, 16);
        if (!pair.empty() && *end == '\0' && value <= 0xFF)
            bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

/* The folder of the telegram files in the source tree ("" when ZOVA_SOURCE_DIR is not set). */
inline std::string framesDir()
{
    const char *source = getenv("ZOVA_SOURCE_DIR");
    return source ? std::string(source) + "/tests/data/mbus-frames" : std::string();
}

/* The names of the .hex files of a folder (without ".hex"), sorted. */
inline std::vector<std::string> hexFiles(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *listing = opendir(dir.c_str());
    if (!listing)
        return names;
    while (const dirent *entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".hex") == 0)
            names.push_back(name.substr(0, name.size() - 4));
    }
    closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline Bytes loadHexFile(const std::string &path)
{
    return parseHex(readFile(path));
}

/* An RSP_UD long frame from address 5 with the header 12345678-ABC-1-7, access number 42 and the
 * given status, around the data records; L and the checksum follow from the records. */
inline Bytes rspUd(const Bytes &records, uint8_t status = 0x00)
{
    const uint8_t header[] = {0x68, 0,    0,    0x68, 0x08, 0x05, 0x72,   0x78, 0x56, 0x34,
                              0x12, 0x43, 0x04, 0x01, 0x07, 0x2A, status, 0x00, 0x00};
    Bytes frame(sizeof header + records.size());
    std::copy(header, header + sizeof header, frame.begin());
    std::copy(records.begin(), records.end(), frame.begin() + sizeof header);
    const size_t length = frame.size() - 4;
    frame[1] = frame[2] = static_cast<uint8_t>(length);
    uint8_t sum = 0;
    for (size_t i = 4; i < frame.size(); ++i)
        sum = static_cast<uint8_t>(sum + frame[i]);
    frame.push_back(sum);
    frame.push_back(0x16);
    return frame;
}

/* The bytes as the link layer leaves them: at most MBUS_TELEGRAM_RX_STORED stored, len_rx the
 * number received (receivedCount, or the number of bytes when negative). */
inline void receive(TCPIoCtrl *block, const Bytes &bytes, int receivedCount = -1)
{
    MbusTelegram &telegram = block->telegram;
    memset(telegram.rx, 0, sizeof telegram.rx);
    const size_t stored = std::min(bytes.size(), static_cast<size_t>(MBUS_TELEGRAM_RX_STORED));
    if (stored > 0)
        memcpy(telegram.rx, bytes.data(), stored);
    telegram.len_rx = receivedCount < 0 ? static_cast<int32_t>(bytes.size()) : receivedCount;
}

/* While it lives, the part of the receive buffer behind the stored bytes is poisoned for
 * AddressSanitizer (in other builds it does nothing): a read of a byte that was not received is
 * reported, though it lies inside the buffer. */
class UnreceivedPoisoned
{
public:
    explicit UnreceivedPoisoned(TCPIoCtrl *block) : m_telegram(block->telegram)
    {
        m_stored = std::min(std::max(m_telegram.len_rx, 0), MBUS_TELEGRAM_RX_STORED);
        ASAN_POISON_MEMORY_REGION(m_telegram.rx + m_stored, sizeof m_telegram.rx - m_stored);
    }
    ~UnreceivedPoisoned()
    {
        ASAN_UNPOISON_MEMORY_REGION(m_telegram.rx + m_stored, sizeof m_telegram.rx - m_stored);
    }
    UnreceivedPoisoned(const UnreceivedPoisoned &) = delete;
    UnreceivedPoisoned &operator=(const UnreceivedPoisoned &) = delete;

private:
    MbusTelegram &m_telegram;
    int m_stored = 0;
};

} // namespace mbusframes

#endif // MBUS_FRAMES_H
