// HostServer plays the index server's part for the host program: it hands request messages to
// the library's handlers on one recorded session, as an index server routes what its clients
// send, waits until the worker pools have nothing left to do, and tells how a backup job ended
// from the database manager's job notifications.
//
// Ownership: the server owns its application object (made through the library's exported factory)
// and its session; handler parameters go to the library once a handler accepts them.
// Threads: one thread drives a server; the library's pools run the work.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "appmanager/ArchiveManagerDS.h"
#include "base/KeskError.h"
#include "dbmanager/DbParams.h"
#include "indexdb/WalCheckpointer.h"
#include "messages/KeskMessageBase.h"
#include "session/CKeskNetworkServer.h"

class EvLogCapture;

namespace I2 {
class CommonView;
class IdxCTreeApp;
class IdxFSApp;
class IndexStore;
}

namespace IdxHost {

enum class JobOutcome { kCommitted, kFailed, kOpen };

// The error lines the library logged while capture lived (level below 0), each once, in order, at
// most limit of them: what an index server's log says of a failed request.
std::vector<std::string> ErrorLinesOf(const EvLogCapture& capture, size_t limit = 20);

// The first error among the answers a request got: a browse response's error, or a non-zero error
// code (or a failure status) of a reply that carries one. False when every answer says success.
bool FirstErrorAnswer(const std::vector<KeskMessageBase>& answers, int64_t& code, std::string& text);

// What an index database holds of the backup jobs played into it.
struct IndexJobs {
    struct Job {
        uint64_t jobId = 0;
        uint32_t orbinNumber = 0;
        bool operator==(const Job&) const = default;
    };
    uint64_t lastJobId = 0;        // the largest job number with an image; 0 for none
    uint64_t lastCommittedJobId = 0;  // the largest job number with a committed image; 0 for none
    // The largest job number with a committed image and an archive file neither aged nor failed:
    // the last job whose items a read still sees. 0 for none.
    uint64_t lastReadableJobId = 0;
    std::vector<Job> unfinished;  // jobs with an image neither committed nor failed, ascending
};

// The backup cycle a read at some time sees: it begins with the newest committed full job that
// ended by then.
struct IndexCycle {
    uint64_t fullJobId = 0;    // 0: no committed full job ended by then
    int64_t fullEndTime = 0;   // when that job's image ended
    uint64_t lastJobId = 0;    // the newest committed job that ended by then; 0 for none
};

class HostServer {
public:
    // REQUIRES: the index home is set (IndexDirManager).
    explicit HostServer(unsigned long appType);
    ~HostServer();
    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

    // False when the library has no application for the application type.
    bool IsUsable() const { return m_app != nullptr; }
    // The delimiter the application of appType splits its paths at; '\0' when the library has no
    // application for appType (as IsUsable tells of a server of it).
    static char PathDelimiterOf(unsigned long appType);

    // Creates the index database (dbGroup, dbName) when it does not exist yet, as an index server
    // does on the first job of a backup set; created tells whether it did.
    KeskError EnsureDatabase(const std::string& dbGroup, const std::string& dbName, bool& created);
    // Readies database (dbGroup, dbName) for a job at its start: EnsureDatabase, and a database made
    // here gets the file-system view (viewId, componentId) the job's items go to, which its first
    // log would otherwise make, syncing the database's properties, while the job's items wait; then
    // KeepOpen. A database not kept open only plays slower: that failure is not answered.
    KeskError OpenJobDatabase(const std::string& dbGroup, const std::string& dbName, const std::string& viewId,
                              const std::string& componentId, bool& created);

    // Keeps database (dbGroup, dbName) open until the server ends, as an index server keeps open
    // the databases it serves: each playback run of a job's logs opens and closes the
    // database, and the close of its last connection would write the whole write-ahead log into
    // the index and remove it, to make it anew for the next log, every log of the job. The kept
    // connection copies the log into the index as the job's logs commit (WalCheckpointer), so the
    // playing thread never stops to, and the server's end finds little left to copy.
    KeskError KeepOpen(const std::string& dbGroup, const std::string& dbName);
    // Closes the database KeepOpen kept, if any (the server's end does it otherwise).
    void CloseKeptDatabase();

    // Each committed job of database (dbGroup, dbName), by job number: whether it is a full job
    // (one that starts a cycle) and the numbers of its archive files; none when the database does
    // not exist.
    struct CommittedJob {
        bool full = false;
        std::set<int64_t> afileNumbers;
    };
    KeskError ReadCommittedJobs(const std::string& dbGroup, const std::string& dbName,
                                std::map<uint64_t, CommittedJob>& jobs);
    // Reads the jobs of database (dbGroup, dbName); none when the database does not exist.
    KeskError ReadJobs(const std::string& dbGroup, const std::string& dbName, IndexJobs& jobs);
    // Whether database (dbGroup, dbName) holds jobs of one of subclients: each job's image keeps
    // the subclient its stream named, which the host's agent names after the tree it backs up
    // (SubclientOf). False when the database does not exist or holds no job.
    KeskError HoldsTree(const std::string& dbGroup, const std::string& dbName, const std::vector<std::string>& subclients,
                        bool& holds);
    // The subclient texts the images of database (dbGroup, dbName) keep, each once; none when the
    // database does not exist.
    KeskError ReadSubclients(const std::string& dbGroup, const std::string& dbName, std::set<std::string>& subclients);
    // The cycle a read at atTime sees in database (dbGroup, dbName) (as RegisterPrimaryCopy
    // registers it); all 0 when no committed job ended by then.
    KeskError ReadCycle(const std::string& dbGroup, const std::string& dbName, int64_t atTime, IndexCycle& cycle);
    // The number of each archive file of database (dbGroup, dbName), by its id in the index.
    KeskError ReadArchiveFileNumbers(const std::string& dbGroup, const std::string& dbName,
                                     std::map<uint64_t, uint64_t>& numbers);

    // Whether database (dbGroup, dbName) holds folder (an absolute path) in its file-system view
    // (viewId, componentId): the index of a backed-up directory holds the directory and every
    // folder above it. False when the database or the view does not exist.
    KeskError HoldsFolder(const std::string& dbGroup, const std::string& dbName, const std::string& viewId,
                          const std::string& componentId, const std::string& folder, bool& holds);

    // The host keeps each backup set's data in one copy, the primary (copy precedence
    // kPrimaryCopy), as an archive manager tells of a storage policy: the archive files of its
    // committed jobs that are not failed, each written at its creation time. Registers that copy
    // of database (dbGroup, dbName) as a read at time atTime sees it with the archive manager, so
    // that a request naming the copy is answered from those archive files (a time before the
    // first backup has none: 61).
    // A committed full job starts a new backup cycle, and a read answers the cycle running at its
    // time only: the copy at atTime holds the archive files of the last full job that ended by
    // then and of the jobs after it, so that an item the full job did not see (deleted before it)
    // is not current any more, though no job ended its version. Jobs are told apart by their order,
    // not by their times, which are whole seconds: a full job ending in the second the job before
    // it ended still starts its own cycle.
    static constexpr uint32_t kPrimaryCopy = 1;
    KeskError RegisterPrimaryCopy(const std::string& dbGroup, const std::string& dbName, int64_t atTime);
    // The archive files RegisterPrimaryCopy would register, whatever their times; none when the
    // database does not exist.
    KeskError PrimaryCopyOf(const std::string& dbGroup, const std::string& dbName, int64_t atTime,
                            std::vector<ArchiveManagerDS::CopyAfile>& afiles);

    // Fails job through the fail-job request, as an index server does for a job that ended
    // without its commit: the archive files of its uncommitted images are marked failed. Waits for
    // the workers; 1001 "Job [%llu] of [%s] could not be failed: %s" when the request answered an
    // error or the job is still unfinished after it.
    KeskError FailJob(const std::string& dbGroup, const std::string& dbName, const IndexJobs::Job& job);

    // Hands the playback request of one file to HandlePlayBackReqMsg: playbackType 0 an action
    // log, 1 a job-commit file; stream is the job's Indexing::StreamInfo.
    KeskError QueuePlayback(int64_t playbackType, const std::string& path, const KeskMessageBase& stream);
    // The playback types of a request: an action log, and a job's job-commit file.
    static constexpr int64_t kPlaybackOfLog = 0;
    static constexpr int64_t kPlaybackOfJobCommitFile = 1;

    // Hands request (any request message) to the handler of its class; 2 when no handler takes it.
    KeskError SendRequest(std::unique_ptr<KeskMessageBase> request);

    // Whether the server's session is one with the management server: some requests (the
    // download-index request) are answered only to it.
    void SetPeerIsManagementServer(bool isManagementServer) { m_connection->SetPeerVQ(isManagementServer); }

    // Every message the workers sent back on the server's session, in order.
    std::vector<KeskMessageBase> SentMessages() const;
    // From now on every message the workers send back goes to sink as it is sent, in order, and
    // is not kept (SentMessages no longer sees it): a long answer is read as it comes and let go.
    // The sink runs on the workers' threads, one message at a time. An empty sink keeps them again.
    void SetAnswerSink(CKeskNetwork::Sink sink) { m_connection->SetSink(std::move(sink)); }

    // Waits until both pools have been idle; workers of one pool may queue work on the other.
    static void WaitForWorkers();
    // Makes both pools ahead of the first request, which would otherwise make them while it is
    // queued; a pool starts its threads as work is queued on it, as many as its work needs.
    static void StartWorkers();

    // How job jobId of database dbName ended, from the notifications recorded so far.
    static JobOutcome OutcomeOf(const std::string& dbName, uint64_t jobId);

private:
    KeskError Hand(KeskMessageBase* request);
    // EnsureDatabase; with view, a database made here also gets that file-system view ({viewId,
    // componentId}) and is kept open before its creating connection closes: the close of the file's
    // last connection would copy the write-ahead log into the file, sync it and remove the log, for
    // the job's first log to make again.
    KeskError EnsureDatabase(const std::string& dbGroup, const std::string& dbName,
                             const std::pair<std::string, std::string>* view, bool& created);
    // Opens database (dbGroup, dbName) to read and hands the application to read; success without
    // a call when the database does not exist, and when read answers 2 (its index was not made yet).
    KeskError ReadDatabase(const std::string& dbGroup, const std::string& dbName,
                           const std::function<KeskError(I2::IdxFSApp&)>& read);
    // Opens database (dbGroup, dbName) to read and hands its common view to read; success
    // without a call when the database does not exist or its index was not made yet.
    KeskError ReadCommonView(const std::string& dbGroup, const std::string& dbName,
                             const std::function<void(I2::CommonView&)>& read);

    unsigned long m_appType;
    std::unique_ptr<I2::IdxCTreeApp> m_app;
    std::shared_ptr<I2::IndexStore> m_keptOpen;  // a connection that may write, holding the index KeepOpen named open
    I2::db_params_t m_keptParams;                 // the database of m_keptOpen
    I2::WalCheckpointer m_checkpointer;           // runs over m_keptOpen's connection until it closes
    CKeskNetworkServer m_server;
    CKeskNetwork* m_connection = nullptr;
    bool m_handedWork = false;  // a request was queued: its workers answer on m_server's session
};

}  // namespace IdxHost
