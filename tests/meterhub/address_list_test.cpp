/*
 * The address lists of a control block and the datapoint tables of their meters: every operation
 * with its result codes, bounded copies, and tables released exactly when entries leave a list.
 */

#include "mbus_alloc_p.h"
#include "mbus_config.h"
#include "mbus_config_p.h"
#include "mbus_control.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// Three different secondary addresses in text form, used as meters A, B and C.
const char *const kMeterA = "12345678-ABC-1-7";
const char *const kMeterB = "87654321-XYZ-2-4";
const char *const kMeterC = "11111111-DEF-3-2";

// The tracker is copied into a heap object and only its count of blocks in use is read; tests
// compare it against a baseline.
unsigned long blocksInUse()
{
    std::unique_ptr<MemTracker> tracker(new MemTracker());
    copyMemTracker(tracker.get());
    return tracker->blocksInUse;
}

// For example, n = 2 gives "00000002-ABC-1-7", so every n yields a different address with the same
// tail.
std::string secondaryAddress(int n)
{
    char text[MBUS_SEC_ADDR_CELL_SIZE];
    snprintf(text, sizeof text, "%08d-ABC-1-7", n);
    return text;
}

class AddressListTest : public testing::Test
{
protected:
    void SetUp() override
    {
        resetSettings();
        // Baseline taken after resetSettings, so the table and text blocks a test allocates show
        // up as a difference.
        before = blocksInUse();
    }
    void TearDown() override
    {
        // Both lists' tables are released before the count is compared, so a test that leaves a
        // table behind still passes, while a table released twice or never tracked does not.
        eraseMBusDatapointInfo(block.get(), MBUS_LIST_PERMANENT);
        eraseMBusDatapointInfo(block.get(), MBUS_LIST_SEARCH);
        EXPECT_EQ(blocksInUse(), before) << "every table and text released once";
        resetSettings();
    }

    // Per the tests: it returns the primary address when it appends, 0 when it updates, and -1
    // when the list is full. The address is cut to uint8_t.
    int add(const char *secAdr, int primAdr, int list = MBUS_LIST_PERMANENT, int notUnique = 0)
    {
        return setManualPrimaryAddressToList(block.get(), list, secAdr, static_cast<uint8_t>(primAdr),
                                             notUnique);
    }
    // Stores one datapoint with factor 1.0, descriptor "Volume", unit "m3" and 1 as its last
    // argument.
    int save(const char *secAdr, const char *value = "1", int list = MBUS_LIST_PERMANENT)
    {
        return saveDatapointInfoBySecondaryAddress(block.get(), list, secAdr, 1.0, "Volume", value, "m3", 1);
    }
    const MbusAddressList &permanent() const { return block->permanentAddressList; }

    std::unique_ptr<TCPIoCtrl> block{new TCPIoCtrl()};
    unsigned long before = 0;
};

TEST_F(AddressListTest, AppendUpdateAndFullList)
{
    bool appended = false;
    // An append with primary address 0 also returns 0, the same as an update; only the appended
    // flag tells the two apart.
    EXPECT_EQ(setManualPrimaryAddressToList(block.get(), MBUS_LIST_PERMANENT, kMeterA, 0, 0, &appended), 0);
    EXPECT_TRUE(appended) << "an appended primary address 0 is told apart from an update";
    EXPECT_EQ(setManualPrimaryAddressToList(block.get(), MBUS_LIST_PERMANENT, kMeterA, 5, 1, &appended), 0);
    EXPECT_FALSE(appended);
    EXPECT_EQ(permanent().count, 1);
    EXPECT_EQ(permanent().primAdr[0], 5);
    EXPECT_EQ(permanent().isNotUnique[0], 1);
    EXPECT_EQ(add(kMeterB, 7), 7);

    // A and B already hold two entries, so n from 2 to MBUS_ADDRESS_LIST_SIZE - 1 fills the list.
    // n % 250 keeps each address below 250.
    for (int n = 2; n < MBUS_ADDRESS_LIST_SIZE; ++n)
        ASSERT_EQ(add(secondaryAddress(n).c_str(), n % 250), n % 250);
    ASSERT_EQ(permanent().count, MBUS_ADDRESS_LIST_SIZE);
    // A new address in a full list gets -1, and nothing is added.
    EXPECT_EQ(setManualPrimaryAddressToList(block.get(), MBUS_LIST_PERMANENT, kMeterC, 9, 0, &appended), -1);
    EXPECT_FALSE(appended);
    EXPECT_EQ(permanent().count, MBUS_ADDRESS_LIST_SIZE) << "a full list stays unchanged";
    EXPECT_EQ(getPrimaryAdrFromList(block.get(), MBUS_LIST_PERMANENT, kMeterC), -1);
    EXPECT_EQ(add(kMeterB, 8), 0) << "an update in a full list";
    EXPECT_EQ(getPrimaryAdrFromList(block.get(), MBUS_LIST_PERMANENT, kMeterB), 8);

    // List number 2 is neither list: the call returns RET_ERROR_INV_ARG and also leaves it in
    // block->ret.
    EXPECT_EQ(add(kMeterA, 1, 2), RET_ERROR_INV_ARG);
    EXPECT_EQ(block->ret, RET_ERROR_INV_ARG);
}

TEST_F(AddressListTest, SecondaryAddressCopiesAreBounded)
{
    const std::string longText(40, '7');
    EXPECT_EQ(add(longText.c_str(), 3), 3);
    // A 40-character text is stored cut to one less than the cell size, leaving room for the
    // terminator.
    EXPECT_EQ(std::string(permanent().secAdr[0]), longText.substr(0, MBUS_SEC_ADDR_CELL_SIZE - 1));
    // The cut copy is found again from the long text, so the comparison looks at no more than the
    // cell holds.
    EXPECT_EQ(add(longText.c_str(), 4), 0) << "the same text finds its cut copy";
    EXPECT_EQ(permanent().count, 1);
    EXPECT_EQ(getPrimaryAdrFromList(block.get(), MBUS_LIST_PERMANENT, longText.c_str()), 4);
}

TEST_F(AddressListTest, EraseMovesLaterEntriesWithTheirTables)
{
    // Erasing an address that is not in the list returns -1.
    EXPECT_EQ(erasePrimaryAddressBySecondaryAddressFromList(block.get(), kMeterA), -1);
    add(kMeterA, 5);
    EXPECT_EQ(erasePrimaryAddressBySecondaryAddressFromList(block.get(), kMeterA), 0);
    EXPECT_EQ(permanent().count, 0) << "removing the only entry";

    add(kMeterA, 5);
    add(kMeterB, 6, MBUS_LIST_PERMANENT, 1);
    add(kMeterC, 7);
    ASSERT_EQ(save(kMeterA), RET_OK);
    ASSERT_EQ(save(kMeterC, "3"), RET_OK);
    ASSERT_EQ(save(kMeterC, "4"), RET_OK);
    // C's table pointer is taken before the erase; afterwards it must sit at index 1, showing the
    // pointer moved with its entry.
    const MbusDatapointInfo *tableC = permanent().datapointInfo[2];
    EXPECT_EQ(erasePrimaryAddressBySecondaryAddressFromList(block.get(), kMeterA), 0);
    ASSERT_EQ(permanent().count, 2);
    EXPECT_STREQ(permanent().secAdr[0], kMeterB);
    EXPECT_EQ(permanent().primAdr[0], 6);
    EXPECT_EQ(permanent().isNotUnique[0], 1);
    // B never got a table, so its moved cell holds no table either.
    EXPECT_EQ(permanent().datapointInfo[0], nullptr);
    EXPECT_STREQ(permanent().secAdr[1], kMeterC);
    EXPECT_EQ(permanent().primAdr[1], 7);
    EXPECT_EQ(permanent().datapointInfo[1], tableC);
    EXPECT_STREQ(permanent().secAdr[2], "") << "the freed cell is cleared";
    EXPECT_EQ(permanent().datapointInfo[2], nullptr);
    EXPECT_EQ(getDatapointCountBySecondaryAddress(block.get(), MBUS_LIST_PERMANENT, kMeterC), 2);
}

TEST_F(AddressListTest, Lookups)
{
    add(kMeterA, 5);
    // An entry with an empty secondary address still takes a place and counts in the total of 3.
    add("", 0);
    add(kMeterB, 7);
    uint8_t primAdr = 0;
    char secAdr[MBUS_SEC_ADDR_CELL_SIZE];
    int32_t notUnique = -1;
    EXPECT_EQ(getAddressesCountFromList(block.get(), MBUS_LIST_PERMANENT), 3);
    EXPECT_EQ(getAddressesFromListByIndex(block.get(), MBUS_LIST_PERMANENT, 2, &primAdr, secAdr, &notUnique),
              0);
    EXPECT_EQ(primAdr, 7);
    EXPECT_STREQ(secAdr, kMeterB);
    EXPECT_EQ(notUnique, 0);
    // Besides the out-of-range indices, index 1 fails too: it is the entry with the empty
    // secondary address.
    for (int index : {-1, 1, 3, 251}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(getAddressesFromListByIndex(block.get(), MBUS_LIST_PERMANENT, index, &primAdr, secAdr,
                                              &notUnique),
                  -1);
    }
    // The entry with the empty address is found and updated to 7, not appended.
    EXPECT_EQ(add("", 7), 0) << "the entry without a secondary address is updated";
    // Both the empty entry and B now have 7; the lookup skips the empty one.
    EXPECT_STREQ(getSecondaryAdrFromList(block.get(), MBUS_LIST_PERMANENT, 7), kMeterB)
        << "the first entry with a secondary address";
    // After that update, no entry holds address 0.
    EXPECT_EQ(getSecondaryAdrFromList(block.get(), MBUS_LIST_PERMANENT, 0), nullptr);
    EXPECT_EQ(getPrimaryAdrFromList(block.get(), MBUS_LIST_PERMANENT, ""), -1);
    EXPECT_EQ(existSecondaryAdrInList(block.get(), MBUS_LIST_PERMANENT, kMeterA), 1);
    EXPECT_EQ(existSecondaryAdrInList(block.get(), MBUS_LIST_SEARCH, kMeterA), 0);
    EXPECT_EQ(existPrimaryAdrInList(block.get(), MBUS_LIST_PERMANENT, 5), 1);
    EXPECT_EQ(existPrimaryAdrInList(block.get(), MBUS_LIST_PERMANENT, 6), 0);
    EXPECT_EQ(isUniquePrimaryAdrInList(block.get(), MBUS_LIST_PERMANENT, 7), 1)
        << "an entry with an empty secondary address does not count";
    add(kMeterC, 7);
    EXPECT_EQ(isUniquePrimaryAdrInList(block.get(), MBUS_LIST_PERMANENT, 7), 0);
    EXPECT_EQ(isUniquePrimaryAdrInList(block.get(), MBUS_LIST_PERMANENT, 9), 1);

    // With the invalid list 2, each lookup returns its not-found value, and
    // isUniquePrimaryAdrInList reports 1.
    block->ret = RET_OK;
    EXPECT_EQ(getAddressesCountFromList(block.get(), 2), 0);
    EXPECT_EQ(block->ret, RET_ERROR_INV_ARG);
    EXPECT_EQ(getPrimaryAdrFromList(block.get(), -1, kMeterA), -1);
    EXPECT_EQ(getSecondaryAdrFromList(block.get(), 2, 5), nullptr);
    EXPECT_EQ(existPrimaryAdrInList(block.get(), 2, 5), 0);
    EXPECT_EQ(existSecondaryAdrInList(block.get(), 2, kMeterA), 0);
    EXPECT_EQ(isUniquePrimaryAdrInList(block.get(), 2, 7), 1);
}

TEST_F(AddressListTest, FreePrimaryAddress)
{
    // The search range runs from 1 to 250.
    EXPECT_FALSE(isPrimaryAddressInSearchRange(0));
    EXPECT_TRUE(isPrimaryAddressInSearchRange(1));
    EXPECT_TRUE(isPrimaryAddressInSearchRange(250));
    EXPECT_FALSE(isPrimaryAddressInSearchRange(251));

    add(kMeterA, 0);
    add(kMeterB, 10);
    // A's 0 lies outside the search range. The expected answer is 11, not 1, because B holds 10.
    EXPECT_EQ(getFreePrimaryAddressInList(block.get(), MBUS_LIST_PERMANENT, kMeterA), 11)
        << "address 0 is not kept; 10 is held";
    EXPECT_EQ(getFreePrimaryAddressInList(block.get(), MBUS_LIST_PERMANENT, kMeterB), 10) << "kept";
    add(kMeterC, 10);
    // Once C shares 10, B no longer keeps it and gets 11.
    EXPECT_EQ(getFreePrimaryAddressInList(block.get(), MBUS_LIST_PERMANENT, kMeterB), 11) << "shared";
    EXPECT_EQ(getFreePrimaryAddressInList(block.get(), 2, kMeterB), mbusServerPrimaryAddressStart);

    // Fills 11 to 249, so 250 is the only address left in the range.
    for (int a = 11; a < 250; ++a)
        add(secondaryAddress(a).c_str(), a);
    EXPECT_EQ(getFreePrimaryAddressInList(block.get(), MBUS_LIST_PERMANENT, kMeterA), 250) << "the last one";
    add(secondaryAddress(250).c_str(), 250);
    EXPECT_EQ(getFreePrimaryAddressInList(block.get(), MBUS_LIST_PERMANENT, kMeterA), -1);
}

TEST_F(AddressListTest, DatapointTables)
{
    // Saving fails while the address has no list entry: by primary address with
    // RET_ERROR_INV_PRIMADDR, by secondary address with RET_ERROR_INV_SECADDR.
    EXPECT_EQ(saveDatapointInfoByPrimaryAddress(block.get(), MBUS_LIST_PERMANENT, 5, 1, "a", "b", "c", 1),
              RET_ERROR_INV_PRIMADDR);
    EXPECT_EQ(save(kMeterA), RET_ERROR_INV_SECADDR);
    add(kMeterA, 5);
    add(kMeterB, 6);
    // An entry without a table counts 0 datapoints, yet fetching its table fails.
    EXPECT_EQ(getDatapointCountByPrimaryAddress(block.get(), MBUS_LIST_PERMANENT, 5), 0) << "no table yet";
    MbusDatapointInfo *table = nullptr;
    EXPECT_EQ(getDatapointInfoByPriAddr(block.get(), MBUS_LIST_PERMANENT, 5, &table), RET_ERROR_INV_PRIMADDR);

    const std::string longValue(300, 'v');
    EXPECT_EQ(saveDatapointInfoByPrimaryAddress(block.get(), MBUS_LIST_PERMANENT, 5, 0.01, "Energy",
                                                longValue.c_str(), "Wh", 2),
              RET_OK);
    // The first save is done by primary address, so the loop adds MBUS_MAX_DATAPOINTS - 1 more and
    // fills the table.
    for (int i = 1; i < MBUS_MAX_DATAPOINTS; ++i)
        ASSERT_EQ(save(kMeterA, std::to_string(i).c_str()), RET_OK);
    // One datapoint past a full table is refused.
    EXPECT_EQ(save(kMeterA, "501"), RET_ERROR_TOO_MANY_DP);
    EXPECT_EQ(getDatapointCountBySecondaryAddress(block.get(), MBUS_LIST_PERMANENT, kMeterA),
              MBUS_MAX_DATAPOINTS);
    EXPECT_EQ(getDatapointCount(block.get(), MBUS_LIST_PERMANENT, 0, kMeterA), MBUS_MAX_DATAPOINTS);

    ASSERT_EQ(getDatapointInfoBySecAddr(block.get(), MBUS_LIST_PERMANENT, kMeterA, &table), RET_OK);
    EXPECT_EQ(table, permanent().datapointInfo[0]);
    EXPECT_EQ(std::string(table->value[0]), longValue.substr(0, MBUS_DATAPOINT_TEXT_SIZE - 1));
    // The datapoint at index i holds the text of i, so the last index, MBUS_MAX_DATAPOINTS - 1,
    // holds "499".
    EXPECT_STREQ(table->value[MBUS_MAX_DATAPOINTS - 1], "499");
    EXPECT_EQ(getDatapointInfoByPriAddr(block.get(), MBUS_LIST_PERMANENT, 5, nullptr),
              RET_ERROR_NULL_POINTER);

    char descriptor[MBUS_DATAPOINT_TEXT_SIZE], value[MBUS_DATAPOINT_TEXT_SIZE],
        unit[MBUS_DATAPOINT_TEXT_SIZE];
    double factor = 0;
    int32_t tele = 0;
    EXPECT_EQ(getDatapointInfoBySecAddrAndDatapointIndex(block.get(), MBUS_LIST_PERMANENT, kMeterA, 0,
                                                         descriptor, value, unit, &factor, &tele),
              RET_OK);
    EXPECT_STREQ(descriptor, "Energy");
    EXPECT_EQ(std::string(value), longValue.substr(0, MBUS_DATAPOINT_TEXT_SIZE - 1));
    EXPECT_STREQ(unit, "Wh");
    EXPECT_DOUBLE_EQ(factor, 0.01);
    EXPECT_EQ(tele, 2);
    // -1 and MBUS_MAX_DATAPOINTS both lie outside the table.
    for (int index : {-1, MBUS_MAX_DATAPOINTS}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(getDatapointInfoBySecAddrAndDatapointIndex(block.get(), MBUS_LIST_PERMANENT, kMeterA, index,
                                                             descriptor, value, unit, &factor, &tele),
                  RET_ERROR_INV_DP_INDEX);
    }
    EXPECT_EQ(getDatapointInfoBySecAddrAndDatapointIndex(block.get(), MBUS_LIST_PERMANENT, kMeterA, 0,
                                                         nullptr, value, unit, &factor, &tele),
              RET_ERROR_NULL_POINTER);
    // B is in the list but has no table, and the error is RET_ERROR_INV_PRIMADDR even though the
    // lookup uses the secondary address.
    EXPECT_EQ(getDatapointInfoBySecAddrAndDatapointIndex(block.get(), MBUS_LIST_PERMANENT, kMeterB, 0,
                                                         descriptor, value, unit, &factor, &tele),
              RET_ERROR_INV_PRIMADDR);
    // C is not in the list at all, and the result is the same error code.
    EXPECT_EQ(getDatapointCountBySecondaryAddress(block.get(), MBUS_LIST_PERMANENT, kMeterC),
              RET_ERROR_INV_PRIMADDR);
    EXPECT_EQ(getDatapointCountByPrimaryAddress(block.get(), 2, 5), RET_ERROR_INV_PRIMADDR);
    // With an invalid list, a save by secondary address reports RET_ERROR_INV_SECADDR.
    EXPECT_EQ(save(kMeterA, "x", 2), RET_ERROR_INV_SECADDR);

    ASSERT_EQ(save(kMeterB, nullptr), RET_OK);
    EXPECT_EQ(getDatapointInfoBySecAddrAndDatapointIndex(block.get(), MBUS_LIST_PERMANENT, kMeterB, 0,
                                                         descriptor, value, unit, &factor, &tele),
              RET_OK);
    EXPECT_STREQ(value, "") << "a missing text is stored empty";
}

TEST_F(AddressListTest, ReleasingTables)
{
    add(kMeterA, 5);
    // A and B share primary address 5, so a release by address reaches only the first of them.
    add(kMeterB, 5);
    add(kMeterC, 7, MBUS_LIST_SEARCH);
    save(kMeterA);
    save(kMeterB);
    save(kMeterC, "1", MBUS_LIST_SEARCH);
    const unsigned long withTables = blocksInUse();

    eraseMBusDatapointInfoByPriAddr(block.get(), MBUS_LIST_PERMANENT, 5);
    EXPECT_EQ(permanent().datapointInfo[0], nullptr) << "the first entry with the address";
    EXPECT_NE(permanent().datapointInfo[1], nullptr);
    eraseMBusDatapointInfoBySecAddr(block.get(), MBUS_LIST_PERMANENT, kMeterB);
    EXPECT_EQ(permanent().datapointInfo[1], nullptr);
    // Each table is one block plus three texts (descriptor, value, unit), and two tables make 2 ×
    // 4 = 8.
    EXPECT_EQ(blocksInUse(), withTables - 8) << "two tables of one datapoint, three texts each";
    // C is in the search list, so this release by address in the permanent list leaves C's table
    // alone.
    eraseMBusDatapointInfoBySecAddr(block.get(), MBUS_LIST_PERMANENT, kMeterC);

    // Clearing the search list releases C's table, and the count returns to the baseline.
    clearMbusAddressList(block.get(), MBUS_LIST_SEARCH);
    EXPECT_EQ(block->searchList.count, 0);
    EXPECT_EQ(blocksInUse(), before) << "clearing a list in use releases its tables";

    save(kMeterA);
    // The copy keeps the table pointers. Putting it back after the init lets TearDown release A's
    // table, so the baseline check still holds.
    MbusAddressList copy = block->permanentAddressList;
    initMbusAddressList(block.get(), MBUS_LIST_PERMANENT);
    EXPECT_EQ(permanent().count, 0);
    EXPECT_GT(blocksInUse(), before) << "initialising forgets references without releasing them";
    block->permanentAddressList = copy;

    block->ret = RET_OK;
    // Clearing the invalid list 3 only sets block->ret.
    clearMbusAddressList(block.get(), 3);
    EXPECT_EQ(block->ret, RET_ERROR_INV_ARG);
}

TEST(ManufacturerTest, EmuSonAndEnd)
{
    // 23171353 is the last EMU identification that is not above the limit, and 23171354 the first
    // that is.
    EXPECT_FALSE(isEmuDeviceAboveIdLimit("23171353-EMU-1-2", nullptr));
    EXPECT_TRUE(isEmuDeviceAboveIdLimit("23171354-EMU-1-2", nullptr));
    EXPECT_TRUE(isEmuDeviceAboveIdLimit("99999999-EMU-16-2", nullptr));
    // A high identification with a manufacturer other than EMU does not count.
    EXPECT_FALSE(isEmuDeviceAboveIdLimit("99999999-ABC-16-2", nullptr));
    EXPECT_FALSE(isEmuDeviceAboveIdLimit("not an address", nullptr));
    // With no text, the binary address is checked; with neither given, the result is false.
    const uint8_t emu[8] = {0x54, 0x13, 0x17, 0x23, 0xB5, 0x15, 0x10, 0x02};
    EXPECT_TRUE(isEmuDeviceAboveIdLimit(nullptr, emu));
    EXPECT_FALSE(isEmuDeviceAboveIdLimit(nullptr, nullptr));

    EXPECT_TRUE(isSonOrEndDeviceId("08420624-SON-13-4", nullptr));
    EXPECT_TRUE(isSonOrEndDeviceId("08420624-END-13-4", nullptr));
    EXPECT_FALSE(isSonOrEndDeviceId("08420624-EMU-13-4", nullptr));
    const uint8_t son[8] = {0x24, 0x06, 0x42, 0x08, 0xEE, 0x4D, 0x0D, 0x04};
    EXPECT_TRUE(isSonOrEndDeviceId(nullptr, son));
    // An EMU address in binary form is neither SON nor END.
    EXPECT_FALSE(isSonOrEndDeviceId(nullptr, emu));
}

} // namespace
