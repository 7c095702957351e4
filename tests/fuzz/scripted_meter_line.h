#ifndef SCRIPTED_METER_LINE_H
#define SCRIPTED_METER_LINE_H

/*
 * The M-Bus line of one scripted meter, linked in place of the transceiver (transceiver.h) and of
 * the engine's clock and frame count bit (mbus_helpers.h): every exchange is answered at once and
 * every sleep takes no time, so a job that waits seconds on a real line runs in microseconds. The
 * engine's jobs run on it unchanged.
 *
 * The meter answers as a meter on the line would: SND_NKE (its address, 253 when it is selected,
 * 254, 255 without an answer) resets it and is acknowledged; a selection (CI 52) selects it when
 * the pattern matches its secondary address and is acknowledged then; other SND_UD telegrams to it
 * are acknowledged and 51 01 7A N gives it the primary address N; REQ_UD2 is answered with its
 * next telegram when the frame count bit toggled since the last REQ_UD2, with the same one again
 * when it did not (after the last telegram the first one comes again). A telegram is an RSP_UD
 * long frame around the script's records, with the meter's addresses and a right checksum.
 *
 * Each answer the line carries back can be spoiled by the script's next fault, one per exchange
 * that expects an answer.
 */

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace scriptedline {

using Bytes = std::vector<uint8_t>;

/* What happens to one answer on the line. */
enum Fault {
    FAULT_NONE,
    FAULT_SILENCE,     /* nothing comes back */
    FAULT_CHECKSUM,    /* the checksum is wrong */
    FAULT_CUT,         /* the last bytes do not arrive */
    FAULT_COLLISION,   /* a second answer one byte late, the bytes ANDed */
    FAULT_OTHER_METER, /* the answer of a meter at another primary address */
    FAULT_ACK,         /* a lone E5 in place of the answer */
    FAULT_KINDS
};

struct Telegram
{
    uint8_t control; /* the C field: 08, or 18, 28, 38 with ACD and DFC */
    uint8_t status;
    Bytes records; /* behind the 19-byte header, up to the checksum */
};

struct Meter
{
    int primary;
    uint8_t secondary[8]; /* telegram order */
    std::vector<Telegram> telegrams;
    std::vector<Fault> faults;
};

/* What the meter saw of a job. */
struct Observed
{
    int requests = 0;   /* REQ_UD2 that the meter answered */
    int unexpected = 0; /* telegrams of no kind the meter knows */
    /* The index of the telegram that began the meter's last run of REQ_UD2 answers (a run begins
     * with the first REQ_UD2 after any other telegram the meter took). A run need not begin with
     * its first telegram: a meter that is not reset goes on from where it stands. */
    size_t runStart = 0;
};

/* The meter's telegram of that index as it answers it (access number 0). */
Bytes rspUd(const Meter &meter, size_t index);

/* Puts the meter on the line (its state reset) and clears what was observed. */
void setMeter(const Meter &meter);
const Observed &observed();

} // namespace scriptedline

#endif // SCRIPTED_METER_LINE_H
