// BackupJobInfo is the job information of a backup job's playback: the job's data, the flags set
// from its stream information and its job-commit file, and the bookkeeping of which action logs
// of each stream were played, so that a log is played once, in order, and the job is committed
// when its last log has been played and its job-commit information has arrived.
//
// Log numbers: the number of a log is the last run of decimal digits of its base name (the
// extension after the last '.' left out); a stream's first log is number 1.
//
// Threads: every operation is safe from any thread; the bookkeeping is held under the object's
// critical section (GetCriticalSection), which is not re-entrant: a caller that holds it for a
// step of its own calls the Locked forms only.
#pragma once

#include "base/Mutex.h"
#include "framework/CommitInfoHandover.h"
#include "framework/DeferredLogWriter.h"
#include "framework/IndexingJobInfo.h"
#include "messages/KeskMessageBase.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace I2 {

class BackupJobInfo : public IndexingJobInfo {
public:
    BackupJobInfo(std::string identifier, std::string dbGroup, std::string dbName, uint64_t jobId);
    ~BackupJobInfo() override;

    // --- Playback bookkeeping, per stream (stream id, view, component).
    // 0 or less: the log was played already; 1: it is due; N >= 2: N-1 earlier logs are missing.
    // A base name without a number cannot be ordered and is answered as due.
    int ShouldPlayLogFile(const std::string& streamId, const std::string& viewName, const std::string& componentName,
                          const std::string& baseName);
    // Records the log as played (the stream's last played number only grows). status is kept.
    KeskError UpdateLastPlayedLog(const std::string& streamId, const std::string& viewName,
                                  const std::string& componentName, const std::string& baseName, int status);
    // The number of the last played log of a stream; 0 when none.
    uint32_t GetLastPlayedLog(const std::string& streamId, const std::string& viewName,
                              const std::string& componentName) const;
    // The number of the last log a stream will have, once known (from the job-commit information).
    void SetStreamLastLog(const std::string& streamId, const std::string& viewName, const std::string& componentName,
                          uint32_t lastLogNumber);
    // The directory a stream's logs are played from, kept beside its bookkeeping.
    void SetStreamLogDirectory(const std::string& streamId, const std::string& viewName,
                               const std::string& componentName, const std::string& directory);
    // Each stream of the job as played so far.
    struct StreamLogs {
        std::string streamId, viewName, componentName, directory;
        uint32_t lastPlayed = 0;
        uint32_t lastLog = 0;
    };
    std::vector<StreamLogs> GetStreamLogs() const;
    // True when the job-commit information has arrived and every stream whose last log is known has
    // played it.
    virtual bool AreAllLogsPlayed() const;

    // Keeps a copy of the job-commit message, takes the last log of each stream it names, and marks
    // the commit information received.
    void UpdateJobCommitInfo(const KeskMessageBase& jobCommit) EXCLUDES(m_criticalSection);
    void UpdateJobCommitInfoLocked(const KeskMessageBase& jobCommit) REQUIRES(m_criticalSection);
    bool IsJobCommitInfoReceived() const;
    KeskMessageBase GetJobCommitInfo() const;

    // Test-and-set of the job-end-in-progress flag: the previous value; nothing clears it.
    bool CheckAndSetJobEndProcessingInProgress();

    // Appends command to the deferred-command log of the stream (an Indexing::StreamInfo) under
    // dbPath, where the job commit replays it (DeferredLogWriter.h, DeferredLogReplay.h).
    KeskError AddCommandtoDeferredLogFile(const KeskMessageBase& stream, const KeskMessageBase& command,
                                          const std::string& dbPath);
    // True when a command of some stream of the job was deferred.
    bool AreDeferredLogsPresent() const;
    // Mangled stream id -> the stream's deferred-log entry, for the streams that deferred a command.
    std::map<std::string, stream_playback_info_t> GetStreamInfoMap() const;

    // --- Job data.
    uint32_t GetBkpType() const { return m_backupType.load(); }
    void SetBkpType(uint32_t backupType) { m_backupType.store(backupType); }
    uint32_t GetAppType() const { return m_appType.load(); }
    void SetAppType(uint32_t appType) { m_appType.store(appType); }
    std::string GetAppGUID() const;
    void SetAppGUID(const std::string& appGuid);
    uint32_t GetStartTime() const { return m_startTime.load(); }
    void SetStartTime(uint32_t startTime) { m_startTime.store(startTime); }
    uint32_t GetLogAfileCtime() const { return m_logAfileCtime.load(); }
    void SetLogAfileCtime(uint32_t ctime) { m_logAfileCtime.store(ctime); }
    uint64_t GetAddedItemsCount() const { return m_addedItems.load(); }
    void UpdateAddedItemCount(uint64_t count) { m_addedItems += count; }

    // --- Flags from the stream information and the job-commit file.
    // Takes the job's data and flags from a stream's information (an Indexing::StreamInfo):
    // backup and application types, installation number, client, application GUID, skip job end
    // processing (job options bit 0), soft commit and spool-copy snap.
    void SetPropertiesFromStreamInfo(const KeskMessageBase& stream);
    bool ShouldSkipJobEndProcessing() const { return m_skipJobEndProcessing.load(); }
    void SetSkipJobEndProcessing(bool skip) { m_skipJobEndProcessing.store(skip); }
    bool isSynthFullCataloged() const { return m_synthFullCataloged.load(); }
    void setSynthFullCatalogedFlag(bool cataloged) { m_synthFullCataloged.store(cataloged); }
    bool isContainsDelayedCatalogFlag() const { return m_delayedCatalog.load(); }
    void setContainsDelayedCatalogFlag(bool delayed) { m_delayedCatalog.store(delayed); }
    bool GetDoSoftCommit() const { return m_softCommit.load(); }
    void SetDoSoftCommit(bool softCommit) { m_softCommit.store(softCommit); }
    // Whether the job backed up large files in extents, and whether it asks that the management
    // server is not told of large files left incomplete (both from the job-commit file).
    bool GetLargeFileBackup() const { return m_largeFileBackup.load(); }
    void SetLargeFileBackup(bool largeFiles) { m_largeFileBackup.store(largeFiles); }
    bool GetSkipLargeFileTrueUp() const { return m_skipLargeFileTrueUp.load(); }
    void SetSkipLargeFileTrueUp(bool skip) { m_skipLargeFileTrueUp.store(skip); }
    bool GetSpoolCopySnap() const { return m_spoolCopySnap.load(); }
    void SetSpoolCopySnap(bool spoolCopySnap) { m_spoolCopySnap.store(spoolCopySnap); }
    // Reads the job's data-validation record, "<indexPath>/DataValidation/<job id>.xml": an
    // Indexing::ExtentValidationInfo as the backup left it. A record that lists components sets
    // the extent-validation mode to 1. A missing record is none (nothing changes); one that does
    // not read as that message is 1001.
    KeskError ReadIdxDataValidationInfo(const std::string& indexPath);
    int GetExtentValidationMode() const { return m_extentValidationMode.load(); }
    void SetExtentValidationMode(int mode) { m_extentValidationMode.store(mode); }
    // Undetermined (-1) until set once; then 0 or 1.
    int GetOutOfOrderPlayback() const { return m_outOfOrder.load(); }
    void SetOutOfOrderPlayback(bool outOfOrder) { m_outOfOrder.store(outOfOrder ? 1 : 0); }

    // The job's critical section, for a caller whose step must not interleave with the bookkeeping's
    // (the job-commit flags set before the commit information is marked received).
    Mutex& GetCriticalSection() const RETURN_CAPABILITY(m_criticalSection) { return m_criticalSection; }

    // The job-commit information on its way from the job-commit file to a log of the job in play.
    CommitInfoHandover& GetCommitInfoHandover() { return m_commitInfoHandover; }

private:
    using StreamKey = std::tuple<std::string, std::string, std::string>;
    struct StreamState {
        uint32_t lastPlayed = 0;
        uint32_t lastLog = 0;  // 0: not known yet
        int lastStatus = 0;
        std::string directory;  // empty: not known
    };

    mutable Mutex m_criticalSection;
    CommitInfoHandover m_commitInfoHandover;
    std::map<StreamKey, StreamState> m_streams GUARDED_BY(m_criticalSection);
    bool m_commitInfoReceived GUARDED_BY(m_criticalSection) = false;
    KeskMessageBase m_jobCommit GUARDED_BY(m_criticalSection);
    bool m_jobEndProcessingInProgress GUARDED_BY(m_criticalSection) = false;
    std::map<std::string, stream_playback_info_t> m_streamInfoMap GUARDED_BY(m_criticalSection);
    std::map<std::string, std::unique_ptr<DeferredLogWriter>> m_deferredLogWriters GUARDED_BY(m_criticalSection);
    std::string m_appGuid GUARDED_BY(m_criticalSection);

    std::atomic<uint32_t> m_backupType{0};
    std::atomic<uint32_t> m_appType{0};
    std::atomic<uint32_t> m_startTime{0};
    std::atomic<uint32_t> m_logAfileCtime{0};
    std::atomic<uint64_t> m_addedItems{0};
    std::atomic<bool> m_skipJobEndProcessing{false};
    std::atomic<bool> m_synthFullCataloged{false};
    std::atomic<bool> m_delayedCatalog{false};
    std::atomic<bool> m_softCommit{false};
    std::atomic<bool> m_spoolCopySnap{false};
    std::atomic<bool> m_largeFileBackup{false};
    std::atomic<bool> m_skipLargeFileTrueUp{false};
    std::atomic<int> m_extentValidationMode{0};
    std::atomic<int> m_outOfOrder{-1};
};

}  // namespace I2
