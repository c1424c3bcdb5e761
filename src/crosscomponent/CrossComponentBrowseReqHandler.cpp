// The handler's making and its entry: the views and components of a request, and the choice
// between one component browsed on the calling thread and a fan-out over several.
#include "crosscomponent/CrossComponentBrowseReqHandler.h"

#include "core/BrowseJob.h"
#include "core/BrowseReqStaticParam.h"
#include "core/BrowseRequestView.h"
#include "core/IdxCTreeApp.h"
#include "core/TapzoRestore.h"
#include "framework/BrowseJobInfo.h"
#include "messages/IndexingMessages.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;
using namespace BrowseRequestView;

// Room for the items of a usual merge, taken once.
constexpr size_t kReservedResults = 1000;

// The reference leads into the request passed in, not into a copy, so a set through it changes
// that request. PrepareBrowse relies on this to write each view name into m_request before the
// database info is read back from it.
KeskRef<databrowse::DatabaseInfo> EditDatabaseInfo(BrowseRequest& request) {
    return request.edit(BrowseRequest::kTarget)
        .edit(databrowse::IndexTargetInfo::kIndexTarget)
        .edit(databrowse::IndexTarget::kIndexDbInfo)
        .edit(databrowse::IndexDBInfo::kDatabaseInfo);
}

}  // namespace

const char* FanOutStateName(FanOutState state) {
    switch (state) {
    case FanOutState::kPreparing:
        return "preparing";
    case FanOutState::kLaunched:
        return "launched";
    case FanOutState::kSending:
        return "sending";
    case FanOutState::kEnded:
        return "ended";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer; the
    // callers pass the result to %s and so need a string in that case too.
    return "unknown";
}

CrossComponentBrowseReqHandler::CrossComponentBrowseReqHandler() : CrossComponentBrowseReqHandler(nullptr) {}

CrossComponentBrowseReqHandler::CrossComponentBrowseReqHandler(BrowseJobInfo* jobInfo)
    : m_browseJobInfo(jobInfo), m_jobInfoAccess(jobInfo) {
    MutexLock lock(m_lock);
    m_results.reserve(kReservedResults);
}

CrossComponentBrowseReqHandler::~CrossComponentBrowseReqHandler() = default;

FanOutState CrossComponentBrowseReqHandler::GetState() {
    MutexLock lock(m_lock);
    return m_state;
}

// Reads m_state without taking m_lock, so the caller must already hold it, as ProcessBrowseReq
// does. The state is only compared here, never advanced; the expected state goes to the log, while
// the returned error names just the actual one.
KeskError CrossComponentBrowseReqHandler::CheckState(FanOutState expected, const char* entry) {
    if (m_state == expected) return KeskError();
    m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__), "%s refused: the fan-out is %s, not %s", entry,
                      FanOutStateName(m_state), FanOutStateName(expected));
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "%s refused: the fan-out is %s", entry, FanOutStateName(m_state));
}

// Needs m_lock held. An empty list leaves the state as it was, so a request that failed, was
// already answered or was browsed as a single component is not marked launched here.
void CrossComponentBrowseReqHandler::MarkLaunched(const FanOutWorkers& workers) {
    if (!workers.empty()) m_state = FanOutState::kLaunched;
}

// Either pointer may be null: the stored request or session is then kept. The response handler is
// rebuilt in both cases, and last, because it is made from whatever m_request and m_browseSession
// hold by then.
void CrossComponentBrowseReqHandler::init(BrowseRequest* request, BrowseResponseHandler* handler,
                                          unsigned int workerCount) {
    m_workersLaunched = workerCount;
    m_workersDone = 0;
    m_errorText.clear();
    if (request != nullptr) m_request = *request;
    if (handler != nullptr) m_browseSession = handler->GetBrowseSession();
    m_responseHandler = BrowseResponseHandler(m_browseSession, TargetOf(m_request).get(databrowse::IndexTarget::kWorkerId),
                                              SessionIdOf(m_request));
}

KeskError CrossComponentBrowseReqHandler::ProcessBrowseReq(IdxCTreeApp* app, std::vector<std::string>& viewNames,
                                                           BrowseRequest* request, BrowseSession& session,
                                                           bool& launched) {
    // Set before the state check, so that a refused request also reports that no worker was
    // started.
    launched = false;
    FanOutWorkers workers;
    KeskError result;
    {
        MutexLock lock(m_lock);
        result = CheckState(FanOutState::kPreparing, "A browse request");
        if (result.IsError()) return result;
        result = PrepareBrowse(app, viewNames, request, session, workers);
        // Done before the lock is released and the workers start, so that a worker answering at
        // once finds the state already advanced.
        MarkLaunched(workers);
    }
    // Out of the lock: the workers answer into the handler, and may free it before this returns.
    launched = LaunchFanOutWorkers(workers, FanOutPool::kDatabase);
    // A local is returned, because no member may be touched once the workers have been started.
    return result;
}

// Runs with m_lock held and starts no fan-out worker itself: it fills the workers list, which the
// caller launches after unlocking. The routes are tried in order: volume restore of block-level
// jobs, a single component, then several components or live jobs.
KeskError CrossComponentBrowseReqHandler::PrepareBrowse(IdxCTreeApp* app, std::vector<std::string>& viewNames,
                                                        BrowseRequest* request, BrowseSession& session,
                                                        FanOutWorkers& workers) {
    if (app == nullptr || request == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    // A copy is taken, so the view names and the live option set on m_request below do not show in
    // the caller's request.
    m_request = *request;
    m_browseSession = session;
    m_responseHandler = BrowseResponseHandler(m_browseSession, TargetOf(m_request).get(databrowse::IndexTarget::kWorkerId),
                                              SessionIdOf(m_request));
    m_topBottomQueryId.clear();

    const std::string backupSet = IndexDbOf(m_request).get(databrowse::IndexDBInfo::kBackupSet);
    for (const std::string& name : viewNames) {
        // Each pass overwrites the name set by the one before, so after the loop m_request holds
        // the last name of the list, whether or not that view was found.
        EditDatabaseInfo(m_request).set(databrowse::DatabaseInfo::kView, name);
        databrowse::DatabaseInfo info(DbInfoOf(m_request).message());
        std::vector<Indexing::DbView> found;
        if (app->GetViewInfo(backupSet, info, found, m_request).IsError()) {
            m_logger.DebugLvl(-1, caller, "View [%s] does not exist in db [%s]", name.c_str(),
                              info.get(databrowse::DatabaseInfo::kDb).c_str());
            // An unknown view does not end the request. Only if no view at all is found does the
            // emptiness check further down decide.
            continue;
        }
        m_views.insert(m_views.end(), found.begin(), found.end());
    }

    // The job map of the browse job's filters: which jobs are live, which block-level.
    std::map<BinGuidStr_t, JobInfo_t> jobs;
    // Without such a job the map stays empty: no job then counts as block-level, and the volume
    // restore route is not taken.
    if (BrowseJobWithFilters* job = AsBrowseJob(m_browseJobInfo)) {
        // Taken while m_lock is held, so code holding the filters lock must not wait for m_lock.
        // The map is copied so that the rest works without the filters lock.
        MutexLock filtersLock(job->GetFiltersLock());
        jobs = job->GetVersionFilters().imageFilter.jobs;
    }

    if (IsTapzoRestoreForVolumes(m_request, app->getDelimiter())) {
        for (const auto& [guid, info] : jobs) {
            if (info.isBlockLevel) m_blockLevelJobs.insert(guid);
        }
        if (!m_blockLevelJobs.empty()) {
            // True when some jobs are not block-level: 3 block-level of 5 jobs leaves a pass
            // pending, 5 of 5 does not.
            m_nonBlockLevelPassPending = m_blockLevelJobs.size() != jobs.size();
            m_logger.DebugLvl(-1, caller,
                              " This is tapzo restore involving blkLevel backups, Triggering Volume Restore on Blocklevel subclients");
            bool answered = false;
            KeskError err = InitializeRestoreProcessor(answered);
            if (err.IsError()) return err.Push(IDX_HERE);
            // Already answered: success is returned with no workers, so nothing is launched.
            if (answered) return KeskError();
            err = LaunchVolRestoreOnBlkLvlScs(app, m_views, workers);
            if (err.IsError()) return err.Push(IDX_HERE);
            return KeskError();
        }
    }

    std::vector<BinGuidStr_t> liveJobs;
    bool live = false;
    const auto options = m_request.get(BrowseRequest::kOptions);
    // An option present in the request decides alone, even when it is 0: the jobs are not
    // consulted and liveJobs stays empty.
    if (options.has(databrowse::BrowseOptions::kLive)) {
        live = options.get(databrowse::BrowseOptions::kLive) != 0;
    } else {
        (void)app->ShouldDoLiveBrowse(m_request, jobs, liveJobs);  // the base answers success always
        live = !liveJobs.empty();
        // With 3 live of 3 jobs the request becomes live and the list is emptied; with 2 of 3 the
        // list keeps its 2 for PrepareMultiComponentBrowse. In both cases live stays true.
        if (live && liveJobs.size() == jobs.size()) {
            // Every job is live: the whole request is, and no job needs a worker of its own.
            m_request.edit(BrowseRequest::kOptions).set(databrowse::BrowseOptions::kLive, 1);
            liveJobs.clear();
        }
    }
    if (live) {
        KeskError err = GroupBrowsePathsByComponentForLiveBrowse(request, app);
        if (err.IsError()) return err.Push(IDX_HERE);
    }

    if (options.get(databrowse::BrowseOptions::kReferenceCopy) != 0) {
        m_logger.DebugLvl(-1, caller, "It's a reference copy job. Doing cross component find.");
        m_isReferenceCopy = true;
    }
    // Having no views is an error only when nothing else gives work: a live browse or a reference
    // copy goes on without them.
    if (m_views.empty() && liveJobs.empty() && !m_isReferenceCopy && !live) {
        m_logger.DebugLvl(-1, caller, "Nothing to browse as no views were selected.");
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Nothing to browse as no views were selected.");
    }
    // Two views of one component each do not qualify. On this route workers stays empty, so the
    // caller launches no fan-out.
    if (m_views.size() == 1 && m_views.front().get(Indexing::DbView::kComponents).size() == 1 && !m_isReferenceCopy &&
        !live) {
        const auto component = m_views.front().get(Indexing::DbView::kComponents)[0];
        return LaunchSingleComponentBrowse(app, m_views.front().get(Indexing::DbView::kViewId),
                                           component.get(Indexing::DbComponent::kComponentId));
    }
    // A failure reaches the caller with no worker: the caller answers it and gives the session
    // back, once.
    return PrepareMultiComponentBrowse(m_views, liveJobs, workers);
}

}  // namespace I2
