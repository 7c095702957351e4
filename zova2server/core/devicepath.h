#ifndef DEVICEPATH_H
#define DEVICEPATH_H

#include <QString>

/*
 * Every absolute path of the device (configuration, databases, sysfs, scripts) goes through
 * devicePath(). When the environment variable ZOVA_ROOT names a folder, that folder is put in
 * front of the path, so that the program can run in a prepared root; without it the path is
 * returned unchanged. Relative paths and empty texts are never changed.
 */
QString devicePath(const QString &path);

#endif // DEVICEPATH_H
