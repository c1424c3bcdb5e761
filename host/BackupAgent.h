// BackupAgent plays the backup agent's part for the host: it walks a real directory tree and
// writes a backup job of it as action logs and a job-commit file, the way an agent hands a job
// to the index server.
//
//   - ScanTree records every item under a root with lstat, never following a symbolic link (a
//     link is an item of its own, with its target). A folder that cannot be listed and a file
//     that cannot be opened for reading are reported in the scan's problems and left out. Only a
//     file the job will send is opened: one that the previous job saw as it is now is not read
//     again, so an unchanged tree costs a stat per item. WalkTree is the same walk handing each
//     item on in path order as it is found; the folders are read on a few threads ahead of it,
//     each asking what the previous job saw of that one folder (SeenFolders).
//   - JobWriter (and WriteJob, for two whole maps) compares the walk with what the previous job
//     saw, both in path order, side by side: a first job (nothing seen before) sends every item; a
//     later one sends new and changed items and deletes of the items that are gone (a deleted
//     folder's contents go with it, so only the folder is named). A file of several names (hard
//     links) has its data sent once a job, with the first of its names the job sends; each other
//     name it sends is a hard link to that place of the archive file. The commands are
//     the job's archive-file information, the items (folders before their contents, as the paths'
//     order gives; each the Unix agent's add command of UnixAgentItem.h), the deletes and the
//     archive-file commit, cut into logs of itemsPerLog commands (the first of at most
//     firstLogItems; a later one shorter when the index waits for it, see
//     BackupJobSpec::indexIsIdle); the job-commit file follows the logs. A caller may be
//     told of each log as soon as it is closed, to hand it on while the next is written.
//
// Stateless apart from its arguments; each call writes its own files. One thread at a time per
// job directory. A walk calls its callbacks on the calling thread. A job's logs are serialised and
// written on a thread of the writer's own while the next items' commands are built, so written
// is called on that thread: once per log, in log order, never after Finish (or WriteJob) returned
// or the writer was destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BackupState.h"
#include "base/KeskError.h"
#include "framework/ActionLogCommands.h"

namespace IdxHost {

struct TreeScan {
    ItemMap items;                      // by absolute path, the root included
    std::vector<std::string> problems;  // one line per item left out, with the reason
    std::vector<std::string> skipped;   // the paths of the items left out
};

// Called now and then with the number of items seen so far.
using ScanProgress = std::function<void(uint64_t itemsSeen)>;

// 22 when root is not a folder (or the reason it cannot be read).
KeskError CheckTreeRoot(const std::string& root);

// Told of each item of a walk, in path order (the order of an ItemMap); false stops the walk.
using ItemFound = std::function<bool(std::string&& path, ItemState&& item)>;

// Told of each path left out of a walk, before any item that follows it in path order is handed
// on: a file or folder that could not be read, or a folder whose items could not be listed (handed
// on itself already).
using SkipFound = std::function<void(const std::string& path)>;

class SeenFolders;

// Walks root (an absolute path without a trailing slash) as ScanTree does, handing each item to
// found instead of keeping it; the problems and the skipped paths are added to scan, and each
// skipped path is told to skipped too. previous, when set, is what the last job saw, read a folder
// at a time from the walk's threads.
KeskError WalkTree(const std::string& root, TreeScan& scan, const ItemFound& found, const ScanProgress& progress,
                   const SeenFolders* previous, int64_t previousWalkStart = 0, const SkipFound& skipped = nullptr);

// Walks root (an absolute path without a trailing slash). 22 when root is not a folder; an
// unreadable item below it is a problem, not an error. previous is what the last job saw, and
// previousWalkStart when its walk began (nanoseconds since the epoch, 0 when not known): an item
// changed since then is marked changedSincePreviousWalk.
KeskError ScanTree(const std::string& root, TreeScan& scan, const ScanProgress& progress = nullptr,
                   const ItemMap& previous = ItemMap(), int64_t previousWalkStart = 0);

// An item left out of a scan was not deleted: what the previous job saw of it, and of everything
// under it, stays as it was, so that the next job neither deletes it nor sends it again.
void KeepSkippedItems(const ItemMap& previous, TreeScan& scan);

struct BackupJobSpec {
    std::string logDirectory;  // created when missing; must hold no logs of another job
    I2::ActionLogCommands::StreamInfoSpec stream;
    int64_t backupTime = 0;         // seconds
    int64_t archiveFileNumber = 1;  // the job's one archive file
    uint32_t itemsPerLog = 5000;    // commands per log
    // Commands of the first log at most: the index plays nothing until a log is whole, so the
    // first is cut short to start the playing early.
    uint32_t firstLogItems = 1000;
    uint32_t commandsPerBatch = 100;
    // Told, when set, whether the index is idle: it has played every log handed to it, or, as the
    // caller may choose, it plays the last of them, so that the next log is there when it is done.
    // A later log is then also closed at the end of a batch once it holds firstLogItems commands:
    // the index plays what is written instead of waiting for a whole log, and while it is busy the
    // logs grow to itemsPerLog, so that a job has few of them. Called on the thread that adds the
    // job's items.
    std::function<bool()> indexIsIdle;
};

struct WrittenJob {
    std::vector<std::string> logPaths;  // in log-number order
    std::string jobCommitPath;
    uint64_t itemsAdded = 0;    // folders and files sent as new versions
    uint64_t filesAdded = 0;    // of which not folders
    uint64_t itemsDeleted = 0;  // delete commands
    uint64_t dataBytes = 0;     // of the items sent: each takes its size, a byte at least (a hard link none)
};

// Told of each log once it is whole and closed; an error stops the writing and is returned (by the
// writer's next step, as the log is handed on while the next items are built).
using LogWritten = std::function<KeskError(const std::string& logPath)>;

class JobLogStream;

// Gives the next item the previous job saw, in path order, into path and item; false at the end.
using NextPrevious = std::function<bool(std::string& path, ItemState& item)>;
// Told of each item the directory's state keeps after the job, in path order: the items of the walk,
// and those the walk left out (SkipFound) as the previous job saw them.
using ItemKept = std::function<KeskError(const std::string& path, const ItemState& item)>;

// Writes the job that takes the index from what the previous job saw to what the walk finds, as the
// walk's items come: Start, then Add for every item of the walk in path order (and Skipped for each
// path it left out, as the walk tells them), then Finish. The previous job's items are read beside
// the walk's, a step at a time, so that neither side is ever held whole: an item of both is sent
// when it changed, one of the walk alone is sent, and one of the previous job alone is deleted (a
// deleted folder's contents go with it, so only the folder is named), unless the walk left it or a
// folder above it out, when it stays as it was. Each step's error ends the job's writing. The
// job's logs and files are as WriteJob writes them. REQUIRES: spec outlives the writer.
class JobWriter {
public:
    JobWriter(const BackupJobSpec& spec, NextPrevious previous, WrittenJob& job, LogWritten written,
              ItemKept kept = nullptr);
    ~JobWriter();
    JobWriter(const JobWriter&) = delete;
    JobWriter& operator=(const JobWriter&) = delete;

    KeskError Start();
    // REQUIRES: Start succeeded; path follows the paths added before.
    KeskError Add(const std::string& path, const ItemState& item);
    // The walk left path out (SkipFound): what the previous job saw of it and below it stays.
    void Skipped(const std::string& path);
    // REQUIRES: every item of the walk was added.
    KeskError Finish();
    // The items the state keeps after the job (ItemKept), so far.
    uint64_t ItemsInTree() const { return m_itemsInTree; }

private:
    // Passes the previous job's items before upTo (all of them when null), each kept or deleted.
    KeskError PassPrevious(const std::string* upTo);
    KeskError Gone(const std::string& path, const ItemState& item);
    bool IsSkipped(const std::string& path) const;
    KeskError Kept(const std::string& path, const ItemState& item);

    const BackupJobSpec& m_spec;
    NextPrevious m_previous;
    WrittenJob& m_job;
    LogWritten m_written;
    ItemKept m_kept;
    // The previous job's first item not passed yet.
    bool m_havePrevious = false;
    std::string m_previousPath;
    ItemState m_previousItem;
    std::set<std::string> m_skipped;      // paths the walk left out
    std::set<std::string> m_goneFolders;  // folders of the previous job the walk did not find
    std::vector<std::pair<std::string, bool>> m_deletes;  // path, and whether a folder
    // Where the data of each file of several names that the job sent lies in its archive file, by
    // the file's (device, inode).
    std::map<std::pair<uint64_t, uint64_t>, int64_t> m_linkedData;
    uint64_t m_itemsInTree = 0;
    I2::ActionLogCommands::AfileInfoSpec m_afile;
    std::unique_ptr<JobLogStream> m_logs;
};

// Writes the job that takes the index from previous to current.
KeskError WriteJob(const BackupJobSpec& spec, const ItemMap& previous, const ItemMap& current, WrittenJob& job,
                   const LogWritten& written = nullptr);

}  // namespace IdxHost
