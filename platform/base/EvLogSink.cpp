/*
 * Delivers finished log lines to in-memory captures and to one append-mode file per log name. One
 * mutex guards the directory, the open files and the set of captures, so lines from different
 * threads do not mix within a file. A write feeds the captures first; then, if a directory is set,
 * it opens the log's file on first use, appends and flushes. With no directory, only captures
 * receive lines.
 */
#include "base/EvLogSink.h"
#include "base/Mutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

using I2::Mutex;
using I2::MutexLock;

namespace {

struct SinkState {
    Mutex mutex;
    std::string directory GUARDED_BY(mutex);
    std::map<std::string, std::FILE*> files GUARDED_BY(mutex);  // open log files by name
    std::set<EvLogCapture*> captures GUARDED_BY(mutex);
};

SinkState& Sink() {
    static SinkState* state = new SinkState();  // never destroyed: loggers may run during exit
    return *state;
}

void CloseFiles(SinkState& sink) REQUIRES(sink.mutex) {
    for (auto& entry : sink.files) std::fclose(entry.second);
    sink.files.clear();
}

std::FILE* OpenFile(SinkState& sink, const std::string& logName) REQUIRES(sink.mutex) {
    auto found = sink.files.find(logName);
    if (found != sink.files.end()) return found->second;
    std::string path = sink.directory + "/" + logName + ".log";
    // Log lines name clients, paths and servers: the files are their owner's alone, those an
    // earlier version made readable to all as well.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // A failed open is not remembered; the next write to this log tries again.
    if (fd < 0) return nullptr;
    (void)::fchmod(fd, 0600);  // a file it cannot narrow is still written
    // On success the FILE owns fd and fclose closes both; on failure fd must be closed here.
    std::FILE* file = ::fdopen(fd, "a");
    if (file == nullptr) {
        ::close(fd);
        return nullptr;
    }
    sink.files.emplace(logName, file);
    return file;
}

}  // namespace

struct EvLogCapture::State {
    mutable Mutex mutex;
    std::vector<EvLogRecord> records GUARDED_BY(mutex);
};

void EvLogSink::SetDirectory(const std::string& directory) {
    SinkState& sink = Sink();
    MutexLock lock(sink.mutex);
    // Files are kept by log name alone, so those of the old directory must go or lines would still
    // reach them.
    CloseFiles(sink);
    sink.directory = directory;
    if (!directory.empty()) {
        std::error_code ignored;  // a directory that cannot be made shows as lines not written
        std::filesystem::create_directories(directory, ignored);
    }
}

std::string EvLogSink::GetDirectory() {
    SinkState& sink = Sink();
    MutexLock lock(sink.mutex);
    return sink.directory;
}

std::string EvLogSink::GetFilePath(const std::string& logName) {
    std::string directory = GetDirectory();
    if (directory.empty()) return {};
    return directory + "/" + logName + ".log";
}

void EvLogSink::Write(const EvLogRecord& record) {
    SinkState& sink = Sink();
    MutexLock lock(sink.mutex);
    for (EvLogCapture* capture : sink.captures) capture->Add(record);
    if (sink.directory.empty()) return;
    std::FILE* file = OpenFile(sink, record.logName);
    if (file == nullptr) return;
    std::fputs(record.line.c_str(), file);
    std::fputc('\n', file);
    // Flushed at each call, so lines written so far outlive a crash of the process.
    std::fflush(file);
}

void EvLogSink::WriteLines(const EvLogLines& lines) {
    if (lines.ends.empty()) return;
    SinkState& sink = Sink();
    MutexLock lock(sink.mutex);
    if (!sink.captures.empty()) {
        EvLogRecord record;
        record.logName = lines.logName;
        record.level = lines.level;
        record.jobId = lines.jobId;
        record.function = lines.function;
        size_t start = 0;
        // With ends 45 and 90 and textStarts 40 and 85, the first record takes bytes 0 to 43 as
        // its line and 40 to 43 as its text, and the second starts at 45.
        for (size_t i = 0; i < lines.ends.size(); ++i) {
            const size_t end = lines.ends[i] - 1;  // before the '\n'
            record.line.assign(lines.lines, start, end - start);
            record.text.assign(lines.lines, lines.textStarts[i], end - lines.textStarts[i]);
            for (EvLogCapture* capture : sink.captures) capture->Add(record);
            start = lines.ends[i];
        }
    }
    if (sink.directory.empty()) return;
    std::FILE* file = OpenFile(sink, lines.logName);
    if (file == nullptr) return;
    std::fwrite(lines.lines.data(), 1, lines.ends.back(), file);
    std::fflush(file);
}

EvLogCapture::EvLogCapture() : m_state(new State()) {
    SinkState& sink = Sink();
    MutexLock lock(sink.mutex);
    sink.captures.insert(this);
}

// Write and WriteLines call captures while holding the sink's mutex, so erasing under it waits for
// a running call and shuts out later ones. Only then may the state be deleted.
EvLogCapture::~EvLogCapture() {
    {
        SinkState& sink = Sink();
        MutexLock lock(sink.mutex);
        sink.captures.erase(this);
    }
    delete m_state;
}

void EvLogCapture::Add(const EvLogRecord& record) {
    // Taken while the sink's mutex is held, so code holding this one must not log or otherwise
    // lock the sink.
    MutexLock lock(m_state->mutex);
    m_state->records.push_back(record);
}

std::vector<EvLogRecord> EvLogCapture::Records() const {
    MutexLock lock(m_state->mutex);
    return m_state->records;
}

std::vector<std::string> EvLogCapture::Texts() const {
    MutexLock lock(m_state->mutex);
    std::vector<std::string> texts;
    texts.reserve(m_state->records.size());
    for (const EvLogRecord& record : m_state->records) texts.push_back(record.text);
    return texts;
}

// Counts records, not occurrences: a text with needle twice adds 1, and an empty needle matches
// every record.
size_t EvLogCapture::Count(const std::string& needle) const {
    MutexLock lock(m_state->mutex);
    size_t count = 0;
    for (const EvLogRecord& record : m_state->records) {
        if (record.text.find(needle) != std::string::npos) ++count;
    }
    return count;
}

bool EvLogCapture::Contains(const std::string& needle) const { return Count(needle) > 0; }

void EvLogCapture::Clear() {
    MutexLock lock(m_state->mutex);
    m_state->records.clear();
}
