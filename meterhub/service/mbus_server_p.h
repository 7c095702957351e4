#ifndef MBUS_SERVER_P_H
#define MBUS_SERVER_P_H

/* Forgets recorded EXIT and RESTART requests, as the server main thread does when it has acted. */
void clearServerRequests(void);

#endif // MBUS_SERVER_P_H
