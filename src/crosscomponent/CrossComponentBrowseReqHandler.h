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
// Threads: ProcessBrowseReq runs on the browse worker's thread before any worker exists and
// touches no field after it queued the first one. From then on every response of every worker is
// merged under m_lock, including each send to the requester and the completion.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/EvDebug.h"
#include "base/KeskCriticalSection.h"
#include "base/KeskError.h"
#include "base/IdxUtils.h"
#include "core/BinGuidStr.h"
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
struct BrowseReqStaticParam_t;
struct checkPointDetails;

// The view/component key of a component -> the index its restore records carry.
typedef std::map<std::string, uint32_t> ViewComponentIdToIdxMap_t;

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

    // Prepares the handler for a fan-out of workerCount workers answering request on handler's
    // session (the fan-outs over several index databases).
    void init(databrowse::BrowseRequest* request, BrowseResponseHandler* handler, unsigned int workerCount);
    void SetIsLiveBrowse(bool isLiveBrowse) { m_isLiveBrowse = isLiveBrowse; }

    // Answers request over the components of the views named (a view missing from the database is
    // logged and skipped), on session. launched: whether workers were queued; they then own the
    // handler, end the answer and give the session back. Otherwise the caller deletes the handler,
    // ends the answer and gives the session back (on success and on failure alike).
    // 1001 "Nothing to browse as no views were selected." when no view was found.
    KeskError ProcessBrowseReq(IdxCTreeApp* app, std::vector<std::string>& views, databrowse::BrowseRequest* request,
                               BrowseSession& session, bool& launched);

    // Merges one response of a worker. finished: the fan-out is complete and the handler may be
    // destroyed (by the caller, after this returns). REQUIRES: finished is false on entry.
    KeskError ProcessBrowseResponse(databrowse::BrowseResponse& response, bool& finished);

    // The fan-out of request over the index databases its header lists (CrossServerLaunch.cpp):
    // params receives one worker per database, in list order, each with its own copy of request
    // (and of secured, when the requester sent one) naming that database alone, its subclient and
    // its jobs, paged from the first row to the end of the requester's page; the handler is
    // prepared for that many workers answering on outer's session, and takes the hold of that
    // session over, so that it stays held until the end response. answered: a restore whose
    // finished result was sent instead (params stays empty; the caller ends the answer). 1001 "No
    // index database to browse" for an empty list, and a failure to prepare a restore, before
    // anything is made: the caller answers them. REQUIRES: no worker of this handler runs yet.
    KeskError PrepareCrossServerBrowse(databrowse::BrowseRequest& request, databrowse::SecuredBrowseRequest* secured,
                                       BrowseResponseHandler& outer,
                                       std::vector<std::unique_ptr<BrowseReqStaticParam_t>>& params, bool& answered);

    // The fan-out of request over the checkpoint databases of its one subclient
    // (CheckpointBrowse.cpp), as PrepareCrossServerBrowse does over index databases: params
    // receives one worker per checkpoint, in the order given, each with its own plain copy of
    // request naming that checkpoint, asking for the part of the requester's time range the
    // checkpoint covers, carrying the checkpoint's subclient values and jobs and no checkpoint
    // list. answered: a cached restore, as there. 22 "No index database in the browse request"
    // when the header lists no index database, 1001 "No index database to browse" without a
    // checkpoint, before anything is made: the caller answers them.
    // REQUIRES: no worker of this handler runs yet.
    KeskError PrepareCheckpointBrowse(databrowse::BrowseRequest& request,
                                      const std::vector<std::pair<std::string, const checkPointDetails*>>& checkpoints,
                                      BrowseResponseHandler& outer,
                                      std::vector<std::unique_ptr<BrowseReqStaticParam_t>>& params, bool& answered);

    // Replaces components with the components recorded as having answered for the request's first
    // browse path: those of the path itself, else those of its last recorded prefix in key order;
    // unchanged when no recorded path is a prefix of it. 1001 when the request has no browse path.
    KeskError NarrowCrossComponentBrowse(std::set<std::string>& components);

private:
    friend struct CrossComponentBrowseReqHandlerTestAccess;

    // What the fan-outs over index databases share (CrossServerLaunch.cpp).
    // A restore: the handler prepared on outer and the restore processor initialised; answered
    // when the finished result was sent instead; otherwise request (and secured, when not null)
    // marked a part of a fan-out. Nothing happens for other requests.
    KeskError PrepareFanOutRestore(databrowse::BrowseRequest& request, databrowse::SecuredBrowseRequest* secured,
                                   BrowseResponseHandler& outer, bool& answered);
    // Names copy the worker of database dbName of the requester's session sessionId (its session
    // id and worker id, returned) and pages it from the first row to the end of the requester's page.
    std::string NameFanOutWorker(databrowse::BrowseRequest& copy, const std::string& sessionId,
                                 const std::string& dbName);
    // Appends param (its request and stream made) to params, with the browse job and the lane of
    // the requester's session, and counts it in: init(request, outer, number of workers).
    void AddFanOutWorker(databrowse::BrowseRequest& request, BrowseResponseHandler& outer,
                         std::unique_ptr<BrowseReqStaticParam_t> param,
                         std::vector<std::unique_ptr<BrowseReqStaticParam_t>>& params);

    // Launches (CrossComponentLaunch.cpp).
    KeskError PrepareCrossComponentBrowseReqParams(databrowse::BrowseRequest& request,
                                                   std::vector<Indexing::DbView>& views,
                                                   std::vector<std::unique_ptr<BrowseReqStaticParam_t>>& params);
    KeskError LaunchMultiComponentBrowse(std::vector<Indexing::DbView>& views, std::vector<BinGuidStr_t>& liveJobs,
                                         bool& launched);
    KeskError LaunchSingleComponentBrowse(IdxCTreeApp* app, const std::string& view, const std::string& component);
    // Queues every parameter on the database pool under its lane key; launched once one is
    // queued. The first queued worker may end the fan-out and free the handler: the caller
    // touches nothing of it after this returns with launched set, unless it holds m_lock.
    static void QueueWorkers(std::vector<std::unique_ptr<BrowseReqStaticParam_t>>& params, bool& launched);
    // Widens the paging of request's data queries to start 0 and size start + size (every row
    // up to the end of the requested page), and records the page size and top/bottom query id.
    KeskError GetQueryOptionsFromBrowseReq(databrowse::BrowseRequest* request);

    // Merge (CrossComponentMerge.cpp). REQUIRES: m_lock is held.
    KeskError MergeResults(databrowse::BrowseResponse& response, const std::string& componentKey,
                           const std::string& workerId);
    KeskError PassOn(databrowse::BrowseResponse& response);
    BrowseResponseHandler MakeAnswerHandler() const;

    // Completion and sort (CrossComponentCompletion.cpp). REQUIRES: m_lock is held.
    KeskError AllWorkersDone(bool& finished);
    KeskError SortAndSendResponse(databrowse::BrowseRequest* request, BrowseResponseHandler& handler,
                                  unsigned char* filter);
    KeskError SortAndSendResponse(databrowse::BrowseRequest* request, BrowseResponseHandler& handler,
                                  bool sortingAllowed, unsigned char* filter);
    KeskError SendAggregateResponse(databrowse::BrowseRequest* request, BrowseResponseHandler& handler);
    KeskError FillSortKey(std::vector<databrowse::FilteredBrowseField>& sortFields, databrowse::BrowseData& item,
                          TVarlenSortCache& sortCache);
    KeskError SendSortedPage(databrowse::Query::CRef query, BrowseResponseHandler& handler, const unsigned char* filter);
    KeskError SendPageInArrivalOrder(databrowse::Query::CRef query, BrowseResponseHandler& handler,
                                     const unsigned char* filter);
    KeskError SendQueryAggregates(databrowse::Query::CRef query, databrowse::BrowseRequest* request,
                                  BrowseResponseHandler& handler);

    // Restore answers (CrossComponentRestore.cpp).
    // Prepares the shared restore result processor in the job's restore-vector directory; answered:
    // the same restore's finished result was sent instead, and no worker may be launched.
    KeskError InitializeRestoreProcessor(bool& answered);
    // Opens the restore sort cache once. REQUIRES: m_lock is held (from the first worker on).
    KeskError InitializeSortCacheForRestore();
    // Stores the restore record of item, under componentKey unless the item names its own (which
    // then stays in force for the items after it). REQUIRES: the restore sort cache is open.
    KeskError StoreRestoreRecord(KeskCRef<databrowse::BrowseData> item, std::string& componentKey);
    // Sorts the restore records, telling the requester on handler that the sort goes on.
    KeskError CloseRestoreSortCache(BrowseResponseHandler& handler);
    // The closings of the restore sort cache, once, at the completion. REQUIRES: m_lock is held.
    KeskError SendPredictionResults(databrowse::BrowseRequest* request, BrowseResponseHandler& handler);
    KeskError SortAndCreateRestoreVector(databrowse::BrowseRequest* request, BrowseResponseHandler& handler);
    KeskError SendResultFromRestoreVector(databrowse::BrowseRequest* request, BrowseResponseHandler& handler);
    // Writes the restore vector and answers from it; a failure is told to the requester on
    // handler as the step that failed, and returned.
    KeskError AnswerFromRestoreVector(BrowseResponseHandler& handler);

    // Aggregates and top/bottom (ComponentAggregates.cpp). REQUIRES: m_lock is held.
    // Combines one worker's aggregate results into m_aggregates, per query id, group and client.
    KeskError ProcessAggregateResult(databrowse::BrowseResult& result, const std::string& queryId);
    // Records what workerId counted in one result of the aggregate query queryId, so that the
    // total can later be checked against the items the worker sent.
    void TallyWorkerCounts(KeskCRef<databrowse::BrowseResult> result, const std::string& queryId,
                           const std::string& workerId);
    // Makes the merged count of the request's listing count queries the number of items the answer
    // lists (those of m_results that filter, when not null, keeps), where that number is known
    // exactly: every worker sent all the items it counted. Otherwise the workers' counts stay added.
    void CountListedItems(const unsigned char* filter);
    // Sends the top N of m_topBottomResults under query's id, largest first, repeats of one object
    // left out; m_topBottomResults stays as it was.
    KeskError ProcessTopBottomResult(databrowse::Query::CRef query, databrowse::BrowseRequest* request,
                                     BrowseResponseHandler& handler);
    // The conflicts filter (ConflictsFilter.cpp): one byte per item of results, non-zero for an
    // item that repeats an object kept at another place; the sizes of a folder's repeats are added
    // into the one kept, and in a versions request the kept versions are numbered. filter receives
    // an array the caller frees (delete[]), also on an error once it was made; it is left as it
    // was on an error before. REQUIRES: m_lock is held.
    KeskError FillConflictsFilter(databrowse::BrowseRequest* request, std::vector<databrowse::BrowseData>& results,
                                  unsigned char*& filter);

    // Live browse (CrossComponentLiveSelection.cpp): fills m_livePathsByComponent with the browse
    // paths of request that concern each component's snapshot mount path, a longer mount path
    // first; a path the relevance test leaves shared may go to several components. The mount
    // points come from the browse job, fetched through app once per job.
    KeskError GroupBrowsePathsByComponentForLiveBrowse(databrowse::BrowseRequest* request, IdxCTreeApp* app);

    // The passes of a tapzo volume restore (CrossComponentTapzo.cpp). launched: whether workers
    // were queued (the caller's contract of ProcessBrowseReq).
    // First pass, from the entry: the block-level subclients, as a volume-level restore.
    KeskError LaunchVolRestoreOnBlkLvlScs(IdxCTreeApp* app, std::vector<Indexing::DbView>& views, bool& launched);
    // Second pass, from the completion of the first: the other subclients, as a regular restore.
    // REQUIRES: m_lock is held.
    KeskError LaunchRestoreOnNonBlkLvlScs(bool& launched);
    // A copy of m_request listing the block-level subclients only, or only the others; the
    // block-level pass's copy asks for a volume-level restore.
    databrowse::BrowseRequest PassRequest(bool blockLevel);
    // The browse job's version filters filled anew for passRequest, by app.
    KeskError RefillVersionFilters(IdxCTreeApp* app, databrowse::BrowseRequest& passRequest);
    // Sets the worker counts of a pass and queues its workers (none for no component).
    void LaunchPass(databrowse::BrowseRequest& passRequest, std::vector<Indexing::DbView>& views, bool takeOverSession,
                    bool& launched);

    std::map<std::string, std::set<std::string>> m_pathComponents;
    ViewComponentIdToIdxMap_t m_componentIndexes;
    BrowseSession m_browseSession;
    std::vector<Indexing::DbView> m_views;
    TVarlenSortCache m_restoreSortCache;
    bool m_useRestoreProcessor = false;
    bool m_restoreSortCacheOpen = false;
    uint32_t m_lastComponentIndex = 0;
    bool m_isReferenceCopy = false;
    BrowseJobInfo* m_browseJobInfo = nullptr;
    bool m_noMerge = false;
    // Past the in-memory bound items are passed on as they come; the places of the requester's
    // page before its start that they are still to take.
    uint64_t m_placesBeforeStart = 0;
    int32_t m_maxSortedResults = kDefaultMaxSortedResults;
    uint32_t m_pageSize = 0;
    std::string m_errorText;
    RestoreResultProcessor m_restoreProcessor;
    BrowseResponseHandler m_responseHandler;
    std::vector<databrowse::BrowseData> m_results;
    std::vector<databrowse::BrowseData> m_topBottomResults;
    std::string m_topBottomQueryId;
    uint32_t m_workersDone = 0;
    uint32_t m_workersLaunched = 0;
    std::map<std::string, std::map<std::string, std::map<std::string, databrowse::AggregateResult>>> m_aggregates;
    // Worker id -> the items of its data query it added to m_results.
    std::map<std::string, int64_t> m_mergedItemsByWorker;
    // Count query id -> worker id -> the count it answered, of all its rows rather than its page.
    std::map<std::string, std::map<std::string, int64_t>> m_countsByWorker;
    // Count queries some worker answered per group or client: their totals are not items listed.
    std::set<std::string> m_countsNotOfItems;
    databrowse::BrowseRequest m_request;
    KeskCriticalSection m_lock;
    std::set<BinGuidStr_t> m_blockLevelJobs;
    bool m_nonBlockLevelPassPending = false;
    AccessJobInfo m_jobInfoAccess;
    std::map<std::string, std::vector<databrowse::BrowsePath>> m_livePathsByComponent;
    bool m_isLiveBrowse = false;
    EvDebug m_logger;
};

}  // namespace I2
