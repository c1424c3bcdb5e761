// IdxFSApp's index-log generation for jobs that carry block-level data forward, and for catalog
// jobs, which run the same road over views of their own choosing. The jobs to carry come with the
// request; their archive files get one index-log writer each (or, for a virtual machine's synthetic
// full that maps them onto one target, a single writer), every selected view and component is
// walked once, file-system views version by version, extent views extent by extent, and each
// writer ends with the closing command of its archive file.
//
// A run that ends early lets its writers go unfinished: a writer destroyed before DoneLogging(true)
// removes what it wrote, so no half-carried job is ever played.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/IdxUtils.h"
#include "base/OrbinIdMapper.h"
#include "core/BrowseOpType.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/ActionLogFormat.h"
#include "framework/BrowseResponseHandler.h"
#include "idxclient/IdxLoggingClient.h"
#include "indexdb/CommonView.h"
#include "indexdb/DbView.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "indexdb/NVersionFilter.h"
#include "indexlogs/IndexLogCommands.h"
#include "indexlogs/IndexLogProgress.h"
#include "messages/MessageClasses.h"
#include "qualify/AclChecks.h"
#include "qualify/ExtentWalk.h"
#include "qualify/VersionRules.h"
#include "qualify/VersionWalk.h"
#include "qualify/WalkStages.h"
#include "results/FSAppResponseFormatter.h"
#include "results/ResponseFormatterFactory.h"
#include "results/SessionCache.h"
#include "results/SessionCacheManager.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;
using IndexLogs::Config;

// The additional flag whose value is the list of jobs to carry forward.
constexpr uint32_t kJobListFlagKey = 9;
// Start flags of a block-level writer.
constexpr int kBlockLevelStartFlags = 2;
constexpr int kSkippedComponentLineLevel = 3;

// Image flags and type bits of the pull-forward check. This store marks a committed image with
// 0x1 and gives no image 0x4, so over images as playback leaves them no row is a candidate and
// the check lets the file views be pulled: it never holds back logs of a committed job.
constexpr uint32_t kImageFlagPullable = 0x4;
constexpr uint32_t kImageFlagsNeverPulled = 0xa1;
constexpr uint32_t kImageTypeTape = 0x800;

using ViewComponents = std::map<std::string, std::vector<std::string>>;

bool IsFileView(const std::string& viewId) { return viewId == "VSAFILEVIEW" || viewId == "FILEVIEW"; }

// The jobs of the request's key-9 flags (a later flag read into the same list); false when the
// request names no job list at all.
bool ReadJobList(const BrowseRequest& request, const std::string& indexDbName, EvDebug& logger, const char* fn,
                 databrowse::JobInfoList& jobList) {
    const auto flags = request.get(BrowseRequest::kAdvancedConfig)
                           .get(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                           .get(databrowse::BrowseAdvancedSettings::kJobSelection)
                           .get(databrowse::BrowseJobSelection::kAdditionalFlags);
    for (auto flag : flags) {
        if (static_cast<uint32_t>(flag.get(databrowse::AdditionalFlag::kFlagType)) != kJobListFlagKey) continue;
        const std::string value = flag.get(databrowse::AdditionalFlag::kValue);
        logger.DebugLvl(0, fn, "Job list to carry forward [%s] for BackupsetGuid [%s]", value.c_str(),
                        indexDbName.c_str());
        KeskError error;
        if (jobList.unserialize(value, &error) != 0) {
            // The list keeps what earlier flags gave it; with none, the request is incomplete.
            logger.DebugLvl(-1, fn, "Cannot read the job list to carry forward: %s", error.AsString().c_str());
        }
    }
    return jobList.has(databrowse::JobInfoList::kDbJobInfos);
}

// The information command (type 3) of an archive file, from its row of the archive-file table.
Indexing::IdxCommand RowAfileCommand(const ArchiveFileTableCursor& row) {
    IndexLogs::AfileCommandSpec spec;
    spec.type = ActionLogFormat::AFILE_INFO;
    spec.group = row.GetGroup();
    spec.orbinNumber = row.GetOrbinNumber();
    spec.afileNumber = static_cast<uint32_t>(row.GetAfileNumber());
    spec.afileTime = row.GetCreationTime();
    spec.validOffset = IndexLogs::kWholeAfile;
    spec.flags = row.GetFlags();
    return IndexLogs::MakeAfileCommand(spec);
}

// The information command of the single writer's target, with the flags given.
Indexing::IdxCommand TargetCommand(KeskCRef<databrowse::AfileTarget> target, int64_t flags) {
    using databrowse::AfileTarget;
    IndexLogs::AfileCommandSpec spec;
    spec.type = ActionLogFormat::AFILE_INFO;
    spec.orbinNumber = static_cast<uint32_t>(target.get(AfileTarget::kOrbin));
    spec.afileNumber = static_cast<uint32_t>(target.get(AfileTarget::kAfileNumber));
    spec.afileTime = static_cast<uint32_t>(target.get(AfileTarget::kTime));
    spec.validOffset = IndexLogs::kWholeAfile;
    spec.flags = flags;
    return IndexLogs::MakeAfileCommand(spec);
}

// The archive-file number the pending command of afileId gives its items; 0 without one.
uint32_t PendingAfileNumber(const std::map<unsigned int, Indexing::IdxCommand>& pending, uint32_t afileId) {
    const auto found = pending.find(afileId);
    if (found == pending.end()) return 0;
    return static_cast<uint32_t>(
        found->second.get(Indexing::IdxCommand::kAfileInfo).get(Indexing::IdxAfileInfo::kAfileNumber));
}

// The writer of an item of afileId: the single writer when there is one; null when the archive
// file has none.
IdxLoggingClient* WriterFor(const std::map<unsigned int, IdxLoggingClient*>& writers, uint32_t afileId) {
    auto found = writers.find(0);
    if (found == writers.end()) found = writers.find(afileId);
    return found == writers.end() ? nullptr : found->second;
}

// One pass over one view and component, and what it writes into.
struct BlockLevelPass {
    IdxFSApp& app;
    EvDebug& logger;
    const char* function;
    const IdxMetadata::IdxDbInfo& dbInfo;
    const std::map<unsigned int, IdxLoggingClient*>& writers;
    VersionFilters_t& filters;
    BrowseResponseHandler* handler;
    FSAppResponseFormatter& formatter;
    const std::map<unsigned int, Indexing::IdxCommand>& pending;
    IndexLogProgress progress;
    uint64_t written = 0;

    KeskError Log(IdxLoggingClient& writer, const Indexing::IdxItem& item) {
        Indexing::IdxCommand command;  // its type left unset: an add
        command.set(Indexing::IdxCommand::kItem, Indexing::IdxItem::CRef(item));
        KeskError err = writer.LogItem(dbInfo, std::move(command));
        if (err.IsError()) return err.Push(IDX_HERE);
        ++written;
        return KeskError();
    }
};

// A file-system view: each node's first version in node order, newest first, that is valid and
// qualifies, placed in its archive file's number at its own offset. A version whose archive file
// has no writer leaves its node's place open.
KeskError LogFileSystemView(BlockLevelPass& pass, FSView& view) {
    bool anyAfile = false;
    // A failed question is no answer: the scan goes on and finds what there is.
    if (view.AnyAfileExists(pass.filters.afileFilter.validAfiles, anyAfile).IsSuccess() && !anyAfile) {
        pass.logger.DebugLvl(0, pass.function,
                             "Skip component as none of the selected afiles are present in component [%s]",
                             view.getComponentId().c_str());
        return KeskError();
    }
    const databrowse::BrowseRequest noRequester;  // logs are rebuilt for the job, not shown to anyone
    RequesterAccess access(AclChecker(pass.logger, pass.app.getAppType(), pass.app.getDelimiter()), noRequester);
    AppVersionRules rules(pass.app);
    NVersionFilter places(static_cast<uint32_t>(view.GetNumNodes() + 1), 1);  // node ids start at 1
    QuitCheck<FSView, VersionTableCursor> quit(QuitRule(rules, 1));
    OnePlacePerNode onePlace(places);
    EachRow<FSView, VersionTableCursor> step([&](VersionTableCursor&) {
        pass.progress.Step(pass.logger, pass.function, pass.handler, pass.written);
        pass.filters.skipFakeVersions = false;
    });
    VersionValidity valid(rules, pass.filters);
    QualifiedVersion qualified(rules, pass.filters, &access);
    VersionWalk walk(pass.logger, {&quit, &onePlace, &step, &valid, &qualified});
    KeskError err = walk.WalkByNode(&view, [&](VersionTableCursor& version) -> KeskError {
        Indexing::IdxItem item;
        KeskError formed = pass.formatter.FormFSItem(&view, version, item, false);
        if (formed.IsError()) return formed.Push(IDX_HERE);
        KeskRef<Indexing::FSItem> fsItem = item.edit(Indexing::IdxItem::kFsItem);
        fsItem.set(Indexing::FSItem::kAfileNumber, PendingAfileNumber(pass.pending, version.GetAfileId()));
        fsItem.set(Indexing::FSItem::kOffset, static_cast<int64_t>(version.GetOffset()));
        IdxLoggingClient* writer = WriterFor(pass.writers, version.GetAfileId());
        if (writer == nullptr) return KeskError();  // the node's place stays open
        KeskError logged = pass.Log(*writer, item);
        if (logged.IsError()) return logged.Push(IDX_HERE);
        places.AddVersion(version.GetNodeId());
        return KeskError();
    });
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// An extent view: each extent id's first valid copy in the table's order, placed in its archive
// file's number. A copy whose archive file has no writer leaves its id's place to a later copy.
// The job's quit flag is not looked at here.
KeskError LogExtentView(BlockLevelPass& pass, ExtentView& view) {
    AppVersionRules rules(pass.app);
    ExtentPlaces places;
    OnePlacePerExtentId onePlace(places);
    EachRow<ExtentView, ExtentTableCursor> step([&](ExtentTableCursor&) {
        pass.progress.Step(pass.logger, pass.function, pass.handler, pass.written);
    });
    ExtentValidity valid(rules, pass.filters);
    ExtentWalk walk(pass.logger, {&onePlace, &step, &valid});
    KeskError err = walk.Walk(&view, [&](ExtentTableCursor& extent) -> KeskError {
        Indexing::IdxItem item;
        KeskError formed = pass.formatter.FormExtentItem(&view, extent, item);
        if (formed.IsError()) return formed.Push(IDX_HERE);
        item.edit(Indexing::IdxItem::kExtent)
            .set(Indexing::IdxExtent::kAfileNumber, PendingAfileNumber(pass.pending, extent.GetAfileId()));
        IdxLoggingClient* writer = WriterFor(pass.writers, extent.GetAfileId());
        if (writer == nullptr) return KeskError();  // a later copy of the id may still be logged
        KeskError logged = pass.Log(*writer, item);
        if (logged.IsError()) return logged.Push(IDX_HERE);
        places.Take(extent.GetExtentId());
        return KeskError();
    });
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// The writers of one run, owned by it, in the order their archive files were selected.
struct RunWriters {
    std::map<unsigned int, std::unique_ptr<IdxLoggingClient>> owned;
    std::map<unsigned int, IdxLoggingClient*> byAfile;
    std::map<unsigned int, Indexing::IdxCommand> pending;
    std::vector<unsigned int> order;

    IdxLoggingClient* Start(unsigned int afileId, const IndexLogs::LogRequest& read, const std::string& subclientGuid,
                            const std::string& indexDbName) {
        auto writer = std::make_unique<IdxLoggingClient>();
        // What a writer cannot use is refused by its first write.
        (void)writer->InitializeParams(read.jobId, kBlockLevelStartFlags,
                                       read.sessionId + "_" + std::to_string(afileId), subclientGuid, read.orbinNumber,
                                       read.orbinId, read.appType, read.backupType, read.indexServer, read.clientName,
                                       indexDbName, true, false, nullptr, false, false);
        IdxLoggingClient* raw = writer.get();
        owned[afileId] = std::move(writer);
        byAfile[afileId] = raw;
        order.push_back(afileId);
        return raw;
    }

    // Starts the writers of the selected archive files and makes each archive file valid: in
    // single-writer mode (a synthetic full that maps them onto a target) the one writer of the first
    // mapping's target, whose number every archive file the table holds gives its items; otherwise
    // one writer per archive file the table holds. 22 when the single writer has no target.
    KeskError StartAll(KeskCRef<Config> config, const std::vector<uint32_t>& afileIds, ArchiveFileTable& table,
                       const IndexLogs::LogRequest& read, const std::string& subclientGuid, const std::string& indexDbName,
                       Utils::BitMappedValue& validAfiles) {
        // Announcements are sent unchecked: a writer that cannot write refuses the items that follow.
        if (config.get(Config::kVmSynthFull) != 0 && config.has(Config::kAfileMaps)) {
            const auto maps = config.get(Config::kAfileMaps);
            if (maps.size() == 0 || !maps[0].has(databrowse::AfileToAfileMapElement::kTarget)) {
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 22,
                                               "Afile mapping is not set during VSA Synthetic Full carry forward.");
            }
            const auto target = maps[0].get(databrowse::AfileToAfileMapElement::kTarget);
            IdxLoggingClient* writer = Start(0, read, subclientGuid, indexDbName);
            pending[0] = TargetCommand(target, 0);
            (void)writer->GotAfileInfo(pending[0]);
            for (uint32_t id : afileIds) {
                validAfiles.setId(id);
                ArchiveFileTableCursor* row = table.SearchByAfileId(id, kCompareExact);
                if (row->IsOK()) pending[id] = TargetCommand(target, row->GetFlags());
            }
            return KeskError();
        }
        for (uint32_t id : afileIds) {
            validAfiles.setId(id);
            IdxLoggingClient* writer = Start(id, read, subclientGuid, indexDbName);
            ArchiveFileTableCursor* row = table.SearchByAfileId(id, kCompareExact);
            if (!row->IsOK()) {
                Release(id);
                continue;
            }
            pending[id] = RowAfileCommand(*row);
            (void)writer->GotAfileInfo(pending[id]);
        }
        return KeskError();
    }

    void Release(unsigned int afileId) {
        owned.erase(afileId);
        byAfile.erase(afileId);
        order.erase(std::remove(order.begin(), order.end(), afileId), order.end());
    }

    // The closing command and the end of every writer, in order. Their outcomes are not looked at:
    // a writer that cannot finish leaves no log, and the requester plays what was finished.
    void Finish() {
        for (unsigned int afileId : order) {
            Indexing::IdxCommand& closing = pending[afileId];
            closing.set(Indexing::IdxCommand::kCommandType, ActionLogFormat::AFILE_COMMIT);
            (void)byAfile[afileId]->GotAfileInfo(closing);
            (void)byAfile[afileId]->DoneLogging(true);
        }
        owned.clear();
        byAfile.clear();
        order.clear();
    }
};

}  // namespace

KeskError IdxFSApp::GenerateIdxLogsForBlR(databrowse::BrowseRequest& request, BrowseResponseHandler* handler) {
    const auto selection = IndexLogs::ConfigOf(request).get(Config::kDbSelection);
    ViewComponents viewComponents;
    std::vector<std::string>& everyView = viewComponents[""];
    for (const std::string& component : selection.get(databrowse::IdxLogsDbSelection::kComponents)) {
        everyView.push_back(component);
    }
    return GenerateIdxLogsForBlockLevelImpl(request, handler,
                                            selection.get(databrowse::IdxLogsDbSelection::kSubclientGuid),
                                            selection.get(databrowse::IdxLogsDbSelection::kDatabase), viewComponents);
}

KeskError IdxFSApp::GenerateIdxLogsForBlockLevelImpl(
    databrowse::BrowseRequest& request, BrowseResponseHandler* handler, const std::string& subclientGuid,
    const std::string& indexDbName, const std::map<std::string, std::vector<std::string>>& viewComponents) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    const KeskCRef<Config> config = IndexLogs::ConfigOf(request);
    const IndexLogs::LogRequest read = IndexLogs::ReadLogRequest(request);

    databrowse::JobInfoList jobList;
    if (!ReadJobList(request, indexDbName, m_logger, fn, jobList)) {
        m_logger.DebugLvl(-1, fn, "Job list to carry forward is not set in Browse Request");
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Browse Request is incomplete");
    }
    std::vector<uint64_t> jobIds;
    for (auto job : jobList.get(databrowse::JobInfoList::kDbJobInfos)) {
        if (job.has(databrowse::JobInfo::kExcluded)) continue;  // present with any value: not carried
        jobIds.push_back(static_cast<uint64_t>(job.get(databrowse::JobInfo::kJob)));
    }
    if (jobIds.empty()) {
        m_logger.DebugLvl(-1, fn, " No tape jobs found to carry forward");
        return KeskError();
    }

    CommonView* common = nullptr;
    KeskError err = OpenCommonView(common);
    if (err.IsError()) return err.Push(IDX_HERE);
    std::vector<uint32_t> selected;
    err = common->SelectAFilesForJobs(jobIds, false, selected);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Each archive file once, in the order of its first selection.
    std::vector<uint32_t> afileIds;
    for (uint32_t id : selected) {
        if (std::find(afileIds.begin(), afileIds.end(), id) == afileIds.end()) afileIds.push_back(id);
    }
    if (afileIds.empty()) {
        m_logger.DebugLvl(-1, fn, "There are no afiles to carry forward");
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "There are no afiles to carry forward");
    }

    // The dispatch made the cache before the operation; the hold taken here is given back with the
    // dispatch's own.
    SessionCache* cache = nullptr;
    if (GetCacheForSession(read.sessionId, BROWSE_OP_GENERATE_INDEX_LOGS, cache, false) < 0 || cache == nullptr) {
        m_logger.DebugLvl(-1, fn, "Failed to obtain cache for session [%s]", read.sessionId.c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to obtain cache for session [%s]", read.sessionId.c_str());
    }
    VersionFilters_t filters(cache->getVersionFilter());
    // Only the selected archive files are valid; the set is sized to hold the largest of them, since
    // an id beyond its size would be dropped and an empty set admits every archive file.
    filters.afileFilter.validAfiles.reset(uint64_t{*std::max_element(afileIds.begin(), afileIds.end())} + 1);

    RunWriters writers;
    err = writers.StartAll(config, afileIds, *common->GetArchiveFileTable(), read, subclientGuid, indexDbName,
                           filters.afileFilter.validAfiles);
    if (err.IsError()) {
        m_logger.DebugLvl(-1, fn, "%s", err.GetText().c_str());
        return err.Push(IDX_HERE);
    }

    Indexing::DbProps props;
    err = IdxCTreeDbManager::Instance()->ReadDbProps(m_dbParams, props);
    if (err.IsError()) return err.Push(IDX_HERE);
    std::unique_ptr<FSAppResponseFormatter> formatter = GetResponseFormatter(getDelimiter(), request, filters);

    for (auto view : props.get(Indexing::DbProps::kViews)) {
        const std::string viewId = view.get(Indexing::DbView::kViewId);
        auto entry = viewComponents.find(viewId);
        if (entry == viewComponents.end()) entry = viewComponents.find("");
        for (auto component : view.get(Indexing::DbView::kComponents)) {
            const std::string componentId = component.get(Indexing::DbComponent::kComponentId);
            if (entry == viewComponents.end()) continue;
            const std::vector<std::string>& listed = entry->second;
            if (std::find(listed.begin(), listed.end(), componentId) == listed.end()) {
                m_logger.DebugLvl(kSkippedComponentLineLevel, fn,
                                  "View [%s] Component [%s] is skipped as it is not present in component list",
                                  viewId.c_str(), componentId.c_str());
                continue;
            }
            const IdxMetadata::IdxDbInfo dbInfo = IndexLogs::DbInfoOf(viewId, componentId);
            DbView* opened = nullptr;
            err = OpenDbView(viewId, componentId, opened, true);
            if (err.IsError()) return err.Push(IDX_HERE);
            err = GenerateIdxLogsFromDbViewForBLR(opened, dbInfo, writers.byAfile, filters, handler, formatter.get(),
                                                  writers.pending);
            if (err.IsError()) return err.Push(IDX_HERE);  // the view is left to the dispatch's close
            m_logger.DebugLvl(0, fn, "Finished Processing View [%s] Component [%s]", viewId.c_str(),
                              componentId.c_str());
            (void)CloseDbView(viewId, componentId);  // closing a read view answers success
        }
    }
    writers.Finish();
    return KeskError();
}

KeskError IdxFSApp::GenerateIdxLogsFromDbViewForBLR(DbView* view, IdxMetadata::IdxDbInfo dbInfo,
                                                    std::map<unsigned int, IdxLoggingClient*>& writers,
                                                    VersionFilters_t& filters, BrowseResponseHandler* handler,
                                                    FSAppResponseFormatter* formatter,
                                                    std::map<unsigned int, Indexing::IdxCommand>& pending) {
    // Pseudo and fake versions are carried like any other.
    filters.skipPseudoVersions = false;
    filters.skipFakeVersions = false;
    if (view == nullptr || formatter == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    BlockLevelPass pass{*this, m_logger, m_logger.CallerName(__PRETTY_FUNCTION__), dbInfo, writers, filters,
                        handler, *formatter, pending, IndexLogProgress(), 0};
    KeskError err;
    if (view->GetType() == kDbViewFS) err = LogFileSystemView(pass, *SafeCastDbView<FSView>(view, kDbViewFS));
    if (view->GetType() == kDbViewExtent) err = LogExtentView(pass, *SafeCastDbView<ExtentView>(view, kDbViewExtent));
    return err.IsError() ? err.Push(IDX_HERE) : err;  // other views hold nothing to carry
}

KeskError IdxFSApp::GenerateIdxLogsForCatalogJob(databrowse::BrowseRequest& request, BrowseResponseHandler* handler) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    const KeskCRef<Config> config = IndexLogs::ConfigOf(request);
    const bool pullForward = config.get(Config::kVmSynthFull) != 0;
    Indexing::DbProps props;
    KeskError err = IdxCTreeDbManager::Instance()->ReadDbProps(m_dbParams, props);
    if (err.IsError()) return err.Push(IDX_HERE);
    const auto entity = request.get(BrowseRequest::kEntity);
    const std::string backupSetGuid = entity.get(KeskEntities::GenericEntity::kBackupSetGuid);
    const std::string subclientGuid = entity.get(KeskEntities::GenericEntity::kSubclientGuid);
    const uint64_t jobId = static_cast<uint64_t>(config.get(Config::kJobId));
    const uint32_t orbinNumber = Utils::OrbinIdMapper().idToNumber(static_cast<uint32_t>(config.get(Config::kOrbinId)));

    CommonView* common = nullptr;
    err = OpenCommonView(common);
    if (err.IsError()) return err.Push(IDX_HERE);
    ImageTable* images = common->GetImageTable();
    const ImageTableCursor* image = images->SearchByJobOrbinNumberType(jobId, orbinNumber, 0, kCompareNextUp);
    const bool found = image->IsOK() && image->GetJobId() == jobId && image->GetOrbinNumber() == orbinNumber;
    if (!found && !pullForward) {
        m_logger.DebugLvl(-1, fn, "Job [%d / %llu] is not present. Abort log generation.",
                          static_cast<int>(orbinNumber), static_cast<unsigned long long>(jobId));
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "Job [%d / %llu] is not present. Abort log generation.",
                                       static_cast<int>(orbinNumber), static_cast<unsigned long long>(jobId));
    }

    if (pullForward) {
        // Something is left to pull forward unless an earlier job of the other kind ran after the
        // last tape one.
        int64_t latestTape = 0;
        int64_t latestOther = 0;
        std::unique_ptr<ImageTableCursor> row = images->NewCursor();
        images->Scan(*row);
        for (; row->IsOK(); (*row)++) {
            const uint32_t flags = row->GetFlags();
            if (row->GetJobId() >= jobId || (flags & kImageFlagPullable) == 0 ||
                (flags & kImageFlagsNeverPulled) != 0) {
                continue;
            }
            int64_t& latest = (row->GetType() & kImageTypeTape) != 0 ? latestTape : latestOther;
            latest = std::max<int64_t>(latest, static_cast<int64_t>(row->GetStartTime()));
        }
        if (latestTape < latestOther) {
            if (handler != nullptr) (void)handler->SendWarningReponse("Nothing to pull forward");  // a warning only
            return KeskError();
        }
    }

    ViewComponents selection;
    for (auto view : props.get(Indexing::DbProps::kViews)) {
        const std::string viewId = view.get(Indexing::DbView::kViewId);
        if (IsFileView(viewId) != pullForward) continue;
        std::vector<std::string>& components = selection[viewId];
        components.clear();  // a later view of the same id replaces the earlier one
        for (auto component : view.get(Indexing::DbView::kComponents)) {
            components.push_back(component.get(Indexing::DbComponent::kComponentId));
        }
    }
    return GenerateIdxLogsForBlockLevelImpl(request, handler, subclientGuid, backupSetGuid, selection);
}

}  // namespace I2
