// EvDebug is the logger every object carries. A message has a level; it is written when the
// logger's current level is at least that level, and a message of a level below 0 is always
// written. Debug is unconditional (callers that log "at level N" test getDebugLevel() first or
// use DebugLvl); DebugJob tags the line with a job id. Lines go to the process-wide EvLogSink
// under the logger's log name.
//
// Which log a logger writes to: the log it was initialised on; else the log made current for
// this thread by a ThLvlEvDebugFileInstance; else "IndexServer".
//
// Threads: the level and the job id may be changed while other threads write; initialize is
// meant for the owner, before the logger is shared.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "base/EvEvent.h"
#include "base/EvLogSink.h"
#include "base/Mutex.h"

// A log file as a value: its name and the job id its lines are tagged with.
class EvDebugFileInstance {
public:
    EvDebugFileInstance() = default;

    // Binds this instance to the log of logId (see EvDebug::getLogId) or of a name.
    void initialize(uint32_t logId, uint64_t jobId, bool unused, const std::string& unusedText);
    void initialize(const std::string& logName, uint64_t jobId, bool unused, const std::string& unusedText);
    void setJobId(uint64_t jobId) { m_jobId = jobId; }

    std::string getLogName() const;
    uint64_t getJobId() const { return m_jobId; }

    // The maximum number of rolled-over versions kept of a log; recorded, not enforced.
    static void setDefaultMaxLogVersions(uint32_t logId, int versions);
    static int getDefaultMaxLogVersions(uint32_t logId);

private:
    mutable I2::Mutex m_mutex;
    std::string m_logName GUARDED_BY(m_mutex);  // empty: not initialised
    std::atomic<uint64_t> m_jobId{0};
};

// Makes an EvDebugFileInstance the current log of this thread for its own life; restores
// the previous one at the end. REQUIRES: the instance outlives this object.
class ThLvlEvDebugFileInstance {
public:
    explicit ThLvlEvDebugFileInstance(EvDebugFileInstance& instance);
    ~ThLvlEvDebugFileInstance();
    ThLvlEvDebugFileInstance(const ThLvlEvDebugFileInstance&) = delete;
    ThLvlEvDebugFileInstance& operator=(const ThLvlEvDebugFileInstance&) = delete;

    // The thread's current instance, or null.
    static EvDebugFileInstance* Current();

private:
    EvDebugFileInstance* m_previous;
};

class EvDebug {
public:
    EvDebug();
    EvDebug(const EvDebug& other);
    EvDebug& operator=(const EvDebug& other);

    // Written always.
    void Debug(const char* fn, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // Written when getDebugLevel() >= level, or when level < 0.
    void DebugLvl(int level, const char* fn, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    // Tagged with jobId; level 0.
    void DebugJob(uint64_t jobId, const char* fn, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    // Tagged with jobId, at an explicit level.
    void DebugJob(int level, uint64_t jobId, const char* fn, const char* fmt, ...)
        __attribute__((format(printf, 5, 6)));

    // True when a message of this level would be written now.
    bool IsWritten(int level) const;
    // The first argument of a call by the convention of the system's logs: the caller's
    // signature when the current level is 2 or more, else "".
    const char* CallerName(const char* signature) const { return getDebugLevel() >= 2 ? signature : ""; }

    int getDebugLevel() const { return m_level.load(); }
    void setDebugLevel(int level) { m_level.store(level); }

    // Binds the logger to a log (by id or by name) and sets the job id its lines carry
    // (0: untagged). The flag and the text are accepted for the callers' sake and unused.
    void initialize(uint32_t logId, uint64_t jobId, bool unused, const std::string& unusedText);
    void initialize(const std::string& logName, uint64_t jobId, bool unused, const std::string& unusedText);
    void setJobId(uint64_t jobId) { m_jobId.store(jobId); }
    uint64_t getJobId() const { return m_jobId.load(); }

    // The log this logger writes to now.
    std::string getLogName() const;

    // The id of a log name. "Browse" is 203775417; other names get a stable id of their own.
    static uint32_t getLogId(const std::string& name);
    // The name of a log id; "Log_<id>" for an id never named.
    static std::string getLogName(uint32_t logId);

    // The level new loggers start with (1 unless the host changes it).
    static void SetDefaultDebugLevel(int level);
    static int GetDefaultDebugLevel();

private:
    friend class EvDebugLines;

    void Write(int level, uint64_t jobId, const char* fn, const char* fmt, va_list args)
        __attribute__((format(printf, 5, 0)));
    // The log a line of this logger goes to now, and the job it carries when it is tagged with jobId.
    void Target(uint64_t jobId, std::string& logName, uint64_t& lineJobId) const;

    std::atomic<int> m_level;
    std::atomic<uint64_t> m_jobId{0};
    mutable I2::Mutex m_mutex;
    std::string m_logName GUARDED_BY(m_mutex);  // empty: the thread's log or "IndexServer"
};

// Lines of one logger at one level that a road writes many of (a line per item it touches),
// formatted into one buffer that reaches the log in large pieces: when it grows large, at Flush,
// and when the batch ends, so that an early return loses none. Each line keeps the text and the
// place it would have had from DebugLvl; the lines of other threads come between pieces only. The
// log, job id and caller are the logger's when the batch is made. A level not written then makes
// Add do nothing.
// Threads: one thread at a time. REQUIRES: the logger outlives the batch.
class EvDebugLines {
public:
    EvDebugLines(const EvDebug& logger, int level, const char* fn);
    ~EvDebugLines() { Flush(); }
    EvDebugLines(const EvDebugLines&) = delete;
    EvDebugLines& operator=(const EvDebugLines&) = delete;

    void Add(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Writes the lines added so far.
    void Flush();

private:
    bool m_written;
    EvLogLines m_lines;
};

namespace I2::Utils {
// The debug logger that records of the browse road carry; the same logger under its other name.
using DbgLogger = EvDebug;
}  // namespace I2::Utils
