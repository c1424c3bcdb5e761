/*
 * Carries the identity of a browse or live-update job up to IndexingJobInfo and adds nothing to it
 * on the way.
 */
#include "framework/BrowseJobInfo.h"

namespace I2 {

BrowseJobInfo::BrowseJobInfo(uint32_t jobType, std::string identifier, std::string dbGroup, std::string dbName,
                             uint64_t jobId)
    : IndexingJobInfo(jobType, std::move(identifier), std::move(dbGroup), std::move(dbName), jobId) {}

BrowseJobInfo::~BrowseJobInfo() = default;

// The job type is fixed at 7, so a caller cannot choose another one.
LiveUpdateJobInfo::LiveUpdateJobInfo(std::string identifier, std::string dbGroup, std::string dbName, uint64_t jobId)
    : BrowseJobInfo(7, std::move(identifier), std::move(dbGroup), std::move(dbName), jobId) {}

LiveUpdateJobInfo::~LiveUpdateJobInfo() = default;

}  // namespace I2
