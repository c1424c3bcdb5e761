#include "indexdb/FSViewObjectGuids.h"

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/NodeObjectGuids.h"
#include "indexdb/SqliteBytes.h"
#include "indexdb/VersionGuids.h"

namespace I2 {

namespace {

// Nodes rewritten per read of the table: the read and the writes never step over one another, and
// the memory held stays small whatever the size of the view.
constexpr int64_t kNodesPerBatch = 10000;

KeskError TableExists(IndexStore& store, const std::string& table, bool& exists) {
    int64_t count = 0;
    KeskError err = store.QueryInt("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = '" + table + "'",
                                   {}, count);
    if (err.IsError()) return err.Push(IDX_HERE);
    exists = count != 0;
    return KeskError();
}

// Gives every node of a table of whole GUIDs that has one the GUID its path gives by rule. A node
// without a GUID keeps none; a node whose folder has no path (which no sound table holds) keeps its
// own.
KeskError RewriteWholeGuids(IndexStore& store, const std::string& table, const std::string& directories,
                            const std::string& column, const NodeGuidRule& rule) {
    FolderPaths folders;
    folders.Reset(directories);
    const std::string readSql = "SELECT id, parent, name FROM " + table + " WHERE id > ?1 AND length(" + column +
                                ") = 16 ORDER BY id LIMIT " + std::to_string(kNodesPerBatch);
    const std::string writeSql = "UPDATE " + table + " SET " + column + " = ?1 WHERE id = ?2";
    std::vector<std::pair<int64_t, std::string>> rewritten;
    int64_t after = 0;
    for (;;) {
        rewritten.clear();
        sqlite3_stmt* read = nullptr;
        KeskError err = store.Prepare(readSql, read);
        if (err.IsError()) return err.Push(IDX_HERE);
        sqlite3_bind_int64(read, 1, after);
        int rc = SQLITE_ROW;
        int64_t rows = 0;
        while ((rc = sqlite3_step(read)) == SQLITE_ROW) {
            ++rows;
            after = sqlite3_column_int64(read, 0);
            const uint64_t parent = static_cast<uint64_t>(sqlite3_column_int64(read, 1));
            const std::string name(ColumnBytes(read, 2));
            const std::string* path = parent == 0 ? nullptr : folders.PathOf(store, parent);
            if (parent != 0 && path == nullptr) continue;
            rewritten.emplace_back(after, DerivedNodeGuid(rule, parent == 0, path == nullptr ? std::string_view() : *path,
                                                          name));
        }
        sqlite3_reset(read);
        if (rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "read the nodes whose GUIDs are rewritten");
        for (const auto& [id, guid] : rewritten) {
            sqlite3_stmt* write = nullptr;
            err = store.Prepare(writeSql, write);
            if (err.IsError()) return err.Push(IDX_HERE);
            sqlite3_bind_blob(write, 1, guid.data(), static_cast<int>(guid.size()), SQLITE_STATIC);
            sqlite3_bind_int64(write, 2, id);
            rc = sqlite3_step(write);
            sqlite3_reset(write);
            if (rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "rewrite a node's GUID");
        }
        if (rows < kNodesPerBatch) return KeskError();
    }
}

}  // namespace

KeskError ReComputeObjectGuids(FSView& view, char delimiter, bool caseSensitive) {
    IndexStore* store = view.GetStore();
    if (store == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", view.GetPath().c_str());
    const std::string table = view.GetNodeTable()->GetTableName();
    NodeGuidRule wanted;
    wanted.delimiter = delimiter;
    wanted.foldCase = !caseSensitive;

    IndexTransaction unit(view.GetStoreShared());
    KeskError err = unit.Begin();
    if (err.IsError()) return err.Push(IDX_HERE);
    GuidLayout layout;
    err = GuidLayout::Read(*store, kObjectGuidColumn, table, layout);
    if (err.IsError()) return err.Push(IDX_HERE);
    // A view whose tables were never made has no nodes.
    if (layout.column.empty()) return KeskError();
    if (layout.derived && layout.rule.delimiter == wanted.delimiter && layout.rule.foldCase == wanted.foldCase) {
        return KeskError();
    }
    if (layout.derived) {
        // A node that stores nothing takes the GUID its path gives by the rule its column names:
        // under the new rule's name it gives the new rule's. The others keep their own, whole.
        err = store->Execute("ALTER TABLE " + table + " RENAME COLUMN " + layout.column + " TO " +
                             NodeGuidColumnName(wanted));
        if (err.IsError()) return err.Push(IDX_HERE);
    } else {
        const std::string directories = layout.DirectoryTable(kObjectGuidColumn, table);
        bool exists = false;
        err = TableExists(*store, directories, exists);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (!exists) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The folders of [%s] are not kept: its GUIDs cannot be derived",
                                           view.GetPath().c_str());
        }
        err = RewriteWholeGuids(*store, table, directories, layout.column, wanted);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    // The merged GUIDs were kept under the GUIDs as they were.
    err = RowGuidSet::MergeAgain(*store, kObjectGuidColumn, table);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = unit.Commit();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
