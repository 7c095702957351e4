/*
 * Drives GPIO lines through the text files of the sysfs gpio folder, each path passed through
 * devicePath. prepareOutput exports a line and makes it an output, and writeLevel then writes its
 * level. Both act only on files that exist, so without these files they do nothing or return
 * false.
 */
#include "sysfsgpio.h"

#include "core/devicepath.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

namespace {
const QString kGpioFolder = QStringLiteral("/sys/class/gpio");

QString linePath(int line, const char *file = nullptr)
{
    QString path = kGpioFolder + QStringLiteral("/gpio") + QString::number(line);
    if (file)
        path += QLatin1Char('/') + QLatin1String(file);
    return devicePath(path);
}

/* Truncates the file and writes the text; false when it does not open or the write falls short. */
bool writeSysfsText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    // A short write and a failed flush both count as failure.
    const bool written = file.write(text) == text.size() && file.flush();
    file.close();
    return written;
}
} // namespace

namespace sysfsgpio {

void prepareOutput(int line)
{
    const QString exportFile = devicePath(kGpioFolder + QStringLiteral("/export"));
    // The export is skipped when the line folder already exists. Its result is not checked; the
    // direction step below just finds its file or not.
    if (!QDir(linePath(line)).exists() && QFile::exists(exportFile))
        writeSysfsText(exportFile, QByteArray::number(line));
    const QString directionFile = linePath(line, "direction");
    if (QFile::exists(directionFile))
        writeSysfsText(directionFile, QByteArrayLiteral("out"));
}

bool writeLevel(int line, int level)
{
    const QString valueFile = linePath(line, "value");
    if (!QFile::exists(valueFile))
        return false;
    return writeSysfsText(valueFile, QByteArray::number(level));
}

} // namespace sysfsgpio
