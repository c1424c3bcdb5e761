#include "core/CoreRecords.h"
#include "core/IdxCTreeApp.h"
#include "framework/IndexingJobInfo.h"
#include "playback/CreateJobStatsReport.h"
#include "playback/PlayBackJobTotals.h"

namespace I2 {

KeskError IdxCTreeApp::CreateJobStatsReport(DbCache* dbCache, uint64_t rootSize, uint8_t status) {
    const PlayBackDebugInfo counters =
        m_jobInfo != nullptr ? PlayBackJobTotals::GetPlayBackDebugInfo(m_jobInfo->GetIdentifier()) : PlayBackDebugInfo();
    // The free function refuses a missing or non-backup job with 22.
    return I2::CreateJobStatsReport(m_jobInfo, counters, dbCache, rootSize, status);
}

}  // namespace I2
