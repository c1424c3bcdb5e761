// The search of a file-system view's versions by version GUID, without an index on the version
// table that every insert would rewrite at a random place (a GUID is a random key: such an index
// dirties pages all over the file at every log's commit and makes the cost per item grow with the
// index). A search is served from three parts, lowest version ids first:
// - the merged GUIDs: a table "<version table>_guid" (guid, version) in GUID order, holding every
//   version up to a kept "merged up to" version id. A job's commit merges the versions added since,
//   sorted, in its own transaction (MergeAll);
// - the versions above that id: a set in memory (VersionGuidSet), one per version table of an open
//   index, shared by every connection that opens the view through the database cache (the logs of
//   a job, browse threads). It holds the versions from its base (a "merged up to" id) to the highest
//   id it has read, and catches up from the rows above that id before each search;
// - a reader whose snapshot is older than the set's base (a merge committed since it began) reads
//   the versions between its own "merged up to" id and that base from the version table, by id.
// A search therefore finds the lowest version id of a GUID, as an index in (GUID, id) order did,
// as the asking connection sees the rows, at every moment. The set's answers are checked against
// the row they name.
//
// Rows of the version table are never deleted, and their ids only grow, except that the ids of
// rolled-back rows are given again: every connection a set is read through tells it of a rollback
// of rows it wrote (IndexStore::RollbackWatcher), and the set then starts again from the rows.
//
// Ownership: shared (std::shared_ptr) by the view cache of the database cache and the version tables
// using it. Thread rules: every operation is safe from any thread; a search runs on the asking
// connection's thread, with the set's own mutex held while it reads into the set.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/KeskError.h"
#include "indexdb/IndexStore.h"

namespace I2 {

class VersionGuidSet : public IndexStore::RollbackWatcher {
public:
    // The id of the oldest version whose GUID is guid (16 bytes) in versionTable, as store's
    // connection sees it; 0 when none. merged is the table's "merged up to" id in store's view
    // (ReadMerged). A candidate still has to be checked against its row (a rolled-back row's id
    // may name another row for a moment).
    KeskError Find(IndexStore& store, const std::string& versionTable, uint64_t merged, const std::string& guid,
                   uint64_t& versionId);
    // Rows written through a connection reading this set were rolled back: start again.
    void RolledBack() override;

    // The id up to which the table's versions are in its GUID table; 0 when none are.
    static KeskError ReadMerged(IndexStore& store, const std::string& versionTable, uint64_t& merged);
    // Merges the versions above the "merged up to" id of every file-system view of the store into
    // their GUID tables. REQUIRES: a transaction is open on the store (the job's commit).
    static KeskError MergeAll(IndexStore& store);
    static std::string GuidTableOf(const std::string& versionTable) { return versionTable + "_guid"; }

private:
    struct Key {
        uint64_t high = 0;
        uint64_t low = 0;
        bool operator==(const Key& other) const { return high == other.high && low == other.low; }
    };
    struct KeyHash {
        size_t operator()(const Key& key) const {
            return static_cast<size_t>(key.high ^ (key.low * 0x9E3779B97F4A7C15ull));
        }
    };
    static Key KeyOf(const char* guid) {
        Key key;
        std::memcpy(&key.high, guid, 8);
        std::memcpy(&key.low, guid + 8, 8);
        return key;
    }
    // Brings the set up to the rows store sees above m_covered, first dropping what a newer merge
    // holds. REQUIRES: m_mutex held.
    KeskError CatchUp(IndexStore& store, const std::string& versionTable, uint64_t merged);
    void ForgetLocked();

    std::mutex m_mutex;
    std::string m_table;       // the version table the set was read from
    bool m_started = false;    // m_base was set from a "merged up to" id
    uint64_t m_base = 0;       // the set holds the versions above this id ...
    uint64_t m_covered = 0;    // ... up to this one
    std::unordered_map<Key, uint64_t, KeyHash> m_unmerged;  // GUID -> its lowest version id in the set
};

}  // namespace I2
