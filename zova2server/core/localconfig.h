#ifndef LOCALCONFIG_H
#define LOCALCONFIG_H

#include <QString>

#include <atomic>

class QSettings;

/*
 * Process-wide settings of zova2Server, read once from the ini file at start-up. Reading completes
 * the file: missing or invalid keys are written back with their defaults, the three switches always
 * with their effective values. Getters work without a record and then give the built-in defaults.
 * Path getters return the path resolved through devicePath(); the file keeps the device's paths.
 *
 * The record is written during start-up before other threads run; afterwards only the two switches
 * with setters change, and they are atomic.
 */
class LocalConfig
{
public:
    /* Creates and publishes the record, then reads iniPath. Always true. */
    static bool load(const QString &iniPath);
    /* The process-wide record, or null before load(). */
    static LocalConfig *instance();

    static bool getLoadModbusTemplates();
    static bool getVerifierEnabled();
    static bool getUdpDiscoveryEnabled();
    static unsigned int getUdpDiscoveryPort();
    static QString getZovamxDbPath();
    static QString getIoDbPath();
    static QString getCounterDbPath();
    static QString getCounterDiscoveryDbPath();
    static QString getDataDbPath();
    static QString getDataDbTemplatePath();
    static QString getModbusTemplatesPath();
    static QString getLogFolder();
    static int getStorageDays();
    static int getLogLevel();
    static int getDataDbPartitionSize();
    static int getDataDbPartitions();

    /* Store the switch and write its key to the ini file at once; false without a record. */
    static bool setLoadModbusTemplates(bool value);
    static bool setVerifierEnabled(bool value);

private:
    LocalConfig() = default;
    void readSettings(const QString &iniPath);
    void readServerGroup(QSettings &settings);
    void readDatabaseGroup(QSettings &settings);
    void readLogGroup(QSettings &settings);
    static bool writeSwitch(const QString &group, const QString &key, bool value);

    QString m_iniPath;
    int m_logLevel = 5;
    int m_storageDays = 30;
    QString m_logFolder;
    QString m_zovamxDbPath;
    QString m_ioDbPath;
    QString m_counterDbPath;
    QString m_counterDiscoveryDbPath;
    QString m_dataDbPath;
    QString m_dataDbTemplatePath;
    QString m_modbusTemplatesPath;
    std::atomic<bool> m_loadModbusTemplates{true};
    std::atomic<bool> m_verifierEnabled{true};
    bool m_udpDiscoveryEnabled = true;
    unsigned int m_udpDiscoveryPort = 1030;
    int m_dataDbPartitionSize = 512;
    int m_dataDbPartitions = 6;
};

#endif // LOCALCONFIG_H
