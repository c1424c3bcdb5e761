// The job information of a browse job as the system keeps it: the framework's BrowseJobInfo with
// the job's version filters, filled by the first request of the job and shared by the job's later
// requests (the pages of one browse session, the workers of a cross-component browse).
// RegisterBrowseJobInfoFactory makes the database manager build browse jobs of this class.
//
// Threads: requests of one browse job may run at once (a GUID lookup on the session's lane beside
// a browse on the database's lane), so the filters and the to-time they were filled for are read
// and written only under the job's filter lock (GetFiltersLock), which the accessors require.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/Mutex.h"
#include "core/VersionFilters.h"
#include "framework/BrowseJobInfo.h"

namespace I2 {

class BrowseJobWithFilters : public BrowseJobInfo {
public:
    using BrowseJobInfo::BrowseJobInfo;
    ~BrowseJobWithFilters() override;

    // The filters, for as long as the caller holds the filter lock.
    VersionFilters_t& GetVersionFilters() REQUIRES(m_filtersLock) { return m_versionFilters; }
    Mutex& GetFiltersLock() RETURN_CAPABILITY(m_filtersLock) { return m_filtersLock; }
    // Which filling the filters hold, unique in the process (0: never filled), so that a session
    // cache that copied an earlier filling, of this job or of another, knows to copy them again.
    uint64_t GetFilling() const REQUIRES(m_filtersLock) { return m_filling; }
    void MarkFilled() REQUIRES(m_filtersLock);

private:
    Mutex m_filtersLock;
    VersionFilters_t m_versionFilters GUARDED_BY(m_filtersLock){false};
    uint64_t m_filling GUARDED_BY(m_filtersLock) = 0;
};

// Makes the database manager build browse jobs (types 2 and 3) as BrowseJobWithFilters.
void RegisterBrowseJobInfoFactory();

// The browse job of a job information; null for any other job information (or null).
BrowseJobWithFilters* AsBrowseJob(IndexingJobInfo* jobInfo);

}  // namespace I2
