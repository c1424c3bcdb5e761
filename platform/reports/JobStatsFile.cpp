#include "reports/JobStatsFile.h"

#include <unistd.h>

#include <fstream>
#include <set>

#include "reports/JobStatsRecord.h"
#include "reports/ReportFileHandler.h"

namespace I2 {

KeskError JobStatsFile::SetInvalidJobs(const std::string& directory, const std::vector<uint64_t>& jobIds) {
    if (jobIds.empty()) return KeskError();
    const std::string path = directory + "/" + kFileName;
    std::string header;
    {
        std::ifstream in(path);
        if (!in) return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "Job statistics report [%s] does not exist", path.c_str());
        std::getline(in, header);
        if (!header.empty() && header.back() == '\r') header.pop_back();
    }
    ReportFileHandler source;
    KeskError err = source.Open(path, std::ios_base::in);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::set<uint64_t> invalid(jobIds.begin(), jobIds.end());
    std::vector<std::string> rows;
    bool changed = false;
    err = source.ForEachLine([&](const std::string& line) {
        JobStatsRecord record;
        // A line that is no row (a torn or foreign line) is kept as it is: it must not keep the
        // rows after it from being marked.
        if (record.Parse(line).IsError() || invalid.count(record.GetJobId()) == 0 ||
            (record.GetStatus() & kStatusJobInvalid) != 0) {
            rows.push_back(line);
            return KeskError();
        }
        record.SetStatus(record.GetStatus() | kStatusJobInvalid);
        rows.push_back(record.Render());
        changed = true;
        return KeskError();
    });
    (void)source.Close();  // always succeeds
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!changed) return KeskError();

    const std::string temporary = path + ".tmp." + std::to_string(getpid());
    ReportFileHandler target;
    err = target.Open(temporary, std::ios_base::out | std::ios_base::trunc);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = target.PutLine(header);
    for (size_t i = 0; i < rows.size() && err.IsSuccess(); ++i) err = target.PutLine(rows[i]);
    (void)target.Close();  // always succeeds
    if (err.IsSuccess()) err = ReportFileHandler::Move(temporary, path);
    if (err.IsError()) {
        (void)unlink(temporary.c_str());  // the report itself is unchanged; the copy is of no use
        return err.Push(IDX_HERE);
    }
    return KeskError();
}

}  // namespace I2
