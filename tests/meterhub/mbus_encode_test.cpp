/*
 * The M-Bus telegram encoder: the exact bytes of every request telegram, the answer checks, the
 * secondary-address forms and the search masks; real answer telegrams from tests/data/mbus-frames.
 */

#include "mbus_client_thread.h"
#include "mbus_encode.h"
#include "mbus_helpers.h"

#include "mbus_test_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using mhtest::Bytes;
using mhtest::hex;
using mhtest::parseHex;

/* A real answer telegram of the test data. */
Bytes frameFile(const std::string &name)
{
    // Without ZOVA_SOURCE_DIR set, the data path is taken relative to the current working
    // directory.
    const char *source = getenv("ZOVA_SOURCE_DIR");
    std::ifstream in(std::string(source ? source : ".") + "/tests/data/mbus-frames/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return parseHex(text.str());
}

// Each test gets a new control block. Builders write the request into telegram.tx and len_tx, and
// the answer checks read telegram.rx and len_rx.
class EncodeTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The block is cleared first so that the thread name and client index set after it are not
        // wiped by the clearing.
        clearTCPIoCtrl(block.get());
        block->threadName = "clientCommunicationThread";
        block->clientIndex = 1;
    }

    // Renders only the first len_tx bytes of the request, in the upper-case, space-separated form
    // the expected strings use.
    std::string tx() const { return hex(block->telegram.tx, block->telegram.len_tx); }

    // Overwrites the start of rx and sets len_rx to the new size. Bytes past that length keep
    // whatever an earlier call left there.
    void receive(const Bytes &bytes)
    {
        std::copy(bytes.begin(), bytes.end(), block->telegram.rx);
        block->telegram.len_rx = static_cast<int32_t>(bytes.size());
    }

    // The new TCPIoCtrl() value-initialises the block, so its fields start at zero before SetUp
    // clears it again.
    std::unique_ptr<TCPIoCtrl> block{new TCPIoCtrl()};
};

// One builder call, the exact request hex it must leave in tx, and the answer kind it must record.
struct BuilderCase
{
    const char *name;
    std::function<int(TCPIoCtrl *)> build;
    const char *bytes;
    int answerType;
};

TEST_F(EncodeTest, BuildersWriteTheExactTelegrams)
{
    // These four bytes appear unchanged after ED 00 in both freeze telegrams below.
    const uint8_t freezeTime[4] = {0x1E, 0x0C, 0x0F, 0x06};
    // The mask is in text order: 12 34 56 78 04 43 01 07 comes out as 78 56 34 12 43 04 01 07 in
    // the select-by-mask telegram. So the builder reverses the identification and manufacturer
    // bytes.
    const uint8_t mask[8] = {0x12, 0x34, 0x56, 0x78, 0x04, 0x43, 0x01, 0x07};
    // The checksum byte is the low byte of the sum from the C field on: for SND_NKE to 253, 40 +
    // FD = 13D gives 3D. Address 253 expects several acknowledgements and broadcast 255 expects
    // none. The last builder argument sets the FCB bit, changing C from 53 to 73. Select returns 1
    // on success, so its lambdas turn that into 0, the value compared with RET_OK.
    const std::vector<BuilderCase> cases = {
        {"SND_NKE to 1", [](TCPIoCtrl *b) { return mbus_SND_NKE(b, 1); }, "10 40 01 41 16", MBusAnswerACK},
        {"SND_NKE to 253", [](TCPIoCtrl *b) { return mbus_SND_NKE(b, 253); }, "10 40 FD 3D 16",
         MBusAnswerMultiACK},
        {"SND_NKE to 255", [](TCPIoCtrl *b) { return mbus_SND_NKE(b, 255); }, "10 40 FF 3F 16",
         MBusAnswerNone},
        {"REQ_UD2", [](TCPIoCtrl *b) { return mbus_REQ_UD2(b, 1, 0); }, "10 5B 01 5C 16", MBusAnswerData},
        {"REQ_UD2 with FCB", [](TCPIoCtrl *b) { return mbus_REQ_UD2(b, 1, 1); }, "10 7B 01 7C 16",
         MBusAnswerData},
        {"baud rate 2400", [](TCPIoCtrl *b) { return mbus_setBaudrate(b, 3, 2400, 0); },
         "68 03 03 68 53 03 BB 11 16", MBusAnswerACK},
        {"unlisted baud rate", [](TCPIoCtrl *b) { return mbus_setBaudrate(b, 3, 1234, 1); },
         "68 03 03 68 73 03 BD 33 16", MBusAnswerACK},
        {"primary address", [](TCPIoCtrl *b) { return mbus_setPrimAdr(b, 5, 0); },
         "68 06 06 68 53 FD 51 01 7A 05 21 16", MBusAnswerACK},
        {"primary address by primary addressing",
         [](TCPIoCtrl *b) { return mbus_setPrimAdrViaPrimaryAddressing(b, 7, 12, 0); },
         "68 06 06 68 53 07 51 01 7A 0C 32 16", MBusAnswerACK},
        {"reset all primary addresses", [](TCPIoCtrl *b) { return mbus_resetAllPrimAdr(b, 0); },
         "68 06 06 68 53 FF 51 01 7A 00 1E 16", MBusAnswerNone},
        {"freeze", [&](TCPIoCtrl *b) { return mbus_freeze(b, 5, freezeTime, 0); },
         "68 0E 0E 68 53 05 51 44 ED 00 1E 0C 0F 06 40 FD E1 0B 42 16", MBusAnswerACK},
        {"freeze broadcast", [&](TCPIoCtrl *b) { return mbus_freeze(b, 255, freezeTime, 0); },
         "68 0E 0E 68 53 FF 51 44 ED 00 1E 0C 0F 06 40 FD E1 0B 3C 16", MBusAnswerNone},
        {"clear control", [](TCPIoCtrl *b) { return mbus_clearControl(b, 5, 0x61, 0); },
         "68 07 07 68 53 05 51 41 FD 61 07 4F 16", MBusAnswerACK},
        {"temperature offset", [](TCPIoCtrl *b) { return mbus_setTempOffs(b, 5, -2, 0); },
         "68 08 08 68 53 05 51 41 E7 FA 00 FE C9 16", MBusAnswerACK},
        {"reset temperature offset", [](TCPIoCtrl *b) { return mbus_resetTempOffs(b, 5, 0); },
         "68 07 07 68 53 05 51 41 E7 FA 07 D2 16", MBusAnswerACK},
        {"sensor", [](TCPIoCtrl *b) { return mbus_setSensor(b, 5, 2, 0); },
         "68 0B 0B 68 53 05 51 41 FC 03 70 79 54 00 02 28 16", MBusAnswerACK},
        {"reset flag 1", [](TCPIoCtrl *b) { return mbus_resetFlag(b, 5, 1, 0); },
         "68 07 07 68 53 05 51 41 FD E6 07 D4 16", MBusAnswerACK},
        {"application reset", [](TCPIoCtrl *b) { return mbus_applicationReset(b, 5, 0x10, 0); },
         "68 04 04 68 53 05 50 10 B8 16", MBusAnswerACK},
        {"control", [](TCPIoCtrl *b) { return mbus_setControl(b, 5, 1, 0); },
         "68 09 09 68 53 05 51 0D FD 9A 00 E1 01 2F 16", MBusAnswerACK},
        {"control U", [](TCPIoCtrl *b) { return mbus_setControl_U(b, 5, 3, 0); },
         "68 09 09 68 53 05 51 02 FD C7 00 03 03 75 16", MBusAnswerACK},
        {"control I", [](TCPIoCtrl *b) { return mbus_setControl_I(b, 5, 3, 0); },
         "68 09 09 68 53 05 51 02 FD D7 00 03 03 85 16", MBusAnswerACK},
        {"DIZ configuration", [](TCPIoCtrl *b) { return mbus_setDIZConfig(b, 5, 0x00040001, 0); },
         "68 0A 0A 68 53 05 51 04 FF 49 01 00 04 00 FA 16", MBusAnswerACK},
        {"DIZ profile", [](TCPIoCtrl *b) { return mbus_setDIZProfile(b, 5, 0x45, 0); },
         "68 06 06 68 53 05 51 08 FF 45 F5 16", MBusAnswerACK},
        {"DIZ clock read", [](TCPIoCtrl *b) { return mbus_getDIZClock(b, 5, 1); },
         "68 05 05 68 73 05 51 08 6D 3E 16", MBusAnswerACK},
        {"DIZ clock given", [](TCPIoCtrl *b) { return mbus_setDIZClock(b, 5, 0x1122334455667700ULL, 0); },
         "68 0B 0B 68 53 05 51 06 6D 00 77 66 55 44 33 C5 16", MBusAnswerACK},
        {"DIZ time change",
         [](TCPIoCtrl *b) { return mbus_setDIZTimeChange(b, 5, 0x0A860200, 0x03860200, 0); },
         "68 15 15 68 53 05 51 0D 7C 06 00 6D 6F 73 AF 00 08 00 02 86 0A 00 02 86 03 5B 16", MBusAnswerACK},
        {"secondary address", [](TCPIoCtrl *b) { return mbus_setSecAdr(b, "12345678-ABC-1-7", 0); },
         "68 0D 0D 68 53 FD 51 07 79 78 56 34 12 43 04 01 07 84 16", MBusAnswerACK},
        {"primary address of a selected EMU meter",
         [](TCPIoCtrl *b) { return mbus_setPrimAdrEMU(b, "12345678-ABC-1-7", nullptr, 9, 0); },
         "68 0E 0E 68 53 FD 51 78 56 34 12 43 04 01 07 01 7A 09 88 16", MBusAnswerACK},
        {"select by text",
         [](TCPIoCtrl *b) { return mbus_select(b, "12345678-ABC-1-7", nullptr, 0) == 1 ? 0 : -1; },
         "68 0B 0B 68 53 FD 52 78 56 34 12 43 04 01 07 05 16", MBusAnswerMultiACK},
        {"select by mask", [&](TCPIoCtrl *b) { return mbus_select(b, nullptr, mask, 1) == 1 ? 0 : -1; },
         "68 0B 0B 68 73 FD 52 78 56 34 12 43 04 01 07 25 16", MBusAnswerMultiACK},
    };
    for (const BuilderCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a stored frame count bit of 0, since the next test shows that
        // SND_NKE and select change it.
        setFcb(0);
        // ASSERT stops the loop at the first builder that fails, so later cases are not checked
        // against a telegram that was never built.
        ASSERT_EQ(c.build(block.get()), RET_OK);
        EXPECT_EQ(tx(), c.bytes);
        EXPECT_EQ(block->telegram.answerType, c.answerType);
    }
}

TEST_F(EncodeTest, NackAndSelectionResetTheStoredFrameCountBit)
{
    // SND_NKE leaves the stored bit at 1 and REQ_UD2 with FCB 0 keeps it at 0; a selection also
    // leaves it at 1.
    setFcb(0);
    mbus_SND_NKE(block.get(), 5);
    EXPECT_EQ(getFcb(), 1);
    setFcb(0);
    mbus_REQ_UD2(block.get(), 5, 0);
    EXPECT_EQ(getFcb(), 0);
    mbus_select(block.get(), "12345678-ABC-1-7", nullptr, 0);
    EXPECT_EQ(getFcb(), 1);
}

/* A telegram that cannot be built leaves nothing to send, never the previous request. */
TEST_F(EncodeTest, FailedBuildLeavesNoTelegramToSend)
{
    const std::vector<std::pair<const char *, std::function<int(TCPIoCtrl *)>>> cases = {
        {"select without address",
         [](TCPIoCtrl *b) { return mbus_select(b, nullptr, nullptr, 0) == 1 ? 0 : -1; }},
        {"select with a bad text",
         [](TCPIoCtrl *b) { return mbus_select(b, "1234567X-ABC-1-7", nullptr, 0) == 1 ? 0 : -1; }},
        {"secondary address with a bad text",
         [](TCPIoCtrl *b) { return mbus_setSecAdr(b, "12345678-ABC-1", 0); }},
        {"EMU primary address without address",
         [](TCPIoCtrl *b) { return mbus_setPrimAdrEMU(b, nullptr, nullptr, 3, 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        // A valid REQ_UD2 is placed first, so the checks below prove that the failing builder
        // cleared tx rather than leaving this request behind.
        mbus_REQ_UD2(block.get(), 5, 0);
        EXPECT_NE(c.second(block.get()), RET_OK);
        EXPECT_EQ(block->telegram.len_tx, 0);
        EXPECT_EQ(block->telegram.tx[0], 0);
        EXPECT_EQ(block->telegram.answerType, MBusAnswerNone);
    }
}

// A frame already placed in tx, the FCB flag passed to mbus_SND_UD, the expected return, and the
// hex expected in tx afterwards.
struct SndUdCase
{
    const char *name;
    const char *placed;
    int fcb;
    int result;
    const char *bytes;
};

/* The FILE job's telegram: only a whole long frame is completed. */
TEST_F(EncodeTest, SndUdCompletesOnlyAWholeLongFrame)
{
    // For the long frame, SND_UD puts address 07 in A and FCB 1 turns C 53 into 73. The checksum
    // is then 73+07+51+01+7A+05 = 14B, written as 4B. Every rejected frame leaves tx empty.
    const SndUdCase cases[] = {
        {"long frame", "68 06 06 68 53 00 51 01 7A 05 00 16", 1, RET_OK,
         "68 06 06 68 73 07 51 01 7A 05 4B 16"},
        {"without FCB", "68 03 03 68 53 00 BB 00 16", 0, RET_OK, "68 03 03 68 53 07 BB 15 16"},
        {"L fields differ", "68 06 07 68 53 00 51 01 7A 05 00 16", 0, RET_ERROR_INV_TELEGRAM, ""},
        {"shorter than L says", "68 06 06 68 53 00 51 01 7A 00 16", 0, RET_ERROR_INV_TELEGRAM, ""},
        {"short frame", "10 5B 01 5C 16", 0, RET_ERROR_INV_TELEGRAM, ""},
        {"nothing", "", 0, RET_ERROR_INV_TELEGRAM, ""},
    };
    for (const SndUdCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes placed = parseHex(c.placed);
        // The whole buffer is zeroed so bytes past the placed frame cannot come from an earlier
        // case.
        memset(block->telegram.tx, 0, sizeof block->telegram.tx);
        // The copy runs only when there are bytes, since the "nothing" case places none.
        if (!placed.empty())
            memcpy(block->telegram.tx, placed.data(), placed.size());
        // len_tx is what SND_UD compares with the two L fields and the stop byte position.
        block->telegram.len_tx = static_cast<int32_t>(placed.size());
        EXPECT_EQ(mbus_SND_UD(block.get(), 7, 0, c.fcb), c.result);
        EXPECT_EQ(tx(), c.bytes);
    }
}

TEST_F(EncodeTest, ChecksumStartsAtTheControlField)
{
    // The start byte is left out of the sum: 40 + 01 = 41. For the long frame, only 53 + 03 + BB =
    // 111 counts, giving 11. A buffer that starts with neither 10 nor 68 sums to 0, as does a long
    // header with no room for a checksum.
    EXPECT_EQ(mbus_checksum(parseHex("10 40 01 00 16").data(), 5), 0x41);
    EXPECT_EQ(mbus_checksum(parseHex("68 03 03 68 53 03 BB 00 16").data(), 9), 0x11);
    EXPECT_EQ(mbus_checksum(parseHex("E5 01 02 03 04").data(), 5), 0);
    EXPECT_EQ(mbus_checksum(parseHex("68 03 03 68 53").data(), 5), 0) << "too short for a checksum";
}

TEST_F(EncodeTest, AcknowledgementCheck)
{
    // A single E5 gives 1 and an empty answer gives 0. Two acknowledgements or any other byte give
    // -1.
    const std::pair<const char *, int> cases[] = {{"E5", 1}, {"", 0}, {"E5 E5", -1}, {"E4", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        block->telegram.len_rx = 0;
        receive(parseHex(c.first));
        EXPECT_EQ(mbus_checkACK(block.get()), c.second);
    }
}

// An edit applied to a copy of the real frame, the address passed to the check, and the expected
// result.
struct AnswerCase
{
    const char *name;
    std::function<void(Bytes *)> change;
    int expectedAddress;
    int valid;
};

/* Real answers pass; each kind of fault is found. */
TEST_F(EncodeTest, ReqUd2AnswerCheck)
{
    const Bytes kamstrup = frameFile("kamstrup_multical_601.hex");
    // A long frame is L plus six bytes: the four header bytes, the checksum and the stop byte.
    ASSERT_EQ(kamstrup.size(), kamstrup[1] + 6u);
    ASSERT_EQ(kamstrup[5], 0x11);
    // The checksum is recomputed after an edit so that only the edited field can make the check
    // fail.
    const auto fixChecksum = [](Bytes *f) {
        (*f)[f->size() - 2] = mbus_checksum(f->data(), static_cast<int>(f->size()));
    };
    // Address 253 accepts the frame from any sender. C 08 passes with the 10 and 20 bits set,
    // alone or together, but 09 and 48 fail. Truncation, a wrong stop byte, a wrong CI or a lone
    // E5 also fail.
    const std::vector<AnswerCase> cases = {
        {"as received", [](Bytes *) {}, 0x11, 1},
        {"any address expected", [](Bytes *) {}, 253, 1},
        {"another address", [](Bytes *) {}, 5, 0},
        {"C field 18 (ACD)", [&](Bytes *f) { (*f)[4] = 0x18, fixChecksum(f); }, 0x11, 1},
        {"C field 28 (DFC)", [&](Bytes *f) { (*f)[4] = 0x28, fixChecksum(f); }, 0x11, 1},
        {"C field 38 (ACD and DFC)", [&](Bytes *f) { (*f)[4] = 0x38, fixChecksum(f); }, 0x11, 1},
        {"C field 38 from another address", [&](Bytes *f) { (*f)[4] = 0x38, fixChecksum(f); }, 5, 0},
        {"C field 09", [&](Bytes *f) { (*f)[4] = 0x09, fixChecksum(f); }, 0x11, 0},
        {"C field 48", [&](Bytes *f) { (*f)[4] = 0x48, fixChecksum(f); }, 0x11, 0},
        {"CI 78", [&](Bytes *f) { (*f)[6] = 0x78, fixChecksum(f); }, 0x11, 0},
        {"checksum", [](Bytes *f) { (*f)[f->size() - 2] ^= 1; }, 0x11, 0},
        {"end byte", [](Bytes *f) { f->back() = 0x17; }, 0x11, 0},
        {"one byte short", [](Bytes *f) { f->pop_back(); }, 0x11, 0},
        {"nothing", [](Bytes *f) { f->clear(); }, 0x11, 0},
        {"a lone acknowledgement", [](Bytes *f) { *f = {0xE5}; }, 0x11, 0},
    };
    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits its own copy so that changes do not accumulate across cases.
        Bytes frame = kamstrup;
        c.change(&frame);
        block->telegram.len_rx = 0;
        receive(frame);
        EXPECT_EQ(mbus_checkTelegramm_UD2(block.get(), c.expectedAddress), c.valid);
    }
}

TEST_F(EncodeTest, AddressesOfAnAnswer)
{
    const std::pair<const char *, const char *> cases[] = {
        {"kamstrup_multical_601.hex", "06855817-KAM-8-4"},
        {"sontex_supercal_531_telegram1.hex", "08420624-SON-13-4"},
        {"engelmann_sensostar2c.hex", "10380010-EFE-1-4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        const Bytes frame = frameFile(c.first);
        receive(frame);
        char secondary[32];
        char primary[8];
        // Fills the secondary address as text and the primary address as decimal text, the value
        // that byte 5 of the frame holds.
        mbus_getIdFromTelegram(block.get(), secondary, sizeof secondary, primary, sizeof primary);
        EXPECT_STREQ(secondary, c.second);
        EXPECT_EQ(std::to_string(frame[5]), primary);
        EXPECT_EQ(mbus_getPrimaryAddressFromTelegram(frame.data()), frame[5]);
        // Of these three frames, only the one whose manufacturer is SON makes the check true.
        EXPECT_EQ(checkForSonOrEndDevice(secondary), std::string(c.second).find("SON") != std::string::npos);
    }
}

TEST_F(EncodeTest, SecondaryAddressText)
{
    uint8_t bytes[8];
    // The identification digits are stored as BCD in reverse byte order, 12345678 becoming 78 56
    // 34 12. The letters pack five bits each, A=1: (1<<10)|(2<<5)|3 = 0x443, stored as 43 04.
    // Version and medium follow as single bytes.
    ASSERT_EQ(secondaryAddressToBinary("12345678-ABC-1-7", bytes), RET_OK);
    EXPECT_EQ(hex(bytes, 8), "78 56 34 12 43 04 01 07");
    // '@' packs as 0, so @@@ gives manufacturer bytes 00 00. The version and medium texts of 255
    // give FF.
    ASSERT_EQ(secondaryAddressToBinary("00000001-@@@-255-255", bytes), RET_OK);
    EXPECT_EQ(hex(bytes, 8), "01 00 00 00 00 00 FF FF");
    char letters[4];
    mbus_getManufacturer(0x0443, letters);
    EXPECT_STREQ(letters, "ABC");
    const char *bad[] = {
        "1234567-ABC-1-7", "12345678ABC-1-7",   "1234567a-ABC-1-7", "12345678-AbC-1-7", "12345678-ABC-256-7",
        "12345678-ABC-1-", "12345678-ABC-1-7x", "12345678-ABC--7",  "12345678-ABC-1",   "",
        "12345678-A1C-1-7"};
    // Every malformed text, whether of wrong length, lower case, out of range or missing a part,
    // is rejected. The 0xAA pattern shows that nothing was written.
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        memset(bytes, 0xAA, sizeof bytes);
        EXPECT_EQ(secondaryAddressToBinary(text, bytes), RET_ERROR_INV_SECADDR);
        EXPECT_EQ(bytes[0], 0xAA) << "nothing written";
    }
}

TEST_F(EncodeTest, SearchMasks)
{
    // Digits fill the mask nibble by nibble and unfilled nibbles stay F. A non-digit ends the
    // mask, as "12a4" shows, and digits beyond the eighth are ignored.
    const std::pair<const char *, const char *> masks[] = {
        {"1234", "12 34 FF FF FF FF FF FF"},      {"12345", "12 34 5F FF FF FF FF FF"},
        {"12a4", "12 FF FF FF FF FF FF FF"},      {"", "FF FF FF FF FF FF FF FF"},
        {"123456789", "12 34 56 78 FF FF FF FF"},
    };
    for (const auto &c : masks) {
        SCOPED_TRACE(c.first);
        uint8_t mask[8];
        mbus_getAddressMaskFromString(mask, c.first);
        EXPECT_EQ(hex(mask, 8), c.second);
    }
    const Bytes address = parseHex("78 56 34 12 43 04 01 07");
    // An F nibble matches any value, so 1F matches the leading 1 and 2F does not. The mask
    // compares the manufacturer as 04 43 against the stored 43 04, and 01 08 fails on the medium
    // 07.
    const std::pair<const char *, int> matches[] = {
        {"12 34 FF FF FF FF FF FF", 1}, {"1F FF FF FF FF FF FF FF", 1}, {"12 35 FF FF FF FF FF FF", 0},
        {"12 34 56 78 04 43 01 07", 1}, {"12 34 56 78 04 44 FF FF", 0}, {"FF FF FF FF FF FF 01 08", 0},
        {"FF FF FF FF 04 43 FF 07", 1}, {"2F FF FF FF FF FF FF FF", 0},
    };
    for (const auto &c : matches) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(mbus_IdMatches(address.data(), parseHex(c.first).data()), c.second);
    }
}

/* The device clock as date and time type I: the next whole second, in UTC without summer time. */
TEST_F(EncodeTest, DizClockFromTheDeviceClock)
{
    const time_t before = time(nullptr);
    ASSERT_EQ(mbus_setDIZClock(block.get(), 5, 0xC0, 0), RET_OK);
    const time_t after = time(nullptr);
    // Byte 9 is the first data byte after 68 L L 68, C, A, CI and the two header bytes of the
    // clock telegram.
    const uint8_t *d = block->telegram.tx + 9;
    struct tm sent
    {
    };
    // Type F/I layout: the year's low three bits sit at the top of the day byte and its high four
    // bits at the top of the month byte. The year counts from 2000, hence 100 in tm_year.
    sent.tm_sec = d[0] & 0x3F;
    sent.tm_min = d[1] & 0x3F;
    sent.tm_hour = d[2] & 0x1F;
    sent.tm_mday = d[3] & 0x1F;
    sent.tm_mon = (d[4] & 0x0F) - 1;
    sent.tm_year = 100 + ((d[3] >> 5) | ((d[4] >> 4) << 3));
    // The fields are read back as UTC, so the sent time is compared with time() without any zone
    // offset.
    const time_t at = timegm(&sent);
    EXPECT_GE(at, before + 1);
    EXPECT_LE(at, after + 1) << "time() may lag the real-time clock by a tick";
    // Bit 40 of the seconds byte is the summer-time flag and bit 80 is the leap-year flag.
    EXPECT_EQ(d[0] & 0x40, 0) << "no summer time in UTC";
    const int year = sent.tm_year + 1900;
    EXPECT_EQ((d[0] & 0x80) != 0, (year % 4 == 0 && year % 100 != 0) || year % 400 == 0);
    EXPECT_EQ(d[5], 0);
    // The telegram is 0B + 6 = 17 bytes, so its checksum sits at index 15.
    EXPECT_EQ(block->telegram.tx[15], mbus_checksum(block->telegram.tx, 17));
}

} // namespace
