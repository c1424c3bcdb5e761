// CStopWatch measures elapsed time over the replaceable clock (Clock::SteadyMs), so tests that
// install a FakeClock see exact intervals. Runs add up until reset. One thread at a time.
#pragma once

#include <cstdint>

class EvDebug;

class CStopWatch {
public:
    // The logger is kept for callers that tie the watch to one; the watch writes nothing.
    explicit CStopWatch(EvDebug* log = nullptr) : m_log(log) {}

    // Stopped, nothing elapsed.
    void reset();
    // Starts a run; a running watch goes on running.
    void start();
    // Ends the run, adding it to the elapsed time.
    void stop();
    bool isRunning() const { return m_running; }

    // Elapsed seconds of all runs, the current one included.
    double seconds() const;
    int64_t milliseconds() const;

    EvDebug* logger() const { return m_log; }

private:
    EvDebug* m_log;
    bool m_running = false;
    int64_t m_startMs = 0;
    int64_t m_elapsedMs = 0;  // of the finished runs
};
