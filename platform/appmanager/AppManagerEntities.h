// The application manager's entities as the index server asks them: a subclient found by its
// GUID text gives its id; the application id of a subclient (application type 2) gives the
// subclient, its backup set and its client, each with its name. They live in one process-wide
// registry that the host (from its configuration) or a test fills; the registry counts the
// look-ups made of it, so that a caller's caching can be seen. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// One named entity (a subclient, a backup set or a client).
class AppManagerEntity {
public:
    explicit AppManagerEntity(std::string name) : m_name(std::move(name)) {}
    // 0 and the entity's name. context is unused.
    int getName(std::string& name, void* context) const;

private:
    std::string m_name;
};

class Subclient {
public:
    explicit Subclient(std::string guid) : m_guid(std::move(guid)) {}
    // 0 and the subclient's id; id is 0 when no subclient has the GUID. context is unused.
    int getSubclientId(uint64_t& id, void* context) const;

private:
    std::string m_guid;
};

class ApplicationId {
public:
    static constexpr int kSubclientType = 2;

    ApplicationId(int type, uint64_t id) : m_type(type), m_id(id) {}
    // 0 and the id when the registry knows an application of that type and id; 2 otherwise.
    int getAppId(uint64_t& id, void* context) const;
    // The application's subclient, backup set and client; null when one is not known.
    std::unique_ptr<AppManagerEntity> getSubclient(void* context) const;
    std::unique_ptr<AppManagerEntity> getBackupSet(void* context) const;
    std::unique_ptr<AppManagerEntity> getClient(void* context) const;

private:
    int m_type;
    uint64_t m_id;
};

class AppManagerRegistry {
public:
    // Registers (or replaces) a subclient: its GUID text, its id and the names of it, its backup
    // set and its client. An empty name leaves that entity unknown.
    static void SetSubclient(const std::string& guid, uint64_t subclientId, const std::string& clientName,
                             const std::string& backupSetName, const std::string& subclientName);
    // Forgets every entity and sets the count of look-ups to 0.
    static void Clear();
    // The look-ups made since the last Clear: each getSubclientId, getAppId and entity getter.
    static uint64_t LookupCount();
};
