// A live update is one transaction over every view and component of an index database: an erase
// (update type 0), tag changes (3 add, 4 remove, 5 override) or extent updates (6 move, 7 mark
// unusable). LiveUpdateRequestHandler is the transaction: the request entry
// (IdxCTreeApp::ProcessLiveUpdateReqStatic) makes it, a fan-out queues one pool worker per view and
// component, and every worker hands it exactly one final answer: an erase worker its end response,
// through its own LiveUpdateResponseHandler, a tag or extent worker a LiveUpdateWorkerResponse. The
// answer that brings the outstanding count to 0 ends the transaction: when no worker failed, the
// transaction id is recorded in the database properties, the log manager is answered and, after an
// erase that freed space, the backup set's usage is lowered at the management server. A failed
// transaction records and answers nothing: the log manager sends it again, and the same
// transaction then completes (a version erased once is never counted again).
//
// Ownership: the transaction owns its request until it ends, and holds an access count on its job
// information for its whole life. It is deleted by whoever receives done = true (the worker of the
// last answer), or at once by the request entry when the fan-out launched no worker
// (EndWithoutWorkers); in both cases its job identifier is released.
//
// Thread rules: the fan-out runs on one thread before any worker; answers arrive on the workers'
// threads and are serialised by the transaction's lock, which also covers the end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/EvDebug.h"
#include "base/KeskError.h"
#include "base/Mutex.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/IndexingJobInfo.h"
#include "messages/MessageClasses.h"

namespace I2 {

class BrowseJobInfo;
class BrowseSession;
class IdxCTreeApp;
class LiveUpdateJobInfo;

// The final answer of one tag or extent worker: a value, copied when passed.
struct LiveUpdateWorkerResponse {
    int64_t transactionId = 0;
    KeskError error;
};

class LiveUpdateRequestHandler {
public:
    // Takes the request; holds an access count on jobInfo (null allowed) until destroyed.
    LiveUpdateRequestHandler(Indexing::IdxLiveUpdateReq* request, LiveUpdateJobInfo* jobInfo);
    // Gives the job-information access back. The request is deleted when the transaction ends,
    // not here (a transaction deleted before its end, by EndWithoutWorkers, frees it too).
    ~LiveUpdateRequestHandler();
    LiveUpdateRequestHandler(const LiveUpdateRequestHandler&) = delete;
    LiveUpdateRequestHandler& operator=(const LiveUpdateRequestHandler&) = delete;

    void SetJobIdentifier(const std::string& identifier) { m_jobIdentifier = identifier; }
    std::string GetJobIdentifier() const { return m_jobIdentifier; }
    long long GetSpaceReclaimed();

    // The fan-outs (LiveUpdateFanOut.cpp). Each sets the outstanding count before it queues its
    // first worker and returns without waiting. launched tells whether any worker was queued: a
    // transaction that launched none is the caller's to end (EndWithoutWorkers).
    KeskError ProcessEraseReq(IdxCTreeApp* application, Indexing::IdxLiveUpdateReq* request,
                              BrowseJobInfo* jobInformation, bool& launched);
    KeskError ProcessTagReq(IdxCTreeApp* application, Indexing::IdxLiveUpdateReq* request,
                            LiveUpdateJobInfo* jobInformation, bool& launched);
    KeskError ProcessExtentUpdateReq(IdxCTreeApp* application, Indexing::IdxLiveUpdateReq* request,
                                     LiveUpdateJobInfo* jobInformation, bool& launched);

    // One answer of an erase worker. An error response (type 3) marks the transaction failed; the
    // end response (type 5) adds the worker's freed bytes and counts the worker down. done is set
    // when this answer ended the transaction.
    KeskError ProcessBrowseResponse(databrowse::BrowseResponse& response, bool& done);
    // The answer of a tag or extent worker; done as above.
    KeskError ProcessLiveUpdateWorkerResponse(LiveUpdateWorkerResponse answer, bool& done);

    // Ends a transaction whose fan-out launched no worker (or failed before it could): the
    // request and the transaction are freed, the job identifier released, why logged. Nothing is
    // recorded or answered, so the log manager sends the transaction again.
    static void EndWithoutWorkers(std::unique_ptr<LiveUpdateRequestHandler> transaction, const KeskError& why);
    // Releases the transaction's job identifier and deletes it: what the receiver of done does.
    static void Finish(LiveUpdateRequestHandler* transaction);

    Indexing::IdxLiveUpdateReq* GetRequest() const { return m_request.get(); }

private:
    // The end of an erase whose workers all succeeded.
    KeskError AllWorkersDone() REQUIRES(m_lock);
    // Lowers the backup set's usage at the management server by the bytes the erase freed; a
    // failure is logged.
    void SendUsage(int64_t transactionId) REQUIRES(m_lock);
    // Records the transaction id in the properties (and, after an erase, resets every component's
    // field 3).
    KeskError RecordDone(bool erase) REQUIRES(m_lock);
    // Answers the log manager that the transaction is done.
    KeskError AnswerDone() REQUIRES(m_lock);
    // Marks the transaction failed with text.
    void RecordFailure(const std::string& text) REQUIRES(m_lock);
    // The end every transaction shares: the request freed, done set.
    void End(bool& done) REQUIRES(m_lock);

    Mutex m_lock;
    int32_t m_outstanding GUARDED_BY(m_lock) = 0;
    long long m_spaceReclaimed GUARDED_BY(m_lock) = 0;
    std::string m_errorText GUARDED_BY(m_lock);
    std::unique_ptr<Indexing::IdxLiveUpdateReq> m_request;  // freed when the transaction ends
    bool m_errorFlag GUARDED_BY(m_lock) = false;
    std::string m_jobIdentifier;
    AccessJobInfo m_jobAccess;
    EvDebug m_logger;

    // The fan-outs set the count before any worker exists: no answer can race them.
    void SetOutstanding(int32_t count) NO_THREAD_SAFETY_ANALYSIS { m_outstanding = count; }
};

// The response stream of one erase worker: it never reaches a connection; every response goes to
// the transaction, and the worker's freed bytes with its end response.
// Ownership: the worker's parameter owns it; the transaction is borrowed, and forgotten once this
// handler ended it. Thread rules: the worker's thread only.
class LiveUpdateResponseHandler final : public BrowseResponseHandler {
public:
    LiveUpdateResponseHandler(LiveUpdateRequestHandler* transaction, BrowseSession& session, const std::string& text1,
                              const std::string& text2);
    KeskError HandleBrowseResponse(databrowse::BrowseResponse& response) override;
    void AddSpaceReclaimed(long long bytes) { m_spaceReclaimed += bytes; }
    long long GetSpaceReclaimed() const { return m_spaceReclaimed; }
    // The id of the transaction the worker erases for.
    int64_t GetTransactionId() const { return m_transactionId; }

private:
    LiveUpdateRequestHandler* m_transaction;  // not owned; null once this handler ended it
    int64_t m_transactionId = 0;
    long long m_spaceReclaimed = 0;
};

// The key text of one worker of a transaction: the DB group, the database name, the mangled
// view/component id and the transaction id in decimal, written one after the other. Its lane key
// is KeskCRC32::LaneKey of it.
std::string LiveUpdateKeyText(const std::string& dbGroup, const std::string& dbName, const std::string& view,
                              const std::string& component, int64_t transactionId);

}  // namespace I2
