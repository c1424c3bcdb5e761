#include "indexdb/FSViewTags.h"

#include <sqlite3.h>

#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"

namespace I2 {

namespace {

KeskError TagError(const FXCodeLocation& where, IndexStore& store, const char* what) {
    return FXErrorUtil::ErrorErrNo(where, 1001, "Failed to %s tags: %s", what, sqlite3_errmsg(store.Handle()));
}

}  // namespace

KeskError FSViewTags::Table(bool create, std::string& name, bool& exists) {
    IndexStore* store = m_view.GetStore();
    if (store == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The view [%s] is not open", m_view.GetPath().c_str());
    IndexStore::ViewEntry entry;
    bool found = false;
    KeskError err = store->FindView(m_view.GetViewKey(), entry, found);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!found) return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "View [%s] is not catalogued", m_view.GetViewKey().c_str());
    name = "v" + std::to_string(entry.number) + "_tag";
    int64_t count = 0;
    err = store->QueryInt("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'v' || ?1 || '_tag'",
                          {entry.number}, count);
    if (err.IsError()) return err.Push(IDX_HERE);
    exists = count != 0;
    if (exists || !create) return KeskError();
    err = store->Execute("CREATE TABLE IF NOT EXISTS " + name +
                         " (node INTEGER NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (node, name))"
                         " WITHOUT ROWID");
    if (err.IsError()) return err.Push(IDX_HERE);
    exists = true;
    return KeskError();
}

KeskError FSViewTags::Run(const std::string& sql, uint32_t node, const std::string* name, const std::string* value) {
    IndexStore& store = *m_view.GetStore();
    sqlite3_stmt* stmt = nullptr;
    KeskError err = store.Prepare(sql, stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_int64(stmt, 1, node);
    if (name != nullptr) sqlite3_bind_text(stmt, 2, name->data(), static_cast<int>(name->size()), SQLITE_TRANSIENT);
    if (value != nullptr) sqlite3_bind_text(stmt, 3, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
    const int step = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (step != SQLITE_DONE) return TagError(IDX_HERE, store, "write");
    return KeskError();
}

KeskError FSViewTags::Add(uint32_t node, const Tags& tags) {
    std::string table;
    bool exists = false;
    KeskError err = Table(true, table, exists);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string sql = "INSERT OR REPLACE INTO " + table + " (node, name, value) VALUES (?1, ?2, ?3)";
    for (const auto& [name, value] : tags) {
        err = Run(sql, node, &name, &value);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

KeskError FSViewTags::Remove(uint32_t node, const std::set<std::string>& names) {
    std::string table;
    bool exists = false;
    KeskError err = Table(false, table, exists);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!exists) return KeskError();
    const std::string sql = "DELETE FROM " + table + " WHERE node = ?1 AND name = ?2";
    for (const std::string& name : names) {
        err = Run(sql, node, &name, nullptr);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

KeskError FSViewTags::Override(uint32_t node, const Tags& tags) {
    std::string table;
    bool exists = false;
    KeskError err = Table(true, table, exists);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = Run("DELETE FROM " + table + " WHERE node = ?1", node, nullptr, nullptr);
    if (err.IsError()) return err.Push(IDX_HERE);
    return Add(node, tags);
}

KeskError FSViewTags::Read(uint32_t node, Tags& tags) {
    tags.clear();
    std::string table;
    bool exists = false;
    KeskError err = Table(false, table, exists);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!exists) return KeskError();
    IndexStore& store = *m_view.GetStore();
    sqlite3_stmt* stmt = nullptr;
    err = store.Prepare("SELECT name, value FROM " + table + " WHERE node = ?1 ORDER BY name", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_int64(stmt, 1, node);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
        tags[name != nullptr ? name : ""] = value != nullptr ? value : "";
    }
    sqlite3_reset(stmt);
    if (step != SQLITE_DONE) return TagError(IDX_HERE, store, "read");
    return KeskError();
}

}  // namespace I2
