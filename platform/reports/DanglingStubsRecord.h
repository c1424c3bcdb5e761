// DanglingStubsRecord is one row of a synthetic full's dangling-stubs report: a stub whose data
// version was not found in the cycle carried forward. Eight columns, in this order: the stub
// version's path, its version GUID and the data version's GUID (32 hexadecimal characters each),
// its modification time, its size in bytes, whether its data was pulled forward from an earlier
// cycle, the stub's type as text and the GUID of the subclient that backed up its data (or the
// word for the current one).
//
// Text form: decimal numbers, "true" or "false" for the flag; the texts quoted as ReportRecord
// quotes any field, so a path holding a comma, a quote or a line break reads back whole. A record
// is a plain value used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "reports/ReportRecord.h"

namespace I2 {

class DanglingStubsRecord : public ReportRecord {
public:
    static constexpr size_t kColumnCount = 8;

    DanglingStubsRecord() = default;
    DanglingStubsRecord(std::string path, std::string stubVersionGuid, std::string dataVersionGuid,
                        uint64_t modifiedTime, uint64_t size, bool pulledForward, std::string stubType,
                        std::string originalAppGuid)
        : m_path(std::move(path)),
          m_stubVersionGuid(std::move(stubVersionGuid)),
          m_dataVersionGuid(std::move(dataVersionGuid)),
          m_modifiedTime(modifiedTime),
          m_size(size),
          m_pulledForward(pulledForward),
          m_stubType(std::move(stubType)),
          m_originalAppGuid(std::move(originalAppGuid)) {}

    std::string Render() const override;
    // A line of other than eight columns, or whose numbers or flag do not parse, is error 22 and
    // leaves the record as it was.
    KeskError Parse(const std::string& line) override;

    const std::string& GetPath() const { return m_path; }
    const std::string& GetStubVersionGuid() const { return m_stubVersionGuid; }
    const std::string& GetDataVersionGuid() const { return m_dataVersionGuid; }
    uint64_t GetModifiedTime() const { return m_modifiedTime; }
    uint64_t GetSize() const { return m_size; }
    bool IsPulledForward() const { return m_pulledForward; }
    const std::string& GetStubType() const { return m_stubType; }
    const std::string& GetOriginalAppGuid() const { return m_originalAppGuid; }

private:
    std::string m_path;
    std::string m_stubVersionGuid;
    std::string m_dataVersionGuid;
    uint64_t m_modifiedTime = 0;
    uint64_t m_size = 0;
    bool m_pulledForward = false;
    std::string m_stubType;
    std::string m_originalAppGuid;
};

}  // namespace I2
