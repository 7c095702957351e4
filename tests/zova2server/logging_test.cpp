#include "core/localconfig.h"
#include "core/logable.h"
#include "core/logengineregistry.h"
#include "core/logentry.h"
#include "core/zova2syslogengine.h"

#include "capturinglogengine.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QVector>

#include <syslog.h>

namespace {

class LoggingTest : public ::testing::Test
{
protected:
    void TearDown() override { LogEngineRegistry::destroy(); }
};

struct EntryPointCase
{
    const char *name;
    void (Logable::*call)(const QString &, const QString &, const QString &, const QDateTime &) const;
    int level;
    int category;
    const char *word;
    int priority;
};

const EntryPointCase kEntryPoints[] = {
    {"logError", &Logable::logError, 5, 2, "error", LOG_ERR},
    {"logStartup", &Logable::logStartup, 5, 4, "startup", LOG_ERR},
    {"logStartupError", &Logable::logStartupError, 5, 6, "error", LOG_ERR},
    {"logDebug", &Logable::logDebug, 1, 16, "debug", LOG_DEBUG},
    {"logUser", &Logable::logUser, 1, 8, "user", LOG_DEBUG},
};

TEST_F(LoggingTest, EntryPointsGiveLevelCategoryWordAndPriority)
{
    CapturingLogEngine engine;
    ASSERT_TRUE(LogEngineRegistry::registerEngine(&engine));
    Logable logable(QStringLiteral("zova2"), QStringLiteral("IOController"));
    for (const EntryPointCase &c : kEntryPoints) {
        SCOPED_TRACE(c.name);
        engine.clear();
        (logable.*c.call)(QStringLiteral("a;b"), QStringLiteral("t;2"), QStringLiteral("t;3"),
                          QDateTime::currentDateTime());
        ASSERT_EQ(engine.entries().size(), 1);
        const LogEntry entry = engine.entries().first();
        EXPECT_EQ(entry.level, c.level);
        EXPECT_EQ(entry.category, c.category);
        EXPECT_EQ(entry.componentTag, QStringLiteral("IOController"));

        const auto line = ZOVA2SyslogLogEngine::compose(entry);
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(line->priority, c.priority);
        EXPECT_EQ(line->joined(), QByteArray(c.word) + ";zova2/IOController;t;2;a,b;t,3");
    }
}

TEST_F(LoggingTest, EntriesWithoutCategoryWordAreNotWritten)
{
    CapturingLogEngine engine;
    ASSERT_TRUE(LogEngineRegistry::registerEngine(&engine));
    Logable logable(QStringLiteral("zova2"), QStringLiteral("ServerApp"));
    logable.write(QStringLiteral("plain"));
    ASSERT_EQ(engine.entries().size(), 1);
    EXPECT_EQ(engine.entries().first().level, 3);
    EXPECT_EQ(engine.entries().first().category, 1);
    EXPECT_FALSE(ZOVA2SyslogLogEngine::compose(engine.entries().first()).has_value());

    const LogEntry other(QDateTime::currentDateTime(), "zova2", "X", "m", "", "", 2, 32 | 1);
    EXPECT_FALSE(ZOVA2SyslogLogEngine::compose(other).has_value());
}

TEST_F(LoggingTest, EmptyContextTextsGiveEmptyFields)
{
    const LogEntry entry(QDateTime::currentDateTime(), "zova2", "IOController", "x;y", "", "", 5, 2);
    const auto line = ZOVA2SyslogLogEngine::compose(entry);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->joined(), QByteArray("error;zova2/IOController;;x,y;"));
}

TEST_F(LoggingTest, PriorityTable)
{
    const int expected[] = {-1, LOG_DEBUG, LOG_INFO, LOG_NOTICE, LOG_WARNING, LOG_ERR, -1};
    for (int level = 0; level <= 6; ++level)
        EXPECT_EQ(ZOVA2SyslogLogEngine::syslogPriority(level), expected[level]) << "level " << level;
}

TEST_F(LoggingTest, RegistryAcceptsOneEngineAndIgnoresCallsWithoutOne)
{
    Logable logable(QStringLiteral("zova2"), QStringLiteral("ServerApp"));
    logable.logError(QStringLiteral("before registration"));

    EXPECT_FALSE(LogEngineRegistry::registerEngine(nullptr));
    EXPECT_EQ(LogEngineRegistry::instance(), nullptr);

    CapturingLogEngine first;
    CapturingLogEngine second;
    ASSERT_TRUE(LogEngineRegistry::registerEngine(&first));
    EXPECT_FALSE(LogEngineRegistry::registerEngine(&second));
    logable.logDebug(QStringLiteral("after"));
    EXPECT_EQ(first.entries().size(), 1);
    EXPECT_TRUE(second.entries().isEmpty());
}

TEST_F(LoggingTest, SyslogEngineOpenCreatesLogFolderOrFails)
{
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("zova2server.ini"));
    const QString folder = dir.filePath(QStringLiteral("log/zova2server"));
    {
        QSettings settings(ini, QSettings::IniFormat);
        settings.setValue(QStringLiteral("log/folder"), folder);
    }
    LocalConfig::load(ini);
    ZOVA2SyslogLogEngine engine;
    EXPECT_TRUE(engine.open());
    EXPECT_TRUE(QDir(folder).exists());
    EXPECT_EQ(engine.logFolder(), folder);

    QFile blocker(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    {
        QSettings settings(ini, QSettings::IniFormat);
        settings.setValue(QStringLiteral("log/folder"), dir.filePath(QStringLiteral("file/sub")));
    }
    LocalConfig::load(ini);
    ZOVA2SyslogLogEngine failing;
    EXPECT_FALSE(failing.open());
    EXPECT_TRUE(failing.logFolder().isEmpty());
}

} // namespace
