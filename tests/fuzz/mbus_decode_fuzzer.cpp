/*
 * libFuzzer entry of the M-Bus telegram decoder. The input is what the link layer received: at
 * most MBUS_TELEGRAM_RX_STORED bytes land in the receive buffer, len_rx counts them all. The
 * decoder then runs as its callers run it (answer check, header, records, every datapoint with
 * all its texts, the hex renderings), with the unreceived part of the buffer poisoned, so a read
 * of a byte that did not come is reported.
 */

#include "mbus_decode.h"
#include "mbus_frames.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TCPIoCtrl *block = new TCPIoCtrl();
    mbusframes::receive(block, mbusframes::Bytes(data, data + size));
    const mbusframes::UnreceivedPoisoned unreceived(block);

    mbusCheckTelegram_UD2(block);
    std::string secondary, primary, access, status;
    mbusDataHeaderAnalyze(block, &secondary, &access, &status);
    mbusGetIdFromTelegram(block, &secondary, &primary);
    mbusGetStructHeader(&block->telegram, &primary, &secondary, &access, &status);

    static MbusRecordInfo records[MBUS_MAX_RECORDS];
    int count = 0;
    block->ret = RET_OK;
    mbusTelegramAnalyze(block, records, &count);
    for (int i = 0; i < count; ++i) {
        std::string type, unit, value, extended, timestamp, text, dif, vif, bytes;
        double factor = 1.0;
        mbusDataBlockAnalyze(block, i, records, &type, &unit, &value, &extended, &factor, &timestamp);
        mbusGetTimeString(block, i, records, block->telegram.rx, &text);
        mbusGetTimestampString(block, i, records, block->telegram.rx, &text);
        mbusGetStructRecord(i, records, block->telegram.rx, &dif, &vif, &bytes);
    }
    return 0;
}
