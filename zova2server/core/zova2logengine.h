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
    /* Writes one entry; must be callable from any thread. */
    virtual void write(const LogEntry &entry) = 0;
};

#endif // ZOVA2LOGENGINE_H
