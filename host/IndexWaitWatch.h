// IndexWaitWatch tells a job's writer whether the index has played every log handed to it
// (IndexWaits), or plays the last of them (IndexOnItsLastLog), from the index's count of logs to
// play for the job's database. A handed log joins that count only once its request was checked on
// the database's lane, a moment after it was queued: until the count was seen to take it, a low
// count means that the log is on its way, not that the index waits. IndexWaits cannot tell apart a
// log queued while an earlier log still played, whose count the earlier log's end may hide; it
// suits a writer that hands a log early only when the index waited. IndexOnItsLastLog can, as
// long as one log at a time is on its way to the count.
//
// Given also the index's reading of how many logs its count ever took (never lowered), the watch
// knows when each handed log was counted, and both questions are exact: the writer may ask as
// seldom as it likes. Without it, the writer must ask often enough to see the count rise.
//
// Queuing and Queued are called by the thread that queues the logs, the questions by the one that
// writes them, which asks one of the two; the watch's state is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

namespace IdxHost {

class IndexWaitWatch {
public:
    // logsToPlay: the index's count of logs to play for the job's database; logsCounted (may be
    // null): how many logs that count took, ever.
    explicit IndexWaitWatch(std::function<int64_t()> logsToPlay, std::function<uint64_t()> logsCounted = nullptr)
        : m_logsToPlay(std::move(logsToPlay)), m_logsCounted(std::move(logsCounted)) {}
    IndexWaitWatch(const IndexWaitWatch&) = delete;
    IndexWaitWatch& operator=(const IndexWaitWatch&) = delete;

    // Before a log is handed to the index: until the count takes it, the index does not wait.
    void Queuing() {
        if (m_logsCounted) {
            // The count takes the job's logs one by one after the reading before the first.
            if (!m_countedBeforeKnown) m_countedWhenAllCounted = m_logsCounted();
            m_countedBeforeKnown = true;
            ++m_countedWhenAllCounted;
            return;
        }
        m_lowestSinceQueuing = m_logsToPlay();
        m_uncounted = true;
    }
    // After the index took the log.
    void Queued() { ++m_queued; }

    // True when the index has played every log handed to it; false before the first.
    bool IndexWaits() {
        if (m_queued == 0) return false;
        // The counted logs are read before the count: a log counted between the two readings would
        // otherwise be missed by both.
        if (m_logsCounted) return AllCounted() && m_logsToPlay() == 0;
        if (m_logsToPlay() > 0) {
            m_uncounted = false;
            return false;
        }
        return !m_uncounted;
    }

    // True when the index plays the last log handed to it, or has played them all: a log handed on
    // now is there when the index is done. False while a handed log is on its way to the count.
    // Without the counted logs: only a log that joins the count raises it, so a count above its lowest since the last log was
    // queued has taken that log: logs played meanwhile cannot hide it, as they only lower it. A log
    // counted and played between two questions can; the answer then stays no, and the writer's logs
    // grow to their full length, until the next log is queued.
    bool IndexOnItsLastLog() {
        if (m_queued == 0) return false;
        if (m_logsCounted) return AllCounted() && m_logsToPlay() <= 1;
        const int64_t count = m_logsToPlay();
        if (m_uncounted) {
            if (count > m_lowestSinceQueuing) {
                m_uncounted = false;
            } else {
                m_lowestSinceQueuing = count;
                return false;
            }
        }
        return count <= 1;
    }

private:
    bool AllCounted() const { return m_logsCounted() >= m_countedWhenAllCounted; }

    const std::function<int64_t()> m_logsToPlay;
    const std::function<uint64_t()> m_logsCounted;  // may be null
    // With m_logsCounted: its reading once every log handed so far is counted.
    std::atomic<uint64_t> m_countedWhenAllCounted{0};
    std::atomic<bool> m_countedBeforeKnown{false};  // the reading before the first log was taken
    // The count's lowest reading since the last Queuing, while that log is not known to be counted.
    std::atomic<int64_t> m_lowestSinceQueuing{0};
    std::atomic<uint64_t> m_queued{0};
    std::atomic<bool> m_uncounted{false};  // a log was queued and the count was not yet seen to take it
};

}  // namespace IdxHost
