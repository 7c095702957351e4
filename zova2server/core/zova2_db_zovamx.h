#ifndef ZOVA2_DB_ZOVAMX_H
#define ZOVA2_DB_ZOVAMX_H

#include "logable.h"

#include <QMutex>
#include <QObject>
#include <QString>

#include <functional>

class QSqlDatabase;

/*
 * The settings table (key, value) of the web interface's database. No connection stays open:
 * each operation opens the connection "zova_db_zovamx", runs its statements and removes it again,
 * under the object's lock, so operations from the main thread and the console thread never overlap.
 * The table belongs to the web interface; nothing here creates it.
 */
class ZOVA2_DB_ZOVAMX : public QObject, public Logable
{
    Q_OBJECT

public:
    ZOVA2_DB_ZOVAMX();

    /* True when the database opens; the connection is closed again at once. */
    bool openDatabase();
    /* The value of key; "" for an empty or NULL value; "ERROR" for a missing key or any failure. */
    QString getSettingsStrValueByKeyword(const QString &key);
    /* The value of key as an integer; 0 for a missing key, a non-number or any failure. */
    int getSyncPulseAttribByKeyword(const QString &key);
    /* Updates the row of key or inserts one; true when that statement succeeded. Serves every key. */
    bool setSyncPulseAttribByKeyword(const QString &key, const QString &value);
    /* The text as an SQL string literal: single quotes around, inner single quotes doubled. */
    static QString quoteSqlText(const QString &text);

private:
    /* Opens the connection, runs work on it, closes and removes it; failure value when it cannot open. */
    template <typename T>
    T withDatabase(T failure, const std::function<T(QSqlDatabase &)> &work);
    QString selectValue(QSqlDatabase &db, const QString &key, const QString &caller, bool *found);

    QMutex m_lock;
};

#endif // ZOVA2_DB_ZOVAMX_H
