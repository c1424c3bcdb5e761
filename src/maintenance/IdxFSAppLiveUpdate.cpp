// The live update of one view and component: the erase (the browse operation of the erase's
// operation codes) and the tag and extent updates of a live-update worker.
//
// An erase flags as erased every version of its paths older than the erase time, and lowers the
// folders above by the size of each node whose current version it erased. Its flags and its folder
// changes commit as one unit: a crash leaves the component erased with its sizes lowered, or as it
// was, never one without the other.
#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/BrowseRequestView.h"
#include "core/CoreRecords.h"
#include "core/IdxFSApp.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSView.h"
#include "indexdb/FSViewTags.h"
#include "indexdb/IndexStore.h"
#include "indexdb/NVersionFilter.h"
#include "indexdb/QueryResult.h"
#include "indexdb/ResultSet.h"
#include "indexdb/VersionTableIterator.h"
#include "maintenance/ErasedBytesCarry.h"
#include "maintenance/LiveUpdateMoments.h"
#include "maintenance/LiveUpdateRequestHandler.h"
#include "playback/IdxFolderSizeUpdater.h"
#include "results/BrowseInfo.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;
using Indexing::IdxLiveUpdateReq;

std::atomic<EraseFlaggedHook> g_flaggedHook{nullptr};

// Versions whose erase frees no space: folders, versions deleted by the user, and those of bit 11.
constexpr uint32_t kFreesNothing = VersionFlags::kFolder | VersionFlags::kDeletedByUser | 0x800u;

// What the erase keeps of a version it flags.
struct FlaggedVersion {
    uint64_t id = 0;
    uint32_t parent = 0;
    uint32_t flags = 0;  // before the erase
    uint32_t deathImage = 0;
    uint64_t appSize = 0;
};

constexpr uint64_t ColumnBit(int column) { return uint64_t{1} << column; }

// A node the erase flags a version of, as its "Erased file" line names it.
struct ErasedNode {
    uint32_t parent = 0;
    uint32_t nameId = 0;
    bool named = false;  // its name was read with its version, at nameAt in the walk's names
    size_t nameAt = 0;
    size_t nameSize = 0;
};

// The low 32 bits of the request's to-time, a signed value, widened for the unsigned comparison
// with a version's backup time.
uint64_t EraseTimeOf(const BrowseRequest& request) {
    const int64_t toTime = request.get(BrowseRequest::kTimeRange).get(databrowse::BrowseTimeRange::kToTime);
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(toTime)));
}

// Logs "Erased file" for each node, in the order the erase met them. The files of one folder come
// together: the folder's path is read once for all of them. The lines reach the log in large
// pieces, all of them by the return.
void LogErasedFiles(IdxFSApp& app, EvDebug& logger, const char* caller, FSView* view,
                    const std::vector<ErasedNode>& nodes, std::string_view names) {
    if (!logger.IsWritten(1)) return;
    EvDebugLines lines(logger, 1, caller);
    const char delimiter = app.getDelimiter();
    uint32_t folder = 0;
    bool folderRead = false;
    bool folderFound = false;
    std::string folderPath;
    std::string spare;
    std::string path;
    for (const ErasedNode& node : nodes) {
        // A name or folder that cannot be read leaves the line's path empty: the line is all it is for.
        path.clear();
        std::string_view name;
        if (node.named) name = names.substr(node.nameAt, node.nameSize);
        if (node.named || view->GetName(node.nameId, spare, name).IsSuccess()) {
            if (node.parent == 0) {
                path.assign(name);
            } else {
                if (!folderRead || folder != node.parent) {
                    folder = node.parent;
                    folderRead = true;
                    folderFound = view->GetPathForDir(folder, folderPath);
                }
                if (folderFound) {
                    path = folderPath;
                    if (folderPath.size() != 1 || folderPath[0] != delimiter) path += delimiter;
                    path.append(name);
                }
            }
        }
        lines.Add("Erased file: [%s]", path.c_str());
    }
}

// What the walk of an erase chose: the versions to flag, and the nodes it names in its lines.
struct EraseSelection {
    std::vector<FlaggedVersion> flagged;
    std::vector<int64_t> flaggedIds;          // the ids of flagged
    std::vector<int64_t> nodes;              // every node with a version in flagged, once
    std::vector<ErasedNode> erasedNodes;     // the same, in the order met
    std::string names;                       // the names of erasedNodes read beside their versions
    bool quit = false;                       // the job was told to quit: the walk ended early
};

// Chooses the versions of results older than eraseTime and not yet flagged, in id order, checking
// the quit flag after each. Writes nothing. A read that fails is the erase's failure.
KeskError ChooseVersions(IdxFSApp& app, EvDebug& logger, FSView* view, ResultSet& results, uint64_t eraseTime,
                         EraseSelection& chosen) {
    // Most of a selection is flagged (an erase of what was backed up before now): room is made for
    // all of it at once.
    const size_t selected = results.Size();
    chosen.flagged.reserve(selected);
    chosen.flaggedIds.reserve(selected);
    chosen.nodes.reserve(selected);
    chosen.erasedNodes.reserve(selected);
    NVersionFilter firstOfNode(static_cast<uint32_t>(view->GetNumNodes()), 1);
    VersionTable* versions = view->GetVersionTable();
    std::unique_ptr<VersionTableCursor> cursor = versions->NewCursor();
    VersionTableCursor& version = *cursor;
    // The rows are read for these columns only: their GUIDs and other columns are not decoded.
    version.ReadOnlyColumnMask(ColumnBit(VersionTableCursor::kId) | ColumnBit(VersionTableCursor::kNode) |
                               ColumnBit(VersionTableCursor::kParent) | ColumnBit(VersionTableCursor::kNameId) |
                               ColumnBit(VersionTableCursor::kFlags) | ColumnBit(VersionTableCursor::kOrderBy) |
                               ColumnBit(VersionTableCursor::kDeathImage) | ColumnBit(VersionTableCursor::kAppSize));
    const auto visit = [&](CTreeCursorBase&, const std::string_view* name) {
        if (version.GetOrderBy() >= eraseTime) return true;
        const uint32_t flags = version.GetFlags();
        if (flags & VersionFlags::kErased) return true;
        FlaggedVersion& kept = chosen.flagged.emplace_back();
        kept.id = version.GetVersionId();
        kept.parent = version.GetParentId();
        kept.flags = flags;
        kept.deathImage = version.GetDeathImage();
        kept.appSize = version.GetAppSize();
        chosen.flaggedIds.push_back(static_cast<int64_t>(kept.id));
        const uint32_t node = version.GetNodeId();
        if (firstOfNode.AddVersion(node)) {
            chosen.nodes.push_back(node);
            ErasedNode& erased = chosen.erasedNodes.emplace_back();
            erased.parent = kept.parent;
            erased.nameId = version.GetNameId();
            // Only a name id that names the version's own node names the node's row.
            if (name != nullptr && erased.nameId == (node | kNameIdOfNode)) {
                erased.nameAt = chosen.names.size();
                erased.nameSize = name->size();
                erased.named = true;
                chosen.names.append(*name);
            }
        }
        if (EraseFlaggedHook hook = g_flaggedHook.load()) hook(chosen.flagged.size());
        chosen.quit = app.GetJobInfoObject() != nullptr && app.GetJobInfoObject()->ShouldQuitJob();
        return !chosen.quit;
    };
    // The selection's ids lie in runs (the items of a folder written together): a run is read by one
    // statement, with the names the lines need read beside it from the node rows, which follow each
    // other as the versions do.
    const bool logsNames = logger.IsWritten(1);
    const VersionTable::JoinedBytes nodeNames{view->GetNodeTable(), VersionTableCursor::kNode, NodeTableCursor::kName};
    std::vector<uint64_t> ids = results.Ids();
    if (!results.IsSorted()) std::sort(ids.begin(), ids.end());
    for (size_t first = 0; first < ids.size() && !chosen.quit;) {
        size_t last = first;
        while (last + 1 < ids.size() && ids[last + 1] == ids[last] + 1) ++last;
        const bool read = logsNames ? versions->VisitIdRange(version, VersionTable::kById, ids[first], ids[last],
                                                             nodeNames, visit)
                                    : versions->VisitIdRange(version, VersionTable::kById, ids[first], ids[last],
                                                             [&](CTreeCursorBase& row) { return visit(row, nullptr); });
        if (!read) {
            // An erase that could not read all it selected flags nothing: sent again, it does it whole.
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to read the versions of the erase in view [%s]: %s",
                                           view->GetPath().c_str(), versions->GetLastError().GetText().c_str());
        }
        first = last + 1;
    }
    return KeskError();
}

// Flags the versions of results older than eraseTime and lowers the folders above; freed: the
// bytes the committed erase freed. One unit: a read or write that fails undoes the whole erase; a
// quit commits what was flagged, with its folder changes, and answers 1003.
KeskError EraseVersions(IdxFSApp& app, EvDebug& logger, FSView* view, ResultSet& results, uint64_t eraseTime,
                        long long& freed) {
    const char* caller = logger.CallerName(__PRETTY_FUNCTION__);
    freed = 0;
    IndexTransaction unit(view->GetStoreShared());
    KeskError err = unit.Begin();
    if (err.IsError()) return err.Push(IDX_HERE);

    // The walk only chooses; the flags are written together after it, in the same unit.
    EraseSelection chosen;
    err = ChooseVersions(app, logger, view, results, eraseTime, chosen);
    if (err.IsError()) return err.Push(IDX_HERE);
    VersionTable* versions = view->GetVersionTable();
    if (versions->MarkErased(chosen.flaggedIds) != 0) {
        logger.DebugLvl(-1, caller, "Failed to update version GUID ");
        // Nothing is kept of an erase that could not flag all it selected: sent again, it erases
        // and counts the whole selection.
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to flag every version of the erase in view [%s]: %s",
                                       view->GetPath().c_str(), versions->GetLastError().GetText().c_str());
    }
    LogErasedFiles(app, logger, caller, view, chosen.erasedNodes, chosen.names);

    // A node frees its size once, when the erase flagged its current version, whatever order the
    // versions came in; a version a later job ended is no longer in the sizes above it.
    std::sort(chosen.nodes.begin(), chosen.nodes.end());
    std::vector<uint64_t> latestIds;
    err = view->GetLatestVersions(chosen.nodes, latestIds);
    if (err.IsError()) return err.Push(IDX_HERE);
    std::sort(latestIds.begin(), latestIds.end());
    IdxFolderSizeUpdater sizes(view);
    long long total = 0;
    for (const FlaggedVersion& version : chosen.flagged) {
        if (!std::binary_search(latestIds.begin(), latestIds.end(), version.id)) continue;
        if ((version.flags & kFreesNothing) != 0 || version.deathImage != 0) continue;
        total += static_cast<long long>(version.appSize);
        const bool counted = (version.flags & VersionFlags::kNotCounted) == 0 ||
                             (version.flags & VersionFlags::kCountedAnyway) != 0;
        if (counted) sizes.AddFolderDelta(version.parent, -static_cast<long long>(version.appSize));
    }
    if (view->IsSizeCalcRequired()) {
        err = sizes.UpdateFolderSizeInDB(&app);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    err = unit.Commit();
    if (err.IsError()) return err.Push(IDX_HERE);
    freed = total;
    if (chosen.quit) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "Service shutdown or quit recived");
    return KeskError();
}

}  // namespace

void SetEraseFlaggedHook(EraseFlaggedHook hook) { g_flaggedHook.store(hook); }

KeskError IdxFSApp::LiveUpdate(browse_info_t& state, databrowse::BrowseRequest& request, BrowseResponseHandler* handler,
                               VersionFilters_t&) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const auto dbInfo = BrowseRequestView::DbInfoOf(request);
    std::string viewId = dbInfo.get(databrowse::DatabaseInfo::kView);
    const std::string componentId = dbInfo.get(databrowse::DatabaseInfo::kComponent);
    FSView* view = nullptr;
    KeskError err = OpenFsView(viewId, componentId, view);
    if (err.IsError()) return err.Push(IDX_HERE);
    m_logger.DebugLvl(1, caller, "Starting LiveUpdate for view [%s] component [%s]", viewId.c_str(), componentId.c_str());
    FormRestoreQuery(state, request, false);
    auto* liveHandler = dynamic_cast<LiveUpdateResponseHandler*>(handler);
    if (liveHandler == nullptr) {
        m_logger.DebugLvl(1, caller, "Something wrong happened during LiveUpdate [%s] for view [%s] component [%s]",
                          request.AsString().c_str(), viewId.c_str(), componentId.c_str());
    }
    ResultSet results;
    QueryResult queryResult(&results);
    {
        // One read snapshot for the selection: the file's lock is taken once, not once a statement.
        IndexReadSnapshot snapshot(view->GetStoreShared());
        err = ParseAndEvaluateQuery(view, state.queryText, queryResult, QueryOptions());
    }
    if (err.IsError()) return err.Push(IDX_HERE);
    if (IsLinkView(viewId) && !queryResult.GetMissingPaths().empty()) {
        m_logger.DebugLvl(0, caller, "Probably looking for BrowseViewLinks as the viewId is [%s]", viewId.c_str());
        std::set<std::string> paths = queryResult.GetMissingPaths();
        return CheckAndResolveBrowseViewLinks(paths, request, handler, view, nullptr, nullptr);
    }
    if (!BrowseRequestView::IsLiveUpdateCode(request.get(BrowseRequest::kOpType))) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unknown type of Live Update recieved");
    }
    const uint64_t eraseTime = EraseTimeOf(request);
    m_logger.DebugLvl(1, caller, "Strarting erase operation, it has erase time [%llu]",
                      static_cast<unsigned long long>(eraseTime));
    long long freed = 0;
    // The erase commits with what its transaction freed here so far (ErasedBytesCarry.h).
    IndexTransaction unit(view->GetStoreShared());
    err = unit.Begin();
    if (err.IsError()) return err.Push(IDX_HERE);
    err = EraseVersions(*this, m_logger, view, results, eraseTime, freed);
    // A quit commits what was flagged before it answers 1003; any other failure committed nothing.
    if (err.IsError() && err.GetErrNo() != 1003) return err.Push(IDX_HERE);
    KeskError kept;
    if (liveHandler != nullptr) kept = CarryErasedBytes(*view, m_dbParams, liveHandler->GetTransactionId(), freed);
    if (kept.IsSuccess()) kept = unit.Commit();
    if (kept.IsError()) return kept.Push(IDX_HERE);
    // What committed counts, also when a quit ended the erase early.
    if (liveHandler != nullptr) liveHandler->AddSpaceReclaimed(freed);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

namespace {

// The names and values of the request's tags.
FSViewTags::Tags TagsOf(const IdxLiveUpdateReq& request) {
    FSViewTags::Tags tags;
    for (auto tag : request.get(IdxLiveUpdateReq::kTags)) {
        tags[tag.get(Indexing::IdxTagInfo::kTagName)] = tag.get(Indexing::IdxTagInfo::kTagValue);
    }
    return tags;
}

// Adds, removes or replaces the request's tags on every item of its paths and below.
KeskError ApplyTagUpdate(IdxFSApp& app, FSView* view, Indexing::IdxLiveUpdateReq& request) {
    BrowseRequest selection(request.get(IdxLiveUpdateReq::kBrowseRequest));
    if (selection.get(BrowseRequest::kPaths).size() == 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "A tag update names no path");
    }
    browse_info_t state;
    app.FormRestoreQuery(state, selection, false);
    ResultSet results;
    KeskError err = app.ParseAndEvaluateQuery(view, state.queryText, results, QueryOptions());
    if (err.IsError()) return err.Push(IDX_HERE);
    std::set<uint32_t> nodes;
    VersionTableIterator iterator;
    for (VersionTableCursor* version = iterator.First(&results, view->GetVersionTable());
         version != nullptr && version->IsOK(); version = iterator.Next()) {
        nodes.insert(version->GetNodeId());
    }
    const FSViewTags::Tags tags = TagsOf(request);
    std::set<std::string> names;
    for (const auto& entry : tags) names.insert(entry.first);
    FSViewTags store(*view);
    const int64_t type = request.get(IdxLiveUpdateReq::kUpdateType);
    for (uint32_t node : nodes) {
        if (type == 3) err = store.Add(node, tags);
        if (type == 4) err = store.Remove(node, names);
        if (type == 5) err = store.Override(node, tags);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    // A value replaced or removed from its last node goes.
    err = store.DropUnusedValues();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace

KeskError IdxFSApp::DoLiveUpdate(LiveUpdateParam_t* param) {
    if (param == nullptr || param->request == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    IdxLiveUpdateReq& request = *param->request;
    const auto dbInfo = request.get(IdxLiveUpdateReq::kDatabaseInfo);
    const std::string dbGroup = request.get(IdxLiveUpdateReq::kGroup);
    KeskError err = OpenDb(db_params_t(dbGroup, dbInfo.get(databrowse::DatabaseInfo::kDb)), DBMODE_WRITE);
    if (err.IsError()) return err.Push(IDX_HERE);
    std::string component = dbInfo.get(databrowse::DatabaseInfo::kComponent);
    if (component.empty()) component = param->componentId;
    const int64_t type = request.get(IdxLiveUpdateReq::kUpdateType);

    const bool extents = param->viewId == kExtentViewId;
    FSView* fsView = nullptr;
    ExtentView* extentView = nullptr;
    CommonView* common = nullptr;
    if (extents) {
        err = OpenExtentView(kExtentViewId, component, extentView, true);
    } else {
        // Tags go to items the index holds: a component it does not have is not made for them.
        DbView* existing = nullptr;
        err = OpenDbView(param->viewId, component, existing, false);
        if (err.IsSuccess()) err = OpenFsView(param->viewId, component, fsView);
    }
    if (err.IsSuccess()) err = OpenCommonView(common);
    if (err.IsSuccess()) {
        IndexTransaction unit(common->GetStoreShared());
        err = unit.Begin();
        if (err.IsSuccess() && type >= 3 && type <= 5 && fsView != nullptr) err = ApplyTagUpdate(*this, fsView, request);
        if (err.IsSuccess() && (type == 6 || type == 7) && extentView != nullptr) err = extentView->DoLiveUpdate(request);
        if (err.IsSuccess()) err = unit.Commit();
    }
    if (err.IsError()) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__),
                          "Error during live update at backupset [%s], update type [%d], err [%s]", dbGroup.c_str(),
                          static_cast<int>(type), err.GetText().c_str());
        err.Push(IDX_HERE);
    }
    (void)CloseDb();  // the unit committed or rolled back already
    return err;
}

}  // namespace I2
