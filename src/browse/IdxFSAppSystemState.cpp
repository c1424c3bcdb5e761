// The narrowing of a new session cache's version filters for the view browsed: the system-state
// view shows only the latest system-state job.
#include <set>

#include "qualify/ValidityComputation.h"
#include "core/BrowseRequestView.h"
#include "core/IdxFSApp.h"
#include "core/ValidityParam.h"
#include "core/VersionFilters.h"
#include "indexdb/CommonView.h"
#include "messages/MessageClasses.h"
#include "results/SessionCache.h"

namespace I2 {

namespace {

constexpr const char* kSystemStateView = "[System State]";

}  // namespace

KeskError IdxFSApp::FillViewSpecificAFileFilter(databrowse::DatabaseInfo* view, databrowse::BrowseRequest& request,
                                                BROWSE_REQ_OPTYPE /*operation*/, SessionCache*& cache) {
    if (view == nullptr || cache == nullptr) return KeskError();
    if (view->get(databrowse::DatabaseInfo::kView) != kSystemStateView) return KeskError();
    KeskError err = FillSystemStateAfileFilter(request, cache->getVersionFilter());
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError IdxFSApp::FillSystemStateAfileFilter(databrowse::BrowseRequest& request, VersionFilters_t& filters) {
    CommonView* common = nullptr;
    KeskError err = OpenCommonView(common);
    if (err.IsError()) return err.Push(IDX_HERE);

    ValidityParam_t validity;
    err = FillValidityParam(request, common, validity);
    if (err.IsError()) {
        (void)CloseDb();
        return err.Push(IDX_HERE);
    }
    // Every system-state version up to the request's time, whatever the request's window.
    validity.fromTime = 0;
    validity.fifthFlag = true;
    for (auto& cycle : validity.cycleTimes) cycle.second = 0;
    validity.jobFilter.jobId = 0;

    std::set<unsigned int> copyAfiles;
    try {
        (void)GetValidAfilesForCopy(validity, common, copyAfiles);
    } catch (const KeskError& raised) {
        (void)CloseDb();
        return raised;  // the copy's archive files are raised, and returned unchanged
    }
    err = ValidityComputation::GetValidAfileList(common, validity, filters.afileFilter, copyAfiles);
    if (err.IsSuccess()) {
        err = ValidityComputation::GetValidImageList(common, validity, filters.imageFilter, filters.afileFilter);
    }
    // A job that backed up no system state (a file of another view only) is not the latest
    // system-state job: narrowed to it, the browsed component would show nothing. The component
    // asked is the one the request reads next (none named: every job counts).
    const std::string component = BrowseRequestView::DbInfoOf(request).get(databrowse::DatabaseInfo::kComponent);
    const ValidityComputation::SystemStateTest holdsSystemState =
        component.empty() ? nullptr
                          : ValidityComputation::HeldInComponents(*this, kSystemStateView, {component},
                                                                  ValidityComputation::Asker::kRequest);
    bool found = false;
    if (err.IsSuccess()) {
        err = ValidityComputation::FetchLatestSystemStateJobAfiles(common, filters, validity.toTime, found,
                                                                   holdsSystemState);
    }
    if (err.IsError()) {
        (void)CloseDb();
        return err.Push(IDX_HERE);
    }
    return KeskError();
}

}  // namespace I2
