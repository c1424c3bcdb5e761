// The host's backup command: backs up a real directory into the index, as a backup agent and an
// index server do together. The first run on a directory is a full job, each later run an
// incremental job against what the last committed job saw (kept in the directory's BackupState).
// A state that cannot be compared against makes the run a full job, with a warning when there was
// one to compare against: a damaged state, or one older than the last job the index committed
// (the run that committed it ended before its state took the old one's place, and left no whole
// state of that job beside it). A full job starts a new backup cycle: a read after it sees nothing
// of the cycles before (HostServer::RegisterPrimaryCopy), so items deleted since are not current.
//
// Two steps, so that a caller may look at or tamper with the job between them:
//   PrepareBackup  takes the directory's lock (a second backup of it stops at once), fails through
//                  the fail-job request every job the index holds unfinished (a killed or failed
//                  run's) and removes the logs left by earlier runs, scans the directory and writes
//                  the job's action logs and job-commit file under "<home>/agent/jobs/<database>/<job>/".
//                  The job's number follows both the directory's state and the last job of the
//                  index, so a lost or older state never reuses a number the index has played; it is
//                  used up even when the job later fails, as a job of the server's never comes back;
//   PlayBackup     creates the index database on the first job, queues every log and the
//                  job-commit file through HandlePlayBackReqMsg, waits until the pools are idle and
//                  reads the job's end from the job notifications. Only a committed job updates
//                  the directory's state, and its logs are then removed; a failed job keeps them.
// RunBackup does both at once: the tree is walked on a thread of its own while the job is written
// as its items come, and each log is queued as soon as it is written, so that the index plays the
// first logs of a job while the agent's side walks and writes the later ones; the database is made,
// and the job's number saved, on threads of their own as the walk begins (the first log waits for
// both).
//
// A file changed within the second a walk read it keeps its whole-second times: the state keeps
// when the walk began, and the next run sends every item changed since then, whatever its
// attributes say.
//
// The index database of a directory is "<basename>_<its path's GUID, 32 hex digits>" in the backup
// set "idxhost". A directory backed up before names were this long keeps its database of the
// shorter name "<basename>_<8 hex digits>" (FindDatabase).
//
// REQUIRES: the index home is set (IndexDirManager) and is options.home. The calls run on the
// caller's thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BackupAgent.h"
#include "TreeLock.h"
#include "base/KeskError.h"

namespace IdxHost {

struct BackupOptions {
    std::string home;             // the index home
    std::string directory;        // what to back up
    unsigned long appType = 29;   // a Unix file-system agent
    // Commands per action log at most. A walked job's logs are shorter while the index is about to
    // wait for them (BackupJobSpec::indexIsIdle), so that it plays few logs but never waits for a
    // long one.
    uint32_t itemsPerLog = 16000;
    std::FILE* progress = nullptr;  // progress lines go here when set (a terminal)
};

struct PreparedBackup {
    std::string root;  // the directory, absolute
    std::string dbGroup;
    std::string dbName;
    std::string statePath;
    TreeLock lock;      // held until the prepared backup is dropped
    BackupState state;  // the state before this job, with lastJobId the job's number
    int64_t openedNanos = 0;     // when the job was opened, by the precise clock
    int64_t walkStartNanos = 0;  // when the job's walk began (see WalkStart)
    TreeScan scan;  // its problems and skipped paths: the items go to staged as they come
    std::vector<std::string> warnings;  // why the job is a full one where an incremental was due
    BackupJobSpec spec;
    WrittenJob job;
    std::unique_ptr<StagedState> staged;  // the directory's state after the job, written with it
    uint64_t itemsInTree = 0;             // the items of that state
    double scanSeconds = 0;
    double writeSeconds = 0;
};

struct BackupResult {
    std::string root;  // the directory, absolute
    std::string dbName;
    uint64_t jobId = 0;
    bool incremental = false;
    bool committed = false;
    uint64_t itemsInTree = 0;            // items of the scan, kept-skipped ones included
    uint64_t itemsSent = 0;              // adds and deletes sent
    uint64_t logs = 0;
    double seconds = 0;                  // the whole backup
    // The index's part of a committed job: from its first log handed to the index to the job's
    // commit, the playing of every log and the commit included (0 when nothing was handed on).
    double indexSeconds = 0;
    // The part of it after the agent's: from the moment the walk ended and its last log and the
    // job-commit file were handed on, to the job's commit. What the index adds to the run, where
    // indexSeconds also holds the playing done while the tree was still walked.
    double indexAfterWalkSeconds = 0;
    std::vector<std::string> problems;   // items left out
    std::vector<std::string> warnings;   // PreparedBackup::warnings
    std::vector<std::string> playbackErrors;  // error lines the library logged while playing
};

KeskError PrepareBackup(const BackupOptions& options, PreparedBackup& prepared);
// Fails with 1001 "Job [%llu] was not committed: %s" when the job failed or stayed open.
KeskError PlayBackup(const BackupOptions& options, PreparedBackup& prepared, BackupResult& result);
KeskError RunBackup(const BackupOptions& options, BackupResult& result);
// The same, the job's walk, logs and states left in prepared (its earlier content is dropped): a
// program that ends with the backup may leave them to its end rather than free a tree's maps item
// by item.
KeskError RunBackup(const BackupOptions& options, PreparedBackup& prepared, BackupResult& result);

// The one-line summary: "job 2 (incremental) of [/data]: 120 items in 1.52 s, 79 items/s (45012 in
// the tree, 1 logs played and committed in 0.08 s, 0.05 s after the walk)"; items are the adds and
// deletes the job sent, and the last times are the index's part (BackupResult::indexSeconds) and
// what of it came after the walk (BackupResult::indexAfterWalkSeconds).
std::string SummaryLine(const BackupResult& result);

// The database a directory (absolute, no trailing slash) is indexed into when it has none yet.
void DatabaseOf(const std::string& root, std::string& dbGroup, std::string& dbName);
// The shorter name earlier runs gave the database of root.
std::string LegacyDatabaseName(const std::string& root);
// The subclient GUID text the jobs of root name, and their images keep as their application GUID:
// its path's GUID, the 32 hexadecimal digits the database's full name ends with. The jobs of
// earlier builds named it by root itself, which matches no subclient a retention rule or a
// synthetic full names.
std::string SubclientOf(const std::string& root);
// The client the host's jobs and requests name: this machine's host name.
std::string ClientName();
// The index of the tree at root (absolute, no trailing slash) in the index home, found from the home
// alone: the database of its full name, else one of the shorter name an earlier run made that
// holds jobs of root (another tree whose short name collides holds none of root's). False when
// neither exists; the names are then those of the full name. REQUIRES: the index home is set.
bool FindDatabase(const std::string& root, unsigned long appType, std::string& dbGroup, std::string& dbName);

}  // namespace IdxHost
