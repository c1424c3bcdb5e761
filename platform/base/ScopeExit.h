// ScopeExit runs a step when its scope is left, however it is left (a return on an error, an
// exception): for undoing what the scope set on an object that outlives it.
//
// Not copyable; the step runs once, on the thread that leaves the scope, and must not throw.
#pragma once

#include <utility>

template <typename Step>
class ScopeExit {
public:
    explicit ScopeExit(Step step) : m_step(std::move(step)) {}
    ~ScopeExit() { m_step(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Step m_step;
};
