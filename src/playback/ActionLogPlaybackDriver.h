// The action-log playback driver: plays the action logs of backup jobs into one index database
// in one run of the playback worker. It starts from the log of the request and walks a growing
// list of log paths: earlier logs of a job that were never played are inserted before the log that
// needs them, and further playback items waiting in the run's lane of the database pool are taken
// out and their logs appended, so that a busy stream is played in long runs.
//
// Each log is played in one transaction of the index store, together with the store's record that
// the log was played. A log whose transaction did not commit (a crash, a failed command) is not
// played; a log whose record is there is skipped, so a log is applied once, never twice.
//
// Ownership: the driver borrows the application (which owns the open database) and the request's
// stream information; it owns the items it takes out of the pool and deletes them.
// Threads: one run on one thread of the database pool; the process-wide time of the last progress
// report is atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "playback/StreamValues.h"

#include "base/KeskError.h"
#include "dbmanager/KeskThreadPool.h"
#include "framework/IndexingJobInfo.h"
#include "messages/MessageClasses.h"

class CStopWatch;
class KeskMessageBase;

namespace I2 {

class ActionLogReader;
class BackupJobInfo;
class DbCache;
class IdxCTreeApp;
class IndexStore;

class ActionLogPlaybackDriver {
public:
    // Most waiting items taken out of the lane at once.
    static constexpr size_t kItemsPulledAtOnce = 10;
    // Pulling stops once a run has played logs of more view-component pairs than this.
    static constexpr size_t kMaxViewComponentPairsForPulling = 8;
    // Seconds between two progress reports of the process.
    static constexpr uint32_t kProgressIntervalSeconds = 180;

    explicit ActionLogPlaybackDriver(IdxCTreeApp& app);
    ~ActionLogPlaybackDriver();
    ActionLogPlaybackDriver(const ActionLogPlaybackDriver&) = delete;
    ActionLogPlaybackDriver& operator=(const ActionLogPlaybackDriver&) = delete;

    // Plays path and every log the run adds to the list. serial is the lane of the work item (0:
    // none); handled counts the logs played or skipped as already played; stream is the request's.
    // REQUIRES: stream is not null; the application has no database open.
    KeskError PlayActionLog(const std::string& path, TP_SerialID serial, uint32_t& handled,
                            Indexing::StreamInfo* stream);

    // Inserts count log paths, the logs numbered just below the log at position and in the same
    // directory, before that entry. Each must exist; otherwise 22 and the list is unchanged.
    static KeskError populateMissingLogFiles(uint32_t count, unsigned position, std::vector<std::string>& list);

    using StreamValues = I2::StreamValues;
    // What the job-end and job-committed notices name of a job.
    struct JobValues {
        uint64_t jobId = 0;
        uint32_t backupType = 0;
        std::string dbGroup, dbName, clientName;
    };

    // The job and stream a log belongs to, as one text: an inserted earlier log must have the same.
    static std::string JobStreamKey(const StreamValues& values);

    // The key of a log in the store's played-log record.
    static std::string PlayedLogKey(const std::string& jobIdentifier, const std::string& streamId,
                                    const std::string& viewName, const std::string& componentName,
                                    const std::string& baseName);

private:
    // One position of the list; may grow the list (revisit: play the same position again). An
    // error ends the run.
    KeskError PlayListEntry(unsigned& position, uint32_t& handled, bool& revisit);
    // Refuses a log that is not the request's: a header naming another database or job, or an
    // application type out of range. The request's job is made current, so that it fails.
    KeskError CheckLogAgainstRequest(unsigned position, const std::string& path, const Indexing::StreamInfo& fileStream);
    // Refuses an inserted earlier log that belongs to another job or stream than the log that
    // needs it, which would otherwise insert the needing log's earlier logs again, for ever.
    KeskError CheckInsertedLog(unsigned position, const std::string& path, const StreamValues& values) const;
    // Completes the file's stream information from the request's.
    void CompleteFileStream(Indexing::StreamInfo& fileStream) const;
    // Makes the job of the file's stream current, creating its job information when needed.
    KeskError SwitchJob(const Indexing::StreamInfo& fileStream, const StreamValues& values);
    // Plays one due log inside one store transaction, unless the store records it played.
    KeskError PlayDueLog(Indexing::StreamInfo& fileStream, ActionLogReader& reader,
                         const StreamValues& values, const std::string& baseName, CStopWatch& watch);
    // Takes up to kItemsPulledAtOnce waiting playback items of the lane and appends their logs.
    void PullQueuedLogs(unsigned position);
    // Reports the commands played since the last report once the interval has passed (or when forced).
    void ReportProgress(bool force);
    // The failure part of the common end; position is where the run stopped.
    void FailRun(const std::string& firstPath, unsigned position, const KeskError& error);
    JobValues RequestJob() const;
    void LetGoOfJob();

    IdxCTreeApp& m_app;
    // Reads each log of the run in turn: its read-ahead thread serves the whole run.
    std::unique_ptr<ActionLogReader> m_reader;
    Indexing::StreamInfo* m_requestStream = nullptr;
    TP_SerialID m_serial = 0;
    std::string m_dbGroup;
    std::string m_dbName;
    DbCache* m_dbCache = nullptr;
    std::vector<std::string> m_logList;
    // Per entry of m_logList: it came from a queued item and the logs-to-play count still holds it.
    std::vector<bool> m_entryCounted;
    // Per entry of m_logList: where it came from, to check the log against before playing it.
    struct EntryOrigin {
        // The stream information of the request that queued the log; null for an inserted log.
        std::shared_ptr<const Indexing::StreamInfo> request;
        // An inserted log: JobStreamKey of the log that needs it.
        std::string neededBy;
        // Earlier logs were inserted before this one already: a second time would never end.
        bool insertedBefore = false;
    };
    std::vector<EntryOrigin> m_entryOrigin;
    std::string m_jobIdentifier;
    AccessJobInfo m_jobHold;             // of m_jobInfo
    BackupJobInfo* m_jobInfo = nullptr;  // kept alive by m_jobHold while set
    JobValues m_currentJob;    // of m_jobInfo
    std::vector<JobValues> m_committedJobs;  // each job this run committed, in commit order
    std::set<std::string> m_seenViewComponents;
    uint64_t m_commandsSinceReport = 0;
    // The log's unit found the index replaced by a compaction: the log is played again, in the
    // new file.
    bool m_indexReplaced = false;
};

}  // namespace I2
