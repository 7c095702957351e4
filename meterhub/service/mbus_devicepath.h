#ifndef MBUS_DEVICEPATH_H
#define MBUS_DEVICEPATH_H

#include <cstddef>

/*
 * Every absolute device path of meterhub (counter.conf, the log file, the bus path or bus file,
 * the output folder, the template folder) goes through mbusDevicePath() when it is opened. When the
 * environment variable ZOVA_ROOT names a folder, that folder is put in front of the path, so the
 * program can run in a prepared root; without it the path stays as it is. Relative paths and empty
 * texts are never changed, nor a path that already lies under the root.
 *
 * Writes the result into out (outSize bytes) and returns out, or nullptr when it does not fit.
 */
char *mbusDevicePath(const char *path, char *out, size_t outSize);

#endif // MBUS_DEVICEPATH_H
