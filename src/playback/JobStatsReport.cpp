/*
 * Supplies the column names of the job-statistics report, opens it in a given directory and
 * appends records as comma-separated lines. Open must succeed before AddJobStats, which writes
 * through the handler inherited from the base class.
 */
#include "playback/JobStatsReport.h"

#include "base/Clock.h"

namespace I2 {

std::vector<std::string> JobStatsReport::GetHeader() const {
    static const std::vector<std::string> columns = {
        "Total Files in Index", "Job Id",       "Total Commands", "Added Files",
        "Deleted Folders",      "Deleted Files", "Seconds To Playback", "Start Time",
        "End Time",             "Modified Files", "Job Type",      "Hostname",
        "Timestamp",            "Status",       "Root Size",      "Invalid MIME Classification",
    };
    return columns;
}

KeskError JobStatsReport::Open(const std::string& directory, const std::string& fileName,
                               ReportFileHandler::OpenMode_t mode) {
    KeskError err = Report::Open(directory + "/" + fileName, mode, true);
    if (err.IsError()) return err.Push(IDX_HERE);
    return {};
}

KeskError JobStatsReport::AddJobStats(JobStatsRecord& record) {
    // Both setters change the caller's own record, so one added a second time keeps the timestamp
    // of its first row.
    if (record.GetTimestamp() == 0) record.SetTimestamp(static_cast<int64_t>(Utils::Clock::Now()));
    record.SetColumnSeparator(',');
    KeskError err = m_handler.PutLine(record.Render());
    if (err.IsError()) return err.Push(IDX_HERE);
    return {};
}

}  // namespace I2
