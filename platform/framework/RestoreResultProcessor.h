// RestoreResultProcessor takes the items a restore qualifies and answers the requester with them:
// it sorts the items handed to ProcessResult and, at Finalize, sends them as data-query results
// under the query id "0" on the response stream given to Initialize, in the order a restore reads
// its media by (a restore vector's order): by archive file, then offset, then installation, and
// the paths of one place (hard links) by path; items of one place and path in the order they came.
// An item handed over again (a link's target the restore also selected) is sent once: of the items
// of one place and path, the first that carries a stub's data (its marks tell the requester so),
// else the first that came.
//
// No item can go before the last one is seen, so the sort holds them in their binary form, up to
// a bound (SetSortMemoryLimit) in memory and past it in a spill file of the sort's directory
// (SetSpillDirectory), which goes with the sort: after Finalize, on a failure, and when the
// processor is destroyed. Finalize hands each item on as the sort gives it back; the restore's
// memory is the sort's buffer, not the answer.
//
// A restore whose items were sent is remembered as a finished result of its session, so that the
// same request asked again in that session (a retry of the requester) learns from Initialize that
// its result is cached and is answered from it by SendRestoreResultCacheInfo, without running
// again. Only the same request of the same session with the same restore-vector directory is
// answered so; ForgetSession drops a session's finished results when the session ends. A result
// of more items than the sort keeps in memory is not remembered: its retry runs again.
//
// The processor of one part of a fanned-out restore (a request marked as a fan-out part) neither
// answers from a finished result nor leaves one: it only hands its items on at Finalize, to the
// fan-out that answers the requester. All parts of a restore share its restore-vector directory,
// so a part's finished result would otherwise make the parts finishing later answer "cached" and
// hand over nothing.
//
// For tests the processor records its calls, process-wide and in order, and can be told to fail
// at a given call.
//
// Ownership: the processor borrows the response stream and the job information; the finished
// results are process-wide, by session. Threads: one processor is used by one thread at a time;
// the process-wide state has a mutex of its own, which GUARDED_BY names beside each member.
#pragma once

#include "base/KeskError.h"
#include "messages/MessageClasses.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace I2 {

class BrowseResponseHandler;
class IndexingJobInfo;
class TVarlenSortCache;

class RestoreResultProcessor {
public:
    // The query id the items are sent under.
    static constexpr const char* kQueryId = "0";

    // Items a sort keeps in memory before it spills, unless SetSortMemoryLimit says otherwise.
    static constexpr size_t kDefaultSortMemoryLimit = 16384;

    RestoreResultProcessor();
    virtual ~RestoreResultProcessor();
    RestoreResultProcessor(const RestoreResultProcessor&) = delete;
    RestoreResultProcessor& operator=(const RestoreResultProcessor&) = delete;

    // Prepares the processor for one restore answered on handler. answeredFromCache tells whether
    // the session of request holds a finished result of this same request and restoreVectorDir
    // (never for an empty directory, a request without a session id or a fan-out part).
    KeskError Initialize(databrowse::BrowseRequest& request, BrowseResponseHandler* handler, IndexingJobInfo* jobInfo,
                         const std::string& restoreVectorDir, bool& answeredFromCache);
    // Answers the restore from its finished result: its items under "0".
    // 2 when there is none; 22 without a response stream.
    KeskError SendRestoreResultCacheInfo(BrowseResponseHandler* handler);
    void setRestoreVectorWithFullBrowse(bool withFullBrowse) { m_withFullBrowse = withFullBrowse; }
    bool getRestoreVectorWithFullBrowse() const { return m_withFullBrowse; }

    // Where a sort past its memory bound writes its spill file (the index home's temporary
    // directory); the system's temporary directory when never set. Nothing is made there unless
    // the sort spills.
    void SetSpillDirectory(const std::string& dir) { m_spillDir = dir; }

    // Keeps one item of the restore in the sort. 1001 when the sort cannot take it (its spill
    // file cannot be written).
    virtual KeskError ProcessResult(databrowse::BrowseData& item);
    // Sends the items kept since the last Finalize, in media order, and remembers the result as
    // finished. The sort and its spill file are gone when it returns, whatever it answers; what
    // was sent before a failure stays sent, and the result is then not remembered.
    // Repeatable: a second call sends only what came since. 22 when not initialised.
    KeskError Finalize();

    size_t GetPendingCount() const;
    // Whether the last sort Finalize sent from had spilled to its file.
    bool SpilledLastSort() const { return m_spilledLastSort; }
    // What the processor keeps of its restore beside the items (a live browse's instance type);
    // the caller fills it in place.
    Indexing::RestoreCache& GetRestoreCache() { return m_restoreCache; }

    // The items every sort keeps in memory from now on (process-wide; 0: the default).
    static void SetSortMemoryLimit(size_t items);

    // Drops the finished results of sessionId: its session has ended.
    static void ForgetSession(const std::string& sessionId);

    // --- Test hooks (process-wide).
    // The calls made so far: "Initialize <dir>", "ProcessResult", "Finalize",
    // "SendRestoreResultCacheInfo".
    static std::vector<std::string> GetCallsForTests();
    // The n-th call from now (1: the next) fails with 1001; 0 fails none.
    static void FailCallForTests(int n);
    // Forgets the calls, the failure to come and every finished result.
    static void ResetForTests();

private:
    // Records a call; a failure when it is the one told to fail.
    static KeskError Record(const std::string& call);
    // Whether this restore's result may answer it again: it has a directory and a session, and
    // it is the whole answer, not one part of a fan-out's.
    bool Reusable() const { return !m_dir.empty() && !m_sessionId.empty() && !m_isFanOutPart; }
    // Sends what the sort holds, in its order, each item once, counting them in sentCount; the
    // binary forms of what was sent go to sent (when given) while they are few enough to remember.
    KeskError SendSorted(TVarlenSortCache& sort, std::vector<std::string>* sent, size_t& sentCount);
    // Keeps the items sent by this Finalize as the session's finished result, or forgets the
    // result when they are too many (sent null) or the send failed.
    void RememberFinished(std::vector<std::string>* sent);

    BrowseResponseHandler* m_handler = nullptr;
    std::string m_dir;
    std::string m_sessionId;
    std::string m_requestForm;  // the request's binary form: what a finished result is reused for
    bool m_initialized = false;
    bool m_isFanOutPart = false;
    bool m_withFullBrowse = false;
    std::string m_spillDir;
    std::unique_ptr<TVarlenSortCache> m_sort;  // the items since the last Finalize; null for none
    uint64_t m_stored = 0;                     // items stored in m_sort: their store order
    bool m_spilledLastSort = false;
    Indexing::RestoreCache m_restoreCache;
};

}  // namespace I2
