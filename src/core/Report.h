// Report is the comma-separated report file of one record type: a header line of the report's
// column names joined by Separator (no quoting, no separator after the last), then one line per
// record as RecType renders it. The playback's job-statistics report and the reports of a
// synthetic full and of archive verification are all instances of it.
//
// Opening creates a missing file with its header, and with the upgrade flag first rewrites a file
// whose header is out of date: every old record is parsed with the current record type and
// written again, in its old order, in the current column order, into "<path>.tmp", which then
// replaces the file. The file is replaced only once the whole copy has been written, so a failed
// upgrade leaves it byte for byte as it was (and removes the temporary file).
//
// RecType: a ReportRecord with a default constructor (SetColumnSeparator, Render, Parse).
// MaxRecords: the record limit of the report (-1: none); the row writers of the derived reports
// decide what it means. Separator: the column separator.
//
// Ownership: the report owns its file handler, which holds at most one open file; the file stays
// open from a successful Open until Close or destruction. Destroyed through its own class only
// (no virtual destructor).
// Threads: no lock is taken here; a report object is used by one thread at a time. Writers of one
// file are serialised by their callers (the job-statistics report by the database cache's
// job-end processing lock).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "base/EvDebug.h"
#include "base/KeskError.h"
#include "reports/ReportFileHandler.h"

namespace I2 {

template <typename RecType, int MaxRecords, char Separator>
class Report {
public:
    Report() = default;
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;

    // The column names in order; never empty.
    virtual std::vector<std::string> GetHeader() const = 0;

    // Opens the file at path in mode. With upgrade set, a file whose header is not the current
    // one is first rewritten under the current header (see above); its error fails the open with
    // the file untouched. When mode includes output and the file has no header yet, the header
    // line is written. After a failed header write the file stays open until Close.
    KeskError Open(const std::string& path, ReportFileHandler::OpenMode_t mode, bool upgrade) {
        // A file that cannot be opened for reading (there is none yet) has nothing to upgrade;
        // the open below reports whatever really is wrong with the path.
        if (upgrade && m_handler.Open(path, std::ios_base::in).IsSuccess() && !CheckFileHeader()) {
            (void)m_handler.Close();  // Close cannot fail
            KeskError err = Update(path);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        if (m_handler.IsOpen()) (void)m_handler.Close();

        KeskError err = m_handler.Open(path, mode);
        if (err.IsError()) return err.Push(IDX_HERE);
        if ((mode & std::ios_base::out) && !m_handler.HasHeader()) {
            err = m_handler.PutLine(GetHeaderLine());
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        return {};
    }

    // Closes the file; always success, also when none is open.
    KeskError Close() { return m_handler.Close(); }

    // REQUIRES: a file is open in the report. Whether its header line is the current one.
    bool CheckFileHeader() { return m_handler.CheckHeader(GetHeader(), Separator); }

    // Rewrites the file at path under the current header, every record parsed with RecType and
    // rendered again in the old order. A record line that does not parse, or any failure to read,
    // write or move, fails the rewrite with the file at path unchanged.
    KeskError Update(const std::string& path) {
        const std::string tempPath = path + ".tmp";
        KeskError err = CopyUnderCurrentHeader(path, tempPath);
        if (err.IsError()) {
            RemoveQuietly(tempPath);
            return err.Push(IDX_HERE);
        }
        err = ReportFileHandler::Move(tempPath, path);
        if (err.IsError()) {
            RemoveQuietly(tempPath);
            return err.Push(IDX_HERE);
        }
        return {};
    }

    // The column names joined by the separator.
    std::string GetHeaderLine() const {
        std::string line;
        for (const std::string& column : GetHeader()) {
            if (!line.empty()) line += Separator;
            line += column;
        }
        return line;
    }

    // Parses every record line of the file open in handler and passes each record to fn (one
    // record object receives every line in turn). A line that does not parse, or an error of fn,
    // ends the walk with that error when stop is set, and is skipped otherwise.
    // REQUIRES: handler has a file open.
    KeskError ForEach(std::function<KeskError(RecType&)> fn, ReportFileHandler& handler, bool stop) {
        RecType record;
        record.SetColumnSeparator(Separator);
        KeskError err = handler.ForEachLine([&](const std::string& line) -> KeskError {
            KeskError result = record.Parse(line);
            if (result.IsSuccess()) result = fn(record);
            if (result.IsError() && stop) return result.Push(IDX_HERE);
            return {};
        });
        if (err.IsError()) return err.Push(IDX_HERE);
        return {};
    }

protected:
    // Destroyed through the derived report only.
    ~Report() { (void)Close(); }

    EvDebug m_logger;
    ReportFileHandler m_handler;

private:
    // Writes the current header and every record of the file at path into tempPath.
    KeskError CopyUnderCurrentHeader(const std::string& path, const std::string& tempPath) {
        ReportFileHandler source;
        ReportFileHandler target;
        KeskError err = source.Open(path, std::ios_base::in);
        if (err.IsError()) return err.Push(IDX_HERE);
        err = target.Open(tempPath, std::ios_base::out | std::ios_base::trunc);
        if (err.IsError()) return err.Push(IDX_HERE);
        err = target.PutLine(GetHeaderLine());
        if (err.IsError()) return err.Push(IDX_HERE);
        err = ForEach(
            [&target](RecType& record) {
                record.SetColumnSeparator(Separator);
                return target.PutLine(record.Render());
            },
            source, true);
        if (err.IsError()) return err.Push(IDX_HERE);
        (void)source.Close();  // Close cannot fail
        (void)target.Close();
        return {};
    }

    static void RemoveQuietly(const std::string& path) {
        std::error_code ignored;  // nothing to do when there is no temporary file to remove
        std::filesystem::remove(path, ignored);
    }
};

}  // namespace I2
