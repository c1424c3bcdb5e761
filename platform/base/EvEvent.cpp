/*
 * Gathers an event's arguments as texts in the EvEvent and, at MajorEvent, moves them with the id,
 * job and flags into a mutex-guarded process-wide list that grows until Clear.
 */
#include "base/EvEvent.h"
#include "base/Mutex.h"

#include <mutex>

using I2::Mutex;
using I2::MutexLock;

namespace {

struct EventLogState {
    Mutex mutex;
    std::vector<EvEventRecord> events GUARDED_BY(mutex);
};

EventLogState& EventLog() {
    static EventLogState* state = new EventLogState();  // never destroyed, like the log sink
    return *state;
}

}  // namespace

EvEvent& EvEvent::operator<<(int value) { return *this << std::to_string(value); }
EvEvent& EvEvent::operator<<(unsigned int value) { return *this << std::to_string(value); }
EvEvent& EvEvent::operator<<(long value) { return *this << std::to_string(value); }
EvEvent& EvEvent::operator<<(unsigned long value) { return *this << std::to_string(value); }
EvEvent& EvEvent::operator<<(long long value) { return *this << std::to_string(value); }
EvEvent& EvEvent::operator<<(unsigned long long value) { return *this << std::to_string(value); }
// A null pointer becomes an empty argument, since a std::string must not be built from null; later
// arguments keep their places.
EvEvent& EvEvent::operator<<(const char* text) { return *this << std::string(text ? text : ""); }

EvEvent& EvEvent::operator<<(const std::string& text) {
    m_arguments.push_back(text);
    return *this;
}

void EvEvent::MajorEvent(uint32_t id, uint64_t jobId, int flags) {
    EvEventRecord record;
    record.id = id;
    record.jobId = jobId;
    record.flags = flags;
    // Swapping with the new record's empty vector hands the texts over without a copy and empties
    // this event in one step.
    record.arguments.swap(m_arguments);
    EvEventLog::Add(std::move(record));
}

std::vector<EvEventRecord> EvEventLog::Events() {
    EventLogState& log = EventLog();
    MutexLock lock(log.mutex);
    // Copied while the lock is held, so the caller's list does not change with later events.
    return log.events;
}

void EvEventLog::Clear() {
    EventLogState& log = EventLog();
    MutexLock lock(log.mutex);
    log.events.clear();
}

void EvEventLog::Add(EvEventRecord record) {
    EventLogState& log = EventLog();
    MutexLock lock(log.mutex);
    log.events.push_back(std::move(record));
}
