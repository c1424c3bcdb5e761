// JobStatsRecord is one row of the job-statistics report ("JobStats.csv"): what one committed
// job did to its index database. Sixteen columns, in this order: total files in the index, job
// id, commands played, added files, deleted folders, deleted files, seconds of playback, start
// and end time, modified files, job type, host name, timestamp, status, root size and the count
// of invalid MIME classifications.
//
// Text form: decimal numbers; the seconds as the shortest decimal that reads back to the same
// double; the host name quoted as ReportRecord quotes any field. Files written before the last
// columns existed hold fewer columns: a line with at least the first twelve (up to the host
// name) parses, the columns it lacks taking their defaults, so such a file can be rewritten
// under the current header.
//
// The timestamp is 0 from the constructor; the report's row writer stamps it. A record is a
// plain value used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "reports/ReportRecord.h"

namespace I2 {

class JobStatsRecord : public ReportRecord {
public:
    static constexpr size_t kColumnCount = 16;
    // The fewest columns a line of an older file holds.
    static constexpr size_t kMinColumnCount = 12;

    JobStatsRecord() = default;

    std::string Render() const override;
    KeskError Parse(const std::string& line) override;

    void SetTotalFilesInIndex(uint64_t value) { m_totalFilesInIndex = value; }
    void SetJobId(uint64_t value) { m_jobId = value; }
    void SetTotalCommands(uint64_t value) { m_totalCommands = value; }
    void SetAddedFiles(uint64_t value) { m_addedFiles = value; }
    void SetDeletedFolders(uint64_t value) { m_deletedFolders = value; }
    void SetDeletedFiles(uint64_t value) { m_deletedFiles = value; }
    void SetSecondsToPlayback(double value) { m_secondsToPlayback = value; }
    void SetStartTime(int64_t value) { m_startTime = value; }
    void SetEndTime(int64_t value) { m_endTime = value; }
    void SetModifiedFiles(uint64_t value) { m_modifiedFiles = value; }
    void SetJobType(int32_t value) { m_jobType = value; }
    void SetHostName(const std::string& value) { m_hostName = value; }
    // Only the row writer stamps the time a row is written.
    void SetTimestamp(int64_t value) { m_timestamp = value; }
    void SetStatus(int32_t value) { m_status = value; }
    void SetRootSize(uint64_t value) { m_rootSize = value; }
    void SetMimeTypeChange(uint64_t value) { m_mimeTypeChange = value; }

    uint64_t GetTotalFilesInIndex() const { return m_totalFilesInIndex; }
    uint64_t GetJobId() const { return m_jobId; }
    uint64_t GetTotalCommands() const { return m_totalCommands; }
    uint64_t GetAddedFiles() const { return m_addedFiles; }
    uint64_t GetDeletedFolders() const { return m_deletedFolders; }
    uint64_t GetDeletedFiles() const { return m_deletedFiles; }
    double GetSecondsToPlayback() const { return m_secondsToPlayback; }
    int64_t GetStartTime() const { return m_startTime; }
    int64_t GetEndTime() const { return m_endTime; }
    uint64_t GetModifiedFiles() const { return m_modifiedFiles; }
    int32_t GetJobType() const { return m_jobType; }
    const std::string& GetHostName() const { return m_hostName; }
    int64_t GetTimestamp() const { return m_timestamp; }
    int32_t GetStatus() const { return m_status; }
    uint64_t GetRootSize() const { return m_rootSize; }
    uint64_t GetMimeTypeChange() const { return m_mimeTypeChange; }

    // Equal when every column is (the separator is not a column).
    bool operator==(const JobStatsRecord& other) const;

private:
    uint64_t m_totalFilesInIndex = 0;
    uint64_t m_jobId = 0;
    uint64_t m_totalCommands = 0;
    uint64_t m_addedFiles = 0;
    uint64_t m_deletedFolders = 0;
    uint64_t m_deletedFiles = 0;
    double m_secondsToPlayback = 0;
    int64_t m_startTime = 0;
    int64_t m_endTime = 0;
    uint64_t m_modifiedFiles = 0;
    int32_t m_jobType = 0;
    std::string m_hostName;
    int64_t m_timestamp = 0;
    int32_t m_status = 0;
    uint64_t m_rootSize = 0;
    uint64_t m_mimeTypeChange = 0;
};

}  // namespace I2
