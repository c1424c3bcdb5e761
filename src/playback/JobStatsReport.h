// JobStatsReport is the job-statistics report of an index database: the file "JobStats.csv" in
// the database directory, one row (JobStatsRecord) per committed job, appended in commit order
// under a header of the sixteen column names. Opening it upgrades a file written under an older
// header (see Report).
//
// Ownership and threads as Report: one thread at a time; writers of one database's report are
// serialised by the database cache's job-end processing lock.
#pragma once

#include <string>
#include <vector>

#include "base/KeskError.h"
#include "core/Report.h"
#include "reports/JobStatsFile.h"
#include "reports/JobStatsRecord.h"

namespace I2 {

class JobStatsReport : public Report<JobStatsRecord, 10000, ','> {
public:
    static constexpr const char* kFileName = JobStatsFile::kFileName;

    JobStatsReport() = default;
    ~JobStatsReport() = default;

    std::vector<std::string> GetHeader() const override;

    // Opens directory + "/" + fileName in mode, upgrading an out-of-date header first and
    // writing the header when an output file has none.
    KeskError Open(const std::string& directory, const std::string& fileName, ReportFileHandler::OpenMode_t mode);

    // Writes record as one row at the end of the report, stamped with the current time when its
    // timestamp is unset (0). REQUIRES: the report is open for output (appending).
    KeskError AddJobStats(JobStatsRecord& record);
};

}  // namespace I2
