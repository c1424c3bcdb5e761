/*
 * Limits how often a long pass answers its requester, by numbering the periods since the start and
 * comparing with the last number handled.
 */
#include "indexlogs/IndexLogProgress.h"

#include "base/Clock.h"
#include "base/Periods.h"
#include "framework/BrowseResponseHandler.h"

namespace I2 {

namespace {
constexpr int kProgressLineLevel = 5;
}  // namespace

IndexLogProgress::IndexLogProgress() : m_start(Utils::Clock::Now()) {}

void IndexLogProgress::Step(EvDebug& logger, const char* function, BrowseResponseHandler* handler,
                            uint64_t itemsWritten) {
    // With 55-second periods and a start at 1000, a step at 1109 gives 109 / 55 = 1 and one at
    // 1110 gives 2.
    const int32_t period =
        static_cast<int32_t>(static_cast<uint32_t>(Utils::Clock::Now()) - static_cast<uint32_t>(m_start)) /
        kProgressPeriodSeconds;
    if (period == m_lastPeriod) return;
    logger.DebugLvl(kProgressLineLevel, function, "Sending Progress message, numItemsProcessed [%llu]",
                    static_cast<unsigned long long>(itemsWritten));
    if (handler != nullptr) (void)handler->SendProgressResponse();  // a lost progress answer stops nothing
    // Recorded even when there is no handler or the answer failed, so a period is not tried twice.
    m_lastPeriod = period;
}

}  // namespace I2
