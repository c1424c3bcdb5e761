// FSView: the folder-size queries and the record of what the sizes were computed from.
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"

namespace I2 {

namespace {

// The table name is appended to this text, so each version table has its own record: a table "t5"
// gives "folder sizes t5". Reading, storing and forgetting must build the same key, or a stored
// basis would no longer be found.
constexpr const char* kBasisKey = "folder sizes ";

}  // namespace

// An absent record is told through found, not through an error; found is cleared before the open
// check so that it is false on that failure too.
KeskError FSView::GetFolderSizeBasis(std::string& body, bool& found) {
    found = false;
    if (!IsOpen() || GetStore() == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View is not open");
    KeskError err = GetStore()->GetKeptState(kBasisKey + m_versions.GetTableName(), body, found);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError FSView::SetFolderSizeBasis(const std::string& body) {
    if (!IsOpen() || GetStore() == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View is not open");
    KeskError err = GetStore()->SetKeptState(kBasisKey + m_versions.GetTableName(), body);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError FSView::ForgetFolderSizeBasis() {
    if (!IsOpen() || GetStore() == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View is not open");
    KeskError err = GetStore()->ForgetKeptState(kBasisKey + m_versions.GetTableName());
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Takes the size kept on the root folder's version instead of adding up files. On failure, size is
// left untouched.
KeskError FSView::GetViewSize(uint64_t& size) {
    if (!IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", GetPath().c_str());
    const uint32_t root = DirectoryExists(std::string(1, GetDelimiter()));
    std::unique_ptr<VersionTableCursor> version = m_versions.NewCursor();
    if (root != 0) {
        // Lands on the root's version with the highest order-by value: of 3 and 8, the one with 8.
        m_versions.Search(*version, VersionTable::kByNodeOrderBy, {root, UINT64_MAX}, kCompareNextDown);
    }
    // A next-down search can slip to a lower node when the root has no version, hence the node
    // comparison.
    if (root == 0 || !version->IsOK() || version->GetNodeId() != root) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "Root node has no version in view [%s]", GetPath().c_str());
    }
    size = version->GetAppSize();
    return KeskError();
}

}  // namespace I2
