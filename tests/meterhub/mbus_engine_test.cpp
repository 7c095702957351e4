/*
 * The M-Bus engine's jobs in this process against the meter simulator of tools/ on a
 * pseudo-terminal (bus_0 = <root>/dev/ttymxc5): what a job sends, what it leaves in the address
 * lists and tables, and its result code, for the cases that the end-to-end tests cannot show
 * through the client protocol (jobs that must not send, addresses settled from the list alone,
 * reading modes, answers that must not be used, the clean-up of a search).
 */

#include "mbus_client_thread.h"
#include "mbus_config.h"
#include "mbus_config_p.h"
#include "mbus_control.h"
#include "mbus_primary_address.h"
#include "mbus_sim_peer.h"
#include "transceiver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using mhtest::MeterSimulator;

const char *const kTecson = "meter primary=5 secondary=12345100-TEC-16-1 telegrams=tecson.hex";

class EngineTest : public testing::Test
{
protected:
    void SetUp() override
    {
        resetSettings();
        mbusServerSearchReqUD2Tries = 1;
        mbusServerSearchSelectTries = 1;
        root.mkdirs("/dev");
        clearTCPIoCtrl(block.get());
        block->threadName = "clientCommunicationThread";
        block->clientIndex = 1;
        block->targetBus = BusTypeMBus;
        block->baudrate = 9600;
    }
    void TearDown() override
    {
        eraseMBusDatapointInfo(block.get(), MBUS_LIST_PERMANENT);
        eraseMBusDatapointInfo(block.get(), MBUS_LIST_SEARCH);
        if (m_lineOpen)
            closeMbusCommunication();
        tty_setBusPath(":0");
        resetSettings();
    }

    void startLine(const std::vector<std::string> &items)
    {
        sim.reset(new MeterSimulator(root.file("/dev/ttymxc5"), false, items));
        ASSERT_TRUE(sim->ready());
        tty_setBusPath("/dev/ttymxc5");
        ASSERT_EQ(initMbusCommunication(), 0);
        m_lineOpen = true;
    }

    /* The job record as the service core fills it (id 0: no progress lines); the command's address
     * mode follows the secondary address. */
    void fillJob(const char *word, int primAdr, const char *secAdr, int param)
    {
        MbusParameter &job = block->mbusParameter;
        memset(&job, 0, sizeof job);
        job.fd = -1;
        snprintf(job.BUS, sizeof job.BUS, "%s", tty_getBusPath());
        job.baudrate = 9600;
        job.primAdr = static_cast<uint8_t>(primAdr);
        snprintf(job.secAdr, sizeof job.secAdr, "%s", secAdr);
        snprintf(job.command, sizeof job.command, "%s", word);
        job.param = param;
        block->primAdr = primAdr;
        snprintf(block->secAdr, sizeof block->secAdr, "%s", secAdr);
        block->addressMode = secAdr[0] ? BusAddressModeSecondary : BusAddressModePrimary;
    }

    int run(const char *word, int primAdr, const char *secAdr = "", int param = 0)
    {
        fillJob(word, primAdr, secAdr, param);
        getMbusParameter(block.get());
        return block->mbusParameter.error;
    }

    /* Runs one operation of the engine as a job would: the telegram record set up, the bus held. */
    template <typename Operation>
    int operate(int primAdr, const char *secAdr, Operation operation)
    {
        fillJob("TEST_OPERATION", primAdr, secAdr, 0);
        MbusTelegram &telegram = block->telegram;
        memset(&telegram, 0, sizeof telegram);
        snprintf(telegram.bus, sizeof telegram.bus, "%s", block->mbusParameter.BUS);
        telegram.baudrate = 9600;
        mbus_waitSemaphore(block.get());
        const int result = operation(block.get());
        mbus_postSemaphore(block.get());
        return result;
    }

    /* The requests the meters got, in order. */
    std::vector<std::string> requests()
    {
        sim->lines(0, 200);
        return sim->linesStarting("request pty ");
    }

    /* The telegram numbers of the meter's datapoints in a list, one per datapoint. */
    std::vector<int> telegramNumbers(int list, const char *secAdr)
    {
        MbusDatapointInfo *table = nullptr;
        std::vector<int> numbers;
        if (getDatapointInfoBySecAddr(block.get(), list, secAdr, &table) == RET_OK) {
            for (int i = 0; i < table->count; ++i)
                numbers.push_back(table->tele[i]);
        }
        return numbers;
    }

    mhtest::TempRoot root;
    std::unique_ptr<MeterSimulator> sim;
    std::unique_ptr<TCPIoCtrl> block{new TCPIoCtrl()};

private:
    bool m_lineOpen = false;
};

/* Jobs that have nothing to send, or whose argument cannot make a telegram, leave the line alone. */
TEST_F(EngineTest, JobsThatSendNothing)
{
    startLine({kTecson});
    struct Case
    {
        const char *word;
        int primAdr;
        int byteCount;
        BusTelegramType telegramType;
        int error;
    };
    const Case cases[] = {
        {"FUNCTION_TEST", 5, 0, BusTelegramTypeNone, RET_OK},
        {"NO_SUCH_JOB", 5, 0, BusTelegramTypeNone, RET_OK},
        {"FREEZE_DATA", MBUS_PRIMARY_ADDRESS_BROADCAST, 3, BusTelegramTypeNone, RET_ERROR_INV_ARG},
        {"FILE:/var/tmp/missing.hex", 5, 0, BusTelegramTypeNone, RET_ERROR_FILE_NOT_FOUND},
        {"TELEGRAM", 5, 0, BusTelegramTypeMBusShort, RET_ERROR_INV_TELEGRAM},
        {"TELEGRAM", 5, 1, BusTelegramTypeMBusControl, RET_ERROR_INV_TELEGRAM},
        {"TELEGRAM", 5, 255, BusTelegramTypeMBusLong, RET_ERROR_INV_TELEGRAM},
        {"TELEGRAM", 5, 2, BusTelegramTypeModbus, RET_ERROR_INV_ARG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        block->byteCount = c.byteCount;
        for (int i = 0; i < c.byteCount; ++i)
            block->byteList[i] = 0x51;
        block->telegramType = c.telegramType;
        EXPECT_EQ(run(c.word, c.primAdr), c.error);
    }
    EXPECT_TRUE(requests().empty());
}

TEST_F(EngineTest, FileJobCompletesAndSendsTheStoredTelegram)
{
    startLine({kTecson});
    root.write("/var/tmp/reset.hex", "68 03 03 68 53 00 50 00 16\n");
    EXPECT_EQ(run("FILE:/var/tmp/reset.hex", 5), RET_OK);
    EXPECT_EQ(requests(), (std::vector<std::string>{"request pty 10 40 05 45 16",
                                                    "request pty 68 03 03 68 73 05 50 C8 16"}));
}

/* The jobs that no client command asks for, one after the other on one meter. */
TEST_F(EngineTest, JobsOfTheEngineAlone)
{
    startLine({kTecson});
    struct Case
    {
        const char *word;
        int primAdr;
        const char *secAdr;
        int error;
        const char *printed; /* the simulator's line of a change, or "" */
    };
    const Case cases[] = {
        {"CHECK_SEC_ADDRESS", 0, "12345100-TEC-16-1", RET_OK, ""},
        {"CHECK_SEC_ADDRESS", 0, "99999999-TEC-16-1", RET_ERROR_NO_ANSWER, ""},
        {"HALLO_EXT", 5, "", RET_OK, ""},
        {"HALLO_EXT", 9, "", RET_ERROR_NO_ANSWER, ""},
        {"TEST_BAUDRATE", 0, "12345100-TEC-16-1", RET_OK, ""},
        {"GET_RAW_DATA", 5, "", RET_OK, ""},
        {"GET_STRUCT_DATA", 5, "", RET_OK, ""},
        {"SND_UD_APPL_RESET", 5, "", RET_OK, "meter 1 snd_ud 50 00"},
        {"SETSECADR_12345101-TEC-16-1", 0, "12345100-TEC-16-1", RET_OK,
         "meter 1 secondary 01 51 34 12 A3 50 10 01"},
        {"RESET_PRIMARY_ADDRESS", 0, "12345101-TEC-16-1", RET_OK, "meter 1 primary 250"},
        {"SET_PRIMARY_ADDRESS", 0, "12345101-TEC-16-1", RET_ERROR_DUP_PRIMADDR, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        sim->clearLines();
        EXPECT_EQ(run(c.word, c.primAdr, c.secAdr), c.error);
        if (c.printed[0] != '\0') {
            EXPECT_TRUE(sim->printed(c.printed));
        }
    }
    EXPECT_EQ(getDatapointCountBySecondaryAddress(block.get(), MBUS_LIST_PERMANENT, "12345100-TEC-16-1"),
              RET_ERROR_INV_PRIMADDR)
        << "the raw reads store nothing";
}

/* The address of a job is settled from the permanent list alone when it can be. */
TEST_F(EngineTest, AddressesSettledWithoutTheBus)
{
    startLine({kTecson});
    setManualPrimaryAddressToList(block.get(), MBUS_LIST_PERMANENT, "11111111-ABC-1-7", 7, 0);
    EXPECT_EQ(operate(7, "", [](TCPIoCtrl *b) { return checkAndUpdatePrimaryAddress(b, true); }), RET_OK);
    EXPECT_EQ(block->addressModePrimary, 1);
    EXPECT_EQ(block->primAdrKnown, 1);

    EXPECT_EQ(operate(MBUS_PRIMARY_ADDRESS_SELECTED, "22222222-ABC-1-7",
                      [](TCPIoCtrl *b) { return checkAndUpdatePrimaryAddress(b, false); }),
              RET_OK);
    EXPECT_EQ(block->addressModePrimary, 0);
    EXPECT_EQ(getPrimaryAdrFromList(block.get(), MBUS_LIST_PERMANENT, "22222222-ABC-1-7"),
              MBUS_PRIMARY_ADDRESS_SELECTED);

    int address = 0;
    EXPECT_EQ(operate(0, "",
                      [&](TCPIoCtrl *b) {
                          snprintf(b->mbusParameter.secAdr, sizeof b->mbusParameter.secAdr, "1234567");
                          return getPrimaryAddress(b, &address);
                      }),
              RET_ERROR);
    address = 12;
    EXPECT_EQ(operate(0, "",
                      [&](TCPIoCtrl *b) {
                          snprintf(b->mbusParameter.secAdr, sizeof b->mbusParameter.secAdr, "1234567");
                          return getPrimaryAddress(b, &address);
                      }),
              RET_OK);
    EXPECT_EQ(address, 12);

    for (int primAdr = 10; primAdr <= 250; ++primAdr) {
        char secAdr[32];
        snprintf(secAdr, sizeof secAdr, "%08d-ABC-1-7", 50000000 + primAdr);
        setManualPrimaryAddressToList(block.get(), MBUS_LIST_PERMANENT, secAdr, static_cast<uint8_t>(primAdr),
                                      0);
    }
    EXPECT_EQ(operate(5, "12345100-TEC-16-1", [](TCPIoCtrl *b) { return autoSetNewPrimaryAddress(b); }),
              RET_ERROR)
        << "no address is free";
    EXPECT_TRUE(requests().empty());
}

/* GET_DATA's modes on a meter that answers with three telegrams. */
TEST_F(EngineTest, ReadingModes)
{
    startLine({"meter primary=5 secondary=12345100-TEC-16-1 "
               "telegrams=sontex_supercal_531_telegram1.hex,sontex_supercal_531_telegram1.hex,tecson.hex"});
    const char *meter = "12345100-TEC-16-1";
    struct Case
    {
        int param;
        int lastTelegram;
        const char *firstRequest;
    };
    const Case cases[] = {
        {-8, 3, "request pty 10 7B 05 80 16"}, /* the meter's first telegram without SND_NKE */
        {0, 3, "request pty 10 40 05 45 16"},
        {2, 2, "request pty 10 40 05 45 16"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.param);
        eraseMBusDatapointInfo(block.get(), MBUS_LIST_PERMANENT);
        sim->clearLines();
        EXPECT_EQ(run("GET_DATA", 5, "", c.param), RET_OK);
        const std::vector<int> numbers = telegramNumbers(MBUS_LIST_PERMANENT, meter);
        ASSERT_FALSE(numbers.empty());
        EXPECT_EQ(numbers.front(), 1);
        EXPECT_EQ(numbers.back(), c.lastTelegram);
        EXPECT_EQ(requests().front(), c.firstRequest);
    }

    /* Silent at the first REQ_UD2 after an acknowledged SND_NKE: tried once more from SND_NKE on. */
    sim->command("fault silence meter=1 times=1 on=data");
    sim->clearLines();
    EXPECT_EQ(run("GET_DATA", 5, "", 1), RET_OK);
    EXPECT_EQ(requests(),
              (std::vector<std::string>{"request pty 10 40 05 45 16", "request pty 10 7B 05 80 16",
                                        "request pty 10 40 05 45 16", "request pty 10 7B 05 80 16"}));
    sim->command("fault silence meter=1 on=data");
    EXPECT_EQ(run("GET_DATA", 5, "", 1), RET_ERROR_NO_ANSWER);
}

/* Between the telegrams of a reading the line gets 33 bit times and 50 ms to itself: the next
 * REQ_UD2 goes out no earlier (the simulator stamps each request on its own clock). */
TEST_F(EngineTest, TelegramsOfAReadingArePausedForTheLine)
{
    startLine({"--times", "line pacing=off",
               "meter primary=5 secondary=12345100-TEC-16-1 "
               "telegrams=sontex_supercal_531_telegram1.hex,tecson.hex"});
    EXPECT_EQ(run("GET_DATA", 5, "", 0), RET_OK);
    std::vector<long long> sent;
    for (const std::string &line : requests()) {
        if (line.rfind("request pty 10 7B 05", 0) == 0 || line.rfind("request pty 10 5B 05", 0) == 0)
            sent.push_back(std::stoll(line.substr(line.find(" at=") + 4)));
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_GE(sent[1] - sent[0], 33000000LL / 9600 + 50000);
}

/* A garbled answer to a SELECT means that at least one meter answered: a job whose last telegram
 * is a SELECT succeeds on it, one whose last telegram expects a single acknowledgement has a
 * collision. */
TEST_F(EngineTest, GarbledAnswerToASelectionCountsAsAnswered)
{
    startLine({"meter primary=7 secondary=11111111-ABC-1-7", "meter primary=8 secondary=11111111-ABC-1-7"});
    EXPECT_EQ(run("CHECK_SEC_ADDRESS", 0, "11111111-ABC-1-7"), RET_OK);
    EXPECT_EQ(run("SND_UD_APPL_RESET", 0, "11111111-ABC-1-7"), RET_ERROR_COLLISION);
}

/* Answers that cannot be used end the reading with their own result. */
TEST_F(EngineTest, ReadingFailures)
{
    startLine({"meter primary=5 secondary=12345678-PAD-1-7 telegrams=error/premature_end_of_data1.hex",
               "meter primary=6 secondary=11111111-SON-1-4 telegrams=elv_temp_humid.hex"});
    EXPECT_EQ(run("GET_DATA", 5), RET_ERROR_INV_TELEGRAM) << "the decoder found the telegram malformed";

    EXPECT_EQ(run("GET_DATA", 6), RET_OK);
    EXPECT_EQ(telegramNumbers(MBUS_LIST_PERMANENT, "11111111-SON-1-4").back(), 2)
        << "a SON meter announcing more telegrams is asked twice";

    /* A meter that cannot enter the full list has nowhere to keep its datapoints. */
    eraseMBusDatapointInfo(block.get(), MBUS_LIST_PERMANENT);
    initMbusAddressList(block.get(), MBUS_LIST_PERMANENT);
    for (int i = 0; i < MBUS_ADDRESS_LIST_SIZE; ++i) {
        char secAdr[32];
        snprintf(secAdr, sizeof secAdr, "%08d-ABC-1-7", 60000000 + i);
        setManualPrimaryAddressToList(block.get(), MBUS_LIST_PERMANENT, secAdr,
                                      static_cast<uint8_t>(100 + i % 100), 0);
    }
    EXPECT_EQ(run("GET_DATA", 6), RET_ERROR_INV_PRIMADDR);
}

/* Learning a meter's secondary address uses only a valid answer of that meter. */
TEST_F(EngineTest, SecondaryAddressLearnedOnlyFromAValidAnswer)
{
    startLine({kTecson, "meter primary=7 secondary=11111111-ABC-1-7",
               "meter primary=7 secondary=22222222-ABC-1-7"});
    const auto learn = [](TCPIoCtrl *b) { return updateSecondaryAddressFromMBus(b); };
    EXPECT_EQ(operate(7, "", learn), RET_ERROR_COLLISION) << "two meters answer SND_NKE";
    sim->command("fault checksum meter=1 on=data");
    EXPECT_EQ(operate(5, "", learn), RET_ERROR_INV_TELEGRAM);
    EXPECT_EQ(getAddressesCountFromList(block.get(), MBUS_LIST_PERMANENT), 0);
    sim->command("clear");
    EXPECT_EQ(operate(5, "", learn), RET_OK);
    EXPECT_EQ(getPrimaryAdrFromList(block.get(), MBUS_LIST_PERMANENT, "12345100-TEC-16-1"), 5);
}

/* A meter found at an address the permanent list gives another meter is re-addressed after the
 * search and read anew: its datapoints are those of the new read, numbered from 1. */
TEST_F(EngineTest, SearchCleanUpReadsTheMeterAnew)
{
    startLine({kTecson, "meter primary=6 secondary=12345200-TEC-16-1 telegrams=tecson.hex"});
    setManualPrimaryAddressToList(block.get(), MBUS_LIST_PERMANENT, "99999999-XYZ-1-7", 5, 0);
    fillJob("SLAVE_SEARCH", 0, "", 0);
    block->addressMode = BusAddressModePrimary;
    block->searchFrom = 5;
    block->searchTo = 6;
    getMbusParameter(block.get());
    EXPECT_EQ(block->mbusParameter.error, RET_OK);
    EXPECT_TRUE(sim->printed("meter 1 primary 10"));
    uint8_t primAdr = 0;
    char secAdr[MBUS_SEC_ADDR_CELL_SIZE] = "";
    int32_t notUnique = 1;
    ASSERT_EQ(getAddressesFromListByIndex(block.get(), MBUS_LIST_SEARCH, 0, &primAdr, secAdr, &notUnique), 0);
    EXPECT_STREQ(secAdr, "12345100-TEC-16-1");
    EXPECT_EQ(primAdr, 10);
    EXPECT_EQ(notUnique, 0);
    EXPECT_EQ(telegramNumbers(MBUS_LIST_SEARCH, "12345100-TEC-16-1"), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(telegramNumbers(MBUS_LIST_SEARCH, "12345200-TEC-16-1"), (std::vector<int>{1, 1, 1}));
}

} // namespace
