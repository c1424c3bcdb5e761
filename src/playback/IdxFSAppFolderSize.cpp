// IdxFSApp: the full folder-size computation of a file-system view and of every file-system view
// of a database. One pass over the version table finds each node's newest valid version in the
// given archive files, whose file sizes are added to their parent folders; the sums are then
// rolled up through the parent links and written into the folders' versions.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/KeskPath.h"
#include "core/IdxFSApp.h"
#include "core/TreeMap.h"
#include "core/VersionFilters.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/BackupJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/CurrentItemTally.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/NVersionFilter.h"
#include "messages/MessageClasses.h"
#include "playback/FolderSizeComputation.h"
#include "playback/TreeMapRollUp.h"

namespace I2 {

namespace {

constexpr unsigned int kNoImage = 0x7FFFFFFF;      // a whole-database recomputation

// The versions are read in runs of ids, from the highest run down, each run handed over by SQLite
// inside one statement step and up its ids. A run's valid versions are kept, then taken newest
// first: each node counts by its newest valid version, as a walk down the ids counts it, and the
// memory is that of one run whatever the size of the view.
constexpr uint64_t kVersionsPerRun = 65536;

// What a valid version gives the folder sizes: its size to its parent, and whether its node is a
// folder of the tree.
struct ValidVersion {
    uint32_t node = 0;
    uint32_t parent = 0;
    uint64_t size = 0;
    bool folder = false;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Carries each folder's own size up through its ancestors, as policy links them.
KeskError RollUp(TreeMap& tree, TreeMapRollUp& policy, EvDebug& logger) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint32_t> ids;
    ids.reserve(tree.size());
    for (const auto& entry : tree.GetTree()) ids.push_back(entry.first);
    // The propagation asks for each folder's link in turn: all are read at once first.
    policy.LookUpAll(ids);
    KeskError err = PropagateFolderSizes(policy, ids);
    if (err.IsError()) return err.Push(IDX_HERE);
    logger.DebugLvl(2, logger.CallerName(__PRETTY_FUNCTION__), "Folder size computation time [%f]", SecondsSince(start));
    return KeskError();
}

// Writes each folder's total into its newest version with a location in validAfiles. kept (may be
// null) holds the versions the roll-up's lookups found for that: the others are searched for.
KeskError WriteFolderSizes(TreeMap& tree, FSView& view, Utils::BitMappedValue& validAfiles, TreeMapRollUp* kept,
                           IndexingJobInfo* job, EvDebug& logger) {
    const char* fn = logger.CallerName(__PRETTY_FUNCTION__);
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<VersionTableCursor> searched = view.GetVersionTable()->NewCursor();
    ReadFolderSizeColumnsToWrite(*searched);
    for (const auto& [nodeId, node] : tree.GetTree()) {
        logger.DebugLvl(6, fn, "iterating node [%u]", nodeId);
        bool found = false;
        VersionTableCursor* folder = nullptr;
        if (kept == nullptr || !kept->LoadTarget(nodeId, found, folder)) {
            found = GetLatestValidVersion(&view, nodeId, UINT64_MAX, &validAfiles, *searched);
            folder = searched.get();
        }
        if (found) {
            const uint64_t size = node->cache.GetTotalSize();
            folder->SetAppSize(size);
            if (folder->UpdateRecord() != 0) {
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to update folder version [%llu] with size [%llu]",
                                               static_cast<unsigned long long>(folder->GetVersionId()),
                                               static_cast<unsigned long long>(size));
            }
        }
        if (job != nullptr && job->ShouldQuitJob()) return IndexingJobInfo::QuitError(IDX_HERE);
    }
    logger.DebugLvl(2, fn, "Time taken in update_folder_size in db [%f]", SecondsSince(start));
    return KeskError();
}

// The scan of a view's versions that a full computation sums: each node counts by its newest valid
// version, whose size goes to its parent folder in tree; every version read is tallied too. Ranges
// of ids are read from the highest down, each through the view it is given: the writer's, or a
// reader's that sees the same rows. Used by one thread at a time.
class VersionScan {
public:
    VersionScan(IdxFSApp& app, VersionFilters_t& filters, CurrentItemTally* tally, TreeMap& tree, uint64_t nodes)
        : m_app(app), m_filters(filters), m_tally(tally), m_tree(tree), m_perNode(static_cast<uint32_t>(nodes), 1) {}

    // Reads the ids from top down to bottom; top 0: every id of the view. REQUIRES: ranges read
    // before lie above top.
    KeskError Read(FSView& view, uint64_t top, uint64_t bottom = 1);
    uint64_t Scanned() const { return m_scanned; }
    uint64_t HighestId() const { return m_highestId; }

private:
    IdxFSApp& m_app;
    VersionFilters_t& m_filters;
    CurrentItemTally* m_tally;  // may be null
    TreeMap& m_tree;
    NVersionFilter m_perNode;
    // A folder's items lie together in id order: the parent just found is most often the next one's.
    TreeNode* m_parent = nullptr;
    uint64_t m_scanned = 0;
    uint64_t m_highestId = 0;
};

KeskError VersionScan::Read(FSView& view, uint64_t top, uint64_t bottom) {
    IndexingJobInfo* job = m_app.GetJobInfoObject();
    bool quit = false;
    std::vector<ValidVersion> run;
    VersionTable* table = view.GetVersionTable();
    std::unique_ptr<VersionTableCursor> version = table->NewCursor();
    // Every version of the view passes here: decode only what the validity check and the sums read.
    ReadFolderSizeColumns(*version);
    const auto visit = [&](CTreeCursorBase&) {
        if (job != nullptr && job->ShouldQuitJob()) {
            quit = true;
            return false;
        }
        ++m_scanned;
        m_highestId = std::max(m_highestId, version->GetVersionId());
        const uint32_t node = version->GetNodeId();
        if (m_tally != nullptr) {
            m_tally->Take(node, version->GetParentId(), version->GetBirthImage(), version->GetAfileId(),
                          version->GetDeathImage());
        }
        // A node counted in a higher run has its newest valid version: nothing older is checked.
        // An invalid version leaves its node's place free for an older valid one.
        if (!m_perNode.CanAddVersion(node) || !m_app.IsValidVersion(&view, *version, m_filters)) return true;
        run.push_back({node, version->GetParentId(), CountedFolderSize(*version),
                       (version->GetFlags() & VersionFlags::kFolder) != 0});
        return true;
    };
    const uint64_t highest = top != 0 ? top : table->GetHighestRowId();
    // Without a highest id (none, or it could not be read) one run over every id finds the rows or the failure.
    uint64_t last = highest == 0 ? UINT64_MAX : highest;
    while (last >= bottom && last != 0) {
        const uint64_t first = highest == 0 || last - bottom < kVersionsPerRun ? bottom : last - kVersionsPerRun + 1;
        run.clear();
        const bool read = table->VisitIdRange(*version, VersionTable::kById, first, last, visit);
        if (quit) return IndexingJobInfo::QuitError(IDX_HERE);
        if (!read) return TableFailure(IDX_HERE, *table, "scan the versions");
        for (auto valid = run.rbegin(); valid != run.rend(); ++valid) {
            if (!m_perNode.AddVersion(valid->node)) continue;
            if (valid->folder) m_tree.CheckAdd(valid->node);
            if (m_parent == nullptr || m_parent->nodeId != valid->parent) m_parent = m_tree.CheckAdd(valid->parent);
            m_parent->cache.ownSize += valid->size;
        }
        last = first - 1;
    }
    return KeskError();
}

// A reader's views of a writer's view and of its common view, on a connection of their own.
struct ReaderViews {
    CommonView common;
    FSView view;
    std::unique_ptr<IndexReadSnapshot> snapshot;
    ~ReaderViews() {
        snapshot.reset();
        (void)view.close();  // a close always succeeds
        (void)common.close();
    }
};

// Scans writer's versions, running beside on this thread, on the writer's connection, while the
// scan reads the versions the writer's transaction began with on a reader's connection, on a thread
// of its own. The writer holds the write lock, so the reader's snapshot is the state the transaction
// began with; changesSinceBegin counts the rows the transaction changed since, runs of ids aside
// (the scan reads rows by their ids, never through runs). The writer reads the ids above the
// reader's highest itself: when those rows account for every change (rows keep their ids), the
// rest is the same for both. Otherwise, or without a reader, the writer reads every
// id and beside is left to the caller. ran says whether beside ran.
KeskError ScanBeside(FSView& writer, VersionScan& scan, int64_t changesSinceBegin, const std::function<void()>& beside,
                     bool& ran) {
    ran = false;
    ReaderViews reader;
    reader.view.SetCommonView(&reader.common);
    KeskError opened = reader.common.open(writer.GetCommonView()->GetPath(), writer.GetCommonView()->GetProps(),
                                          kDbViewReadMode, nullptr);
    if (opened.IsSuccess()) opened = reader.view.open(writer.GetPath(), writer.GetProps(), kDbViewReadMode, nullptr);
    if (opened.IsError()) return scan.Read(writer, 0);
    reader.snapshot = std::make_unique<IndexReadSnapshot>(reader.view.GetStoreShared());
    const uint64_t committed = reader.view.GetVersionTable()->GetHighestRowId();
    const uint64_t top = writer.GetVersionTable()->GetHighestRowId();
    if (committed == 0 || top < committed) return scan.Read(writer, 0);
    KeskError read = top > committed ? scan.Read(writer, top, committed + 1) : KeskError();
    if (read.IsError()) return read.Push(IDX_HERE);
    if (scan.Scanned() != static_cast<uint64_t>(changesSinceBegin)) return scan.Read(writer, committed);
    std::thread scanning;
    try {
        scanning = std::thread([&] {
            read = scan.Read(reader.view, committed);
            reader.snapshot.reset();
        });
    } catch (const std::system_error&) {
        return scan.Read(writer, committed);  // no thread to be had: the writer reads on alone
    }
    beside();
    ran = true;
    scanning.join();
    if (read.IsError()) return read.Push(IDX_HERE);
    return KeskError();
}

}  // namespace

KeskError IdxFSApp::DoFullFolderSizeComputation(unsigned int imageId, FSView* view,
                                                const std::set<unsigned int>& afileIds) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    if (view == nullptr || view->GetCommonView() == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    }
    m_logger.DebugLvl(5, fn, "Doing Full Computation");

    TreeMap tree;
    VersionFilters_t filters(true);
    // Room for the highest archive-file id itself: the newest archive file is the one most likely
    // to hold the latest cycle's data.
    Utils::BitMappedValue& validAfiles = filters.afileFilter.validAfiles;
    validAfiles.reset(static_cast<uint64_t>(view->GetCommonView()->GetMaxAFile()) + 1);
    for (unsigned int id : afileIds) validAfiles.setId(id);
    // What the writer's transaction has changed is counted before this computation writes: a scan
    // beside the commit's other work reads on a reader's connection only the rows left as they were.
    std::function<void()> besideScan;
    int64_t changesSinceBegin = 0;
    IndexStore* store = view->GetStore();
    if (m_besideFolderScan && store != nullptr && store == view->GetCommonView()->GetStore() &&
        store->InTransaction()) {
        KeskError held = store->WriteHeldRows();
        if (held.IsError()) return held.Push(IDX_HERE);
        changesSinceBegin = store->RowChangeCount() - m_changesAtBeginOfBeside;
        besideScan = m_besideFolderScan;
    }
    (void)view->ClearCachedFolderSizes();  // nothing to fail on: sizes are rewritten below
    // Sizes written here are not what a kept basis describes; the caller keeps a new one if it may.
    KeskError forgot = view->ForgetFolderSizeBasis();
    if (forgot.IsError()) return forgot.Push(IDX_HERE);

    // The commit's count of the view's current items reads every version too: it is tallied here.
    // Without a tally (its images unreadable) the count reads the versions itself.
    CommonView& common = *view->GetCommonView();
    std::unique_ptr<CurrentItemTally> tally;
    if (imageId != kNoImage) (void)common.BeginCurrentItemTally(imageId, tally);

    const auto scanStart = std::chrono::steady_clock::now();
    VersionScan scan(*this, filters, tally.get(), tree, view->GetNumNodes());
    bool ranBeside = false;
    KeskError scanned = besideScan ? ScanBeside(*view, scan, changesSinceBegin, besideScan, ranBeside)
                                   : scan.Read(*view, 0);
    if (ranBeside) m_besideFolderScan = nullptr;  // run once
    if (scanned.IsError()) return scanned.Push(IDX_HERE);
    const uint64_t highestId = scan.HighestId();
    VersionTable* table = view->GetVersionTable();
    common.KeepCurrentItemTally(*table, std::move(tally));
    m_logger.DebugLvl(2, fn, "Scan time [%f] total version in the DB [%llu]", SecondsSince(scanStart),
                      static_cast<unsigned long long>(highestId));
    m_logger.DebugLvl(5, fn, "Total Records Scanned [%llu], Number of folders found [%llu]",
                      static_cast<unsigned long long>(scan.Scanned()), static_cast<unsigned long long>(tree.size()));
    if (scan.Scanned() == 0) return KeskError();

    // The roll-up reads each folder's versions for its link: the same walk finds the version its
    // size is written to, so that no folder is searched twice.
    VersionFilters_t linkFilters(true);
    TreeMapRollUp policy(tree, this, view, linkFilters, m_jobInfo, m_logger);
    policy.KeepTargets(&validAfiles);
    KeskError err = RollUp(tree, policy, m_logger);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = WriteFolderSizes(tree, *view, validAfiles, &policy, m_jobInfo, m_logger);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError IdxFSApp::CalculateFolderSizeRecursive(unsigned int, IdxFSApp*, TreeMap& tree, FSView* view) {
    if (view == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    VersionFilters_t filters(true);
    TreeMapRollUp policy(tree, this, view, filters, m_jobInfo, m_logger);
    KeskError err = RollUp(tree, policy, m_logger);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError IdxFSApp::UpdateFolderSizeInDB(TreeMap& tree, FSView* view, unsigned int, unsigned int,
                                         Utils::BitMappedValue& validAfiles) {
    if (view == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    KeskError err = WriteFolderSizes(tree, *view, validAfiles, nullptr, m_jobInfo, m_logger);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError IdxFSApp::ComputeFolderSizeForDb(const std::string& dbGroup, const std::string& dbName,
                                           unsigned long& totalSize) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    m_logger.DebugLvl(2, fn, "Opening DB [%s] in write mode.", dbName.c_str());
    KeskError err = OpenDb(db_params_t(dbGroup, dbName), DBMODE_WRITE);
    if (err.IsError()) return err.Push(IDX_HERE);

    std::string openViewId, openComponentId;
    uint64_t sum = 0;
    err = [&]() -> KeskError {
        CommonView* common = nullptr;
        KeskError step = OpenCommonView(common);
        if (step.IsError()) return step.Push(IDX_HERE);
        std::set<unsigned int> latestCycle;
        step = GetLatestCycleAfileIds(common, latestCycle, 0);
        if (step.IsError()) return step.Push(IDX_HERE);

        std::string indexDir;
        const std::string client = m_jobInfo != nullptr ? m_jobInfo->GetClientName() : std::string();
        step = IndexDirManager::Instance()->GetIndexDir(client, IndexDirManager::kIndexEngineType, indexDir);
        if (step.IsError()) return step.Push(IDX_HERE);
        Indexing::DbProps props;
        step = Utils::ReadDbPropsFromDisk(KeskPath::Append(KeskPath::Append(indexDir, dbGroup), dbName), props);
        if (step.IsError()) return step.Push(IDX_HERE);

        for (auto entry : props.get(Indexing::DbProps::kViews)) {
            const std::string viewId = entry.get(Indexing::DbView::kViewId);
            if (!IsFsView(viewId)) {
                m_logger.DebugLvl(0, fn, "view [%s] is skipped", viewId.c_str());
                continue;
            }
            for (auto component : entry.get(Indexing::DbView::kComponents)) {
                const std::string componentId =
                    component.get(Indexing::DbComponent::kComponentId);
                FSView* view = nullptr;
                step = OpenFsView(viewId, componentId, view);
                if (step.IsError()) return step.Push(IDX_HERE);
                openViewId = viewId;
                openComponentId = componentId;
                if (view->IsSizeCalcRequired()) {
                    step = DoFullFolderSizeComputation(kNoImage, view, latestCycle);
                    if (step.IsError()) return step.Push(IDX_HERE);
                    uint64_t size = 0;
                    step = view->GetViewSize(size);
                    if (step.IsError()) {
                        m_logger.DebugLvl(0, fn,
                                          "Root node is not found in the version table for component index [%s]. "
                                          "Quota size will not be updated into Velmar database.",
                                          componentId.c_str());
                        return step.Push(IDX_HERE);
                    }
                    sum += size;
                }
                (void)CloseDbView(viewId, componentId);  // always succeeds
                openViewId.clear();
                openComponentId.clear();
            }
        }
        return KeskError();
    }();

    if (err.IsError()) {
        m_logger.DebugLvl(-2, fn, "Unable to get afile for DB [%s] with err [%s].", dbName.c_str(),
                          err.GetText().c_str());
        if (!openViewId.empty() || !openComponentId.empty()) (void)CloseDbView(openViewId, openComponentId);
    } else {
        // A failure reports no total at all: a partial one would understate the usage.
        totalSize += sum;
    }
    KeskError closeErr = CloseDb();
    if (closeErr.IsError()) {
        m_logger.DebugLvl(-2, fn, "Unable to close DB [%s] with err [%s].", dbName.c_str(),
                          closeErr.GetText().c_str());
    }
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
