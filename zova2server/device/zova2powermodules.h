#ifndef ZOVA2POWERMODULES_H
#define ZOVA2POWERMODULES_H

#include <QObject>

/*
 * The supply of the extension modules on GPIO 5 of the sysfs GPIO interface: level 1 on, level 0
 * off. Used only from the thread that created it; keeps no state and reports no failed write.
 */
class ZOVA2PowerModules : public QObject
{
    Q_OBJECT

public:
    /* Prepares GPIO 5 as an output; does not switch the supply. */
    ZOVA2PowerModules();

    /* Exports the line when needed and sets it to output; steps whose file is missing are skipped. */
    void initGpio();
    /* Writes the level (1 on, 0 off) to the line; nothing happens when the value file is missing. */
    void setPower(int level);
};

#endif // ZOVA2POWERMODULES_H
