// BoundedHandover passes items from the threads that make them to the threads that use them, in the
// order they were given, with at most a bound of them waiting: a giver that finds the bound reached
// waits for a taker. Either side can end the handover:
//   - Close (the giving side): nothing more is given; takers get what is waiting, then false;
//   - Stop (the taking side): nothing more is taken; the items waiting are dropped on the stopping
//     thread, and every waiting or later Give and Take returns false at once.
// What went wrong on either side (an error, items to hand back) stays with the owner of the
// handover; the handover's own lock orders what a side wrote before Close or Stop before what the
// other side reads after its call returned false.
//
// A giver waiting for room is woken by a take. Where a taker only ever waits on this handover (it
// takes until the handover is empty before it waits on anything the giver does), the wake may wait
// until wakeAtRoom places are free: the giver then refills them in one go, and a taker that empties
// the handover slowly pays one wake per few items, not one per item.
//
// Thread-safe: any number of givers and takers. The owner ends every wait (Close or Stop), and
// knows every call to have returned, before the handover is destroyed.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include "base/Mutex.h"

template <typename Item>
class BoundedHandover {
public:
    static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

    // bound: the items that may wait at once (at least 1); wakeAtRoom: the free places a take
    // leaves before it wakes a giver waiting for room (1 to bound; an empty handover always wakes).
    explicit BoundedHandover(size_t bound, size_t wakeAtRoom = 1)
        : m_bound(bound == 0 ? 1 : bound), m_wakeAtRoom(std::clamp<size_t>(wakeAtRoom, 1, m_bound)) {}
    BoundedHandover(const BoundedHandover&) = delete;
    BoundedHandover& operator=(const BoundedHandover&) = delete;

    // Queues item, waiting while the bound is reached. False, item left as it was, once the
    // handover was stopped or closed.
    bool Give(Item& item) {
        I2::MutexLock lock(m_mutex);
        while (!m_stopped && !m_closed && m_items.size() >= m_bound) lock.Wait(m_room);
        if (m_stopped || m_closed) return false;
        m_items.push_back(std::move(item));
        lock.Unlock();
        m_ready.notify_one();
        return true;
    }
    bool Give(Item&& item) { return Give(item); }

    // Takes the next item into item, waiting for one. False once the handover was stopped, or
    // closed with nothing left waiting.
    bool Take(Item& item) {
        I2::MutexLock lock(m_mutex);
        while (!m_stopped && !m_closed && m_items.empty()) lock.Wait(m_ready);
        if (m_stopped || m_items.empty()) return false;
        item = std::move(m_items.front());
        m_items.pop_front();
        const size_t room = m_bound == kUnbounded ? kUnbounded : m_bound - m_items.size();
        // Every giver is woken once the room is there: each may give before the room is gone.
        const bool wakeAll = m_wakeAtRoom > 1 && (room >= m_wakeAtRoom || m_items.empty());
        const bool wakeOne = m_wakeAtRoom == 1;
        lock.Unlock();
        if (wakeAll) m_room.notify_all();
        if (wakeOne) m_room.notify_one();
        return true;
    }

    // No item follows; harmless when repeated.
    void Close() {
        {
            I2::MutexLock lock(m_mutex);
            m_closed = true;
        }
        m_ready.notify_all();
        m_room.notify_all();
    }

    // No item is taken any more; the ones waiting are dropped here. Harmless when repeated.
    void Stop() {
        std::deque<Item> dropped;
        {
            I2::MutexLock lock(m_mutex);
            m_stopped = true;
            dropped.swap(m_items);
        }
        m_ready.notify_all();
        m_room.notify_all();
    }

private:
    const size_t m_bound;
    const size_t m_wakeAtRoom;
    I2::Mutex m_mutex;
    std::condition_variable m_ready;  // an item was given, or the handover ended
    std::condition_variable m_room;   // an item was taken, or the handover ended
    std::deque<Item> m_items GUARDED_BY(m_mutex);
    bool m_closed GUARDED_BY(m_mutex) = false;
    bool m_stopped GUARDED_BY(m_mutex) = false;
};
