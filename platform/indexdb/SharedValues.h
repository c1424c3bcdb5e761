// The values of a bytes column kept once each: a table "<table>_values" (id INTEGER PRIMARY KEY,
// hash INTEGER, value BLOB, indexed by hash) holds every distinct value the column's rows were
// written with, and a row stores only the id of its value's row. The column's values repeat: a
// backup's items mostly carry the same metadata as the item before, and a job's thousands of items
// carry a few hundred distinct values, so a row costs a byte or two instead of the value again.
//
// A row's stored bytes: none for an empty value; else the id of the value's row, 7 bits to a byte,
// least significant first, the high bit of each byte but the last set (never a 0 first byte); or,
// where the value's row could not be found or written, a 0 byte and the value itself.
//
// Value rows are only ever added. One no row refers to any more (its rows deleted) stays, unread,
// until the table is copied row by row into a new file (a compaction), which takes only the values
// its rows refer to.
//
// What the object learnt of the value rows (which value has which id, both ways) holds while the
// store's writer lineage stays the same: a rollback moves it on, and the ids learnt of rows rolled
// back are forgotten before they could be given to other values. Thread rules: those of the store
// (one thread at a time per connection); one object per attached table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/KeskError.h"

namespace I2 {

class IndexStore;

class SharedValues {
public:
    static std::string TableOf(const std::string& table) { return table + "_values"; }
    // The SQL that makes table's values table and its index.
    static std::string CreateSql(const std::string& table);

    // The values of table (the column's table) from now on; forgets what was learnt.
    void Attached(const std::string& table);
    // The bytes a row stores for value: an id of a value row, added to the values table where none
    // has the value yet.
    std::string Stored(IndexStore& store, const std::string& value);
    // The value a row's stored bytes (not empty) stand for, into value. A reference to no value
    // row, or bytes of no known form, answer 1001.
    KeskError Read(IndexStore& store, std::string_view stored, std::string& value);

private:
    // The id of the value row holding value, added when there is none.
    KeskError IdOf(IndexStore& store, const std::string& value, int64_t& id);
    // Forgets what was learnt in another writer lineage of the store.
    void Sync(const IndexStore& store);
    // Forgets everything learnt; what is learnt from now on holds in the store's writer lineage.
    void Forget(uint64_t lineage);
    // Keeps id and value learnt: by value too when written (a writer's lookup), else by id alone.
    void Learn(int64_t id, const std::string& value, bool written);

    std::string m_table;  // the values table
    std::string m_findSql;
    std::string m_addSql;
    std::string m_readSql;
    uint64_t m_lineage = 0;
    // By value (values written or looked up for a write) and by id (every value met), bounded by
    // m_learntBytes: a job's distinct values fit many times over.
    std::unordered_map<std::string, int64_t> m_ids;
    std::unordered_map<int64_t, std::string> m_values;
    size_t m_learntBytes = 0;
    // The value written last and its id: most rows repeat the row before.
    std::string m_lastValue;
    int64_t m_lastId = 0;
};

}  // namespace I2
