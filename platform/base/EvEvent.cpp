#include "base/EvEvent.h"

#include <mutex>

namespace {

struct EventLogState {
    std::mutex mutex;
    std::vector<EvEventRecord> events;  // guarded by mutex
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
    record.arguments.swap(m_arguments);
    EvEventLog::Add(std::move(record));
}

std::vector<EvEventRecord> EvEventLog::Events() {
    EventLogState& log = EventLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.events;
}

void EvEventLog::Clear() {
    EventLogState& log = EventLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.events.clear();
}

void EvEventLog::Add(EvEventRecord record) {
    EventLogState& log = EventLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.events.push_back(std::move(record));
}
