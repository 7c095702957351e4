#ifndef SQLITEFIXTURE_H
#define SQLITEFIXTURE_H

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

/* Runs statements on an SQLite file (created when missing); false and the failing statement on error. */
inline bool execSql(const QString &file, const QStringList &statements, QString *error = nullptr)
{
    const QString name = QStringLiteral("fixture_exec");
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        ok = db.open();
        for (const QString &sql : statements) {
            QSqlQuery query(db);
            if (ok && !query.exec(sql)) {
                ok = false;
                if (error)
                    *error = sql + QStringLiteral(": ") + query.lastError().text();
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

/* The tables of the data database template as the web interface ships it. */
inline QStringList dataTemplateSchema()
{
    return {QStringLiteral("CREATE TABLE Measurements (id INTEGER PRIMARY KEY AUTOINCREMENT, dpid INTEGER, "
                           "sampletime TEXT, value TEXT, flags TEXT, reason TEXT)"),
            QStringLiteral("CREATE TABLE ioevents (id INTEGER PRIMARY KEY AUTOINCREMENT, type TEXT, "
                           "address TEXT, timestamp TEXT, valuestr TEXT, origin TEXT, hand INTEGER)")};
}

/* The settings table of the web interface's settings database. */
inline QString settingsSchema()
{
    return QStringLiteral(
        "CREATE TABLE settings (id INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT, value TEXT)");
}

#endif // SQLITEFIXTURE_H
