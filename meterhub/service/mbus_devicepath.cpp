/*
 * Puts the ZOVA_ROOT folder in front of an absolute path unless the path already lies under it.
 * Trailing slashes of the root are dropped first. A result that does not fit out gives nullptr.
 */
#include "mbus_devicepath.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

char *mbusDevicePath(const char *path, char *out, size_t outSize)
{
    if (!path || !out || outSize == 0)
        return nullptr;
    const char *root = path[0] == '/' ? getenv("ZOVA_ROOT") : nullptr;
    size_t rootLength = root ? strlen(root) : 0;
    // With ZOVA_ROOT "/srv/r/" the length drops to 6, so "/var/x" becomes "/srv/r/var/x"; a root
    // of only slashes leaves every path as it is.
    while (rootLength > 0 && root[rootLength - 1] == '/')
        rootLength--;
    const bool underRoot = rootLength > 0 && strncmp(path, root, rootLength) == 0 && path[rootLength] == '/';
    if (rootLength == 0 || underRoot)
        rootLength = 0;
    const int written =
        snprintf(out, outSize, "%.*s%s", static_cast<int>(rootLength), root ? root : "", path);
    if (written < 0 || static_cast<size_t>(written) >= outSize)
        return nullptr;
    return out;
}
