// What an in-process requester saw of a browse request's answers: the items counted and the last
// answer's type, read as they arrive so that the connection keeps no copy of them. The receiver
// runs on the sending worker; the request's end (the pool idle) orders its writes before the reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "messages/MessageClasses.h"
#include "session/CKeskNetwork.h"

namespace Bench {

class AnswerCount {
public:
    // Counts what connection receives from now on, in place of what it received before.
    void Attach(CKeskNetwork* connection) {
        connection->SetReceiver([this](const KeskMessageBase& message) {
            const databrowse::BrowseResponse::CRef response(message);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lastType = response.get(databrowse::BrowseResponse::kResponseType);
            m_items += response.get(databrowse::BrowseResponse::kResult).get(databrowse::BrowseResult::kItems).size();
            return KeskError();
        });
    }
    // Whether the answers ended (type 5) with exactly expected items.
    bool EndedWith(size_t expected) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastType == 5 && m_items == expected;
    }

private:
    std::mutex m_mutex;
    size_t m_items = 0;
    int64_t m_lastType = -1;
};

}  // namespace Bench
