// DanglingStubsReport is a synthetic full's "DanglingStubsList.csv": one row (DanglingStubsRecord)
// per stub whose data version was not found in the cycle carried forward, under the header of its
// eight column names.
//
// Ownership and threads as SyntheticReportBase: one worker uses it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qualify/SyntheticReportBase.h"
#include "reports/DanglingStubsRecord.h"

namespace I2 {

class DanglingStubsReport : public SyntheticReportBase<DanglingStubsRecord> {
public:
    explicit DanglingStubsReport(std::string fileName) : SyntheticReportBase(std::move(fileName)) {}
    ~DanglingStubsReport() = default;

    std::vector<std::string> GetHeader() const override;

    // Appends the row of one stub. REQUIRES: the report is open for output.
    KeskError AddDanglingStubsInfo(const std::string& path, const std::string& stubVersionGuid,
                                   const std::string& dataVersionGuid, uint64_t modifiedTime, uint64_t size,
                                   bool pulledForward, const std::string& stubType, const std::string& originalAppGuid);
};

}  // namespace I2
