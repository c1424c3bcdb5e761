// IndexWaitWatch tells a job's writer whether the index has played every log handed to it, from
// the index's count of logs to play for the job's database. A handed log joins that count only once
// its request was checked on the database's lane, a moment after it was queued: until the count
// was seen to take it, an empty count means that the log is on its way, not that the index waits.
// The one log the watch cannot tell apart is one queued while an earlier log still played, whose
// count the earlier log's end may hide; a log is handed early only when the index waited, so the
// logs queued then are whole ones.
//
// Queuing and Queued are called by the thread that queues the logs, IndexWaits by the one that
// writes them; the watch's state is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

namespace IdxHost {

class IndexWaitWatch {
public:
    // logsToPlay: the index's count of logs to play for the job's database.
    explicit IndexWaitWatch(std::function<int64_t()> logsToPlay) : m_logsToPlay(std::move(logsToPlay)) {}
    IndexWaitWatch(const IndexWaitWatch&) = delete;
    IndexWaitWatch& operator=(const IndexWaitWatch&) = delete;

    // Before a log is handed to the index: until the count takes it, the index does not wait.
    void Queuing() { m_uncounted = true; }
    // After the index took the log.
    void Queued() { ++m_queued; }

    // True when the index has played every log handed to it; false before the first.
    bool IndexWaits() {
        if (m_queued == 0) return false;
        if (m_logsToPlay() > 0) {
            m_uncounted = false;
            return false;
        }
        return !m_uncounted;
    }

private:
    const std::function<int64_t()> m_logsToPlay;
    std::atomic<uint64_t> m_queued{0};
    std::atomic<bool> m_uncounted{false};  // a log was queued and the count was not yet seen to take it
};

}  // namespace IdxHost
