/*
 * Starts the meterhub service. It opens syslog and its writer, logs a start banner, and enables
 * logging in all domains but DYNMEM. It then reads the configuration and runs the M-Bus server
 * main thread. It waits for that thread to end before closing communication and stopping the
 * syslog writer.
 */
#include "mbus_config.h"
#include "mbus_log.h"
#include "mbus_server.h"
#include "mbus_syslog.h"
#include "modbus_client_communication.h"
#include "transceiver.h"

#include <cerrno>
#include <cstdio>
#include <pthread.h>
#include <syslog.h>

namespace {

constexpr const char *kVersion = "v1.0";
/* How long the end of the process waits for the syslog writer to write what is queued. */
constexpr int SYSLOG_STOP_WAIT_MS = 2000;

/* The start banner is logged at INFO in the domains CONTROL and MODBUS, whatever the settings. */
void logStartBanner()
{
    // The level is saved and restored around the banner. The CONTROL and MODBUS flags are switched
    // off afterwards rather than restored, and main enables the domains again right after.
    const int level = mbusServerLogLevel.load();
    mbusServerLogLevel.store(INFO);
    setLogDomainFlags(nullptr, LogDomain::CONTROL | LogDomain::MODBUS, 1);
    mbusServerLogD(LogDomain::CONTROL, INFO, "%s: meterhub %s started \n", "main", kVersion);
    initModbusCommunication();
    mbusServerLogLevel.store(level);
    setLogDomainFlags(nullptr, LogDomain::CONTROL | LogDomain::MODBUS, 0);
}

void closeProcess()
{
    closeMbusCommunication();
    mbusSyslogStop(SYSLOG_STOP_WAIT_MS);
}

} // namespace

int main()
{
    // Line buffering makes each stdout line appear at once, even when stdout is not a terminal.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    openlog("meterhub", LOG_PID, MBUS_SYSLOG_FACILITY);
    mbusSyslogStart();
    logStartBanner();
    setLogDomainFlags(nullptr, LogDomain::ALL & ~LogDomain::DYNMEM, 1);
    // Communication is not started yet at this point, so only the syslog writer needs stopping.
    if (readConf() != 0) {
        mbusSyslogStop(SYSLOG_STOP_WAIT_MS);
        return 1;
    }
    logSettings();
    fflush(stdout);

    initMbusCommunication();
    pthread_t serverMain;
    if (startServerMainThread(&serverMain) != 0) {
        mbusServerLogD(LogDomain::CONTROL | LogDomain::THREAD, ERROR,
                       "%s: exit mbus - konnte M-Bus-Server nicht starten.\n", "main");
        closeProcess();
        return 1;
    }
    // Taken before the join, for the log lines that follow it.
    const unsigned long id = static_cast<unsigned long>(serverMain);
    const int error = pthread_join(serverMain, nullptr);
    if (error == 0) {
        mbusServerLogD(LogDomain::CONTROL | LogDomain::THREAD, INFO,
                       "%s: Join mit Thread 0x%lX war erfolgreich.\n", "main", id);
        mbusServerLogD(LogDomain::CONTROL | LogDomain::THREAD, INFO,
                       "%s: Thread 0x%lX wurde ordnungsgemäß beendet.\n", "main", id);
    } else {
        mbusServerLogD(LogDomain::CONTROL | LogDomain::THREAD, ERROR,
                       "%s: FEHLER(%d): kann Join für Thread 0x%lX nicht ausführen.\n", "main", error, id);
    }
    closeProcess();
    return 0;
}
