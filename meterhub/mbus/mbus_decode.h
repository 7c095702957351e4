#ifndef MBUS_DECODE_H
#define MBUS_DECODE_H

/*
 * Module of the M-Bus telegram decoder: its debug flag.
 */

/* Sets the debug flag of the module (initially false) and logs its new value. */
void mbus_decode_setDebug(bool flag);
/* The debug flag of the module. */
bool mbus_decode_getDebug(void);

#endif // MBUS_DECODE_H
