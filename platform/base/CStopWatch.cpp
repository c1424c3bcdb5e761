/*
 * Sums finished runs in m_elapsedMs and adds the open run, if there is one, only when read.
 */
#include "base/CStopWatch.h"

#include "base/Clock.h"

void CStopWatch::reset() {
    // m_startMs may stay stale, as it is read only while running.
    m_running = false;
    m_elapsedMs = 0;
}

void CStopWatch::start() {
    if (m_running) return;
    m_startMs = I2::Utils::Clock::SteadyMs();
    m_running = true;
}

void CStopWatch::stop() {
    if (!m_running) return;
    // Runs of 200 and 300 ms add up to 500.
    m_elapsedMs += I2::Utils::Clock::SteadyMs() - m_startMs;
    m_running = false;
}

int64_t CStopWatch::milliseconds() const {
    return m_elapsedMs + (m_running ? I2::Utils::Clock::SteadyMs() - m_startMs : 0);
}

double CStopWatch::seconds() const { return static_cast<double>(milliseconds()) / 1000.0; }
