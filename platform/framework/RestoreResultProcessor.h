// RestoreResultProcessor takes the items a restore qualifies and answers the requester with them:
// it keeps the items handed to ProcessResult and, at Finalize, sends them as data-query results
// under the query id "0" on the response stream given to Initialize, in the order a restore reads
// its media by (a restore vector's order): by archive file, then offset, then installation, and
// the paths of one place (hard links) by path. An item handed over again (a link's target the
// restore also selected) is sent once.
//
// A restore whose items were sent is remembered as a finished result of its session, so that the
// same request asked again in that session (a retry of the requester) learns from Initialize that
// its result is cached and is answered from it by SendRestoreResultCacheInfo, without running
// again. Only the same request of the same session with the same restore-vector directory is
// answered so; ForgetSession drops a session's finished results when the session ends.
//
// For tests the processor records its calls, process-wide and in order, and can be told to fail
// at a given call.
//
// Ownership: the processor borrows the response stream and the job information; the finished
// results are process-wide, by session. Threads: one processor is used by one thread at a time;
// the process-wide state is guarded by its own mutex.
#pragma once

#include "base/KeskError.h"
#include "messages/MessageClasses.h"

#include <cstddef>
#include <string>
#include <vector>

namespace I2 {

class BrowseResponseHandler;
class IndexingJobInfo;

class RestoreResultProcessor {
public:
    // The query id the items are sent under.
    static constexpr const char* kQueryId = "0";

    RestoreResultProcessor() = default;
    virtual ~RestoreResultProcessor() = default;
    RestoreResultProcessor(const RestoreResultProcessor&) = delete;
    RestoreResultProcessor& operator=(const RestoreResultProcessor&) = delete;

    // Prepares the processor for one restore answered on handler. answeredFromCache tells whether
    // the session of request holds a finished result of this same request and restoreVectorDir
    // (never for an empty directory or a request without a session id).
    KeskError Initialize(databrowse::BrowseRequest& request, BrowseResponseHandler* handler, IndexingJobInfo* jobInfo,
                         const std::string& restoreVectorDir, bool& answeredFromCache);
    // Answers the restore from its finished result: its items under "0".
    // 2 when there is none; 22 without a response stream.
    KeskError SendRestoreResultCacheInfo(BrowseResponseHandler* handler);
    void setRestoreVectorWithFullBrowse(bool withFullBrowse) { m_withFullBrowse = withFullBrowse; }
    bool getRestoreVectorWithFullBrowse() const { return m_withFullBrowse; }

    // Keeps one item of the restore.
    virtual KeskError ProcessResult(databrowse::BrowseData& item);
    // Sends the items kept since the last Finalize, in media order, and remembers the result as
    // finished.
    // Repeatable: a second call sends only what came since. 22 when not initialised.
    KeskError Finalize();

    size_t GetPendingCount() const { return m_items.size(); }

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
    // Whether this restore's result may answer it again: it has a directory and a session.
    bool Reusable() const { return !m_dir.empty() && !m_sessionId.empty(); }

    BrowseResponseHandler* m_handler = nullptr;
    std::string m_dir;
    std::string m_sessionId;
    std::string m_requestForm;  // the request's binary form: what a finished result is reused for
    bool m_initialized = false;
    bool m_withFullBrowse = false;
    std::vector<databrowse::BrowseData> m_items;
};

}  // namespace I2
