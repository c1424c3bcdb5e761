// IdxDbInfoCache knows which index servers hold a database of a backup set. The host learns the
// servers from the management server; this stand-in answers from a registry that the host (for
// its peers) and tests fill: per (backup set, database, application type), the servers in their
// order, or a failure to answer with.
//
// Threads: every operation is safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/KeskError.h"
#include "base/Mutex.h"

namespace I2::Utils {

// One index server of a database.
struct IdxSrvrInfo {
    std::string name;
};

class IdxDbInfoCache {
public:
    static IdxDbInfoCache* Instance();

    // The servers registered for the database db of backupSet and appType, in their order (an
    // empty list when none are). A failure registered for it is returned instead. text is the
    // caller's context for the lookup, accepted for its sake.
    KeskError FetchOrSetIdxSrvrForDb(const std::string& backupSet, const std::string& db, unsigned int appType,
                                     const std::string& text, std::vector<IdxSrvrInfo>& servers);

    // --- Registry.
    void SetServers(const std::string& backupSet, const std::string& db, unsigned int appType,
                    const std::vector<IdxSrvrInfo>& servers);
    // The lookup of the database fails with errNo and text.
    void SetFailure(const std::string& backupSet, const std::string& db, unsigned int appType, int errNo,
                    const std::string& text);
    void Clear();

private:
    IdxDbInfoCache() = default;
    using Key = std::tuple<std::string, std::string, unsigned int>;
    struct Entry {
        std::vector<IdxSrvrInfo> servers;
        int errNo = 0;
        std::string text;
    };
    Mutex m_mutex;
    std::map<Key, Entry> m_entries GUARDED_BY(m_mutex);
};

}  // namespace I2::Utils
