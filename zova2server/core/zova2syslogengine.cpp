/*
 * Turns log entries into syslog lines and hands them to a writer thread. write() first asks
 * accepts(), which checks the category bits and the engine's copy of the priority mask. It then
 * asks the writer whether its queue is full for that priority, and only after that builds the line
 * with compose() and posts it. open() reads the current mask and opens syslog before it starts the
 * writer; close() stops the writer and also runs from the destructor. Entries the queue had no
 * room for are reported by a line that dropNotice builds.
 */
#include "zova2syslogengine.h"

#include "localconfig.h"
#include "logentry.h"

#include <QDateTime>
#include <QDir>

#include <syslog.h>

#include <utility>

namespace {
// The categories that have a word; an entry with none of these bits is never accepted.
constexpr int kCategoriesWithWord = LogEntry::Error | LogEntry::Startup | LogEntry::User | LogEntry::Debug;

// The first matching bit wins, so an entry marked Error and Debug gets "error".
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

// Semicolons separate the fields of a line, so here they become commas; "a;b" becomes "a,b".
QByteArray withoutSemicolons(QString text)
{
    return text.replace(QLatin1Char(';'), QLatin1Char(',')).toUtf8();
}

/* The line that reports entries the writer's queue had no room for, by their kind. */
SyslogWriter::Notice dropNotice(const SyslogWriter::Dropped &dropped)
{
    // Level 5 and the Error category give the notice LOG_ERR and the word "error", so compose()
    // always returns a line here.
    const LogEntry entry(QDateTime::currentDateTime(), QStringLiteral("zova2"), QStringLiteral("LogEngine"),
                         QStringLiteral("ZOVA2SyslogLogEngine::write : %1 log entries dropped, syslog did "
                                        "not take them in time: %2 below warning, %3 warning or higher")
                             .arg(dropped.belowWarning + dropped.warningOrHigher)
                             .arg(dropped.belowWarning)
                             .arg(dropped.warningOrHigher),
                         QString(), QString(), 5, LogEntry::Error);
    const auto line = ZOVA2SyslogLogEngine::compose(entry);
    return {line->priority, line->joined()};
}
} // namespace

QByteArray ZOVA2SyslogLogEngine::SyslogLine::joined() const
{
    return category + ';' + component + ';' + text2 + ';' + message + ';' + text3;
}

ZOVA2SyslogLogEngine::ZOVA2SyslogLogEngine(SyslogWriter::Sink sink)
    : m_writer(kQueueCapacity, kQueueReservedForWarnings, dropNotice, std::move(sink))
{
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
    // setlogmask(0) returns the current mask and leaves it unchanged, so accepts() never has to
    // ask syslog.
    m_priorityMask = setlogmask(0);
    openlog(nullptr, LOG_CONS, LOG_LOCAL0);
    m_writer.start();
    return true;
}

void ZOVA2SyslogLogEngine::close()
{
    m_writer.stop();
}

void ZOVA2SyslogLogEngine::setPriorityMask(int mask)
{
    m_priorityMask = mask;
    setlogmask(mask);
}

bool ZOVA2SyslogLogEngine::accepts(int level, int category) const
{
    if ((category & kCategoriesWithWord) == 0)
        return false;
    // A level outside 1..5 has no place in the mask; such an entry is written as it comes.
    const int priority = syslogPriority(level);
    // Level 1 maps to LOG_DEBUG (7) and passes only while bit LOG_MASK(7) is set in the kept mask.
    return priority < 0 || (m_priorityMask.load() & LOG_MASK(priority)) != 0;
}

void ZOVA2SyslogLogEngine::write(const LogEntry &entry)
{
    // Every accepted entry has a category word and becomes a line; one that would find the
    // writer's queue full is counted as dropped without being built.
    if (!accepts(entry.level, entry.category) || m_writer.dropIfFull(syslogPriority(entry.level)))
        return;
    // accepts() has already required a category word, so this only guards the empty case of
    // compose().
    const std::optional<SyslogLine> line = compose(entry);
    if (!line)
        return;
    m_writer.post(line->priority, line->joined());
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
    // The entry is const, so qualifyComponent() is applied to a copy.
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
