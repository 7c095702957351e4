#ifndef SQLITEFIXTURE_H
#define SQLITEFIXTURE_H

#include <QList>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QStringList>
#include <QVariant>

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

/* Every row of a query on an SQLite file, each column as text; empty when the file or query fails. */
inline QList<QStringList> queryRows(const QString &file, const QString &sql)
{
    const QString name = QStringLiteral("fixture_rows");
    QList<QStringList> result;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(sql)) {
                while (query.next()) {
                    QStringList row;
                    for (int i = 0; i < query.record().count(); ++i)
                        row.append(query.value(i).toString());
                    result.append(row);
                }
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return result;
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

/* The io settings table of the web interface's io database, with the defaults it ships. */
inline QString ioSettingsSchema()
{
    return QStringLiteral("CREATE TABLE iosettings (id INTEGER PRIMARY KEY AUTOINCREMENT, address TEXT, "
                          "description TEXT DEFAULT '', config TEXT DEFAULT '0', record INTEGER DEFAULT 0, "
                          "role INTEGER DEFAULT 0, pccapable INTEGER DEFAULT 1, pcactive INTEGER DEFAULT 0)");
}

#endif // SQLITEFIXTURE_H
