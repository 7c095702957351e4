#ifndef ZOVA2LOGENGINE_H
#define ZOVA2LOGENGINE_H

class LogEntry;

/* Interface of the process's one log engine. */
class ZOVA2LogEngine
{
public:
    virtual ~ZOVA2LogEngine() = default;
    /* Prepares the engine; false when it cannot write. */
    virtual bool open() = 0;
    virtual void close() = 0;
    /*
     * Whether the engine writes entries of this level and category. Asked before an entry is built,
     * from any thread; the engine must not change its answer once other threads run. Takes all.
     */
    virtual bool accepts(int /*level*/, int /*category*/) const { return true; }
    /* Writes one entry; must be callable from any thread. */
    virtual void write(const LogEntry &entry) = 0;
};

#endif // ZOVA2LOGENGINE_H
