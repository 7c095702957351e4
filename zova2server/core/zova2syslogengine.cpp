#include "zova2syslogengine.h"

#include "localconfig.h"
#include "logentry.h"

#include <QDir>

#include <syslog.h>

namespace {
constexpr int kCategoriesWithWord = LogEntry::Error | LogEntry::Startup | LogEntry::User | LogEntry::Debug;

QByteArray categoryWord(int category)
{
    if (category & LogEntry::Error)
        return QByteArrayLiteral("error");
    if (category & LogEntry::Startup)
        return QByteArrayLiteral("startup");
    if (category & LogEntry::User)
        return QByteArrayLiteral("user");
    if (category & LogEntry::Debug)
        return QByteArrayLiteral("debug");
    return QByteArray();
}

QByteArray withoutSemicolons(QString text)
{
    return text.replace(QLatin1Char(';'), QLatin1Char(',')).toUtf8();
}
} // namespace

QByteArray ZOVA2SyslogLogEngine::SyslogLine::joined() const
{
    return category + ';' + component + ';' + text2 + ';' + message + ';' + text3;
}

ZOVA2SyslogLogEngine::~ZOVA2SyslogLogEngine()
{
    close();
}

bool ZOVA2SyslogLogEngine::open()
{
    const QString folder = QDir(LocalConfig::getLogFolder()).absolutePath();
    if (!QDir(folder).exists() && !QDir().mkpath(folder))
        return false;
    m_logFolder = folder;
    openlog(nullptr, LOG_CONS, LOG_LOCAL0);
    return true;
}

void ZOVA2SyslogLogEngine::close()
{
    closelog();
}

bool ZOVA2SyslogLogEngine::accepts(int level, int category) const
{
    if ((category & kCategoriesWithWord) == 0)
        return false;
    // A level outside 1..5 has no place in the mask; such an entry is written as it comes.
    // setlogmask(0) only reads the mask.
    const int priority = syslogPriority(level);
    return priority < 0 || (setlogmask(0) & LOG_MASK(priority)) != 0;
}

void ZOVA2SyslogLogEngine::write(const LogEntry &entry)
{
    if (!accepts(entry.level, entry.category))
        return;
    const std::optional<SyslogLine> line = compose(entry);
    if (!line)
        return;
    syslog(line->priority, "%s;%s;%s;%s;%s", line->category.constData(), line->component.constData(),
           line->text2.constData(), line->message.constData(), line->text3.constData());
}

int ZOVA2SyslogLogEngine::syslogPriority(int level)
{
    switch (level) {
    case 1:
        return LOG_DEBUG;
    case 2:
        return LOG_INFO;
    case 3:
        return LOG_NOTICE;
    case 4:
        return LOG_WARNING;
    case 5:
        return LOG_ERR;
    default:
        return -1;
    }
}

std::optional<ZOVA2SyslogLogEngine::SyslogLine> ZOVA2SyslogLogEngine::compose(const LogEntry &entry)
{
    LogEntry copy(entry);
    copy.qualifyComponent();
    SyslogLine line;
    line.category = categoryWord(copy.category);
    if (line.category.isEmpty())
        return std::nullopt;
    line.priority = syslogPriority(copy.level);
    line.component = copy.componentTag.toUtf8();
    line.text2 = copy.text2.toUtf8();
    line.message = withoutSemicolons(copy.message);
    line.text3 = withoutSemicolons(copy.text3);
    return line;
}
