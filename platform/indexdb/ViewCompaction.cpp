// The views' compaction: the rows of pruned archive files leave the compacted copy of an index.
// The rows go set-wise, a statement per table over temporary tables of the ids that go, on the
// copy's connection: a statement per row costs a compaction of a million items several times
// what the copy itself does.
#include <sqlite3.h>

#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "base/Clock.h"
#include "indexdb/CommonView.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSView.h"
#include "indexdb/FSViewRules.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexStoreInternal.h"
#include "indexdb/VersionRowsRemoval.h"

namespace I2 {

namespace {

// The temporary tables of one view's compaction, on the copy's connection: the pruned archive
// files, the versions that go with their nodes, the nodes to look at next, those found bare in
// the last round, and every node removed.
constexpr const char* kPrunedAfiles = "temp.compaction_pruned_afiles";
constexpr const char* kPrunedVersions = "temp.compaction_pruned_versions";
constexpr const char* kCandidateNodes = "temp.compaction_candidate_nodes";
constexpr const char* kBareNodes = "temp.compaction_bare_nodes";

std::string Name(const CTreeTableBase& table, int column) { return table.GetDef().columns[column].name; }

// Runs sql on the copy and counts the rows it changed as writes of table (what readers learnt of
// its rows is void).
KeskError ChangeRows(IndexStore& store, CTreeTableBase& table, const std::string& sql) {
    KeskError err = store.Execute(sql);
    if (err.IsError()) return err.Push(IDX_HERE);
    store.RowWritesOf(table.GetTableName()) += static_cast<uint64_t>(sqlite3_changes(store.Handle()));
    return KeskError();
}

// Makes the temporary tables (empty) for one view's compaction, and drops them at the end of its
// scope, whatever the outcome: the connection goes back to the idle ones with nothing of them.
class CompactionSets {
public:
    explicit CompactionSets(IndexStore& store) : m_store(store) {}
    ~CompactionSets() { (void)m_store.Execute(DropSql()); }  // a table left over is dropped by the next Make
    CompactionSets(const CompactionSets&) = delete;
    CompactionSets& operator=(const CompactionSets&) = delete;

    KeskError Make(const std::set<uint32_t>& prunedAfiles) {
        // The sets are a statement's working memory: on a temporary file they would cost writes.
        std::string sql = "PRAGMA temp_store=MEMORY;" + DropSql();
        sql += std::string("CREATE TABLE ") + kPrunedAfiles + " (id INTEGER PRIMARY KEY);";
        sql += std::string("CREATE TABLE ") + kPrunedVersions + " (id INTEGER PRIMARY KEY, node INTEGER NOT NULL);";
        sql += std::string("CREATE TABLE ") + kCandidateNodes + " (id INTEGER PRIMARY KEY);";
        sql += std::string("CREATE TABLE ") + kBareNodes + " (id INTEGER PRIMARY KEY);";
        KeskError err = m_store.Execute(sql);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (prunedAfiles.empty()) return KeskError();
        sql = std::string("INSERT INTO ") + kPrunedAfiles + " (id) VALUES ";
        bool first = true;
        for (const uint32_t id : prunedAfiles) {
            sql += (first ? "(" : ", (") + std::to_string(id) + ")";
            first = false;
        }
        err = m_store.Execute(sql);
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }

private:
    static std::string DropSql() {
        std::string sql;
        for (const char* table : {kPrunedAfiles, kPrunedVersions, kCandidateNodes, kBareNodes}) {
            sql += std::string("DROP TABLE IF EXISTS ") + table + ";";
        }
        return sql;
    }
    IndexStore& m_store;
};

// One view's compaction on the copy: its sets, and the unit its deletions commit in. The sets
// outlive the unit, so that their tables are dropped after a rollback.
class CompactionUnit {
public:
    explicit CompactionUnit(const std::shared_ptr<IndexStore>& store) : m_store(*store), m_sets(*store), m_unit(store) {}
    ~CompactionUnit() {
        // Back to a writer's reads for whoever takes the connection next.
        if (m_mapped) (void)m_store.Execute(store_internal::kUnmappedReads);
    }
    CompactionUnit(const CompactionUnit&) = delete;
    CompactionUnit& operator=(const CompactionUnit&) = delete;
    KeskError Begin(const std::set<uint32_t>& prunedAfiles) {
        KeskError err = m_sets.Make(prunedAfiles);
        if (err.IsError()) return err.Push(IDX_HERE);
        // The pruned versions are found by a walk of the whole version table, each page read once:
        // through the file's map it took half the time of copies into the page cache. The copy is
        // this compaction's alone, so no other process's memory counts its pages again.
        err = m_store.Execute(store_internal::kUsualReads);
        if (err.IsError()) return err.Push(IDX_HERE);
        m_mapped = true;
        // The copy's log is read once by its sealing and thrown away with it: copying it into the
        // work file at the commit, as an index's long log is, cost a tenth of a compaction (a file
        // written and synced that no one reads again).
        (void)sqlite3_wal_hook(m_store.Handle(), nullptr, nullptr);  // returns the hook it replaced
        // The copy is not the index until it is sealed (synced whole) and put in its place.
        err = m_unit.Begin(CommitDurability::kReplayable);
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }
    // Commits what the view left; empty tells whether mainTable (the view's rows that make it a
    // component: versions, extents) has none left.
    KeskError Commit(IndexStore& store, const std::string& mainTable, bool& empty) {
        int64_t any = 0;
        KeskError err = store.QueryInt("SELECT EXISTS (SELECT 1 FROM " + mainTable + ")", {}, any);
        if (err.IsError()) return err.Push(IDX_HERE);
        empty = any == 0;
        err = m_unit.Commit();
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }
    KeskError Commit() { return m_unit.Commit(); }

private:
    IndexStore& m_store;
    CompactionSets m_sets;
    IndexTransaction m_unit;
    bool m_mapped = false;
};

// Puts into kPrunedVersions the versions (with their nodes) of the view that match where, a
// condition on the version table.
KeskError SelectVersionsToDelete(IndexStore& store, FSView& view, const std::string& where) {
    VersionTable& versions = *view.GetVersionTable();
    KeskError err = store.Execute(std::string("INSERT INTO ") + kPrunedVersions + " (id, node) SELECT " +
                                  Name(versions, VersionTableCursor::kId) + ", " + Name(versions, VersionTableCursor::kNode) +
                                  " FROM " + versions.GetTableName() + " WHERE " + where);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// The versions listed in kPrunedVersions, with their locations, stubs, metadata, extents and the
// folder sizes kept aside for them.
KeskError DeleteSelectedVersions(IndexStore& store, FSView& view) {
    VersionTable& versions = *view.GetVersionTable();
    const std::string versionTable = versions.GetTableName();
    KeskError err;
    const std::string pruned = std::string(" IN (SELECT id FROM ") + kPrunedVersions + ")";
    LocationTable& locations = *view.GetLocationTable();
    StubTable& stubs = *view.GetStubTable();
    MetaDataTable& metadata = *view.GetMetaDataTable();
    FSExtentTable& extents = *view.GetFSExtentTable();
    const std::pair<CTreeTableBase*, std::string> ofVersion[] = {
        {&locations, Name(locations, LocationTableCursor::kVersion)},
        {&stubs, Name(stubs, StubTableCursor::kVersion)},
        {&metadata, Name(metadata, MetaDataTableCursor::kVersion)},
        {&extents, Name(extents, FSExtentTableCursor::kVersion)},
        {&versions, Name(versions, VersionTableCursor::kId)},
    };
    for (const auto& [table, column] : ofVersion) {
        err = ChangeRows(store, *table, "DELETE FROM " + table->GetTableName() + " WHERE " + column + pruned);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    const char* sideSuffix = versions.GetDef().sideKept.sideSuffix;
    if (sideSuffix == nullptr) return KeskError();
    const std::string sideTable = versionTable + "_" + sideSuffix;
    bool hasSide = false;
    err = store.HasTable(sideTable, hasSide);  // a table made before has no side tables
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!hasSide) return KeskError();
    err = store.Execute("DELETE FROM " + sideTable + " WHERE id" + pruned);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Deletes the nodes of the pruned versions left with neither a version nor a child, with their
// folder rows, then their parents that this leaves so, a level a round. A node and its child bare
// in the same round: the child goes, and its parent is looked at again in the next.
KeskError DeleteBareNodes(IndexStore& store, FSView& view) {
    VersionTable& versions = *view.GetVersionTable();
    NodeTable& nodes = *view.GetNodeTable();
    DirectoryTable& directories = *view.GetDirectoryTable();
    const std::string nodeTable = nodes.GetTableName();
    const std::string nodeId = Name(nodes, NodeTableCursor::kId);
    const std::string parent = Name(nodes, NodeTableCursor::kParent);
    // The nodes found bare among candidates, the rows of a table whose column nodeOf names a node:
    // the first round's are the pruned versions' own nodes, read where they lie, later rounds' the
    // parents of nodes removed.
    const auto findBareAmong = [&](const char* candidates, const char* nodeOf) {
        const std::string candidate = std::string("c.") + nodeOf;
        return std::string("DELETE FROM ") + kBareNodes + "; INSERT OR IGNORE INTO " + kBareNodes + " (id) SELECT " +
               candidate + " FROM " + candidates + " c WHERE NOT EXISTS (SELECT 1 FROM " + versions.GetTableName() +
               " v WHERE v." + Name(versions, VersionTableCursor::kNode) + " = " + candidate +
               ") AND NOT EXISTS (SELECT 1 FROM " + nodeTable + " n WHERE n." + parent + " = " + candidate + " AND n." +
               nodeId + " <> " + candidate + "); DELETE FROM " + kCandidateNodes + ";";
    };
    const std::string findBare = findBareAmong(kCandidateNodes, "id");
    KeskError err;
    // The bare nodes drive the join: the planner would otherwise walk every node of the view.
    const std::string nextCandidates = std::string("INSERT OR IGNORE INTO ") + kCandidateNodes + " (id) SELECT n." +
                                       parent + " FROM " + kBareNodes + " b CROSS JOIN " + nodeTable + " n ON n." +
                                       nodeId + " = b.id WHERE n." + parent + " <> 0 AND n." + parent + " <> n." + nodeId;
    const std::string bare = std::string(" IN (SELECT id FROM ") + kBareNodes + ")";
    for (bool first = true;; first = false) {
        err = store.Execute(first ? findBareAmong(kPrunedVersions, "node") : findBare);
        if (err.IsError()) return err.Push(IDX_HERE);
        int64_t found = 0;
        err = store.QueryInt(std::string("SELECT count(*) FROM ") + kBareNodes, {}, found);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (found == 0) return KeskError();
        err = store.Execute(nextCandidates);
        if (err.IsError()) return err.Push(IDX_HERE);
        err = ChangeRows(store, nodes, "DELETE FROM " + nodeTable + " WHERE " + nodeId + bare);
        if (err.IsError()) return err.Push(IDX_HERE);
        err = ChangeRows(store, directories, "DELETE FROM " + directories.GetTableName() + " WHERE " +
                                                 Name(directories, DirectoryTableCursor::kNode) + bare);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
}

// Deletes the view's extents of the archive files in kPrunedAfiles, with their metadata rows.
KeskError DeleteExtentsOfPrunedAfiles(IndexStore& store, ExtentView& view) {
    ExtentTable& extents = *view.GetExtentTable();
    MetaDataTable& metadata = *view.GetMetaDataTable();
    // An extent's metadata row is keyed by the extent's row id.
    KeskError err = store.Execute(std::string("INSERT INTO ") + kPrunedVersions + " (id, node) SELECT " +
                                  Name(extents, ExtentTableCursor::kId) + ", 0 FROM " + extents.GetTableName() +
                                  " WHERE " + Name(extents, ExtentTableCursor::kAfile) + " IN (SELECT id FROM " +
                                  kPrunedAfiles + ")");
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string pruned = std::string(" IN (SELECT id FROM ") + kPrunedVersions + ")";
    err = ChangeRows(store, metadata, "DELETE FROM " + metadata.GetTableName() + " WHERE " +
                                          Name(metadata, MetaDataTableCursor::kVersion) + pruned);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = ChangeRows(store, extents, "DELETE FROM " + extents.GetTableName() + " WHERE " +
                                         Name(extents, ExtentTableCursor::kId) + pruned);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace

namespace {

// Opens the copy of source's file in destDir as a view of source's kind, over the copy's own
// common view.
template <class View>
KeskError OpenCopyOf(const View& source, const std::string& destDir, const std::string& copyDbDir, CommonView& common,
                     View& copy) {
    KeskError err = common.open(copyDbDir, source.GetProps(), 1, nullptr);
    if (err.IsError()) return err.Push(IDX_HERE);
    copy.SetCommonView(&common);
    // Only a file-system view carries the ids of its component and view.
    if constexpr (std::is_same_v<View, FSView>) copy.setComponentViewId(source.getComponentId(), source.getViewId());
    err = copy.open(destDir, source.GetProps(), 1, nullptr);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// The walk of one of the view's rules on the sealed copy (an IndexStore::CopyCheck): the copy's
// views opened to read, the common view's rows included in the rules.
KeskError CheckRuleOfSealedCopy(const DbViewProps& props, const std::string& componentId, const std::string& viewId,
                                const std::string& destDir, const std::string& copyDbDir, const std::string& rule) {
    CommonView common;
    KeskError err = common.open(copyDbDir, props, kDbViewReadMode, nullptr);
    if (err.IsError()) return err.Push(IDX_HERE);
    FSView copy;
    copy.SetCommonView(&common);
    copy.setComponentViewId(componentId, viewId);
    err = copy.open(destDir, props, kDbViewReadMode, nullptr);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = CheckFSViewRule(copy, rule);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace

KeskError OpenCopyOfView(const FSView& source, const std::string& destDir, const std::string& copyDbDir,
                         CommonView& common, FSView& copy) {
    return OpenCopyOf(source, destDir, copyDbDir, common, copy);
}

KeskError OpenCopyOfView(const ExtentView& source, const std::string& destDir, const std::string& copyDbDir,
                         CommonView& common, ExtentView& copy) {
    return OpenCopyOf(source, destDir, copyDbDir, common, copy);
}

KeskError DeleteVersionRows(FSView& view, const std::vector<uint64_t>& versionIds) {
    if (versionIds.empty()) return KeskError();
    IndexStore& store = *view.GetStore();
    CompactionSets sets(store);
    KeskError err = sets.Make({});
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string id = Name(*view.GetVersionTable(), VersionTableCursor::kId);
    constexpr size_t kIdsAStatement = 500;
    for (size_t from = 0; from < versionIds.size(); from += kIdsAStatement) {
        std::string list;
        for (size_t i = from; i < versionIds.size() && i < from + kIdsAStatement; ++i) {
            list += (list.empty() ? "" : ", ") + std::to_string(versionIds[i]);
        }
        err = SelectVersionsToDelete(store, view, id + " IN (" + list + ")");
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    err = DeleteSelectedVersions(store, view);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError DeleteExtentRows(ExtentView& view, const std::set<uint32_t>& afileIds) {
    if (afileIds.empty()) return KeskError();
    IndexStore& store = *view.GetStore();
    CompactionSets sets(store);
    KeskError err = sets.Make(afileIds);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = DeleteExtentsOfPrunedAfiles(store, view);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError FSView::compaction(const std::string& destDir, const Utils::BitMappedValue&, const Utils::BitMappedValue&,
                             const std::set<uint32_t>& prunedAfiles, bool& empty, bool) {
    empty = false;
    std::string copyDbDir;
    KeskError err = CopyForCompaction(destDir, copyDbDir);
    if (err.IsError()) return err.Push(IDX_HERE);
    CommonView common;
    FSView copy;
    err = OpenCopyOfView(*this, destDir, copyDbDir, common, copy);
    if (err.IsError()) return err.Push(IDX_HERE);

    IndexStore& store = *copy.GetStore();
    CompactionUnit unit(copy.GetStoreShared());
    err = unit.Begin(prunedAfiles);
    if (err.IsError()) return err.Push(IDX_HERE);
    VersionTable& versions = *copy.GetVersionTable();
    if (!prunedAfiles.empty()) {
        err = SelectVersionsToDelete(store, copy, Name(versions, VersionTableCursor::kAfile) +
                                                      " IN (SELECT id FROM " + kPrunedAfiles + ")");
        if (err.IsError()) return err.Push(IDX_HERE);
        err = DeleteSelectedVersions(store, copy);
        if (err.IsError()) return err.Push(IDX_HERE);
        err = DeleteBareNodes(store, copy);
        if (err.IsError()) return err.Push(IDX_HERE);
        int64_t anyPruned = 0;
        err = store.QueryInt(std::string("SELECT count(*) FROM ") + kPrunedVersions, {}, anyPruned);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (anyPruned != 0) {
            err = common.ForgetCurrentItemCount(versions);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    }
    err = unit.Commit(store, versions.GetTableName(), empty);
    if (err.IsError()) return err.Push(IDX_HERE);
    // The copy's rows must still hold together, the common view's included: this is the one walk of
    // the rules a compaction makes, on what it wrote, not on the index it started from. It is made
    // on the sealed copy, the very file that takes the index's place, beside SQLite's check of it.
    // A check a rule, so that the rules run side by side with each other and with SQLite's check.
    for (const std::string& rule : FSViewRuleNames()) {
        IndexStore::AddCopyCheck(copyDbDir, [props = GetProps(), componentId = getComponentId(), viewId = getViewId(),
                                             destDir, copyDbDir, rule] {
            return CheckRuleOfSealedCopy(props, componentId, viewId, destDir, copyDbDir, rule);
        });
    }
    return KeskError();
}

KeskError ExtentView::compaction(const std::string& destDir, const Utils::BitMappedValue&, const Utils::BitMappedValue&,
                                 const std::set<uint32_t>& prunedAfiles, bool& empty, bool) {
    empty = false;
    std::string copyDbDir;
    KeskError err = CopyForCompaction(destDir, copyDbDir);
    if (err.IsError()) return err.Push(IDX_HERE);
    CommonView common;
    ExtentView copy;
    err = OpenCopyOf(*this, destDir, copyDbDir, common, copy);
    if (err.IsError()) return err.Push(IDX_HERE);

    IndexStore& store = *copy.GetStore();
    CompactionUnit unit(copy.GetStoreShared());
    err = unit.Begin(prunedAfiles);
    if (err.IsError()) return err.Push(IDX_HERE);
    ExtentTable& extents = *copy.GetExtentTable();
    if (!prunedAfiles.empty()) {
        err = DeleteExtentsOfPrunedAfiles(store, copy);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    err = unit.Commit(store, extents.GetTableName(), empty);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError CommonView::compaction(const std::string& destDir, const Utils::BitMappedValue&,
                                 const Utils::BitMappedValue&, const std::set<uint32_t>& prunedAfiles, bool& empty,
                                 bool) {
    empty = false;
    std::string copyDbDir;
    KeskError err = CopyForCompaction(destDir, copyDbDir);
    if (err.IsError()) return err.Push(IDX_HERE);
    CommonView copy;
    err = copy.open(copyDbDir, GetProps(), 1, nullptr);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (prunedAfiles.empty()) return KeskError();
    IndexStore& store = *copy.GetStore();
    CompactionUnit unit(copy.GetStoreShared());
    err = unit.Begin(prunedAfiles);
    if (err.IsError()) return err.Push(IDX_HERE);
    ArchiveFileTable& afiles = *copy.GetArchiveFileTable();
    err = ChangeRows(store, afiles, "DELETE FROM " + afiles.GetTableName() + " WHERE " +
                                        Name(afiles, ArchiveFileTableCursor::kId) + " IN (SELECT id FROM " +
                                        kPrunedAfiles + ")");
    if (err.IsError()) return err.Push(IDX_HERE);
    err = unit.Commit();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError CommonView::GetIdxDbPruneTime(uint32_t retentionDays, uint32_t /*retentionCycles*/,
                                        int64_t lastCheckpointTime, uint32_t& pruneTime) {
    int64_t time = static_cast<int64_t>(Utils::Clock::Now());
    if (retentionDays != UINT32_MAX) time -= static_cast<int64_t>(retentionDays) * 86400;
    if (lastCheckpointTime > 0 && lastCheckpointTime < time) time = lastCheckpointTime;
    pruneTime = time <= 0 ? 0 : time >= INT64_C(0xFFFFFFFF) ? UINT32_MAX : static_cast<uint32_t>(time);
    return KeskError();
}

KeskError CommonView::GetAfilesToBePruned(Utils::BitMappedValue& pruned, uint32_t& agedPercent,
                                          Utils::BitMappedValue& kept, std::set<uint32_t>& prunedAfiles,
                                          uint32_t pruneTime, uint32_t agingDelay) {
    std::map<uint32_t, uint32_t> endOfImage;
    auto image = m_images.NewCursor();
    m_images.ScanOrder(*image, ImageTable::kById, 0);
    for (; image->IsOK(); (*image)++) endOfImage[image->GetImageId()] = image->GetEndTime();
    if (image->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_images, "read images");
    const int64_t bound = static_cast<int64_t>(pruneTime) - static_cast<int64_t>(agingDelay);
    uint64_t all = 0, aged = 0;
    std::set<uint32_t> keptIds;
    prunedAfiles.clear();
    auto afile = m_afiles.NewCursor();
    m_afiles.ScanOrder(*afile, ArchiveFileTable::kById, 0);
    for (; afile->IsOK(); (*afile)++) {
        ++all;
        const bool isAged = (afile->GetFlags() & kAfileFlagAged) != 0;
        if (isAged) ++aged;
        auto end = endOfImage.find(afile->GetImageId());
        const bool ended = end != endOfImage.end() && end->second != 0 && static_cast<int64_t>(end->second) < bound;
        (isAged && ended ? prunedAfiles : keptIds).insert(afile->GetAfileId());
    }
    if (afile->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_afiles, "read archive files");
    const uint64_t size = static_cast<uint64_t>(GetMaxAFile()) + 1;
    pruned.reset(size);
    kept.reset(size);
    for (const uint32_t id : prunedAfiles) pruned.setId(id);
    for (const uint32_t id : keptIds) kept.setId(id);
    agedPercent = all == 0 ? 0 : static_cast<uint32_t>(aged * 100 / all);
    return KeskError();
}

}  // namespace I2
