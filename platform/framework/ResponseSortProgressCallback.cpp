#include "framework/ResponseSortProgressCallback.h"

#include "base/Clock.h"
#include "framework/BrowseResponseHandler.h"

namespace I2 {

void ResponseSortProgressCallback::setResponseHandler(BrowseResponseHandler* handler) {
    m_handler = handler;
    m_lastSentMs = Utils::Clock::SteadyMs();
}

void ResponseSortProgressCallback::OnProgress(uint64_t /*recordsStored*/) {
    if (m_handler == nullptr) return;
    const int64_t now = Utils::Clock::SteadyMs();
    if (now - m_lastSentMs < kProgressIntervalSeconds * 1000) return;
    m_lastSentMs = now;
    // A progress response that does not arrive changes nothing: the sort goes on, and the answer's
    // own sends report a requester that is gone.
    (void)m_handler->SendProgressResponse();
}

}  // namespace I2
