// EvEvent raises a notable condition: arguments are gathered with << (numbers and texts), then
// MajorEvent(id, jobId, flags) records the event in the process-wide EvEventLog, which the host
// prints and tests read. An EvEvent made from an EvMessageContainer formats the catalogue's text
// of the container's message id instead (evPrintf). An EvEvent is used by one thread; the log
// and the catalogue are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct EvEventRecord {
    uint32_t id = 0;
    uint64_t jobId = 0;
    int flags = 0;
    std::vector<std::string> arguments;  // in the order they were given, numbers in decimal
};

// Names one message of the event catalogue by its id. The catalogue's texts are constant.
class EvMessageContainer {
public:
    explicit EvMessageContainer(uint32_t messageId) : m_messageId(messageId) {}
    uint32_t MessageId() const { return m_messageId; }
    // The catalogue's text of the id; an id the catalogue lacks gives a fixed text naming the
    // number, so that a caller always has something to show.
    std::string Text() const;

private:
    uint32_t m_messageId;
};

class EvEvent {
public:
    EvEvent() = default;
    explicit EvEvent(const EvMessageContainer& message) : m_messageId(message.MessageId()) {}

    // Writes the catalogue's text of the message id into buffer, cut to size - 1 bytes and always
    // ended with a zero byte. The bytes written, without the zero; -1 for a null buffer or a size
    // of 0.
    int evPrintf(char* buffer, size_t size) const;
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
    uint32_t m_messageId = 0;
};

// Every event raised in this process, in order.
class EvEventLog {
public:
    static std::vector<EvEventRecord> Events();
    static void Clear();
    static void Add(EvEventRecord record);
};
