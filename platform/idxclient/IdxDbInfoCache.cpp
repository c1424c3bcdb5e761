/*
 * Keeps one process-wide table that maps a backup set, database and application type to a server
 * list or a failure. SetServers and SetFailure each overwrite what the other left under a key.
 * FetchOrSetIdxSrvrForDb only reads, copying the answer out under the same mutex.
 */
#include "idxclient/IdxDbInfoCache.h"
#include "base/Mutex.h"

namespace I2::Utils {

IdxDbInfoCache* IdxDbInfoCache::Instance() {
    // Never deleted, so code that runs during static destruction can still use it.
    static IdxDbInfoCache* cache = new IdxDbInfoCache();
    return cache;
}

KeskError IdxDbInfoCache::FetchOrSetIdxSrvrForDb(const std::string& backupSet, const std::string& db,
                                                 unsigned int appType, const std::string& /*text*/,
                                                 std::vector<IdxSrvrInfo>& servers) {
    servers.clear();
    MutexLock lock(m_mutex);
    auto found = m_entries.find(Key(backupSet, db, appType));
    if (found == m_entries.end()) return KeskError();
    // errNo alone tells a failure from a list: an entry with errNo 0 answers success, whatever its
    // text.
    if (found->second.errNo != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, found->second.errNo, "%s", found->second.text.c_str());
    }
    servers = found->second.servers;
    return KeskError();
}

void IdxDbInfoCache::SetServers(const std::string& backupSet, const std::string& db, unsigned int appType,
                                const std::vector<IdxSrvrInfo>& servers) {
    MutexLock lock(m_mutex);
    Entry& entry = m_entries[Key(backupSet, db, appType)];
    entry.servers = servers;
    entry.errNo = 0;
    entry.text.clear();
}

void IdxDbInfoCache::SetFailure(const std::string& backupSet, const std::string& db, unsigned int appType, int errNo,
                                const std::string& text) {
    MutexLock lock(m_mutex);
    Entry& entry = m_entries[Key(backupSet, db, appType)];
    entry.servers.clear();
    entry.errNo = errNo;
    entry.text = text;
}

void IdxDbInfoCache::Clear() {
    MutexLock lock(m_mutex);
    m_entries.clear();
}

}  // namespace I2::Utils
