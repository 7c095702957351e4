#include "zova2powermodules.h"

#include "sysfsgpio.h"

namespace {
constexpr int kPowerLine = 5;
}

ZOVA2PowerModules::ZOVA2PowerModules()
{
    initGpio();
}

void ZOVA2PowerModules::initGpio()
{
    sysfsgpio::prepareOutput(kPowerLine);
}

void ZOVA2PowerModules::setPower(int level)
{
    sysfsgpio::writeLevel(kPowerLine, level);
}
