#ifndef TESTROOT_H
#define TESTROOT_H

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

/*
 * A temporary device root: ZOVA_ROOT points at it while the object lives, so every device path
 * of the code under test lands inside it. Files are written by their device path.
 */
class TestRoot
{
public:
    TestRoot() { ::setenv("ZOVA_ROOT", m_dir.path().toLocal8Bit().constData(), 1); }
    ~TestRoot() { ::unsetenv("ZOVA_ROOT"); }

    QString path() const { return m_dir.path(); }
    /* The host path of a device path. */
    QString file(const QString &devicePath) const { return m_dir.path() + devicePath; }

    /* Writes the file in place; a program (executable) is written beside it and put in its place
     * at once, as the program under test may be starting the one it replaces just then. */
    bool write(const QString &devicePath, const QByteArray &content, bool executable = false) const
    {
        const QString host = file(devicePath);
        QDir().mkpath(QFileInfo(host).absolutePath());
        QFile f(executable ? host + QStringLiteral(".new") : host);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        const bool written = f.write(content) == content.size();
        f.close();
        if (!executable)
            return written;
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                         QFileDevice::ExeOther);
        return written && std::rename(QFile::encodeName(f.fileName()).constData(),
                                      QFile::encodeName(host).constData()) == 0;
    }

    QByteArray read(const QString &devicePath) const
    {
        QFile f(file(devicePath));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    bool exists(const QString &devicePath) const { return QFileInfo::exists(file(devicePath)); }
    bool mkdir(const QString &devicePath) const { return QDir().mkpath(file(devicePath)); }

private:
    QTemporaryDir m_dir;
};

#endif // TESTROOT_H
