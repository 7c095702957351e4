#ifndef MBUS_SEARCH_H
#define MBUS_SEARCH_H

/*
 * The slave search of the M-Bus engine (job SLAVE_SEARCH of the executor, mbus_search.cpp): a
 * primary search polls one primary address per step, a secondary search sends one SELECT pattern
 * per step and walks the identification digits depth first, refining a pattern that several
 * meters answer and going on through manufacturer and version below the eighth digit. Every meter
 * found is read; it enters the search list (and the permanent list when its address is free
 * there) with its datapoints, stored by the secondary address of its answer. Meters with an
 * irregular or shared primary address get a free one.
 *
 * The search state is process-wide: one search runs at a time (the service core refuses a second
 * SEARCH while one runs). Each step takes the bus semaphore for its exchanges and releases it
 * before it returns; the job sends a progress line and looks for an abort between the steps.
 */

#include "mbus_common.h"

#include <cstdint>

/*
 * One step of the primary search: polls the current address (the search range of the command on
 * the first call, which clears *firstCall) and reads a meter that answers. pattern receives the
 * address polled (one byte). 1 while the search goes on, 0 once the last address was polled (or
 * without work memory).
 */
int mbus_slaveSearchPrimary(TCPIoCtrl *block, bool *firstCall, uint8_t *pattern);

/*
 * One step of the secondary search: SELECT with the current pattern (the command's search mask on
 * the first call), then a meter that answers alone is read and the pattern incremented, a
 * collision refines it. pattern receives the 8 bytes selected (display order). 1 while the search
 * goes on; 0 once every pattern was tried, when two meters share the whole selectable address, or
 * without work memory.
 */
int mbus_slaveSearch(TCPIoCtrl *block, bool *firstCall, uint8_t *pattern);

#endif // MBUS_SEARCH_H
