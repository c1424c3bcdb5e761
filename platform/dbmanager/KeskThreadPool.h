// A lane pool runs work items on a bounded set of threads. Items queued under the same 64-bit lane
// key run one after another, in queue order, never two at once; items of other keys, and items
// queued without a key, run in parallel. Key 0 is a lane like any other key: work without a lane
// is queued through the keyless doWork, never under 0.
//
// Ownership: a queued item belongs to the pool until its worker function is called, and to the
// worker from then on. Items taken out of a lane unrun (fetchQueuedWorkers,
// forceDiscardQueuedWorkers) belong to the caller that took them. When doWork refuses an item
// (the pool has stopped, no function) the item stays the caller's.
//
// A thread starts when an item is ready and no thread is free to take it, up to the pool's bound,
// and then stays until the pool stops: a process that queues one request at a time (a read) starts
// one thread, not the bound, and a pool nothing is queued on starts none.
//
// Threads: every operation may be called from any thread, including from a worker of the same
// pool (workers queue workers). Queuing never blocks on running work. Stop drains the pool: every
// item already queued, and every item a running worker queues while the pool drains, still runs;
// only then do the threads end and further doWork calls fail.
#pragma once

#include "base/KeskError.h"
#include "base/Mutex.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <unordered_map>
#include <vector>

// The lane key type of the pools.
using TP_SerialID = int64_t;

// A pool worker: takes its item and owns it; the result is handed to the completion, if any.
typedef void* (*KeskWorkerFn)(void*);

class KeskThreadPool {
public:
    // A pool of at most threadCount threads, none started yet; a count below 1 means the number
    // of cores.
    explicit KeskThreadPool(int threadCount);
    // Drains and stops the pool (see Stop).
    ~KeskThreadPool();

    KeskThreadPool(const KeskThreadPool&) = delete;
    KeskThreadPool& operator=(const KeskThreadPool&) = delete;

    // Queues fn(item) without a lane. Fails with 22 for a null function and 1003 once stopped.
    KeskError doWork(KeskWorkerFn fn, void* item);

    // Queues fn(item) in the lane of key; completion, when given, is called with fn's result on
    // the same thread right after fn returns, before the lane's next item starts.
    // Fails with 22 for a null function and 1003 once stopped.
    KeskError doWork(TP_SerialID key, KeskWorkerFn fn, void* item, KeskWorkerFn completion = nullptr);

    // Number of items waiting in the lane of key; the item running in it does not count.
    uint64_t getPendingWorkCount(TP_SerialID key);
    // Waits until the lane of key holds count waiting items, at most bound; true when it does. For
    // a caller that must see the items other threads queue before it counts or takes them.
    bool WaitForPendingWorkCount(TP_SerialID key, uint64_t count, std::chrono::milliseconds bound);

    // Takes at most maxItems waiting items out of the lane of key, in queue order, without running
    // them, and appends them to items; returns how many were taken. When onlyFn is given, taking
    // stops at the first waiting item queued with another function, so that the caller never
    // receives an item of a type it does not expect (lane keys of different texts can collide).
    size_t fetchQueuedWorkers(TP_SerialID key, std::vector<void*>& items, size_t maxItems,
                              KeskWorkerFn onlyFn = nullptr);

    // Takes every waiting item out of the lane of key, in queue order (same onlyFn rule).
    size_t forceDiscardQueuedWorkers(TP_SerialID key, std::vector<void*>& items,
                                     KeskWorkerFn onlyFn = nullptr);

    // Takes out every waiting item, of any lane or of none, that was queued with fn and for which
    // match(item) is true; appends them to items in queue order per lane. match runs under the
    // pool's lock: it must only look at the item.
    size_t takeQueuedWorkersIf(KeskWorkerFn fn, const std::function<bool(void*)>& match, std::vector<void*>& items);

    // Waits until nothing is queued and nothing runs. REQUIRES: not called from a worker of this pool.
    void WaitForIdle() EXCLUDES(m_mutex);

    // Drains the pool, then ends its threads. Repeating it is harmless.
    // REQUIRES: not called from a worker of this pool.
    void Stop() EXCLUDES(m_mutex);

    // The most threads the pool starts, and how many it has started so far.
    int GetThreadCount() const { return m_maxThreads; }
    int GetStartedThreadCount() EXCLUDES(m_mutex);

private:
    struct Task {
        KeskWorkerFn fn = nullptr;
        void* item = nullptr;
        KeskWorkerFn completion = nullptr;
    };
    struct Lane {
        std::deque<Task> waiting;
        bool running = false;    // one of its items is on a thread
        bool scheduled = false;  // it has an entry in m_ready
    };
    // One entry of the ready queue: an item without a lane, or a lane that has an item to start.
    struct Ready {
        bool keyed = false;
        TP_SerialID key = 0;
        Task task;  // only when !keyed
    };

    void WorkerLoop() EXCLUDES(m_mutex);
    // Starts a thread when the ready items outnumber the free threads and the bound allows one.
    // A thread the system refuses is not an error while one runs: the items wait for it. Fails
    // with 1001 when the pool has no thread at all and cannot start one.
    KeskError StartThreadIfNeededLocked() REQUIRES(m_mutex);
    bool IsIdleLocked() const REQUIRES(m_mutex);
    void ScheduleLaneLocked(TP_SerialID key, Lane& lane) REQUIRES(m_mutex);
    size_t TakeLocked(TP_SerialID key, std::vector<void*>& items, size_t maxItems, KeskWorkerFn onlyFn)
        REQUIRES(m_mutex);
    uint64_t PendingLocked(TP_SerialID key) const REQUIRES(m_mutex);

    I2::Mutex m_mutex;
    std::condition_variable m_workAvailable;  // waited on by the threads
    std::condition_variable m_idle;           // waited on by WaitForIdle and Stop
    std::condition_variable m_laneChanged;    // a lane's waiting items changed; waited on by WaitForPendingWorkCount
    std::deque<Ready> m_ready GUARDED_BY(m_mutex);
    std::unordered_map<TP_SerialID, Lane> m_lanes GUARDED_BY(m_mutex);  // lanes with work only
    uint64_t m_queuedCount GUARDED_BY(m_mutex) = 0;                     // items waiting anywhere
    uint64_t m_runningCount GUARDED_BY(m_mutex) = 0;
    bool m_draining GUARDED_BY(m_mutex) = false;
    bool m_stopped GUARDED_BY(m_mutex) = false;
    const int m_maxThreads;
    size_t m_freeThreads GUARDED_BY(m_mutex) = 0;  // started threads waiting for an item
    std::vector<std::thread> m_threads GUARDED_BY(m_mutex);
};
