// FSView: the folder-size queries.
#include "indexdb/FSView.h"

namespace I2 {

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
