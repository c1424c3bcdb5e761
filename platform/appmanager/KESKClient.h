// KESKClient: a client of the product as the client library knows it, looked up by its GUID text
// (display names) or by its client id (the client record: names and what kind of client it is).
// Both come from process-wide registries that the host (from its configuration) or a test fills,
// since no backup domain runs on one machine; a client the registries do not hold has no names
// and is of no special kind. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

class KESKClient {
public:
    // The name type selects which name a look-up gives; 3 is the display name, the only one kept.
    static constexpr int kDisplayNameType = 3;

    // What the client library knows of a client by its id.
    struct Record {
        std::string name;                 // the client name
        std::string networkHostMangled;   // the host name its index server is reached under
        bool nasClient = false;           // a NAS filer, which cannot mount a snapshot itself
        bool nonNdmpClient = false;       // backed up through data-access nodes without NDMP
    };

    KESKClient(std::string guid, int nameType) : m_guid(std::move(guid)), m_nameType(nameType) {}
    explicit KESKClient(int64_t clientId) : m_clientId(clientId) {}

    // 0 and the client's display name; 2 when the registry holds no such client or the name type
    // is not the display name. context is unused.
    int getDisplayName(std::string& name, void* context) const;

    // The client record's answers for a client built from its id; an unknown client answers false
    // and empty names. Each returns 0 when the client is known, 2 when it is not. context is unused.
    int isNASClient(bool& nas, void* context) const;
    int isNonNDMPClient(bool& nonNdmp, void* context) const;
    int getNetworkHostnameMangled(std::string& host, void* context) const;
    int getName(std::string& name, void* context) const;

    // Registers (or replaces) the display name of a client GUID text; clears the registry.
    static void SetDisplayName(const std::string& guid, const std::string& name);
    static void ClearDisplayNames();

    // Registers (or replaces) the record of a client id; clears the records.
    static void SetRecord(int64_t clientId, const Record& record);
    static void ClearRecords();

private:
    // The record of m_clientId; false when none is registered.
    bool FindRecord(Record& record) const;

    std::string m_guid;
    int m_nameType = 0;
    int64_t m_clientId = 0;
};
