/*
 * Keeps the one registered engine behind a static holder. accepts() and log() check both the
 * holder and the engine, so they do nothing harmful before registration or after destroy().
 */
#include "logengineregistry.h"

#include "zova2logengine.h"

namespace {
LogEngineRegistry *s_holder = nullptr;
}

bool LogEngineRegistry::registerEngine(ZOVA2LogEngine *engine)
{
    if (s_holder)
        return false;
    // A null engine still creates the holder for a moment; it is destroyed again below, so nothing
    // stays registered.
    s_holder = new LogEngineRegistry(engine);
    if (engine)
        return true;
    destroy();
    return false;
}

LogEngineRegistry *LogEngineRegistry::instance()
{
    return s_holder;
}

void LogEngineRegistry::destroy()
{
    delete s_holder;
    s_holder = nullptr;
}

bool LogEngineRegistry::accepts(int level, int category)
{
    return s_holder && s_holder->m_engine && s_holder->m_engine->accepts(level, category);
}

void LogEngineRegistry::log(const LogEntry &entry)
{
    if (!s_holder || !s_holder->m_engine)
        return;
    s_holder->m_engine->write(entry);
}
