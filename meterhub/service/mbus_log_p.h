#ifndef MBUS_LOG_P_H
#define MBUS_LOG_P_H

/* Internal to the log modules and their tests. */

/* The call that hands a log line to syslog, with syslog(3)'s signature. */
using SyslogFunction = void (*)(int priority, const char *format, ...);

/* Makes the logger hand its syslog lines to function instead (null: back to syslog(3)); a test
 * records priorities and texts this way without a system log daemon. */
void setSyslogFunction(SyslogFunction function);

#endif // MBUS_LOG_P_H
