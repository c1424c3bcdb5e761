/*
 * Writes go through one member stream, while reads open a second stream on the same path, so
 * reading does not move the write position. Pending output is flushed before such a read so that
 * the second stream sees it. Open must succeed before lines are read or written, and it stores the
 * path that later operations use for locking and reopening. Move works on paths alone and takes no
 * lock.
 */
#include "reports/ReportFileHandler.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/IdxNamedMutex.h"

namespace I2 {

namespace {

// Handlers of one path share the named lock of that path, taken for one operation at a time.
class ReportPathLock {
public:
    explicit ReportPathLock(const std::string& path) : m_lock("ReportFile_" + path, -1) {}

private:
    // Held for the lifetime of the object, so the enclosing braces set how long. The name uses the
    // path text as given: handlers share a lock only if they spell the path alike.
    Utils::IdxNamedMutexLock m_lock;
};

KeskError OpenFailure(const FXCodeLocation& location, int savedErrno, const std::string& path) {
    // Streams need not set errno when opening fails, so a zero falls back to a general error code.
    if (savedErrno != 0) return FXErrorUtil::ErrorSystem(location, savedErrno, "Failed to open report file [%s]", path.c_str());
    return FXErrorUtil::ErrorErrNo(location, 1001, "Failed to open report file [%s]", path.c_str());
}

// Whether the quotes of text leave a quoted field open: an odd number of quote characters
// (doubled quotes inside a field count two, so they never change the answer).
bool QuotesOpen(const std::string& text) {
    // The text a,"x has one quote and is open; "a ""b""" has six and is closed.
    size_t quotes = 0;
    for (char c : text)
        if (c == '"') ++quotes;
    return quotes % 2 == 1;
}

void DropCarriageReturn(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

ReportFileHandler::~ReportFileHandler() {
    // Close cannot fail.
    (void)Close();
}

KeskError ReportFileHandler::Open(const std::string& path, OpenMode_t mode) {
    (void)Close();
    // Cleared so that a value left by an earlier call is not reported as the reason for this
    // failure.
    errno = 0;
    {
        ReportPathLock lock(path);
        m_stream.open(path, mode);
    }
    if (!m_stream.is_open()) {
        int savedErrno = errno;
        // Resets the failed state so the handler can be opened again; the path is still empty from
        // the Close above.
        m_stream.clear();
        return OpenFailure(IDX_HERE, savedErrno, path);
    }
    m_path = path;
    m_mode = mode;
    return {};
}

KeskError ReportFileHandler::Close() {
    if (m_stream.is_open()) {
        // The lock needs the path, so the path is cleared only after the stream is closed.
        ReportPathLock lock(m_path);
        m_stream.close();
    }
    m_stream.clear();
    m_path.clear();
    return {};
}

bool ReportFileHandler::ReadFirstLine(std::string& line) {
    if (!IsOpen()) return false;
    if (m_mode & std::ios_base::out) m_stream.flush();
    ReportPathLock lock(m_path);
    std::ifstream in(m_path, std::ios_base::in | std::ios_base::binary);
    if (!in.is_open() || !std::getline(in, line)) return false;
    DropCarriageReturn(line);
    return true;
}

bool ReportFileHandler::HasHeader() {
    std::string line;
    return ReadFirstLine(line) && !line.empty();
}

bool ReportFileHandler::CheckHeader(const std::vector<std::string>& columns, char separator) {
    std::string line;
    if (!ReadFirstLine(line)) return false;
    std::string expected;
    // The match is exact, with no quoting or trimming: columns a and b with a comma must read a,b.
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) expected += separator;
        expected += columns[i];
    }
    return line == expected;
}

KeskError ReportFileHandler::PutLine(const std::string& line) {
    if (!IsOpen() || !(m_mode & std::ios_base::out))
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Report file [%s] is not open for writing", m_path.c_str());
    ReportPathLock lock(m_path);
    m_stream << line << '\n';
    // Flushing here makes a failed write show in the test below, in the call that caused it. The
    // error state is then cleared, or every later write would fail too.
    m_stream.flush();
    if (!m_stream.good()) {
        m_stream.clear();
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "Failed to write to report file [%s]", m_path.c_str());
    }
    return {};
}

KeskError ReportFileHandler::ForEachLine(const LineCallback& callback) {
    if (!IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Report file is not open");
    if (m_mode & std::ios_base::out) m_stream.flush();
    std::ifstream in(m_path, std::ios_base::in | std::ios_base::binary);
    if (!in.is_open()) return OpenFailure(IDX_HERE, errno, m_path);

    std::string physical;
    bool isHeader = true;
    while (true) {
        std::string record;
        bool haveRecord = false;
        {
            // The lock is held for one record at a time, never across the callback, so the
            // callback may itself write to this path.
            ReportPathLock lock(m_path);
            // getline removes the line break, so it is put back between joined parts: 1,"a
            // followed by b",2 becomes one record. If the file ends inside open quotes, what was
            // gathered is still handed over.
            while (std::getline(in, physical)) {
                if (haveRecord) record += '\n';
                record += physical;
                haveRecord = true;
                if (!QuotesOpen(record)) break;
            }
        }
        if (!haveRecord) break;
        // Only the final "\r" goes; one before a line break inside a quoted field belongs to the
        // field and stays.
        DropCarriageReturn(record);
        if (isHeader) {
            isHeader = false;
            continue;
        }
        if (record.empty()) continue;
        KeskError err = callback(record);
        if (err.IsError()) return err;
    }
    // The loop ends the same way at end of file and on a read error; bad() tells them apart.
    if (in.bad()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "Failed to read report file [%s]", m_path.c_str());
    return {};
}

KeskError ReportFileHandler::Move(const std::string& from, const std::string& to) {
    std::error_code ec;
    // The error_code form reports failure without throwing. A rename cannot cross file systems, so
    // both paths must lie on the same one, as JobStatsFile's temporary file beside its report
    // does.
    std::filesystem::rename(from, to, ec);
    if (ec)
        return FXErrorUtil::ErrorErrNo(IDX_HERE, ec.value(), "Failed to move report file [%s] to [%s]: %s", from.c_str(),
                                       to.c_str(), ec.message().c_str());
    return {};
}

}  // namespace I2
