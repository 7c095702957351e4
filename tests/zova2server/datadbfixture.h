#ifndef DATADBFIXTURE_H
#define DATADBFIXTURE_H

#include "core/localconfig.h"
#include "core/logengineregistry.h"
#include "core/logentry.h"

#include "capturinglogengine.h"
#include "sqlitefixture.h"
#include "testroot.h"
#include "waituntil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QVariant>

/*
 * Shared pieces of the data database tests: a device root with the ini file, the data template the
 * web interface would provide (plus test triggers that refuse chosen values), a fake /bin/cp, a
 * capturing log engine and small SQL helpers that open and close their own connections.
 */
namespace datadb {

const QString kDataDir = QStringLiteral("/var/www/html/resources/data");
const QString kDataPath = QStringLiteral("/var/www/html/resources/data/data");
const QString kTemplatePath = QStringLiteral("/var/www/html/resources/data-templates/data");
const QString kIniPath = QStringLiteral("/var/opt/etc/zova2server.ini");
const QString kCpCalls = QStringLiteral("/cp.calls");
const QChar kSep(0x00AE);

/* Values for which the test template's triggers refuse a row: the statement only, or the transaction. */
const QString kRejectedValue = QStringLiteral("rejected");
const QString kRollbackValue = QStringLiteral("rollback");

inline void ensureApplication()
{
    static int argc = 1;
    static char name[] = "zova2_storage_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
}

using ::waitUntil;

/* Runs statements on a file through a connection of its own; false (with the error) on failure. */
/* Every row of a query, each column as text. */
inline QList<QStringList> rows(const QString &file, const QString &sql)
{
    return queryRows(file, sql);
}

inline int rowCount(const QString &file, const QString &table)
{
    const QList<QStringList> r = rows(file, QStringLiteral("SELECT COUNT(*) FROM ") + table);
    return r.isEmpty() ? -1 : r.first().first().toInt();
}

/* The file change counter of an SQLite file: it grows by one per committed write transaction. */
inline quint32 changeCounter(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray header = f.read(28);
    if (header.size() < 28)
        return 0;
    const auto byte = [&](int i) { return static_cast<quint32>(static_cast<unsigned char>(header.at(i))); };
    return byte(24) << 24 | byte(25) << 16 | byte(26) << 8 | byte(27);
}

/* True when this process holds a descriptor on the file (an open SQLite connection does). */
inline bool fileOpenInProcess(const QString &file)
{
    const QString target = QFileInfo(file).canonicalFilePath();
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        if (QFile::symLinkTarget(fds.filePath(fd)) == target)
            return true;
    }
    return false;
}

enum class CopyProgram { Copies, Fails, DoesNothing };

/* The device root of one test with configuration, template and copy program. */
class DataRoot
{
public:
    DataRoot()
    {
        root.mkdir(kDataDir);
        createTemplate();
        installCopyProgram(CopyProgram::Copies);
    }

    /* Writes the Database group and (re)loads LocalConfig. */
    void configure(int partitionSizeMiB, int partitions, const QString &dataPath = kDataPath)
    {
        QSettings settings(root.file(kIniPath), QSettings::IniFormat);
        settings.setValue(QStringLiteral("Database/data_db_path"), dataPath);
        settings.setValue(QStringLiteral("Database/data_db_template_path"), kTemplatePath);
        settings.setValue(QStringLiteral("Database/data_db_partition_size"), partitionSizeMiB);
        settings.setValue(QStringLiteral("Database/data_db_partitions"), partitions);
        settings.sync();
        LocalConfig::load(root.file(kIniPath));
    }

    void createTemplate()
    {
        QFile::remove(root.file(kTemplatePath));
        root.mkdir(QFileInfo(kTemplatePath).path());
        const QString reject = QStringLiteral("CREATE TRIGGER %1_%2 BEFORE INSERT ON %1 WHEN NEW.%3 = '%4' "
                                              "BEGIN SELECT RAISE(%5, 'refused'); END");
        execSql(root.file(kTemplatePath),
                dataTemplateSchema() +
                    QStringList{reject.arg("Measurements", "abort", "value", kRejectedValue, "ABORT"),
                                reject.arg("Measurements", "rollback", "value", kRollbackValue, "ROLLBACK"),
                                reject.arg("ioevents", "abort", "valuestr", kRejectedValue, "ABORT"),
                                reject.arg("ioevents", "rollback", "valuestr", kRollbackValue, "ROLLBACK")});
    }

    /* The fake /bin/cp notes each call with its arguments in /cp.calls. */
    void installCopyProgram(CopyProgram kind)
    {
        static const char *const kActions[] = {"exec cp \"$@\"", "exit 1", "exit 0"};
        const QByteArray script = QByteArray("#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/..") +
                                  kCpCalls.toUtf8() + "\"\n" + kActions[static_cast<int>(kind)] + "\n";
        root.write(QStringLiteral("/bin/cp"), script, true);
    }

    int copyCalls() const
    {
        const QByteArray calls = root.read(kCpCalls);
        return calls.count('\n');
    }

    /* Host path of a partition: data_db_path, "-" and the number in ten digits. */
    QString partition(int number, const QString &dataPath = kDataPath) const
    {
        return root.file(dataPath) + QStringLiteral("-%1").arg(number, 10, 10, QLatin1Char('0'));
    }

    /* A partition made from the template, as a rotation would leave it. */
    bool makePartition(int number) const { return QFile::copy(root.file(kTemplatePath), partition(number)); }

    QStringList dataFiles() const
    {
        QStringList names = QDir(root.file(kDataDir)).entryList(QDir::Files, QDir::Name);
        return names;
    }

    TestRoot root;
};

} // namespace datadb

#endif // DATADBFIXTURE_H
