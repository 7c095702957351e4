#include "zova2counterscontroller.h"

#include "core/localconfig.h"
#include "meters/zova2_db_counter.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QFileInfoList>

#include <algorithm>

/* The Modbus meter models: every template file of the templates folder as a model row with its
 * datapoints in the counter database. */

namespace {
/* The template files, newest first; files of equal time by name. Hidden files, links and folders
 * are no templates. */
QFileInfoList templateFiles()
{
    QDir folder(LocalConfig::getModbusTemplatesPath());
    QFileInfoList files =
        folder.entryInfoList({QStringLiteral("*.json")}, QDir::Files | QDir::NoSymLinks, QDir::Unsorted);
    std::sort(files.begin(), files.end(), [](const QFileInfo &a, const QFileInfo &b) {
        const QDateTime timeA = a.lastModified();
        const QDateTime timeB = b.lastModified();
        return timeA != timeB ? timeA > timeB : a.fileName() < b.fileName();
    });
    return files;
}
} // namespace

bool ZOVA2CountersController::loadModbusModels()
{
    qDebug() << "loading modbus counter models ....";
    bool result = false;
    if (m_counterDb)
        result = reloadModels();
    else
        logError(
            QStringLiteral("ZOVA2CountersController::loadModbusModels : no counter database, the counters "
                           "controller has not started!"));
    qDebug() << "done";
    return result;
}

/* Readers of the file see the old models until the new ones are complete. */
bool ZOVA2CountersController::reloadModels()
{
    if (!m_counterDb->startTransaction()) {
        logError(QStringLiteral(
            "ZOVA2CountersController::loadModbusModels() : ERROR: Could not start transaction!"));
        return false;
    }
    if (!m_counterDb->emptyModbusTemplatesTables()) {
        logError(QStringLiteral(
            "ZOVA2CountersController::loadModbusModels() : ERROR: deletion of old data failed!"));
        m_counterDb->rollbackTransaction();
        return false;
    }
    bool result = true;
    for (const QFileInfo &file : templateFiles())
        result = storeModel(file) && result;
    if (!m_counterDb->commitTransaction()) {
        logError(QStringLiteral(
            "ZOVA2CountersController::loadModbusModels() : ERROR: Could not commit transaction!"));
        m_counterDb->rollbackTransaction();
        return false;
    }
    return result;
}

/* The file's name goes into every request of a Modbus meter of that model: one that could end a
 * field of the request is refused. */
bool ZOVA2CountersController::storeModel(const QFileInfo &file)
{
    if (file.fileName().contains(QChar(0x00AE))) {
        logError(
            QStringLiteral("ZOVA2CountersController::loadModbusModels : template file '%1' skipped, its name "
                           "cannot go into a request!")
                .arg(excerpt(file.fileName(), 64)));
        return false;
    }
    ZOVA2Counter model(ZOVA2Counter::BUS_MODBUS);
    if (!model.setDataFromModelTemplateFile(file.absoluteFilePath())) {
        logError(
            QStringLiteral("ZOVA2CountersController::loadModbusModels : loading template for MODBUS counter "
                           "'%1' failed!")
                .arg(model.getName()));
        return false;
    }
    if (!m_counterDb->saveCounterAsModel(model)) {
        logError(
            QStringLiteral("ZOVA2CountersController::loadModbusModels : Database storage of counter '%1' "
                           "failed!")
                .arg(model.getName()));
        return false;
    }
    logDebug(QStringLiteral("ZOVA2CountersController::loadModbusModels : Counter '%1' stored in the database")
                 .arg(model.getName()));
    return true;
}
