// EvEvent raises a notable condition: arguments are gathered with << (numbers and texts), then
// MajorEvent(id, jobId, flags) records the event in the process-wide EvEventLog, which the host
// prints and tests read. An EvEvent is used by one thread; the log is thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct EvEventRecord {
    uint32_t id = 0;
    uint64_t jobId = 0;
    int flags = 0;
    std::vector<std::string> arguments;  // in the order they were given, numbers in decimal
};

class EvEvent {
public:
    EvEvent& operator<<(int value);
    EvEvent& operator<<(unsigned int value);
    EvEvent& operator<<(long value);
    EvEvent& operator<<(unsigned long value);
    EvEvent& operator<<(long long value);
    EvEvent& operator<<(unsigned long long value);
    EvEvent& operator<<(const char* text);
    EvEvent& operator<<(const std::string& text);

    // Records the event with the arguments gathered so far, then starts over with none.
    void MajorEvent(uint32_t id, uint64_t jobId, int flags);

    const std::vector<std::string>& Arguments() const { return m_arguments; }

private:
    std::vector<std::string> m_arguments;
};

// Every event raised in this process, in order.
class EvEventLog {
public:
    static std::vector<EvEventRecord> Events();
    static void Clear();
    static void Add(EvEventRecord record);
};
