#ifndef FILEIO_H
#define FILEIO_H

/*
 * File helpers of the M-Bus line (a bus file standing in for the line): the module's debug flag.
 */

/* Sets the debug flag of the module (initially false) and logs its new value. */
void fileio_setDebug(bool flag);
/* The debug flag of the module. */
bool fileio_getDebug(void);

#endif // FILEIO_H
