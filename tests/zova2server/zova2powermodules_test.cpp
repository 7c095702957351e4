#include "device/zova2powermodules.h"

#include "testroot.h"

#include <gtest/gtest.h>

namespace {

// These are resolved inside the TestRoot, not against the real sysfs.
const QString kExport = QStringLiteral("/sys/class/gpio/export");
const QString kDirection = QStringLiteral("/sys/class/gpio/gpio5/direction");
const QString kValue = QStringLiteral("/sys/class/gpio/gpio5/value");

/* The supply line is exported only when it is not yet, set to output, and switched by level. */
TEST(PowerModulesTest, LineIsPreparedAndSwitched)
{
    for (bool exported : {false, true}) {
        SCOPED_TRACE(exported ? "exported earlier" : "not exported yet");
        TestRoot root;
        ASSERT_TRUE(root.write(kExport, ""));
        if (exported) {
            ASSERT_TRUE(root.write(kDirection, "in"));
            ASSERT_TRUE(root.write(kValue, "x"));
        }

        ZOVA2PowerModules power;

        // "5" is written to the export file only when the line was not exported yet.
        EXPECT_EQ(root.read(kExport), exported ? QByteArray() : QByteArray("5"));
        EXPECT_EQ(root.read(kValue), exported ? QByteArray("x") : QByteArray()) << "no level is set";
        // Without a kernel, exporting creates no gpio5 files, so direction and level cannot be
        // checked in that case.
        if (!exported)
            continue;
        EXPECT_EQ(root.read(kDirection), QByteArray("out"));
        for (int level : {0, 1}) {
            power.setPower(level);
            EXPECT_EQ(root.read(kValue), QByteArray::number(level));
        }
    }
}

// Here even the export file is missing.
TEST(PowerModulesTest, WithoutGpioFilesNothingIsCreated)
{
    TestRoot root;
    ZOVA2PowerModules power;

    // Switching must not create the value file that the kernel would normally provide.
    power.setPower(1);

    EXPECT_FALSE(root.exists(kExport));
    EXPECT_FALSE(root.exists(kValue));
}

} // namespace
