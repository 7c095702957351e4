#ifndef ZOVA2_DB_IO_H
#define ZOVA2_DB_IO_H

#include "core/logable.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

/*
 * The io database: table iosettings of the web interface, one row per configured I/O point keyed
 * by its I/O address (di®03_0), with its description, record range, role and pulse-counter
 * switches. The connection "zova_db_io" is opened once, read-write on the existing file (the table
 * belongs to the web interface; nothing here creates the file or the table), and used only by the
 * thread that opened it, the main thread. No lock: a statement that meets a busy database waits up
 * to 300000 ms.
 */
class ZOVA2_DB_IO : public QObject, public Logable
{
    Q_OBJECT

public:
    ZOVA2_DB_IO();
    /* Removes the connection this object opened. */
    ~ZOVA2_DB_IO() override;

    /* True when the connection opened; a missing file is an error, never made anew. */
    [[nodiscard]] bool openDatabase();

    /* The stored setting of the point; without a row or after a failed query the default: empty,
     * record 0, role 0, pccapable 1, pcactive 0. */
    QString getDescriptionByAddress(const QString &address);
    int getRecordByAddress(const QString &address);
    int getRoleByAddress(const QString &address);
    int getPcCapableByAddress(const QString &address);
    int getPcActiveByAddress(const QString &address);

    /* Updates the point's row, or inserts one with the table's defaults for the other columns; true
     * when that statement ran. */
    bool setDescriptionByAddress(const QString &address, const QString &description);
    bool setRecordByAddress(const QString &address, int record);
    bool setRoleByAddress(const QString &address, int role);
    bool setPcCapableByAddress(const QString &address, int pcCapable);
    bool setPcActiveByAddress(const QString &address, int pcActive);

    /* The text as an SQL string literal: single quotes around, inner single quotes doubled. */
    static QString quoteSqlText(const QString &text);

private:
    /* Column 0 of the first row of the getter's statement; false without a row or on failure. */
    bool selectByAddress(const QString &statement, const QString &address, QVariant *value);
    /* The setters' common step: UPDATE with the bound value when the row exists, else the INSERT
     * text of insertHead followed by the quoted values and ");". */
    bool writeByAddress(const QString &address, const QString &update, const QString &placeholder,
                        const QVariant &value, const QString &insertHead, const QStringList &insertValues);

    bool m_added = false;
};

#endif // ZOVA2_DB_IO_H
