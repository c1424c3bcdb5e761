// FSView: the file-system extents of large files. A large file is played as a container version
// of its node; each piece of its data then arrives as an extent naming that container, and
// becomes one row of the view's extent table under the container's version id.
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"

#include "base/IdxUtils.h"
#include "messages/IndexingMessages.h"

namespace I2 {

namespace {

using Indexing::FSExtentItem;

// The prefix is five characters long and is stripped below with a literal 5, so a change to the
// text must change that count too.
constexpr const char* kTroxPrefix = "trox_";

}  // namespace

// Resolves an extent to the node and version ids that AddFSExtent takes. A version GUID, when
// present, decides alone and the path is not consulted; otherwise the path is looked up among
// versions born in imageId. Both ids are zeroed first, but the folder check at the end fails with
// them already filled in, so callers must go by the returned error and not by nonzero ids.
KeskError FSView::GetFSExtentContainerFileVersion(Indexing::IdxItem::CRef item, uint32_t imageId, uint32_t& nodeId,
                                                  uint64_t& versionId) {
    nodeId = 0;
    versionId = 0;
    if (!IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", GetPath().c_str());
    const FSExtentItem::CRef extent = item.get(Indexing::IdxItem::kFsExtentItem);
    const unsigned long long extentId = static_cast<unsigned long long>(extent.get(FSExtentItem::kExtentId));
    std::string guid = extent.get(FSExtentItem::kVersionGuid);
    const std::string& path = extent.get(FSExtentItem::kPath);

    if (!guid.empty()) {
        // Searching backwards from position 0 can match only at the very start, so "trox_ab"
        // becomes "ab" while "ab_trox_" stays whole. The later messages print the stripped form.
        if (guid.rfind(kTroxPrefix, 0) == 0) guid.erase(0, 5);
        unsigned char bytes[16];
        // The version lookup is keyed by the 16 raw bytes, not by the text, so the GUID has to be
        // converted before the search.
        if (!Utils::md5_str_to_bytes(guid.c_str(), bytes)) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Invalid container version GUID [%s] of extent [%llu]",
                                           guid.c_str(), extentId);
        }
        VersionTableCursor* version =
            m_versions.SearchByVersionGuid(reinterpret_cast<const char*>(bytes), sizeof(bytes), kCompareExact);
        if (!version->IsOK()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No container version [%s] for extent [%llu]", guid.c_str(),
                                           extentId);
        }
        nodeId = version->GetNodeId();
        versionId = version->GetVersionId();
    } else {
        if (path.empty()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Extent [%llu] names no container file", extentId);
        }
        const uint32_t node = PathExists(path);
        // UINT64_MAX with a next-down search enters at the node's highest order-by value. The loop
        // leaves as soon as a row belongs to another node, and the first row born in imageId wins:
        // with birth images 9, 7, 7 and imageId 7, the second row is taken.
        VersionTableCursor* version = m_versions.SearchByNodeOrderBy(node, UINT64_MAX, kCompareNextDown);
        for (; node != 0 && version->IsOK() && version->GetNodeId() == node; (*version)++) {
            if (version->GetBirthImage() != imageId) continue;
            nodeId = node;
            versionId = version->GetVersionId();
            break;
        }
        // Zero stands for not found here, which covers both an unknown path (node 0, loop never
        // entered) and a node without a version from this image.
        if (versionId == 0) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No container version of [%s] in image [%u] for extent [%llu]",
                                           path.c_str(), imageId, extentId);
        }
    }
    // Only a file holds data: an extent pointed at a folder would be restored as its content.
    if (IsFolder(nodeId)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Container of extent [%llu] is a folder (node [%u])", extentId,
                                       nodeId);
    }
    return KeskError();
}

KeskError FSView::AddFSExtent(Indexing::FSExtentItem::CRef extent, uint32_t nodeId, uint64_t versionId) {
    if (!IsOpen() || m_common == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", GetPath().c_str());
    }
    VersionTableCursor* version = m_versions.SearchByVersionId(versionId, kCompareExact);
    // The ids must belong together: an existing version of a different node is refused just like a
    // missing one.
    if (!version->IsOK() || version->GetNodeId() != nodeId) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "Container version [%llu] of node [%u] not found",
                                       static_cast<unsigned long long>(versionId), nodeId);
    }
    const uint32_t imageId = version->GetBirthImage();
    // The extent's archive file belongs to the installation that wrote the container.
    uint32_t orbinNumber = 0;
    ArchiveFileTableCursor* containerAfile =
        m_common->GetArchiveFileTable()->SearchByAfileId(version->GetAfileId(), kCompareExact);
    // A missing archive file row is not an error; the number then stays 0 and the extent is still
    // added.
    if (containerAfile->IsOK()) orbinNumber = containerAfile->GetOrbinNumber();

    const uint64_t afileNumber = static_cast<uint64_t>(extent.get(FSExtentItem::kAfileNumber));
    uint32_t afileId = 0;
    // Done before the record is started, so a failure here leaves no extent row behind.
    KeskError err = m_common->GetOrCreateAfileId(afileNumber, orbinNumber, imageId, afileId);
    if (err.IsError()) return err.Push(IDX_HERE);

    FSExtentTableCursor* record = m_fsExtents.NewRecord();
    record->SetVersionId(versionId);
    record->SetExtentId(static_cast<uint64_t>(extent.get(FSExtentItem::kExtentId)));
    record->SetAfileId(afileId);
    record->SetOffset(static_cast<uint64_t>(extent.get(FSExtentItem::kOffset)));
    record->SetFlags(static_cast<uint32_t>(extent.get(FSExtentItem::kFlags)));
    record->SetBackupTime(static_cast<uint64_t>(extent.get(FSExtentItem::kBackupTime)));
    // Any outcome other than a newly added row is reported as a failure.
    if (m_fsExtents.AddRecord() != kAddRecordAdded) return TableFailure(IDX_HERE, m_fsExtents, "add an extent");
    return KeskError();
}

}  // namespace I2
