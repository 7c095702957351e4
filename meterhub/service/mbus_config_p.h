#ifndef MBUS_CONFIG_P_H
#define MBUS_CONFIG_P_H

/* Puts every setting of counter.conf, the logging settings and the module debug flags back to
 * their values at process start, so tests can read several files in one process. */
void resetSettings(void);

#endif // MBUS_CONFIG_P_H
