// VerifyArchiveRecord is one row of the verify-archive report: a candidate file a client wants to
// stub that the index does not hold safely archived. Four columns, in this order: the file's path
// as the client sent it, its modification time and its size in bytes (0 and 0 when the index
// holds no version of it), and who stubbed it (a subclient's names, or a word that says why
// there are none).
//
// Text form: decimal numbers; the path and the subclient text quoted as ReportRecord quotes any
// field, so a path holding a comma or a quote reads back whole. A record is a plain value used by
// one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "reports/ReportRecord.h"

namespace I2 {

class VerifyArchiveRecord : public ReportRecord {
public:
    static constexpr size_t kColumnCount = 4;

    VerifyArchiveRecord() = default;
    VerifyArchiveRecord(std::string path, uint64_t modifiedTime, uint64_t size, std::string stubbedBy)
        : m_path(std::move(path)), m_modifiedTime(modifiedTime), m_size(size), m_stubbedBy(std::move(stubbedBy)) {}

    std::string Render() const override;
    // A line of other than four columns, or whose numbers do not parse, is error 22 and leaves
    // the record as it was.
    KeskError Parse(const std::string& line) override;

    const std::string& GetPath() const { return m_path; }
    uint64_t GetModifiedTime() const { return m_modifiedTime; }
    uint64_t GetSize() const { return m_size; }
    const std::string& GetStubbedBy() const { return m_stubbedBy; }

private:
    std::string m_path;
    uint64_t m_modifiedTime = 0;
    uint64_t m_size = 0;
    std::string m_stubbedBy;
};

}  // namespace I2
