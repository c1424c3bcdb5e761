/*
 * Maps a verify-archive row to its four report columns and back, with Render and Parse keeping the
 * same column order.
 */
#include "reports/VerifyArchiveRecord.h"

#include <vector>

namespace I2 {

std::string VerifyArchiveRecord::Render() const {
    return JoinFields({m_path, std::to_string(m_modifiedTime), std::to_string(m_size), m_stubbedBy},
                      GetColumnSeparator());
}

KeskError VerifyArchiveRecord::Parse(const std::string& line) {
    std::vector<std::string> fields;
    KeskError err = SplitColumns(line, kColumnCount, fields);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Both numbers go into locals first, so a bad second number cannot leave the record half
    // changed.
    uint64_t modifiedTime = 0;
    uint64_t size = 0;
    err = ParseUInt64(fields[1], modifiedTime);
    if (err.IsSuccess()) err = ParseUInt64(fields[2], size);
    if (err.IsError()) return err.Push(IDX_HERE);
    m_path = fields[0];
    m_modifiedTime = modifiedTime;
    m_size = size;
    m_stubbedBy = fields[3];
    return {};
}

}  // namespace I2
