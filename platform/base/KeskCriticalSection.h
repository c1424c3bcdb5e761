// KeskCriticalSection: a re-entrant lock; the thread that holds it may take it again and must
// leave it as often as it entered. KeskCriticalSectionLock holds one for its own scope.
#pragma once

#include <mutex>

class KeskCriticalSection {
public:
    KeskCriticalSection() = default;
    KeskCriticalSection(const KeskCriticalSection&) = delete;
    KeskCriticalSection& operator=(const KeskCriticalSection&) = delete;

    void Enter() { m_mutex.lock(); }
    bool TryEnter() { return m_mutex.try_lock(); }
    // REQUIRES: the calling thread holds the section.
    void Leave() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

class KeskCriticalSectionLock {
public:
    explicit KeskCriticalSectionLock(KeskCriticalSection& section) : m_section(section) { m_section.Enter(); }
    explicit KeskCriticalSectionLock(KeskCriticalSection* section) : KeskCriticalSectionLock(*section) {}
    ~KeskCriticalSectionLock() { m_section.Leave(); }
    KeskCriticalSectionLock(const KeskCriticalSectionLock&) = delete;
    KeskCriticalSectionLock& operator=(const KeskCriticalSectionLock&) = delete;

private:
    KeskCriticalSection& m_section;
};
