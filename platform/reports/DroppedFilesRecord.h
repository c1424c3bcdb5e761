// DroppedFilesRecord is one row of a synthetic full's dropped-files report: a version the full
// does not carry forward. Seven columns, in this order: the version's path, its version GUID (32
// hexadecimal characters), whether it is a stub, its modification time, its size in bytes, the
// reason code and the reason's text.
//
// Text form: decimal numbers, "true" or "false" for the stub flag; the path and the texts quoted
// as ReportRecord quotes any field, so a path holding a comma, a quote or a line break reads back
// whole. A record is a plain value used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "reports/ReportRecord.h"

namespace I2 {

class DroppedFilesRecord : public ReportRecord {
public:
    static constexpr size_t kColumnCount = 7;

    DroppedFilesRecord() = default;
    DroppedFilesRecord(std::string path, std::string versionGuid, bool isStub, uint64_t modifiedTime, uint64_t size,
                       uint32_t reasonCode, std::string reasonText)
        : m_path(std::move(path)),
          m_versionGuid(std::move(versionGuid)),
          m_isStub(isStub),
          m_modifiedTime(modifiedTime),
          m_size(size),
          m_reasonCode(reasonCode),
          m_reasonText(std::move(reasonText)) {}

    std::string Render() const override;
    // A line of other than seven columns, or whose numbers or flag do not parse (a reason code
    // above 32 bits included), is error 22 and leaves the record as it was.
    KeskError Parse(const std::string& line) override;

    const std::string& GetPath() const { return m_path; }
    const std::string& GetVersionGuid() const { return m_versionGuid; }
    bool IsStub() const { return m_isStub; }
    uint64_t GetModifiedTime() const { return m_modifiedTime; }
    uint64_t GetSize() const { return m_size; }
    uint32_t GetReasonCode() const { return m_reasonCode; }
    const std::string& GetReasonText() const { return m_reasonText; }

private:
    std::string m_path;
    std::string m_versionGuid;
    bool m_isStub = false;
    uint64_t m_modifiedTime = 0;
    uint64_t m_size = 0;
    uint32_t m_reasonCode = 0;
    std::string m_reasonText;
};

}  // namespace I2
