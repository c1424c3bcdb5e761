// EvLogSink is the one process-wide destination of every log line: a file per log name
// ("IndexServer.log", "Browse.log", ...) under a directory the host sets, plus any number of
// live EvLogCapture objects, which tests use to read what was written. Lines are written
// whole; every member is thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One line as it reached the sink.
struct EvLogRecord {
    std::string logName;   // "IndexServer", "Browse", ...
    int level = 0;         // the level the message was written with
    uint64_t jobId = 0;    // 0: not job-tagged
    std::string function;  // the first argument of the call: a signature, a tag, or empty
    std::string text;      // the formatted message
    std::string line;      // the full line as written to the file
};

// Lines of one log, level, job and function written as one piece: each line whole with its '\n',
// one after another in `lines`; ends[i] is where line i ends (past its '\n'), textStarts[i] where
// its message text begins.
struct EvLogLines {
    std::string logName;
    int level = 0;
    uint64_t jobId = 0;
    std::string function;
    std::string lines;
    std::vector<size_t> ends;
    std::vector<size_t> textStarts;
};

class EvLogSink {
public:
    // Directory that receives the log files; empty (the default) writes no files.
    // The directory is created when missing.
    static void SetDirectory(const std::string& directory);
    static std::string GetDirectory();

    // Path of the file a log name writes to, "<directory>/<logName>.log"; empty without a directory.
    static std::string GetFilePath(const std::string& logName);

    // Writes one record to its file and to every live capture.
    static void Write(const EvLogRecord& record);
    // Writes lines in their order, as Write of each would, with one write and flush of the file;
    // lines of other threads come before or after them, never among them.
    static void WriteLines(const EvLogLines& lines);
};

// Records every line written anywhere in the process while it lives (RAII). Several captures
// may live at once; each sees every line written during its own life.
class EvLogCapture {
public:
    EvLogCapture();
    ~EvLogCapture();
    EvLogCapture(const EvLogCapture&) = delete;
    EvLogCapture& operator=(const EvLogCapture&) = delete;

    // Every record captured so far, in write order.
    std::vector<EvLogRecord> Records() const;
    // The message texts captured so far, in write order.
    std::vector<std::string> Texts() const;
    // True when some captured message text contains needle.
    bool Contains(const std::string& needle) const;
    // How many captured message texts contain needle.
    size_t Count(const std::string& needle) const;
    void Clear();

private:
    friend class EvLogSink;
    void Add(const EvLogRecord& record);

    struct State;
    State* m_state;  // owned; its records are GUARDED_BY a mutex of its own
};
