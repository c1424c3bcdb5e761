// SyntheticReportBase is a report file a synthetic full may leave in its reports directory: the
// comma-separated report of one record type (Report), with its file name and a switch that says
// whether the run writes it. Reports start switched off; a switched-off report is opened only when
// forced, so a run that does not want it never creates its file.
//
// Ownership and threads as Report: the report owns its file, which stays open from a successful
// Open until Close or destruction; one worker uses it. Destroyed through the derived report only.
#pragma once

#include <string>
#include <utility>

#include "base/KeskError.h"
#include "base/KeskPath.h"
#include "core/Report.h"

namespace I2 {

template <typename RecType>
class SyntheticReportBase : public Report<RecType, -1, ','> {
public:
    explicit SyntheticReportBase(std::string fileName) : m_fileName(std::move(fileName)) {}

    bool IsEnabled() const { return m_enabled; }
    void SetEnabled(bool enabled) { m_enabled = enabled; }
    const std::string& GetFileName() const { return m_fileName; }

    // Opens the file of this name in directory in mode, writing the header line into a file that
    // has none; an older header is never upgraded. A report switched off and not forced touches
    // nothing and fails with 22.
    KeskError Open(const std::string& directory, bool force, ReportFileHandler::OpenMode_t mode) {
        if (!m_enabled && !force) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Report [%s] disabled.", m_fileName.c_str());
        }
        m_path = KeskPath::Append(directory, m_fileName);
        KeskError err = Report<RecType, -1, ','>::Open(m_path, mode, false);
        if (err.IsError()) return err.Push(IDX_HERE);
        return {};
    }

    // The path of the report's file: where it was last opened (kept after Close), or its bare
    // file name while it never was.
    std::string GetPath() const { return m_path.empty() ? m_fileName : m_path; }

protected:
    ~SyntheticReportBase() = default;

    // Appends record as one row. REQUIRES: the report is open for output.
    KeskError AddRecord(RecType& record) {
        record.SetColumnSeparator(',');
        KeskError err = this->m_handler.PutLine(record.Render());
        if (err.IsError()) return err.Push(IDX_HERE);
        return {};
    }

private:
    std::string m_fileName;
    std::string m_path;
    bool m_enabled = false;
};

}  // namespace I2
