#ifndef MBUS_ALLOC_H
#define MBUS_ALLOC_H

/*
 * The allocation tracker: every heap block of meterhub's modules is taken with myAlloc() and
 * released with myFree(), which record it in a process-wide table of 20000 entries with the
 * names of the thread, module and function and the source line that used it last. While the log
 * level is above SUPERFINE or the domain mask holds DYNMEM, every step is traced on standard
 * output ("[DYNMEM] myAlloc: ..."). listMemUsage() lists the table.
 *
 * Threads: one semaphore of the tracker, created on first use, serialises myAlloc, myFree and the
 * copy of the table that listMemUsage takes; the listing itself is logged from that copy.
 */

#include "mbus_common.h"

#include <cstddef>

/* A heap block of size bytes, or null when memory is exhausted (nothing is recorded then). A full
 * table still hands the block out, untracked. Blocks on the tracker semaphore only. */
void *myAlloc(size_t size, const char *module, unsigned line, const char *thread, const char *function);

/* Releases a block of myAlloc(); null only traces. A block that the table shows as released
 * already is not released again. */
void myFree(void *address, const char *module, unsigned line, const char *thread, const char *function);

/* Logs the lists of blocks in use (from level INFO) and of released entries (from level FINE),
 * each line at FORCE in every domain; when the block's command is MEM, also sends each line to
 * its client as a free-text answer. */
void listMemUsage(TCPIoCtrl *block);

#endif // MBUS_ALLOC_H
