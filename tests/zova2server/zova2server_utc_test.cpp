#include "core/zova2server.h"
#include "device/zova2healthchecker.h"
#include "storage/zova2_db_data.h"

#include "sqlitefixture.h"
#include "storageprobe.h"
#include "testroot.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <ctime>

/*
 * The start-up of the UTC model: its settings database holds an empty utc_time_stamp, which the
 * start-up resolves to "1" for "RIMO unit+ V2"; the storage worker it makes then stores the first
 * flag letter T and UTC times. (One application object per program, so this case has a program of
 * its own; the suite of zova2server_test checks the other model.)
 */
namespace {

int argc = 1;
char arg0[] = "zova2server_utc_test";
char *argv[] = {arg0, nullptr};

const QString kSettingsDb = QStringLiteral("/var/www/html/resources/data/zovamx");

TEST(Zova2ServerUtcTest, UtcModelStoresTAndUtcTimes)
{
    // Local time is two hours ahead of UTC.
    qputenv("TZ", "XYZ-2");
    tzset();
    TestRoot root;
    ASSERT_TRUE(root.write(QStringLiteral("/var/opt/etc/zova2server.ini"),
                           "[Server]\nverifier_enabled=false\nudp_discovery_enabled=false\n"
                           "[Database]\nload_modbus_templates=false\n"));
    ASSERT_TRUE(root.write(QStringLiteral("/sys/bus/i2c/devices/i2c-0/i2c-dev/i2c-0/device/0-0050/eeprom"),
                           "{\"mac\":\"00:1a:2b:3c:4d:5e\",\"model\":\"RIMO unit+ V2\",\"serial\":\"1\"}\n"));
    ASSERT_TRUE(storageprobe::layOutDataTemplate(root));
    ASSERT_TRUE(execSql(root.file(kSettingsDb),
                        {settingsSchema(),
                         QStringLiteral("INSERT INTO settings (key, value) VALUES ('utc_time_stamp', '')")}));
    ZOVA2SERVER app(argc, argv);
    ASSERT_TRUE(app.startUp());
    app.healthChecker()->stopThread();

    const storageprobe::Stored stored = storageprobe::store(app.dataDatabase(), root);
    EXPECT_EQ(stored.flags, QStringLiteral("T;A;P;G;N;I;T;D"));
    EXPECT_EQ(stored.sampleTime, QStringLiteral("2024-01-15 10:00:00"));
    EXPECT_EQ(stored.eventTime, QStringLiteral("2024-01-15 10:00:00"));
    EXPECT_EQ(datadb::rows(root.file(kSettingsDb), QStringLiteral("SELECT value FROM settings")),
              QList<QStringList>{{QStringLiteral("1")}});
}

} // namespace
