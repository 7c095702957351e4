/*
 * Holds the SQL that builds the two counter databases for the tests: the device paths of both
 * files and, for each, a list of CREATE TABLE statements that a caller runs on a fresh file. The
 * counter database gets counters with their extension, datapoints with their extension, and the
 * two Modbus model tables. The discovery database gets only slimmer Counter and Datapoints tables.
 * Column types and defaults matter, because the controller code reads and writes these columns
 * directly.
 */
#ifndef COUNTERDBFIXTURE_H
#define COUNTERDBFIXTURE_H

#include <QString>
#include <QStringList>

/*
 * The tables of the counter databases as the web interface creates them: the columns that meter
 * reading reads and writes, with the types it expects. The Modbus model tables are those the model
 * reload itself makes.
 */

const QString kCounterDb = QStringLiteral("/var/www/html/resources/data/counter");
// Both paths are device paths; a test turns them into files inside its own root with root.file().
const QString kCounterDiscoveryDb = QStringLiteral("/var/www/html/resources/data/counterDiscovery");

// Counter_Extension and Datapoints carry znr as a plain column with no foreign key, so rows can be
// inserted in any table order.
inline QStringList counterDbSchema()
{
    // The Counter defaults (rank 0, use_sec 0, first_lp_dp 0, status 1) apply to every test row
    // that leaves those columns out.
    return {
        QStringLiteral(
            "CREATE TABLE Counter (znr INTEGER PRIMARY KEY AUTOINCREMENT, id INTEGER, address TEXT, "
            "prim INTEGER, name TEXT, bus TEXT, devicetype TEXT, baud INTEGER, rank INTEGER DEFAULT 0, "
            "use_sec INTEGER DEFAULT 0, config TEXT, first_lp_dp INTEGER DEFAULT 0, last_sync TEXT, "
            "status INTEGER DEFAULT 1)"),
        QStringLiteral("CREATE TABLE Counter_Extension (znr INTEGER, s0m_start_value REAL, "
                       "s0m_start_pulse INTEGER)"),
        QStringLiteral(
            "CREATE TABLE Datapoints (id INTEGER PRIMARY KEY AUTOINCREMENT, znr INTEGER, dpnr INTEGER, "
            "register TEXT, name TEXT, factor TEXT, unit TEXT, range INTEGER DEFAULT 0, last TEXT, "
            "bacnet_id INTEGER DEFAULT 0, freeze_id INTEGER DEFAULT 0)"),
        QStringLiteral("CREATE TABLE Datapoints_extension (id INTEGER PRIMARY KEY, readout TEXT, measuring "
                       "INTEGER, prim INTEGER, u INTEGER, i INTEGER, datatype TEXT, sens_type INTEGER, "
                       "sens_offset REAL, obis_id TEXT, app TEXT, app_args TEXT, config TEXT)"),
        QStringLiteral(
            "CREATE TABLE `ModbusCounterModels` ( `model_id` INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, "
            "`address` INTEGER, `modelname` TEXT, `template` TEXT)"),
        QStringLiteral(
            "CREATE TABLE `ModbusCounterModelsDatapoints` ( `db_id` INTEGER PRIMARY KEY AUTOINCREMENT "
            "UNIQUE, `model_id` INTEGER, `dpnr` INTEGER, `register` INTEGER, `name` TEXT, `unit` TEXT, "
            "`format` TEXT, `factor` TEXT, `obis_id` TEXT);"),
    };
}

// The discovery Counter has no id, rank, use_sec, last_sync or status columns, and its Datapoints
// has no last, bacnet_id or freeze_id, so statements written for the counter database won't run
// here unchanged.
inline QStringList counterDiscoveryDbSchema()
{
    return {
        QStringLiteral(
            "CREATE TABLE Counter (znr INTEGER PRIMARY KEY AUTOINCREMENT, address TEXT, prim INTEGER, "
            "name TEXT, bus TEXT, devicetype TEXT, baud INTEGER, first_lp_dp INTEGER DEFAULT 0, "
            "config TEXT)"),
        QStringLiteral(
            "CREATE TABLE Datapoints (id INTEGER PRIMARY KEY AUTOINCREMENT, znr INTEGER, dpnr INTEGER, "
            "register TEXT, name TEXT, factor TEXT, unit TEXT, range INTEGER DEFAULT 0)"),
    };
}

#endif // COUNTERDBFIXTURE_H
