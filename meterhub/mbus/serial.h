#ifndef SERIAL_H
#define SERIAL_H

/*
 * Serial-port module of the M-Bus line: opens the tty in raw mode (8 data bits, even parity,
 * 1 stop bit, receiver on, modem lines ignored, reads return what is waiting), sets its baud rate
 * before every transmission, and restores the settings it found when it closes the line.
 *
 * Settings records: a line whose tty number is 0 to 5 keeps its saved and active settings in the
 * slot of that number; a line with any other number gets a slot of its own, found by its
 * descriptor, for as long as it is open. Slots change only at start and end and, under the bus
 * semaphore, when the baud rate is set.
 */

/* Opens the path (resolved with mbusDevicePath) read-write without making it the controlling
 * terminal, saves its settings and puts it into raw mode at 9600 Bd. The descriptor, or -1 when
 * it cannot be opened (or, for a tty number outside 0 to 5, when no settings slot is free). A
 * plain file opens as well; its terminal settings are then simply not applied. */
int serial_open_tty(const char *path, int ttyNum);
/* Restores the settings saved at the open and closes the line; nothing for a descriptor below 0. */
void serial_close_tty(int fd, const char *path, int ttyNum);
/* Sets input and output speed to the rate (300, 600, 1200, 2400, 4800, 9600, 19200 or 38400 Bd;
 * any other rate gives 9600), drops pending input, applies the settings at once and sleeps 10 ms.
 * The result is 0. */
int serial_changeBaudrate(int fd, const char *path, int ttyNum, int baudrate);
/* As serial_changeBaudrate(), but keeps the input received so far and changes nothing when the line
 * is at that rate already (a reception right after a transmission). The result is 0. */
int serial_setBaudrateKeepingInput(int fd, const char *path, int ttyNum, int baudrate);

/* Sets the debug flag of the module (initially false) and logs its new value. */
void serial_setDebug(bool flag);
/* The debug flag of the module. */
bool serial_getDebug(void);

#endif // SERIAL_H
