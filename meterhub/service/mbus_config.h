#ifndef MBUS_CONFIG_H
#define MBUS_CONFIG_H

/*
 * The settings of meterhub and their reader: readConf() fills them from /var/opt/etc/counter.conf
 * before any other thread starts; afterwards the other modules only read them. The logging
 * settings (level, domain mask, file switch, file name) live in mbus_log.h, the bus path in the
 * transceiver (tty_setBusPath), the module debug flags in their modules.
 *
 * Path settings hold the text as configured; whoever opens them resolves them with
 * mbusDevicePath().
 */

#include <atomic>
#include <cstdint>

constexpr const char *MBUS_CONFIG_FILE = "/var/opt/etc/counter.conf";
constexpr int MBUS_PATH_SETTING_SIZE = 4096;
constexpr int MBUS_TEMPLATE_ROOT_SIZE = 4097;
constexpr int MBUS_GATEWAY_IP_SIZE = 16;
constexpr int MBUS_SEPARATOR_ALIAS_SIZE = 5;

extern char mbusServerPathOutput[MBUS_PATH_SETTING_SIZE];
extern char mbusServerSeparatorAlias[MBUS_SEPARATOR_ALIAS_SIZE];
extern std::atomic<bool> mbusServerUseSeparatorAlias;
extern int32_t mbusServerMBusTestCommandTimeout; /* ms */
extern int32_t mbusServerPrimaryAddressReset;
extern int32_t mbusServerPrimaryAddressStart;
extern int32_t mbusServerPrimaryAddressSearchStart;
extern int32_t mbusServerSearchSelectTries;
extern int32_t mbusServerSearchReqUD2Tries;
extern char mbusServerMODBUSTemplateRoot[MBUS_TEMPLATE_ROOT_SIZE];
extern char mbusServerMODBUSGatewayIp[MBUS_GATEWAY_IP_SIZE];
extern int32_t mbusServerMODBUSGatewayPort;
extern int32_t mbusServerMODBUSGatewayReceiveTimeout; /* s */
extern int32_t mbusServerMODBUSGatewaySendRetries;
extern int32_t mbusServerMODBUSGatewaySendRetryDelay; /* ms */
extern bool mbusServerMODBUSReadCompleteRegisterInterval;

/* Flags of the log-domain keys, kept for the settings log only. */
extern bool mbusServerDebugLog;
extern bool mbusServerDebugControl;
extern bool mbusServerDebugTCPConnection;
extern bool mbusServerDebugTCPCommunication;
extern bool mbusServerDebugMBUSCommunication;
extern bool mbusServerDebugMODBUSCommunication;
extern bool mbusServerDebugThread;
extern bool mbusServerDebugSTHState;
extern bool mbusServerDebugCTHState;

/*
 * Reads counter.conf (under ZOVA_ROOT when set): lines of tokens name=value separated by blanks,
 * tabs or line ends, "#" starts a comment; every line is read, however long, in pieces of at most
 * 10000 bytes, each taken as a line. Keys the file does not name keep their values; a key named
 * twice takes its last value; unknown keys are logged and ignored. At the end the domain mask is
 * exactly the set of domain keys given true. Returns 0, or -1 when there is no line buffer or the
 * file cannot be opened (the caller ends the process with 1).
 */
int readConf(void);

/* Logs every effective setting (domain CONTROL, level INFO). */
void logSettings(void);

#endif // MBUS_CONFIG_H
