// CrossComponentBrowseReqHandler is the shared state of one browse fanned out over the components
// of the selected views. ProcessBrowseReq collects the views and their components; a single
// component is browsed on the calling thread, several get one pool worker each
// (IdxCTreeApp::StartBrowseComponent), whose response streams (CCBrowseResponseHandler) hand every
// response to ProcessBrowseResponse. The merge collects the workers' items; when the last worker
// has ended, the completion answers the requester once: the recorded worker error, or the merged
// items sorted and paged as the requester asked, then the end response, and the requester's
// session is given back.
//
// Ownership: the browse dispatch makes the handler. While ProcessBrowseReq runs the dispatch owns
// it; once it reports launched, the workers own it and the response stream that delivers the last
// worker's end deletes it. The requester's session is handed over to the handler at launch
// (m_browseSession takes the hold over), so that it stays held until the end response has gone.
//
// Phases: a handler goes through the phases of FanOutState in order (a tapzo restore's second pass
// goes from sending back to launched), and each entry checks the phase it needs: a call out of
// order (a response before the launch or after the end, a second launch) is refused with an error
// and a log line and changes nothing.
//
// Threads: every member but the browse job is annotated with m_lock, which the entries take. The
// launch prepares the workers under it and queues them after letting go of it, since a worker may
// run at once on the calling thread (an inline browse) or be refused and end there: either way its
// responses come back in through ProcessBrowseResponse, which takes the lock again. The lock is
// therefore never held across a queuing and is not re-entrant. From the first queued worker on,
// the launch touches nothing of the handler, which the last worker's stream may already have freed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/EvDebug.h"
#include "base/KeskError.h"
#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"
#include "base/IdxUtils.h"
#include "core/BinGuidStr.h"
#include "crosscomponent/FanOutLauncher.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/BrowseSession.h"
#include "framework/IndexingJobInfo.h"
#include "framework/RestoreResultProcessor.h"
#include "indexdb/TVarlenSortCache.h"
#include "messages/BrowseEnums.h"
#include "messages/MessageClasses.h"

namespace I2 {

class BrowseJobInfo;
class IdxCTreeApp;
struct checkPointDetails;

// The view/component key of a component -> the index its restore records carry.
typedef std::map<std::string, uint32_t> ViewComponentIdToIdxMap_t;

// The phases of a fan-out, in the order it goes through them.
enum class FanOutState {
    kPreparing,  // made: the views, components and workers being prepared, none queued yet
    kLaunched,   // workers queued: their responses are merged as they come
    kSending,    // the last worker ended: the answer is being sorted and sent
    kEnded,      // the end response went out: the handler only waits to be freed
};

// The phase's name as the log shows it.
const char* FanOutStateName(FanOutState state);

class CrossComponentBrowseReqHandler {
public:
    // Items merged in memory before the merge passes items straight on, unless configured.
    static constexpr int32_t kDefaultMaxSortedResults = 10000;

    CrossComponentBrowseReqHandler();
    // Holds an access count on the browse job for the handler's life.
    explicit CrossComponentBrowseReqHandler(BrowseJobInfo* jobInfo);
    ~CrossComponentBrowseReqHandler();
    CrossComponentBrowseReqHandler(const CrossComponentBrowseReqHandler&) = delete;
    CrossComponentBrowseReqHandler& operator=(const CrossComponentBrowseReqHandler&) = delete;

    // Answers request over the components of the views named (a view missing from the database is
    // logged and skipped), on session. launched: whether workers were queued; they then own the
    // handler, end the answer and give the session back. Otherwise the caller deletes the handler,
    // ends the answer and gives the session back (on success and on failure alike).
    // 1001 "Nothing to browse as no views were selected." when no view was found; 22 when the
    // handler was launched before.
    KeskError ProcessBrowseReq(IdxCTreeApp* app, std::vector<std::string>& views, databrowse::BrowseRequest* request,
                               BrowseSession& session, bool& launched) EXCLUDES(m_lock);

    // Merges one response of a worker. finished: the fan-out is complete and the handler may be
    // destroyed (by the caller, after this returns). A response the handler is in no phase to
    // take (before its launch, after its end) is refused with 22 and leaves finished false.
    // REQUIRES: finished is false on entry.
    KeskError ProcessBrowseResponse(databrowse::BrowseResponse& response, bool& finished) EXCLUDES(m_lock);

    // The fan-out of request over the index databases its header lists (CrossServerLaunch.cpp):
    // params receives one worker per database, in list order, each with its own copy of request
    // (and of secured, when the requester sent one) naming that database alone, its subclient and
    // its jobs, paged from the first row to the end of the requester's page; the handler is
    // prepared for that many workers answering on outer's session, and takes the hold of that
    // session over, so that it stays held until the end response. On success with workers the
    // handler is launched: the caller hands every one of params to LaunchFanOutWorkers and
    // touches the handler no more. answered: a restore whose finished result was sent instead
    // (params stays empty; the caller ends the answer). 1001 "No index database to browse" for an
    // empty list, and a failure to prepare a restore, before anything is made: the caller answers
    // them. 22 when the handler was launched before.
    KeskError PrepareCrossServerBrowse(databrowse::BrowseRequest& request, databrowse::SecuredBrowseRequest* secured,
                                       BrowseResponseHandler& outer, FanOutWorkers& params, bool& answered)
        EXCLUDES(m_lock);

    // The fan-out of request over the checkpoint databases of its one subclient
    // (CheckpointBrowse.cpp), as PrepareCrossServerBrowse does over index databases: params
    // receives one worker per checkpoint, in the order given, each with its own plain copy of
    // request naming that checkpoint, asking for the part of the requester's time range the
    // checkpoint covers, carrying the checkpoint's subclient values and jobs and no checkpoint
    // list. answered: a cached restore, as there. 22 "No index database in the browse request"
    // when the header lists no index database, 1001 "No index database to browse" without a
    // checkpoint, before anything is made: the caller answers them.
    KeskError PrepareCheckpointBrowse(databrowse::BrowseRequest& request,
                                      const std::vector<std::pair<std::string, const checkPointDetails*>>& checkpoints,
                                      BrowseResponseHandler& outer, FanOutWorkers& params, bool& answered)
        EXCLUDES(m_lock);

    // Replaces components with the components recorded as having answered for the request's first
    // browse path: those of the path itself, else those of its last recorded prefix in key order;
    // unchanged when no recorded path is a prefix of it. 1001 when the request has no browse path.
    KeskError NarrowCrossComponentBrowse(std::set<std::string>& components) EXCLUDES(m_lock);

    FanOutState GetState() EXCLUDES(m_lock);

private:
    friend struct CrossComponentBrowseReqHandlerTestAccess;

    // Refuses an entry made in another phase than expected: 22 and a log line naming entry and
    // the phase the handler is in.
    KeskError CheckState(FanOutState expected, const char* entry) REQUIRES(m_lock);
    // The handler's phase once workers were prepared: launched when there are any (the caller then
    // queues them all); otherwise unchanged.
    void MarkLaunched(const FanOutWorkers& workers) REQUIRES(m_lock);

    // Prepares the handler for a fan-out of workerCount workers answering request on handler's
    // session (the fan-outs over several index databases).
    void init(databrowse::BrowseRequest* request, BrowseResponseHandler* handler, unsigned int workerCount)
        REQUIRES(m_lock);

    // ProcessBrowseReq's work under the lock: workers receives the fan-out's workers, still to be
    // queued; a single component is browsed here, on the calling thread.
    KeskError PrepareBrowse(IdxCTreeApp* app, std::vector<std::string>& viewNames, databrowse::BrowseRequest* request,
                            BrowseSession& session, FanOutWorkers& workers) REQUIRES(m_lock);
    // ProcessBrowseResponse's work under the lock. nextPass: the workers of a tapzo restore's
    // second pass, which the caller queues once it let go of the lock.
    KeskError MergeResponse(databrowse::BrowseResponse& response, bool& finished, FanOutWorkers& nextPass)
        REQUIRES(m_lock);

    // What the fan-outs over index databases share (CrossServerLaunch.cpp).
    // A restore: the handler prepared on outer and the restore processor initialised; answered
    // when the finished result was sent instead; otherwise request (and secured, when not null)
    // marked a part of a fan-out. Nothing happens for other requests.
    KeskError PrepareFanOutRestore(databrowse::BrowseRequest& request, databrowse::SecuredBrowseRequest* secured,
                                   BrowseResponseHandler& outer, bool& answered) REQUIRES(m_lock);
    // Names copy the worker of database dbName of the requester's session sessionId (its session
    // id and worker id, returned) and pages it from the first row to the end of the requester's page.
    std::string NameFanOutWorker(databrowse::BrowseRequest& copy, const std::string& sessionId,
                                 const std::string& dbName) REQUIRES(m_lock);
    // Appends param (its request and stream made) to params, with the browse job and the lane of
    // the requester's session, and counts it in: init(request, outer, number of workers).
    void AddFanOutWorker(databrowse::BrowseRequest& request, BrowseResponseHandler& outer,
                         std::unique_ptr<BrowseReqStaticParam_t> param, FanOutWorkers& params) REQUIRES(m_lock);
    // The end of both Prepare operations: the session taken over and the handler launched.
    void HandOverToWorkers(const FanOutWorkers& params) REQUIRES(m_lock);

    // Launches (CrossComponentLaunch.cpp).
    KeskError PrepareCrossComponentBrowseReqParams(databrowse::BrowseRequest& request,
                                                   std::vector<Indexing::DbView>& views, FanOutWorkers& params)
        REQUIRES(m_lock);
    // Prepares one worker per component of views (and per live job's subclient): workers, to be
    // queued by the caller.
    KeskError PrepareMultiComponentBrowse(std::vector<Indexing::DbView>& views, std::vector<BinGuidStr_t>& liveJobs,
                                          FanOutWorkers& workers) REQUIRES(m_lock);
    KeskError LaunchSingleComponentBrowse(IdxCTreeApp* app, const std::string& view, const std::string& component)
        REQUIRES(m_lock);
    // Widens the paging of request's data queries to start 0 and size start + size (every row
    // up to the end of the requested page), and records the page size and top/bottom query id.
    KeskError GetQueryOptionsFromBrowseReq(databrowse::BrowseRequest* request) REQUIRES(m_lock);

    // Merge (CrossComponentMerge.cpp).
    KeskError MergeResults(databrowse::BrowseResponse& response, const std::string& componentKey,
                           const std::string& workerId) REQUIRES(m_lock);
    KeskError PassOn(databrowse::BrowseResponse& response) REQUIRES(m_lock);
    BrowseResponseHandler MakeAnswerHandler() const REQUIRES(m_lock);

    // Completion and sort (CrossComponentCompletion.cpp). nextPass: as MergeResponse's.
    KeskError AllWorkersDone(bool& finished, FanOutWorkers& nextPass) REQUIRES(m_lock);
    KeskError SortAndSendResponse(databrowse::BrowseRequest* request, BrowseResponseHandler& handler,
                                  unsigned char* filter) REQUIRES(m_lock);
    KeskError SortAndSendResponse(databrowse::BrowseRequest* request, BrowseResponseHandler& handler,
                                  bool sortingAllowed, unsigned char* filter) REQUIRES(m_lock);
    KeskError SendAggregateResponse(databrowse::BrowseRequest* request, BrowseResponseHandler& handler)
        REQUIRES(m_lock);
    KeskError FillSortKey(std::vector<databrowse::FilteredBrowseField>& sortFields, databrowse::BrowseData& item,
                          TVarlenSortCache& sortCache);
    KeskError SendSortedPage(databrowse::Query::CRef query, BrowseResponseHandler& handler, const unsigned char* filter)
        REQUIRES(m_lock);
    KeskError SendPageInArrivalOrder(databrowse::Query::CRef query, BrowseResponseHandler& handler,
                                     const unsigned char* filter) REQUIRES(m_lock);
    KeskError SendQueryAggregates(databrowse::Query::CRef query, databrowse::BrowseRequest* request,
                                  BrowseResponseHandler& handler) REQUIRES(m_lock);

    // Restore answers (CrossComponentRestore.cpp).
    // Prepares the shared restore result processor in the job's restore-vector directory; answered:
    // the same restore's finished result was sent instead, and no worker may be launched.
    KeskError InitializeRestoreProcessor(bool& answered) REQUIRES(m_lock);
    // Opens the restore sort cache once.
    KeskError InitializeSortCacheForRestore() REQUIRES(m_lock);
    // Stores the restore record of item, under componentKey unless the item names its own (which
    // then stays in force for the items after it). REQUIRES: the restore sort cache is open.
    KeskError StoreRestoreRecord(KeskCRef<databrowse::BrowseData> item, std::string& componentKey) REQUIRES(m_lock);
    // Sorts the restore records, telling the requester on handler that the sort goes on.
    KeskError CloseRestoreSortCache(BrowseResponseHandler& handler) REQUIRES(m_lock);
    // The closings of the restore sort cache, once, at the completion.
    KeskError SendPredictionResults(databrowse::BrowseRequest* request, BrowseResponseHandler& handler)
        REQUIRES(m_lock);
    KeskError SortAndCreateRestoreVector(databrowse::BrowseRequest* request, BrowseResponseHandler& handler)
        REQUIRES(m_lock);
    KeskError SendResultFromRestoreVector(databrowse::BrowseRequest* request, BrowseResponseHandler& handler)
        REQUIRES(m_lock);
    // Writes the restore vector and answers from it; a failure is told to the requester on
    // handler as the step that failed, and returned.
    KeskError AnswerFromRestoreVector(BrowseResponseHandler& handler) REQUIRES(m_lock);

    // Aggregates and top/bottom (ComponentAggregates.cpp).
    // Combines one worker's aggregate results into m_aggregates, per query id, group and client.
    KeskError ProcessAggregateResult(databrowse::BrowseResult& result, const std::string& queryId) REQUIRES(m_lock);
    // Records what workerId counted in one result of the aggregate query queryId, so that the
    // total can later be checked against the items the worker sent.
    void TallyWorkerCounts(KeskCRef<databrowse::BrowseResult> result, const std::string& queryId,
                           const std::string& workerId) REQUIRES(m_lock);
    // Makes the merged count of the request's listing count queries the number of items the answer
    // lists (those of m_results that filter, when not null, keeps), where that number is known
    // exactly: every worker sent all the items it counted. Otherwise the workers' counts stay added.
    void CountListedItems(const unsigned char* filter) REQUIRES(m_lock);
    // Sends the top N of m_topBottomResults under query's id, largest first, repeats of one object
    // left out; m_topBottomResults stays as it was.
    KeskError ProcessTopBottomResult(databrowse::Query::CRef query, databrowse::BrowseRequest* request,
                                     BrowseResponseHandler& handler) REQUIRES(m_lock);
    // The conflicts filter (ConflictsFilter.cpp): one byte per item of results, non-zero for an
    // item that repeats an object kept at another place; the sizes of a folder's repeats are added
    // into the one kept, and in a versions request the kept versions are numbered. filter receives
    // an array the caller frees (delete[]), also on an error once it was made; it is left as it
    // was on an error before.
    KeskError FillConflictsFilter(databrowse::BrowseRequest* request, std::vector<databrowse::BrowseData>& results,
                                  unsigned char*& filter) REQUIRES(m_lock);

    // Live browse (CrossComponentLiveSelection.cpp): fills m_livePathsByComponent with the browse
    // paths of request that concern each component's snapshot mount path, a longer mount path
    // first; a path the relevance test leaves shared may go to several components. The mount
    // points come from the browse job, fetched through app once per job.
    KeskError GroupBrowsePathsByComponentForLiveBrowse(databrowse::BrowseRequest* request, IdxCTreeApp* app)
        REQUIRES(m_lock);

    // The passes of a tapzo volume restore (CrossComponentTapzo.cpp). workers: the pass's workers,
    // to be queued by the caller once it let go of the lock.
    // First pass, from the entry: the block-level subclients, as a volume-level restore.
    KeskError LaunchVolRestoreOnBlkLvlScs(IdxCTreeApp* app, std::vector<Indexing::DbView>& views,
                                          FanOutWorkers& workers) REQUIRES(m_lock);
    // Second pass, from the completion of the first: the other subclients, as a regular restore.
    KeskError LaunchRestoreOnNonBlkLvlScs(FanOutWorkers& workers) REQUIRES(m_lock);
    // A copy of m_request listing the block-level subclients only, or only the others; the
    // block-level pass's copy asks for a volume-level restore.
    databrowse::BrowseRequest PassRequest(bool blockLevel) REQUIRES(m_lock);
    // The browse job's version filters filled anew for passRequest, by app.
    KeskError RefillVersionFilters(IdxCTreeApp* app, databrowse::BrowseRequest& passRequest) REQUIRES(m_lock);
    // Sets the worker counts of a pass and prepares its workers (none for no component).
    void LaunchPass(databrowse::BrowseRequest& passRequest, std::vector<Indexing::DbView>& views, bool takeOverSession,
                    FanOutWorkers& workers) REQUIRES(m_lock);

    // Set at the making and never changed: read without the lock.
    BrowseJobInfo* const m_browseJobInfo = nullptr;
    AccessJobInfo m_jobInfoAccess;
    EvDebug m_logger;

    Mutex m_lock;
    FanOutState m_state GUARDED_BY(m_lock) = FanOutState::kPreparing;
    std::map<std::string, std::set<std::string>> m_pathComponents GUARDED_BY(m_lock);
    ViewComponentIdToIdxMap_t m_componentIndexes GUARDED_BY(m_lock);
    BrowseSession m_browseSession GUARDED_BY(m_lock);
    std::vector<Indexing::DbView> m_views GUARDED_BY(m_lock);
    TVarlenSortCache m_restoreSortCache GUARDED_BY(m_lock);
    bool m_useRestoreProcessor GUARDED_BY(m_lock) = false;
    bool m_restoreSortCacheOpen GUARDED_BY(m_lock) = false;
    uint32_t m_lastComponentIndex GUARDED_BY(m_lock) = 0;
    bool m_isReferenceCopy GUARDED_BY(m_lock) = false;
    bool m_noMerge GUARDED_BY(m_lock) = false;
    // Past the in-memory bound items are passed on as they come; the places of the requester's
    // page before its start that they are still to take.
    uint64_t m_placesBeforeStart GUARDED_BY(m_lock) = 0;
    int32_t m_maxSortedResults GUARDED_BY(m_lock) = kDefaultMaxSortedResults;
    uint32_t m_pageSize GUARDED_BY(m_lock) = 0;
    std::string m_errorText GUARDED_BY(m_lock);
    RestoreResultProcessor m_restoreProcessor GUARDED_BY(m_lock);
    BrowseResponseHandler m_responseHandler GUARDED_BY(m_lock);
    std::vector<databrowse::BrowseData> m_results GUARDED_BY(m_lock);
    // The id of the worker that sent each of m_results.
    std::vector<std::string> m_resultWorkers GUARDED_BY(m_lock);
    std::vector<databrowse::BrowseData> m_topBottomResults GUARDED_BY(m_lock);
    std::string m_topBottomQueryId GUARDED_BY(m_lock);
    uint32_t m_workersDone GUARDED_BY(m_lock) = 0;
    uint32_t m_workersLaunched GUARDED_BY(m_lock) = 0;
    std::map<std::string, std::map<std::string, std::map<std::string, databrowse::AggregateResult>>> m_aggregates
        GUARDED_BY(m_lock);
    // Worker id -> the items of its data query it added to m_results.
    std::map<std::string, int64_t> m_mergedItemsByWorker GUARDED_BY(m_lock);
    // Count query id -> worker id -> the count it answered, of all its rows rather than its page.
    std::map<std::string, std::map<std::string, int64_t>> m_countsByWorker GUARDED_BY(m_lock);
    // Count queries some worker answered per group or client: their totals are not items listed.
    std::set<std::string> m_countsNotOfItems GUARDED_BY(m_lock);
    databrowse::BrowseRequest m_request GUARDED_BY(m_lock);
    std::set<BinGuidStr_t> m_blockLevelJobs GUARDED_BY(m_lock);
    bool m_nonBlockLevelPassPending GUARDED_BY(m_lock) = false;
    std::map<std::string, std::vector<databrowse::BrowsePath>> m_livePathsByComponent GUARDED_BY(m_lock);
    bool m_isLiveBrowse GUARDED_BY(m_lock) = false;
};

}  // namespace I2
