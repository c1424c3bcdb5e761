// DroppedFilesReport is a synthetic full's "DroppedFilesList.csv": one row (DroppedFilesRecord)
// per version the full does not carry forward, under the header of its seven column names.
//
// Ownership and threads as SyntheticReportBase: one worker uses it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qualify/SyntheticReportBase.h"
#include "reports/DroppedFilesRecord.h"

namespace I2 {

class DroppedFilesReport : public SyntheticReportBase<DroppedFilesRecord> {
public:
    explicit DroppedFilesReport(std::string fileName) : SyntheticReportBase(std::move(fileName)) {}
    ~DroppedFilesReport() = default;

    std::vector<std::string> GetHeader() const override;

    // Appends the row of one version. REQUIRES: the report is open for output.
    KeskError AddDroppedFilesInfo(const std::string& path, const std::string& versionGuid, bool isStub,
                                  uint64_t modifiedTime, uint64_t size, uint32_t reasonCode,
                                  const std::string& reasonText);
};

}  // namespace I2
