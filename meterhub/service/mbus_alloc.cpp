/*
 * Wraps malloc and free with a fixed-size record of live blocks, for memory tracing. myAlloc
 * records each new block in the first free slot of sTracker, with its size, its line, and indexes
 * into tables of thread, module and function names. myFree looks the address up, clears its slot
 * and frees the block, or skips free when the only match is a slot already released. All tracker
 * state is read and written under one semaphore. listMemUsage logs a copy of the tracker taken by
 * copyMemTracker, and sends it line by line to the client when the current command is MEM.
 */
#include "mbus_alloc.h"

#include "mbus_alloc_p.h"
#include "mbus_client_response.h"
#include "mbus_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <semaphore.h>

namespace {

/* The tracker and its semaphore. The semaphore is created once, on first use; it guards every
 * field of sTracker and sFirstUse. */
MemTracker sTracker;
// True until the first myAlloc zeroes sTracker. resetMemTracker sets it again, and the next
// allocation then drops every slot, name and count.
bool sFirstUse = true;
sem_t sTrackerSemaphore;
pthread_once_t sSemaphoreOnce = PTHREAD_ONCE_INIT;

void createSemaphore()
{
    sem_init(&sTrackerSemaphore, 0, 1);
}

void lockTracker()
{
    // pthread_once creates the semaphore exactly once, even when several threads lock for the
    // first time together.
    pthread_once(&sSemaphoreOnce, createSemaphore);
    // A wait cut short by a signal is retried. The loop ends on success or on any other error.
    while (sem_wait(&sTrackerSemaphore) != 0 && errno == EINTR) {
    }
}

void unlockTracker()
{
    sem_post(&sTrackerSemaphore);
}

bool traceOn()
{
    // Trace lines go to stdout through printf, not through the log. Each call makes this choice
    // once, after locking.
    return mbusServerLogLevel.load() > SUPERFINE || getLogDomainFlags(LogDomain::DYNMEM) != 0;
}

unsigned long addressValue(const void *address)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address));
}

/* The index of name in a name table, adding it while the table has room; -1 when it is full. */
int nameIndex(char (*names)[MEM_NAME_SIZE], int *count, int capacity, const char *name, const char *kind,
              const char *kindNew, bool trace)
{
    // A null name is stored and matched as "". Example: with "main" and "rx" stored, "tx" is
    // written at row 2, the count becomes 3 and 2 is returned; a later "tx" finds 2.
    const char *shown = name ? name : "";
    for (int i = 0; i < *count; ++i) {
        if (strcmp(names[i], shown) == 0) {
            if (trace)
                printf("[%s] myAlloc: %s %s in Tabelle gefunden - übernehme Index: %d.\n", "DYNMEM", kind,
                       shown, i);
            return i;
        }
    }
    if (*count >= capacity) {
        if (trace)
            printf("[%s] myAlloc: Kann NEUEN %s %s nicht eintragen - Tabelle bereits voll.\n", "DYNMEM",
                   kindNew, shown);
        return -1;
    }
    snprintf(names[*count], MEM_NAME_SIZE, "%s", shown);
    if (trace)
        printf("[%s] myAlloc: Trage NEUEN %s %s an Stelle %ld in Tabelle ein.\n", "DYNMEM", kindNew, shown,
               static_cast<long>(*count));
    return (*count)++;
}

void recordNames(MemTableEntry *entry, const char *module, const char *thread, const char *function,
                 bool trace)
{
    // The names are entered even when no slot was found for the block. An index of -1 (a full name
    // table) leaves that field of the entry as it was.
    const int threadIndex = nameIndex(sTracker.threadNames, &sTracker.threadCount, MEM_THREAD_NAMES, thread,
                                      "Thread-Name", "Thread-Namen", trace);
    const int moduleIndex = nameIndex(sTracker.moduleNames, &sTracker.moduleCount, MEM_MODULE_NAMES, module,
                                      "Modulname", "Modulnamen", trace);
    const int functionIndex = nameIndex(sTracker.functionNames, &sTracker.functionCount, MEM_FUNCTION_NAMES,
                                        function, "Funktionsname", "Funktionsnamen", trace);
    if (!entry)
        return;
    if (threadIndex >= 0)
        entry->threadIndex = static_cast<uint16_t>(threadIndex);
    if (moduleIndex >= 0)
        entry->moduleIndex = static_cast<uint16_t>(moduleIndex);
    if (functionIndex >= 0)
        entry->functionIndex = static_cast<uint16_t>(functionIndex);
}

MemTableEntry *recordBlock(void *block, size_t size, unsigned line, bool trace)
{
    // blocksInUse is checked first, so a full table needs no scan. A block that gets no slot is
    // still handed out by myAlloc, and myFree frees it later through its not-found path.
    if (sTracker.blocksInUse >= MEM_TABLE_SIZE) {
        if (trace)
            printf("[%s] myAlloc: Kann Speicherblock nicht eintragen - Tabelle bereits voll.\n", "DYNMEM");
        return nullptr;
    }
    for (long i = 0; i < MEM_TABLE_SIZE; ++i) {
        MemTableEntry &entry = sTracker.entries[i];
        if (entry.inUse)
            continue;
        sTracker.blocksInUse++;
        entry.inUse = 1;
        entry.line = static_cast<uint16_t>(line);
        // The block number is the count of blocks in use right after this one is added, not a
        // running serial. With two blocks live, the new one gets 3, and a later block can get the
        // same number.
        entry.blockNumber = static_cast<uint32_t>(sTracker.blocksInUse);
        entry.address = block;
        entry.size = static_cast<uint32_t>(size);
        if (trace)
            printf("[%s] myAlloc: Freier Tabelleneintrag wurde gefunden: %ld, Adresse = 0x%lX, Länge = %d, "
                   "Anzahl "
                   "allokierte Blocks = %lu.\n",
                   "DYNMEM", i, addressValue(block), static_cast<int>(size), sTracker.blocksInUse);
        return &entry;
    }
    if (trace)
        printf("[%s] myAlloc: Kann Speicherblock nicht eintragen - konnte keinen freien Slot finden.\n",
               "DYNMEM");
    return nullptr;
}

/* The entry of a block in use with that address, else the first released entry with it. */
MemTableEntry *findEntry(const void *address)
{
    // malloc can hand out an address again, so several slots may hold it. A slot in use wins; only
    // when none is in use does the first released slot count, and myFree treats that as a second
    // release.
    MemTableEntry *released = nullptr;
    for (MemTableEntry &entry : sTracker.entries) {
        if (entry.address != address)
            continue;
        if (entry.inUse)
            return &entry;
        if (!released)
            released = &entry;
    }
    return released;
}

const char *storedName(const char (*names)[MEM_NAME_SIZE], int count, int index)
{
    // An index at or past the stored count gives "", so an entry never reads an unused row.
    return index < count ? names[index] : "";
}

const char *entryThread(const MemTracker &tracker, const MemTableEntry &entry)
{
    return storedName(tracker.threadNames, tracker.threadCount, entry.threadIndex);
}

const char *entryModule(const MemTracker &tracker, const MemTableEntry &entry)
{
    return storedName(tracker.moduleNames, tracker.moduleCount, entry.moduleIndex);
}

const char *entryFunction(const MemTracker &tracker, const MemTableEntry &entry)
{
    return storedName(tracker.functionNames, tracker.functionCount, entry.functionIndex);
}

void traceRelease(const MemTableEntry &entry, long index, const char *module, unsigned line,
                  const char *thread, const char *function)
{
    printf(
        "[%s] myFree: Thread = %s, Modul %s, Funktion %s, Zeile %u: Gebe Tabelleneintrag %lu frei, Adresse = "
        "0x%lX, Länge = %d, Blocknummer = %ld, Anzahl allokierte Blocks = %lu.\n",
        "DYNMEM", thread, module, function, line, static_cast<unsigned long>(index),
        addressValue(entry.address), static_cast<int>(entry.size), static_cast<long>(entry.blockNumber),
        sTracker.blocksInUse);
    printf("[%s] myFree: Adresse 0x%lX zuletzt verwendet von: Thread = %s, Modul = %s, Funktion = %s, Zeile "
           "= %u\n",
           "DYNMEM", addressValue(entry.address), entryThread(sTracker, entry), entryModule(sTracker, entry),
           entryFunction(sTracker, entry), static_cast<unsigned>(entry.line));
}

void traceDoubleRelease(const MemTableEntry &entry, const char *module, unsigned line, const char *thread,
                        const char *function)
{
    printf(
        "[%s] myFree: Adresse %ld war bereits freigegeben, Thread = %s, Modul = %s, Funktion = %s, Zeile %u, "
        "Anzahl allokierte Blocks = %lu.\n",
        "DYNMEM", static_cast<long>(reinterpret_cast<intptr_t>(entry.address)), thread, module, function,
        line, sTracker.blocksInUse);
    printf("[%s] myFree: Adresse 0x%lX zuletzt verwendet von: Thread = %s, Modul = %s, Funktion = %s, Zeile "
           "= %u, "
           "Größe = %d\n",
           "DYNMEM", addressValue(entry.address), entryThread(sTracker, entry), entryModule(sTracker, entry),
           entryFunction(sTracker, entry), static_cast<unsigned>(entry.line), static_cast<int>(entry.size));
}

/* One line of the listing: logged, and for MEM also sent to the client without its line end. */
void listLine(TCPIoCtrl *block, bool answerClient, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

void listLine(TCPIoCtrl *block, bool answerClient, const char *format, ...)
{
    // Lines longer than the buffer are cut to 511 characters.
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // Logged at FORCE in all domains, so the listing appears whatever the level, prefixed with the
    // thread name and the client index.
    mbusServerLogD(LogDomain::ALL, FORCE, "%s->%s(%d): %s", block->threadName ? block->threadName : "",
                   "listMemUsage", block->clientIndex.load(), line);
    if (!answerClient)
        return;
    const size_t length = strlen(line);
    // The client gets the text without its trailing newline.
    if (length > 0 && line[length - 1] == '\n')
        line[length - 1] = '\0';
    // Each line is one free-text response. Its argument is added, sent and deleted before the next
    // line, so arguments never pile up.
    addClientResponseArg(block, "<TEXT>", line, BusDataTypeString);
    sendClientFreeTextResponse(block);
    deleteResponseArgs(block);
}

void listEntriesInUse(TCPIoCtrl *block, bool answerClient, const MemTracker &copy)
{
    // Without INFO enabled, only the count is listed, not the slots.
    const bool detail = isLogEnabled(LogDomain::ALL, INFO) != 0;
    if (!detail) {
        listLine(block, answerClient,
                 "Liste der dynamisch allokierten Speicherblöcke (Anzeige nur ab Log-Level INFO), Zahl der "
                 "aktuell "
                 "genutzten Blöcke = %lu.\n",
                 copy.blocksInUse);
        return;
    }
    listLine(block, answerClient,
             "Liste der dynamisch allokierten Speicherblöcke, Zahl der aktuell genutzten Blöcke = %lu%c\n",
             copy.blocksInUse, copy.blocksInUse != 0 ? ':' : '.');
    unsigned long number = 0;
    for (unsigned long i = 0; i < MEM_TABLE_SIZE; ++i) {
        const MemTableEntry &entry = copy.entries[i];
        if (!entry.inUse)
            continue;
        // number counts the listed blocks from 1, while i is the slot index in the table.
        listLine(block, answerClient,
                 "%lu: Eintrag Nr. %lu: Adresse = 0x%lX, Länge = %d, Blocknummer = %ld, zuletzt genutzt von "
                 "Thread "
                 "%s, Modul %s, Funktion %s, Zeile %u\n",
                 ++number, i, addressValue(entry.address), static_cast<int>(entry.size),
                 static_cast<long>(entry.blockNumber), entryThread(copy, entry), entryModule(copy, entry),
                 entryFunction(copy, entry), static_cast<unsigned>(entry.line));
    }
}

void listReleasedEntries(TCPIoCtrl *block, bool answerClient, const MemTracker &copy)
{
    unsigned long released = 0;
    for (const MemTableEntry &entry : copy.entries) {
        // A released slot is one not in use that still holds an address. Slots never used since
        // the last zeroing have a null address and are left out.
        if (!entry.inUse && entry.address)
            ++released;
    }
    const bool detail = isLogEnabled(LogDomain::ALL, FINE) != 0;
    if (!detail) {
        listLine(block, answerClient,
                 "Liste der nicht mehr genutzten Speicherblöcke (Anzeige nur ab Log-Level FINE), Zahl der "
                 "Einträge = "
                 "%lu.\n",
                 released);
        return;
    }
    listLine(block, answerClient,
             "Liste der nicht mehr genutzten Speicherblöcke, Zahl der Einträge = %lu%c\n", released,
             released != 0 ? ':' : '.');
    unsigned long number = 0;
    // The scan stops once every counted released slot has been listed.
    for (unsigned long i = 0; i < MEM_TABLE_SIZE && number < released; ++i) {
        const MemTableEntry &entry = copy.entries[i];
        if (entry.inUse || !entry.address)
            continue;
        listLine(block, answerClient,
                 "Block Nr. %lu / Eintrag Nr. %lu: Adresse = 0x%lX, Länge = %d, Blocknummer = %ld, zuletzt "
                 "genutzt "
                 "von Thread = %s, Modul %s, Funktion %s, Zeile %u\n",
                 ++number, i, addressValue(entry.address), static_cast<int>(entry.size),
                 static_cast<long>(entry.blockNumber), entryThread(copy, entry), entryModule(copy, entry),
                 entryFunction(copy, entry), static_cast<unsigned>(entry.line));
    }
}

} // namespace

void *myAlloc(size_t size, const char *module, unsigned line, const char *thread, const char *function)
{
    // The semaphore is held across malloc and the recording, so the slots and name tables match
    // what has been handed out.
    lockTracker();
    const bool trace = traceOn();
    if (sFirstUse) {
        if (trace)
            printf("[%s] myAlloc: Initialisiere interne Tabellen und Zähler\n", "DYNMEM");
        memset(&sTracker, 0, sizeof sTracker);
        sFirstUse = false;
    }
    if (trace)
        printf("[%s] myAlloc: Allokiere %d Bytes, Thread = %s, Modul = %s, Funktion = %s, Zeile = %u\n",
               "DYNMEM", static_cast<int>(size), thread, module, function, line);
    void *block = malloc(size);
    // A failed malloc records nothing and returns null.
    if (!block) {
        unlockTracker();
        return nullptr;
    }
    if (trace)
        printf("[%s] myAlloc: Allokierung erfolgreich, Adresse = 0x%lX.\n", "DYNMEM", addressValue(block));
    MemTableEntry *entry = recordBlock(block, size, line, trace);
    recordNames(entry, module, thread, function, trace);
    unlockTracker();
    return block;
}

void myFree(void *address, const char *module, unsigned line, const char *thread, const char *function)
{
    lockTracker();
    const bool trace = traceOn();
    if (!address) {
        if (trace)
            printf("[%s] myFree: NULL-Pointer, Thread = %s, Modul = %s, Funktion = %s, Zeile %u\n", "DYNMEM",
                   thread, module, function, line);
        unlockTracker();
        return;
    }
    if (trace)
        printf("[%s] myFree: Deallokiere Adresse 0x%lX, Thread = %s, Modul = %s, Funktion = %s, Zeile %u\n",
               "DYNMEM", addressValue(address), thread, module, function, line);
    const unsigned long value = addressValue(address);
    MemTableEntry *entry = findEntry(address);
    // The address is found only in released slots, so free is not called again and blocksInUse
    // stays unchanged.
    if (entry && !entry->inUse) {
        if (trace)
            traceDoubleRelease(*entry, module, line, thread, function);
        unlockTracker();
        return;
    }
    free(address);
    // An address with no slot, such as a block that got none while the table was full, is still
    // freed but not counted.
    if (!entry) {
        if (trace)
            printf("[%s] myFree: Adresse 0x%lX nicht gefunden, Thread = %s, Modul = %s, Funktion = %s, Zeile "
                   "= %u\n",
                   "DYNMEM", value, thread, module, function, line);
        unlockTracker();
        return;
    }
    // The slot keeps its address, size and names, so listMemUsage shows it as released.
    entry->inUse = 0;
    sTracker.blocksInUse--;
    if (trace)
        traceRelease(*entry, entry - sTracker.entries, module, line, thread, function);
    unlockTracker();
}

void listMemUsage(TCPIoCtrl *block)
{
    if (!block)
        return;
    // The copy is itself allocated through myAlloc before the snapshot is taken, so the listing
    // shows it as a block in use by listMemUsage.
    MemTracker *copy = static_cast<MemTracker *>(myAlloc(
        sizeof(MemTracker), "mbus_server", __LINE__, block->threadName ? block->threadName : "", __func__));
    if (!copy) {
        mbusServerLogD(LogDomain::ALL, ERROR, "%s->%s(%d): Nicht genügend Speicher für die Speicherliste.\n",
                       block->threadName ? block->threadName : "", __func__, block->clientIndex.load());
        return;
    }
    // The lock is held only for the memcpy, not while lines are logged and sent.
    copyMemTracker(copy);
    const CommandInfo *command = block->clientCommand.load();
    // Lines go to the client only when its current command is MEM; otherwise they are only logged.
    const bool answerClient = command && command->id == MSG_ID_CMD_MEM;
    listEntriesInUse(block, answerClient, *copy);
    listReleasedEntries(block, answerClient, *copy);
    myFree(copy, "mbus_server", __LINE__, block->threadName ? block->threadName : "", __func__);
}

void copyMemTracker(MemTracker *copy)
{
    lockTracker();
    memcpy(copy, &sTracker, sizeof sTracker);
    unlockTracker();
}

void resetMemTracker(void)
{
    lockTracker();
    // Only the flag is set here; the table is zeroed on the next myAlloc. Blocks still live at
    // that point have no slot, and myFree frees them through its not-found path.
    sFirstUse = true;
    unlockTracker();
}
