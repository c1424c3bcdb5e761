#include "browse/BrowseRegistration.h"

#include <string>

#include "base/IdxUtils.h"
#include "browse/QueryConverters.h"
#include "core/BrowseOperations.h"
#include "core/IdxFSApp.h"
#include "core/SubsystemSteps.h"
#include "messages/BrowseEnums.h"
#include "messages/MessageClasses.h"
#include "results/BrowseInfo.h"
#include "results/SessionCache.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;

constexpr int64_t kBrowseByVersionParent = 2;
constexpr int64_t kBrowseByObjectGuid = 1;

// The plain browse of the first path: its children, or a lookup by GUID.
std::string PlainBrowseQuery(BrowseRequest& request, char separator) {
    const auto paths = request.get(BrowseRequest::kPaths);
    const std::string path = paths.begin() != paths.end() ? (*paths.begin()).get(databrowse::BrowsePath::kPath) : "";
    const int64_t browseBy = request.get(BrowseRequest::kPathType);
    // GUID values are escaped like names, so that a value cannot end its term early.
    if (browseBy == kBrowseByVersionParent) return "version_guid_parent:\"" + Utils::EscapePath(path, toEscapeItems) + "\"";
    if (browseBy == kBrowseByObjectGuid) return "object_guid:\"" + Utils::EscapePath(path, toEscapeItems) + "\"";
    return "l_parent:\"" + QueryPathTerm(path, separator, false) + "\"";
}

KeskError RunBrowse(BrowseOperationRun& run) {
    run.state.queryText = PlainBrowseQuery(run.request, run.app.getDelimiter());
    run.logger.DebugLvl(2, run.caller, "Converted Browse request query string to [%s]", run.state.queryText.c_str());
    KeskError err = run.app.Find(run.state, run.request, run.handler, BROWSE_OP_BROWSE);
    run.dropAtOnce = run.app.CouldDropSortCacheImmediately(run.request);
    return err;
}

KeskError RunFind(BrowseOperationRun& run) {
    KeskError err = run.app.FindWrapper(run.state, run.request, run.handler, BROWSE_OP_FIND, run.processors);
    run.dropAtOnce = run.app.CouldDropSortCacheImmediately(run.request);
    return err;
}

KeskError RunFilteredBrowse(BrowseOperationRun& run) {
    if (run.state.queryText.empty()) run.state.queryText = "(filename:*)";
    KeskError err = run.app.FilteredBrowse(run.state, run.request, run.handler);
    run.dropAtOnce = run.app.CouldDropSortCacheImmediately(run.request);
    return err;
}

KeskError RunAllVersions(BrowseOperationRun& run) {
    return run.app.ViewAllVersions(run.state, run.request, run.handler, run.operation, nullptr);
}

KeskError RunTranslateViewPaths(BrowseOperationRun& run) {
    run.app.FormRestoreQuery(run.state, run.request, false);
    return run.app.TranslateBrowseViewPaths(run.state, run.request, run.handler, BROWSE_OP_TRANSLATE_VIEW_PATHS);
}

KeskError RunVolumeBrowse(BrowseOperationRun& run) {
    run.state.queryText = "mountpoint:true";
    run.logger.DebugLvl(-1, run.caller, "Doing Volume level browse, query [%s]", run.state.queryText.c_str());
    return run.app.FilteredBrowse(run.state, run.request, run.handler);
}

KeskError RunTranslateLongPaths(BrowseOperationRun& run) {
    run.app.FormRestoreQuery(run.state, run.request, false);
    return run.app.TranslateLongPaths(run.state, run.request, run.handler, BROWSE_OP_TRANSLATE_LONG_PATHS);
}

KeskError RunFindByGuid(BrowseOperationRun& run) {
    return run.app.FindByGuid(run.request, run.handler, run.cache->getVersionFilter());
}

KeskError ConvertQueries(IdxFSApp& app, BrowseRequest& request, QResultProcessorsMap_t& processors,
                         browse_info_t& state) {
    return app.ConvertBrowseRequestQueries(request, processors, state);
}

KeskError FillFilter(IdxFSApp& app, databrowse::DatabaseInfo* dbInfo, BrowseRequest& request,
                     BROWSE_REQ_OPTYPE operation, SessionCache*& cache) {
    return app.FillViewSpecificAFileFilter(dbInfo, request, operation, cache);
}

KeskError FillVersionFilters(IdxCTreeApp& app, BrowseRequest& request, VersionFilters_t& filters) {
    return app.FillVersionFilters(request, filters);
}

KeskError FillAclOnlyFileFilter(IdxFSApp& app, BinGuidStr_t& application, CommonView* common, BrowseRequest& request,
                                AfileFilter& filter) {
    return app.FillVersionFilterForACLOnlyFile(application, common, request, filter);
}

KeskError BrowseFromIndex(IdxFSApp& app, browse_info_t& state, databrowse::BrowseRequest& request,
                          BrowseResponseHandler* handler) {
    return app.Find(state, request, handler, BROWSE_OP_BROWSE);
}

void PrepareRestoreQuery(IdxFSApp& app, databrowse::BrowseRequest& request) { app.PrepareQueryForRestore(request); }

}  // namespace

void RegisterBrowse() {
    SubsystemSteps::Registered().browseFromIndex = BrowseFromIndex;
    SubsystemSteps::Registered().prepareRestoreQuery = PrepareRestoreQuery;
    SubsystemSteps::Registered().fillVersionFilters = FillVersionFilters;
    SubsystemSteps::Registered().fillAclOnlyFileFilter = FillAclOnlyFileFilter;
    BrowseOperations::RegisterRequestSteps(ConvertQueries, FillFilter);
    BrowseOperations::Register(BROWSE_OP_BROWSE, RunBrowse);
    BrowseOperations::Register(BROWSE_OP_FIND, RunFind);
    BrowseOperations::Register(BROWSE_OP_FILTERED_BROWSE, RunFilteredBrowse);
    BrowseOperations::Register(BROWSE_OP_ALL_VERSIONS, RunAllVersions);
    BrowseOperations::Register(BROWSE_OP_ALL_VERSIONS_ALT, RunAllVersions);
    BrowseOperations::Register(BROWSE_OP_TRANSLATE_VIEW_PATHS, RunTranslateViewPaths);
    BrowseOperations::Register(BROWSE_OP_VOLUME_BROWSE, RunVolumeBrowse);
    BrowseOperations::Register(BROWSE_OP_TRANSLATE_LONG_PATHS, RunTranslateLongPaths);
    BrowseOperations::Register(BROWSE_OP_FIND_BY_GUID, RunFindByGuid);
}

}  // namespace I2
