/*
 * Holds the server's process-wide settings as globals with built-in defaults, fills them from the
 * configuration file, writes them to the log and restores the defaults. readConf reads the file a
 * line at a time; applyLine cuts off the newline and any comment and splits the rest on
 * whitespace; applyToken splits each token at "=" and hands the value to the matching entry in
 * kKeys. Log-domain keys set their flag or module debug switch right away but only record their
 * bit in a local mask, which readConf puts in force after the last line. So any domain the file
 * does not switch on ends up off. resetSettings brings back the defaults and logSettings prints
 * the current values.
 */
#include "mbus_config.h"

#include "fileio.h"
#include "mbus_alloc.h"
#include "mbus_config_p.h"
#include "mbus_decode.h"
#include "mbus_devicepath.h"
#include "mbus_encode.h"
#include "mbus_log.h"
#include "mbus_parser.h"
#include "serial.h"
#include "transceiver.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

// Empty until path_output is given; resetSettings clears it again.
char mbusServerPathOutput[MBUS_PATH_SETTING_SIZE] = "";
// readConf and resetSettings both set this back to "@", so dropping the key from the file restores
// the default on the next read.
char mbusServerSeparatorAlias[MBUS_SEPARATOR_ALIAS_SIZE] = "@";
std::atomic<bool> mbusServerUseSeparatorAlias{false};
// Milliseconds, as logSettings prints it. Every default in this block is repeated in
// resetSettings, so change both together.
int32_t mbusServerMBusTestCommandTimeout = 2000;
// The three primary-address values are parsed with base 0, unlike the other numbers, which use
// base 10.
int32_t mbusServerPrimaryAddressReset = 250;
int32_t mbusServerPrimaryAddressStart = 10;
int32_t mbusServerPrimaryAddressSearchStart = 1;
int32_t mbusServerSearchSelectTries = 2;
int32_t mbusServerSearchReqUD2Tries = 2;
char mbusServerMODBUSTemplateRoot[MBUS_TEMPLATE_ROOT_SIZE] = "";
char mbusServerMODBUSGatewayIp[MBUS_GATEWAY_IP_SIZE] = "";
// The receive timeout below is in seconds and the retry delay in milliseconds, as logSettings
// labels them.
int32_t mbusServerMODBUSGatewayPort = 5022;
int32_t mbusServerMODBUSGatewayReceiveTimeout = 3;
int32_t mbusServerMODBUSGatewaySendRetries = 5;
int32_t mbusServerMODBUSGatewaySendRetryDelay = 3000;
bool mbusServerMODBUSReadCompleteRegisterInterval = false;

// Each flag is set by its mbus_debug_* or mbus_server_debug_* key; the active domain mask in the
// log module is kept separately through setLogDomainFlags.
bool mbusServerDebugLog = true;
bool mbusServerDebugControl = true;
bool mbusServerDebugTCPConnection = true;
bool mbusServerDebugTCPCommunication = true;
bool mbusServerDebugMBUSCommunication = true;
bool mbusServerDebugMODBUSCommunication = true;
bool mbusServerDebugThread = true;
bool mbusServerDebugSTHState = true;
bool mbusServerDebugCTHState = true;

namespace {

/* Lines are read in pieces of at most this many bytes; a longer line gives several pieces. */
constexpr int LINE_BUFFER_SIZE = 10000;
// Since newlines and tabs split tokens too, a name=value pair cannot contain whitespace.
const char *const kTokenSeparators = " \t\r\n";

/* What one key does with its value; collected is the domain mask that readConf puts in force at
 * the end. */
struct ConfKey
{
    const char *name;
    // value is never null here, because applyToken calls apply only when the token has an "=".
    void (*apply)(const char *value, uint64_t *collected);
};

void copyText(char *target, size_t targetSize, const char *value)
{
    // "%s" keeps a '%' in the value literal; the text is cut to targetSize - 1 bytes and always
    // ends with a terminator.
    snprintf(target, targetSize, "%s", value);
}

/* The value as a boolean; false when it is none (parseBool has logged it). */
bool readBool(const char *value, bool *result)
{
    int32_t parsed = 0;
    // parseBool returns its input pointer when nothing could be parsed; in that case *result is
    // left untouched.
    if (parseBool(nullptr, &parsed, value) == value)
        return false;
    *result = parsed != 0;
    return true;
}

void readNumber(const char *value, int32_t *setting, int base)
{
    // base is passed straight to parseInteger: 10 for plain decimal keys, 0 for the
    // primary-address keys.
    parseInteger(nullptr, setting, value, base);
}

/* A log-domain key: its flag (when it has one) and its bit in the collected mask. */
void applyDomain(const char *value, uint64_t *collected, bool *flag, uint64_t bit)
{
    bool on = false;
    // An unreadable value changes neither the flag nor the bit in the mask.
    if (!readBool(value, &on))
        return;
    // Only the dynmem key passes a null flag; logSettings reads that domain back through
    // getLogDomainFlags instead.
    if (flag)
        *flag = on;
    // With a mask pointer this changes only the collected bits, not the active domains; readConf
    // applies them with a null pointer at the end.
    setLogDomainFlags(collected, bit, on);
}

/* A key of an engine module: its debug setter and its bit in the collected mask. */
void applyModule(const char *value, uint64_t *collected, void (*setDebug)(bool), uint64_t bit)
{
    bool on = false;
    if (!readBool(value, &on))
        return;
    // The module's debug switch takes effect at once, while the domain bit waits until readConf
    // ends.
    setDebug(on);
    setLogDomainFlags(collected, bit, on);
}

void applyLogLevel(const char *value, uint64_t *)
{
    // A leading digit selects the numeric form; "3" stores 3. "-1" or "NOTICE" start with no digit
    // and go to the name lookup.
    if (isdigit(static_cast<unsigned char>(value[0]))) {
        // Seeded with the current level, so the value handed to parseInteger starts from the
        // setting in force.
        int32_t level = mbusServerLogLevel.load();
        readNumber(value, &level, 10);
        mbusServerLogLevel.store(level);
        return;
    }
    const int level = getLogLevelFromName(value);
    // A negative result means the name is unknown, and the level stays as it was.
    if (level >= 0)
        mbusServerLogLevel.store(level);
}

void applyTemplateRoot(const char *value, uint64_t *)
{
    // Cleared first, so an empty value leaves the root empty rather than "/".
    mbusServerMODBUSTemplateRoot[0] = '\0';
    const size_t length = strlen(value);
    if (length == 0)
        return;
    // A value that already ends in '/' is kept as given, so "/etc/tpl/" stays "/etc/tpl/".
    if (value[length - 1] == '/') {
        copyText(mbusServerMODBUSTemplateRoot, sizeof mbusServerMODBUSTemplateRoot, value);
        return;
    }
    // Otherwise a slash is appended, so "/etc/tpl" becomes "/etc/tpl/". At most 4095 characters of
    // the value are taken, and snprintf cuts the result to the buffer size.
    snprintf(mbusServerMODBUSTemplateRoot, sizeof mbusServerMODBUSTemplateRoot, "%.4095s/", value);
}

void applyAtomicBool(const char *value, std::atomic<bool> *setting)
{
    bool on = false;
    if (readBool(value, &on))
        setting->store(on);
}

// Names are matched case-sensitively with strcmp, and the first match wins. A new key needs an
// entry here and usually matching lines in resetSettings and logSettings.
const ConfKey kKeys[] = {
    {"path_output",
     [](const char *v, uint64_t *) { copyText(mbusServerPathOutput, sizeof mbusServerPathOutput, v); }},
    {"bus_0", [](const char *v, uint64_t *) { tty_setBusPath(v); }},
    {"mbus_server_log_level", applyLogLevel},
    {"mbus_server_log_to_file", [](const char *v, uint64_t *) { applyAtomicBool(v, &mbusServerLogToFile); }},
    {"mbus_server_log_file_name",
     [](const char *v, uint64_t *) { copyText(mbusServerLogFileName, sizeof mbusServerLogFileName, v); }},
    {"mbus_debug_log",
     [](const char *v, uint64_t *m) { applyDomain(v, m, &mbusServerDebugLog, LogDomain::LOG); }},
    {"mbus_debug_control",
     [](const char *v, uint64_t *m) { applyDomain(v, m, &mbusServerDebugControl, LogDomain::CONTROL); }},
    {"mbus_debug_encode",
     [](const char *v, uint64_t *m) { applyModule(v, m, mbus_encode_setDebug, LogDomain::ENCODE); }},
    {"mbus_debug_decode",
     [](const char *v, uint64_t *m) { applyModule(v, m, mbus_decode_setDebug, LogDomain::DECODE); }},
    {"mbus_debug_transceiver",
     [](const char *v, uint64_t *m) {
         applyModule(v, m, mbus_transceiver_setDebug, LogDomain::TRANSCEIVER);
     }},
    {"mbus_debug_serial",
     [](const char *v, uint64_t *m) { applyModule(v, m, serial_setDebug, LogDomain::SERIAL); }},
    {"mbus_debug_fileio",
     [](const char *v, uint64_t *m) { applyModule(v, m, fileio_setDebug, LogDomain::FILE_IO); }},
    {"mbus_server_debug_tcp_connection",
     [](const char *v, uint64_t *m) {
         applyDomain(v, m, &mbusServerDebugTCPConnection, LogDomain::TCP_CONN);
     }},
    {"mbus_server_debug_tcp_communication",
     [](const char *v, uint64_t *m) {
         applyDomain(v, m, &mbusServerDebugTCPCommunication, LogDomain::TCP_COMM);
     }},
    {"mbus_server_debug_mbus_communication",
     [](const char *v, uint64_t *m) {
         applyDomain(v, m, &mbusServerDebugMBUSCommunication, LogDomain::MBUS);
     }},
    {"mbus_server_debug_modbus_communication",
     [](const char *v, uint64_t *m) {
         applyDomain(v, m, &mbusServerDebugMODBUSCommunication, LogDomain::MODBUS);
     }},
    {"mbus_server_debug_thread",
     [](const char *v, uint64_t *m) { applyDomain(v, m, &mbusServerDebugThread, LogDomain::THREAD); }},
    {"mbus_server_debug_sth_state",
     [](const char *v, uint64_t *m) { applyDomain(v, m, &mbusServerDebugSTHState, LogDomain::STH); }},
    {"mbus_server_debug_cth_state",
     [](const char *v, uint64_t *m) { applyDomain(v, m, &mbusServerDebugCTHState, LogDomain::CTH); }},
    {"mbus_server_debug_dynmem",
     [](const char *v, uint64_t *m) { applyDomain(v, m, nullptr, LogDomain::DYNMEM); }},
    {"mbus_server_separator_alias",
     [](const char *v, uint64_t *) {
         copyText(mbusServerSeparatorAlias, sizeof mbusServerSeparatorAlias, v);
     }},
    {"mbus_server_use_separator_alias",
     [](const char *v, uint64_t *) { applyAtomicBool(v, &mbusServerUseSeparatorAlias); }},
    {"mbus_server_test_command_timeout",
     [](const char *v, uint64_t *) { readNumber(v, &mbusServerMBusTestCommandTimeout, 10); }},
    {"mbus_server_primary_address_reset",
     [](const char *v, uint64_t *) { readNumber(v, &mbusServerPrimaryAddressReset, 0); }},
    {"mbus_server_primary_address_start",
     [](const char *v, uint64_t *) { readNumber(v, &mbusServerPrimaryAddressStart, 0); }},
    {"mbus_server_primary_address_search_start",
     [](const char *v, uint64_t *) { readNumber(v, &mbusServerPrimaryAddressSearchStart, 0); }},
    {"mbus_server_search_select_tries",
     [](const char *v, uint64_t *) { readNumber(v, &mbusServerSearchSelectTries, 10); }},
    {"mbus_server_search_req_ud2_tries",
     [](const char *v, uint64_t *) { readNumber(v, &mbusServerSearchReqUD2Tries, 10); }},
    {"mbus_server_modbus_template_root", applyTemplateRoot},
    {"mbus_server_modbus_gateway_ip",
     [](const char *v, uint64_t *) {
         copyText(mbusServerMODBUSGatewayIp, sizeof mbusServerMODBUSGatewayIp, v);
     }},
    {"mbus_server_modbus_gateway_port",
     [](const char *v, uint64_t *) { readNumber(v, &mbusServerMODBUSGatewayPort, 10); }},
    {"mbus_server_modbus_gateway_receive_timeout",
     [](const char *v, uint64_t *) { readNumber(v, &mbusServerMODBUSGatewayReceiveTimeout, 10); }},
    {"mbus_server_modbus_gateway_send_retries",
     [](const char *v, uint64_t *) { readNumber(v, &mbusServerMODBUSGatewaySendRetries, 10); }},
    {"mbus_server_modbus_gateway_send_retry_delay",
     [](const char *v, uint64_t *) { readNumber(v, &mbusServerMODBUSGatewaySendRetryDelay, 10); }},
    {"mbus_server_modbus_read_complete_register_interval",
     [](const char *v, uint64_t *) {
         // A plain bool, unlike the atomic settings that go through applyAtomicBool.
         bool on = false;
         if (readBool(v, &on))
             mbusServerMODBUSReadCompleteRegisterInterval = on;
     }},
};

/* One token name=value; a known key without "=" keeps its setting. */
void applyToken(char *token, uint64_t *collected)
{
    // Only the first "=" splits the token, so "a=b=c" gives the name "a" and the value "b=c". "a="
    // gives an empty value, which still reaches apply.
    char *equals = strchr(token, '=');
    const char *value = nullptr;
    if (equals) {
        *equals = '\0';
        value = equals + 1;
    }
    mbusServerLogD(LogDomain::CONTROL, FINE, "%s: name =  \"%s\"; value = \"%s\"\n", "readConf", token,
                   value ? value : "");
    for (const ConfKey &key : kKeys) {
        if (strcmp(key.name, token) != 0)
            continue;
        // A known name without "=" is logged at FINE level but leaves its setting unchanged. An
        // unknown name always gets the warning below.
        if (value)
            key.apply(value, collected);
        return;
    }
    mbusServerLogD(
        LogDomain::CONTROL, WARNING,
        "%s: name =  \"%s\"; value = \"%s\" wird ignoriert, weil diese Einstellung nicht unterstützt "
        "wird.\n",
        "readConf", token, value ? value : "");
}

void applyLine(char *line, uint64_t *collected)
{
    // The newline is cut before logging, so the log shows the line without it. If a line is longer
    // than the buffer, fgets returns it in pieces, and a token cut at a piece boundary becomes two
    // tokens.
    line[strcspn(line, "\r\n")] = '\0';
    mbusServerLogD(LogDomain::CONTROL, FINE, "%s: Zeile gelesen: \"%s\".\n", "readConf", line);
    // This runs after the log call, so the logged line still holds its comment. A '#' anywhere
    // ends the line, so no value can contain '#'.
    line[strcspn(line, "#")] = '\0';
    // strtok_r keeps its position in save, not in hidden static state.
    char *save = nullptr;
    for (char *token = strtok_r(line, kTokenSeparators, &save); token;
         token = strtok_r(nullptr, kTokenSeparators, &save))
        applyToken(token, collected);
}

const char *boolText(bool value)
{
    return value ? "true" : "false";
}

// The format attribute lets the compiler check the arguments of every logSetting call.
void logSetting(const char *format, ...) __attribute__((format(printf, 1, 2)));

void logSetting(const char *format, ...)
{
    // Sized for the longest value, the template root, plus its label; longer text is cut by
    // vsnprintf.
    char text[MBUS_TEMPLATE_ROOT_SIZE + 128];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    mbusServerLogD(LogDomain::CONTROL, INFO, "%s: %s", "main", text);
}

} // namespace

int readConf(void)
{
    // If the allocation fails, the function returns -1 before touching any setting.
    char *line =
        static_cast<char *>(myAlloc(LINE_BUFFER_SIZE, "mbus_control", __LINE__, "<genericThread>", __func__));
    if (!line) {
        mbusServerLogD(LogDomain::CONTROL, ERROR, "%s: Nicht genügend Speicherplatz.\n", __func__);
        return -1;
    }
    char path[MBUS_PATH_SETTING_SIZE];
    FILE *file = nullptr;
    // When mbusDevicePath fails, the bare file name goes into the messages, and errno is set to
    // ENAMETOOLONG so that perror reports a path that did not fit.
    if (mbusDevicePath(MBUS_CONFIG_FILE, path, sizeof path)) {
        mbusServerLogD(LogDomain::CONTROL, FINE, "%s: Öffne Konfigurationsdatei \"%s\".\n", __func__, path);
        file = fopen(path, "r");
    } else {
        copyText(path, sizeof path, MBUS_CONFIG_FILE);
        errno = ENAMETOOLONG;
    }
    if (!file) {
        // errno is saved because the log call may change it before perror reads it.
        const int error = errno;
        mbusServerLogD(LogDomain::CONTROL, ERROR, "%s: FEHLER: Konnte Datei \"%s\" nicht öffnen.\n", __func__,
                       path);
        errno = error;
        perror(path);
        myFree(line, "mbus_control", __LINE__, "<genericThread>", __func__);
        return -1;
    }
    mbusServerLogD(LogDomain::CONTROL, INFO, "%s: Konfigurationsdatei \"%s\" erfolgreich geöffnet.\n",
                   __func__, path);
    // Only the log file name and the separator alias go back to their defaults before reading.
    // Every other setting keeps its current value unless the file names it.
    copyText(mbusServerLogFileName, sizeof mbusServerLogFileName, MBUS_DEFAULT_LOG_FILE_NAME);
    copyText(mbusServerSeparatorAlias, sizeof mbusServerSeparatorAlias, "@");
    // Starts empty, so every domain the file does not switch on ends up off.
    uint64_t collected = 0;
    // A failed read and end of file both end the loop the same way.
    while (fgets(line, LINE_BUFFER_SIZE, file))
        applyLine(line, &collected);
    // Clear first, then set: in the other order the clear would wipe the collected bits.
    setLogDomainFlags(nullptr, LogDomain::ALL, 0);
    setLogDomainFlags(nullptr, collected, 1);
    fclose(file);
    myFree(line, "mbus_control", __LINE__, "<genericThread>", __func__);
    // Unknown keys and unreadable values are only logged, so the result is still 0.
    return 0;
}

// Module debug switches are read through their getters and the dynmem domain through the active
// mask, so those lines show what is in force, not a copy.
void logSettings(void)
{
    logSetting("Inputs und Outputs:\n");
    logSetting("path_output = \"%s\"\n", mbusServerPathOutput);
    logSetting("bus_0 = \"%s\"\n", tty_getBusPath());
    logSetting("Log-Einstellungen:\n");
    logSetting("mbusServerLogLevel = %s\n", getLogLevelName(mbusServerLogLevel.load()));
    logSetting("mbusServerLogToFile = %s\n", boolText(mbusServerLogToFile.load()));
    logSetting("mbusServerLogFileName = \"%s\"\n", mbusServerLogFileName);
    logSetting("Log-Domains:\n");
    logSetting("mbusServerDebugLog = %s\n", boolText(mbusServerDebugLog));
    logSetting("mbusServerDebugControl = %s\n", boolText(mbusServerDebugControl));
    logSetting("mbusServerDebugEncode = %s\n", boolText(mbus_encode_getDebug()));
    logSetting("mbusServerDebugDecode = %s\n", boolText(mbus_decode_getDebug()));
    logSetting("mbusServerDebugTransceiver = %s\n", boolText(mbus_transceiver_getDebug()));
    logSetting("mbusServerDebugSerial = %s\n", boolText(serial_getDebug()));
    logSetting("mbusServerDebugFileIO = %s\n", boolText(fileio_getDebug()));
    logSetting("mbusServerDebugTCPConnection = %s\n", boolText(mbusServerDebugTCPConnection));
    logSetting("mbusServerDebugTCPCommunication = %s\n", boolText(mbusServerDebugTCPCommunication));
    logSetting("mbusServerDebugMBUSCommunication = %s\n", boolText(mbusServerDebugMBUSCommunication));
    logSetting("mbusServerDebugThread = %s\n", boolText(mbusServerDebugThread));
    logSetting("mbusServerDebugSTHState = %s\n", boolText(mbusServerDebugSTHState));
    logSetting("mbusServerDebugCTHState = %s\n", boolText(mbusServerDebugCTHState));
    logSetting("mbusServerDebugDynMem = %s\n", boolText(getLogDomainFlags(LogDomain::DYNMEM) != 0));
    logSetting("Test- und Human-Interface:\n");
    logSetting("mbusServerSeparatorAlias = \"%s\"\n", mbusServerSeparatorAlias);
    logSetting("mbusServerUseSeparatorAlias = %s\n", boolText(mbusServerUseSeparatorAlias.load()));
    logSetting("mbusServerMBusTestCommandTimeout = %d ms\n", mbusServerMBusTestCommandTimeout);
    logSetting("Einstellungen für M-Bus:\n");
    logSetting("Limits für Primäradressen:\n");
    logSetting("mbusServerPrimaryAddressReset = %d\n", mbusServerPrimaryAddressReset);
    logSetting("mbusServerPrimaryAddressStart = %d\n", mbusServerPrimaryAddressStart);
    logSetting("mbusServerPrimaryAddressSearchStart = %d\n", mbusServerPrimaryAddressSearchStart);
    logSetting("mbusServerSearchSelectTries = %d\n", mbusServerSearchSelectTries);
    logSetting("mbusServerSearchReqUD2Tries = %d\n", mbusServerSearchReqUD2Tries);
    logSetting("Einstellungen für MODBUS:\n");
    logSetting("mbusServerDebugMODBUSCommunication = %s\n", boolText(mbusServerDebugMODBUSCommunication));
    logSetting("mbusServerMODBUSGatewayIp = %s\n", mbusServerMODBUSGatewayIp);
    logSetting("mbusServerMODBUSGatewayPort = %d\n", mbusServerMODBUSGatewayPort);
    logSetting("mbusServerMODBUSGatewayReceiveTimeout = %d s\n", mbusServerMODBUSGatewayReceiveTimeout);
    logSetting("mbusServerMODBUSGatewaySendRetries = %d\n", mbusServerMODBUSGatewaySendRetries);
    logSetting("mbusServerMODBUSGatewaySendRetryDelay = %d ms\n", mbusServerMODBUSGatewaySendRetryDelay);
    logSetting("mbusServerMODBUSReadCompleteRegisterInterval = %s\n",
               boolText(mbusServerMODBUSReadCompleteRegisterInterval));
    logSetting("mbusServerMODBUSTemplateRoot = %s\n", mbusServerMODBUSTemplateRoot);
}

// Repeats the initial values above and also resets the log level to NOTICE, log-to-file to off and
// the file name to the default.
void resetSettings(void)
{
    mbusServerPathOutput[0] = '\0';
    copyText(mbusServerSeparatorAlias, sizeof mbusServerSeparatorAlias, "@");
    mbusServerUseSeparatorAlias.store(false);
    mbusServerMBusTestCommandTimeout = 2000;
    mbusServerPrimaryAddressReset = 250;
    mbusServerPrimaryAddressStart = 10;
    mbusServerPrimaryAddressSearchStart = 1;
    mbusServerSearchSelectTries = 2;
    mbusServerSearchReqUD2Tries = 2;
    mbusServerMODBUSTemplateRoot[0] = '\0';
    mbusServerMODBUSGatewayIp[0] = '\0';
    mbusServerMODBUSGatewayPort = 5022;
    mbusServerMODBUSGatewayReceiveTimeout = 3;
    mbusServerMODBUSGatewaySendRetries = 5;
    mbusServerMODBUSGatewaySendRetryDelay = 3000;
    mbusServerMODBUSReadCompleteRegisterInterval = false;
    // The domain flags go back to true, while the module switches below go back to false.
    for (bool *flag : {&mbusServerDebugLog, &mbusServerDebugControl, &mbusServerDebugTCPConnection,
                       &mbusServerDebugTCPCommunication, &mbusServerDebugMBUSCommunication,
                       &mbusServerDebugMODBUSCommunication, &mbusServerDebugThread, &mbusServerDebugSTHState,
                       &mbusServerDebugCTHState})
        *flag = true;
    for (void (*setDebug)(bool) : {mbus_encode_setDebug, mbus_decode_setDebug, mbus_transceiver_setDebug,
                                   serial_setDebug, fileio_setDebug})
        setDebug(false);
    mbusServerLogLevel.store(NOTICE);
    mbusServerLogToFile.store(false);
    copyText(mbusServerLogFileName, sizeof mbusServerLogFileName, MBUS_DEFAULT_LOG_FILE_NAME);
    // Clears the active mask, so no domain is on until the next readConf sets the collected bits.
    setLogDomainFlags(nullptr, LogDomain::ALL, 0);
}
