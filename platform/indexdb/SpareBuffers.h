// SpareBuffers keeps the room of large buffers the process is done with (vectors, strings) for the
// next one asked for. A first page of a large folder fills a few megabytes of buffers that live
// only for the request (the rows its search keeps, the sort's records and keys); fresh memory costs
// a page fault per page at its first touch, and the allocator hands large room back to the system
// when it is freed, so every request paid them again. Given back here and taken again, the room
// stays touched, whichever thread takes it.
//
// At most kMostBytes of room of one buffer type are kept (a folder of some 30,000 children fits);
// room beyond that, and room under a page, is freed as before. Thread rules: thread-safe.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "base/Mutex.h"

namespace I2 {

template <class Buffer>
class SpareBuffers {
public:
    static constexpr size_t kMostBytes = size_t{4} << 20;
    // Smaller room is not worth keeping: it comes from memory the allocator reuses anyway.
    static constexpr size_t kLeastBytes = 4096;

    // An empty buffer: the room of one given back, else a new one.
    static Buffer Take() {
        Spares& spares = Instance();
        Buffer buffer;
        MutexLock lock(spares.mutex);
        if (spares.buffers.empty()) return buffer;
        buffer = std::move(spares.buffers.back());
        spares.buffers.pop_back();
        spares.bytes -= RoomOf(buffer);
        return buffer;
    }

    // Keeps buffer's room (its contents are dropped) for a later Take, or frees it when enough is
    // kept already. buffer is left empty.
    static void Give(Buffer& buffer) {
        Buffer given;
        given.swap(buffer);
        const size_t room = RoomOf(given);
        if (room < kLeastBytes) return;
        given.clear();
        Spares& spares = Instance();
        MutexLock lock(spares.mutex);
        if (spares.bytes + room > kMostBytes) return;  // freed as given goes
        spares.bytes += room;
        spares.buffers.push_back(std::move(given));
    }

private:
    struct Spares {
        Mutex mutex;
        std::vector<Buffer> buffers GUARDED_BY(mutex);
        size_t bytes GUARDED_BY(mutex) = 0;  // the room of buffers
    };
    static size_t RoomOf(const Buffer& buffer) { return buffer.capacity() * sizeof(typename Buffer::value_type); }
    static Spares& Instance() {
        // Never destroyed: buffers may be given back by objects destroyed after it would be.
        static Spares* spares = new Spares();
        return *spares;
    }
};

}  // namespace I2
