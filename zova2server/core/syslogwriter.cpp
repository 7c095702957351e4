/*
 * Producers call post() or dropIfFull() under the state's mutex and touch only the queue and the
 * drop counters. One detached thread running run() takes lines off the queue and hands them to the
 * sink with the mutex released. The object and the thread both hold the state through a
 * shared_ptr, so stop() may give up waiting and the object may be destroyed while the thread still
 * finishes its last syslog call.
 */
#include "syslogwriter.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <syslog.h>

/* Shared by the object and its writer thread, which may outlive the object when stuck in syslog. */
struct SyslogWriter::State
{
    struct Line
    {
        int priority;
        QByteArray text;
    };

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Line> queue;
    // Queue places for lines of warning or higher; lines below warning may use only capacity minus
    // reserved.
    int capacity = 0;
    int reserved = 0;
    Dropped droppedSinceNotice;
    quint64 droppedTotal = 0;
    bool running = false;
    bool stopping = false;
    bool finished = false;
    DropNotice dropNotice;
    Sink sink;
};

namespace {

void writeToSyslog(int priority, const QByteArray &text)
{
    // The text goes in as the argument of "%s", so percent signs in a line are printed as they
    // are.
    syslog(priority, "%s", text.constData());
}

/* Warning, error and the more urgent priorities; the facility bits do not count. */
bool warningOrHigher(int priority)
{
    // LOG_PRI strips the facility: LOG_USER | LOG_ERR gives 3, which is at most LOG_WARNING (4),
    // so it counts as urgent.
    return LOG_PRI(priority) <= LOG_WARNING;
}

bool anyDropped(const SyslogWriter::Dropped &dropped)
{
    return dropped.belowWarning > 0 || dropped.warningOrHigher > 0;
}

} // namespace

/*
 * The writer: takes one line at a time and writes it outside the lock. Once the queue is empty it
 * reports what was dropped meanwhile. On stop it writes what is still queued, then closes syslog.
 */
void SyslogWriter::run(const std::shared_ptr<State> &state)
{
    std::unique_lock<std::mutex> locked(state->lock);
    for (;;) {
        state->changed.wait(locked, [&] {
            return !state->queue.empty() || anyDropped(state->droppedSinceNotice) || state->stopping;
        });
        if (!state->queue.empty()) {
            // The line is moved out and the lock released before the sink runs, so post() never
            // waits while syslog is busy.
            const auto line = std::move(state->queue.front());
            state->queue.pop_front();
            locked.unlock();
            state->sink(line.priority, line.text);
            locked.lock();
            continue;
        }
        if (anyDropped(state->droppedSinceNotice)) {
            // The counts are taken and reset under the lock; drops that happen while the notice is
            // written go into the next notice.
            const Dropped dropped = std::exchange(state->droppedSinceNotice, Dropped());
            locked.unlock();
            const Notice notice = state->dropNotice(dropped);
            state->sink(notice.priority, notice.text);
            locked.lock();
            continue;
        }
        break;
    }
    locked.unlock();
    // Reached only with stopping set and both the queue and the counts empty. finished is then set
    // under the lock for the wait in stop().
    closelog();
    locked.lock();
    state->finished = true;
    state->changed.notify_all();
}

SyslogWriter::SyslogWriter(int capacity, int reserved, DropNotice dropNotice, Sink sink)
    : m_state(std::make_shared<State>())
{
    m_state->capacity = capacity;
    m_state->reserved = reserved;
    m_state->dropNotice = std::move(dropNotice);
    m_state->sink = sink ? std::move(sink) : Sink(writeToSyslog);
}

SyslogWriter::~SyslogWriter()
{
    stop();
}

void SyslogWriter::start()
{
    std::lock_guard<std::mutex> locked(m_state->lock);
    if (m_state->running)
        return;
    m_state->running = true;
    m_state->stopping = false;
    m_state->finished = false;
    std::thread(run, m_state).detach();
}

/* Under the state's lock. */
bool SyslogWriter::countDropIfFull(State &state, int priority)
{
    const bool urgent = warningOrHigher(priority);
    // With capacity 100 and reserved 10, a debug line is dropped once 90 lines wait, and an error
    // line only once 100 lines wait.
    const int places = urgent ? state.capacity : state.capacity - state.reserved;
    if (int(state.queue.size()) < places)
        return false;
    ++(urgent ? state.droppedSinceNotice.warningOrHigher : state.droppedSinceNotice.belowWarning);
    ++state.droppedTotal;
    return true;
}

bool SyslogWriter::post(int priority, const QByteArray &text)
{
    std::lock_guard<std::mutex> locked(m_state->lock);
    if (countDropIfFull(*m_state, priority))
        return false;
    m_state->queue.push_back({priority, text});
    m_state->changed.notify_one();
    return true;
}

bool SyslogWriter::dropIfFull(int priority)
{
    std::lock_guard<std::mutex> locked(m_state->lock);
    return countDropIfFull(*m_state, priority);
}

bool SyslogWriter::stop(int waitMs)
{
    std::unique_lock<std::mutex> locked(m_state->lock);
    if (!m_state->running)
        return true;
    m_state->stopping = true;
    m_state->changed.notify_all();
    // wait_for gives false when finished is not set within waitMs; running is cleared either way.
    const bool ended = m_state->changed.wait_for(locked, std::chrono::milliseconds(waitMs),
                                                 [&] { return m_state->finished; });
    m_state->running = false;
    return ended;
}

quint64 SyslogWriter::droppedTotal() const
{
    std::lock_guard<std::mutex> locked(m_state->lock);
    return m_state->droppedTotal;
}
