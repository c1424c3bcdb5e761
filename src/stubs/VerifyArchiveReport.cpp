/*
 * Builds the comma-separated report: opening joins directory and file name, and each candidate is
 * then rendered as one line and handed to the file handler.
 */
#include "stubs/VerifyArchiveReport.h"

#include "base/KeskPath.h"

namespace I2 {

std::vector<std::string> VerifyArchiveReport::GetHeader() const {
    // The names stand in the order AddStubsInfo passes its values to the record, so the two must
    // change together.
    static const std::vector<std::string> reportHeader = {"File path", "Modified Timestamp", "Size in Bytes",
                                                          "Stubbed by Subclient"};
    return reportHeader;
}

KeskError VerifyArchiveReport::Open(const std::string& directory, const std::string& fileName,
                                    ReportFileHandler::OpenMode_t mode) {
    return Report::Open(KeskPath::Append(directory, fileName), mode, false);
}

KeskError VerifyArchiveReport::AddStubsInfo(const std::string& path, const uint64_t& modifiedTime, const uint64_t& size,
                                            const std::string& stubbedBy) {
    VerifyArchiveRecord record(path, modifiedTime, size, stubbedBy);
    record.SetColumnSeparator(',');
    KeskError err = m_handler.PutLine(record.Render());
    if (err.IsError()) return err.Push(IDX_HERE);
    return {};
}

}  // namespace I2
