/*
 * libFuzzer entry point of the local console: each input is one command line as the console's
 * server hands it over (UTF-8, without its line end), given to
 * ZOVA2LocalControlThread::onNewConsoleCommand, which simplifies, parses and runs it on a started
 * I/O controller over the simulated I/O library. The console thread is not started: the command
 * runs in the controller's thread, as the module refresh of "topo" does. PATH names an empty
 * folder, so "topo" finds no hostname program and builds its document without the name. Answers
 * and LED requests go nowhere.
 */

#include "iocontroller_fuzz_bench.h"
#include "net/zova2localcontrolthread.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {
ZOVA2LocalControlThread *sConsole;
const QString kUuid = QStringLiteral("{00000000-0000-0000-0000-0000000000f2}");
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ZOVA2IOCOntroller *controller = fuzzbench::startController();
    const QString emptyFolder = QString::fromLocal8Bit(getenv("ZOVA_ROOT")) + QStringLiteral("/nobin");
    QDir().mkpath(emptyFolder);
    setenv("PATH", emptyFolder.toLocal8Bit().constData(), 1);
    sConsole = new ZOVA2LocalControlThread;
    sConsole->setIOController(controller);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString line = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    sConsole->onNewConsoleCommand(line, kUuid);
    fuzzbench::settle();
    return 0;
}
