/*
 * Reads and writes the per-address rows of the iosettings table in the I/O SQLite database through
 * one named Qt SQL connection. openDatabase registers and opens that connection and must run
 * first: every getter and setter looks it up by name and fails when it is not open. Getters run a
 * prepared select bound to :address and return the first column of the first row, or a default
 * when the query fails or finds no row. Setters update an existing row with a bound value, or
 * insert a new row whose values are quoted into the statement text. The destructor closes and
 * removes the connection only when openDatabase was called.
 */
#include "zova2_db_io.h"

#include "core/localconfig.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QUrl>

namespace {
// Name of the connection in Qt's registry; connection() and the destructor find it by this name.
const QString kConnectionName = QStringLiteral("zova_db_io");
// The URI form with mode=rw makes SQLite open the existing file only: a missing database is an
// error, not a new empty file at the web interface's path.
const QString kConnectOptions = QStringLiteral("QSQLITE_BUSY_TIMEOUT=300000;QSQLITE_OPEN_URI");
// Placeholder bound to the row's address in every select and update.
const QString kAddress = QStringLiteral(":address");
const QString kSelectDescription =
    QStringLiteral("SELECT description from iosettings where address = (:address)");
const QString kSelectRecord = QStringLiteral("SELECT record from iosettings where address = (:address)");
const QString kSelectRole = QStringLiteral("SELECT role from iosettings where address = (:address)");
const QString kSelectPcCapable =
    QStringLiteral("SELECT pccapable from iosettings where address = (:address)");
const QString kSelectPcActive = QStringLiteral("SELECT pcactive from iosettings where address = (:address)");
// Head of the insert that names all seven columns; writeByAddress appends the quoted values and
// the closing parenthesis.
const QString kInsertAll = QStringLiteral(
    "INSERT INTO iosettings (address, description, config, record, role, pccapable, pcactive) VALUES (");

/* The connection, opened again when it was closed; not open when it was never made or cannot open. */
QSqlDatabase connection()
{
    return QSqlDatabase::database(kConnectionName);
}

QString readWriteUri(const QString &path)
{
    return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded) + QStringLiteral("?mode=rw");
}
} // namespace

ZOVA2_DB_IO::ZOVA2_DB_IO() : Logable(QStringLiteral("zova2"), QStringLiteral("DB_IO")) {}

ZOVA2_DB_IO::~ZOVA2_DB_IO()
{
    // Without openDatabase no connection of this name was added, so there is nothing to close or
    // remove.
    if (!m_added)
        return;
    // database(name, false) fetches the connection without reopening it, so a closed connection is
    // not opened just to be closed.
    QSqlDatabase::database(kConnectionName, false).close();
    QSqlDatabase::removeDatabase(kConnectionName);
}

bool ZOVA2_DB_IO::openDatabase()
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kConnectionName);
    // Set before open, so the destructor removes the connection even when opening fails.
    m_added = true;
    db.setDatabaseName(readWriteUri(LocalConfig::getIoDbPath()));
    db.setConnectOptions(kConnectOptions);
    // QSQLITE_BUSY_TIMEOUT makes a statement on a locked database wait up to 300000 ms, five
    // minutes, before it fails.
    if (db.open())
        return true;
    logError(QStringLiteral("ZOVA2_DB_IO: Error: connection with 'io' database failed!"), QString(),
             QString());
    return false;
}

bool ZOVA2_DB_IO::selectByAddress(const QString &statement, const QString &address, QVariant *value)
{
    QSqlDatabase db = connection();
    if (!db.isOpen())
        return false;
    QSqlQuery query(db);
    query.prepare(statement);
    query.bindValue(kAddress, address);
    // A missing row for the address counts as failure, the same as a failed query.
    if (!query.exec() || !query.next())
        return false;
    *value = query.value(0);
    return true;
}

QString ZOVA2_DB_IO::getDescriptionByAddress(const QString &address)
{
    QVariant value;
    return selectByAddress(kSelectDescription, address, &value) ? value.toString() : QString();
}

int ZOVA2_DB_IO::getRecordByAddress(const QString &address)
{
    QVariant value;
    return selectByAddress(kSelectRecord, address, &value) ? value.toInt() : 0;
}

int ZOVA2_DB_IO::getRoleByAddress(const QString &address)
{
    QVariant value;
    return selectByAddress(kSelectRole, address, &value) ? value.toInt() : 0;
}

int ZOVA2_DB_IO::getPcCapableByAddress(const QString &address)
{
    QVariant value;
    // Unlike the other integer getters, a missing row or failed query gives 1, not 0.
    return selectByAddress(kSelectPcCapable, address, &value) ? value.toInt() : 1;
}

int ZOVA2_DB_IO::getPcActiveByAddress(const QString &address)
{
    QVariant value;
    return selectByAddress(kSelectPcActive, address, &value) ? value.toInt() : 0;
}

bool ZOVA2_DB_IO::writeByAddress(const QString &address, const QString &update, const QString &placeholder,
                                 const QVariant &value, const QString &insertHead,
                                 const QStringList &insertValues)
{
    QSqlDatabase db = connection();
    if (!db.isOpen())
        return false;
    QSqlQuery select(db);
    // The description select only tests whether a row for the address exists.
    select.prepare(kSelectDescription);
    select.bindValue(kAddress, address);
    if (!select.exec())
        return false;
    QSqlQuery change(db);
    // An existing row is updated in place: the value is bound to the update's own placeholder and
    // the address to :address.
    if (select.next()) {
        change.prepare(update);
        change.bindValue(placeholder, value);
        change.bindValue(kAddress, address);
        return change.exec();
    }
    // setRecordByAddress with address A1 and record 5 inserts 'A1','','0','5' for address,
    // description, config and record.
    QStringList quoted;
    for (const QString &text : insertValues)
        quoted << quoteSqlText(text);
    // Run as it stands: no placeholder processing may touch the quoted texts.
    return change.exec(insertHead + quoted.join(QLatin1Char(',')) + QStringLiteral(");"));
}

bool ZOVA2_DB_IO::setDescriptionByAddress(const QString &address, const QString &description)
{
    return writeByAddress(
        address,
        QStringLiteral("UPDATE iosettings set description = (:description) where address = (:address)"),
        QStringLiteral(":description"), description,
        QStringLiteral("INSERT INTO iosettings (address, description) VALUES ("), {address, description});
}

bool ZOVA2_DB_IO::setRecordByAddress(const QString &address, int record)
{
    return writeByAddress(
        address,
        QStringLiteral("UPDATE iosettings set record = (:record_interval) where address = (:address)"),
        QStringLiteral(":record_interval"), record,
        QStringLiteral("INSERT INTO iosettings (address, description, config, record) VALUES ("),
        {address, QString(), QStringLiteral("0"), QString::number(record)});
}

bool ZOVA2_DB_IO::setRoleByAddress(const QString &address, int role)
{
    return writeByAddress(
        address, QStringLiteral("UPDATE iosettings set role = (:cntr_role) where address = (:address)"),
        QStringLiteral(":cntr_role"), role,
        QStringLiteral("INSERT INTO iosettings (address, description, config, record, role) VALUES ("),
        {address, QString(), QStringLiteral("0"), QStringLiteral("0"), QString::number(role)});
}

bool ZOVA2_DB_IO::setPcCapableByAddress(const QString &address, int pcCapable)
{
    return writeByAddress(
        address, QStringLiteral("UPDATE iosettings set pccapable = (:pc_capable) where address = (:address)"),
        QStringLiteral(":pc_capable"), pcCapable, kInsertAll,
        {address, QString(), QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0"),
         QString::number(pcCapable), QStringLiteral("0")});
}

bool ZOVA2_DB_IO::setPcActiveByAddress(const QString &address, int pcActive)
{
    return writeByAddress(
        address, QStringLiteral("UPDATE iosettings set pcactive = (:pc_active) where address = (:address)"),
        QStringLiteral(":pc_active"), pcActive, kInsertAll,
        {address, QString(), QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0"),
         QStringLiteral("1"), QString::number(pcActive)});
}

// Single quotes are doubled and the text wrapped in quotes: it's becomes 'it''s', and an empty
// text becomes ''.
QString ZOVA2_DB_IO::quoteSqlText(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}
