/*
 * Runs queued items on threads that are started on demand, with all state under one mutex. A
 * keyless item goes straight into the ready queue, while a keyed one waits in its lane and the
 * lane itself takes a single place in that queue. WorkerLoop pops an entry, runs the item with the
 * mutex released, then puts the lane back if more is waiting. The queued and running counts decide
 * when the pool is idle, which Stop and WaitForIdle depend on, so code that adds or removes an
 * item must keep them exact.
 */
#include "dbmanager/KeskThreadPool.h"

#include <system_error>

namespace {

int BoundOf(int threadCount) {
    if (threadCount >= 1) return threadCount;
    // hardware_concurrency may return 0 when the number is unknown, and the bound must be at least
    // 1 or no item would ever run.
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return cores >= 1 ? cores : 1;
}

}  // namespace

KeskThreadPool::KeskThreadPool(int threadCount) : m_maxThreads(BoundOf(threadCount)) {}

KeskThreadPool::~KeskThreadPool() { Stop(); }

KeskError KeskThreadPool::doWork(KeskWorkerFn fn, void* item) {
    if (fn == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    {
        I2::MutexLock lock(m_mutex);
        if (m_stopped) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "Shutdown in progress");
        Ready ready;
        ready.task = Task{fn, item, nullptr};
        // The item is queued first because the start decision compares the ready queue's size with
        // the free threads. The lock is held throughout, so on failure the last entry is still
        // this one.
        m_ready.push_back(ready);
        ++m_queuedCount;
        KeskError err = StartThreadIfNeededLocked();
        if (err.IsError()) {
            m_ready.pop_back();
            --m_queuedCount;
            return err.Push(IDX_HERE);
        }
    }
    m_workAvailable.notify_one();
    return KeskError();
}

KeskError KeskThreadPool::doWork(TP_SerialID key, KeskWorkerFn fn, void* item, KeskWorkerFn completion) {
    if (fn == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    {
        I2::MutexLock lock(m_mutex);
        if (m_stopped) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "Shutdown in progress");
        Lane& lane = m_lanes[key];
        lane.waiting.push_back(Task{fn, item, completion});
        ++m_queuedCount;
        // Does nothing when the lane is running or already has its ready entry; the new item then
        // just waits behind the others.
        ScheduleLaneLocked(key, lane);
        KeskError err = StartThreadIfNeededLocked();
        if (err.IsError()) {
            // Only a pool that never had a thread refuses, and so refused every item before this
            // one: the lane and its ready entry hold this item alone.
            m_lanes.erase(key);
            m_ready.clear();
            --m_queuedCount;
            return err.Push(IDX_HERE);
        }
    }
    m_workAvailable.notify_one();
    // Waiters for different keys and counts share this condition variable, so all must wake and
    // check their own lane.
    m_laneChanged.notify_all();
    return KeskError();
}

KeskError KeskThreadPool::StartThreadIfNeededLocked() {
    // A woken thread still counts as free until it takes its entry, and that entry still counts as
    // ready, so the two balance. With one free thread, one ready entry starts nothing, and a
    // second one starts another thread if the bound allows.
    if (m_ready.size() <= m_freeThreads || m_threads.size() >= static_cast<size_t>(m_maxThreads)) return KeskError();
    try {
        // The new thread blocks on the mutex at the top of WorkerLoop until the caller releases
        // it, so it sees the queue only in a finished state.
        m_threads.emplace_back([this] { WorkerLoop(); });
    } catch (const std::system_error& e) {
        if (!m_threads.empty()) return KeskError();
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to start a thread of the pool: %s", e.what());
    }
    return KeskError();
}

int KeskThreadPool::GetStartedThreadCount() {
    I2::MutexLock lock(m_mutex);
    return static_cast<int>(m_threads.size());
}

// A lane is in the ready queue at most once, and never while one of its items runs: the thread
// that finishes the running item schedules it again.
void KeskThreadPool::ScheduleLaneLocked(TP_SerialID key, Lane& lane) {
    if (lane.running || lane.scheduled || lane.waiting.empty()) return;
    lane.scheduled = true;
    Ready ready;
    ready.keyed = true;
    ready.key = key;
    m_ready.push_back(ready);
}

uint64_t KeskThreadPool::getPendingWorkCount(TP_SerialID key) {
    I2::MutexLock lock(m_mutex);
    return PendingLocked(key);
}

uint64_t KeskThreadPool::PendingLocked(TP_SerialID key) const {
    auto it = m_lanes.find(key);
    return it == m_lanes.end() ? 0 : it->second.waiting.size();
}

bool KeskThreadPool::WaitForPendingWorkCount(TP_SerialID key, uint64_t count, std::chrono::milliseconds bound) {
    I2::MutexLock lock(m_mutex);
    // The deadline is fixed once, so wakeups caused by other lanes do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (PendingLocked(key) != count) {
        // The count may have changed just as time ran out, so it is compared once more. The match
        // is exact: a lane holding more than count items does not satisfy it.
        if (lock.WaitUntil(m_laneChanged, deadline) == std::cv_status::timeout) return PendingLocked(key) == count;
    }
    return true;
}

size_t KeskThreadPool::fetchQueuedWorkers(TP_SerialID key, std::vector<void*>& items, size_t maxItems,
                                          KeskWorkerFn onlyFn) {
    I2::MutexLock lock(m_mutex);
    return TakeLocked(key, items, maxItems, onlyFn);
}

size_t KeskThreadPool::forceDiscardQueuedWorkers(TP_SerialID key, std::vector<void*>& items, KeskWorkerFn onlyFn) {
    I2::MutexLock lock(m_mutex);
    return TakeLocked(key, items, SIZE_MAX, onlyFn);
}

size_t KeskThreadPool::TakeLocked(TP_SerialID key, std::vector<void*>& items, size_t maxItems, KeskWorkerFn onlyFn) {
    auto it = m_lanes.find(key);
    if (it == m_lanes.end()) return 0;
    Lane& lane = it->second;
    size_t taken = 0;
    while (taken < maxItems && !lane.waiting.empty()) {
        const Task& front = lane.waiting.front();
        // With functions A, A, B, A waiting and onlyFn A, two items are taken and the last A stays
        // behind B, which keeps the lane's order.
        if (onlyFn != nullptr && front.fn != onlyFn) break;
        items.push_back(front.item);
        lane.waiting.pop_front();
        --m_queuedCount;
        ++taken;
    }
    // A scheduled lane keeps its entry; the thread that pops it finds the lane empty and drops it.
    if (lane.waiting.empty() && !lane.running && !lane.scheduled) m_lanes.erase(it);
    if (taken > 0) m_laneChanged.notify_all();
    // Removing the last waiting item can make the pool idle without a worker finishing anything.
    // Without this signal WaitForIdle and Stop could sleep on.
    if (taken > 0 && IsIdleLocked()) m_idle.notify_all();
    return taken;
}

size_t KeskThreadPool::takeQueuedWorkersIf(KeskWorkerFn fn, const std::function<bool(void*)>& match,
                                           std::vector<void*>& items) {
    I2::MutexLock lock(m_mutex);
    size_t taken = 0;
    auto takes = [&](const Task& task) { return task.fn == fn && match(task.item); };
    for (auto it = m_ready.begin(); it != m_ready.end();) {
        // Keyed entries are passed over because their items live in the lanes, which the second
        // loop searches.
        if (!it->keyed && takes(it->task)) {
            items.push_back(it->task.item);
            it = m_ready.erase(it);
            --m_queuedCount;
            ++taken;
        } else {
            ++it;
        }
    }
    for (auto it = m_lanes.begin(); it != m_lanes.end();) {
        Lane& lane = it->second;
        // Unlike TakeLocked, this also removes items from the middle of a lane; those left keep
        // their order.
        for (auto task = lane.waiting.begin(); task != lane.waiting.end();) {
            if (takes(*task)) {
                items.push_back(task->item);
                task = lane.waiting.erase(task);
                --m_queuedCount;
                ++taken;
            } else {
                ++task;
            }
        }
        if (lane.waiting.empty() && !lane.running && !lane.scheduled) {
            it = m_lanes.erase(it);
        } else {
            ++it;
        }
    }
    if (taken > 0) m_laneChanged.notify_all();
    if (taken > 0 && IsIdleLocked()) m_idle.notify_all();
    return taken;
}

bool KeskThreadPool::IsIdleLocked() const { return m_queuedCount == 0 && m_runningCount == 0; }

void KeskThreadPool::WaitForIdle() {
    I2::MutexLock lock(m_mutex);
    while (!IsIdleLocked()) lock.Wait(m_idle);
}

void KeskThreadPool::Stop() {
    std::vector<std::thread> threads;
    {
        I2::MutexLock lock(m_mutex);
        if (m_stopped) return;
        m_draining = true;
        while (!IsIdleLocked()) lock.Wait(m_idle);
        // Set only once the pool is idle, so that workers running during the drain can still queue
        // further items.
        m_stopped = true;
        // No thread starts once stopped: what is started now is all there is to join.
        threads.swap(m_threads);
    }
    m_workAvailable.notify_all();
    // Joining happens without the lock, because each thread must take the mutex again to see the
    // stop and leave its loop.
    for (std::thread& thread : threads) {
        if (thread.joinable()) thread.join();
    }
}

void KeskThreadPool::WorkerLoop() {
    I2::MutexLock lock(m_mutex);
    for (;;) {
        ++m_freeThreads;
        while (!m_stopped && m_ready.empty()) lock.Wait(m_workAvailable);
        --m_freeThreads;
        if (m_ready.empty()) return;  // stopped and drained

        Ready ready = m_ready.front();
        m_ready.pop_front();
        Task task;
        Lane* lane = nullptr;
        if (ready.keyed) {
            auto it = m_lanes.find(ready.key);
            if (it == m_lanes.end()) continue;
            lane = &it->second;
            // Cleared as the entry is used up. From here the running flag keeps the lane out of
            // the ready queue until its item is done.
            lane->scheduled = false;
            if (lane->waiting.empty()) {
                if (!lane->running) m_lanes.erase(it);
                // The queued count stays as it is, since whoever emptied the lane already lowered
                // it.
                continue;
            }
            task = lane->waiting.front();
            lane->waiting.pop_front();
            lane->running = true;
            m_laneChanged.notify_all();
        } else {
            task = ready.task;
        }
        // Both counts change under the same hold of the lock, so no thread can see the item as
        // neither queued nor running and take the pool for idle.
        --m_queuedCount;
        ++m_runningCount;

        // The lock is released so that other threads can go on and the item can itself call doWork
        // on this pool.
        lock.Unlock();
        void* result = task.fn(task.item);
        if (task.completion != nullptr) task.completion(result);
        lock.Lock();

        if (ready.keyed) {
            // The map may have rehashed while unlocked; find the lane again.
            auto it = m_lanes.find(ready.key);
            if (it != m_lanes.end()) {
                // This must come before ScheduleLaneLocked, which returns at once for a running
                // lane and would leave its items stranded.
                it->second.running = false;
                if (it->second.waiting.empty() && !it->second.scheduled) {
                    m_lanes.erase(it);
                } else {
                    // The lane rejoins at the back of the ready queue, so a long lane takes turns
                    // with other work.
                    ScheduleLaneLocked(ready.key, it->second);
                    m_workAvailable.notify_one();
                }
            }
        }
        // Lowered last, after anything the item queued has been counted, so the pool does not look
        // idle in between.
        --m_runningCount;
        if (IsIdleLocked()) m_idle.notify_all();
    }
}
