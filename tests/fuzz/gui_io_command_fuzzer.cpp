/*
 * libFuzzer entry point of the web interface's I/O protocol: each input is one command line as the
 * GUI I/O front end hands it over (UTF-8, without its line end), given to
 * ZOVA2IOCOntroller::onNewGUICommand of a started controller on the simulated I/O library. The
 * answers and live data it emits go nowhere.
 */

#include "iocontroller_fuzz_bench.h"

#include <QString>

#include <cstddef>
#include <cstdint>

namespace {
ZOVA2IOCOntroller *sController;
const QString kUuid = QStringLiteral("{00000000-0000-0000-0000-0000000000f1}");
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sController = fuzzbench::startController();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString line = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    sController->onNewGUICommand(line, kUuid);
    fuzzbench::settle();
    return 0;
}
