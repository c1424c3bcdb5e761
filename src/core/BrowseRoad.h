// What the browse road shares between its handler, its worker and their tests: the browse error
// reply of a dispatch error, and two seams through which tests watch where the handler queues a
// request and give the worker an application of their own.
// Thread rules: the seams are process-wide and set by tests before requests run.
#pragma once

#include <cstdint>
#include <string>

#include "base/KeskError.h"
#include "dbmanager/KeskThreadPool.h"
#include "messages/MessageClasses.h"

class CKeskNetworkServer;
class EvDebug;

namespace I2 {

class BrowseResponseHandler;
class BrowseSession;
class IdxCTreeApp;
class DbConsistencyCheckParam;
class MsgHandlerParam;
struct BrowseReqStaticParam_t;

// The answer to a browse that failed with errNo. requeue: error 2022, answered by forgetting the
// database and running the request again; code and text otherwise (a databrowse::BrowseErrorCode
// value and its text).
struct BrowseErrorReply {
    bool requeue = false;
    int code = 1;
    std::string text;
};
// consistencyState: the work item's (6: the database is being rebuilt); copyPrecedence: the
// request's.
BrowseErrorReply GetBrowseErrorReply(int errNo, uint32_t consistencyState, uint64_t copyPrecedence);

// Where the browse handler queued one request.
struct BrowseQueueRecord {
    bool nonDbPool = false;
    bool hasKey = false;
    TP_SerialID key = 0;
    KeskWorkerFn poolFn = nullptr;
    KeskWorkerFn worker = nullptr;  // the item's worker
    const DbConsistencyCheckParam* item = nullptr;  // valid during the call only
};
typedef void (*BrowseQueueObserver)(const BrowseQueueRecord& record);
// Called with every queuing of the browse handler, before the item is queued; null: none.
void SetBrowseQueueObserverForTests(BrowseQueueObserver observer);

// Runs the browse request of param (which it takes) through the browse handler and worker on the
// calling thread, every work item the handler would queue run at once: this process's index client
// runs its internal finds here. Fails only when the request cannot be handled at all (no browse
// request, no application for its type); every other outcome is answered on param's connection.
KeskError RunBrowseInline(MsgHandlerParam* param);
// True on a thread while it runs a browse inline.
bool IsBrowseRunningInline();

// Answers a browse that failed with cause: the error reply (text, code) and the end response on
// handler, then session given back. A send that fails aborts the connection instead, so that the
// requester does not wait for an end that will never come. cause is logged.
void AnswerBrowseError(EvDebug& log, BrowseSession& session, BrowseResponseHandler& handler,
                       databrowse::BrowseRequest& request, const std::string& text, int code, const KeskError& cause);
// Tells a requester whose session is busy with an earlier request to wait, on that session
// without holding it.
void AnswerBusySession(CKeskNetworkServer* server, int64_t sessionHandle, const std::string& workerId,
                       const std::string& sessionId);

// Queues fn(item) on the database pool, under key when hasKey; a browse running inline runs it at
// once instead, so that the workers of a request run inline with it. Fails when the pool refuses;
// the item then stays the caller's.
KeskError QueueOrRunOnDbPool(bool hasKey, TP_SerialID key, KeskWorkerFn fn, void* item);

// Ends the fan-out worker of param (which it takes) whose browse gave result: a failure is
// answered on the worker's stream as its error, then the worker's end follows; the parameter and
// its stream are deleted.
void EndBrowseComponent(BrowseReqStaticParam_t* param, const KeskError& result);

}  // namespace I2
