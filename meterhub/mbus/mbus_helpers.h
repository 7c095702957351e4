#ifndef MBUS_HELPERS_H
#define MBUS_HELPERS_H

/*
 * The process-wide helpers that the link layer, the encoder and the jobs of the M-Bus engine share:
 * the frame count bit, a sleep for long durations and the lowest regular primary address.
 *
 * The frame count bit takes no lock: it is read and changed only by bus work, which the bus
 * semaphore serialises.
 */

#include <cstdint>

/* The frame count bit of the M-Bus link, initially 1. */
void setFcb(int bit);
int getFcb(void);
/* 1 becomes 0, any other value 1. */
void toggleFcb(void);
/* Sleeps that many microseconds in steps of at most 999999; 0 does not sleep. */
void longSleep(uint64_t microseconds);
/* The lowest primary address given to meters (mbus_server_primary_address_start). */
int getPrimaryAddressStart(void);

#endif // MBUS_HELPERS_H
