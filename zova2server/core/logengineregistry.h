#ifndef LOGENGINEREGISTRY_H
#define LOGENGINEREGISTRY_H

class LogEntry;
class ZOVA2LogEngine;

/*
 * Holder of the one log engine of the process. It is filled during start-up, before any other
 * thread runs, and only read afterwards, so it takes no lock. It does not own the engine.
 */
class LogEngineRegistry
{
public:
    /* False when an engine is registered already or the engine is null. */
    static bool registerEngine(ZOVA2LogEngine *engine);
    /* The holder, or null when nothing is registered. */
    static LogEngineRegistry *instance();
    /* Deletes the holder; the engine stays alive. */
    static void destroy();
    /* Whether the registered engine writes entries of this level and category; false without one. */
    static bool accepts(int level, int category);
    /* Hands the entry to the registered engine; does nothing without one. */
    static void log(const LogEntry &entry);

    ZOVA2LogEngine *engine() const { return m_engine; }

private:
    explicit LogEngineRegistry(ZOVA2LogEngine *engine) : m_engine(engine) {}

    ZOVA2LogEngine *m_engine = nullptr;
};

#endif // LOGENGINEREGISTRY_H
