/*
 * Tests the process-wide LocalConfig record that load() reads from an ini file and writes back.
 * They cover the defaults given before any load, a missing file created with every key, invalid
 * values replaced by defaults in the file, valid values kept, setters that change the record and
 * the file together, and path getters that resolve under a test root. The record outlives each
 * test and each load replaces it, so the first test must run before any other test in the process
 * calls load().
 */
#include "core/localconfig.h"

#include "testroot.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

namespace {

// Writes the given "Group/key" values into zova2server.ini inside dir and returns that path; each
// call makes an ini holding only these keys, so the rest must come from load()'s defaults.
QString writeIni(const QTemporaryDir &dir, const QMap<QString, QString> &values)
{
    const QString path = dir.filePath(QStringLiteral("zova2server.ini"));
    QSettings settings(path, QSettings::IniFormat);
    for (auto it = values.begin(); it != values.end(); ++it)
        settings.setValue(it.key(), it.value());
    // Flushes the values to disk now rather than when settings is destroyed.
    settings.sync();
    return path;
}

// With no record, the getters fall back to built-in defaults, and the setters return false, since
// there is no record or file for them to change.
TEST(LocalConfigTest, GettersWithoutRecordGiveDefaults)
{
    // Fails fast if an earlier test has already loaded a record, because the getters would then
    // report that record instead of the defaults.
    ASSERT_EQ(LocalConfig::instance(), nullptr) << "must run before any load()";
    EXPECT_TRUE(LocalConfig::getVerifierEnabled());
    EXPECT_TRUE(LocalConfig::getUdpDiscoveryEnabled());
    EXPECT_TRUE(LocalConfig::getLoadModbusTemplates());
    EXPECT_EQ(LocalConfig::getUdpDiscoveryPort(), 1030u);
    EXPECT_EQ(LocalConfig::getDataDbPartitionSize(), 512);
    EXPECT_EQ(LocalConfig::getDataDbPartitions(), 6);
    EXPECT_EQ(LocalConfig::getLogLevel(), 5);
    EXPECT_EQ(LocalConfig::getStorageDays(), 30);
    EXPECT_EQ(LocalConfig::getZovamxDbPath(), QStringLiteral("/var/www/html/resources/data/zovamx"));
    EXPECT_FALSE(LocalConfig::setVerifierEnabled(false));
    EXPECT_FALSE(LocalConfig::setLoadModbusTemplates(false));
}

TEST(LocalConfigTest, MissingFileIsCreatedWithAllSixteenKeys)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("zova2server.ini"));
    // The path does not exist yet, so load() must create the file itself and report success.
    ASSERT_TRUE(LocalConfig::load(path));

    const QMap<QString, QString> expected = {
        {"Server/verifier_enabled", "true"},
        {"Server/udp_discovery_enabled", "true"},
        {"Server/udp_discovery_port", "1030"},
        {"Server/modbus_templates_path", "/var/opt/etc/modbus/templates"},
        {"Database/zovamx_db_path", "/var/www/html/resources/data/zovamx"},
        {"Database/io_db_path", "/var/www/html/resources/data/iodatabase"},
        {"Database/counter_db_path", "/var/www/html/resources/data/counter"},
        {"Database/counter_discovery_db_path", "/var/www/html/resources/data/counterDiscovery"},
        {"Database/data_db_path", "/var/www/html/resources/data/data"},
        {"Database/data_db_template_path", "/var/www/html/resources/data-templates/data"},
        {"Database/data_db_partition_size", "512"},
        {"Database/data_db_partitions", "6"},
        {"Database/load_modbus_templates", "true"},
        {"log/logLevel", "5"},
        {"log/storageDays", "30"},
        {"log/folder", "/var/opt/log/zova2server"},
    };
    QSettings written(path, QSettings::IniFormat);
    // Comparing the key count as well as each value catches keys written beyond the expected ones.
    EXPECT_EQ(written.allKeys().size(), expected.size());
    for (auto it = expected.begin(); it != expected.end(); ++it)
        EXPECT_EQ(written.value(it.key()).toString(), it.value()) << it.key().toStdString();
}

// One invalid ini entry: the key, the text written for it, and the text the file must hold after
// load() has replaced it.
struct InvalidCase
{
    const char *key;
    const char *value;
    const char *effective;
};

// Each case gets its own directory and ini, so a replaced value cannot leak into the next case;
// for example, a udp_discovery_port of "abc", "0", "-5" or "70000" must each read back as "1030".
TEST(LocalConfigTest, InvalidValuesAreReplacedAndWrittenBack)
{
    const InvalidCase cases[] = {
        {"Server/udp_discovery_port", "0", "1030"},
        {"Server/udp_discovery_port", "abc", "1030"},
        {"Server/udp_discovery_port", "70000", "1030"},
        {"Server/udp_discovery_port", "-5", "1030"},
        {"Server/modbus_templates_path", "", "/var/opt/etc/modbus/templates"},
        {"Database/data_db_partition_size", "0", "512"},
        {"Database/data_db_partition_size", "-5", "512"},
        {"Database/data_db_partition_size", "x1", "512"},
        {"Database/data_db_partitions", "0", "6"},
        {"Database/data_db_path", "", "/var/www/html/resources/data/data"},
        {"log/logLevel", "0", "5"},
        {"log/storageDays", "-1", "30"},
        {"log/folder", "", "/var/opt/log/zova2server"},
    };
    for (const InvalidCase &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        QTemporaryDir dir;
        const QString path = writeIni(dir, {{c.key, c.value}});
        LocalConfig::load(path);
        EXPECT_EQ(QSettings(path, QSettings::IniFormat).value(c.key).toString(), c.effective);
    }
    // The record reflects the last load, whose case left log/folder empty, so the default folder
    // is returned; no TestRoot exists here, so the path comes back without a root prefix.
    EXPECT_EQ(LocalConfig::getLogFolder(), QStringLiteral("/var/opt/log/zova2server"));
}

TEST(LocalConfigTest, ValidValuesAreKeptAndSwitchesRewritten)
{
    QTemporaryDir dir;
    const QString path = writeIni(dir, {{"Server/udp_discovery_port", "2040"},
                                        {"Server/verifier_enabled", "false"},
                                        {"Server/udp_discovery_enabled", "false"},
                                        {"Database/data_db_partition_size", "64"},
                                        {"Database/data_db_partitions", "3"},
                                        {"Database/load_modbus_templates", "false"},
                                        {"Database/data_db_path", "/tmp/x/data"},
                                        {"log/logLevel", "2"}});
    LocalConfig::load(path);
    EXPECT_EQ(LocalConfig::getUdpDiscoveryPort(), 2040u);
    EXPECT_FALSE(LocalConfig::getVerifierEnabled());
    EXPECT_FALSE(LocalConfig::getUdpDiscoveryEnabled());
    EXPECT_FALSE(LocalConfig::getLoadModbusTemplates());
    EXPECT_EQ(LocalConfig::getDataDbPartitionSize(), 64);
    EXPECT_EQ(LocalConfig::getDataDbPartitions(), 3);
    EXPECT_EQ(LocalConfig::getDataDbPath(), QStringLiteral("/tmp/x/data"));
    EXPECT_EQ(LocalConfig::getLogLevel(), 2);
    QSettings written(path, QSettings::IniFormat);
    // Valid values must survive the write-back unchanged, including the "false" switches.
    EXPECT_EQ(written.value("Server/udp_discovery_port").toString(), QStringLiteral("2040"));
    EXPECT_EQ(written.value("Server/verifier_enabled").toString(), QStringLiteral("false"));
    EXPECT_EQ(written.value("Database/data_db_path").toString(), QStringLiteral("/tmp/x/data"));
}

TEST(LocalConfigTest, SettersChangeRecordAndFileAtOnce)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("zova2server.ini"));
    LocalConfig::load(path);
    // After a load there is a record and a file, so the setters succeed, unlike before any load.
    ASSERT_TRUE(LocalConfig::setVerifierEnabled(false));
    ASSERT_TRUE(LocalConfig::setLoadModbusTemplates(false));
    EXPECT_FALSE(LocalConfig::getVerifierEnabled());
    EXPECT_FALSE(LocalConfig::getLoadModbusTemplates());
    QSettings written(path, QSettings::IniFormat);
    EXPECT_EQ(written.value("Server/verifier_enabled").toString(), QStringLiteral("false"));
    EXPECT_EQ(written.value("Database/load_modbus_templates").toString(), QStringLiteral("false"));
    // Keys that no setter touched keep their defaults in the rewritten file.
    EXPECT_EQ(written.value("Server/udp_discovery_port").toString(), QStringLiteral("1030"));
}

TEST(LocalConfigTest, PathsFromTheFileResolveUnderTheRoot)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("zova2server.ini"));
    LocalConfig::load(path);
    // The root is created after load(), so the root prefix is applied when a getter is called, not
    // when the file is read.
    TestRoot root;
    EXPECT_EQ(LocalConfig::getDataDbPath(), root.path() + "/var/www/html/resources/data/data");
    EXPECT_EQ(LocalConfig::getLogFolder(), root.path() + "/var/opt/log/zova2server");
    // The file itself keeps the unprefixed path; only the getters add the root.
    EXPECT_EQ(QSettings(path, QSettings::IniFormat).value("Database/data_db_path").toString(),
              QStringLiteral("/var/www/html/resources/data/data"));
}

} // namespace
