#ifndef MBUS_ENCODE_H
#define MBUS_ENCODE_H

/*
 * Module of the M-Bus telegram encoder: its debug flag.
 */

/* Sets the debug flag of the module (initially false) and logs its new value. */
void mbus_encode_setDebug(bool flag);
/* The debug flag of the module. */
bool mbus_encode_getDebug(void);

#endif // MBUS_ENCODE_H
