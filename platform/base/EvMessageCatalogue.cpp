// The event catalogue: the text of each message id the system reports, and its formatting into
// a caller's buffer.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "base/EvEvent.h"

namespace {

// The map is a function-local static, built on the first call, so a message can be formatted even
// while the globals of other sources are still being constructed.
const std::map<uint32_t, const char*>& Catalogue() {
    static const std::map<uint32_t, const char*> texts = {
        {0xE000114, "An older version of the item is not kept by the retention rules of the synthetic full."},
        {0xE000116, "The latest version of the item is not kept by the retention rules of the synthetic full."},
        {0xE000117, "The version is not kept by the synthetic full."},
    };
    return texts;
}

}  // namespace

std::string EvMessageContainer::Text() const {
    const auto found = Catalogue().find(m_messageId);
    if (found != Catalogue().end()) return found->second;
    char unknown[64];
    std::snprintf(unknown, sizeof unknown, "No text for event id [0x%X]", m_messageId);
    return unknown;
}

int EvEvent::evPrintf(char* buffer, size_t size) const {
    if (buffer == nullptr || size == 0) return -1;
    const std::string text = EvMessageContainer(m_messageId).Text();
    // One byte is kept for the terminator and a longer text is cut: with size 8 at most 7
    // characters are copied. The result is the number copied, not the full length that snprintf
    // would return.
    const size_t length = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
    return static_cast<int>(length);
}
