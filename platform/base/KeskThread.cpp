#include "base/KeskThread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>

KeskThread::~KeskThread() {
    if (m_thread.joinable()) m_thread.detach();
}

KeskError KeskThread::createThread(Routine routine, void* argument) {
    if (routine == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    if (m_thread.joinable()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 17, "Thread already started");
    try {
        m_thread = std::thread([routine, argument] { routine(argument); });
    } catch (const std::system_error& failure) {
        return FXErrorUtil::ErrorSystem(IDX_HERE, failure.code().value(), "Unable to create thread");
    }
    return KeskError();
}

void KeskThread::join() {
    if (m_thread.joinable()) m_thread.join();
}

uint64_t KeskThread::getCurrentThreadID() { return static_cast<uint64_t>(syscall(SYS_gettid)); }
