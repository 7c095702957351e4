#ifndef SYSFSGPIO_H
#define SYSFSGPIO_H

/*
 * The board lines of the sysfs GPIO interface (/sys/class/gpio under ZOVA_ROOT). Nothing here
 * logs: on a system without the interface every call does nothing.
 */
namespace sysfsgpio {

/*
 * Exports the line when /sys/class/gpio/gpioN does not exist yet (and the export file does), then
 * sets its direction to "out" when the direction file exists. Steps whose file is missing or does
 * not open are skipped.
 */
void prepareOutput(int line);

/* Writes the level as decimal text to the line's value file; false when it is missing or the write failed. */
bool writeLevel(int line, int level);

} // namespace sysfsgpio

#endif // SYSFSGPIO_H
