// KESKClient: a client of the product as the client library knows it, looked up by its GUID text.
// The display names come from one process-wide registry that the host (from its configuration) or
// a test fills; a client the registry does not hold has no display name. Thread-safe.
#pragma once

#include <string>
#include <utility>

class KESKClient {
public:
    // The name type selects which name a look-up gives; 3 is the display name, the only one kept.
    static constexpr int kDisplayNameType = 3;

    KESKClient(std::string guid, int nameType) : m_guid(std::move(guid)), m_nameType(nameType) {}

    // 0 and the client's display name; 2 when the registry holds no such client or the name type
    // is not the display name. context is unused.
    int getDisplayName(std::string& name, void* context) const;

    // Registers (or replaces) the display name of a client GUID text; clears the registry.
    static void SetDisplayName(const std::string& guid, const std::string& name);
    static void ClearDisplayNames();

private:
    std::string m_guid;
    int m_nameType;
};
