// KeskCriticalSection: a re-entrant lock; the thread that holds it may take it again and must
// leave it as often as it entered. KeskCriticalSectionLock holds one for its own scope. Both are
// annotated as RecursiveMutex is (base/Mutex.h), so that what a section guards can say
// GUARDED_BY and Clang checks it.
#pragma once

#include "base/Mutex.h"

class CAPABILITY("mutex") KeskCriticalSection {
public:
    KeskCriticalSection() = default;
    KeskCriticalSection(const KeskCriticalSection&) = delete;
    KeskCriticalSection& operator=(const KeskCriticalSection&) = delete;

    // The section's own primitives pass its hold on to the caller, which the analysis cannot
    // follow through the member they hold: they are not checked, their callers are.
    void Enter() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { m_mutex.Lock(); }
    bool TryEnter() TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS { return m_mutex.TryLock(); }
    void Leave() RELEASE() NO_THREAD_SAFETY_ANALYSIS { m_mutex.Unlock(); }

private:
    I2::RecursiveMutex m_mutex;
};

class SCOPED_CAPABILITY KeskCriticalSectionLock {
public:
    explicit KeskCriticalSectionLock(KeskCriticalSection& section) ACQUIRE(section) : m_section(section) {
        m_section.Enter();
    }
    explicit KeskCriticalSectionLock(KeskCriticalSection* section) ACQUIRE(section) : m_section(*section) {
        m_section.Enter();
    }
    ~KeskCriticalSectionLock() RELEASE() { m_section.Leave(); }
    KeskCriticalSectionLock(const KeskCriticalSectionLock&) = delete;
    KeskCriticalSectionLock& operator=(const KeskCriticalSectionLock&) = delete;

private:
    KeskCriticalSection& m_section;
};
