/*
 * Plays one scripted meter against the engine's telegrams. mbus_rxtx hands each master telegram to
 * answerOf, which sorts short from long frames and updates the meter state kept in sLine. It then
 * lets spoil apply the next scripted fault, and for data answers framed trims the bytes before
 * receive copies them into the control block. setMeter must run before a job so that sLine holds
 * the meter and a fresh state, and observed() reads back what it counted. mbus_tx and mbus_rx
 * carry no bytes, and the wait and clock functions return at once; only the frame count bit keeps
 * a value in sFrameCountBit.
 */
#include "scripted_meter_line.h"

#include "mbus_common.h"
#include "mbus_config.h"
#include "mbus_helpers.h"
#include "transceiver.h"

#include <algorithm>
#include <cstring>

namespace scriptedline {
namespace {

constexpr uint8_t kAck = 0xE5;
// Address 253 reaches the meter only while it is selected; 254 and 255 always reach it, but 255 is
// never answered.
constexpr int kSelected = 253;
constexpr int kEveryMeter = 254;
constexpr int kBroadcast = 255;
// 68 L L 68, then C, A and CI, the 8 secondary address bytes, then access, status and two zero
// bytes: 4 + 3 + 8 + 4 = 19.
constexpr size_t kHeaderBytes = 19;
/* L is one byte: the records of a telegram fill at most this many bytes. */
constexpr size_t kLongestRecords = 255 - (kHeaderBytes - 4);

struct Line
{
    Meter meter;
    // Index into meter.telegrams of the telegram that the next REQ_UD2 answers.
    size_t next = 0;
    // -1 means no REQ_UD2 since the last reset, so the first one does not advance next.
    int lastFcb = -1;
    bool selected = false;
    // Access number of the next RSP_UD; it grows by one per answer and wraps after 255.
    uint8_t access = 0;
    bool runOpen = true; /* the next REQ_UD2 begins a run */
    // Index of the next entry of meter.faults to use.
    size_t fault = 0;
    Observed seen;
};

Line sLine;
// Kept apart from sLine, so setMeter leaves it as it stands.
int sFrameCountBit = 1;

bool addressed(int address)
{
    return address == sLine.meter.primary || address == kEveryMeter || address == kBroadcast ||
           (address == kSelected && sLine.selected);
}

void setChecksum(Bytes *frame)
{
    // Sums from the C field (index 4) up to the byte before the checksum; the checksum sits at
    // size - 2, before the 16 at size - 1.
    uint8_t sum = 0;
    for (size_t i = 4; i + 2 < frame->size(); ++i)
        sum = static_cast<uint8_t>(sum + (*frame)[i]);
    (*frame)[frame->size() - 2] = sum;
}

Bytes frameOf(const Meter &meter, const Telegram &telegram, uint8_t access)
{
    Bytes frame = {0x68, 0, 0, 0x68, telegram.control, static_cast<uint8_t>(meter.primary), 0x72};
    frame.insert(frame.end(), meter.secondary, meter.secondary + 8);
    frame.insert(frame.end(), {access, telegram.status, 0, 0});
    const size_t records = std::min(telegram.records.size(), kLongestRecords);
    frame.insert(frame.end(), telegram.records.begin(),
                 telegram.records.begin() + static_cast<long>(records));
    // L counts from C to the last record; with no records it is 15 and the frame is 21 bytes.
    frame[1] = frame[2] = static_cast<uint8_t>(frame.size() - 4);
    // The checksum starts as 0 and is filled in by setChecksum.
    frame.insert(frame.end(), {0, 0x16});
    setChecksum(&frame);
    return frame;
}

/* A selection pattern (telegram order): F nibbles of the identification and FF bytes of
 * manufacturer, version and medium match anything. */
bool selects(const uint8_t *pattern)
{
    const uint8_t *own = sLine.meter.secondary;
    for (int i = 0; i < 4; ++i) {
        for (int shift = 0; shift <= 4; shift += 4) {
            // Each nibble is checked on its own: a pattern byte F3 matches any own byte whose low
            // nibble is 3.
            const int want = (pattern[i] >> shift) & 0x0F;
            if (want != 0x0F && want != ((own[i] >> shift) & 0x0F))
                return false;
        }
    }
    for (int i = 4; i < 8; ++i) {
        if (pattern[i] != 0xFF && pattern[i] != own[i])
            return false;
    }
    return true;
}

Bytes answerShortFrame(uint8_t c, int address)
{
    if (!addressed(address))
        return {};
    // The mask drops bits 0x80, 0x20 and 0x10, so 5B and 7B both count as REQ_UD2 whatever their
    // FCB.
    const bool request = (c & 0x4F) == 0x4B;
    // Any short frame other than REQ_UD2 ends a run of answers.
    if (!request)
        sLine.runOpen = true;
    // SND_NKE (40, or 50 and so on under the mask) starts the telegrams over and forgets the last
    // FCB.
    if ((c & 0x4F) == 0x40) {
        sLine.next = 0;
        sLine.lastFcb = -1;
        if (address == kSelected)
            sLine.selected = false;
        return address == kBroadcast ? Bytes() : Bytes{kAck};
    }
    // Other short frames, REQ_UD2 to 255 and a meter without telegrams get no answer and are
    // counted.
    if (!request || address == kBroadcast || sLine.meter.telegrams.empty()) {
        ++sLine.seen.unexpected;
        return {};
    }
    const int fcb = (c >> 5) & 1;
    // For example, last FCB 1 and this one 0: next moves on by one, back to 0 after the last
    // telegram; the same FCB repeats the same telegram.
    if (sLine.lastFcb >= 0 && fcb != sLine.lastFcb)
        sLine.next = (sLine.next + 1) % sLine.meter.telegrams.size();
    sLine.lastFcb = fcb;
    if (sLine.runOpen)
        sLine.seen.runStart = sLine.next;
    sLine.runOpen = false;
    ++sLine.seen.requests;
    return frameOf(sLine.meter, sLine.meter.telegrams[sLine.next], sLine.access++);
}

Bytes answerLongFrame(const uint8_t *tx, int length)
{
    const int address = tx[5];
    const uint8_t ci = tx[6];
    // 17 bytes are the 7 of the head, the 8-byte pattern from tx + 7, the checksum and the stop.
    // The selection skips addressed(): a pattern that does not match also deselects the meter and
    // gets no answer.
    if (ci == 0x52 && address == kSelected && length >= 17) {
        sLine.selected = selects(tx + 7);
        if (sLine.selected)
            sLine.runOpen = true;
        return sLine.selected ? Bytes{kAck} : Bytes();
    }
    if (!addressed(address))
        return {};
    sLine.runOpen = true;
    // length is L + 6, so body is L minus C and A: the CI plus the data. At least 4 leaves room
    // for CI plus 01 7A N as the last three data bytes.
    const int body = length - 8;
    if (ci == 0x51 && body >= 4 && tx[length - 5] == 0x01 && tx[length - 4] == 0x7A)
        sLine.meter.primary = tx[length - 3];
    return address == kBroadcast ? Bytes() : Bytes{kAck};
}

/* The meter's answer to a telegram of the master. */
Bytes answerOf(const uint8_t *tx, int length)
{
    // Only the length and the start byte identify a short frame 10 C A CS 16.
    if (length == 5 && tx[0] == 0x10)
        return answerShortFrame(tx[1], tx[2]);
    // A long frame is taken only when its length equals L + 6.
    if (length >= 9 && tx[0] == 0x68 && tx[3] == 0x68 && tx[1] == tx[2] && length == tx[1] + 6)
        return answerLongFrame(tx, length);
    ++sLine.seen.unexpected;
    return {};
}

Fault nextFault()
{
    const std::vector<Fault> &faults = sLine.meter.faults;
    // Once the list is used up, every further answer stays clean.
    return sLine.fault < faults.size() ? faults[sLine.fault++] : FAULT_NONE;
}

void spoil(Bytes *answer, Fault fault)
{
    // Only answers longer than 6 bytes count as frames: checksum and other-meter faults leave a
    // lone E5 as it is, and a cut removes it whole.
    const bool frame = answer->size() > 6;
    switch (fault) {
    case FAULT_SILENCE:
        answer->clear();
        break;
    case FAULT_CHECKSUM:
        if (frame)
            (*answer)[answer->size() - 2] ^= 0x01;
        break;
    case FAULT_CUT:
        // A cut frame loses its checksum and its stop byte.
        answer->resize(frame ? answer->size() - 2 : 0);
        break;
    case FAULT_COLLISION: {
        /* The second meter's answer starts one byte late; on the bus a space wins. */
        const Bytes first = *answer;
        answer->push_back(0xFF);
        // Each byte is ANDed with the byte before it, and byte 0 is kept. A lone E5 becomes E5 E5
        // (FF AND E5), and a frame grows by one byte and still ends with 16.
        for (size_t i = 1; i < answer->size(); ++i)
            (*answer)[i] &= first[i - 1];
        break;
    }
    case FAULT_OTHER_METER:
        if (frame) {
            (*answer)[5] = static_cast<uint8_t>((*answer)[5] + 1);
            setChecksum(answer);
        }
        break;
    case FAULT_ACK:
        *answer = {kAck};
        break;
    default:
        break;
    }
}

/* What the receive framing keeps of a data answer: from the first frame start 68 L L 68 up to its
 * end byte; nothing without a frame start. */
Bytes framed(const Bytes &bytes)
{
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0x68 && bytes[i + 3] == 0x68 && bytes[i + 1] == bytes[i + 2]) {
            // The end is clamped to the bytes that came, so a cut frame is kept as far as it
            // arrived. Bytes before the first frame start are dropped.
            const size_t end = std::min(bytes.size(), i + bytes[i + 1] + 6);
            return Bytes(bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(end));
        }
    }
    return {};
}

void receive(TCPIoCtrl *block, const Bytes &bytes)
{
    MbusTelegram &telegram = block->telegram;
    memset(telegram.rx, 0, sizeof telegram.rx);
    // At most MBUS_TELEGRAM_RX_STORED bytes land in rx, yet len_rx reports the full length, so it
    // may exceed what was stored.
    const size_t stored = std::min(bytes.size(), static_cast<size_t>(MBUS_TELEGRAM_RX_STORED));
    std::copy(bytes.begin(), bytes.begin() + static_cast<long>(stored), telegram.rx);
    telegram.len_rx = static_cast<int32_t>(bytes.size());
}

} // namespace

// index must name one of meter.telegrams; it is not checked.
Bytes rspUd(const Meter &meter, size_t index)
{
    return frameOf(meter, meter.telegrams[index], 0);
}

void setMeter(const Meter &meter)
{
    // Resets the position, FCB memory, selection, access number, fault index and Observed in one
    // step.
    sLine = Line();
    sLine.meter = meter;
}

const Observed &observed()
{
    return sLine.seen;
}

} // namespace scriptedline

using namespace scriptedline;

/* ---- The transceiver -------------------------------------------------------------------------- */

/* The line's settings are taken and have no effect. */
void tty_setBusPath(const char *) {}

const char *tty_getBusPath(void)
{
    return "/dev/ttymxc5";
}

void mbus_transceiver_setDebug(bool) {}

bool mbus_transceiver_getDebug(void)
{
    return false;
}

int calculateTimeout(int, int)
{
    return 0;
}

void mbus_waitTimeout(int, int) {}

void mbus_waitSemaphore(TCPIoCtrl *) {}

void mbus_postSemaphore(TCPIoCtrl *) {}

void mbus_rxtx(TCPIoCtrl *block)
{
    MbusTelegram &telegram = block->telegram;
    block->mbusParameter.error = RET_OK;
    Bytes answer = answerOf(telegram.tx, telegram.len_tx);
    // The meter still takes the telegram and changes its state, but no fault is used up and rx
    // stays untouched.
    if (telegram.answerType == MBusAnswerNone)
        return;
    spoil(&answer, nextFault());
    receive(block, telegram.answerType == MBusAnswerData ? framed(answer) : answer);
}

void mbus_tx(TCPIoCtrl *block)
{
    block->mbusParameter.error = RET_OK;
}

void mbus_rx(TCPIoCtrl *block)
{
    block->mbusParameter.error = RET_OK;
    // An empty reception: rx is zeroed and len_rx is 0.
    receive(block, Bytes());
}

/* ---- The engine's clock and frame count bit --------------------------------------------------- */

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
    // Any value other than 1 becomes 1.
    sFrameCountBit = sFrameCountBit == 1 ? 0 : 1;
}

void longSleep(uint64_t) {}

int getPrimaryAddressStart(void)
{
    return mbusServerPrimaryAddressStart;
}
