/*
 * Builds the server application, installs signal handlers, then returns start's result.
 */
#include "core/zova2server.h"

int main(int argc, char *argv[])
{
    ZOVA2SERVER app(argc, argv);
    installSignalHandlers();
    return app.start();
}
