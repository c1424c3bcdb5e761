// IndexLogProgress paces the progress answers of one index-log pass: the requester hears at the
// first step of each new 55-second period since the pass began, so never within the first period
// and at most once per period. One per pass, on the pass's thread.
#pragma once

#include <cstdint>
#include <ctime>

#include "base/EvDebug.h"

namespace I2 {

class BrowseResponseHandler;

class IndexLogProgress {
public:
    // Starts the first period now (the process clock).
    IndexLogProgress();

    // One step of the pass, itemsWritten items logged so far: answers progress through handler
    // (may be null) when a new period began since the last answer.
    void Step(EvDebug& logger, const char* function, BrowseResponseHandler* handler, uint64_t itemsWritten);

private:
    time_t m_start;
    int32_t m_lastPeriod = 0;
};

}  // namespace I2
