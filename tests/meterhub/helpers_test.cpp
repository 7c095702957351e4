/*
 * Checks the meterhub helper functions one at a time: device paths under a root, integer and
 * boolean parsing into a control block, the frame count bit, long sleeps split into steps, and
 * lookups over the permanent and search address lists with their datapoint tables. The test
 * program defines its own nanosleep(). While sRecordSleeps is set, every request it gets is added
 * to sSleeps under sSleepsMutex, so the sleep test can compare the exact steps. Each test starts
 * and ends with resetSettings().
 */
#include "mbus_alloc.h"
#include "mbus_alloc_p.h"
#include "mbus_config_p.h"
#include "mbus_control.h"
#include "mbus_devicepath.h"
#include "mbus_log.h"
#include "mbus_parser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

/* The frame count bit as the process starts, before any test sets it. */
const int kFrameCountBitAtStart = getFcb();

/* The sleeps asked of nanosleep() while recording is on, as (seconds, nanoseconds). */
std::atomic<bool> sRecordSleeps{false};
// Guards sSleeps, because any thread that calls nanosleep() while recording is on appends to it.
std::mutex sSleepsMutex;
std::vector<std::pair<long, long>> sSleeps;

} // namespace

/* Stands in for the C library's nanosleep() in this test program: notes the request while
 * recording is on, then sleeps as asked. */
extern "C" int nanosleep(const struct timespec *request, struct timespec *remaining)
{
    if (sRecordSleeps.load()) {
        std::lock_guard<std::mutex> lock(sSleepsMutex);
        sSleeps.emplace_back(static_cast<long>(request->tv_sec), request->tv_nsec);
    }
    // clock_nanosleep() returns the error number instead of setting errno, so the result is turned
    // into nanosleep()'s convention of -1 with errno set; flags 0 makes the request a relative
    // interval.
    const int error = clock_nanosleep(CLOCK_REALTIME, 0, request, remaining);
    if (error == 0)
        return 0;
    errno = error;
    return -1;
}

namespace {

class HelpersTest : public testing::Test
{
protected:
    void SetUp() override { resetSettings(); }
    // Clears ZOVA_ROOT so a root set by the path test does not reach the tests that follow.
    void TearDown() override
    {
        unsetenv("ZOVA_ROOT");
        resetSettings();
    }
};

// One path case: the ZOVA_ROOT value (nullptr meaning unset), the path given and the result
// expected.
struct PathCase
{
    const char *root;
    const char *path;
    const char *resolved;
};

TEST_F(HelpersTest, DevicePathPutsTheRootInFront)
{
    // An unset or empty root leaves the path alone. Trailing slashes on the root are dropped, so
    // "/tmp/r//" with "/dev/ttymxc5" gives "/tmp/r/dev/ttymxc5". A path already under the root is
    // kept, but "/tmp/rr" counts as outside "/tmp/r" and gets the prefix. Relative and empty paths
    // pass through unchanged.
    const PathCase cases[] = {
        {nullptr, "/var/opt/etc/counter.conf", "/var/opt/etc/counter.conf"},
        {"", "/var/opt/etc/counter.conf", "/var/opt/etc/counter.conf"},
        {"/tmp/r", "/var/opt/etc/counter.conf", "/tmp/r/var/opt/etc/counter.conf"},
        {"/tmp/r//", "/dev/ttymxc5", "/tmp/r/dev/ttymxc5"},
        {"/tmp/r", "/tmp/r/var/log", "/tmp/r/var/log"},
        {"/tmp/r", "/tmp/rr/var/log", "/tmp/r/tmp/rr/var/log"},
        {"/tmp/r", "relative/path", "relative/path"},
        {"/tmp/r", "", ""},
    };
    for (const PathCase &c : cases) {
        SCOPED_TRACE(std::string(c.root ? c.root : "<unset>") + " " + c.path);
        if (c.root)
            setenv("ZOVA_ROOT", c.root, 1);
        else
            unsetenv("ZOVA_ROOT");
        char out[256];
        ASSERT_EQ(mbusDevicePath(c.path, out, sizeof out), out);
        EXPECT_STREQ(out, c.resolved);
    }
    // "/tmp/r/var/opt/etc/counter.conf" needs 32 bytes with its terminator, more than the 10
    // given, so the call must report failure with nullptr rather than hand back a cut path.
    setenv("ZOVA_ROOT", "/tmp/r", 1);
    char small[10];
    EXPECT_EQ(mbusDevicePath("/var/opt/etc/counter.conf", small, sizeof small), nullptr)
        << "never cut silently";
}

// One parse: the text and base, whether a value is stored, that value, and how many characters the
// returned pointer lies past the start of the text.
struct IntegerCase
{
    const char *text;
    int base;
    bool stored;
    int32_t value;
    size_t consumed;
};

TEST_F(HelpersTest, ParseInteger)
{
    // Base 0 picks the base from the prefix, so "0x1F" is hex 31, "0b101" binary 5 and "017" octal
    // 15. Leading blanks are skipped and parsing stops at ",", so "  42," consumes 4. A lone "+"
    // consumes the sign but stores nothing, and "0x3" in base 10 reads only "0". Values beyond the
    // int32 range clamp to INT32_MAX or INT32_MIN while every digit is consumed, and base 37 is
    // refused without consuming anything.
    const IntegerCase cases[] = {
        {"0x1F", 0, true, 31, 4},
        {"0b101", 0, true, 5, 5},
        {"017", 0, true, 15, 3},
        {"0", 0, true, 0, 1},
        {"-12", 0, true, -12, 3},
        {"  42,", 0, true, 42, 4},
        {"x5", 0, false, 0, 0},
        {"+", 10, false, 0, 1},
        {"0x3", 10, true, 0, 1},
        {"ff", 16, true, 255, 2},
        {"99999999999", 10, true, INT32_MAX, 11},
        {"-99999999999", 10, true, INT32_MIN, 12},
        {"12", 37, false, 0, 0},
    };
    for (const IntegerCase &c : cases) {
        SCOPED_TRACE(c.text);
        TCPIoCtrl *block = new TCPIoCtrl();
        // -777 marks an untouched target: a refused parse must leave both the out value and the
        // block's parsedInteger as they were, and a stored parse must write the same number to
        // both.
        block->parsedInteger = -777;
        int32_t value = -777;
        const char *behind = parseInteger(block, &value, c.text, c.base);
        EXPECT_EQ(static_cast<size_t>(behind - c.text), c.consumed);
        EXPECT_EQ(value, c.stored ? c.value : -777);
        EXPECT_EQ(block->parsedInteger, c.stored ? c.value : -777);
        delete block;
    }
}

struct BoolCase
{
    const char *text;
    int32_t value; /* -1: refused */
};

TEST_F(HelpersTest, ParseBool)
{
    // Words match without regard to case and by prefix, so "TrueStory" gives 1. Numbers count as
    // true when nonzero, "-5" included, and "0x0" is read as the number zero. "yes", a lone "+"
    // and the empty string are refused.
    const BoolCase cases[] = {{"TRUE", 1}, {"false", 0}, {"TrueStory", 1}, {" 1", 1}, {"0", 0},
                              {"-5", 1},   {"0x0", 0},   {"yes", -1},      {"+", -1}, {"", -1}};
    for (const BoolCase &c : cases) {
        SCOPED_TRACE(c.text);
        std::unique_ptr<TCPIoCtrl> block(new TCPIoCtrl());
        int32_t value = -1;
        const char *behind = parseBool(block.get(), &value, c.text);
        EXPECT_EQ(value, c.value);
        // A refusal sets ret to RET_ERROR_INV_ARG and returns the text pointer unchanged; an
        // accepted value sets RET_OK and moves the pointer on.
        EXPECT_EQ(block->ret, c.value < 0 ? RET_ERROR_INV_ARG : RET_OK);
        EXPECT_EQ(behind == c.text, c.value < 0);
    }
}

TEST_F(HelpersTest, FrameCountBitSleepAndAddressStart)
{
    // kFrameCountBitAtStart was read during static initialisation, so it shows the bit's default
    // before any test changed it.
    EXPECT_EQ(kFrameCountBitAtStart, 1);
    setFcb(1);
    toggleFcb();
    EXPECT_EQ(getFcb(), 0);
    toggleFcb();
    EXPECT_EQ(getFcb(), 1);
    setFcb(7);
    toggleFcb();
    EXPECT_EQ(getFcb(), 1);
    // Zero and short sleeps only need to return.
    longSleep(0);
    longSleep(1000);
    EXPECT_EQ(getPrimaryAddressStart(), 10);
}

/* Steps of at most 999999 microseconds: a whole second would not be a valid nanosleep request. */
TEST_F(HelpersTest, LongSleepSleepsInStepsBelowOneSecond)
{
    // The CONTROL domain at SUPERFINE is switched on so the longSleep message reaches the captured
    // standard output.
    setLogDomainFlags(nullptr, LogDomain::CONTROL, 1);
    mbusServerLogLevel.store(SUPERFINE);
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    // Recording is on only around the two calls, so no other sleep of the test program mixes into
    // sSleeps.
    sRecordSleeps.store(true);
    longSleep(2500000);
    longSleep(0);
    sRecordSleeps.store(false);
    const auto slept = std::chrono::steady_clock::now() - start;
    const std::string log = testing::internal::GetCapturedStdout();

    // 2500000 microseconds split into two full steps of 999999 (1999998 in all) and a remaining
    // 500002, each handed to nanosleep() in nanoseconds; longSleep(0) adds no request.
    const std::vector<std::pair<long, long>> steps = {{0, 999999000}, {0, 999999000}, {0, 500002000}};
    EXPECT_EQ(sSleeps, steps);
    EXPECT_GE(slept, std::chrono::microseconds(2500000));
    EXPECT_NE(log.find("] [SUPERFINE] longSleep: sleeping for 2500000 microseconds.\n"), std::string::npos)
        << log;
}

/* A meter entry with a datapoint table as the engine stores it. */
void addMeter(TCPIoCtrl *block, int list, const char *secAdr, uint8_t primAdr, int datapoints)
{
    // Appends at the list's current count; any list value other than MBUS_LIST_PERMANENT selects
    // the search list.
    MbusAddressList &entries = list == MBUS_LIST_PERMANENT ? block->permanentAddressList : block->searchList;
    const int index = entries.count++;
    strcpy(entries.secAdr[index], secAdr);
    entries.primAdr[index] = primAdr;
    // A meter without datapoints gets no table, like the empty entry the test adds.
    if (datapoints == 0)
        return;
    // The table and each text come from myAlloc(), so the memory tracker counts them: one table
    // plus three 8-byte texts per datapoint, 7 blocks for two datapoints.
    auto *table =
        static_cast<MbusDatapointInfo *>(myAlloc(sizeof(MbusDatapointInfo), "test", 1, "t", "addMeter"));
    memset(table, 0, sizeof *table);
    for (int i = 0; i < datapoints; ++i) {
        for (char **text : {&table->descriptor[i], &table->value[i], &table->unit[i]}) {
            *text = static_cast<char *>(myAlloc(8, "test", 2, "t", "addMeter"));
            strcpy(*text, "x");
        }
    }
    table->count = datapoints;
    entries.datapointInfo[index] = table;
}

// Takes a snapshot of the allocation tracker and returns its count of blocks in use. Comparing two
// snapshots shows whether the erase functions freed every block addMeter made.
unsigned long blocksInUse()
{
    std::unique_ptr<MemTracker> tracker(new MemTracker());
    copyMemTracker(tracker.get());
    return tracker->blocksInUse;
}

TEST_F(HelpersTest, AddressListsAndDatapointTables)
{
    std::unique_ptr<TCPIoCtrl> block(new TCPIoCtrl());
    const unsigned long before = blocksInUse();
    addMeter(block.get(), MBUS_LIST_PERMANENT, "12345678-ABC-1-7", 5, 2);
    addMeter(block.get(), MBUS_LIST_PERMANENT, "", 0, 0);
    addMeter(block.get(), MBUS_LIST_SEARCH, "87654321-XYZ-2-4", 9, 3);

    // The empty second entry still counts, but lookups do not find it: index 1 fails like index 2
    // past the end, and primary address 0, which only the empty entry has, is reported as invalid.
    EXPECT_EQ(getAddressesCountFromList(block.get(), MBUS_LIST_PERMANENT), 2);
    uint8_t primAdr = 0;
    char secAdr[MBUS_SEC_ADDR_CELL_SIZE];
    int32_t notUnique = -1;
    EXPECT_EQ(getAddressesFromListByIndex(block.get(), MBUS_LIST_PERMANENT, 0, &primAdr, secAdr, &notUnique),
              0);
    EXPECT_EQ(primAdr, 5);
    EXPECT_STREQ(secAdr, "12345678-ABC-1-7");
    EXPECT_EQ(getAddressesFromListByIndex(block.get(), MBUS_LIST_PERMANENT, 1, &primAdr, secAdr, &notUnique),
              -1)
        << "an empty entry";
    EXPECT_EQ(getAddressesFromListByIndex(block.get(), MBUS_LIST_PERMANENT, 2, &primAdr, secAdr, &notUnique),
              -1);
    EXPECT_EQ(getDatapointCountByPrimaryAddress(block.get(), MBUS_LIST_PERMANENT, 5), 2);
    EXPECT_EQ(getDatapointCountBySecondaryAddress(block.get(), MBUS_LIST_SEARCH, "87654321-XYZ-2-4"), 3);
    EXPECT_EQ(getDatapointCountByPrimaryAddress(block.get(), MBUS_LIST_PERMANENT, 6), RET_ERROR_INV_PRIMADDR);
    MbusDatapointInfo *table = nullptr;
    EXPECT_EQ(getDatapointInfoBySecAddr(block.get(), MBUS_LIST_PERMANENT, "12345678-ABC-1-7", &table),
              RET_OK);
    EXPECT_EQ(table, block->permanentAddressList.datapointInfo[0]);
    EXPECT_EQ(getDatapointInfoByPriAddr(block.get(), MBUS_LIST_PERMANENT, 0, &table), RET_ERROR_INV_PRIMADDR);
    EXPECT_EQ(getDatapointInfoByPriAddr(block.get(), MBUS_LIST_PERMANENT, 5, nullptr),
              RET_ERROR_NULL_POINTER);
    EXPECT_EQ(getPrimaryAdrFromList(block.get(), MBUS_LIST_PERMANENT, "12345678-ABC-1-7"), 5);
    EXPECT_EQ(getPrimaryAdrFromList(block.get(), MBUS_LIST_PERMANENT, ""), -1);
    EXPECT_STREQ(getSecondaryAdrFromList(block.get(), MBUS_LIST_PERMANENT, 5), "12345678-ABC-1-7");
    EXPECT_EQ(getSecondaryAdrFromList(block.get(), MBUS_LIST_PERMANENT, 0), nullptr);
    EXPECT_EQ(existPrimaryAdrInList(block.get(), MBUS_LIST_PERMANENT, 5), 1);
    EXPECT_EQ(existPrimaryAdrInList(block.get(), MBUS_LIST_SEARCH, 5), 0);

    // List selector 2 is neither list, so the count comes back 0 and the error is left in ret.
    EXPECT_EQ(getAddressesCountFromList(block.get(), 2), 0);
    EXPECT_EQ(block->ret, RET_ERROR_INV_ARG) << "an invalid list selection";

    // Erasing by secondary address clears the entry's pointer. The permanent list's tables are
    // then freed by the first of the two erase calls, and the second must not free them again.
    eraseMBusDatapointInfoBySecAddr(block.get(), MBUS_LIST_SEARCH, "87654321-XYZ-2-4");
    EXPECT_EQ(block->searchList.datapointInfo[0], nullptr);
    eraseMBusDatapointInfo(block.get(), MBUS_LIST_PERMANENT);
    eraseMBusDatapointInfo(block.get(), MBUS_LIST_PERMANENT);
    EXPECT_EQ(blocksInUse(), before) << "every text and table is released once";
    // Re-initialising the list drops its entries and brings the count back to 0.
    initMbusAddressList(block.get(), MBUS_LIST_PERMANENT);
    EXPECT_EQ(getAddressesCountFromList(block.get(), MBUS_LIST_PERMANENT), 0);
}

} // namespace
