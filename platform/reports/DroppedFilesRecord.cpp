/*
 * Writes and reads one seven-column report row through the base record's helpers, matching columns
 * by position, so a change of order in Render needs the same change in Parse.
 */
#include "reports/DroppedFilesRecord.h"

#include <limits>
#include <vector>

namespace I2 {

std::string DroppedFilesRecord::Render() const {
    return JoinFields({m_path, m_versionGuid, FormatBool(m_isStub), std::to_string(m_modifiedTime),
                       std::to_string(m_size), std::to_string(m_reasonCode), m_reasonText},
                      GetColumnSeparator());
}

KeskError DroppedFilesRecord::Parse(const std::string& line) {
    std::vector<std::string> fields;
    KeskError err = SplitColumns(line, kColumnCount, fields);
    if (err.IsError()) return err.Push(IDX_HERE);
    bool isStub = false;
    uint64_t modifiedTime = 0;
    uint64_t size = 0;
    uint64_t reasonCode = 0;
    err = ParseBool(fields[2], isStub);
    if (err.IsSuccess()) err = ParseUInt64(fields[3], modifiedTime);
    if (err.IsSuccess()) err = ParseUInt64(fields[4], size);
    if (err.IsSuccess()) err = ParseUInt64(fields[5], reasonCode);
    if (err.IsError()) return err.Push(IDX_HERE);
    // The code is parsed as 64 bits but stored as 32. Without this check the cast would wrap:
    // 4294967296 would be stored as 0, while 4294967295 still fits. It runs before the first
    // assignment, so a rejected line changes nothing.
    if (reasonCode > std::numeric_limits<uint32_t>::max()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Reason code out of range [%s]", fields[5].c_str());
    }
    m_path = fields[0];
    m_versionGuid = fields[1];
    m_isStub = isStub;
    m_modifiedTime = modifiedTime;
    m_size = size;
    m_reasonCode = static_cast<uint32_t>(reasonCode);
    m_reasonText = fields[6];
    return {};
}

}  // namespace I2
