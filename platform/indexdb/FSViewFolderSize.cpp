// FSView: the folder-size queries and the record of what the sizes were computed from.
#include <sqlite3.h>

#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"

namespace I2 {

namespace {

// Made on first use, so that index files made before it get it too.
KeskError EnsureBasisTable(IndexStore& store) {
    KeskError err = store.Execute(
        "CREATE TABLE IF NOT EXISTS folder_size_basis (view TEXT PRIMARY KEY, body BLOB NOT NULL) WITHOUT ROWID");
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError StepBasis(IndexStore& store, const char* sql, const std::string& view, const std::string* body,
                    std::string* read, bool* found, const char* what) {
    KeskError err = EnsureBasisTable(store);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_stmt* stmt = nullptr;
    err = store.Prepare(sql, stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_text(stmt, 1, view.data(), static_cast<int>(view.size()), SQLITE_TRANSIENT);
    if (body != nullptr) sqlite3_bind_blob(stmt, 2, body->data(), static_cast<int>(body->size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW && read != nullptr) {
        const void* data = sqlite3_column_blob(stmt, 0);
        read->assign(static_cast<const char*>(data != nullptr ? data : ""),
                     static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
        *found = true;
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return store.SqlError(IDX_HERE, what);
    return KeskError();
}

}  // namespace

KeskError FSView::GetFolderSizeBasis(std::string& body, bool& found) {
    found = false;
    body.clear();
    if (!IsOpen() || GetStore() == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View is not open");
    KeskError err = StepBasis(*GetStore(), "SELECT body FROM folder_size_basis WHERE view = ?1",
                              m_versions.GetTableName(), nullptr, &body, &found, "read the folder-size basis");
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError FSView::SetFolderSizeBasis(const std::string& body) {
    if (!IsOpen() || GetStore() == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View is not open");
    KeskError err = StepBasis(*GetStore(), "INSERT OR REPLACE INTO folder_size_basis(view, body) VALUES(?1, ?2)",
                              m_versions.GetTableName(), &body, nullptr, nullptr, "keep the folder-size basis");
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError FSView::ForgetFolderSizeBasis() {
    if (!IsOpen() || GetStore() == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View is not open");
    KeskError err = StepBasis(*GetStore(), "DELETE FROM folder_size_basis WHERE view = ?1", m_versions.GetTableName(),
                              nullptr, nullptr, nullptr, "forget the folder-size basis");
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError FSView::GetViewSize(uint64_t& size) {
    if (!IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", GetPath().c_str());
    const uint32_t root = DirectoryExists(std::string(1, GetDelimiter()));
    std::unique_ptr<VersionTableCursor> version = m_versions.NewCursor();
    if (root != 0) {
        m_versions.Search(*version, VersionTable::kByNodeOrderBy, {root, UINT64_MAX}, kCompareNextDown);
    }
    if (root == 0 || !version->IsOK() || version->GetNodeId() != root) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "Root node has no version in view [%s]", GetPath().c_str());
    }
    size = version->GetAppSize();
    return KeskError();
}

}  // namespace I2
