// AddedChildren is what a writer knows of the nodes it added to a file-system view's node table
// during one writer lineage (IndexStore::WriterLineage: the logs of a job played one after another
// on one connection, with nothing rolled back and no other connection writing between them): the
// id of the first of them, and a hash of the (parent, name) of each child added under one of them.
// Every node's parent is written before it, so a node made in the lineage holds no children but
// those added since: a name whose hash is missing under such a parent is free without a search.
// The knowledge lasts while no other row write on the table comes between (IndexStore::RowWritesOf).
//
// Two keys may share a hash: a name is then taken for present when it is not (the search
// answers), never the other way round. The hashes are kept in two generations of at most
// kMostKept each: when the newer is full, the older is dropped and the knowledge starts at the
// first node of the one kept, so only the children of folders made before then are searched for.
// A generation's slots (128 KB: 32 bits of each hash) stay in the processor's cache: every item
// probes them, and one block sized for a job of a million items made each probe a miss to memory.
//
// Ownership: shared (std::shared_ptr) by the view cache of the database cache and the node tables of
// every open of the view, since a job's logs may each open the view anew. Thread rules: every
// operation is safe from any thread (one mutex); only the writer of a lineage finds it useful.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/Mutex.h"

namespace I2 {

class AddedChildren {
public:
    static constexpr size_t kMostKept = size_t{1} << 14;

    // Whether no node named name lies under parent, as far as the nodes added in lineage tell, the
    // table having had rowWrites row writes (RowWritesOf) since its store opened.
    bool IsKnownAbsent(uint64_t lineage, uint64_t rowWrites, uint32_t parent, const std::string& name) const {
        return IsKnownAbsent(lineage, rowWrites, parent, ChildHash(parent, name));
    }
    // The same of the child whose ChildHash is hash.
    bool IsKnownAbsent(uint64_t lineage, uint64_t rowWrites, uint32_t parent, uint64_t hash) const;
    // The node id, named name under parent, was just added in lineage, as the table's rowWrites-th
    // row write. An addition that does not follow the last one known (another lineage, another
    // write between) starts the knowledge again from id.
    void NoteAdded(uint64_t lineage, uint64_t rowWrites, int64_t id, int64_t parent, const std::string& name) {
        NoteAddedHash(lineage, rowWrites, id, parent, ChildHash(static_cast<uint32_t>(parent), name));
    }
    // The same of the child whose ChildHash is hash.
    void NoteAddedHash(uint64_t lineage, uint64_t rowWrites, int64_t id, int64_t parent, uint64_t hash);
    // Outside a transaction nothing is known to last.
    void Forget();

    // A hash of the parent's id and the name with ASCII letters folded (as SQLite's NOCASE compares
    // names): one hash serves views of either case rule.
    static uint64_t ChildHash(uint32_t parent, const std::string& name);

private:
    // Child hashes in one block of slots, probed linearly: a job adds a node for nearly every
    // item, and a set of one allocation per hash cost one per node. An empty slot holds 0.
    class ChildHashes {
    public:
        void Clear();
        void Insert(uint64_t hash);
        bool Contains(uint64_t hash) const;
        size_t Size() const { return m_used; }

    private:
        // 32 bits of the hash, never 0. Two hashes that share them only make a name look present.
        static uint32_t Kept(uint64_t hash) {
            const uint32_t kept = static_cast<uint32_t>(hash >> 32) ^ static_cast<uint32_t>(hash);
            return kept == 0 ? 1 : kept;
        }
        // The first slot to probe: the high bits of a multiplicative mix, which every bit reaches.
        static size_t SlotOf(uint32_t kept, size_t mask) {
            return static_cast<size_t>((kept * uint64_t{0x9E3779B97F4A7C15}) >> 32) & mask;
        }
        void InsertKept(uint32_t kept);
        std::vector<uint32_t> m_slots;  // a power of two of them, at most half used
        size_t m_used = 0;
    };

    mutable Mutex m_mutex;
    uint64_t m_lineage GUARDED_BY(m_mutex) = UINT64_MAX;
    uint64_t m_rowWrites GUARDED_BY(m_mutex) = 0;  // the table's row writes after the last added
    int64_t m_first GUARDED_BY(m_mutex) = 0;       // the first node's id of the older generation
    int64_t m_firstNewer GUARDED_BY(m_mutex) = 0;  // the first node's id of the newer generation
    ChildHashes m_children[2] GUARDED_BY(m_mutex);  // the newer generation, then the older
};

}  // namespace I2
