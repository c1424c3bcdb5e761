// ReportFileHandler gives access to one comma-separated report file: open it in a standard
// stream mode, test and write its header line, append record lines, walk its record lines, and
// move a file into another's place. It holds at most one open file and closes it when destroyed.
//
// Lines: the header is the first physical line. A record is a logical line: a quoted field of
// a record (see ReportRecord) may hold line breaks, so ForEachLine joins physical lines until
// the quotes balance and hands the record over whole. Lines end with "\n"; a "\r" before it is
// dropped on reading.
//
// Threads: one handler is used by one thread at a time. Handlers of the same path in this
// process are serialised per operation by a lock named after the path, so that a line is
// always written or read whole while another handler works on the same file.
#pragma once

#include <fstream>
#include <functional>
#include <ios>
#include <string>
#include <vector>

#include "base/KeskError.h"

namespace I2 {

class ReportFileHandler {
public:
    using OpenMode_t = std::ios_base::openmode;
    using LineCallback = std::function<KeskError(const std::string& line)>;

    ReportFileHandler() = default;
    ~ReportFileHandler();
    ReportFileHandler(const ReportFileHandler&) = delete;
    ReportFileHandler& operator=(const ReportFileHandler&) = delete;

    // Opens path with the standard meaning of mode (out|trunc and out|app create a missing
    // file; in alone needs the file). A file already open is closed first.
    KeskError Open(const std::string& path, OpenMode_t mode);
    bool IsOpen() const { return m_stream.is_open(); }
    // Closes the open file; harmless when none is open. Always success.
    KeskError Close();
    const std::string& GetPath() const { return m_path; }

    // REQUIRES: IsOpen(). Whether the file has a non-empty first line.
    bool HasHeader();
    // REQUIRES: IsOpen(). Whether the first line equals the columns joined by separator.
    bool CheckHeader(const std::vector<std::string>& columns, char separator);
    // Writes line and a line end at the write position (the end for append mode), flushed.
    // REQUIRES: the file is open for output.
    KeskError PutLine(const std::string& line);
    // Calls callback with each record line in file order, the header line excepted; stops at
    // and returns the first error the callback returns. REQUIRES: IsOpen().
    KeskError ForEachLine(const LineCallback& callback);

    // Puts the file at from in the place of the file at to (replacing it).
    static KeskError Move(const std::string& from, const std::string& to);

private:
    // Reads the first physical line of the file; false when there is none.
    bool ReadFirstLine(std::string& line);

    std::fstream m_stream;
    std::string m_path;  // path of the open file; empty when closed
    OpenMode_t m_mode{};
};

}  // namespace I2
