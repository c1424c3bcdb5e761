/*
 * Gives the database manager a factory that builds browse jobs as BrowseJobWithFilters, and
 * numbers each filling of their filters.
 */
#include "core/BrowseJob.h"

#include <atomic>

#include "dbmanager/IdxCTreeDbManager.h"

namespace I2 {

namespace {

BrowseJobInfo* MakeBrowseJob(uint32_t jobType, const std::string& identifier, const std::string& dbGroup,
                             const std::string& dbName, uint64_t jobId) {
    return new BrowseJobWithFilters(jobType, identifier, dbGroup, dbName, jobId);
}

}  // namespace

BrowseJobWithFilters::~BrowseJobWithFilters() = default;

void BrowseJobWithFilters::MarkFilled() {
    // One counter serves all jobs, so no two fillings share a number; pre-increment starts at 1,
    // leaving 0 for never filled.
    static std::atomic<uint64_t> fillings{0};
    m_filling = ++fillings;
}

void RegisterBrowseJobInfoFactory() { IdxCTreeDbManager::Instance()->SetBrowseJobInfoFactory(&MakeBrowseJob); }

BrowseJobWithFilters* AsBrowseJob(IndexingJobInfo* jobInfo) { return dynamic_cast<BrowseJobWithFilters*>(jobInfo); }

}  // namespace I2
