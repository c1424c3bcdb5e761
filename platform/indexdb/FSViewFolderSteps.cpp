// The file-system view's folder cursor stepping from one folder to the next in the path's order
// (EnsureDirectory), apart from the view's other writes.
#include <algorithm>
#include <string>

#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"

namespace I2 {

namespace {

// The order of two paths in the directory's path index: bytes, or ASCII letters folded where the
// view ignores case (SQLite's NOCASE).
int ComparePathsAsIndexed(const std::string& a, const std::string& b, bool caseSensitive) {
    if (caseSensitive) return a.compare(b);
    const auto folded = [](char c) {
        const unsigned char byte = static_cast<unsigned char>(c);
        return byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte;
    };
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        const int difference = folded(a[i]) - folded(b[i]);
        if (difference != 0) return difference;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace

bool FSView::StepToFolder(const std::string& path) {
    // Outside a transaction nothing keeps stepping: a step would be a search of its own.
    const IndexStore* store = GetStore();
    if (store == nullptr || !store->HoldsSnapshot() || !m_folderByPath.IsOK()) return false;
    if (store->LiveEpoch() != m_folderCursorEpoch || store->ChangeCount() != m_folderCursorChanges) return false;
    const bool caseSensitive = GetIsCaseSensitive();
    if (ComparePathsAsIndexed(m_folderByPath.GetPath(), path, caseSensitive) >= 0) return false;
    for (int step = 0; step < kFolderSteps; ++step) {
        ++m_folderByPath;
        if (!m_folderByPath.IsOK()) return false;
        const std::string& at = m_folderByPath.GetPath();
        if (at == path) return true;
        // Past path in the index's order: path is not among the rows ahead (or is, folded, which
        // the search judges).
        if (ComparePathsAsIndexed(at, path, caseSensitive) > 0) return false;
    }
    return false;
}

}  // namespace I2
