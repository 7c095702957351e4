/*
 * The M-Bus reading jobs (GET_DATA, GET_RAW_DATA, GET_STRUCT_DATA through getMbusParameter) against
 * a scripted meter (scripted_meter_line.h) that answers the telegram sequence and the faults of the
 * input: the address settlement before the reading, the multi-telegram loop with DIF 1F and the
 * frame count bit, the second attempt after silence, decoder errors (the re-read they ask for when
 * more telegrams follow), the cap of telegrams per read and the storing into the datapoint tables.
 *
 * Input, byte by byte:
 *   0      bits 0-1 the job (0, 1 GET_DATA; 2 GET_RAW_DATA; 3 GET_STRUCT_DATA), bit 2 read by the
 *          secondary address, bits 3-4 the permanent list before the job (empty; the meter at its
 *          primary address; at 253; another meter at its primary address), bit 5 a SON meter,
 *          bits 6-7 the baud rate (300, 2400, 9600, 38400)
 *   1      the job's param, -12 to 12
 *   2      the number of telegrams, 1 to 24
 *   then   per telegram: flags (bits 0-1 the C field 08, 18, 28, 38; bit 2 DIF 1F appended),
 *          status, the length n of the records, n record bytes
 *   rest   one fault per answer: byte modulo 16 of 9 to 14 the scriptedline::Fault 1 to 6, any
 *          other none
 *
 * Checked beyond the sanitizers (leaks of the tables included): the job ends with a result code the
 * engine knows; every telegram sent is one the meter understands; the meter is asked for at most
 * twice the telegram cap (a silent meter is asked twice); the datapoints stored are those of the
 * meter's telegrams in the order it sent them, from the telegram that began its last run of answers
 * (a meter read by selection is not reset before a second attempt, so the answer lost in the first
 * moved it on), numbered by telegram within the cap and the param's limit, all in one entry of the
 * permanent list; the raw and structure reads store nothing.
 */

#include "mbus_client_thread.h"
#include "mbus_control.h"
#include "mbus_decode.h"
#include "mbus_jobs_p.h"
#include "mbus_log.h"
#include "scripted_meter_line.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using scriptedline::Bytes;

const char *const kJobs[] = {"GET_DATA", "GET_DATA", "GET_RAW_DATA", "GET_STRUCT_DATA"};
constexpr int kBaudrates[] = {300, 2400, 9600, 38400};
constexpr uint8_t kControlFields[] = {0x08, 0x18, 0x28, 0x38};
constexpr int kMeterPrimary = 5;
const char *const kSecondary[] = {"12345678-ABC-1-7", "12345678-SON-1-7"};
const uint8_t kSecondaryBytes[][8] = {{0x78, 0x56, 0x34, 0x12, 0x43, 0x04, 0x01, 0x07},
                                      {0x78, 0x56, 0x34, 0x12, 0xEE, 0x4D, 0x01, 0x07}};

/* Reads the input front to back; past its end every byte is 0. */
class Input
{
public:
    Input(const uint8_t *data, size_t size) : m_data(data), m_left(size) {}
    uint8_t byte()
    {
        if (m_left == 0)
            return 0;
        --m_left;
        return *m_data++;
    }
    Bytes bytes(size_t count)
    {
        count = count < m_left ? count : m_left;
        Bytes taken(m_data, m_data + count);
        m_data += count;
        m_left -= count;
        return taken;
    }
    size_t left() const { return m_left; }

private:
    const uint8_t *m_data;
    size_t m_left;
};

scriptedline::Meter meterOf(Input &in, bool son)
{
    scriptedline::Meter meter;
    meter.primary = kMeterPrimary;
    memcpy(meter.secondary, kSecondaryBytes[son ? 1 : 0], 8);
    const int count = 1 + in.byte() % 24;
    for (int i = 0; i < count; ++i) {
        const uint8_t flags = in.byte();
        scriptedline::Telegram telegram{kControlFields[flags & 3], in.byte(), in.bytes(in.byte())};
        if (flags & 4)
            telegram.records.push_back(0x1F);
        meter.telegrams.push_back(telegram);
    }
    while (in.left() > 0) {
        const int fault = in.byte() % 16 - 8;
        meter.faults.push_back(fault > 0 && fault < scriptedline::FAULT_KINDS
                                   ? static_cast<scriptedline::Fault>(fault)
                                   : scriptedline::FAULT_NONE);
    }
    return meter;
}

void startBlock(TCPIoCtrl *block)
{
    clearMbusAddressList(block, MBUS_LIST_PERMANENT);
    clearMbusAddressList(block, MBUS_LIST_SEARCH);
    clearTCPIoCtrl(block);
    block->threadName = "fuzz";
    block->clientIndex = 1;
    block->targetBus = BusTypeMBus;
}

void fillJob(TCPIoCtrl *block, const char *word, int baudrate, int primAdr, const char *secAdr, int param)
{
    MbusParameter &job = block->mbusParameter;
    memset(&job, 0, sizeof job);
    job.fd = -1;
    snprintf(job.BUS, sizeof job.BUS, "/dev/ttymxc5");
    job.baudrate = baudrate;
    job.primAdr = static_cast<uint8_t>(primAdr);
    snprintf(job.secAdr, sizeof job.secAdr, "%s", secAdr);
    snprintf(job.command, sizeof job.command, "%s", word);
    job.param = param;
    block->baudrate = baudrate;
    block->primAdr = primAdr;
    snprintf(block->secAdr, sizeof block->secAdr, "%s", secAdr);
    block->addressMode = secAdr[0] ? BusAddressModeSecondary : BusAddressModePrimary;
}

void check(bool condition)
{
    if (!condition)
        abort();
}

/* The datapoints of one record list as the reading stores them: type name and value, cut as the
 * tables cut them. */
using Datapoints = std::vector<std::pair<std::string, std::string>>;

std::string cut(const char *text)
{
    return std::string(text).substr(0, MBUS_DATAPOINT_TEXT_SIZE - 1);
}

/* The datapoints that the meter's telegram of that index holds ("telegram end" left out). */
Datapoints expectedOf(const scriptedline::Meter &meter, size_t index)
{
    static TCPIoCtrl *scratch = new TCPIoCtrl();
    const Bytes frame = scriptedline::rspUd(meter, index);
    MbusTelegram &telegram = scratch->telegram;
    memset(telegram.rx, 0, sizeof telegram.rx);
    memcpy(telegram.rx, frame.data(), frame.size());
    telegram.len_rx = static_cast<int32_t>(frame.size());
    MbusRecordInfo records[MBUS_MAX_RECORDS];
    int count = 0;
    scratch->ret = RET_OK;
    mbusTelegramAnalyze(scratch, records, &count);
    Datapoints points;
    for (int i = 0; i < count; ++i) {
        std::string type, unit, value, extended;
        double factor = 1.0;
        mbusDataBlockAnalyze(scratch, i, records, &type, &unit, &value, &extended, &factor, nullptr);
        if (type != "telegram end")
            points.emplace_back(cut(type.c_str()), cut(value.c_str()));
    }
    return points;
}

/*
 * The meter's table holds, by rising telegram numbers up to the highest, the datapoints of the
 * meter's telegrams in the order the meter sent them from the first of its last run (each a
 * prefix: a full table keeps no more),
 * a "Time Stamp" before a telegram's first datapoint when the param asks for one. Only one entry
 * holds datapoints: the meter's, or the one the permanent list gives its primary address to (the
 * list is trusted, whoever answers there now).
 */
void checkStored(TCPIoCtrl *block, const scriptedline::Meter &meter, int param, int highest)
{
    const MbusAddressList &permanent = block->permanentAddressList;
    int tables = 0;
    for (int i = 0; i < permanent.count; ++i) {
        const MbusDatapointInfo *table = permanent.datapointInfo[i];
        if (!table || table->count == 0)
            continue;
        check(++tables == 1);
        std::vector<Datapoints> byTelegram;
        for (int k = 0; k < table->count; ++k) {
            const int tele = table->tele[k];
            check(tele >= 1 && tele <= highest && tele >= static_cast<int>(byTelegram.size()));
            if (tele > static_cast<int>(byTelegram.size())) {
                byTelegram.resize(static_cast<size_t>(tele));
                if (param < 0 && strcmp(table->descriptor[k], "Time Stamp") == 0)
                    continue;
            }
            byTelegram.back().emplace_back(table->descriptor[k], table->value[k]);
        }
        for (size_t t = 0; t < byTelegram.size(); ++t) {
            const size_t sent = (scriptedline::observed().runStart + t) % meter.telegrams.size();
            const Datapoints expected = expectedOf(meter, sent);
            const Datapoints &stored = byTelegram[t];
            check(stored.size() <= expected.size() &&
                  std::equal(stored.begin(), stored.end(), expected.begin()));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TCPIoCtrl *block = new TCPIoCtrl();
    static const bool silenced = (setLogDomainFlags(nullptr, LogDomain::ALL, 0), true);
    (void)silenced;
    Input in(data, size);
    const uint8_t mode = in.byte();
    const char *word = kJobs[mode & 3];
    const bool bySecondary = mode & 4;
    const int listed = (mode >> 3) & 3;
    const bool son = mode & 0x20;
    const int baudrate = kBaudrates[mode >> 6];
    const int param = static_cast<int8_t>(in.byte()) % 13;
    const scriptedline::Meter meter = meterOf(in, son);

    startBlock(block);
    const char *secondary = kSecondary[son ? 1 : 0];
    if (listed == 1 || listed == 2)
        setManualPrimaryAddressToList(block, MBUS_LIST_PERMANENT, secondary,
                                      listed == 1 ? kMeterPrimary : MBUS_PRIMARY_ADDRESS_SELECTED, 0);
    else if (listed == 3)
        setManualPrimaryAddressToList(block, MBUS_LIST_PERMANENT, "87654321-ABC-1-7", kMeterPrimary, 0);
    scriptedline::setMeter(meter);
    fillJob(block, word, baudrate, bySecondary ? MBUS_PRIMARY_ADDRESS_SELECTED : kMeterPrimary,
            bySecondary ? secondary : "", param);
    setFcb(1);

    getMbusParameter(block);

    const scriptedline::Observed &seen = scriptedline::observed();
    check(strcmp(mbusServerGetErrorTextFromInt(block->mbusParameter.error), "<unknown error code>") != 0);
    check(seen.requests <= 2 * MBUS_MAX_TELEGRAMS_PER_READ + 8);
    check(seen.unexpected == 0);
    const bool storing = strcmp(word, "GET_DATA") == 0;
    int highest = storing ? seen.requests : 0;
    if (highest > MBUS_MAX_TELEGRAMS_PER_READ)
        highest = MBUS_MAX_TELEGRAMS_PER_READ;
    if (param > 0 && highest > param)
        highest = param;
    checkStored(block, meter, param, highest);
    return 0;
}
