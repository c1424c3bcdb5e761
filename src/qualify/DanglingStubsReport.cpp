/*
 * Supplies the column names of the dangling-stub list and packs the values of one stub into a
 * record, which the base class's AddRecord then takes.
 */
#include "qualify/DanglingStubsReport.h"

namespace I2 {

std::vector<std::string> DanglingStubsReport::GetHeader() const {
    // The names stand in the order of AddDanglingStubsInfo's parameters, so a column added or
    // moved here needs the same change there and in the record.
    static const std::vector<std::string> danglingStubsReportHeader = {
        "File path",     "Stub's Version GUID", "Data Version GUID",  "Modified Timestamp",
        "Size in Bytes", "Pulled Forward from previous cycle", "Stub Type in Index", "Original AppGUID"};
    return danglingStubsReportHeader;
}

KeskError DanglingStubsReport::AddDanglingStubsInfo(const std::string& path, const std::string& stubVersionGuid,
                                                    const std::string& dataVersionGuid, uint64_t modifiedTime,
                                                    uint64_t size, bool pulledForward, const std::string& stubType,
                                                    const std::string& originalAppGuid) {
    DanglingStubsRecord record(path, stubVersionGuid, dataVersionGuid, modifiedTime, size, pulledForward, stubType,
                               originalAppGuid);
    return AddRecord(record);
}

}  // namespace I2
