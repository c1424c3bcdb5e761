/*
 * Supplies the column names of the dropped-version list and hands the values of one version to the
 * base class as a record.
 */
#include "qualify/DroppedFilesReport.h"

namespace I2 {

std::vector<std::string> DroppedFilesReport::GetHeader() const {
    // Same order as AddDroppedFilesInfo's parameters: isStub, the third, belongs under "Stub (or)
    // Data", and the reason's code precedes its text.
    static const std::vector<std::string> droppedFilesReportHeader = {
        "File path", "Version GUID", "Stub (or) Data", "Modified Timestamp", "Size in Bytes", "Reason Code",
        "Reason String"};
    return droppedFilesReportHeader;
}

KeskError DroppedFilesReport::AddDroppedFilesInfo(const std::string& path, const std::string& versionGuid, bool isStub,
                                                  uint64_t modifiedTime, uint64_t size, uint32_t reasonCode,
                                                  const std::string& reasonText) {
    DroppedFilesRecord record(path, versionGuid, isStub, modifiedTime, size, reasonCode, reasonText);
    return AddRecord(record);
}

}  // namespace I2
