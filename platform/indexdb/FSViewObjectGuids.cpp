#include "indexdb/FSViewObjectGuids.h"

#include <sqlite3.h>

#include <string>

#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/NodeObjectGuids.h"

namespace I2 {

namespace {

// The rule the node table's GUID column names; false for whole GUIDs (or no such column).
KeskError StoredRuleOf(FSView& view, NodeGuidRule& rule, bool& derives) {
    derives = false;
    IndexStore* store = view.GetStore();
    if (store == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", view.GetPath().c_str());
    sqlite3_stmt* stmt = nullptr;
    KeskError err = store->Prepare("SELECT name FROM pragma_table_info(?1)", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string table = view.GetNodeTable()->GetTableName();
    sqlite3_bind_text(stmt, 1, table.c_str(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const unsigned char* name = sqlite3_column_text(stmt, 0);
        if (name != nullptr && NodeGuidRuleOf(reinterpret_cast<const char*>(name), rule)) derives = true;
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return store->SqlError(IDX_HERE, "read the node table's columns");
    return KeskError();
}

}  // namespace

KeskError ReComputeObjectGuids(FSView& view, char delimiter, bool caseSensitive) {
    NodeGuidRule rule;
    bool derives = false;
    KeskError err = StoredRuleOf(view, rule, derives);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (derives && rule.delimiter == delimiter && rule.foldCase == !caseSensitive) return KeskError();
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 150,
                                   "Recomputing the object GUIDs of [%s], stored under another rule, is not supported yet",
                                   view.GetPath().c_str());
}

}  // namespace I2
