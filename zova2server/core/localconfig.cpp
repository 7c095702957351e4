/*
 * Holds the server's local settings in one LocalConfig object, which load() builds from an INI
 * file and which the static getters and setters reach through s_instance. readSettings() reads the
 * Server, Database and log groups. Every missing or invalid key is replaced by its default and
 * written back, so after load() the file lists every key. Getters fall back to the same defaults
 * while no instance exists, and the path getters pass their result through devicePath(). The
 * setters change the in-memory value first and then rewrite only that one key in the file the
 * instance was loaded from.
 */
#include "localconfig.h"

#include "devicepath.h"

#include <QSettings>

namespace {
// Null until the first load(); each later load() deletes it and replaces it, which is why every
// getter checks it for null.
LocalConfig *s_instance = nullptr;

// These defaults serve both as the written-back value for missing keys and as the getters'
// fallback; devicePath() is applied only in the getters, so the file keeps unprefixed paths.
const QString kDefaultZovamxDbPath = QStringLiteral("/var/www/html/resources/data/zovamx");
const QString kDefaultIoDbPath = QStringLiteral("/var/www/html/resources/data/iodatabase");
const QString kDefaultCounterDbPath = QStringLiteral("/var/www/html/resources/data/counter");
const QString kDefaultCounterDiscoveryDbPath =
    QStringLiteral("/var/www/html/resources/data/counterDiscovery");
const QString kDefaultDataDbPath = QStringLiteral("/var/www/html/resources/data/data");
const QString kDefaultDataDbTemplatePath = QStringLiteral("/var/www/html/resources/data-templates/data");
const QString kDefaultModbusTemplatesPath = QStringLiteral("/var/opt/etc/modbus/templates");
const QString kDefaultLogFolder = QStringLiteral("/var/opt/log/zova2server");
constexpr unsigned int kDefaultUdpDiscoveryPort = 1030;
constexpr unsigned int kMaxUdpPort = 65535;

/* A text key; missing or empty gives the default, which is written back. */
QString readText(QSettings &settings, const QString &key, const QString &defaultValue)
{
    // An empty default means that a missing key and an empty text are treated alike; for example,
    // "zovamx_db_path=" yields the default and rewrites the key.
    const QString value = settings.value(key, QString()).toString();
    if (!value.isEmpty())
        return value;
    settings.setValue(key, defaultValue);
    return defaultValue;
}

/* A signed key; missing, not a number or below 1 gives the default, which is written back. */
int readPositive(QSettings &settings, const QString &key, int defaultValue)
{
    bool ok = false;
    // Text such as "abc" fails toInt, and "0" or "-3" parse but fall below 1; both cases rewrite
    // the default, so data_db_partitions=0 becomes 6.
    const int value = settings.value(key, QString()).toInt(&ok);
    if (ok && value >= 1)
        return value;
    settings.setValue(key, defaultValue);
    return defaultValue;
}

/* A switch; missing gives the default; always written back with the effective value. */
bool readSwitch(QSettings &settings, const QString &key, bool defaultValue)
{
    // Writing the value back unconditionally adds missing keys to the file; for example, an absent
    // verifier_enabled is stored as true.
    const bool value = settings.value(key, defaultValue).toBool();
    settings.setValue(key, value);
    return value;
}
} // namespace

bool LocalConfig::load(const QString &iniPath)
{
    // A pointer obtained from instance() must not be kept across a later load(), because the old
    // object is deleted here.
    delete s_instance;
    s_instance = new LocalConfig;
    s_instance->readSettings(iniPath);
    // This result is always true; a missing file only produces defaults, which readSettings then
    // writes back.
    return true;
}

LocalConfig *LocalConfig::instance()
{
    return s_instance;
}

void LocalConfig::readSettings(const QString &iniPath)
{
    m_iniPath = iniPath;
    // The three groups are filled through this one QSettings, and the sync() after them flushes
    // every written-back default to the file.
    QSettings settings(iniPath, QSettings::IniFormat);
    readServerGroup(settings);
    readDatabaseGroup(settings);
    readLogGroup(settings);
    settings.sync();
}

void LocalConfig::readServerGroup(QSettings &settings)
{
    settings.beginGroup(QStringLiteral("Server"));
    m_verifierEnabled = readSwitch(settings, QStringLiteral("verifier_enabled"), true);
    m_udpDiscoveryEnabled = readSwitch(settings, QStringLiteral("udp_discovery_enabled"), true);
    bool ok = false;
    // A missing key reads as 0, which is rejected like any value above 65535; for example, 70000
    // becomes 1030 and is written back.
    m_udpDiscoveryPort = settings.value(QStringLiteral("udp_discovery_port"), 0).toUInt(&ok);
    if (!ok || m_udpDiscoveryPort == 0 || m_udpDiscoveryPort > kMaxUdpPort) {
        m_udpDiscoveryPort = kDefaultUdpDiscoveryPort;
        settings.setValue(QStringLiteral("udp_discovery_port"), m_udpDiscoveryPort);
    }
    m_modbusTemplatesPath =
        readText(settings, QStringLiteral("modbus_templates_path"), kDefaultModbusTemplatesPath);
    settings.endGroup();
}

void LocalConfig::readDatabaseGroup(QSettings &settings)
{
    settings.beginGroup(QStringLiteral("Database"));
    m_zovamxDbPath = readText(settings, QStringLiteral("zovamx_db_path"), kDefaultZovamxDbPath);
    m_ioDbPath = readText(settings, QStringLiteral("io_db_path"), kDefaultIoDbPath);
    m_counterDbPath = readText(settings, QStringLiteral("counter_db_path"), kDefaultCounterDbPath);
    m_counterDiscoveryDbPath =
        readText(settings, QStringLiteral("counter_discovery_db_path"), kDefaultCounterDiscoveryDbPath);
    m_dataDbPath = readText(settings, QStringLiteral("data_db_path"), kDefaultDataDbPath);
    m_dataDbTemplatePath =
        readText(settings, QStringLiteral("data_db_template_path"), kDefaultDataDbTemplatePath);
    m_dataDbPartitionSize = readPositive(settings, QStringLiteral("data_db_partition_size"), 512);
    m_dataDbPartitions = readPositive(settings, QStringLiteral("data_db_partitions"), 6);
    m_loadModbusTemplates = readSwitch(settings, QStringLiteral("load_modbus_templates"), true);
    settings.endGroup();
}

void LocalConfig::readLogGroup(QSettings &settings)
{
    settings.beginGroup(QStringLiteral("log"));
    m_logLevel = readPositive(settings, QStringLiteral("logLevel"), 5);
    m_storageDays = readPositive(settings, QStringLiteral("storageDays"), 30);
    m_logFolder = readText(settings, QStringLiteral("folder"), kDefaultLogFolder);
    settings.endGroup();
}

// This reads s_instance->m_iniPath, so it needs a loaded instance, which both setters check first;
// it opens the file afresh and changes only this one key.
bool LocalConfig::writeSwitch(const QString &group, const QString &key, bool value)
{
    QSettings settings(s_instance->m_iniPath, QSettings::IniFormat);
    settings.beginGroup(group);
    settings.setValue(key, value);
    settings.endGroup();
    settings.sync();
    return true;
}

bool LocalConfig::setLoadModbusTemplates(bool value)
{
    if (!s_instance)
        return false;
    // The in-memory value is changed before the file, so getters see it at once; writeSwitch
    // always reports true.
    s_instance->m_loadModbusTemplates = value;
    return writeSwitch(QStringLiteral("Database"), QStringLiteral("load_modbus_templates"), value);
}

bool LocalConfig::setVerifierEnabled(bool value)
{
    if (!s_instance)
        return false;
    s_instance->m_verifierEnabled = value;
    return writeSwitch(QStringLiteral("Server"), QStringLiteral("verifier_enabled"), value);
}

bool LocalConfig::getLoadModbusTemplates()
{
    // Without load(), both switches read true, matching the defaults that readSwitch uses.
    return s_instance ? s_instance->m_loadModbusTemplates.load() : true;
}

bool LocalConfig::getVerifierEnabled()
{
    return s_instance ? s_instance->m_verifierEnabled.load() : true;
}

bool LocalConfig::getUdpDiscoveryEnabled()
{
    return s_instance ? s_instance->m_udpDiscoveryEnabled : true;
}

unsigned int LocalConfig::getUdpDiscoveryPort()
{
    return s_instance ? s_instance->m_udpDiscoveryPort : kDefaultUdpDiscoveryPort;
}

QString LocalConfig::getZovamxDbPath()
{
    // devicePath() runs on every call and reads ZOVA_ROOT afresh each time, while the stored path
    // stays unprefixed.
    return devicePath(s_instance ? s_instance->m_zovamxDbPath : kDefaultZovamxDbPath);
}

QString LocalConfig::getIoDbPath()
{
    return devicePath(s_instance ? s_instance->m_ioDbPath : kDefaultIoDbPath);
}

QString LocalConfig::getCounterDbPath()
{
    return devicePath(s_instance ? s_instance->m_counterDbPath : kDefaultCounterDbPath);
}

QString LocalConfig::getCounterDiscoveryDbPath()
{
    return devicePath(s_instance ? s_instance->m_counterDiscoveryDbPath : kDefaultCounterDiscoveryDbPath);
}

QString LocalConfig::getDataDbPath()
{
    return devicePath(s_instance ? s_instance->m_dataDbPath : kDefaultDataDbPath);
}

QString LocalConfig::getDataDbTemplatePath()
{
    return devicePath(s_instance ? s_instance->m_dataDbTemplatePath : kDefaultDataDbTemplatePath);
}

QString LocalConfig::getModbusTemplatesPath()
{
    return devicePath(s_instance ? s_instance->m_modbusTemplatesPath : kDefaultModbusTemplatesPath);
}

QString LocalConfig::getLogFolder()
{
    return devicePath(s_instance ? s_instance->m_logFolder : kDefaultLogFolder);
}

int LocalConfig::getStorageDays()
{
    // These fallbacks repeat the literals given to readPositive in readLogGroup and
    // readDatabaseGroup, so the two must be kept equal.
    return s_instance ? s_instance->m_storageDays : 30;
}

int LocalConfig::getLogLevel()
{
    return s_instance ? s_instance->m_logLevel : 5;
}

int LocalConfig::getDataDbPartitionSize()
{
    return s_instance ? s_instance->m_dataDbPartitionSize : 512;
}

int LocalConfig::getDataDbPartitions()
{
    return s_instance ? s_instance->m_dataDbPartitions : 6;
}
