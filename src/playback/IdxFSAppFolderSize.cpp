// IdxFSApp: the full folder-size computation of a file-system view and of every file-system view
// of a database. One pass over the version table finds each node's newest valid version in the
// given archive files, whose file sizes are added to their parent folders; the sums are then
// rolled up through the parent links and written into the folders' versions.
#include <algorithm>
#include <atomic>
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
#include "foldersize/FolderSizeComputation.h"
#include "foldersize/TreeMapRollUp.h"
#include "qualify/VersionRules.h"
#include "qualify/VersionWalk.h"
#include "qualify/WalkStages.h"

namespace I2 {

namespace {

constexpr unsigned int kNoImage = 0x7FFFFFFF;      // a whole-database recomputation

// The versions are read in runs of ids, from the highest run down, each run handed over by SQLite
// inside one statement step and up its ids. A run's valid versions are kept, then taken newest
// first: each node counts by its newest valid version, as a walk down the ids counts it, and the
// memory is that of one run whatever the size of the view.
constexpr uint64_t kVersionsPerRun = 65536;

// A scan begun ahead reads the lower half of the ids on a second reader of its own once there are
// this many: below it a connection's open and a thread's start cost about what the half's read does.
constexpr uint64_t kIdsWorthASecondReader = 2048;

// What a valid version gives the folder sizes: its size to its parent, and whether its node is a
// folder of the tree.
struct ValidVersion {
    uint32_t node = 0;
    uint32_t parent = 0;
    uint64_t size = 0;
    bool folder = false;
};

// Adds the own size of each node of from to the node of into with its id, made where missing.
void AddOwnSizes(const TreeMap& from, TreeMap& into) {
    for (const auto& [id, node] : from.GetTree()) into.CheckAdd(id)->cache.ownSize += node->cache.ownSize;
}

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
    // A folder's size kept aside from its row goes out with the others' in statements of many rows:
    // a statement per folder made this loop cost 40% more for a full job's 4,000 folders. No
    // folder's lookup reads another folder's size, so none misses one not yet written.
    std::vector<std::pair<int64_t, int64_t>> aside;
    const auto writeAside = [&] {
        if (view.GetVersionTable()->WriteAside(aside) != 0) {
            return TableFailure(IDX_HERE, *view.GetVersionTable(), "write the folder sizes kept aside");
        }
        aside.clear();
        return KeskError();
    };
    for (const auto& [nodeId, node] : tree.GetTree()) {
        logger.DebugLvl(6, fn, "iterating node [%u]", nodeId);
        bool found = false;
        VersionTableCursor* folder = nullptr;
        if (kept == nullptr || !kept->LoadTarget(nodeId, found, folder)) {
            found = GetLatestValidVersion(&view, nodeId, UINT64_MAX, &validAfiles, *searched);
            folder = searched.get();
        }
        // A node that was a folder and is now a file or a link is in the tree as the parent of its
        // old items' versions: its newest version holds that item's own size, not a folder total.
        if (found && (folder->GetFlags() & (VersionFlags::kFolder | VersionFlags::kContainer)) == 0) found = false;
        if (found) {
            const uint64_t size = node->cache.GetTotalSize();
            folder->SetAppSize(size);
            if (folder->UpdateRecordKeepingAside(aside) != 0) {
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to update folder version [%llu] with size [%llu]",
                                               static_cast<unsigned long long>(folder->GetVersionId()),
                                               static_cast<unsigned long long>(size));
            }
        }
        if (job != nullptr && job->ShouldQuitJob()) {
            (void)writeAside();  // the quit is the news
            return IndexingJobInfo::QuitError(IDX_HERE);
        }
    }
    KeskError err = writeAside();
    if (err.IsError()) return err.Push(IDX_HERE);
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
    // Whether node's newest valid version was found, and counted.
    bool Counted(uint32_t node) const { return !m_perNode.CanAddVersion(node); }
    // Each version counted from now on is added to counted as well. REQUIRES: counted outlives the reads.
    void RecordCounted(std::vector<ValidVersion>* counted) { m_counted = counted; }
    // The node of each version read from now on, valid or not, is added to nodes. REQUIRES: nodes
    // outlives the reads.
    void RecordNodesRead(std::vector<uint32_t>* nodes) { m_nodesRead = nodes; }
    // A read ends with a quit error once stop is set. REQUIRES: stop outlives the reads.
    void StopWhen(const std::atomic<bool>* stop) { m_stop = stop; }

private:
    IdxFSApp& m_app;
    EvDebug m_logger;
    VersionFilters_t& m_filters;
    CurrentItemTally* m_tally;  // may be null
    TreeMap& m_tree;
    std::vector<ValidVersion>* m_counted = nullptr;  // may be null
    std::vector<uint32_t>* m_nodesRead = nullptr;     // may be null
    const std::atomic<bool>* m_stop = nullptr;       // may be null
    NVersionFilter m_perNode;
    // A folder's items lie together in id order: the parent just found is most often the next one's.
    TreeNode* m_parent = nullptr;
    uint64_t m_scanned = 0;
    uint64_t m_highestId = 0;
};

KeskError VersionScan::Read(FSView& view, uint64_t top, uint64_t bottom) {
    bool quit = false;
    std::vector<ValidVersion> run;
    // A range is visited up its ids, and the tally takes versions newest first: each range's go to
    // it backwards once the range is read.
    struct Tallied {
        uint64_t node, parent, birth, afile, death;
        uint16_t idxFlags;
    };
    std::vector<Tallied> tallied;
    VersionTable* table = view.GetVersionTable();
    std::unique_ptr<VersionTableCursor> version = table->NewCursor();
    // Every version of the view passes here: decode only what the validity check and the sums read.
    ReadFolderSizeColumns(*version);
    // A node counted in a higher run has its newest valid version: nothing older is checked. An
    // invalid version leaves its node's place free for an older valid one. A run comes up its ids,
    // so the places are taken once it is read, newest first. No requester sees the sums: versions
    // are not qualified.
    AppVersionRules rules(m_app);
    QuitCheck<FSView, VersionTableCursor> quitCheck(QuitRule(rules, 1, QuitRule::AlsoAfter::kNothing, m_stop));
    OnePlacePerNode onePlace(m_perNode);
    VersionValidity valid(rules, m_filters);
    VersionWalk walk(m_logger, {&quitCheck, &onePlace, &valid});
    const auto keep = [&run](VersionTableCursor& valid) {
        run.push_back({valid.GetNodeId(), valid.GetParentId(), CountedFolderSize(valid),
                       (valid.GetFlags() & VersionFlags::kFolder) != 0});
        return KeskError();
    };
    const auto visit = [&](CTreeCursorBase&) {
        ++m_scanned;
        m_highestId = std::max(m_highestId, version->GetVersionId());
        const uint32_t node = version->GetNodeId();
        if (m_nodesRead != nullptr) m_nodesRead->push_back(node);
        if (m_tally != nullptr) {
            tallied.push_back({node, version->GetParentId(), version->GetBirthImage(), version->GetAfileId(),
                               version->GetDeathImage(), version->GetIdxFlags()});
        }
        // keep never fails: a failure is the quit.
        if (walk.Offer(&view, *version, keep).IsSuccess()) return true;
        quit = true;
        return false;
    };
    const uint64_t highest = top != 0 ? top : table->GetHighestRowId();
    // Without a highest id (none, or it could not be read) one run over every id finds the rows or the failure.
    uint64_t last = highest == 0 ? UINT64_MAX : highest;
    while (last >= bottom && last != 0) {
        const uint64_t first = highest == 0 || last - bottom < kVersionsPerRun ? bottom : last - kVersionsPerRun + 1;
        run.clear();
        tallied.clear();
        const bool read = table->VisitIdRange(*version, VersionTable::kById, first, last, visit);
        if (quit) return IndexingJobInfo::QuitError(IDX_HERE);
        if (!read) return TableFailure(IDX_HERE, *table, "scan the versions");
        for (auto row = tallied.rbegin(); row != tallied.rend(); ++row) {
            m_tally->Take(row->node, row->parent, row->birth, row->afile, row->death, row->idxFlags);
        }
        for (auto valid = run.rbegin(); valid != run.rend(); ++valid) {
            if (!m_perNode.AddVersion(valid->node)) continue;
            if (m_counted != nullptr) m_counted->push_back(*valid);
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
    std::unique_ptr<IndexOnePassReads> onePass;
    std::unique_ptr<IndexReadSnapshot> snapshot;
    ~ReaderViews() {
        snapshot.reset();
        onePass.reset();
        (void)view.close();  // a close always succeeds
        (void)common.close();
    }

    // Opens the views on writer's files and takes the read snapshot; false when they could not be
    // opened. While the writer holds the write lock, the snapshot is the state its transaction began with.
    // scansOnce: the reader reads each page about once (a scan of every version), so that it keeps
    // the small page cache of a one-pass read: with the usual one, the two halves of a million-item
    // scan held some 35 MB of pages at the commit's peak, beside the writer's own cache.
    bool Open(FSView& writer, bool scansOnce) {
        view.SetCommonView(&common);
        KeskError opened = common.open(writer.GetCommonView()->GetPath(), writer.GetCommonView()->GetProps(),
                                       kDbViewReadMode, nullptr);
        if (opened.IsSuccess()) opened = view.open(writer.GetPath(), writer.GetProps(), kDbViewReadMode, nullptr);
        if (opened.IsError()) return false;
        onePass = std::make_unique<IndexOnePassReads>(view.GetStoreShared(), scansOnce);
        snapshot = std::make_unique<IndexReadSnapshot>(view.GetStoreShared());
        return true;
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
    if (!reader.Open(writer, true)) return scan.Read(writer, 0);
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

// The scan of a full computation begun ahead of it (IdxFSApp::BeginFolderScanAhead): the versions
// the writer's transaction began with, read on a reader's connection by a thread of its own into
// the sums of a tree, every version tallied. Once the writer comes to the computation it reads the
// versions its transaction added and folds them in (Finish): the sums are then those of a scan of
// the writer's view.
//
// Where the view has many ids, two readers read them, each half on a thread of its own: the upper
// half counts each node by its newest valid version there, as a scan of every id would; the lower
// half's count of a node the upper half counted too gives way to it when the halves are joined.
//
// Beside the scan, a second reader on a thread of its own looks up each folder of the view as the
// roll-up does (its link and the version its size is written to, TreeMapRollUp::LookUpAll): once
// the scans are folded, the roll-up takes those lookups (TakeLookups) but for the folders of the
// rows the transaction added, so that it walks the versions of those folders only. Destroying it
// stops its threads and waits for them.
class FolderScanAhead {
public:
    FolderScanAhead(IdxFSApp& app, FSView& writer, unsigned int imageId, const std::set<unsigned int>& afileIds,
                    EvDebug& logger)
        : m_app(app), m_writer(writer), m_imageId(imageId), m_afileIds(afileIds), m_filters(true),
          m_lowerFilters(true), m_logger(logger), m_linkFilters(true) {
        Utils::BitMappedValue& valid = m_filters.afileFilter.validAfiles;
        valid.reset(static_cast<uint64_t>(writer.GetCommonView()->GetMaxAFile()) + 1);
        for (unsigned int id : afileIds) valid.setId(id);
        m_lowerFilters.afileFilter.validAfiles = valid;
        m_targetAfiles = valid;
    }
    ~FolderScanAhead() {
        m_stop = true;
        (void)Join();  // what it read is not wanted
        if (m_lowerThread.joinable()) m_lowerThread.join();
        if (m_lookupThread.joinable()) m_lookupThread.join();
    }
    FolderScanAhead(const FolderScanAhead&) = delete;
    FolderScanAhead& operator=(const FolderScanAhead&) = delete;

    // Opens the reader and starts the thread; started is false, with nothing running, when it could not.
    void Start(bool& started);
    bool IsFor(const FSView* view, unsigned int imageId, const std::set<unsigned int>& afileIds) const {
        return view == &m_writer && imageId == m_imageId && afileIds == m_afileIds;
    }
    // Runs beside (may be empty; ranBeside tells whether it ran) while the thread may still read,
    // then folds in the versions the writer's transaction added, changesSinceBegin being the rows it
    // changed since it began. folded is false where the scan ahead cannot stand for the writer's: a
    // row it read changed since, or a node it counted was given another parent or kind (the tree
    // would keep a folder the view no longer has there); the caller then scans for itself.
    KeskError Finish(int64_t changesSinceBegin, const std::function<void()>& beside, bool& ranBeside, bool& folded);
    // REQUIRES: Finish folded the scans.
    TreeMap& Tree() { return m_tree; }
    // The folders looked up ahead, with stale (ascending) the folders of the rows the transaction
    // added, whose lookups must be made again on the writer: the other rows are as the reader read
    // them. Waits for the lookups. Made with the roll-up's link filters (a default VersionFilters_t)
    // and the target archive files of the computation. REQUIRES: Finish folded the scans.
    TreeMapRollUp::Lookups TakeLookups(std::vector<uint32_t>& stale) {
        if (m_lookupThread.joinable()) m_lookupThread.join();
        stale = std::move(m_nodesAdded);
        return std::move(m_lookups);
    }
    std::unique_ptr<CurrentItemTally> TakeTally() { return std::move(m_tally); }
    uint64_t Scanned() const { return m_scanned; }
    uint64_t HighestId() const { return m_highestId; }

private:
    KeskError Join() {
        if (m_thread.joinable()) m_thread.join();
        return m_read;
    }
    KeskError CountedBelow(uint32_t node, ValidVersion& below, bool& found);
    void StartLowerHalf(uint64_t last);
    KeskError JoinLowerHalf(bool& joined);
    bool CountedAhead(uint32_t node) const {
        return m_scan->Counted(node) || (m_lowerScan != nullptr && m_lowerScan->Counted(node));
    }
    void StartLookups();
    void LookUpFolders();

    IdxFSApp& m_app;
    FSView& m_writer;
    const unsigned int m_imageId;
    const std::set<unsigned int> m_afileIds;
    VersionFilters_t m_filters;
    VersionFilters_t m_lowerFilters;  // the lower half's copy of m_filters: no two threads share one
    EvDebug& m_logger;
    TreeMap m_tree;
    std::unique_ptr<CurrentItemTally> m_tally;  // may be null: the count then reads the versions itself
    std::unique_ptr<VersionScan> m_scan;        // the thread's until joined
    ReaderViews m_reader;
    uint64_t m_committed = 0;  // the reader's highest id: the thread reads it and every id below
    std::atomic<bool> m_stop{false};
    KeskError m_read;  // the thread's result, read once it is joined
    std::thread m_thread;
    uint64_t m_scanned = 0, m_highestId = 0;
    std::vector<uint32_t> m_nodesAdded;  // Finish: the nodes of the rows the transaction added, ascending
    // The lower half's, until joined: its reader reads the ids up to m_lowerLast into a tree and a
    // tally of its own, and records what it counted.
    uint64_t m_lowerLast = 0;
    ReaderViews m_lowerReader;
    TreeMap m_lowerTree;
    std::unique_ptr<CurrentItemTally> m_lowerTally;
    std::unique_ptr<VersionScan> m_lowerScan;
    std::vector<ValidVersion> m_lowerCounted;
    KeskError m_lowerRead;
    std::thread m_lowerThread;
    // The lookup thread's, until joined: its own filters, so that no two threads share one.
    VersionFilters_t m_linkFilters;
    Utils::BitMappedValue m_targetAfiles;
    TreeMap m_lookupTree;  // its policy's; lookups leave it empty
    ReaderViews m_lookupReader;
    TreeMapRollUp::Lookups m_lookups;
    std::thread m_lookupThread;
};

void FolderScanAhead::Start(bool& started) {
    started = false;
    if (!m_reader.Open(m_writer, true)) return;
    m_committed = m_reader.view.GetVersionTable()->GetHighestRowId();
    if (m_committed == 0) return;
    // Without a tally the count reads the versions for itself.
    (void)m_writer.GetCommonView()->BeginCurrentItemTally(m_imageId, m_tally);
    m_scan = std::make_unique<VersionScan>(m_app, m_filters, m_tally.get(), m_tree, m_writer.GetNumNodes());
    m_scan->StopWhen(&m_stop);
    if (m_committed >= kIdsWorthASecondReader) StartLowerHalf(m_committed / 2);
    // Without a lower half, the upper reads every id.
    const uint64_t bottom = m_lowerThread.joinable() ? m_lowerLast + 1 : 1;
    try {
        m_thread = std::thread([this, bottom] {
            m_read = m_scan->Read(m_reader.view, m_committed, bottom);
            m_reader.snapshot.reset();
        });
    } catch (const std::system_error&) {
        return;  // no thread to be had: the computation scans for itself (the destructor stops the lower half)
    }
    started = true;
    StartLookups();
}

// Reads the ids up to last on a second reader. Left unstarted where no reader or thread is to be
// had: the upper half then reads them.
void FolderScanAhead::StartLowerHalf(uint64_t last) {
    if (!m_lowerReader.Open(m_writer, true)) return;
    // Both readers must see the same rows: the writer's lock keeps them so while it is held.
    if (m_lowerReader.view.GetVersionTable()->GetHighestRowId() != m_committed) return;
    if (m_tally != nullptr) m_lowerTally = std::make_unique<CurrentItemTally>(m_tally->GetRules());
    m_lowerScan = std::make_unique<VersionScan>(m_app, m_lowerFilters, m_lowerTally.get(), m_lowerTree,
                                                m_writer.GetNumNodes());
    m_lowerScan->StopWhen(&m_stop);
    m_lowerScan->RecordCounted(&m_lowerCounted);
    m_lowerLast = last;
    try {
        m_lowerThread = std::thread([this] {
            m_lowerRead = m_lowerScan->Read(m_lowerReader.view, m_lowerLast);
            m_lowerReader.snapshot.reset();
        });
    } catch (const std::system_error&) {
        m_lowerScan.reset();
    }
}

// Waits for the lower half and adds what it counted to the upper half's tree and tally, but for the
// nodes the upper half counted: their versions there are newer. joined is false where the halves
// cannot be joined (a read failed); the caller then scans for itself.
KeskError FolderScanAhead::JoinLowerHalf(bool& joined) {
    joined = false;
    if (m_lowerThread.joinable()) m_lowerThread.join();
    if (m_lowerRead.IsError()) return m_lowerRead.Push(IDX_HERE);
    // A node a single scan would not have in its tree: one only the lower half's versions that gave
    // way put there, as a folder or as a parent. Those that gave way are taken back first.
    std::vector<uint32_t> putThereOnly;
    for (const ValidVersion& version : m_lowerCounted) {
        if (!m_scan->Counted(version.node)) continue;
        m_lowerTree.Get(version.parent)->cache.ownSize -= version.size;
        putThereOnly.push_back(version.parent);
        if (version.folder) putThereOnly.push_back(version.node);
    }
    if (!putThereOnly.empty()) {
        std::sort(putThereOnly.begin(), putThereOnly.end());
        putThereOnly.erase(std::unique(putThereOnly.begin(), putThereOnly.end()), putThereOnly.end());
        std::vector<bool> putByOthers(putThereOnly.size());
        const auto putBy = [&](uint32_t node) {
            auto found = std::lower_bound(putThereOnly.begin(), putThereOnly.end(), node);
            if (found != putThereOnly.end() && *found == node) putByOthers[found - putThereOnly.begin()] = true;
        };
        for (const ValidVersion& version : m_lowerCounted) {
            if (m_scan->Counted(version.node)) continue;
            putBy(version.parent);
            if (version.folder) putBy(version.node);
        }
        TreeMap::Tree& lower = m_lowerTree.GetTree();
        for (size_t i = 0; i < putThereOnly.size(); ++i) {
            if (putByOthers[i] || m_tree.Get(putThereOnly[i]) != nullptr) continue;
            auto found = lower.find(putThereOnly[i]);
            if (found == lower.end()) continue;
            delete found->second;
            lower.erase(found);
        }
    }
    AddOwnSizes(m_lowerTree, m_tree);
    if (m_tally != nullptr && m_lowerTally != nullptr) m_tally->AbsorbOlder(*m_lowerTally);
    joined = true;
    return KeskError();
}

// Without a reader or a thread for them, the roll-up looks every folder up itself.
void FolderScanAhead::StartLookups() {
    if (!m_lookupReader.Open(m_writer, false)) return;
    try {
        m_lookupThread = std::thread([this] {
            LookUpFolders();
            m_lookupReader.snapshot.reset();
        });
    } catch (const std::system_error&) {
    }
}

// Looks up every folder of the view's directory rows, in steps between which a stop is heeded. A
// folder a failed read did not reach is left to the roll-up.
void FolderScanAhead::LookUpFolders() {
    std::vector<uint32_t> folders;
    DirectoryTable& directories = *m_lookupReader.view.GetDirectoryTable();
    auto directory = directories.NewCursor();
    directory->ReadOnlyColumns({DirectoryTableCursor::kNode});
    directories.ScanOrder(*directory, DirectoryTable::kByNode, 0);
    for (; directory->IsOK() && !m_stop; ++*directory) folders.push_back(directory->GetNodeId());
    AppVersionRules rules(m_app);
    VersionValidity linkValid(rules, m_linkFilters);
    TreeMapRollUp policy(m_lookupTree, linkValid.AsCallable(), &m_lookupReader.view, nullptr, m_logger);
    policy.KeepTargets(&m_targetAfiles);
    constexpr size_t kFoldersPerStep = 4096;
    for (size_t first = 0; first < folders.size() && !m_stop; first += kFoldersPerStep) {
        const size_t last = std::min(folders.size(), first + kFoldersPerStep);
        policy.LookUpAll(std::vector<uint32_t>(folders.begin() + static_cast<ptrdiff_t>(first),
                                               folders.begin() + static_cast<ptrdiff_t>(last)));
    }
    m_lookups = policy.TakeLookups();
}

KeskError FolderScanAhead::Finish(int64_t changesSinceBegin, const std::function<void()>& beside, bool& ranBeside,
                                  bool& folded) {
    ranBeside = false;
    folded = false;
    const uint64_t top = m_writer.GetVersionTable()->GetHighestRowId();
    if (top < m_committed) return KeskError();
    if (beside) {
        beside();
        ranBeside = true;
    }
    KeskError err = Join();
    if (err.IsError()) return err.Push(IDX_HERE);
    if (m_lowerScan != nullptr) {
        bool joined = false;
        err = JoinLowerHalf(joined);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (!joined) return KeskError();
    }

    // The versions the transaction added, each node by its newest valid one among them, which stands
    // for any the scan ahead counted of the node.
    TreeMap added;
    std::vector<ValidVersion> counted;
    // They are newer than every version the scan ahead tallied: a tally of their own goes over it.
    std::unique_ptr<CurrentItemTally> aboveTally;
    if (m_tally != nullptr) aboveTally = std::make_unique<CurrentItemTally>(m_tally->GetRules());
    VersionScan above(m_app, m_filters, aboveTally.get(), added, m_writer.GetNumNodes());
    above.RecordCounted(&counted);
    above.RecordNodesRead(&m_nodesAdded);
    if (top > m_committed) {
        err = above.Read(m_writer, top, m_committed + 1);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    // Rows keep their ids: when the added rows account for every change, the rest is the reader's.
    if (above.Scanned() != static_cast<uint64_t>(changesSinceBegin)) return KeskError();
    for (const ValidVersion& version : counted) {
        if (!CountedAhead(version.node)) continue;
        ValidVersion below;
        bool found = false;
        err = CountedBelow(version.node, below, found);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (!found || below.parent != version.parent || below.folder != version.folder) return KeskError();
        m_tree.CheckAdd(below.parent)->cache.ownSize -= below.size;
    }
    AddOwnSizes(added, m_tree);
    if (aboveTally != nullptr) m_tally->AbsorbNewer(*aboveTally);
    m_scanned = m_scan->Scanned() + above.Scanned();
    m_highestId = std::max(m_scan->HighestId(), above.HighestId());
    if (m_lowerScan != nullptr) {
        m_scanned += m_lowerScan->Scanned();
        m_highestId = std::max(m_highestId, m_lowerScan->HighestId());
    }
    std::sort(m_nodesAdded.begin(), m_nodesAdded.end());
    m_nodesAdded.erase(std::unique(m_nodesAdded.begin(), m_nodesAdded.end()), m_nodesAdded.end());
    folded = true;
    return KeskError();
}

// The version the scan ahead counted for node, found on the writer: the newest valid one up to the
// reader's highest id. REQUIRES: the writer changed no row up to that id (Finish checked it).
KeskError FolderScanAhead::CountedBelow(uint32_t node, ValidVersion& below, bool& found) {
    found = false;
    VersionTable& versions = *m_writer.GetVersionTable();
    std::unique_ptr<VersionTableCursor> version = versions.NewCursor();
    ReadFolderSizeColumns(*version);
    uint64_t newest = 0;
    AppVersionRules rules(m_app);
    VersionValidity counted(rules, m_filters);
    versions.SearchWithinKey(*version, VersionTable::kByNodeOrderBy, {node}, true);
    for (; version->IsOK() && version->GetNodeId() == node; ++*version) {
        const uint64_t id = version->GetVersionId();
        if (id > m_committed || id <= newest || !counted.Holds(&m_writer, *version)) continue;
        newest = id;
        found = true;
        below = {node, version->GetParentId(), CountedFolderSize(*version),
                 (version->GetFlags() & VersionFlags::kFolder) != 0};
    }
    if (version->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, versions, "read a node's versions");
    return KeskError();
}

void IdxFSApp::BeginFolderScanAhead(unsigned int imageId, FSView& view, const std::set<unsigned int>& afileIds) {
    DropFolderScanAhead();
    IndexStore* store = view.GetStore();
    CommonView* common = view.GetCommonView();
    if (!m_besideFolderScan || imageId == kNoImage || common == nullptr || store == nullptr ||
        store != common->GetStore() || !store->InTransaction()) {
        return;
    }
    auto ahead = std::make_shared<FolderScanAhead>(*this, view, imageId, afileIds, m_logger);
    bool started = false;
    ahead->Start(started);
    if (!started) return;
    m_logger.DebugLvl(5, m_logger.CallerName(__PRETTY_FUNCTION__),
                      "Folder scan of the full size computation begun ahead for image [%u]", imageId);
    m_folderScanAhead = std::move(ahead);
}

void IdxFSApp::DropFolderScanAhead() { m_folderScanAhead.reset(); }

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
    const auto scanStart = std::chrono::steady_clock::now();
    uint64_t scanned = 0, highestId = 0;
    bool folded = false;
    TreeMapRollUp::Lookups lookedUpAhead;
    std::vector<uint32_t> staleLookups;
    // A scan begun ahead for another computation is of no use to this one.
    std::shared_ptr<FolderScanAhead> ahead = std::move(m_folderScanAhead);
    if (ahead && besideScan && ahead->IsFor(view, imageId, afileIds)) {
        bool ranBeside = false;
        KeskError finished = ahead->Finish(changesSinceBegin, besideScan, ranBeside, folded);
        if (ranBeside) {
            m_besideFolderScan = nullptr;  // run once
            besideScan = nullptr;
        }
        if (finished.IsError()) return finished.Push(IDX_HERE);
        if (folded) {
            tree.GetTree().swap(ahead->Tree().GetTree());
            tally = ahead->TakeTally();
            scanned = ahead->Scanned();
            highestId = ahead->HighestId();
            lookedUpAhead = ahead->TakeLookups(staleLookups);
        }
    }
    ahead.reset();
    if (!folded) {
        if (imageId != kNoImage) (void)common.BeginCurrentItemTally(imageId, tally);
        VersionScan scan(*this, filters, tally.get(), tree, view->GetNumNodes());
        bool ranBeside = false;
        KeskError read = besideScan ? ScanBeside(*view, scan, changesSinceBegin, besideScan, ranBeside)
                                    : scan.Read(*view, 0);
        if (ranBeside) m_besideFolderScan = nullptr;  // run once
        if (read.IsError()) return read.Push(IDX_HERE);
        scanned = scan.Scanned();
        highestId = scan.HighestId();
    }
    VersionTable* table = view->GetVersionTable();
    common.KeepCurrentItemTally(*table, std::move(tally));
    m_logger.DebugLvl(2, fn, "Scan time [%f] total version in the DB [%llu]", SecondsSince(scanStart),
                      static_cast<unsigned long long>(highestId));
    m_logger.DebugLvl(5, fn, "Total Records Scanned [%llu], Number of folders found [%llu]",
                      static_cast<unsigned long long>(scanned), static_cast<unsigned long long>(tree.size()));
    if (scanned == 0) return KeskError();

    // The roll-up reads each folder's versions for its link: the same walk finds the version its
    // size is written to, so that no folder is searched twice.
    VersionFilters_t linkFilters(true);
    AppVersionRules rules(*this);
    VersionValidity linkValid(rules, linkFilters);
    TreeMapRollUp policy(tree, linkValid.AsCallable(), view, m_jobInfo, m_logger);
    policy.KeepTargets(&validAfiles);
    if (folded) policy.AdoptLookups(std::move(lookedUpAhead), staleLookups);
    KeskError err = RollUp(tree, policy, m_logger);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = WriteFolderSizes(tree, *view, validAfiles, &policy, m_jobInfo, m_logger);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError IdxFSApp::CalculateFolderSizeRecursive(unsigned int, IdxFSApp*, TreeMap& tree, FSView* view) {
    if (view == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    VersionFilters_t filters(true);
    AppVersionRules rules(*this);
    VersionValidity valid(rules, filters);
    TreeMapRollUp policy(tree, valid.AsCallable(), view, m_jobInfo, m_logger);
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
