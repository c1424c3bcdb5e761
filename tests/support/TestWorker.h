// A thread that runs the closures given to it one after another and lives until the object
// ends: a session cache counts its holders per thread, so a test that plays two overlapping
// requests needs two threads that stay alive between steps.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace IdxTest {

class TestWorker {
public:
    TestWorker() : m_thread([this] { Loop(); }) {}
    ~TestWorker() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    TestWorker(const TestWorker&) = delete;
    TestWorker& operator=(const TestWorker&) = delete;

    // Runs step on the worker's thread and returns once it ran.
    void Run(std::function<void()> step) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const uint64_t ticket = ++m_queued;
        m_steps.push_back(std::move(step));
        m_changed.notify_all();
        m_changed.wait(lock, [this, ticket] { return m_done >= ticket; });
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_stopping || !m_steps.empty(); });
            if (m_steps.empty()) return;
            std::function<void()> step = std::move(m_steps.front());
            m_steps.pop_front();
            lock.unlock();
            step();
            lock.lock();
            ++m_done;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_steps;  // guarded by m_mutex
    uint64_t m_queued = 0;                       // guarded by m_mutex
    uint64_t m_done = 0;                         // guarded by m_mutex
    bool m_stopping = false;                     // guarded by m_mutex
    std::thread m_thread;
};

}  // namespace IdxTest
