// LogManagerOutbox stands in for the log manager: the messages the index server sends it
// (IdxDbManager::SendMsgToLogManager) are recorded in order for tests and the host to read. It
// can be told to refuse the next sends.
// Threads: every operation is safe from any thread.
#pragma once

#include "base/KeskError.h"
#include "base/Mutex.h"
#include "messages/KeskMessageBase.h"

#include <mutex>
#include <vector>

namespace I2 {

class LogManagerOutbox {
public:
    static LogManagerOutbox* Instance();

    // Records msg; a refusal (FailNextSends) answers 1001 and records nothing.
    KeskError Send(const KeskMessageBase& msg);

    std::vector<KeskMessageBase> GetMessages() const;
    void FailNextSends(int count);
    void Reset();

private:
    LogManagerOutbox() = default;

    mutable Mutex m_mutex;
    std::vector<KeskMessageBase> m_messages GUARDED_BY(m_mutex);
    int m_failuresLeft GUARDED_BY(m_mutex) = 0;
};

}  // namespace I2
