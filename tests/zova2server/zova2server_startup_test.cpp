#include "core/zova2model.h"
#include "core/zova2server.h"
#include "device/zova2healthchecker.h"
#include "io/zova2iocontroller.h"
#include "meters/zova2counterscontroller.h"

#include "testroot.h"

#include <gtest/gtest.h>

/*
 * The start-up of a device whose EEPROM holds no identity, with the production-test server enabled:
 * the production-test thread exists, and neither controller starts before the supervisor sees a
 * model. (One application object per program, so this case has a program of its own.)
 */
namespace {

int argc = 1;
char arg0[] = "zova2server_startup_test";
char *argv[] = {arg0, nullptr};

TEST(Zova2ServerStartupTest, WithoutModelOnlyTheProductionTestServerStarts)
{
    TestRoot root;
    ASSERT_TRUE(root.write(QStringLiteral("/var/opt/etc/zova2server.ini"),
                           "[Server]\nverifier_enabled=true\nudp_discovery_enabled=false\n"
                           "[Database]\nload_modbus_templates=false\n"));
    ZOVA2SERVER app(argc, argv);
    ASSERT_TRUE(app.startUp());
    app.healthChecker()->stopThread();

    EXPECT_EQ(ZOVA2Model::getModelName(), QString());
    EXPECT_NE(app.verifierThread(), nullptr);
    EXPECT_FALSE(app.ioController()->isStarted());
    EXPECT_FALSE(app.countersController()->isStarted());
    EXPECT_EQ(root.read(QStringLiteral("/var/etc/info/zova2_serial.info")), QByteArray("00000000"));
}

} // namespace
