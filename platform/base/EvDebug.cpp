/*
 * Turns a logger call into a finished line and hands it to EvLogSink. Apart from Debug, which is
 * unconditional, a level test comes first; then Target picks the log name and job id, the text is
 * formatted, and a prefix with process, thread, time and job goes before it. EvDebugLines uses the
 * same target and prefix steps but gathers many lines in a buffer. A thread-local pointer holds
 * the thread's current log, and a process-wide registry maps log names to ids and back.
 */
#include "base/EvDebug.h"
#include "base/Mutex.h"

#include "base/FXString.h"
#include "base/KeskCRC32.h"
#include "base/KeskThread.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>

using I2::Mutex;
using I2::MutexLock;

namespace {

const char kDefaultLogName[] = "IndexServer";

// Log ids the system names by number; every other name gets an id when first asked for.
struct LogIdRegistry {
    Mutex mutex;
    std::map<std::string, uint32_t> idByName GUARDED_BY(mutex);
    std::map<uint32_t, std::string> nameById GUARDED_BY(mutex);
    std::map<uint32_t, int> maxVersions GUARDED_BY(mutex);

    LogIdRegistry() {
        MutexLock lock(mutex);
        Add("Browse", 203775417u);
        Add("SyntheticFullSummary", 903358262u);
    }
    // Both maps must hold the same pairs: getLogId searches nameById for ids already taken.
    void Add(const std::string& name, uint32_t id) REQUIRES(mutex) {
        idByName[name] = id;
        nameById[id] = name;
    }
};

LogIdRegistry& LogIds() {
    static LogIdRegistry* registry = new LogIdRegistry();
    return *registry;
}

std::atomic<int> g_defaultLevel{1};

thread_local EvDebugFileInstance* t_currentInstance = nullptr;

// Moved on in a child process after a fork: the ids a thread kept before are its parent's.
std::atomic<uint64_t> g_forks{0};

// The process and thread ids a line names, read once per thread (and again after a fork): a job
// may log a line per item it touches, and each read is a system call.
struct LineIds {
    // No fork count reaches this value, so a thread's first line always reads its ids.
    uint64_t forks = UINT64_MAX;
    std::string text;  // "<pid> <tid> "
};

// The handler runs only in the child and raises the counter there. A thread that cached its ids at
// count 0 then finds 1 in the child and reads them again, while the parent's threads keep theirs.
const std::string& CurrentLineIds() {
    static const int registered = pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1); });
    (void)registered;  // without it a forked child names its parent's ids, nothing worse
    thread_local LineIds ids;
    const uint64_t forks = g_forks.load(std::memory_order_relaxed);
    if (ids.forks != forks) {
        ids.text = std::to_string(getpid()) + " " + std::to_string(KeskThread::getCurrentThreadID()) + " ";
        ids.forks = forks;
    }
    return ids.text;
}

// The local time of now as a line gives it, made once a second per thread.
const char* StampOf(std::time_t now) {
    // -1 marks a stamp not made yet. The pointer returned is to this thread's buffer, which a call
    // in a later second overwrites, so copy the text at once.
    thread_local std::time_t made = -1;
    thread_local char stamp[32];
    if (now != made) {
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(stamp, sizeof(stamp), "%m/%d %H:%M:%S", &local);
        made = now;
    }
    return stamp;
}

// Appends what comes before a line's text: "<pid> <tid> <mm/dd HH:MM:SS> <job id or ---> <function> ".
void AppendLinePrefix(std::string& line, uint64_t jobId, const std::string& function) {
    line += CurrentLineIds();
    line += StampOf(std::time(nullptr));
    line += ' ';
    if (jobId != 0) {
        line += std::to_string(jobId);
    } else {
        line += "---";
    }
    line += ' ';
    if (!function.empty()) {
        line += function;
        line += ' ';
    }
}

// "<pid> <tid> <mm/dd HH:MM:SS> <job id or ---> <function> <text>"
std::string FormatLine(const EvLogRecord& record) {
    std::string line;
    line.reserve(64 + record.function.size() + record.text.size());
    AppendLinePrefix(line, record.jobId, record.function);
    line += record.text;
    return line;
}

// The size from which lines gathered by an EvDebugLines are written.
constexpr size_t kLinesWrittenFrom = 256 * 1024;

}  // namespace

// ---- EvDebugFileInstance ----

void EvDebugFileInstance::initialize(uint32_t logId, uint64_t jobId, bool unused, const std::string& unusedText) {
    initialize(EvDebug::getLogName(logId), jobId, unused, unusedText);
}

void EvDebugFileInstance::initialize(const std::string& logName, uint64_t jobId, bool, const std::string&) {
    I2::MutexLock lock(m_mutex);
    m_logName = logName;
    m_jobId.store(jobId);
}

std::string EvDebugFileInstance::getLogName() const {
    I2::MutexLock lock(m_mutex);
    return m_logName.empty() ? std::string(kDefaultLogName) : m_logName;
}

void EvDebugFileInstance::setDefaultMaxLogVersions(uint32_t logId, int versions) {
    LogIdRegistry& registry = LogIds();
    MutexLock lock(registry.mutex);
    registry.maxVersions[logId] = versions;
}

int EvDebugFileInstance::getDefaultMaxLogVersions(uint32_t logId) {
    LogIdRegistry& registry = LogIds();
    MutexLock lock(registry.mutex);
    auto found = registry.maxVersions.find(logId);
    return found == registry.maxVersions.end() ? 0 : found->second;
}

// ---- ThLvlEvDebugFileInstance ----

ThLvlEvDebugFileInstance::ThLvlEvDebugFileInstance(EvDebugFileInstance& instance) : m_previous(t_currentInstance) {
    // m_previous took the outer instance before this line replaces it, so nested scopes unwind one
    // by one.
    t_currentInstance = &instance;
}

// Must run on the thread that made the object, and for inner scopes before outer ones, since it
// writes back this thread's pointer.
ThLvlEvDebugFileInstance::~ThLvlEvDebugFileInstance() { t_currentInstance = m_previous; }

EvDebugFileInstance* ThLvlEvDebugFileInstance::Current() { return t_currentInstance; }

// ---- EvDebug ----

EvDebug::EvDebug() : m_level(g_defaultLevel.load()) {}

EvDebug::EvDebug(const EvDebug& other) : m_level(other.getDebugLevel()), m_jobId(other.getJobId()) {
    I2::MutexLock lock(other.m_mutex);
    m_logName = other.m_logName;
}

EvDebug& EvDebug::operator=(const EvDebug& other) {
    if (this == &other) return *this;
    m_level.store(other.getDebugLevel());
    m_jobId.store(other.getJobId());
    // The name passes through a local so that the two mutexes are never held together; a = b on
    // one thread and b = a on another could otherwise block each other for good.
    std::string name;
    {
        I2::MutexLock lock(other.m_mutex);
        name = other.m_logName;
    }
    I2::MutexLock lock(m_mutex);
    m_logName = std::move(name);
    return *this;
}

// At level 1, messages of levels 0, 1 and below 0 are written and one of level 2 is not.
bool EvDebug::IsWritten(int level) const { return level < 0 || getDebugLevel() >= level; }

void EvDebug::Debug(const char* fn, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    Write(-1, getJobId(), fn, fmt, args);
    va_end(args);
}

void EvDebug::DebugLvl(int level, const char* fn, const char* fmt, ...) {
    if (!IsWritten(level)) return;
    va_list args;
    va_start(args, fmt);
    Write(level, getJobId(), fn, fmt, args);
    va_end(args);
}

void EvDebug::DebugJob(uint64_t jobId, const char* fn, const char* fmt, ...) {
    // Unlike Debug, this is dropped when the logger's level is below 0.
    if (!IsWritten(0)) return;
    va_list args;
    va_start(args, fmt);
    Write(0, jobId, fn, fmt, args);
    va_end(args);
}

void EvDebug::DebugJob(int level, uint64_t jobId, const char* fn, const char* fmt, ...) {
    if (!IsWritten(level)) return;
    va_list args;
    va_start(args, fmt);
    Write(level, jobId, fn, fmt, args);
    va_end(args);
}

// A logger bound to a log keeps job id 0, written as "---"; an unbound one takes the id of the
// thread's instance, so its lines match that log. getLogName runs before the lock because it takes
// m_mutex itself.
void EvDebug::Target(uint64_t jobId, std::string& logName, uint64_t& lineJobId) const {
    logName = getLogName();
    lineJobId = jobId;
    if (jobId == 0) {
        // An unbound logger carries the job of the thread's log, if any.
        I2::MutexLock lock(m_mutex);
        if (m_logName.empty() && t_currentInstance != nullptr) lineJobId = t_currentInstance->getJobId();
    }
}

void EvDebug::Write(int level, uint64_t jobId, const char* fn, const char* fmt, va_list args) {
    EvLogRecord record;
    Target(jobId, record.logName, record.jobId);
    record.level = level;
    record.function = fn != nullptr ? fn : "";
    record.text = FXString::FormatV(fmt, args);
    record.line = FormatLine(record);
    EvLogSink::Write(record);
}

void EvDebug::initialize(uint32_t logId, uint64_t jobId, bool unused, const std::string& unusedText) {
    initialize(getLogName(logId), jobId, unused, unusedText);
}

void EvDebug::initialize(const std::string& logName, uint64_t jobId, bool, const std::string&) {
    I2::MutexLock lock(m_mutex);
    m_logName = logName;
    m_jobId.store(jobId);
}

std::string EvDebug::getLogName() const {
    {
        I2::MutexLock lock(m_mutex);
        if (!m_logName.empty()) return m_logName;
    }
    // Asked for after m_mutex is released, since this call locks the instance's own mutex.
    if (t_currentInstance != nullptr) return t_currentInstance->getLogName();
    return kDefaultLogName;
}

// Search and registration share one lock, so two threads asking for a new name get the same id. If
// a name hashed to 203775417, which "Browse" holds, it would get 203775418, or the next free
// number after that.
uint32_t EvDebug::getLogId(const std::string& name) {
    LogIdRegistry& registry = LogIds();
    MutexLock lock(registry.mutex);
    auto found = registry.idByName.find(name);
    if (found != registry.idByName.end()) return found->second;
    // A stable id from the name, moved on past any id already taken by another name.
    uint32_t id = static_cast<uint32_t>(KeskCRC32::LaneKey(name));
    while (registry.nameById.count(id) != 0) ++id;
    registry.Add(name, id);
    return id;
}

std::string EvDebug::getLogName(uint32_t logId) {
    LogIdRegistry& registry = LogIds();
    MutexLock lock(registry.mutex);
    auto found = registry.nameById.find(logId);
    if (found != registry.nameById.end()) return found->second;
    // This name is not registered: getLogId treats it like any other text and does not read the
    // number out of it.
    return "Log_" + std::to_string(logId);
}

void EvDebug::SetDefaultDebugLevel(int level) { g_defaultLevel.store(level); }

int EvDebug::GetDefaultDebugLevel() { return g_defaultLevel.load(); }

// ---- EvDebugLines ----

EvDebugLines::EvDebugLines(const EvDebug& logger, int level, const char* fn) : m_written(logger.IsWritten(level)) {
    if (!m_written) return;
    logger.Target(logger.getJobId(), m_lines.logName, m_lines.jobId);
    m_lines.level = level;
    m_lines.function = fn != nullptr ? fn : "";
}

void EvDebugLines::Add(const char* fmt, ...) {
    if (!m_written) return;
    AppendLinePrefix(m_lines.lines, m_lines.jobId, m_lines.function);
    // With a 40-byte prefix and the text "done", textStarts gets 40 and ends gets 45, one past the
    // newline; the next line starts at 45. The sink cuts the buffer apart by these offsets.
    m_lines.textStarts.push_back(m_lines.lines.size());
    va_list args;
    va_start(args, fmt);
    FXString::AppendFormatV(m_lines.lines, fmt, args);
    va_end(args);
    m_lines.lines += '\n';
    m_lines.ends.push_back(m_lines.lines.size());
    // Tested only after a whole line, so a piece never ends inside one and may pass the limit by
    // the last line.
    if (m_lines.lines.size() >= kLinesWrittenFrom) Flush();
}

void EvDebugLines::Flush() {
    if (m_lines.ends.empty()) return;
    EvLogSink::WriteLines(m_lines);
    // Only the lines and their offsets go; log name, level, job id and function stay for the next
    // piece. The three are cleared together because the offsets point into the buffer.
    m_lines.lines.clear();
    m_lines.ends.clear();
    m_lines.textStarts.clear();
}
