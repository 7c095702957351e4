#ifndef MBUS_SIM_BUS_H
#define MBUS_SIM_BUS_H

/*
 * The meters of the M-Bus meter simulator and what they answer: a population of meters described
 * by configuration items, the master's telegrams cut out of a byte stream, and the answer the line
 * carries back (one meter's, the overlay of several, or what a fault makes of it).
 *
 * Items (one per configuration line or command-line argument; "#" starts a comment):
 *   meter primary=P secondary=IIIIIIII-MMM-V-M [baud=B] [reply=BITS] [replyms=MS]
 *         [telegrams=F1,F2,...] [after=HEX:F1,F2,...]...
 *       P 0..250; baud 0 (the default) hears every rate. The meter answers BITS bit times (11 to
 *       330, default 11) plus MS milliseconds (default 0) after the master's telegram has ended.
 *       The telegrams are the answers to REQ_UD2 in turn (the next one when the master toggles the
 *       frame count bit, the same one again when it does not), read from hex files (in the data
 *       folder, unless the name begins with "/"); A and the fixed header take the meter's
 *       addresses, every telegram but the last ends with DIF 1F, and the checksum is set anew.
 *       Without telegrams a meter answers a header-only telegram. after=HEX:files makes the meter
 *       answer with those telegrams once it got a SND_UD whose bytes from CI on begin with HEX (a
 *       DIZ load profile 5108FF45, the clock 51086D); SND_NKE and an application reset return to
 *       telegrams.
 *   line [pacing=on|off] [collision=double|clean|late] [echo=on|off] [wrongbaud=garbage|silence]
 *       How the line carries the answers (the defaults first). Paced, every byte takes 11 bit times
 *       at the line's rate, the master's telegram included, and the bytes reach the master in
 *       bursts of at most 16 (a receive FIFO) as they complete; unpaced, an answer arrives at once.
 *       Several meters answering together: double puts answer k one byte behind answer k-1 (two
 *       acknowledgements read E5 E5), clean lets them start together (two acknowledgements sum to
 *       one clean E5), late lets answer k start 4 byte times after answer k-1 (a second E5 comes
 *       late); where answers overlap their bytes are ANDed (on the bus a space of any meter wins),
 *       so long answers become garbage. echo=on sends the master's own telegram back before the
 *       answer.
 *       A meter addressed at a rate it does not use answers garbage of the length of its answer
 *       (wrongbaud=garbage) or nothing, and does not change.
 *   fault KIND [meter=N] [times=K] [on=ack|data] [bytes=HEX] [parts=K] [pause=MS] [ms=MS]
 *       On the answers of meter N (1 = the first meter item; default every meter), K times
 *       (default always), to acknowledgements or data answers only: silence (no answer),
 *       checksum (the frame's checksum is wrong), noise (the bytes, default 00 E5 68 1F 20 68 55,
 *       come first), split (the answer comes in K parts, default 2, PAUSE ms apart, default
 *       300), babble (instead of the answer, 16 noise bytes every 20 ms for MS ms, default 5000).
 *   clear        drops every fault
 *   send HEX     puts the bytes on the line unasked
 *
 * Behaviour on the line: SND_NKE resets the addressed meters (frame count, telegram set) and is
 * acknowledged with E5; to 253 it also deselects. A selection (CI 52 to 253) selects the meters
 * whose secondary address matches (F nibbles of the identification and FF bytes are wildcards)
 * and deselects the others; the selected ones acknowledge. REQ_UD2 is answered with a telegram.
 * SND_UD is acknowledged and may change the meter: 51 01 7A N (also behind an 8-byte secondary
 * address) the primary address, 51 07 79 + 8 bytes the secondary address, CI B8..BF the baud rate
 * (after the acknowledgement), CI 50 resets the telegram set. Address 254 reaches every meter,
 * 255 every meter without an answer. A line without a rate of its own (a router) carries each
 * answer at its meter's rate, 2400 Bd for a meter that hears every rate.
 */

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct SimMeter
{
    int primary = 0;
    uint8_t secondary[8] = {};
    int baud = 0;
    int replyBits = 11;
    int replyMs = 0;
    std::vector<Bytes> telegrams;
    struct AfterRule
    {
        Bytes prefix;
        std::vector<Bytes> telegrams;
    };
    std::vector<AfterRule> after;
    /* Line state */
    int answerSet = -1; /* index into after; -1: telegrams */
    size_t next = 0;
    int lastFcb = -1; /* -1 after a reset */
    bool selected = false;
};

enum SimFaultKind { FAULT_SILENCE, FAULT_CHECKSUM, FAULT_NOISE, FAULT_SPLIT, FAULT_BABBLE };
enum SimAnswerKind { ANSWER_ANY, ANSWER_ACK, ANSWER_DATA };

struct SimFault
{
    SimFaultKind kind;
    int meter = 0; /* 1-based; 0 every meter */
    int times = -1;
    SimAnswerKind on = ANSWER_ANY;
    Bytes bytes;
    int parts = 2;
    int pauseMs = 300;
    int babbleMs = 5000;
};

enum SimCollision { COLLISION_DOUBLE, COLLISION_CLEAN, COLLISION_LATE };

struct SimLine
{
    bool paced = true;
    SimCollision collision = COLLISION_DOUBLE;
    bool echo = false;
    bool wrongBaudGarbage = true;
};

/* Bytes that reach the master together, atUs microseconds after its telegram was received. */
struct SimBurst
{
    int64_t atUs;
    Bytes bytes;
};

/* What goes back on the line for one telegram of the master: the echo and the answer in bursts
 * (in time order), or babble for babbleMs from the telegram on. */
struct SimAnswer
{
    std::vector<SimBurst> bursts;
    Bytes echo;
    Bytes answer; /* the answer as the line carries it, all bursts but the echo */
    bool answered = false;
    /* When the line is known to stay quiet after a telegram no meter answered. */
    int64_t quietAtUs = 0;
    int babbleMs = 0;
};

struct SimBus
{
    std::string dataDir;
    std::vector<SimMeter> meters;
    std::vector<SimFault> faults;
    SimLine line;
    Bytes unasked; /* bytes of a "send" item, taken by the caller */
};

/* Applies one item; false after a message on standard error when it is malformed. */
bool simApplyItem(SimBus *bus, const std::string &item);
/* Reads a configuration file of items; false at its first bad line. */
bool simReadConfig(SimBus *bus, const char *path);

/* What the master sent: a telegram (short frame 10 C A CS 16 or long frame 68 L L 68 ... CS 16
 * with a right checksum) or, on a gateway link, one of the gateway's own 4-byte telegrams
 * (FF c c FF, FC 64 64 FC, FD n n FD followed by n telegram bytes). */
struct SimMessage
{
    enum Kind { TELEGRAM, COMMAND_CODE, LOCK, RAW, LISTEN } kind;
    Bytes bytes; /* as received; RAW: header and the telegram bytes */
};

/* Cuts the master's messages out of a byte stream; bytes that open none are skipped. */
struct SimMessageReader
{
    bool gatewayFraming = false;
    Bytes pending;
    Bytes skipped; /* bytes that opened no message, until the caller clears them */
    /* Appends the bytes and returns the complete messages found. */
    std::vector<SimMessage> feed(const uint8_t *bytes, size_t count);
};

/* The answer of the population to one telegram of the master heard at the baud rate (0: any), and
 * lines describing what happened (changes of the meters), to be printed. */
SimAnswer simHandleTelegram(SimBus *bus, const Bytes &telegram, int lineBaud,
                            std::vector<std::string> *events);

/* "10 40 05 45 16" */
std::string simHex(const Bytes &bytes);
/* Pairs of hex digits, blanks allowed; false for anything else. */
bool simParseHex(const std::string &text, Bytes *out);

#endif // MBUS_SIM_BUS_H
