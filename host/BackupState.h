// BackupState is what the host's backup agent remembers of one backed-up directory between runs:
// the number of its last job, the committed job whose walk saw the items it keeps, when that walk
// began and, for each item that job saw, the attributes that decide whether the item changed (kind,
// size, times, inode, owner, group, mode, link target). The last job's number is saved before the
// job plays, with the items of the job before it: the two numbers differ until the job commits and
// its own state takes the place of that one.
// It lives in a file of the index home, one per directory ("<home>/agent/<guid>.state", the guid
// made from the directory's path), replaced atomically on every save so that a crash leaves either
// the old state or the new one: two text lines (the format and the job line), then the items as
// folder records (FolderRecords.h), a few bytes per item. A state of the first format, a text line
// per item, still reads.
//
// The items are held whole (items) or, for a backup, read as a stream from the file (Open): a
// backup reads what the last job saw folder by folder, never the whole tree at once.
//
// A plain value; one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/KeskError.h"
#include "framework/UnixAgentItem.h"

namespace IdxHost {

// What the agent saw of one item of the tree (kind, size, times, inode, mode, owner, group, link
// target, mount point). The mount point is not kept in the state file: it goes with each version
// sent.
struct ItemState : I2::ActionLogCommands::UnixItem {
    // The item changed at or after the moment the previous job's walk began: that walk may have
    // read it before a change within the same second, which its whole-second times cannot show,
    // so it is sent again whatever its attributes say. Set by the walk; not kept in the state file.
    bool changedSincePreviousWalk = false;

    // True when a backup must send a new version of the item.
    bool DiffersFrom(const ItemState& other) const;
};

// Items by their full path.
using ItemMap = std::map<std::string, ItemState>;

class FolderRecords;

class BackupState {
public:
    // The state file of directory (an absolute path) under the index home.
    static std::string PathFor(const std::string& home, const std::string& directory);

    // Reads the file at path; a missing file is the empty state of a directory never backed up.
    // 1001 "Unreadable backup state [%s] at line [%u]" for a damaged file.
    KeskError Load(const std::string& path);
    // Reads only the number of the last job (items stays empty): what a read of the index needs,
    // without parsing an item line per file of the tree.
    KeskError LoadLastJob(const std::string& path);
    // Reads the job line and opens the items for reading as a stream (records; items stays
    // empty). Every record is checked here, so that damage answers 1001 before a job relies on
    // the state. A state of the first format is turned into records on the way, in a file of no name.
    KeskError Open(const std::string& path);
    // Writes the state to path atomically: a temporary file, synced, then renamed over path. On a
    // failure the old file stays and no temporary is left; the error gives the reason. The items
    // written are the opened records when there are, else items.
    KeskError Save(const std::string& path) const;

    // Whether the state holds any item, opened or loaded.
    bool HasItems() const;
    // Whether every item lies in the tree at root (an absolute path without a trailing slash), the
    // root itself included: false for the state of another directory put where root's belongs,
    // whose items outside the tree a job would delete from root's index. Reads one record at most.
    bool HoldsOnlyTree(const std::string& root) const;
    // Forgets every item: the next job is a full one.
    void DropItems();

    uint64_t lastJobId = 0;  // 0: no job yet
    // The committed job whose walk saw items; 0 for none. A state written before this was kept
    // reads it as lastJobId.
    uint64_t seenJobId = 0;
    // When the walk that saw items began, in nanoseconds since the epoch; 0 when not known (a state
    // written before it was kept), and then no item counts as changed since.
    int64_t walkStartNanos = 0;
    ItemMap items;  // what the last committed job saw, when loaded
    std::shared_ptr<const FolderRecords> records;  // the same, when opened

private:
    enum class ItemsRead { kNone, kWhole, kStream };
    KeskError Read(const std::string& path, ItemsRead read);
    KeskError ReadFirstFormat(const std::string& path, ItemsRead read);
};

class StagedFile;
class FolderRecordsWriter;

// A save in two steps, so that a state can be written while the job it follows still runs and take
// the old state's place only once that job committed: Write writes and syncs the state beside its
// file, PutInPlace renames it over the file. Until then the old state is the one on disk; a staged
// state that is dropped, or fails, is removed.
//
// A backup's state is written as its walk goes, item by item (Begin, Add, Stage), in a file of its
// own beside the file until Stage renames it to where Write puts a state: a run killed meanwhile
// leaves nothing that a later run would take for a staged state.
class StagedState {
public:
    StagedState();
    ~StagedState();
    StagedState(const StagedState&) = delete;
    StagedState& operator=(const StagedState&) = delete;

    // Writes the state of lastJobId and items, seen by a walk that began at walkStartNanos (0: not
    // known), for the file at path. On a failure nothing is left behind.
    KeskError Write(uint64_t lastJobId, const ItemMap& items, const std::string& path, int64_t walkStartNanos = 0);

    // The same as Write, the items added one by one in path order: Begin, Add for each, Stage. Each
    // step's error ends the state (nothing is left behind), and so does a dropped one.
    KeskError Begin(uint64_t lastJobId, const std::string& path, int64_t walkStartNanos);
    // REQUIRES: Begin succeeded; itemPath follows the paths added before.
    KeskError Add(const std::string& itemPath, const ItemState& item);
    KeskError Stage();
    uint64_t Items() const { return m_items; }

    // REQUIRES: Write or Stage succeeded. Replaces the file at path with the state written.
    KeskError PutInPlace();

    // A run killed after its job committed but before its state was put in place leaves that
    // state beside the file at path, written whole before the job's commit was asked for. When
    // what is beside path is the whole state of job committedJobId, puts it in place; confirmed
    // tells whether it did. Anything else beside path is left for the next write to replace.
    static KeskError ConfirmStaged(const std::string& path, uint64_t committedJobId, bool& confirmed);

private:
    friend class BackupState;
    // Opens temporary and writes the head of the state for the file at path.
    KeskError Start(uint64_t lastJobId, uint64_t seenJobId, const std::string& path, int64_t walkStartNanos,
                    const std::string& temporary);
    // Writes what is buffered; with sync, then syncs and closes the file.
    KeskError Flush(bool sync);
    KeskError Failed(const FXCodeLocation& where, int error);

    std::string m_path;
    std::string m_temporary;  // where the state is being written
    std::unique_ptr<StagedFile> m_file;  // null once put in place or failed
    std::unique_ptr<FolderRecordsWriter> m_records;  // while items are added
    std::string m_buffer;  // written to m_file in large pieces
    uint64_t m_items = 0;
};

}  // namespace IdxHost
