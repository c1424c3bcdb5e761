#include "indexdb/VersionGuids.h"

#include <sqlite3.h>

#include <vector>

#include "indexdb/DbView.h"

namespace I2 {

namespace {

std::string MergedKeyOf(const std::string& versionTable) { return "version_guids_merged:" + versionTable; }

KeskError MergeTable(IndexStore& store, const std::string& versionTable) {
    int64_t exists = 0;
    KeskError err = store.QueryInt("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = '" +
                                       versionTable + "'",
                                   {}, exists);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (exists == 0) return KeskError();  // a view whose tables were never made has no versions
    const std::string guidTable = VersionGuidSet::GuidTableOf(versionTable);
    // Index files made before the GUID tables kept an index on the version table: it goes, so that
    // inserts stop paying for it.
    err = store.Execute("CREATE TABLE IF NOT EXISTS " + guidTable +
                        " (guid BLOB NOT NULL, version INTEGER NOT NULL, PRIMARY KEY (guid, version)) WITHOUT ROWID;"
                        " DROP INDEX IF EXISTS " + versionTable + "_by_guid;");
    if (err.IsError()) return err.Push(IDX_HERE);
    uint64_t merged = 0;
    err = VersionGuidSet::ReadMerged(store, versionTable, merged);
    if (err.IsError()) return err.Push(IDX_HERE);
    int64_t highest = 0;
    err = store.QueryInt("SELECT ifnull(max(id), 0) FROM " + versionTable, {}, highest);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (static_cast<uint64_t>(highest) <= merged) return KeskError();
    // Sorted first, so that the GUID table's pages are each written once, in order.
    sqlite3_stmt* stmt = nullptr;
    err = store.Prepare("INSERT INTO " + guidTable + " (guid, version) SELECT guid, id FROM " + versionTable +
                            " WHERE id > ?1 AND length(guid) = 16 ORDER BY guid, id",
                        stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(merged));
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "merge version GUIDs");
    KeptBasis basis;
    basis.maxVersion = static_cast<uint64_t>(highest);
    err = store.SetKeptState(MergedKeyOf(versionTable), EncodeKeptBasis(basis));
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// The lowest version id whose GUID is guid among the ids in (from, to] of versionTable (a range of
// the table read by id, not by GUID); 0 when none.
KeskError FindInRange(IndexStore& store, const std::string& versionTable, uint64_t from, uint64_t to,
                      const std::string& guid, uint64_t& versionId) {
    versionId = 0;
    sqlite3_stmt* stmt = nullptr;
    KeskError err = store.Prepare("SELECT id FROM " + versionTable + " WHERE id > ?1 AND id <= ?2 AND guid = ?3 "
                                      "ORDER BY id LIMIT 1",
                                  stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(from));
    sqlite3_bind_int64(stmt, 2, static_cast<int64_t>(to));
    sqlite3_bind_blob(stmt, 3, guid.data(), static_cast<int>(guid.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) versionId = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "find a version GUID by id");
    return KeskError();
}

}  // namespace

KeskError VersionGuidSet::ReadMerged(IndexStore& store, const std::string& versionTable, uint64_t& merged) {
    merged = 0;
    std::string body;
    bool found = false;
    KeskError err = store.GetKeptState(MergedKeyOf(versionTable), body, found);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!found) return KeskError();
    KeptBasis basis;
    if (!DecodeKeptBasis(body, basis)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Damaged record of the merged version GUIDs of [%s]",
                                       versionTable.c_str());
    }
    merged = basis.maxVersion;
    return KeskError();
}

KeskError VersionGuidSet::MergeAll(IndexStore& store) {
    if (!store.InTransaction()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Version GUIDs are merged only inside a transaction");
    }
    std::vector<int64_t> views;
    KeskError err = store.ViewNumbersOfType(kDbViewFS, views);
    if (err.IsError()) return err.Push(IDX_HERE);
    for (int64_t view : views) {
        err = MergeTable(store, "v" + std::to_string(view) + "_version");
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    // What searches on this connection learnt of the "merged up to" ids is stale now.
    store.NoteUndo();
    return KeskError();
}

void VersionGuidSet::ForgetLocked() {
    m_unmerged = {};
    m_started = false;
    m_base = 0;
    m_covered = 0;
}

void VersionGuidSet::RolledBack() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ForgetLocked();
}

KeskError VersionGuidSet::CatchUp(IndexStore& store, const std::string& versionTable, uint64_t merged) {
    if (m_table != versionTable) {
        ForgetLocked();
        m_table = versionTable;
    }
    if (!m_started || merged > m_base) {
        // A newer merge holds the set's lower versions now: they leave it.
        if (m_started && merged < m_covered) {
            for (auto it = m_unmerged.begin(); it != m_unmerged.end();) {
                it = it->second <= merged ? m_unmerged.erase(it) : std::next(it);
            }
        } else {
            m_unmerged = {};
        }
        m_started = true;
        m_base = merged;
        if (m_covered < merged) m_covered = merged;
    }
    // The versions added since the last search: usually none, or the one this log just added.
    sqlite3_stmt* stmt = nullptr;
    KeskError err = store.Prepare("SELECT id, guid FROM " + versionTable + " WHERE id > ?1 ORDER BY id", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(m_covered));
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const uint64_t id = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
        const void* guid = sqlite3_column_blob(stmt, 1);
        if (guid != nullptr && sqlite3_column_bytes(stmt, 1) == 16) {
            m_unmerged.emplace(KeyOf(static_cast<const char*>(guid)), id);  // an older id stays
        }
        m_covered = id;
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) {
        ForgetLocked();
        return store.SqlError(IDX_HERE, "read new versions");
    }
    return KeskError();
}

KeskError VersionGuidSet::Find(IndexStore& store, const std::string& versionTable, uint64_t merged,
                               const std::string& guid, uint64_t& versionId) {
    versionId = 0;
    if (guid.size() != 16) return KeskError();  // versions carry 16 bytes or none
    uint64_t candidate = 0;
    uint64_t base = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        KeskError err = CatchUp(store, versionTable, merged);
        if (err.IsError()) return err.Push(IDX_HERE);
        const auto found = m_unmerged.find(KeyOf(guid.data()));
        if (found != m_unmerged.end()) candidate = found->second;
        base = m_base;
    }
    if (merged > 0) {
        sqlite3_stmt* stmt = nullptr;
        KeskError err = store.Prepare("SELECT version FROM " + GuidTableOf(versionTable) +
                                          " WHERE guid = ?1 ORDER BY version LIMIT 1",
                                      stmt);
        if (err.IsError()) return err.Push(IDX_HERE);
        sqlite3_bind_blob(stmt, 1, guid.data(), 16, SQLITE_STATIC);
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) versionId = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
        sqlite3_reset(stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "find a version GUID");
        if (versionId != 0) return KeskError();
    }
    if (base > merged) {
        // This connection's snapshot is older than the merge the set was last cut at.
        KeskError err = FindInRange(store, versionTable, merged, base, guid, versionId);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (versionId != 0) return KeskError();
    }
    versionId = candidate;
    return KeskError();
}

}  // namespace I2
