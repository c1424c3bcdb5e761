// FSView: the browse-view links of a link view, read from its link entries.
#include <memory>

#include "base/IdxUtils.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "messages/IdxMetadataMessages.h"

namespace I2 {

KeskError FSView::FetchViewLinkRecords(const std::set<std::string>& paths, char delimiter,
                                       std::map<std::string, IdxMetadata::LinkMetadata>& links) {
    if (paths.empty()) return KeskError();
    const bool caseSensitive = GetIsCaseSensitive();
    auto related = [&](const std::string& linkPath) {
        for (const std::string& path : paths) {
            bool below = false;
            if (Utils::IsRelevantMountPath(path, linkPath, delimiter, caseSensitive, below)) return true;
        }
        return false;
    };

    // A cursor of its own: the path and metadata reads below search with the tables' own cursors.
    std::unique_ptr<VersionTableCursor> version = m_versions.NewCursor();
    m_versions.ScanOrder(*version, VersionTable::kByNodeOrderBy, 1);
    uint32_t lastNode = 0;
    for (; version->IsOK(); ++*version) {
        // Nodes come one after the other, each newest version first: only that one says what the
        // entry is now.
        const uint32_t node = version->GetNodeId();
        if (node == lastNode) continue;
        lastNode = node;
        if ((version->GetFlags() & VersionFlags::kViewLink) == 0 || version->GetDeathImage() != 0) continue;
        std::string linkPath;
        if (!GetFullPathForFile(node, linkPath) || !related(linkPath)) continue;
        std::string value;
        if (GetMetaDataVal(version->GetVersionId(), value).IsError()) continue;
        IdxMetadata::IdxMetaData metadata;
        if (metadata.UnserializeBinary(value.data(), value.size()) != 0 ||
            !metadata.has(IdxMetadata::IdxMetaData::kLink)) {
            continue;
        }
        links[Utils::FixPath(linkPath, delimiter)] = IdxMetadata::LinkMetadata(metadata.get(IdxMetadata::IdxMetaData::kLink));
    }
    if (version->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_versions, "read the link entries");
    return KeskError();
}

}  // namespace I2
