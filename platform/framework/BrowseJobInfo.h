// BrowseJobInfo is the job information of a browse (and, through LiveUpdateJobInfo, of a live
// update): the request's to-time and, for live browse, the map from mount point to component
// that lives as long as the job. The version filters are the system's own record and are kept
// by the system beside this object.
// Threads: the to-time is atomic; the map is read and put in place under its own lock, since
// requests of one job may run at once (the pages of a session beside a lookup on its lane).
#pragma once

#include "base/Mutex.h"
#include "framework/IndexingJobInfo.h"

#include <atomic>
#include <map>
#include <string>
#include <utility>

namespace I2 {

class BrowseJobInfo : public IndexingJobInfo {
public:
    BrowseJobInfo(uint32_t jobType, std::string identifier, std::string dbGroup, std::string dbName, uint64_t jobId);
    ~BrowseJobInfo() override;

    // The to-time of the request the job's filters were filled for, whole as the request gave it.
    int64_t GetToTime() const { return m_toTime.load(); }
    void SetToTime(int64_t toTime) { m_toTime.store(toTime); }

    // The live browse's map from snapshot mount path to component, a copy: empty until a request
    // of the job built it.
    std::map<std::string, std::string> MountPointsForLiveBrowse() const EXCLUDES(m_mountPointsLock) {
        MutexLock lock(m_mountPointsLock);
        return m_mountPointToComponent;
    }
    // Puts the whole map in place, for the job's later requests.
    void SetMountPointsForLiveBrowse(std::map<std::string, std::string> mountPoints) EXCLUDES(m_mountPointsLock) {
        MutexLock lock(m_mountPointsLock);
        m_mountPointToComponent = std::move(mountPoints);
    }

private:
    std::atomic<int64_t> m_toTime{0};
    mutable Mutex m_mountPointsLock;
    std::map<std::string, std::string> m_mountPointToComponent GUARDED_BY(m_mountPointsLock);
};

// The job information of a live-update transaction.
class LiveUpdateJobInfo : public BrowseJobInfo {
public:
    LiveUpdateJobInfo(std::string identifier, std::string dbGroup, std::string dbName, uint64_t jobId);
    ~LiveUpdateJobInfo() override;
};

}  // namespace I2
