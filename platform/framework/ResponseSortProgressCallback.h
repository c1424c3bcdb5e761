// ResponseSortProgressCallback keeps a requester waiting on a long sort informed: bound to the
// response stream of the answer (setResponseHandler), it sends a progress response each time the
// sort reports stored records, at most once per kProgressIntervalSeconds of Utils::Clock, the
// first one no sooner than that interval after the binding. Unbound it sends nothing.
//
// Ownership: the callback borrows the response stream; the sort borrows the callback. Threads: it
// runs on the thread that stores into the sort, as the sort's own calls do.
#pragma once

#include <cstdint>

#include "indexdb/TVarlenSortCache.h"
#include "base/Periods.h"

namespace I2 {

class BrowseResponseHandler;

class ResponseSortProgressCallback : public IdxSortProgressCallback {
public:
    // The longest a requester goes without word while the sort works.
    static constexpr int64_t kProgressIntervalSeconds = kProgressPeriodSeconds;

    ResponseSortProgressCallback() = default;
    ResponseSortProgressCallback(const ResponseSortProgressCallback&) = delete;
    ResponseSortProgressCallback& operator=(const ResponseSortProgressCallback&) = delete;

    // Binds the callback to handler (null: unbound) and starts the interval from now.
    void setResponseHandler(BrowseResponseHandler* handler);

    void OnProgress(uint64_t recordsStored) override;

private:
    BrowseResponseHandler* m_handler = nullptr;
    int64_t m_lastSentMs = 0;  // Utils::Clock::SteadyMs of the binding or of the last progress sent
};

}  // namespace I2
