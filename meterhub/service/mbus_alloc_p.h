#ifndef MBUS_ALLOC_P_H
#define MBUS_ALLOC_P_H

/* Internals of the allocation tracker that the tests inspect. */

#include <cstddef>
#include <cstdint>

constexpr int MEM_TABLE_SIZE = 20000;
constexpr int MEM_THREAD_NAMES = 5;
constexpr int MEM_MODULE_NAMES = 50;
constexpr int MEM_FUNCTION_NAMES = 500;
constexpr int MEM_NAME_SIZE = 50;

struct MemTableEntry
{
    uint8_t inUse;
    void *address;
    uint32_t size;
    uint32_t blockNumber; /* blocks in use right after this allocation */
    uint16_t moduleIndex;
    uint16_t threadIndex;
    uint16_t functionIndex;
    uint16_t line;
};

struct MemTracker
{
    MemTableEntry entries[MEM_TABLE_SIZE];
    char threadNames[MEM_THREAD_NAMES][MEM_NAME_SIZE];
    char moduleNames[MEM_MODULE_NAMES][MEM_NAME_SIZE];
    char functionNames[MEM_FUNCTION_NAMES][MEM_NAME_SIZE];
    unsigned long blocksInUse;
    int threadCount;
    int moduleCount;
    int functionCount;
};

/* Copies the tracker's state under its semaphore. */
void copyMemTracker(MemTracker *copy);

/* Makes the next allocation start from empty tables, as at process start. */
void resetMemTracker(void);

#endif // MBUS_ALLOC_P_H
