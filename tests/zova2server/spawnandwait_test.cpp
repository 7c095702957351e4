/*
 * Checks spawnAndWait, which runs a program with its arguments, waits up to a deadline in
 * milliseconds, reports whether it succeeded and can hand back its standard output. The cases use
 * standard utilities and small shell scripts: exit codes, a signal, a program that cannot start, a
 * deadline that kills the child, and output kept to kMaxCapturedOutput bytes.
 */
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
    // The script exits 0 only when its first argument is exactly 'a b' and its second is empty, so
    // it passes only if each argument reaches the program whole, neither split at the space nor
    // dropped when empty.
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
        // The 30 s deadline is far above what these commands need, so a false result here comes
        // from how the program ended, not from a timeout.
        EXPECT_EQ(spawnAndWait(c.program, c.arguments, 30000), c.succeeded);
    }
}

/* A program that does not end in time is killed and reaped: no child is left behind. */
TEST(SpawnAndWaitTest, LateProgramIsKilledAtTheDeadline)
{
    QElapsedTimer clock;
    clock.start();

    EXPECT_FALSE(spawnAndWait(QStringLiteral("sleep"), {QStringLiteral("30")}, 200));

    // sleep 30 would run for 30 s; finishing well under 10 s shows that the 200 ms deadline ended
    // it.
    EXPECT_LT(clock.elapsed(), 10000);
    // waitpid(-1, ..., WNOHANG) returns -1 with ECHILD only when this process has no children at
    // all; an unreaped child would give 0 or its pid instead.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

/* Standard output is collected, bounded, and kept when the program fails or is killed. */
TEST(SpawnAndWaitTest, StandardOutputIsCollected)
{
    // In the background case the shell exits at once while the backgrounded sleep still holds the
    // pipe open, and the 10 s bound below requires the call to return anyway. The 70000-byte case
    // expects exactly kMaxCapturedOutput zero bytes, the first part of the output.
    const struct
    {
        const char *name;
        const char *script;
        int timeoutMs;
        bool succeeded;
        QByteArray output;
    } cases[] = {
        {"lines", "printf 'a\\nb\\n'", 30000, true, "a\nb\n"},
        {"nothing", "true", 30000, true, ""},
        {"failure keeps its output", "echo x; exit 3", 30000, false, "x\n"},
        {"killed at the deadline", "echo early; sleep 30", 300, false, "early\n"},
        {"background child holds the pipe", "echo done; sleep 30 &", 30000, true, "done\n"},
        {"longer than the bound", "head -c 70000 /dev/zero", 30000, true,
         QByteArray(kMaxCapturedOutput, '\0')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a non-empty buffer shows that the output is replaced, not appended to,
        // even when the program prints nothing.
        QByteArray output = "stale";
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(spawnAndWait(QStringLiteral("sh"), {QStringLiteral("-c"), QString::fromLatin1(c.script)},
                               c.timeoutMs, &output),
                  c.succeeded);
        EXPECT_EQ(output, c.output);
        EXPECT_LT(clock.elapsed(), 10000);
    }
}

} // namespace
