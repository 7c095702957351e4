/*
 * Simulates a bus of M-Bus meters: items of text build up the meters, the faults and the line,
 * incoming bytes are cut into messages, and each telegram of the master is turned into timed
 * bursts as the master would receive them. simApplyItem and simReadConfig fill SimBus.
 * SimMessageReader::feed frames raw bytes into telegrams or gateway control messages.
 * simHandleTelegram decides which meters reach and answer a telegram and updates their state
 * (selection, answer set, frame count bit, addresses, rate) and the fault counters. lineAnswer
 * then lays the answers on a byte grid of the line's rate, applies shaping faults and cuts the
 * result into bursts.
 */
#include "mbus_sim_bus.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace {

constexpr uint8_t kAck = 0xE5;
// 253 reaches only meters selected by secondary address, 254 reaches every meter that hears the
// rate, and 255 reaches every meter but none of them answers.
constexpr int kSelected = 253;
constexpr int kEveryMeter = 254;
constexpr int kBroadcast = 255;
/* The longest long frame: L is one byte. */
constexpr size_t kLongestFrame = 255 + 6;
/* The rate of a meter that hears every rate, on a line without a rate of its own. */
constexpr int kDefaultRate = 2400;
/* A meter answers 11 to 330 bit times after the master's telegram (plus up to 50 ms). */
constexpr int kFirstReplyBits = 11;
constexpr int kLastReplyBits = 330;
/* A late answer starts this many byte times after the one before it: two acknowledgements are
 * apart, two long answers overlap. */
constexpr long kLateBytes = 4;
/* The master's receive FIFO: bytes reach it at most this many at a time. */
constexpr size_t kBurstBytes = 16;
/* What a meter at another rate sends looks like this to the master. */
const Bytes kGarbage = {0x00, 0xF0, 0x80, 0xFE, 0xC0, 0x1C, 0xE0, 0x7F};

// Adds the bytes from index from up to, but not including, the checksum and stop byte at the end.
// For a short frame 10 5B 01 5C 16 with from 1 this gives 5B + 01 = 5C; a long frame uses from 4
// so the sum starts at C.
uint8_t checksum(const Bytes &frame, size_t from)
{
    uint8_t sum = 0;
    for (size_t i = from; i + 2 < frame.size(); ++i)
        sum = static_cast<uint8_t>(sum + frame[i]);
    return sum;
}

// Accepts only decimal digits, with 0 as the minimum. At most nine digits keeps atoi within int
// before the value is checked against max.
bool parseNumber(const std::string &text, int max, int *value)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = atoi(text.c_str());
    return *value <= max;
}

/* IIIIIIII-MMM-V-M into the byte form of the telegram header. */
bool parseSecondary(const std::string &text, uint8_t *out)
{
    int version = 0;
    int medium = 0;
    // The third dash is searched from index 13, so the version field is whatever lies between
    // index 13 and that dash.
    const size_t third = text.find('-', 13);
    if (text.size() < 16 || text[8] != '-' || text[12] != '-' || third == std::string::npos ||
        text.substr(0, 8).find_first_not_of("0123456789") != std::string::npos ||
        !parseNumber(text.substr(13, third - 13), 255, &version) ||
        !parseNumber(text.substr(third + 1), 255, &medium))
        return false;
    // Each manufacturer letter from '@' to '_' maps to 0..31 and takes five bits, with the first
    // letter highest. "ABC" gives (1*32+2)*32+3 = 0x0443, stored low byte first as 43 04.
    int code = 0;
    for (int i = 9; i < 12; ++i) {
        if (text[i] < '@' || text[i] > '_')
            return false;
        code = code * 32 + (text[i] - 64);
    }
    // The eight identification digits become BCD bytes in reverse order, so "12345678" is stored
    // as 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        out[3 - i] = static_cast<uint8_t>((text[2 * i] - '0') * 16 + (text[2 * i + 1] - '0'));
    out[4] = static_cast<uint8_t>(code & 0xFF);
    out[5] = static_cast<uint8_t>(code >> 8);
    out[6] = static_cast<uint8_t>(version);
    out[7] = static_cast<uint8_t>(medium);
    return true;
}

// Empty parts between separators are kept. A trailing separator adds no part, and empty text gives
// no parts.
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);)
        parts.push_back(part);
    return parts;
}

/* A long frame from a hex file; empty when the file holds none. */
Bytes readTelegramFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    Bytes frame;
    if (!in || !simParseHex(text.str(), &frame) || frame.size() < 6 || frame[0] != 0x68 || frame[3] != 0x68 ||
        frame[1] != frame[2] || frame.size() < frame[1] + 6u)
        return {};
    frame.resize(frame[1] + 6u);
    return frame;
}

// Relative names are joined to dataDir unless no folder is set. The first unreadable file makes
// the item fail.
bool readTelegrams(const SimBus &bus, const std::string &list, std::vector<Bytes> *telegrams)
{
    for (const std::string &name : split(list, ',')) {
        const bool asGiven = bus.dataDir.empty() || (!name.empty() && name[0] == '/');
        const Bytes frame = readTelegramFile(asGiven ? name : bus.dataDir + "/" + name);
        if (frame.empty()) {
            fprintf(stderr, "no telegram in \"%s\"\n", name.c_str());
            return false;
        }
        telegrams->push_back(frame);
    }
    // Telegrams read before the failure stay in the vector.
    return !telegrams->empty();
}

// Each word after "meter" is key=value, and an unknown key fails the item. The meter is appended
// only when every setting parsed and a secondary address was given, so a rejected item leaves the
// bus unchanged.
bool parseMeter(SimBus *bus, const std::vector<std::string> &words)
{
    SimMeter meter;
    bool haveSecondary = false;
    for (size_t i = 1; i < words.size(); ++i) {
        const size_t equals = words[i].find('=');
        const std::string key = words[i].substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : words[i].substr(equals + 1);
        const size_t colon = value.find(':');
        bool ok = false;
        if (key == "primary") {
            // Primary addresses stop at 250, below the special addresses 253 to 255.
            ok = parseNumber(value, 250, &meter.primary);
        } else if (key == "secondary") {
            ok = haveSecondary = parseSecondary(value, meter.secondary);
        } else if (key == "baud") {
            ok = parseNumber(value, 38400, &meter.baud);
        } else if (key == "reply") {
            // The reply delay in bit times must lie from 11 to 330.
            ok = parseNumber(value, kLastReplyBits, &meter.replyBits) && meter.replyBits >= kFirstReplyBits;
        } else if (key == "replyms") {
            ok = parseNumber(value, 60000, &meter.replyMs);
        } else if (key == "telegrams") {
            ok = readTelegrams(*bus, value, &meter.telegrams);
        } else if (key == "after" && colon != std::string::npos) {
            SimMeter::AfterRule rule;
            ok = simParseHex(value.substr(0, colon), &rule.prefix) && !rule.prefix.empty() &&
                 readTelegrams(*bus, value.substr(colon + 1), &rule.telegrams);
            meter.after.push_back(rule);
        }
        if (!ok) {
            fprintf(stderr, "bad meter setting \"%s\"\n", words[i].c_str());
            return false;
        }
    }
    if (!haveSecondary) {
        fprintf(stderr, "a meter needs secondary=\n");
        return false;
    }
    bus->meters.push_back(meter);
    return true;
}

bool parseAnswerKind(const std::string &text, SimAnswerKind *kind)
{
    if (text != "ack" && text != "data")
        return false;
    *kind = text == "ack" ? ANSWER_ACK : ANSWER_DATA;
    return true;
}

bool parseFault(SimBus *bus, const std::vector<std::string> &words)
{
    // The position of the matched name is cast to SimFaultKind.
    static const char *const kKinds[] = {"silence", "checksum", "noise", "split", "babble"};
    SimFault fault{};
    int kind = -1;
    for (int i = 0; i < 5; ++i) {
        if (words.size() > 1 && words[1] == kKinds[i])
            kind = i;
    }
    if (kind < 0) {
        fprintf(stderr, "unknown fault\n");
        return false;
    }
    fault.kind = static_cast<SimFaultKind>(kind);
    // Default bytes, replaced by bytes=; the noise fault puts these in front of the answer.
    fault.bytes = {0x00, 0xE5, 0x68, 0x1F, 0x20, 0x68, 0x55};
    for (size_t i = 2; i < words.size(); ++i) {
        const size_t equals = words[i].find('=');
        const std::string key = words[i].substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : words[i].substr(equals + 1);
        bool ok = false;
        if (key == "meter")
            ok = parseNumber(value, 1000, &fault.meter);
        else if (key == "times")
            ok = parseNumber(value, 1000000, &fault.times);
        else if (key == "on")
            ok = parseAnswerKind(value, &fault.on);
        else if (key == "bytes")
            ok = simParseHex(value, &fault.bytes);
        else if (key == "parts")
            ok = parseNumber(value, 100, &fault.parts) && fault.parts >= 1;
        else if (key == "pause")
            ok = parseNumber(value, 60000, &fault.pauseMs);
        else if (key == "ms")
            ok = parseNumber(value, 600000, &fault.babbleMs);
        if (!ok) {
            fprintf(stderr, "bad fault setting \"%s\"\n", words[i].c_str());
            return false;
        }
    }
    bus->faults.push_back(fault);
    return true;
}

bool parseSwitch(const std::string &value, const char *on, const char *off, bool *flag)
{
    if (value != on && value != off)
        return false;
    *flag = value == on;
    return true;
}

// Works on a copy of the line, so one bad setting leaves the earlier line settings in force.
bool parseLine(SimBus *bus, const std::vector<std::string> &words)
{
    static const char *const kForms[] = {"double", "clean", "late"};
    SimLine line = bus->line;
    for (size_t i = 1; i < words.size(); ++i) {
        const size_t equals = words[i].find('=');
        const std::string key = words[i].substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : words[i].substr(equals + 1);
        bool ok = false;
        if (key == "pacing") {
            ok = parseSwitch(value, "on", "off", &line.paced);
        } else if (key == "echo") {
            ok = parseSwitch(value, "on", "off", &line.echo);
        } else if (key == "wrongbaud") {
            ok = parseSwitch(value, "garbage", "silence", &line.wrongBaudGarbage);
        } else if (key == "collision") {
            // The position of the form name in kForms becomes the SimCollision value.
            for (int form = 0; form < 3; ++form) {
                if (value == kForms[form]) {
                    line.collision = static_cast<SimCollision>(form);
                    ok = true;
                }
            }
        }
        if (!ok) {
            fprintf(stderr, "bad line setting \"%s\"\n", words[i].c_str());
            return false;
        }
    }
    bus->line = line;
    return true;
}

/* A telegram of the meter with its addresses put in, the checksum set anew; with more set, it
 * announces further telegrams (DIF 1F as its last data byte). */
Bytes addressed(const SimMeter &meter, Bytes frame, bool more)
{
    // Inserts DIF 1F before the checksum and raises both L bytes by one. This is skipped when 1F
    // is already the last data byte or the frame is already at the longest length.
    if (more && frame[frame.size() - 3] != 0x1F && frame.size() < kLongestFrame) {
        frame.insert(frame.end() - 2, 0x1F);
        frame[1] = frame[2] = static_cast<uint8_t>(frame[1] + 1);
    }
    // The A field always carries the meter's current primary address.
    frame[5] = static_cast<uint8_t>(meter.primary);
    // With CI 72, bytes 7 to 14 are the fixed header's identification, manufacturer, version and
    // medium. They are replaced so that a SND_UD that changes the secondary address shows up in
    // later answers.
    if (frame.size() >= 17 && frame[6] == 0x72)
        memcpy(&frame[7], meter.secondary, 8);
    frame[frame.size() - 2] = checksum(frame, 4);
    return frame;
}

/* The answer telegram to a REQ_UD2: the next one of the set when the frame count bit toggled, the
 * same one again when it did not. */
Bytes dataAnswer(SimMeter *meter, int fcb)
{
    /* C, A, CI and the 12 bytes of the fixed header: L = 15. */
    static const Bytes kHeaderOnly = {0x68, 0x0F, 0x0F, 0x68, 0x08, 0, 0x72, 0, 0, 0,   0,
                                      0,    0,    0,    0,    0,    0, 0,    0, 0, 0x16};
    // After a SND_UD has matched an after rule, that rule's telegrams are answered instead of the
    // meter's own.
    const std::vector<Bytes> &set = meter->answerSet >= 0
                                        ? meter->after[static_cast<size_t>(meter->answerSet)].telegrams
                                        : meter->telegrams;
    // Without telegrams the meter answers a fixed header whose zeros are filled in by addressed.
    if (set.empty())
        return addressed(*meter, kHeaderOnly, false);
    // lastFcb -1, after a reset, answers the current telegram whatever the bit. After that, only a
    // toggled bit advances, wrapping at the end. For three telegrams, FCB 1, 0, 1, 1 answer
    // telegrams 0, 1, 2, 2.
    if (meter->lastFcb >= 0 && fcb != meter->lastFcb)
        meter->next = (meter->next + 1) % set.size();
    meter->lastFcb = fcb;
    // Every telegram but the last of the set announces more with 1F.
    return addressed(*meter, set[meter->next], meter->next + 1 < set.size());
}

// Returns to the meter's own telegrams, starting with the first, with the frame count bit not yet
// known.
void resetMeter(SimMeter *meter)
{
    meter->answerSet = -1;
    meter->next = 0;
    meter->lastFcb = -1;
}

/* A selection pattern (telegram order) matches: F nibbles of the identification and FF bytes of
 * manufacturer, version and medium are wildcards. */
bool selectionMatches(const SimMeter &meter, const uint8_t *pattern)
{
    // Each of the eight BCD digits of the identification is compared on its own, so a pattern byte
    // F2 matches any byte whose low digit is 2.
    for (int i = 0; i < 4; ++i) {
        for (int shift = 0; shift <= 4; shift += 4) {
            const int want = (pattern[i] >> shift) & 0x0F;
            if (want != 0x0F && want != ((meter.secondary[i] >> shift) & 0x0F))
                return false;
        }
    }
    // Manufacturer, version and medium are wildcarded only as whole FF bytes.
    for (int i = 4; i < 8; ++i) {
        if (pattern[i] != 0xFF && pattern[i] != meter.secondary[i])
            return false;
    }
    return true;
}

// A meter with baud 0 hears every rate. A line rate of 0, as used for a router connection, reaches
// every meter.
bool hears(const SimMeter &meter, int lineBaud)
{
    return meter.baud == 0 || lineBaud == 0 || meter.baud == lineBaud;
}

bool addressedBy(const SimMeter &meter, int address)
{
    return address == kEveryMeter || address == kBroadcast || (address == kSelected && meter.selected) ||
           address == meter.primary;
}

std::string meterName(const SimBus &bus, const SimMeter &meter)
{
    // Takes the 1-based position from pointer arithmetic, so meter must be an element of
    // bus.meters.
    return "meter " + std::to_string(&meter - bus.meters.data() + 1);
}

/* The changes a SND_UD makes to a meter, after it has acknowledged. */
void applySndUd(SimBus *bus, SimMeter *meter, const Bytes &body, std::vector<std::string> *events)
{
    const std::string name = meterName(*bus, *meter);
    events->push_back(name + " snd_ud " + simHex(body));
    const uint8_t ci = body[0];
    // CI B8 to BF selects the rate from its low three bits, so BB sets 2400. The caller keeps
    // using the old rate for the acknowledgement.
    if (ci >= 0xB8 && ci <= 0xBF) {
        static const int kRates[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400};
        meter->baud = kRates[ci - 0xB8];
        events->push_back(name + " baud " + std::to_string(meter->baud));
        return;
    }
    if (ci == 0x50) {
        resetMeter(meter);
        return;
    }
    const size_t n = body.size();
    // Matches CI 51 followed by DIF 01, VIF 7A and one byte, either alone (four bytes) or after an
    // eight-byte selection (twelve bytes). The last byte becomes the primary address.
    if (ci == 0x51 && n >= 4 && body[n - 3] == 0x01 && body[n - 2] == 0x7A && (n == 4 || n == 12)) {
        meter->primary = body[n - 1];
        events->push_back(name + " primary " + std::to_string(meter->primary));
        return;
    }
    // Matches CI 51 with DIF 07, VIF 79 and eight bytes in telegram order, which become the new
    // secondary address.
    if (ci == 0x51 && n == 11 && body[1] == 0x07 && body[2] == 0x79) {
        memcpy(meter->secondary, &body[3], 8);
        events->push_back(name + " secondary " + simHex(Bytes(body.begin() + 3, body.end())));
        return;
    }
    // Every rule whose prefix starts the body is tried in order, so the last matching rule wins.
    // The new set then starts from its first telegram.
    for (size_t i = 0; i < meter->after.size(); ++i) {
        const Bytes &prefix = meter->after[i].prefix;
        if (n >= prefix.size() && std::equal(prefix.begin(), prefix.end(), body.begin())) {
            meter->answerSet = static_cast<int>(i);
            meter->next = 0;
            meter->lastFcb = -1;
        }
    }
}

/* The fault that applies to the meter's answer now, counted; null when none does. */
const SimFault *takeFault(SimBus *bus, size_t meterIndex, SimAnswerKind kind)
{
    // Returns the first fault in list order that names this meter (meter 0 names all), has uses
    // left and fits the answer kind (ANSWER_ANY fits both). A positive times counts down to 0,
    // which turns the fault off; a negative times never runs out.
    for (SimFault &fault : bus->faults) {
        const bool forMeter = fault.meter == 0 || fault.meter == static_cast<int>(meterIndex) + 1;
        if (!forMeter || fault.times == 0 || (fault.on != ANSWER_ANY && fault.on != kind))
            continue;
        if (fault.times > 0)
            fault.times--;
        return &fault;
    }
    return nullptr;
}

/* One meter's answer as it leaves the meter. */
struct MeterAnswer
{
    Bytes bytes;
    // The meter's rate before any SND_UD of this telegram; it converts replyBits into time.
    int rate; /* 0: the line's */
    int replyBits;
    int replyMs;
};

/* A byte on the line: its slot on the byte grid of the line's rate (slot s ends (s + 1) byte
 * times after the master began its telegram), and the delays of an unpaced line and of a split. */
struct LineByte
{
    long slot;
    int64_t unpacedUs;
    int64_t splitUs;
    uint8_t byte;
};

struct Grid
{
    int rate;
    double slotUs;
};

/* Answer k of several meters starts this many byte times later than its own reply delay says. */
long formDelayBytes(SimCollision form, size_t k)
{
    const long answer = static_cast<long>(k);
    return form == COLLISION_DOUBLE ? answer : form == COLLISION_LATE ? answer * kLateBytes : 0;
}

/* The answers on the line: each from its reply delay on, ANDed where they overlap. */
std::vector<LineByte> overlay(const std::vector<MeterAnswer> &answers, size_t requestBytes,
                              const SimLine &line, const Grid &grid)
{
    // Keyed by slot, so the bytes come out in slot order. A slot left empty between answers shows
    // up as a gap in the slot numbers.
    std::map<long, LineByte> slots;
    for (size_t k = 0; k < answers.size(); ++k) {
        const MeterAnswer &answer = answers[k];
        const int rate = answer.rate > 0 ? answer.rate : grid.rate;
        const long form = formDelayBytes(line.collision, k);
        const double delayUs = answer.replyBits * 1e6 / rate + answer.replyMs * 1000.0;
        // The answer starts after the request's own slots and at least one slot later. At 2400
        // baud a slot is 11e6/2400, about 4583 µs, so a 5-byte request with an 11-bit delay starts
        // its answer at slot 6.
        const long start =
            static_cast<long>(requestBytes) + std::max(1L, std::lround(delayUs / grid.slotUs)) + form;
        /* Unpaced, only what is not a byte time delays an answer: its milliseconds, a late start. */
        const int64_t extraUs = answer.replyMs * 1000LL +
                                (line.collision == COLLISION_LATE ? std::llround(form * grid.slotUs) : 0);
        for (size_t i = 0; i < answer.bytes.size(); ++i) {
            const long slot = start + static_cast<long>(i);
            auto found = slots.find(slot);
            if (found == slots.end()) {
                slots[slot] = LineByte{slot, extraUs, 0, answer.bytes[i]};
                continue;
            }
            // Bytes that meet in a slot are ANDed, as on a line where a 0 bit wins, and the
            // earlier unpaced time is kept.
            found->second.byte &= answer.bytes[i];
            found->second.unpacedUs = std::min(found->second.unpacedUs, extraUs);
        }
    }
    std::vector<LineByte> bytes;
    for (const auto &slot : slots)
        bytes.push_back(slot.second);
    return bytes;
}

/* Faults that shape the whole answer on the line: noise in front, parts with pauses, babble. */
void shape(std::vector<LineByte> *bytes, const std::vector<const SimFault *> &faults, SimAnswer *answer)
{
    // Babble replaces the whole answer with babbleMs of noise. The simulator sends that noise, so
    // no meter bytes remain.
    for (const SimFault *fault : faults) {
        if (fault->kind == FAULT_BABBLE) {
            answer->babbleMs = fault->babbleMs;
            bytes->clear();
            return;
        }
    }
    // Noise moves every byte back by the noise length and fills the freed slots in front with the
    // noise bytes, timed like the first byte of the answer.
    for (const SimFault *fault : faults) {
        if (fault->kind != FAULT_NOISE || bytes->empty())
            continue;
        const LineByte first = bytes->front();
        for (LineByte &byte : *bytes)
            byte.slot += static_cast<long>(fault->bytes.size());
        for (size_t i = 0; i < fault->bytes.size(); ++i)
            bytes->insert(bytes->begin() + static_cast<long>(i),
                          LineByte{first.slot + static_cast<long>(i), first.unpacedUs, 0, fault->bytes[i]});
    }
    for (const SimFault *fault : faults) {
        if (fault->kind != FAULT_SPLIT || bytes->empty())
            continue;
        // Parts have ceil(size / parts) bytes each. With 10 bytes in 3 parts the size is 4, giving
        // parts of 4, 4 and 2, delayed by 0, one pause and two pauses.
        const size_t size =
            (bytes->size() + static_cast<size_t>(fault->parts) - 1) / static_cast<size_t>(fault->parts);
        for (size_t i = 0; i < bytes->size(); ++i)
            (*bytes)[i].splitUs = static_cast<int64_t>(i / size) * fault->pauseMs * 1000LL;
    }
}

int64_t timeOf(const LineByte &byte, const SimLine &line, const Grid &grid)
{
    // A paced byte is complete at the end of its slot, (slot + 1) byte times after the request
    // began. An unpaced byte is complete after its own extra delay only. Both add the split delay.
    const int64_t onLine = line.paced ? std::llround((byte.slot + 1) * grid.slotUs) : byte.unpacedUs;
    return onLine + byte.splitUs;
}

/* Cuts the bytes into the bursts in which they reach the master: contiguous bytes together, paced
 * at most a FIFO's worth, each burst when its last byte is complete. */
void addBursts(const std::vector<LineByte> &bytes, const SimLine &line, const Grid &grid, SimAnswer *answer)
{
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int64_t at = timeOf(bytes[i], line, grid);
        SimBurst *last = answer->bursts.empty() ? nullptr : &answer->bursts.back();
        // A byte joins the last burst only when it takes the next slot and is in the same split
        // part. On a paced line the burst must also hold fewer than 16 bytes; on an unpaced line
        // the byte must have the same time. Twenty contiguous paced bytes thus arrive as bursts of
        // 16 and 4.
        const bool joins = last && i > 0 && bytes[i].slot == bytes[i - 1].slot + 1 &&
                           bytes[i].splitUs == bytes[i - 1].splitUs &&
                           (line.paced ? last->bytes.size() < kBurstBytes : at == last->atUs);
        if (joins) {
            last->bytes.push_back(bytes[i].byte);
            // A burst is delivered when its last byte is complete.
            last->atUs = at;
        } else {
            answer->bursts.push_back(SimBurst{at, Bytes{bytes[i].byte}});
        }
    }
}

/* The line's answer to a telegram of the master: its echo, then what the meters sent. */
SimAnswer lineAnswer(const SimBus &bus, const Bytes &telegram, int lineBaud,
                     const std::vector<MeterAnswer> &answers, const std::vector<const SimFault *> &shaping)
{
    const SimLine &line = bus.line;
    // The grid's rate is the line's. Without one it is the first answering meter's rate, or 2400.
    const int rate = lineBaud > 0                              ? lineBaud
                     : !answers.empty() && answers[0].rate > 0 ? answers[0].rate
                                                               : kDefaultRate;
    const Grid grid{rate, 11e6 / rate};
    SimAnswer answer;
    answer.answered = !answers.empty();
    // On a paced line this is one slot after the request's last byte. The simulator sends the
    // gateway status byte 01 at this time when no meter answered.
    answer.quietAtUs = line.paced ? std::llround((telegram.size() + 1) * grid.slotUs) : 0;
    // The echo takes slots 0 to n-1, the time of the request itself, so paced echo bursts end
    // before any answer.
    if (line.echo) {
        std::vector<LineByte> echo;
        for (size_t i = 0; i < telegram.size(); ++i)
            echo.push_back(LineByte{static_cast<long>(i), 0, 0, telegram[i]});
        addBursts(echo, line, grid, &answer);
        answer.echo = telegram;
    }
    std::vector<LineByte> bytes = overlay(answers, telegram.size(), line, grid);
    shape(&bytes, shaping, &answer);
    // Only the bursts after the echo are sorted. Unpaced answers of different meters carry their
    // own delays and need not come in time order; stable_sort keeps equal times in slot order.
    const size_t echoBursts = answer.bursts.size();
    addBursts(bytes, line, grid, &answer);
    std::stable_sort(answer.bursts.begin() + static_cast<long>(echoBursts), answer.bursts.end(),
                     [](const SimBurst &a, const SimBurst &b) { return a.atUs < b.atUs; });
    // The printed answer holds the meter bytes after collision and shaping, noise included, and
    // never the echo.
    for (const LineByte &byte : bytes)
        answer.answer.push_back(byte.byte);
    return answer;
}

/* What a meter that does not use the line's rate makes of its answer, as the master reads it. */
Bytes garbageFor(size_t answerBytes, int lineBaud, int meterBaud)
{
    // The count scales with the rate ratio and is at least one. Ten bytes from a 9600-baud meter
    // on a 2400-baud line give 10 * 2400 / 9600 = 2 bytes.
    const size_t count =
        std::max<size_t>(1, answerBytes * static_cast<size_t>(lineBaud) / static_cast<size_t>(meterBaud));
    Bytes bytes;
    for (size_t i = 0; i < count; ++i)
        bytes.push_back(kGarbage[i % kGarbage.size()]);
    return bytes;
}

} // namespace

std::string simHex(const Bytes &bytes)
{
    std::string text;
    char pair[4];
    for (uint8_t byte : bytes) {
        // Upper-case pairs separated by single spaces, with no space in front; no bytes give an
        // empty string.
        snprintf(pair, sizeof pair, text.empty() ? "%02X" : " %02X", byte);
        text += pair;
    }
    return text;
}

// Whitespace may stand between pairs but not inside one, and an odd digit fails the parse. out is
// cleared first, so a failed parse leaves only the bytes read before the error.
bool simParseHex(const std::string &text, Bytes *out)
{
    out->clear();
    for (size_t i = 0; i < text.size();) {
        if (isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        if (i + 1 >= text.size() || !isxdigit(static_cast<unsigned char>(text[i])) ||
            !isxdigit(static_cast<unsigned char>(text[i + 1])))
            return false;
        out->push_back(static_cast<uint8_t>(strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
        i += 2;
    }
    return true;
}

bool simApplyItem(SimBus *bus, const std::string &item)
{
    std::vector<std::string> words;
    // Everything from '#' on is a comment, and a blank or comment-only line is accepted without
    // effect.
    std::stringstream stream(item.substr(0, item.find('#')));
    for (std::string word; stream >> word;)
        words.push_back(word);
    if (words.empty())
        return true;
    if (words[0] == "meter")
        return parseMeter(bus, words);
    if (words[0] == "fault")
        return parseFault(bus, words);
    if (words[0] == "line")
        return parseLine(bus, words);
    // clear removes every fault, including ones with uses left; meters and line stay.
    if (words[0] == "clear" && words.size() == 1) {
        bus->faults.clear();
        return true;
    }
    if (words[0] == "send") {
        // The hex is taken from the raw item after the word send, up to any '#'. It lands in
        // unasked, which the simulator writes to the terminal and every connection and then
        // empties.
        const size_t at = item.find("send") + 4;
        return simParseHex(
            item.substr(at, item.find('#') == std::string::npos ? std::string::npos : item.find('#') - at),
            &bus->unasked);
    }
    fprintf(stderr, "bad item \"%s\"\n", item.c_str());
    return false;
}

// Stops at the first bad line and reports its 1-based number; items from earlier lines stay
// applied.
bool simReadConfig(SimBus *bus, const char *path)
{
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "cannot open %s: %s\n", path, strerror(errno));
        return false;
    }
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (!simApplyItem(bus, line)) {
            fprintf(stderr, "%s:%d: bad item\n", path, number);
            return false;
        }
    }
    return true;
}

std::vector<SimMessage> SimMessageReader::feed(const uint8_t *bytes, size_t count)
{
    pending.insert(pending.end(), bytes, bytes + count);
    std::vector<SimMessage> messages;
    size_t at = 0;
    while (at < pending.size()) {
        const size_t left = pending.size() - at;
        const uint8_t *p = &pending[at];
        // FF, FC and FD open control messages only on a connection using the gateway framing;
        // elsewhere they are skipped bytes.
        const bool control = gatewayFraming && (p[0] == 0xFF || p[0] == 0xFC || p[0] == 0xFD);
        // Four bytes are needed before a long frame or a control message can be sized.
        if ((control || p[0] == 0x68) && left < 4)
            break;
        size_t length = 0;
        // FF c c FF and FC c c FC are four bytes; FD n n FD is followed by n raw bytes. A header
        // whose copies disagree sizes nothing.
        if (control)
            length = p[1] != p[2] || p[3] != p[0] ? 0 : p[0] == 0xFD ? 4u + p[1] : 4;
        else if (p[0] == 0x10)
            length = 5;
        else if (p[0] == 0x68)
            length = p[3] == 0x68 && p[1] == p[2] ? p[1] + 6u : 0;
        // A byte that opens no message is skipped on its own, and the next byte is tried as a
        // start.
        if (length == 0) {
            skipped.push_back(pending[at++]);
            continue;
        }
        // An incomplete message stays in pending until more bytes arrive.
        if (left < length)
            break;
        const Bytes message(p, p + length);
        at += length;
        if (control) {
            const SimMessage::Kind kind = p[0] == 0xFF   ? SimMessage::COMMAND_CODE
                                          : p[0] == 0xFC ? SimMessage::LOCK
                                          : length == 4  ? SimMessage::LISTEN
                                                         : SimMessage::RAW;
            messages.push_back({kind, message});
        } else if (message.back() == 0x16 && message[length - 2] == checksum(message, p[0] == 0x10 ? 1 : 4)) {
            messages.push_back({SimMessage::TELEGRAM, message});
        } else {
            // A rejected telegram gives up only its first byte, and the search resumes one byte
            // later. A frame starting inside the rejected bytes is still found; from at 0 with
            // length 5, at becomes 1.
            at -= length - 1;
            skipped.push_back(message[0]);
        }
    }
    // Consumed and skipped bytes leave pending; an unfinished message stays for the next call.
    pending.erase(pending.begin(), pending.begin() + at);
    return messages;
}

SimAnswer simHandleTelegram(SimBus *bus, const Bytes &telegram, int lineBaud,
                            std::vector<std::string> *events)
{
    // A short frame is 10 C A CS 16, and a long frame is 68 L L 68 C A followed by the body from
    // CI up to the checksum.
    const bool isShort = telegram[0] == 0x10;
    const uint8_t c = isShort ? telegram[1] : telegram[4];
    const int address = isShort ? telegram[2] : telegram[5];
    const Bytes body = isShort ? Bytes() : Bytes(telegram.begin() + 6, telegram.end() - 2);
    // A SND_UD to 253 with CI 52 and an eight-byte pattern is a selection.
    const bool selection =
        !isShort && address == kSelected && !body.empty() && body[0] == 0x52 && body.size() >= 9;
    // Masking with 4F clears the FCB (20) and FCV (10) bits. C = 7B gives function 4B, a REQ_UD2,
    // with the FCB set, so fcb is 1.
    const int function = c & 0x4F;
    const bool wanted =
        (function == 0x40) || (function == 0x4B && isShort) || (function == 0x43 && !body.empty());
    std::vector<MeterAnswer> answers;
    std::vector<const SimFault *> shaping;
    for (size_t i = 0; i < bus->meters.size(); ++i) {
        SimMeter &meter = bus->meters[i];
        /* A new baud rate takes effect after the acknowledgement. */
        const int rate = meter.baud;
        const bool reached = selection ? selectionMatches(meter, &body[1]) : addressedBy(meter, address);
        if (!hears(meter, lineBaud)) {
            /* It cannot read the telegram; what it may send back is garbage to the master. */
            if (bus->line.wrongBaudGarbage && reached && wanted && address != kBroadcast) {
                // A copy lets dataAnswer size the answer without advancing the real meter's
                // telegram or frame count bit.
                SimMeter copy = meter;
                const size_t size = function == 0x4B ? dataAnswer(&copy, (c & 0x20) ? 1 : 0).size() : 1;
                answers.push_back(
                    {garbageFor(size, lineBaud, meter.baud), lineBaud, meter.replyBits, meter.replyMs});
            }
            continue;
        }
        // A selection updates every meter that hears it: a match selects the meter and a mismatch
        // deselects it.
        if (selection)
            meter.selected = reached;
        if (!reached)
            continue;
        Bytes answer;
        // SND_NKE resets the answer state. Sent to 253, it also ends the selection.
        if (function == 0x40) {
            resetMeter(&meter);
            if (address == kSelected)
                meter.selected = false;
            answer = {kAck};
        } else if (function == 0x4B && isShort) {
            answer = dataAnswer(&meter, (c & 0x20) ? 1 : 0);
        } else if (function == 0x43 && !body.empty()) {
            // A selection only selects; its body is not applied as a SND_UD.
            if (!selection)
                applySndUd(bus, &meter, body, events);
            answer = {kAck};
        }
        // Broadcasts change meter state but get no answer.
        if (answer.empty() || address == kBroadcast)
            continue;
        // A single-byte answer is an acknowledgement, and anything longer is data.
        const SimFault *fault = takeFault(bus, i, answer.size() == 1 ? ANSWER_ACK : ANSWER_DATA);
        if (fault && fault->kind == FAULT_SILENCE)
            continue;
        // Raises the checksum byte by one, only on long answers, so acknowledgements are
        // unaffected.
        if (fault && fault->kind == FAULT_CHECKSUM && answer.size() > 4)
            answer[answer.size() - 2] = static_cast<uint8_t>(answer[answer.size() - 2] + 1);
        // Every fault taken is passed on, and shape acts only on babble, noise and split.
        if (fault)
            shaping.push_back(fault);
        answers.push_back({answer, rate, meter.replyBits, meter.replyMs});
    }
    return lineAnswer(*bus, telegram, lineBaud, answers, shaping);
}
