#ifndef IOCONTROLLER_FUZZ_BENCH_H
#define IOCONTROLLER_FUZZ_BENCH_H

/*
 * The I/O controller as the fuzz targets of its text interfaces meet it: started as the application
 * starts it, on the simulated I/O library in a temporary device root, with an io database and a
 * settings database, on the device model "ZOVA2-M" and a base unit with a measuring module, a DI
 * module, a relay module and a TQ-PL5 module. The root lies on /dev/shm where there is one, since
 * many inputs write the io database. The polling thread runs; its reports are delivered after each
 * input, and every input meets the hardware as it was laid out.
 */

#include "core/zova2_db_zovamx.h"
#include "core/zova2model.h"
#include "io/zova2iocontroller.h"

#include "qj_io_sim.h"
#include "sqlitefixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QString>

#include <cstdlib>
#include <string>

namespace fuzzbench {

const QString kDataFolder = QStringLiteral("/var/www/html/resources/data");

inline qjiosim::Layout layout()
{
    qjiosim::Layout hardware;
    hardware.modules = {{1, "TQ-AX5c"}, {2, "TQ-DI8"}, {3, "TQ-RL8"}, {4, "TQ-PL5"}};
    return hardware;
}

/*
 * Makes the temporary device root, points ZOVA_ROOT at it and returns its path; aborts on failure.
 * A run that ends normally removes it; one that finds a fault leaves it for a look.
 */
inline QString makeRoot()
{
    static std::string root = QDir(QStringLiteral("/dev/shm")).exists() ? "/dev/shm" : "/tmp";
    root += "/zova2-io-fuzz-XXXXXX";
    if (!mkdtemp(&root[0]))
        abort();
    setenv("ZOVA_ROOT", root.c_str(), 1);
    atexit([] { QDir(QString::fromStdString(root)).removeRecursively(); });
    return QString::fromStdString(root);
}

/* The application, the databases and the started controller; made once, for the whole run. */
inline ZOVA2IOCOntroller *startController()
{
    static int argc = 1;
    static char name[] = "zova2_io_fuzzer";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = new QCoreApplication(argc, argv);
    (void)app;
    const QString root = makeRoot();
    QDir().mkpath(root + kDataFolder);
    if (!execSql(root + kDataFolder + QStringLiteral("/iodatabase"), {ioSettingsSchema()}) ||
        !execSql(root + kDataFolder + QStringLiteral("/zovamx"), {settingsSchema()}) ||
        !qjiosim::reset(layout()))
        abort();
    ZOVA2Model::init(QStringLiteral("ZOVA2-M"));
    auto *controller = new ZOVA2IOCOntroller;
    controller->setDatabases(nullptr, new ZOVA2_DB_ZOVAMX);
    emit controller->sigStart();
    if (!controller->isStarted())
        abort();
    return controller;
}

/* After an input: the hardware laid out anew, then the reports and due timers of the event loop. */
inline void settle()
{
    qjiosim::reset(layout());
    QCoreApplication::processEvents();
}

} // namespace fuzzbench

#endif // IOCONTROLLER_FUZZ_BENCH_H
