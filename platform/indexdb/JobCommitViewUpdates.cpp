#include "indexdb/JobCommitViewUpdates.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "indexdb/CommonView.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"

namespace I2 {

namespace {

constexpr uint32_t kVersionFlagFolder = 0x1;

// What the walk up from a folder asks of it: whether it is a folder row, its parent, and whether
// it has a version no image has ended.
struct FolderState {
    bool isFolder = false;
    uint32_t parent = 0;
    bool hasLiveVersion = false;
};

// Asks each folder of the walk for its own row in one statement step: a job of 1% touches every
// folder of the index, and a search of the directory table per folder through its cursors cost a
// third more. The statement is looked up once per walk, not by its text at each folder. Where
// liveVersions answers for the folder's versions, they are not read here; else a walk of the
// folder's versions, newest first (a live one is most often the newest), ends at the first live one.
class FolderStates {
public:
    FolderStates(IndexStore& store, VersionTable& versions, DirectoryTable& directories,
                 FolderLiveVersions* liveVersions)
        : m_store(store),
          m_versions(versions),
          m_liveVersions(liveVersions),
          m_directoryTable(directories.GetTableName()),
          m_sql("SELECT d.parent FROM " + m_directoryTable + " AS d WHERE d.node = ?1") {}

    // Reads every folder's row and whether it has a live version in one pass of the directory
    // table, for a walk that asks of most folders (a first full job): one step per folder instead
    // of a search of its row and one of its versions. REQUIRES: asked before any Read.
    KeskError ReadAll() {
        const TableDef& def = m_versions.GetDef();
        const std::string sql = "SELECT d.node, d.parent, EXISTS (SELECT 1 FROM " + m_versions.GetTableName() +
                                " AS v WHERE v." + def.columns[VersionTableCursor::kNode].name + " = d.node AND v." +
                                def.columns[VersionTableCursor::kDeathImage].name + " = 0) FROM " +
                                m_directoryTable + " AS d ORDER BY d.node";
        sqlite3_stmt* stmt = nullptr;
        KeskError err = m_store.Prepare(sql, stmt);
        if (err.IsError()) return err.Push(IDX_HERE);
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            FolderState state;
            state.isFolder = true;
            state.parent = static_cast<uint32_t>(sqlite3_column_int64(stmt, 1));
            state.hasLiveVersion = sqlite3_column_int64(stmt, 2) != 0;
            m_all.emplace_back(static_cast<uint32_t>(sqlite3_column_int64(stmt, 0)), state);
        }
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE) return m_store.SqlError(IDX_HERE, "read the folders");
        m_allRead = true;
        return KeskError();
    }

    KeskError Read(uint32_t nodeId, FolderState& state) {
        state = FolderState();
        if (m_allRead) {
            auto found = std::lower_bound(m_all.begin(), m_all.end(), nodeId,
                                          [](const auto& entry, uint32_t id) { return entry.first < id; });
            if (found != m_all.end() && found->first == nodeId) state = found->second;
            return KeskError();
        }
        if (m_stmt == nullptr) {
            KeskError err = m_store.Prepare(m_sql, m_stmt);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        sqlite3_stmt* stmt = m_stmt;
        sqlite3_bind_int64(stmt, 1, nodeId);
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            state.isFolder = true;
            state.parent = static_cast<uint32_t>(sqlite3_column_int64(stmt, 0));
        }
        sqlite3_reset(stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return m_store.SqlError(IDX_HERE, "read a folder");
        if (!state.isFolder) return KeskError();
        if (m_liveVersions != nullptr) {
            KeskError err = m_liveVersions->HasLiveVersion(nodeId, state.hasLiveVersion);
            if (err.IsError()) return err.Push(IDX_HERE);
            return KeskError();
        }
        return HasLiveVersion(nodeId, state.hasLiveVersion);
    }

private:
    KeskError HasLiveVersion(uint32_t nodeId, bool& live) {
        live = false;
        if (!m_version) {
            m_version = m_versions.NewCursor();
            m_version->ReadOnlyColumns({VersionTableCursor::kDeathImage});
        }
        VersionTableCursor& version = *m_version;
        m_versions.SearchWithinKey(version, VersionTable::kByNodeOrderBy, {nodeId}, true);
        for (; version.IsOK(); ++version) {
            if (version.GetDeathImage() != 0) continue;
            live = true;
            return KeskError();
        }
        if (version.GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_versions, "read a folder's versions");
        return KeskError();
    }

    IndexStore& m_store;
    VersionTable& m_versions;
    FolderLiveVersions* m_liveVersions;  // may be null: the folder's versions are then read here
    const std::string m_directoryTable;
    const std::string m_sql;
    bool m_allRead = false;
    std::vector<std::pair<uint32_t, FolderState>> m_all;  // by node, when m_allRead
    sqlite3_stmt* m_stmt = nullptr;  // the store's, kept while it is open; reset after each step
    std::unique_ptr<VersionTableCursor> m_version;  // made at the first folder whose versions are read
};

// The parents of the versions born in imageId: read from the job's versions, one by one.
KeskError ScanParentsOfNewVersions(VersionTable& versions, uint32_t imageId, std::set<uint32_t>& parents) {
    auto cursor = versions.NewCursor();
    cursor->ReadOnlyColumns({VersionTableCursor::kParent});  // a job's every version: decode only what is used
    versions.Search(*cursor, VersionTable::kByBirthImage, {imageId}, kCompareExact);
    uint32_t previous = 0;
    for (; cursor->IsOK(); (*cursor)++) {
        // A folder's items follow one another, so most versions repeat the parent just seen.
        if (cursor->GetParentId() == previous && !parents.empty()) continue;
        previous = cursor->GetParentId();
        parents.insert(previous);
    }
    if (cursor->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, versions, "read the job's versions");
    return KeskError();
}

// The folders (directory rows) that are the parent of a version born in imageId: in a file that
// keeps a folder's children as runs of ids, the folders whose runs reach the job's first version,
// each checked within those runs; in one made before, each folder asked of the parent index from the
// job's first version on. A few searches per folder instead of a read of every version of the job.
KeskError ProbeParentsOfNewVersions(IndexStore& store, VersionTable& versions, DirectoryTable& directories,
                                    uint32_t imageId, uint64_t firstVersion, std::set<uint32_t>& parents) {
    bool byRuns = false;
    KeskError err = versions.ServedByRuns(VersionTable::kByParent, byRuns);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string& table = versions.GetTableName();
    const char* parent = versions.GetDef().columns[VersionTableCursor::kParent].name;
    const std::string sql =
        byRuns ? "SELECT r.value FROM " + versions.RunsTableName() + " AS r WHERE r.col = '" + parent +
                     "' AND r.last >= ?1 AND EXISTS (SELECT 1 FROM " + directories.GetTableName() +
                     " AS d WHERE d.node = r.value) AND EXISTS (SELECT 1 FROM " + table +
                     " AS v WHERE v.id >= max(r.first, ?1) AND v.id <= r.last AND v.parent = r.value AND v.birth = ?2)"
               : "SELECT d.node FROM " + directories.GetTableName() + " AS d WHERE EXISTS (SELECT 1 FROM " + table +
                     " AS v WHERE v.parent = d.node AND v.id >= ?1 AND v.birth = ?2)";
    sqlite3_stmt* stmt = nullptr;
    err = store.Prepare(sql, stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(firstVersion));
    sqlite3_bind_int64(stmt, 2, imageId);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        parents.insert(static_cast<uint32_t>(sqlite3_column_int64(stmt, 0)));
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "find the folders of the job's versions");
    return KeskError();
}

// The parents of the versions born in imageId that may need a folder version: every parent that is
// a folder (the others have nothing above them to walk), perhaps with others. A job of many
// versions in few folders (a first full job) asks each folder; any other reads the job's versions.
// folders is the number of folders of the view where it was counted, else -1.
KeskError ParentsOfNewVersions(VersionTable& versions, DirectoryTable& directories, uint32_t imageId,
                               std::set<uint32_t>& parents, int64_t& folders) {
    folders = -1;
    IndexStore* store = versions.GetStore();
    auto first = versions.NewCursor();
    first->ReadOnlyColumns({VersionTableCursor::kId});
    versions.Search(*first, VersionTable::kByBirthImage, {imageId}, kCompareExact);
    if (!first->IsOK()) {
        if (first->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, versions, "read the job's versions");
        return KeskError();  // no version born in the job
    }
    const uint64_t firstVersion = first->GetVersionId();
    const uint64_t span = versions.GetHighestRowId() - firstVersion + 1;  // the job's versions at most
    if (store == nullptr) return ScanParentsOfNewVersions(versions, imageId, parents);
    KeskError err = store->QueryInt("SELECT count(*) FROM " + directories.GetTableName(), {}, folders);
    if (err.IsError()) return err.Push(IDX_HERE);
    // A probe costs a few searches, a version read one step.
    constexpr uint64_t kStepsPerProbe = 8;
    if (static_cast<uint64_t>(folders) * kStepsPerProbe >= span) {
        return ScanParentsOfNewVersions(versions, imageId, parents);
    }
    return ProbeParentsOfNewVersions(*store, versions, directories, imageId, firstVersion, parents);
}

KeskError AddFolderVersion(FSView& view, uint32_t nodeId, uint32_t parentNodeId, uint32_t imageId, uint32_t endTime,
                           uint32_t afileId) {
    FSVersionItem item;
    item.flags = kVersionFlagFolder;
    item.idxFlags = VersionFlags::kIdxImplicitFolder;
    item.mtime = static_cast<int32_t>(endTime);
    item.ctime = static_cast<int32_t>(endTime);
    item.backupTime = endTime;
    KeskError err = view.AddVersionWithNodeLock(imageId, afileId, nodeId, parentNodeId, std::string(), item, false,
                                                false, false);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace

KeskError UpdateParentPropertiesOnJobCommit(FSView& view, uint32_t imageId, uint32_t endTime,
                                            const std::vector<uint32_t>& archiveFileIds, char, bool, bool,
                                            FolderLiveVersions* liveVersions) {
    if (!view.IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", view.GetPath().c_str());
    VersionTable& versions = *view.GetVersionTable();
    DirectoryTable& directories = *view.GetDirectoryTable();
    const uint32_t afileId =
        archiveFileIds.empty() ? 0 : *std::min_element(archiveFileIds.begin(), archiveFileIds.end());

    std::set<uint32_t> pending;
    int64_t folderCount = -1;
    if (liveVersions == nullptr || !liveVersions->ParentsOfJobVersions(pending)) {
        KeskError err = ParentsOfNewVersions(versions, directories, imageId, pending, folderCount);
        if (err.IsError()) return err.Push(IDX_HERE);
    }

    IndexStore* store = versions.GetStore();
    if (store == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] has no store", view.GetPath().c_str());
    }
    FolderStates folders(*store, versions, directories, liveVersions);
    KeskError err;
    // The walk asks of the pending folders and their ancestors: where they are most of the view's
    // folders, one pass over all of them costs less than a search of each.
    if (liveVersions == nullptr && folderCount > 0 && static_cast<int64_t>(pending.size()) * 2 >= folderCount) {
        err = folders.ReadAll();
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    std::set<uint32_t> visited;
    // The folders without a live version, with their parents, in the order met: their versions are
    // added after the walk. A folder is visited once and asked only of its own versions, so none
    // added would change an answer, and a read of the versions between two of them would write
    // each on its own instead of with the others.
    std::vector<std::pair<uint32_t, uint32_t>> missing;
    while (!pending.empty()) {
        const uint32_t nodeId = *pending.begin();
        pending.erase(pending.begin());
        if (nodeId == 0 || !visited.insert(nodeId).second) continue;
        FolderState folder;
        err = folders.Read(nodeId, folder);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (!folder.isFolder) continue;  // a parent that is not a folder row: nothing above it to walk
        if (!folder.hasLiveVersion) missing.emplace_back(nodeId, folder.parent);
        if (folder.parent != nodeId) pending.insert(folder.parent);
    }
    for (const auto& [nodeId, parent] : missing) {
        err = AddFolderVersion(view, nodeId, parent, imageId, endTime, afileId);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

KeskError UpdateExtentVolAppSize(FSView& view, uint64_t size, const std::vector<uint32_t>& archiveFileIds) {
    if (!view.IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", view.GetPath().c_str());
    VersionTable& versions = *view.GetVersionTable();
    const std::set<uint32_t> afiles(archiveFileIds.begin(), archiveFileIds.end());
    auto cursor = versions.NewCursor();
    for (uint32_t afileId : afiles) {
        versions.Search(*cursor, VersionTable::kByAfile, {afileId}, kCompareExact);
        for (; cursor->IsOK(); (*cursor)++) {
            if (cursor->GetDeathImage() != 0 || (cursor->GetFlags() & VersionFlags::kContainer) == 0) continue;
            if (cursor->GetAppSize() == size) continue;
            cursor->SetAppSize(size);
            if (cursor->UpdateRecord() != 0) return TableFailure(IDX_HERE, versions, "set a volume's size");
        }
        if (cursor->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, versions, "read versions");
    }
    return KeskError();
}

KeskError ComputeExtentFolderSize(ExtentView& view, uint32_t imageId, uint64_t& size) {
    size = 0;
    if (!view.IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", view.GetPath().c_str());
    ExtentTable& extents = *view.GetExtentTable();
    CommonView* common = view.GetCommonView();
    ArchiveFileTable* afiles = common != nullptr && common->IsOpen() ? common->GetArchiveFileTable() : nullptr;

    // Descending by (extent id, order): the first row of each extent id is its newest.
    auto cursor = extents.NewCursor();
    extents.ScanOrder(*cursor, ExtentTable::kByExtentIdOrder, 1);
    bool haveExtent = false;
    uint32_t currentExtent = 0;
    for (; cursor->IsOK(); (*cursor)++) {
        if (haveExtent && cursor->GetExtentId() == currentExtent) continue;
        if (afiles != nullptr && imageId != 0xFFFFFFFFu) {
            ArchiveFileTableCursor* afile = afiles->SearchByAfileId(cursor->GetAfileId(), kCompareExact);
            // Rows of an archive file of a later image belong to a later job: its older row counts.
            if (afile->IsOK() && afile->GetImageId() > imageId) continue;
        }
        haveExtent = true;
        currentExtent = cursor->GetExtentId();
        size += cursor->GetSize();
    }
    if (cursor->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, extents, "read extents");
    return KeskError();
}

KeskError MarkImageAsCataloged(CommonView& common, uint32_t imageId) {
    if (!common.IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The common view is not open");
    ImageTable& images = *common.GetImageTable();
    ImageTableCursor* image = images.SearchByImageId(imageId, kCompareExact);
    if (!image->IsOK()) {
        if (image->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, images, "read an image");
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No image [%u] to mark as cataloged", imageId);
    }
    if ((image->GetFlags() & kImageFlagCommittedForCatalog) != 0) return KeskError();
    image->SetFlags(image->GetFlags() | kImageFlagCommittedForCatalog);
    if (image->UpdateRecord() != 0) return TableFailure(IDX_HERE, images, "mark an image as cataloged");
    return KeskError();
}

KeskError FlushAccelerators(DbView& view) {
    if (!view.IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", view.GetPath().c_str());
    return KeskError();
}

}  // namespace I2
