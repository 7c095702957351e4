#include "device/spawnandwait.h"

#include "testroot.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <cerrno>

#include <sys/wait.h>

namespace {

struct RunCase
{
    const char *name;
    QString program;
    QStringList arguments;
    bool succeeded;
};

/* Only a normal end with code 0 counts; a program that cannot be started is a failure. */
TEST(SpawnAndWaitTest, OnlyExitCodeZeroSucceeds)
{
    TestRoot root;
    ASSERT_TRUE(root.write(QStringLiteral("/bin/args"),
                           "#!/bin/sh\n[ \"$1\" = 'a b' ] && [ \"$2\" = \"\" ]\n", true));
    const RunCase cases[] = {
        {"exit code 0 from PATH", QStringLiteral("true"), {}, true},
        {"exit code 1", QStringLiteral("false"), {}, false},
        {"arguments passed whole",
         root.file(QStringLiteral("/bin/args")),
         {QStringLiteral("a b"), QString()},
         true},
        {"no such program", QStringLiteral("/nonexistent/program"), {}, false},
        {"ended by a signal",
         QStringLiteral("sh"),
         {QStringLiteral("-c"), QStringLiteral("kill -TERM $$")},
         false},
    };
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(spawnAndWait(c.program, c.arguments, 30000), c.succeeded);
    }
}

/* A program that does not end in time is killed and reaped: no child is left behind. */
TEST(SpawnAndWaitTest, LateProgramIsKilledAtTheDeadline)
{
    QElapsedTimer clock;
    clock.start();

    EXPECT_FALSE(spawnAndWait(QStringLiteral("sleep"), {QStringLiteral("30")}, 200));

    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

} // namespace
