/*
 * Writes and reads one eight-column report row through the base record's joining and parsing
 * helpers. Columns are matched by position alone, so Render and Parse must keep the same order.
 */
#include "reports/DanglingStubsRecord.h"

#include <vector>

namespace I2 {

std::string DanglingStubsRecord::Render() const {
    return JoinFields({m_path, m_stubVersionGuid, m_dataVersionGuid, std::to_string(m_modifiedTime),
                       std::to_string(m_size), FormatBool(m_pulledForward), m_stubType, m_originalAppGuid},
                      GetColumnSeparator());
}

KeskError DanglingStubsRecord::Parse(const std::string& line) {
    std::vector<std::string> fields;
    KeskError err = SplitColumns(line, kColumnCount, fields);
    if (err.IsError()) return err.Push(IDX_HERE);
    uint64_t modifiedTime = 0;
    uint64_t size = 0;
    bool pulledForward = false;
    // The first failure skips the remaining conversions, and members are assigned only once all
    // three have succeeded, so a bad line cannot leave the record half filled.
    err = ParseUInt64(fields[3], modifiedTime);
    if (err.IsSuccess()) err = ParseUInt64(fields[4], size);
    if (err.IsSuccess()) err = ParseBool(fields[5], pulledForward);
    if (err.IsError()) return err.Push(IDX_HERE);
    m_path = fields[0];
    m_stubVersionGuid = fields[1];
    m_dataVersionGuid = fields[2];
    m_modifiedTime = modifiedTime;
    m_size = size;
    m_pulledForward = pulledForward;
    m_stubType = fields[6];
    m_originalAppGuid = fields[7];
    return {};
}

}  // namespace I2
