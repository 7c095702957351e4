#ifndef SERIAL_H
#define SERIAL_H

/*
 * Serial-port module of the M-Bus line: its debug flag.
 */

/* Sets the debug flag of the module (initially false) and logs its new value. */
void serial_setDebug(bool flag);
/* The debug flag of the module. */
bool serial_getDebug(void);

#endif // SERIAL_H
