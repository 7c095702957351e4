/*
 * Exercises the tracking allocator. myAlloc and myFree record each block in a fixed table of
 * entries and keep separate name tables for threads, modules and functions. copyMemTracker copies
 * that state out so the tests can check it. Each test starts from reset settings and an empty
 * tracker. Tests that read trace lines raise mbusServerLogLevel to DYNMEM and capture stdout
 * around the calls. The listing tests hand listMemUsage a client control block whose socket is one
 * end of a socket pair, then read its answer lines from the other end.
 */
#include "mbus_alloc.h"
#include "mbus_alloc_p.h"
#include "mbus_client_communication.h"
#include "mbus_config_p.h"
#include "mbus_log.h"
#include "mh_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class AllocTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Both resets run before every test, so block numbers start at 1 and entry 0 is the first
        // free entry, which the expected indexes and trace texts depend on.
        resetSettings();
        resetMemTracker();
    }
    // Resetting settings again keeps a raised log level or log domain flag from leaking into the
    // next test.
    void TearDown() override { resetSettings(); }

    // Builds the copy in a heap object and returns it by value, so a check can read one field in a
    // single expression.
    static MemTracker snapshot()
    {
        std::unique_ptr<MemTracker> copy(new MemTracker());
        copyMemTracker(copy.get());
        return *copy;
    }

    // Each name table row is a fixed-size char array; the row is turned into a std::string up to
    // its terminator.
    static std::string nameOf(const char (*names)[MEM_NAME_SIZE], int index) { return names[index]; }
};

TEST_F(AllocTest, TableRecordsBlocksAndReusesReleasedEntries)
{
    void *a = myAlloc(10, "modA", 11, "thrA", "funA");
    void *b = myAlloc(20, "modB", 12, "thrA", "funB");
    std::unique_ptr<MemTracker> tracker(new MemTracker());
    copyMemTracker(tracker.get());
    EXPECT_EQ(tracker->blocksInUse, 2u);
    const MemTableEntry &first = tracker->entries[0];
    EXPECT_TRUE(first.inUse);
    EXPECT_EQ(first.address, a);
    EXPECT_EQ(first.size, 10u);
    // Block numbers follow allocation order here: a is 1 and b is 2.
    EXPECT_EQ(first.blockNumber, 1u);
    EXPECT_EQ(first.line, 11);
    EXPECT_EQ(nameOf(tracker->threadNames, first.threadIndex), "thrA");
    EXPECT_EQ(nameOf(tracker->moduleNames, first.moduleIndex), "modA");
    EXPECT_EQ(nameOf(tracker->functionNames, first.functionIndex), "funA");
    const MemTableEntry &second = tracker->entries[1];
    EXPECT_EQ(second.blockNumber, 2u);
    EXPECT_EQ(second.threadIndex, first.threadIndex) << "a known name keeps its index";
    EXPECT_EQ(nameOf(tracker->moduleNames, second.moduleIndex), "modB");
    EXPECT_EQ(tracker->threadCount, 1);

    // After a release the entry keeps its address and block number but is marked not in use, and
    // blocksInUse drops by one.
    myFree(a, "modA", 20, "thrA", "funA");
    copyMemTracker(tracker.get());
    EXPECT_EQ(tracker->blocksInUse, 1u);
    EXPECT_FALSE(tracker->entries[0].inUse);
    EXPECT_EQ(tracker->entries[0].address, a) << "a released entry keeps its address";

    void *c = myAlloc(30, "modC", 13, "thrC", "funC");
    copyMemTracker(tracker.get());
    EXPECT_EQ(tracker->entries[0].address, c) << "the first free entry is taken";
    // The expected 2 equals the count of blocks in use after this allocation (b and c), not the
    // three allocations made so far.
    EXPECT_EQ(tracker->entries[0].blockNumber, 2u);
    myFree(b, "modB", 21, "thrA", "funB");
    myFree(c, "modC", 22, "thrC", "funC");
    copyMemTracker(tracker.get());
    EXPECT_EQ(tracker->blocksInUse, 0u);
}

TEST_F(AllocTest, TraceLines)
{
    // Trace lines are printed only at DYNMEM, so the level is raised before stdout is captured.
    mbusServerLogLevel.store(DYNMEM);
    CaptureStdout();
    void *block = myAlloc(16, "modT", 42, "thrT", "funT");
    void *again = myAlloc(8, "modT", 43, "thrT", "funT");
    myFree(block, "modF", 50, "thrF", "funF");
    // Releasing the same block a second time must only log; block is not freed again.
    myFree(block, "modF", 51, "thrF", "funF");
    myFree(nullptr, "modF", 52, "thrF", "funF");
    myFree(again, "modT", 53, "thrT", "funT");
    const std::string out = GetCapturedStdout();
    // The address is formatted as 0x with upper-case hex, matching how the allocator prints it.
    char address[32];
    snprintf(address, sizeof address, "0x%lX",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(block)));
    const std::string expected[] = {
        "[DYNMEM] myAlloc: Initialisiere interne Tabellen und Zähler\n",
        "[DYNMEM] myAlloc: Allokiere 16 Bytes, Thread = thrT, Modul = modT, Funktion = funT, Zeile = 42\n",
        std::string("[DYNMEM] myAlloc: Allokierung erfolgreich, Adresse = ") + address + ".\n",
        std::string("[DYNMEM] myAlloc: Freier Tabelleneintrag wurde gefunden: 0, Adresse = ") + address +
            ", Länge = 16, Anzahl allokierte Blocks = 1.\n",
        "[DYNMEM] myAlloc: Trage NEUEN Thread-Namen thrT an Stelle 0 in Tabelle ein.\n",
        "[DYNMEM] myAlloc: Trage NEUEN Modulnamen modT an Stelle 0 in Tabelle ein.\n",
        "[DYNMEM] myAlloc: Trage NEUEN Funktionsnamen funT an Stelle 0 in Tabelle ein.\n",
        "[DYNMEM] myAlloc: Thread-Name thrT in Tabelle gefunden - übernehme Index: 0.\n",
        std::string("[DYNMEM] myFree: Deallokiere Adresse ") + address +
            ", Thread = thrF, Modul = modF, Funktion = funF, Zeile 50\n",
        std::string("[DYNMEM] myFree: Thread = thrF, Modul modF, Funktion funF, Zeile 50: Gebe "
                    "Tabelleneintrag 0 frei, "
                    "Adresse = ") +
            address + ", Länge = 16, Blocknummer = 1, Anzahl allokierte Blocks = 1.\n",
        std::string("[DYNMEM] myFree: Adresse ") + address +
            " zuletzt verwendet von: Thread = thrT, Modul = modT, Funktion = funT, Zeile = 42\n",
        "war bereits freigegeben, Thread = thrF, Modul = modF, Funktion = funF, Zeile 51, Anzahl allokierte "
        "Blocks = 1.\n",
        "[DYNMEM] myFree: NULL-Pointer, Thread = thrF, Modul = modF, Funktion = funF, Zeile 52\n",
    };
    // Each line is searched from where the previous one was found, so the expected lines must
    // appear in this order while other output may lie between them.
    size_t position = 0;
    for (const std::string &line : expected) {
        SCOPED_TRACE(line);
        const size_t found = out.find(line, position);
        ASSERT_NE(found, std::string::npos) << out;
        position = found;
    }
    // After the double release and the null release, only the two real releases count, leaving
    // zero.
    EXPECT_EQ(snapshot().blocksInUse, 0u) << "the second release of a block changes nothing";
}

TEST_F(AllocTest, FullNameTableKeepsTheBlock)
{
    std::vector<void *> blocks;
    const char *threads[] = {"t0", "t1", "t2", "t3", "t4", "t5"};
    // Six distinct thread names are offered; the test expects the last one to find the thread name
    // table full.
    mbusServerLogLevel.store(DYNMEM);
    CaptureStdout();
    for (const char *thread : threads)
        blocks.push_back(myAlloc(4, "mod", 1, thread, "fun"));
    const std::string out = GetCapturedStdout();
    EXPECT_NE(
        out.find("[DYNMEM] myAlloc: Kann NEUEN Thread-Namen t5 nicht eintragen - Tabelle bereits voll.\n"),
        std::string::npos);
    // A name that does not fit is not entered, but its block is still allocated and counted, as
    // the next check shows.
    EXPECT_EQ(snapshot().threadCount, MEM_THREAD_NAMES);
    EXPECT_EQ(snapshot().blocksInUse, 6u);
    for (void *block : blocks)
        myFree(block, "mod", 2, "t0", "fun");
}

TEST_F(AllocTest, FullTableHandsOutUntrackedBlocks)
{
    std::vector<void *> blocks;
    // Every table entry is used before capturing starts, so the captured output covers only the
    // allocation that cannot be tracked.
    for (int i = 0; i < MEM_TABLE_SIZE; ++i)
        blocks.push_back(myAlloc(1, "mod", 1, "thr", "fun"));
    mbusServerLogLevel.store(DYNMEM);
    CaptureStdout();
    // The allocation still returns memory even though no entry is free; freeing it later logs that
    // the address was not found.
    void *untracked = myAlloc(1, "mod", 2, "thr", "fun");
    myFree(untracked, "mod", 3, "thr", "fun");
    const std::string out = GetCapturedStdout();
    ASSERT_NE(untracked, nullptr);
    EXPECT_NE(out.find("myAlloc: Kann Speicherblock nicht eintragen - Tabelle bereits voll."),
              std::string::npos);
    EXPECT_NE(out.find("nicht gefunden, Thread = thr, Modul = mod, Funktion = fun, Zeile = 3"),
              std::string::npos);
    // The log level is lowered before the remaining frees, which now run without captured output.
    mbusServerLogLevel.store(NOTICE);
    // The untracked block was never counted, so the count stays at the table size.
    EXPECT_EQ(snapshot().blocksInUse, static_cast<unsigned long>(MEM_TABLE_SIZE));
    for (void *block : blocks)
        myFree(block, "mod", 4, "thr", "fun");
    EXPECT_EQ(snapshot().blocksInUse, 0u);
}

/* A control block whose client is one end of a socket pair. */
struct MemClient
{
    // Only the fields the listing reads are filled in: thread name and client index for the log
    // prefix, the socket, and the MEM command row.
    MemClient()
    {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        block->threadName = "clientCommunicationThread";
        block->clientIndex = 1;
        block->newSocket = fds[0];
        // With the MEM command set, the listing is also sent to the client; the second listing
        // test clears it to send nothing.
        block->clientCommand = &commandTable[MSG_ID_CMD_MEM];
        peer = fds[1];
    }
    ~MemClient()
    {
        close(block->newSocket);
        close(peer);
    }

    // Collects lines until readLine returns an empty string, which ends the loop.
    std::vector<std::string> answers()
    {
        std::vector<std::string> lines;
        for (std::string line; !(line = mhtest::readLine(peer, 200)).empty();)
            lines.push_back(line);
        return lines;
    }

    std::unique_ptr<TCPIoCtrl> block{new TCPIoCtrl()};
    int peer = -1;
};

TEST_F(AllocTest, MemListingAnswersTheClient)
{
    // Four blocks take entries 0 to 3; releasing b and d frees entries 1 and 3.
    void *a = myAlloc(100, "modM", 7, "thrM", "funM");
    void *b = myAlloc(200, "modM", 8, "thrM", "funM");
    void *c = myAlloc(300, "modM", 9, "thrM", "funM");
    void *d = myAlloc(400, "modM", 10, "thrM", "funM");
    myFree(b, "modM", 11, "thrM", "funM");
    myFree(d, "modM", 12, "thrM", "funM");
    // The listing is expected on stdout as well, so the log domain is switched on and the level
    // raised to FINE, which also shows both detailed lists.
    setLogDomainFlags(nullptr, LogDomain::LOG, 1);
    mbusServerLogLevel.store(FINE);

    MemClient client;
    CaptureStdout();
    listMemUsage(client.block.get());
    const std::string out = GetCapturedStdout();
    const std::vector<std::string> lines = client.answers();
    // One heading, three in-use entries, one heading for released entries and one released entry.
    ASSERT_EQ(lines.size(), 6u);
    // Three blocks are in use: a, c and the block listMemUsage allocates for its own copy, which
    // reuses the free entry 1.
    EXPECT_EQ(lines[0],
              "Liste der dynamisch allokierten Speicherblöcke, Zahl der aktuell genutzten Blöcke = 3:\n");
    char expected[256];
    snprintf(expected, sizeof expected,
             "1: Eintrag Nr. 0: Adresse = 0x%lX, Länge = 100, Blocknummer = 1, zuletzt genutzt von Thread "
             "thrM, Modul "
             "modM, Funktion funM, Zeile 7\n",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(a)));
    EXPECT_EQ(lines[1], expected);
    EXPECT_NE(lines[2].find("2: Eintrag Nr. 1: "), std::string::npos)
        << "the listing's own copy took entry 1";
    EXPECT_EQ(lines[3].rfind("3: Eintrag Nr. 2: ", 0), 0u);
    // Only entry 3 is still listed as released, because entry 1 was taken again by the listing's
    // copy.
    EXPECT_EQ(lines[4], "Liste der nicht mehr genutzten Speicherblöcke, Zahl der Einträge = 1:\n");
    EXPECT_EQ(lines[5].rfind("Block Nr. 1 / Eintrag Nr. 3: ", 0), 0u) << lines[5];
    EXPECT_NE(
        lines[5].find("Länge = 400, Blocknummer = 4, zuletzt genutzt von Thread = thrM, Modul modM, Funktion "
                      "funM, Zeile 10\n"),
        std::string::npos);
    EXPECT_NE(
        out.find("] [FORCE] clientCommunicationThread->listMemUsage(1): Liste der dynamisch allokierten"),
        std::string::npos);
    myFree(a, "modM", 13, "thrM", "funM");
    myFree(c, "modM", 14, "thrM", "funM");
}

TEST_F(AllocTest, MemListingBelowInfoSendsTheHeadingsOnly)
{
    void *a = myAlloc(100, "modM", 7, "thrM", "funM");
    setLogDomainFlags(nullptr, LogDomain::LOG, 1);
    // Below INFO only the two headings are sent; the in-use count of 2 is a plus the listing's own
    // copy, and nothing has been released since the reset.
    mbusServerLogLevel.store(NOTICE);
    MemClient client;
    CaptureStdout();
    listMemUsage(client.block.get());
    GetCapturedStdout();
    const std::vector<std::string> lines = client.answers();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "Liste der dynamisch allokierten Speicherblöcke (Anzeige nur ab Log-Level INFO), Zahl der "
              "aktuell genutzten Blöcke = 2.\n");
    EXPECT_EQ(lines[1],
              "Liste der nicht mehr genutzten Speicherblöcke (Anzeige nur ab Log-Level FINE), Zahl der "
              "Einträge = 0.\n");

    // Without a client command the second call writes nothing to the socket.
    client.block->clientCommand = nullptr;
    listMemUsage(client.block.get());
    EXPECT_TRUE(client.answers().empty()) << "without MEM the listing goes to the log only";
    myFree(a, "modM", 8, "thrM", "funM");
}

} // namespace
