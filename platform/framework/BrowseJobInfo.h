// BrowseJobInfo is the job information of a browse (and, through LiveUpdateJobInfo, of a live
// update): the request's to-time and, for live browse, the map from mount point to component
// that lives as long as the job. The version filters are the system's own record and are kept
// by the system beside this object.
// Threads: the to-time is atomic; the map is used by one thread at a time (the browse worker).
#pragma once

#include "framework/IndexingJobInfo.h"

#include <atomic>
#include <map>
#include <string>

namespace I2 {

class BrowseJobInfo : public IndexingJobInfo {
public:
    BrowseJobInfo(uint32_t jobType, std::string identifier, std::string dbGroup, std::string dbName, uint64_t jobId);
    ~BrowseJobInfo() override;

    // The to-time of the request the job's filters were filled for, whole as the request gave it.
    int64_t GetToTime() const { return m_toTime.load(); }
    void SetToTime(int64_t toTime) { m_toTime.store(toTime); }

    std::map<std::string, std::string>& GetMountPointToComponentMapForLiveBrowse() { return m_mountPointToComponent; }

private:
    std::atomic<int64_t> m_toTime{0};
    std::map<std::string, std::string> m_mountPointToComponent;
};

// The job information of a live-update transaction.
class LiveUpdateJobInfo : public BrowseJobInfo {
public:
    LiveUpdateJobInfo(std::string identifier, std::string dbGroup, std::string dbName, uint64_t jobId);
    ~LiveUpdateJobInfo() override;
};

}  // namespace I2
