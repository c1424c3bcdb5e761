#include "playback/JobFolderSizes.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/CTreeRowStore.h"
#include "indexdb/CommonView.h"
#include "indexdb/CurrentItemTally.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "foldersize/FolderSizeComputation.h"
#include "foldersize/FolderSizePropagation.h"
#include "playback/IdxFolderSizeUpdater.h"
#include "foldersize/VersionsOfNodesWalk.h"
#include "qualify/VersionRules.h"
#include "qualify/VersionStages.h"

namespace I2 {

namespace {

// The sizes' basis: ids are the archive files counted.
using Basis = KeptBasis;

// How many versions of the view image has ended.
KeskError CountEndedBy(VersionTable& versions, uint32_t image, uint64_t& count) {
    count = 0;
    auto cursor = versions.NewCursor();
    versions.Search(*cursor, VersionTable::kByDeathImage, {image}, kCompareExact);
    // A step goes on into the versions later images ended: the count stops at image's own.
    for (; cursor->IsOK() && cursor->GetDeathImage() == image; ++*cursor) ++count;
    if (cursor->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, versions, "count ended versions");
    return KeskError();
}

uint64_t HighestVersionId(VersionTable& versions) {
    auto cursor = versions.NewCursor();
    versions.Search(*cursor, VersionTable::kById, {UINT64_MAX}, kCompareNextDown);
    return cursor->IsOK() ? cursor->GetVersionId() : 0;
}

// The images of the common view: the highest id, how many besides committing are above since, and
// those still open other than committing.
KeskError ReadImages(CommonView& common, uint32_t committing, uint32_t since, uint32_t& maxImage, uint32_t& newer,
                     std::vector<uint32_t>& open) {
    ImageTable& images = *common.GetImageTable();
    auto image = images.NewCursor();
    images.ScanOrder(*image, ImageTable::kById, 0);
    for (; image->IsOK(); ++*image) {
        maxImage = std::max(maxImage, image->GetImageId());
        if (image->GetImageId() > since && image->GetImageId() != committing) ++newer;
        if (image->GetEndTime() == 0 && image->GetImageId() != committing) open.push_back(image->GetImageId());
    }
    if (image->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, images, "read the images");
    return KeskError();
}

// Whether, since the basis was kept, only the committing job changed what a full computation counts.
KeskError BasisHolds(FSView& view, CommonView& common, uint32_t imageId, const std::vector<unsigned int>& jobAfiles,
                     const std::set<unsigned int>& latestCycle, Basis& basis, bool& holds) {
    holds = false;
    std::string body;
    bool found = false;
    KeskError err = view.GetFolderSizeBasis(body, found);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!found || !DecodeKeptBasis(body, basis) || imageId <= basis.maxImage) return KeskError();

    std::vector<uint64_t> before;
    for (unsigned int id : latestCycle) {
        if (std::find(jobAfiles.begin(), jobAfiles.end(), id) == jobAfiles.end()) before.push_back(id);
    }
    if (before != basis.ids) return KeskError();  // an archive file failed, aged or left the cycle

    uint32_t maxImage = 0, newer = 0;
    std::vector<uint32_t> open;
    err = ReadImages(common, imageId, static_cast<uint32_t>(basis.maxImage), maxImage, newer, open);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (newer != 0) return KeskError();  // another job began since: what it changed is not this job's
    for (uint32_t image : open) {
        auto known = std::find_if(basis.openImages.begin(), basis.openImages.end(),
                                  [image](const auto& entry) { return entry.first == image; });
        if (known == basis.openImages.end()) return KeskError();
    }
    for (const auto& [image, ended] : basis.openImages) {
        uint64_t now = 0;
        err = CountEndedBy(*view.GetVersionTable(), static_cast<uint32_t>(image), now);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (now != ended) return KeskError();
    }
    holds = true;
    return KeskError();
}

// What a node contributes to a full computation: its newest valid version (by id).
struct Contribution {
    bool found = false;
    uint64_t versionId = 0;
    uint32_t parent = 0;
    bool folder = false;
    uint64_t size = 0;
};

// One node's versions read once: its contribution with the job's changes and before them, and the
// parent its folder links to for the roll-up, likewise.
struct NodeReading {
    Contribution before, after;
    bool hasOld = false;  // a version older than the basis
    bool linkBefore = false, linkAfter = false;
    uint32_t linkParentBefore = 0, linkParentAfter = 0;
};

// One folder's versions read once, newest first, for both the roll-up and the write: the version
// it links up through (the first valid under any archive file) and the version its size is kept in
// (the first with a location in the latest cycle), with its size; the same kept before the job.
struct FolderReading {
    uint64_t linkVersion = 0;
    uint32_t linkParent = 0;
    uint64_t target = 0, targetSize = 0;
    size_t targetRow = 0;  // the target's row as read, in the folder rows kept (when target != 0)
    uint64_t oldTarget = 0, oldSize = 0;
    bool hasOld = false;  // a version older than the basis, met before oldTarget or without one
    bool live = false;    // a version no image ended was met (all were read when none was)
    // A volume's version held the sizes read: the commit may set its size before they are written.
    bool volumeSize = false;
};


}  // namespace

class JobFolderSizes::Sizes : public FolderDeltaNodes {
public:
    Sizes(IdxFSApp& app, EvDebug& logger, FSView& view, uint32_t imageId, const Basis& basis,
             const std::set<unsigned int>& latest)
        : FolderDeltaNodes(m_deltas), m_app(app), m_logger(logger), m_view(view), m_versions(*view.GetVersionTable()),
          m_imageId(imageId), m_basis(basis),
          m_filters(true), m_linkFilters(true), m_rules(app), m_counted(m_rules, m_filters),
          m_linked(m_rules, m_linkFilters), m_cursor(m_versions.NewCursor()),
          m_folderCursor(m_versions.NewCursor()), m_deltas(&view), m_jobCursor(m_versions.NewCursor()) {
        Utils::BitMappedValue& valid = m_filters.afileFilter.validAfiles;
        valid.reset(static_cast<uint64_t>(view.GetCommonView()->GetMaxAFile()) + 1);
        for (unsigned int id : latest) valid.setId(id);
        ReadFolderSizeColumnsInNodeOrder(*m_cursor);
        ReadFolderSizeColumnsToWrite(*m_folderCursor);
        m_jobVersionsEnd = basis.maxVersion;
    }

    // The job's versions, read once before the parent-folder pass for both the sizes and that pass:
    // the nodes they touch and the folders they lie in. onlyThisJob is false when a version born
    // since the basis is another image's, or one of the job's lies at or below the basis (its ids
    // are not all newer): the walk then ends, and the pass and the sizes read for themselves. Every
    // such version is stepped over: only the columns asked of it are decoded.
    KeskError ReadJobVersions(bool& onlyThisJob) {
        onlyThisJob = false;
        auto cursor = m_versions.NewCursor();
        cursor->ReadOnlyColumns({VersionTableCursor::kId});
        m_versions.Search(*cursor, VersionTable::kByBirthImage, {m_imageId}, kCompareExact);
        if (cursor->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_versions, "read the job's versions");
        if (cursor->IsOK() && cursor->GetVersionId() <= m_basis.maxVersion) return KeskError();
        KeskError err = ReadVersionsAbove(m_basis.maxVersion, onlyThisJob);
        if (err.IsError()) return err.Push(IDX_HERE);
        m_jobVersionsRead = onlyThisJob;
        if (!onlyThisJob) return KeskError();
        err = ReadJobFolders();
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }

    // The parents of every version born in the job, as ReadJobVersions found them; false when it
    // could not tell them.
    bool ParentsOfJobVersions(std::set<uint32_t>& parents) const {
        if (!m_jobVersionsRead) return false;
        // Copied whole where the caller has none yet: a copy of the tree, not an insert per parent.
        if (parents.empty()) {
            parents = m_jobParents;
        } else {
            parents.insert(m_jobParents.begin(), m_jobParents.end());
        }
        return true;
    }

    // The nodes the job touched: versions born since the basis (all the job's: those ReadJobVersions
    // read, and the folders' versions the parent-folder pass added since) and versions it ended.
    KeskError Touched(std::set<uint32_t>& nodes, bool& onlyThisJob) {
        onlyThisJob = false;
        if (!m_jobVersionsRead) return KeskError();
        KeskError err = ReadVersionsAbove(m_jobVersionsEnd, onlyThisJob);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (!onlyThisJob) return KeskError();
        IndexJobRows();
        nodes.insert(m_touched.begin(), m_touched.end());
        auto cursor = m_versions.NewCursor();
        cursor->ReadOnlyColumns({VersionTableCursor::kNode, VersionTableCursor::kDeathImage});
        m_versions.Search(*cursor, VersionTable::kByDeathImage, {m_imageId}, kCompareExact);
        for (; cursor->IsOK() && cursor->GetDeathImage() == m_imageId; ++*cursor) {
            nodes.insert(cursor->GetNodeId());
        }
        if (cursor->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_versions, "read ended versions");
        return KeskError();
    }

    // The change of the view's item count is taken from the nodes' versions as Collect reads them.
    void CountChangeBy(CurrentItemChange* change) { m_countChange = change; }

    // One version of a node, its versions met newest first, every one of them.
    void Take(VersionTableCursor& version, NodeReading& reading) {
        const uint64_t id = version.GetVersionId();
        if (m_countChange != nullptr) {
            m_countChange->Take(id, version.GetParentId(), version.GetBirthImage(), version.GetAfileId(),
                                version.GetDeathImage(), version.GetIdxFlags());
        }
        const bool old = id <= m_basis.maxVersion;
        reading.hasOld = reading.hasOld || old;
        if ((!reading.linkAfter || (old && !reading.linkBefore)) &&
            m_linked.Holds(&m_view, version)) {
            if (!reading.linkAfter) reading.linkParentAfter = version.GetParentId();
            reading.linkAfter = true;
            if (old && !reading.linkBefore) {
                reading.linkParentBefore = version.GetParentId();
                reading.linkBefore = true;
            }
        }
        if (!m_counted.Holds(&m_view, version)) return;
        const bool folder = (version.GetFlags() & VersionFlags::kFolder) != 0;
        if (!reading.after.found || id > reading.after.versionId) {
            reading.after = {true, id, version.GetParentId(), folder, CountedFolderSize(version)};
        }
        if (old && (!reading.before.found || id > reading.before.versionId)) {
            // Before the job its own deaths had not happened.
            reading.before = {true, id, version.GetParentId(), folder, CountedFolderSize(version, m_imageId)};
        }
    }

    // The version id below which the node's further versions (older by the walk's order) change
    // nothing of the reading, 0 while any may: its links are the first met, its contributions and
    // the count's change are decided by the highest ids. A file changed by every job keeps a version
    // per job: reading them all made the commit's cost grow with the file's history.
    uint64_t VersionsBelowChangeNothing(const NodeReading& reading) const {
        if (!reading.hasOld || !reading.linkAfter || !reading.linkBefore) return 0;
        if (!reading.after.found || !reading.before.found) return 0;
        const uint64_t below = std::min(reading.after.versionId, reading.before.versionId);
        if (m_countChange == nullptr) return below;
        const uint64_t counted = m_countChange->SettledBelow();
        return counted == 0 ? 0 : std::min(below, counted);
    }

    // The size changes of a node read whole, to its parent folder. False for a change the stored
    // totals cannot simply absorb (a node turned folder or file, a folder moved, a folder whose
    // earlier total was never stored).
    bool AddChange(uint32_t node, const NodeReading& reading) {
        const Contribution& before = reading.before;
        const Contribution& after = reading.after;
        if (before.found && after.found && before.folder != after.folder) return false;
        if (before.found && before.folder && (!after.found || before.parent != after.parent)) return false;
        if (after.found && after.folder && !before.found && reading.hasOld) return false;
        if (reading.linkBefore && reading.linkParentBefore != reading.linkParentAfter) return false;
        if (before.found && !before.folder) m_deltas.AddFolderDelta(before.parent, -static_cast<int64_t>(before.size));
        if (after.found && !after.folder) m_deltas.AddFolderDelta(after.parent, static_cast<int64_t>(after.size));
        if (after.found && after.folder) m_deltas.GetNode(node);  // written even when nothing below changed
        return true;
    }

    // The size changes of the touched nodes, by parent folder; consistent is false when one cannot
    // be absorbed (AddChange). Where the job's versions are held (m_jobRowsHeld), the walk reads
    // only the older versions and takes the held ones among them in the walk's order: newest first
    // by the node order's time, a held version (the newer id) before an older one of the same time.
    KeskError Collect(const std::set<uint32_t>& touched, bool& consistent) {
        NodeReading reading;
        KeptNode* kept = nullptr;  // the held versions of the node read, if any
        const auto takeKept = [&](bool all, int64_t newerThan) {
            for (; kept != nullptr && kept->next < kept->end; ++kept->next) {
                const size_t row = m_jobRowsByNode[kept->next];
                if (!all && m_jobRows.GetInt(row, VersionTableCursor::kOrderBy) < newerThan) return;
                m_jobRows.LoadAsRead(row, *m_jobCursor);
                Take(*m_jobCursor, reading);
            }
        };
        const auto open = [&](uint32_t node) {
            reading = NodeReading();
            if (m_countChange != nullptr) m_countChange->BeginNode();
            kept = FindKeptNode(node);
        };
        uint64_t passBelow = 0;
        const auto take = [&] {
            takeKept(false, static_cast<int64_t>(m_cursor->GetOrderBy()));
            Take(*m_cursor, reading);
            passBelow = VersionsBelowChangeNothing(reading);
        };
        const auto close = [&](uint32_t node) {
            takeKept(true, 0);
            if (m_countChange != nullptr) m_countChange->EndNode();
            return AddChange(node, reading);
        };
        const uint64_t lastId = m_jobRowsHeld ? m_basis.maxVersion : UINT64_MAX;
        if (!WalkVersionsOfNodes(m_versions, *m_cursor, touched, open, take, close, consistent, lastId, &passBelow)) {
            consistent = false;
            return TableFailure(IDX_HERE, m_versions, "read the touched nodes");
        }
        if (!m_jobRowsHeld) return KeskError();
        // The nodes the walk did not meet have no version older than the job's.
        for (KeptNode& node : m_keptNodes) {
            if (!consistent) break;
            if (node.next != node.first) continue;
            open(node.node);
            consistent = close(node.node);
        }
        return KeskError();
    }

    // The roll-up, then the new totals: planned whole before any is written, so a folder found
    // inconsistent leaves the view untouched.
    KeskError Write(bool& consistent) {
        consistent = false;
        std::vector<uint32_t> ids;
        ids.reserve(m_deltas.Nodes().size());
        for (const auto& entry : m_deltas.Nodes()) ids.push_back(entry.first);
        KeskError err = PropagateFolderSizes(*this, ids);
        if (err.IsError()) return err.Push(IDX_HERE);

        std::vector<std::pair<size_t, uint64_t>> writes;  // the target's kept row, its size
        for (const auto& [id, node] : m_deltas.Nodes()) {
            const FolderReading* folder = nullptr;
            err = ReadFolder(id, folder);
            if (err.IsError()) return err.Push(IDX_HERE);
            if (folder->target == 0) continue;  // a folder with no version to hold its size
            if (folder->oldTarget == 0 && folder->hasOld) return KeskError();
            const uint64_t size =
                folder->oldSize + static_cast<uint64_t>(node->delta) + static_cast<uint64_t>(node->childDelta);
            if (size != folder->targetSize) writes.emplace_back(folder->targetRow, size);
        }
        // Each target is a row of its own, as read: nothing wrote the table since. The rows go in
        // together: a job of 1% rewrites the size of nearly every folder.
        const auto load = [&](size_t i) {
            m_targets.LoadAsRead(writes[i].first, *m_folderCursor);
            m_folderCursor->SetAppSize(writes[i].second);
        };
        if (m_versions.UpdateRecords(*m_folderCursor, writes.size(), load) != 0) {
            return TableFailure(IDX_HERE, m_versions, "write the folders' sizes");
        }
        consistent = true;
        return KeskError();
    }

    // Whether the folder has a live version, from the read its size uses. A folder without one gets
    // a version now, and one whose sizes a volume's row holds may have them set before the write:
    // neither's reading is kept.
    KeskError HasLiveVersion(uint32_t id, bool& live) {
        live = false;
        m_untilLive = true;
        const FolderReading* folder = nullptr;
        KeskError err = ReadFolder(id, folder);
        m_untilLive = false;
        if (err.IsError()) return err.Push(IDX_HERE);
        live = folder->live;
        if (!live || folder->volumeSize) m_folders.erase(id);
        return KeskError();
    }

    // The rest of the roll-up's policy (see FolderSizePropagation.h): the links a full computation follows.
    KeskError Lookup(uint32_t id, uint64_t& versionId, uint32_t& parentId) {
        versionId = 0;
        parentId = 0;
        const FolderReading* folder = nullptr;
        KeskError err = ReadFolder(id, folder);
        if (err.IsError()) return err.Push(IDX_HERE);
        versionId = folder->linkVersion;
        parentId = folder->linkParent;
        return KeskError();
    }
    void LogLoop(uint32_t id, uint64_t versionId) { LogFolderSizeLoop(m_logger, id, versionId); }
    bool SelfParentIsLoop() { return true; }
    bool ShouldQuit() {
        IndexingJobInfo* job = m_app.GetJobInfoObject();
        return job != nullptr && job->ShouldQuitJob();
    }

private:
    // The folder's reading, made at its first use: each folder of the roll-up is read once, though
    // every walk up through it and its write ask for it.
    KeskError ReadFolder(uint32_t id, const FolderReading*& folder) {
        auto known = m_folders.find(id);
        if (known != m_folders.end()) {
            folder = &known->second;
            return KeskError();
        }
        FolderReading reading;
        // Newest first, and no row of another node read at the end.
        m_versions.SearchWithinKey(*m_folderCursor, VersionTable::kByNodeOrderBy, {id}, true);
        for (; m_folderCursor->IsOK() && m_folderCursor->GetNodeId() == id; ++*m_folderCursor) {
            if (TakeFolderVersion(reading)) break;
        }
        if (m_folderCursor->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_versions, "read a folder");
        folder = &m_folders.emplace(id, reading).first->second;
        return KeskError();
    }

    // One version of a folder, its versions met newest first, from m_folderCursor: whether the
    // reading needs no more of them. The versions read beyond that change nothing but make live
    // exact.
    bool TakeFolderVersion(FolderReading& reading) {
        VersionTableCursor& version = *m_folderCursor;
        if (reading.linkVersion == 0 && m_linked.Holds(&m_view, version)) {
            reading.linkVersion = version.GetVersionId();
            reading.linkParent = version.GetParentId();
        }
        reading.live = reading.live || version.GetDeathImage() == 0;
        if (reading.oldTarget == 0) {
            const bool old = version.GetVersionId() <= m_basis.maxVersion;
            reading.hasOld = reading.hasOld || old;
            if (m_view.HasValidLocation(version, &m_filters.afileFilter.validAfiles, false, false)) {
                const bool volume = (version.GetFlags() & VersionFlags::kContainer) != 0;
                if (reading.target == 0 || old) reading.volumeSize = reading.volumeSize || volume;
                if (reading.target == 0) {
                    reading.target = version.GetVersionId();
                    reading.targetSize = version.GetAppSize();
                    reading.targetRow = m_targets.Size();
                    m_targets.Keep(version);
                }
                if (old) {
                    reading.oldTarget = version.GetVersionId();
                    reading.oldSize = version.GetAppSize();
                }
            }
        }
        return reading.linkVersion != 0 && reading.oldTarget != 0 && (reading.live || !m_untilLive);
    }

    // Reads the folders the job's versions lie in before the parent-folder pass asks of each, each
    // folder's versions until its reading is whole, live included (as HasLiveVersion reads one),
    // the older ones passed over unread: a folder sent again by every job keeps a version per job,
    // and reading them all made the commit's cost grow with the folder's history. A folder whose
    // sizes a volume's version holds is left to be read when asked: the commit may set a volume's
    // size after this walk.
    KeskError ReadJobFolders() {
        FolderReading reading;
        uint64_t passBelow = 0;
        const auto open = [&](uint32_t) { reading = FolderReading(); };
        const auto take = [&] { passBelow = TakeFolderVersion(reading) ? UINT64_MAX : 0; };
        const auto close = [&](uint32_t folder) {
            if (!reading.volumeSize) m_folders.emplace(folder, reading);
            return true;
        };
        bool complete = false;
        m_untilLive = true;
        const bool read = WalkVersionsOfNodes(m_versions, *m_folderCursor, m_jobParents, open, take, close, complete,
                                              UINT64_MAX, &passBelow);
        m_untilLive = false;
        if (!read) return TableFailure(IDX_HERE, m_versions, "read the job's folders");
        return KeskError();
    }

    // Walks the versions above the id from, all of which must be born in the job: their nodes go to
    // m_touched, their parents to m_jobParents. onlyThisJob is false at the first that is not. The
    // rows are handed over inside one statement step: a step of a cursor per row cost twice as much.
    KeskError ReadVersionsAbove(uint64_t from, bool& onlyThisJob) {
        onlyThisJob = true;
        auto cursor = m_versions.NewCursor();
        VersionTableCursor& version = *cursor;
        // What Collect reads of a version: the rows are held for it (KeepJobRow).
        ReadFolderSizeColumnsInNodeOrder(version);
        uint32_t previousParent = 0;
        const auto visit = [&](CTreeCursorBase&) {
            if (version.GetBirthImage() != m_imageId) {
                onlyThisJob = false;
                return false;
            }
            m_touched.push_back(version.GetNodeId());
            // A folder's items follow one another, so most versions repeat the parent just seen.
            if (version.GetParentId() != previousParent || m_jobParents.empty()) {
                previousParent = version.GetParentId();
                m_jobParents.insert(previousParent);
            }
            m_jobVersionsEnd = version.GetVersionId();
            KeepJobRow(version);
            return true;
        };
        if (!m_versions.VisitIdRange(version, VersionTable::kById, from + 1, UINT64_MAX, visit)) {
            return TableFailure(IDX_HERE, m_versions, "read new versions");
        }
        return KeskError();
    }

    // The job's versions held for Collect, a node's together; next moves past those it took.
    struct KeptNode {
        uint32_t node = 0;
        size_t first = 0, end = 0, next = 0;  // in m_jobRowsByNode
    };

    // Holds a version ReadVersionsAbove met, while all of them can be held: a volume's version is
    // not (the commit may set its size after this read, before Collect), nor are more than
    // kMostJobRowsKept of them (a large job's rows are read again instead of held in memory).
    void KeepJobRow(const VersionTableCursor& version) {
        if (!m_jobRowsHeld) return;
        if ((version.GetFlags() & VersionFlags::kContainer) != 0 || m_jobRows.Size() >= kMostJobRowsKept) {
            m_jobRowsHeld = false;
            m_jobRows.Clear();
            return;
        }
        m_jobRows.Keep(version);
    }

    // Orders the held versions as Collect's walk meets them: by node, each node's newest first by
    // the node order's time, the newer id first between equal times.
    void IndexJobRows() {
        m_jobRowsByNode.clear();
        m_keptNodes.clear();
        if (!m_jobRowsHeld) return;
        struct Place {
            int64_t node, time, id;
            size_t row;
            // By node, then newest first.
            bool operator<(const Place& other) const {
                return std::tie(node, other.time, other.id) < std::tie(other.node, time, id);
            }
        };
        std::vector<Place> places;
        places.reserve(m_jobRows.Size());
        for (size_t row = 0; row < m_jobRows.Size(); ++row) {
            places.push_back({m_jobRows.GetInt(row, VersionTableCursor::kNode),
                              m_jobRows.GetInt(row, VersionTableCursor::kOrderBy),
                              m_jobRows.GetInt(row, VersionTableCursor::kId), row});
        }
        // A job adds most nodes' versions in the order of their nodes: most often nothing moves.
        if (!std::is_sorted(places.begin(), places.end())) std::sort(places.begin(), places.end());
        m_jobRowsByNode.reserve(places.size());
        for (const Place& place : places) {
            const auto node = static_cast<uint32_t>(place.node);
            const size_t at = m_jobRowsByNode.size();
            if (m_keptNodes.empty() || m_keptNodes.back().node != node) m_keptNodes.push_back({node, at, at, at});
            m_keptNodes.back().end = at + 1;
            m_jobRowsByNode.push_back(place.row);
        }
    }

    KeptNode* FindKeptNode(uint32_t node) {
        auto found = std::lower_bound(m_keptNodes.begin(), m_keptNodes.end(), node,
                                      [](const KeptNode& kept, uint32_t id) { return kept.node < id; });
        return found != m_keptNodes.end() && found->node == node ? &*found : nullptr;
    }

    static constexpr size_t kMostJobRowsKept = size_t{1} << 18;

    IdxFSApp& m_app;
    EvDebug& m_logger;
    FSView& m_view;
    VersionTable& m_versions;
    uint32_t m_imageId;
    const Basis& m_basis;
    VersionFilters_t m_filters;      // the latest cycle's archive files: what is counted
    VersionFilters_t m_linkFilters;  // any archive file: how folders link up
    AppVersionRules m_rules;
    VersionValidity m_counted;  // under m_filters
    VersionValidity m_linked;   // under m_linkFilters
    std::unique_ptr<VersionTableCursor> m_cursor;
    // Reads the folders' rows with what a write of their size needs, so that a kept target is
    // written (m_targets) without a search for its row: a job of 1% touches every folder, and
    // searching each folder's row again cost as much as reading it. The row's other columns are
    // neither decoded nor kept.
    std::unique_ptr<VersionTableCursor> m_folderCursor;
    CTreeRowStore m_targets;
    IdxFolderSizeUpdater m_deltas;  // its nodes only: these changes are written here, not by it
    std::map<uint32_t, FolderReading> m_folders;  // read before any size is written
    CurrentItemChange* m_countChange = nullptr;   // may be null
    bool m_untilLive = false;  // a folder's read goes on until a live version is met
    // What ReadJobVersions read: whether it read them all, the highest id it met (the basis's when
    // none), the nodes and the parents of the versions.
    bool m_jobVersionsRead = false;
    uint64_t m_jobVersionsEnd = 0;
    std::vector<uint32_t> m_touched;
    std::set<uint32_t> m_jobParents;
    // The versions ReadVersionsAbove read, as Collect reads a version, while every one is held
    // (KeepJobRow); Collect takes them instead of reading them again, through m_jobCursor.
    bool m_jobRowsHeld = true;
    CTreeRowStore m_jobRows;
    std::vector<size_t> m_jobRowsByNode;  // the rows of m_jobRows in Collect's order (IndexJobRows)
    std::vector<KeptNode> m_keptNodes;    // by node
    std::unique_ptr<VersionTableCursor> m_jobCursor;
};

JobFolderSizes::JobFolderSizes(IdxFSApp& app, EvDebug& logger, FSView& view, uint32_t imageId,
                               const std::vector<unsigned int>& jobAfiles, const std::set<unsigned int>& latestCycle)
    : m_app(app), m_logger(logger), m_view(view), m_imageId(imageId), m_jobAfiles(jobAfiles),
      m_latestCycle(latestCycle), m_basis(std::make_unique<KeptBasis>()) {}

JobFolderSizes::~JobFolderSizes() = default;

KeskError JobFolderSizes::Begin(bool& holds) {
    holds = false;
    m_sizes.reset();
    CommonView* common = m_view.GetCommonView();
    if (!m_view.IsOpen() || common == nullptr || !common->IsOpen()) return KeskError();
    KeskError err = BasisHolds(m_view, *common, m_imageId, m_jobAfiles, m_latestCycle, *m_basis, holds);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!holds) return KeskError();
    m_sizes = std::make_unique<Sizes>(m_app, m_logger, m_view, m_imageId, *m_basis, m_latestCycle);
    bool onlyThisJob = false;
    err = m_sizes->ReadJobVersions(onlyThisJob);
    if (err.IsError()) {
        m_sizes.reset();
        holds = false;
        return err.Push(IDX_HERE);
    }
    return KeskError();
}

bool JobFolderSizes::ParentsOfJobVersions(std::set<uint32_t>& parents) {
    return m_sizes != nullptr && m_sizes->ParentsOfJobVersions(parents);
}

KeskError JobFolderSizes::HasLiveVersion(uint32_t nodeId, bool& live) {
    live = false;
    if (!m_sizes) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Folder sizes asked before their basis held");
    KeskError err = m_sizes->HasLiveVersion(nodeId, live);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError JobFolderSizes::Apply(bool& applied) {
    applied = false;
    if (!m_sizes) return KeskError();
    CommonView* common = m_view.GetCommonView();
    Sizes& sizes = *m_sizes;
    std::set<uint32_t> touched;
    bool onlyThisJob = false;
    KeskError err = sizes.Touched(touched, onlyThisJob);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!onlyThisJob) return KeskError();
    // The commit's count of the view's items reads the same nodes' versions: it takes its change
    // from this walk when the nodes are the same, those of the versions born since it was kept.
    // Without it (no count kept yet, or its images unreadable) the count reads them itself.
    std::unique_ptr<CurrentItemChange> countChange;
    (void)common->BeginCurrentItemChange(*m_view.GetVersionTable(), m_imageId, countChange);
    if (countChange && countChange->MaxVersion() != m_basis->maxVersion) countChange.reset();
    sizes.CountChangeBy(countChange.get());
    bool consistent = false;
    err = sizes.Collect(touched, consistent);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!consistent) return KeskError();  // some nodes unread: the count reads them itself
    // Touched read every version above the basis, which is the count's, and found each the job's.
    if (countChange) countChange->NoteOnlyEndingAbove();
    common->KeepCurrentItemChange(*m_view.GetVersionTable(), std::move(countChange));
    err = sizes.Write(consistent);
    if (err.IsError()) return err.Push(IDX_HERE);
    applied = consistent;
    return KeskError();
}

KeskError KeepFolderSizeBasis(FSView& view, uint32_t imageId, const std::set<unsigned int>& latestCycle) {
    CommonView* common = view.GetCommonView();
    if (!view.IsOpen() || common == nullptr || !common->IsOpen()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", view.GetPath().c_str());
    }
    Basis basis;
    basis.maxVersion = HighestVersionId(*view.GetVersionTable());
    basis.ids.assign(latestCycle.begin(), latestCycle.end());
    std::vector<uint32_t> open;
    uint32_t newer = 0, maxImage = 0;
    KeskError err = ReadImages(*common, imageId, UINT32_MAX, maxImage, newer, open);
    basis.maxImage = maxImage;
    if (err.IsError()) return err.Push(IDX_HERE);
    for (uint32_t image : open) {
        uint64_t ended = 0;
        err = CountEndedBy(*view.GetVersionTable(), image, ended);
        if (err.IsError()) return err.Push(IDX_HERE);
        basis.openImages.emplace_back(image, ended);
    }
    err = view.SetFolderSizeBasis(EncodeKeptBasis(basis));
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
