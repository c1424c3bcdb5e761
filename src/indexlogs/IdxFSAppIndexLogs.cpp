// IdxFSApp's index-log generation (browse operation 17): the entry, which picks the catalog-job,
// block-level or file-system path, and the file-system path, which rebuilds the index logs of a
// job that carries items forward into one index-log writer: announcements of the archive files the
// items go to, the items of every selected view and component (GenerateIdxLogsFromDbView), and
// the commits of those archive files. The logs are not played here: the browse worker holds the
// database, so the requester hands them to playback afterwards, as an agent's logs are handed.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/IdxUtils.h"
#include "base/OrbinIdMapper.h"
#include "core/BrowseOpType.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/ActionLogFormat.h"
#include "idxclient/IdxLoggingClient.h"
#include "indexdb/CommonView.h"
#include "indexlogs/IndexLogCommands.h"
#include "messages/MessageClasses.h"
#include "results/ResponseFormatterFactory.h"
#include "results/SessionCache.h"
#include "results/SessionCacheManager.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;
using IndexLogs::Config;

// What the file-system path reads of the request, and keeps for the length of one call.
struct FSIndexLogRequest : IndexLogs::LogRequest {
    int32_t mappingType = 0;
};

FSIndexLogRequest ReadRequest(const BrowseRequest& request) {
    FSIndexLogRequest read;
    static_cast<IndexLogs::LogRequest&>(read) = IndexLogs::ReadLogRequest(request);
    read.mappingType = static_cast<int32_t>(IndexLogs::ConfigOf(request).get(Config::kMapping));
    return read;
}

// The announcement (type 3) or commit (type 4) of a path entry's archive file.
Indexing::IdxCommand PathAfileCommand(int64_t type, KeskCRef<databrowse::PathToAfileMap> entry,
                                      const FSIndexLogRequest& read) {
    using databrowse::PathToAfileMap;
    IndexLogs::AfileCommandSpec spec;
    spec.type = type;
    spec.group = entry.get(PathToAfileMap::kAfileGroup);
    spec.orbinNumber = read.orbinNumber;
    spec.afileNumber = static_cast<uint32_t>(entry.get(PathToAfileMap::kAfileNumber));
    spec.afileTime = static_cast<uint32_t>(entry.get(PathToAfileMap::kTime));
    if (type == ActionLogFormat::AFILE_COMMIT) spec.validOffset = IndexLogs::kWholeAfile;
    spec.jobId = static_cast<int64_t>(read.jobId);
    spec.flags = entry.get(PathToAfileMap::kPathFlags);
    return IndexLogs::MakeAfileCommand(spec);
}

// The announcement of a mapping's target archive file.
Indexing::IdxCommand TargetAfileCommand(KeskCRef<databrowse::AfileTarget> target) {
    using databrowse::AfileTarget;
    IndexLogs::AfileCommandSpec spec;
    spec.type = ActionLogFormat::AFILE_INFO;
    spec.orbinNumber = Utils::OrbinIdMapper().idToNumber(static_cast<uint32_t>(target.get(AfileTarget::kOrbin)));
    spec.afileNumber = static_cast<uint32_t>(target.get(AfileTarget::kAfileNumber));
    spec.afileTime = static_cast<uint32_t>(target.get(AfileTarget::kTime));
    spec.validOffset = IndexLogs::kWholeAfile;
    spec.flags = IndexLogs::kTargetAfileFlags;
    return IndexLogs::MakeAfileCommand(spec);
}

// The entry of the mapping for the view and component: the first that names both, else the first
// of the list with noMatch set. REQUIRES: the list is not empty.
KeskCRef<databrowse::ViewIdComponentIdToAfileMap> EntryFor(KeskCRef<Config> config, const std::string& view,
                                                          const std::string& component, bool& noMatch) {
    using databrowse::ViewIdComponentIdToAfileMap;
    const auto entries = config.get(Config::kViewComponentMaps);
    for (auto entry : entries) {
        if (entry.get(ViewIdComponentIdToAfileMap::kViewId) == view &&
            entry.get(ViewIdComponentIdToAfileMap::kComponentId) == component) {
            noMatch = false;
            return entry;
        }
    }
    noMatch = true;
    return entries[0];
}

}  // namespace

KeskError IdxFSApp::GenerateIdxLogs(databrowse::BrowseRequest& request, BrowseResponseHandler* handler) {
    if (IndexLogsAreCatalogJobs()) return GenerateIdxLogsForCatalogJob(request, handler);
    if (!IndexLogs::HasConfig(request)) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__),
                          "GenerateIdxLogs Extended Config is not set in Browse Request");
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Browse Request is incomplete");
    }
    const KeskCRef<Config> config = IndexLogs::ConfigOf(request);
    // Through the table, so that an application class may replace either path.
    if (config.has(Config::kCatalogJob)) return GenerateIdxLogsForCatalogJob(request, handler);
    if (config.has(Config::kDbSelection)) return GenerateIdxLogsForBlR(request, handler);
    return GenerateIdxLogsForFSImpl(request, handler);
}

KeskError IdxFSApp::GenerateIdxLogsForFSImpl(databrowse::BrowseRequest& request, BrowseResponseHandler* handler) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    const FSIndexLogRequest read = ReadRequest(request);
    const KeskCRef<Config> config = IndexLogs::ConfigOf(request);
    IdxLoggingClient writer;
    m_logger.DebugLvl(0, fn, "Generating IdxLogs from DB [%s] for job Id [%llu] stream Id [%s] clientName [%s]",
                      read.backupSet.c_str(), static_cast<unsigned long long>(read.jobId), read.sessionId.c_str(),
                      read.clientName.c_str());

    const auto subclients = request.get(BrowseRequest::kTarget)
                                .get(databrowse::IndexTargetInfo::kIndexTarget)
                                .get(databrowse::IndexTarget::kIndexDbInfo)
                                .get(databrowse::IndexDBInfo::kSubclients);
    if (subclients.size() != 1) {
        m_logger.DebugLvl(-1, fn, "Only one subclient info is expected");
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Browse Request is incomplete");
    }
    (void)writer.InitializeParams(read.jobId, 0, read.sessionId, subclients[0].get(databrowse::SubclientInfo::kGuid),
                                  read.orbinNumber, read.orbinId, read.appType, read.backupType,
                                  read.indexServer, read.clientName, read.backupSet, true, false, nullptr, false,
                                  false);  // what cannot be used is refused by the first write

    // The dispatch made the cache before the operation; the hold taken here is given back with the
    // dispatch's own, which returns every hold of this thread.
    SessionCache* cache = nullptr;
    if (GetCacheForSession(read.sessionId, BROWSE_OP_GENERATE_INDEX_LOGS, cache, false) < 0 || cache == nullptr) {
        m_logger.DebugLvl(-1, fn, "Failed to obtain cache for session [%s]", read.sessionId.c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to obtain cache for session [%s]", read.sessionId.c_str());
    }
    VersionFilters_t filters(cache->getVersionFilter());
    std::unique_ptr<FSAppResponseFormatter> formatter = GetResponseFormatter(getDelimiter(), request, filters);

    const bool noPathMaps = !config.has(Config::kViewComponentMaps) || config.get(Config::kViewComponentMaps).size() == 0;
    const bool noAfileMaps = !config.has(Config::kAfileMaps) || config.get(Config::kAfileMaps).size() == 0;
    if (read.mappingType == IndexLogs::kMappingByPath && noPathMaps) {
        m_logger.DebugLvl(-1, fn, "View Component To Afile list is Empty");
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Browse Request is incomplete");
    }
    if (read.mappingType == IndexLogs::kMappingByAfile && noAfileMaps) {
        m_logger.DebugLvl(-1, fn, "Afile To Afile list is Empty");
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Browse Request is incomplete");
    }

    std::vector<databrowse::AfileToAfileMapElement> afileMap;
    if (read.mappingType == IndexLogs::kMappingByAfile) {
        KeskError err = writer.Initialize();
        if (err.IsError()) return err.Push(IDX_HERE);
        err = MapSourceAfiles(request, writer, filters, afileMap);
        if (err.IsError()) return err.Push(IDX_HERE);
    }

    Indexing::DbProps props;
    KeskError err = IdxCTreeDbManager::Instance()->ReadDbProps(m_dbParams, props);
    if (err.IsError()) return err.Push(IDX_HERE);
    std::set<std::string> selectedViews;
    for (auto entry : config.get(Config::kViewComponentMaps)) {
        selectedViews.insert(entry.get(databrowse::ViewIdComponentIdToAfileMap::kViewId));
    }
    for (auto view : props.get(Indexing::DbProps::kViews)) {
        const std::string viewId = view.get(Indexing::DbView::kViewId);
        if (read.mappingType == IndexLogs::kMappingByPath && selectedViews.count(viewId) == 0) continue;
        for (auto component : view.get(Indexing::DbView::kComponents)) {
            err = WriteComponentIndexLogs(request, viewId, component.get(Indexing::DbComponent::kComponentId), writer,
                                          filters, handler, formatter.get(), afileMap);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        err = CommitIndexLogAfiles(request, writer);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    m_logger.DebugLvl(0, fn, "Committed all Afiles");
    err = writer.DoneLogging(true);
    return err.IsError() ? err.Push(IDX_HERE) : err;
}

KeskError IdxFSApp::MapSourceAfiles(databrowse::BrowseRequest& request, IdxLoggingClient& writer,
                                    VersionFilters_t& filters,
                                    std::vector<databrowse::AfileToAfileMapElement>& afileMap) {
    using databrowse::AfileSource;
    using databrowse::AfileToAfileMapElement;
    CommonView* common = nullptr;
    KeskError err = OpenCommonView(common);
    if (err.IsError()) return err.Push(IDX_HERE);
    // From here on only versions in the source archive files are valid. The set is sized to hold
    // every id resolved: one set beyond its size would be dropped, and an empty set admits all.
    Utils::BitMappedValue& valid = filters.afileFilter.validAfiles;
    uint64_t size = valid.getMaxSize();
    std::vector<uint32_t> resolved;
    const KeskListRef<AfileToAfileMapElement> elements = IndexLogs::EditConfigOf(request).edit(Config::kAfileMaps);
    for (size_t i = 0; i < elements.size(); ++i) {
        KeskRef<AfileSource> source = elements[i].edit(AfileToAfileMapElement::kSource);
        uint32_t afileId = 0;
        err = common->GetAfileId(static_cast<uint64_t>(source.get(AfileSource::kAfileNumber)),
                                 Utils::OrbinIdMapper().idToNumber(static_cast<uint32_t>(source.get(AfileSource::kOrbin))),
                                 afileId);
        if (err.IsError()) return err.Push(IDX_HERE);
        source.set(AfileSource::kAfileNumber, afileId);
        resolved.push_back(afileId);
        size = std::max<uint64_t>(size, uint64_t{afileId} + 1);
        valid.reset(size);
        for (uint32_t id : resolved) valid.setId(id);
        Indexing::IdxCommand announcement = TargetAfileCommand(elements[i].get(AfileToAfileMapElement::kTarget));
        (void)writer.GotAfileInfo(announcement);  // a failed announcement does not stop the items
    }
    for (size_t i = 0; i < elements.size(); ++i) afileMap.emplace_back(KeskCRef<AfileToAfileMapElement>(elements[i]));
    return KeskError();
}

KeskError IdxFSApp::WriteComponentIndexLogs(databrowse::BrowseRequest& request, const std::string& view,
                                            const std::string& component, IdxLoggingClient& writer,
                                            VersionFilters_t& filters, BrowseResponseHandler* handler,
                                            FSAppResponseFormatter* formatter,
                                            std::vector<databrowse::AfileToAfileMapElement>& afileMap) {
    using databrowse::PathToAfileMap;
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    const FSIndexLogRequest read = ReadRequest(request);
    const IdxMetadata::IdxDbInfo dbInfo = IndexLogs::DbInfoOf(view, component);
    m_logger.DebugLvl(0, fn, "Processing View [%s] Component [%s]", view.c_str(), component.c_str());
    if (read.mappingType != IndexLogs::kMappingByPath && read.mappingType != IndexLogs::kMappingByAfile) {
        m_logger.DebugLvl(0, fn, "Unsupported mapping type %d. Fail operation.", read.mappingType);
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unsupported mapping type %d. Fail operation.", read.mappingType);
    }
    // Opens the view, has its versions written and closes it (a view whose write failed stays open).
    auto writeView = [&](bool noMatch, uint32_t afileNumber, uint32_t afileTime, std::string path,
                         std::vector<databrowse::AfileToAfileMapElement>* map) -> KeskError {
        DbView* opened = nullptr;
        KeskError err = OpenDbView(view, component, opened, true);
        if (err.IsError()) return err.Push(IDX_HERE);
        err = GenerateIdxLogsFromDbView(opened, dbInfo, &writer, noMatch, afileNumber, afileTime, path, filters,
                                        handler, formatter, map);
        if (err.IsError()) return err.Push(IDX_HERE);
        m_logger.DebugLvl(0, fn, "Finished Processing View [%s] Component [%s]", view.c_str(), component.c_str());
        (void)CloseDbView(view, component);  // closing a read view answers success
        return KeskError();
    };
    if (read.mappingType == IndexLogs::kMappingByAfile) return writeView(false, 0, 0, "/", &afileMap);

    bool noMatch = false;
    const auto entry = EntryFor(IndexLogs::ConfigOf(request), view, component, noMatch);
    for (auto pathEntry : entry.get(databrowse::ViewIdComponentIdToAfileMap::kPathMaps)) {
        Indexing::IdxCommand announcement = PathAfileCommand(ActionLogFormat::AFILE_INFO, pathEntry, read);
        KeskError err = writer.GotAfileInfo(announcement);
        if (err.IsError()) return err.Push(IDX_HERE);
        err = writeView(noMatch, static_cast<uint32_t>(pathEntry.get(PathToAfileMap::kAfileNumber)),
                        static_cast<uint32_t>(pathEntry.get(PathToAfileMap::kTime)), pathEntry.get(PathToAfileMap::kPath),
                        nullptr);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

KeskError IdxFSApp::CommitIndexLogAfiles(databrowse::BrowseRequest& request, IdxLoggingClient& writer) {
    using databrowse::PathToAfileMap;
    const FSIndexLogRequest read = ReadRequest(request);
    // Every archive file of the whole list after each view: a commit is idempotent in playback.
    std::set<uint32_t> committed;
    for (auto entry : IndexLogs::ConfigOf(request).get(Config::kViewComponentMaps)) {
        for (auto pathEntry : entry.get(databrowse::ViewIdComponentIdToAfileMap::kPathMaps)) {
            const uint32_t number = static_cast<uint32_t>(pathEntry.get(PathToAfileMap::kAfileNumber));
            if (committed.count(number) != 0) continue;
            Indexing::IdxCommand commit = PathAfileCommand(ActionLogFormat::AFILE_COMMIT, pathEntry, read);
            KeskError err = writer.GotAfileInfo(commit);
            if (err.IsError()) return err.Push(IDX_HERE);
            committed.insert(number);
            m_logger.DebugLvl(3, m_logger.CallerName(__PRETTY_FUNCTION__), "Committed Afile %d", static_cast<int>(number));
        }
    }
    return KeskError();
}

}  // namespace I2
