// VerifyArchiveReport is the answer of a verify-archive request: a comma-separated file, in the
// request's session directory under the answer file name, with one row (VerifyArchiveRecord) for
// each candidate file the index does not hold safely archived, under a header of the four column
// names. It is written once per request, uploaded to the client and removed: opening it for
// output truncates what an earlier request left and never upgrades an older header.
//
// Ownership and threads as Report: the report owns its file, one worker uses it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/KeskError.h"
#include "core/Report.h"
#include "reports/VerifyArchiveRecord.h"

namespace I2 {

class VerifyArchiveReport : public Report<VerifyArchiveRecord, -1, ','> {
public:
    VerifyArchiveReport() = default;
    ~VerifyArchiveReport() = default;

    std::vector<std::string> GetHeader() const override;

    // Opens directory joined with fileName in mode, writing the header when an output file has
    // none. The open's error is returned as it is.
    KeskError Open(const std::string& directory, const std::string& fileName, ReportFileHandler::OpenMode_t mode);

    // Appends the row of one candidate. REQUIRES: the report is open for output.
    KeskError AddStubsInfo(const std::string& path, const uint64_t& modifiedTime, const uint64_t& size,
                           const std::string& stubbedBy);
};

}  // namespace I2
