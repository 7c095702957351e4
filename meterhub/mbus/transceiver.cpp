#include "transceiver.h"

#include "mbus_parser.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <semaphore.h>

namespace {

/* Written by main while it reads counter.conf, before any other thread starts; read-only later. */
char sBusPath[MBUS_BUS_PATH_TEXT_SIZE];
int sTtyNumber = 5;
int sRouterPort = 0;

sem_t sBusSemaphore;
std::atomic<bool> sDebug{false};

/* The first run of decimal digits of the text, or the given fallback when it has none. */
int firstNumber(const char *text, int fallback)
{
    const char *digit = text;
    while (*digit && !isdigit(static_cast<unsigned char>(*digit)))
        ++digit;
    int32_t number = fallback;
    if (*digit)
        parseInteger(nullptr, &number, digit, 10);
    return number;
}

} // namespace

int initMbusCommunication(void)
{
    mbusServerLogD(LogDomain::CONTROL | LogDomain::TRANSCEIVER, INFO,
                   "%s: initialisiere MBUS-Kommunikation.\n", __func__);
    return sem_init(&sBusSemaphore, 0, 1) == 0 ? 0 : -1;
}

void closeMbusCommunication(void)
{
    sem_destroy(&sBusSemaphore);
}

void tty_setBusPath(const char *text)
{
    if (!text)
        return;
    if (text[0] == ':') {
        int32_t port = sRouterPort;
        parseInteger(nullptr, &port, text + 1, 10);
        sRouterPort = port;
    } else {
        snprintf(sBusPath, sizeof sBusPath, "%s", text);
        sTtyNumber = firstNumber(sBusPath, sTtyNumber);
    }
    mbusServerLogD(LogDomain::TRANSCEIVER, FINE, "%s: ***** \"%s\"   %d\n", __func__, sBusPath, sTtyNumber);
}

const char *tty_getBusPath(void)
{
    return sBusPath;
}

int tty_getTtyNumber(void)
{
    return sTtyNumber;
}

int tty_getRouterPort(void)
{
    return sRouterPort;
}

void mbus_waitSemaphore(TCPIoCtrl *)
{
    while (sem_wait(&sBusSemaphore) != 0 && errno == EINTR) {
    }
}

void mbus_postSemaphore(TCPIoCtrl *)
{
    sem_post(&sBusSemaphore);
}

void mbus_transceiver_setDebug(bool flag)
{
    sDebug.store(flag);
    mbusServerLogD(LogDomain::TRANSCEIVER, FINE, "%s: MBUS_DEBUG_TRANSCEIVER = \"%s\"\n", __func__,
                   flag ? "true" : "false");
}

bool mbus_transceiver_getDebug(void)
{
    return sDebug.load();
}
