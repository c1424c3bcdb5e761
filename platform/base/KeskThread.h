// KeskThread: one thread started on a routine and its argument. The object may join it; an
// object destroyed with its thread still running lets the thread run on (detached), which is
// what long-lived service threads want. Each object is used by one thread.
#pragma once

#include <cstdint>
#include <thread>

#include "base/KeskError.h"

class KeskThread {
public:
    using Routine = void* (*)(void*);

    KeskThread() = default;
    ~KeskThread();
    KeskThread(const KeskThread&) = delete;
    KeskThread& operator=(const KeskThread&) = delete;

    // Starts routine(argument) on a new thread. 22 for a null routine; 17 when this object
    // already started one that was not joined; the system's error when no thread can be made.
    KeskError createThread(Routine routine, void* argument);
    // Waits for the thread to end. REQUIRES: not called on the thread itself.
    void join();
    bool isStarted() const { return m_thread.joinable(); }

    // The operating system's id of the calling thread.
    static uint64_t getCurrentThreadID();

private:
    std::thread m_thread;
};
