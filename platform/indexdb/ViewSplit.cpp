// The views' split: a subclient's work copy of a backup-set index keeps the rows of that
// subclient's archive files.
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "indexdb/CommonView.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/VersionRowsRemoval.h"

namespace I2 {

namespace {

// The images of the archive files in afiles: the index's own rows of these images (folders it
// made above what a job sent, with no archive file) belong to the same subclient.
KeskError ImagesOfAfiles(CommonView& common, const Utils::BitMappedValue& afiles, std::set<uint32_t>& images) {
    ArchiveFileTable& table = *common.GetArchiveFileTable();
    auto afile = table.NewCursor();
    table.ScanOrder(*afile, ArchiveFileTable::kById, 0);
    for (; afile->IsOK(); (*afile)++) {
        if (afiles.isIdSet(afile->GetAfileId())) images.insert(afile->GetImageId());
    }
    if (afile->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, table, "read archive files");
    return KeskError();
}

// Whether the subclient of afiles, whose images are images, keeps a row of the archive file
// afileId; a row of no archive file (one the index made itself) goes with its image.
bool KeptBySplit(const Utils::BitMappedValue& afiles, const std::set<uint32_t>& images, uint32_t afileId,
                 uint32_t image) {
    return afileId != 0 ? afiles.isIdSet(afileId) : images.count(image) != 0;
}

}  // namespace

KeskError DbView::CopyForSplit(const std::string& destDir, std::string& copyDbDir) const {
    if (!m_store) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", m_path.c_str());
    std::string key;
    ResolveLocation(destDir, copyDbDir, key);
    const std::string copyFile = copyDbDir + "/" + IndexStore::kFileName;
    std::error_code ec;
    if (std::filesystem::exists(copyFile, ec)) return KeskError();
    KeskError err = IndexStore::BackupInto(m_store->GetDbDir(), copyFile);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError DbView::split(const std::string& destDir, const Utils::BitMappedValue&, bool& empty) {
    empty = false;
    std::string copyDbDir;
    KeskError err = CopyForSplit(destDir, copyDbDir);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError FSView::split(const std::string& destDir, const Utils::BitMappedValue& afiles, bool& empty) {
    empty = false;
    std::string copyDbDir;
    KeskError err = CopyForSplit(destDir, copyDbDir);
    if (err.IsError()) return err.Push(IDX_HERE);
    CommonView common;
    FSView copy;
    err = OpenCopyOfView(*this, destDir, copyDbDir, common, copy);
    if (err.IsError()) return err.Push(IDX_HERE);
    std::set<uint32_t> images;
    err = ImagesOfAfiles(common, afiles, images);
    if (err.IsError()) return err.Push(IDX_HERE);

    IndexTransaction unit(common.GetStoreShared());
    err = unit.Begin();
    if (err.IsError()) return err.Push(IDX_HERE);
    VersionTable& versions = *copy.GetVersionTable();
    // The other subclients' versions, by node; the nodes and parents of the subclient's own.
    std::map<uint32_t, std::vector<std::pair<uint64_t, bool>>> othersByNode;  // (version, is a folder)
    std::set<uint32_t> keptNodes, parents;
    auto version = versions.NewCursor();
    versions.ScanOrder(*version, VersionTable::kById, 0);
    for (; version->IsOK(); (*version)++) {
        const uint32_t afileId = version->GetAfileId();
        if (KeptBySplit(afiles, images, afileId, version->GetBirthImage())) {
            keptNodes.insert(version->GetNodeId());
            parents.insert(version->GetParentId());
        } else {
            othersByNode[version->GetNodeId()].emplace_back(version->GetVersionId(),
                                                            (version->GetFlags() & VersionFlags::kFolder) != 0);
        }
    }
    if (version->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, versions, "read versions");
    // A folder above the subclient's items that another subclient's job backed up first keeps its
    // folder versions: without one, a browse from the top would never reach the items below it.
    NodeTable& nodes = *copy.GetNodeTable();
    std::set<uint32_t> seen;
    for (uint32_t node : parents) {
        while (node != 0 && keptNodes.count(node) == 0 && seen.insert(node).second) {
            auto found = othersByNode.find(node);
            if (found != othersByNode.end()) {
                auto& list = found->second;
                list.erase(std::remove_if(list.begin(), list.end(), [](const auto& v) { return v.second; }), list.end());
            }
            NodeTableCursor* row = nodes.SearchByNodeId(node, kCompareExact);
            if (!row->IsOK()) break;
            const uint32_t parent = row->GetParentId();
            node = parent == node ? 0 : parent;
        }
    }
    std::vector<uint64_t> others;
    for (const auto& [node, list] : othersByNode) {
        for (const auto& [id, folder] : list) others.push_back(id);
    }
    const bool anyKept = !keptNodes.empty();
    err = DeleteVersionRows(copy, others);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!others.empty()) {
        err = common.ForgetCurrentItemCount(versions);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    err = unit.Commit();
    if (err.IsError()) return err.Push(IDX_HERE);
    empty = !anyKept;
    return KeskError();
}

KeskError ExtentView::split(const std::string& destDir, const Utils::BitMappedValue& afiles, bool& empty) {
    empty = false;
    std::string copyDbDir;
    KeskError err = CopyForSplit(destDir, copyDbDir);
    if (err.IsError()) return err.Push(IDX_HERE);
    CommonView common;
    ExtentView copy;
    err = OpenCopyOfView(*this, destDir, copyDbDir, common, copy);
    if (err.IsError()) return err.Push(IDX_HERE);
    IndexStore& store = *copy.GetStore();
    ExtentTable& extents = *copy.GetExtentTable();
    // The archive files the extents lie in are few beside the extents: each is judged once. Every
    // extent lies in an archive file, so no image decides for one.
    std::set<uint32_t> others;
    sqlite3_stmt* stmt = nullptr;
    const std::string afileColumn = extents.GetDef().columns[ExtentTableCursor::kAfile].name;
    err = store.Prepare("SELECT DISTINCT " + afileColumn + " FROM " + extents.GetTableName(), stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto afileId = static_cast<uint32_t>(sqlite3_column_int64(stmt, 0));
        if (!KeptBySplit(afiles, {}, afileId, 0)) others.insert(afileId);
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "read the archive files of extents");

    IndexTransaction unit(copy.GetStoreShared());
    err = unit.Begin();
    if (err.IsError()) return err.Push(IDX_HERE);
    err = DeleteExtentRows(copy, others);
    if (err.IsError()) return err.Push(IDX_HERE);
    int64_t any = 0;
    err = store.QueryInt("SELECT EXISTS (SELECT 1 FROM " + extents.GetTableName() + ")", {}, any);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = unit.Commit();
    if (err.IsError()) return err.Push(IDX_HERE);
    empty = any == 0;
    return KeskError();
}

KeskError CommonView::GetAfilesForSubclient(std::map<std::string, Utils::BitMappedValue>& afiles) {
    afiles.clear();
    std::map<uint32_t, std::string> guidOfImage;
    auto image = m_images.NewCursor();
    m_images.ScanOrder(*image, ImageTable::kById, 0);
    for (; image->IsOK(); (*image)++) {
        const std::string guid = image->GetAppGuid();
        if (!guid.empty()) guidOfImage[image->GetImageId()] = guid;
    }
    if (image->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_images, "read images");
    const uint64_t size = static_cast<uint64_t>(GetMaxAFile()) + 1;
    auto afile = m_afiles.NewCursor();
    m_afiles.ScanOrder(*afile, ArchiveFileTable::kById, 0);
    for (; afile->IsOK(); (*afile)++) {
        auto guid = guidOfImage.find(afile->GetImageId());
        if (guid == guidOfImage.end()) continue;
        auto [entry, made] = afiles.try_emplace(guid->second);
        if (made) entry->second.reset(size);
        entry->second.setId(afile->GetAfileId());
    }
    if (afile->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_afiles, "read archive files");
    return KeskError();
}

}  // namespace I2
