// Thread-safety annotations: what a lock guards and what a function needs held, written so that
// Clang's -Wthread-safety checks them at compile time. Under a compiler without the analysis (GCC)
// each macro expands to nothing, and the annotation is a comment the code cannot drift from on the
// next Clang build.
//
//   Mutex m_mutex;
//   int m_count GUARDED_BY(m_mutex) = 0;
//   void AddLocked() REQUIRES(m_mutex);
//   void Add() EXCLUDES(m_mutex) { MutexLock lock(m_mutex); AddLocked(); }
//
// std::mutex carries no annotation in libstdc++: guard members with Mutex (base/Mutex.h), or
// RecursiveMutex where a thread really takes the lock again while it holds it.
#pragma once

#if defined(__clang__)
#define IDX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define IDX_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks.
#define CAPABILITY(name) IDX_THREAD_ANNOTATION(capability(name))
// A class whose objects hold a lock for their own scope.
#define SCOPED_CAPABILITY IDX_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define GUARDED_BY(lock) IDX_THREAD_ANNOTATION(guarded_by(lock))
// A pointer member whose pointee is read or written only with the lock held.
#define PT_GUARDED_BY(lock) IDX_THREAD_ANNOTATION(pt_guarded_by(lock))
// The lock is taken after (before) the named ones, when both are held.
#define ACQUIRED_AFTER(...) IDX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) IDX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// The caller holds the locks, and still holds them on return.
#define REQUIRES(...) IDX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the locks (the function takes them).
#define EXCLUDES(...) IDX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes the locks and returns holding them.
#define ACQUIRE(...) IDX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function lets go of locks the caller held.
#define RELEASE(...) IDX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the locks when it answers the given value.
#define TRY_ACQUIRE(...) IDX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function answers a reference to the lock.
#define RETURN_CAPABILITY(lock) IDX_THREAD_ANNOTATION(lock_returned(lock))
// Checked at run time: tells the analysis that the lock is held from here on.
#define ASSERT_CAPABILITY(lock) IDX_THREAD_ANNOTATION(assert_capability(lock))
// The function is not checked: say beside it why it is safe.
#define NO_THREAD_SAFETY_ANALYSIS IDX_THREAD_ANNOTATION(no_thread_safety_analysis)
