// An index built the way the product builds one: a job is described (folders, files, links, stubs,
// ACL-only versions, large files with their extents, security texts, deletions), written as an
// agent writes it, played through the playback handler and committed by its job-commit file. Each
// item is written through the Unix agent's own item command (UnixAgentItem.h), so that it carries
// what the agent sends (inode, change time, mode, a security text made of the owner, group and
// mode, a link as a link) and no more; what other agents add (stubs, extents, further flags and
// metadata) is added to it. An item may instead be written as another agent writes it, bare. A job's items are the tree it backs up: the folders above them are
// left unsent, for the index to make, as the agent leaves them. Several jobs can be played one
// after the other, each at its own time. The application and database are then handed back for
// reads.
//
// The index lives in a temporary index home of its own (IndexHome), with a fresh database manager;
// one PlayedIndex at a time per process. Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/KeskError.h"
#include "messages/KeskMessageBase.h"
#include "support/IndexHome.h"

class CKeskNetworkServer;

namespace I2 {
class IdxFSApp;
class FSView;
class CommonView;
}  // namespace I2

namespace IdxTest {

struct PlayedItem {
    std::string path;
    bool folder = false;
    int64_t size = 1000;
    int64_t modTime = 0;       // 0: the job's backup time
    int64_t changeTime = 0;    // 0: the modification time
    // The mode as lstat gives it (0: 040755 a folder, 0120777 a link, 0100644 a file), owner, group.
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    // The security text, "<SID>:<A|D>:<rwx>;...", when another agent's (one with deny entries or
    // other identities); empty: the Unix agent's, made of the owner, group and mode.
    std::string securityText;
    // A symbolic link to this target, as readlink gives it (the agent records it behind its
    // prefix); link marks a link whose target is empty.
    std::string linkTarget;
    bool link = false;
    // A stub: the data version GUID it stands for, and its kind (3000 a large file's stub).
    std::string stubDataGuid;
    int64_t stubType = 0;
    bool aclOnly = false;  // a version with only a new ACL of unchanged data
    // A large file backed up in extents: extentCount extents announced, all sent but those listed.
    int64_t extentCount = 0;
    std::vector<int64_t> missingExtents;
    int64_t extentSize = 4096;  // bytes per extent, as its metadata gives it
    // Further version flags (0x10 a view link, 1 << 18 a GUID shown with "trox_", ...).
    int64_t extraFlags = 0;
    // Metadata a browse shows: the display name, a view link's text, a block device's sectors.
    std::string displayName;
    std::string viewLinkText;
    // A query link (with flag 0x10): its stored where clause (a serialized databrowse::WhereClause),
    // the name of the query that answers it and its filter names; an empty where clause: none.
    std::string viewLinkWhereClause;
    std::string viewLinkQueryName;
    std::vector<std::string> viewLinkFilters;
    int64_t blockDeviceSectors = 0;
    // The two file-system attribute texts (with flag 0x100 they are grouped by) and the long path
    // (flag 0x4000) kept in the metadata; empty: none.
    std::string attributeText1;
    std::string attributeText2;
    std::string longPath;
    // A vCenter entry's link to a machine's index: the machine's backup set and the linked path
    // (empty: none); and link properties (VM metadata) with this disk number (0: none).
    std::string linkedBackupSet;
    std::string linkedPath;
    int64_t linkDisk = 0;
    // The GUID text of the subclient that backed up the data of a stub (empty: this one).
    std::string originalAppGuid;
    // A snapshot mount point's record of its snapshot (metadata field 42): the snapshot's folder
    // name on the mount host and when it was taken; empty name: none.
    std::string snapshotName;
    int64_t snapshotTime = 0;
    // The archive file the item's data went to; 0: the job's own.
    int64_t archiveFileNumber = 0;
    // Where its data lies in that archive file when it shares another item's (a hard link); -1:
    // after the data of the items before it.
    int64_t dataOffset = -1;
    // Written as an agent other than the Unix one may write it: the item's own fields and none of
    // the Unix agent's (no inode, change time, mode or security text of its making), a link's
    // target as it is (without the Unix agent's prefix), and metadata only where the item names some.
    bool otherAgent = false;

    bool IsLink() const { return link || !linkTarget.empty(); }
};

// A file of size bytes, and a folder.
PlayedItem FileItem(const std::string& path, int64_t size = 1000);
PlayedItem FolderItem(const std::string& path);
// A stub of the data version whose GUID text is dataGuid, of the stub type given.
PlayedItem StubItem(const std::string& path, const std::string& dataGuid, int64_t stubType);
// A symbolic link whose target is recorded as the text is, without the prefix the Unix agent puts
// before every target: what another agent may write.
PlayedItem OtherAgentsLinkItem(const std::string& path, const std::string& text);

// Block-level and virtual-machine jobs. A block-level backup indexes a volume as a mount-point item
// (MountPointItem) and a block-level metadata file (BlockLevelMetadataFileItem) in the volume's
// component of "default", and the volume's blocks as extents in the component of the same name of
// "EXTENTVIEW"; its job has the block-level backup type (0x40 beside full or incremental). A
// virtual-machine backup (application type 106) holds each machine's items (the machine, its disks)
// in "default", the guest files in "VSAFILEVIEW" and each disk's extents in the "EXTENTVIEW"
// component named by DiskExtentComponent of the disk's base name; a disk the user deleted is a
// version with VersionFlags::kDeletedByUser among its extraFlags. The items of another view
// than the job's (guest files) are another job's, as the agent's catalog job writes them.
// A restore vector keeps one record per archive file and offset: a mount point (a folder) lies at
// offset 0, so give the metadata file a dataOffset of its own and the extents offsets apart from
// the items' data.
//
// One block-level extent as the agent sends it: its id, where its copy lies (archive file 0: the
// job's own) and when it was backed up (unset: the job's backup time). The backup time orders the
// copies of one extent id in the extent table, oldest first.
struct PlayedExtent {
    int64_t extentId = 0;
    int64_t offset = 0;
    int64_t size = 4096;
    int64_t archiveFileNumber = 0;
    std::optional<int64_t> backupTime;
    // Metadata the extent carries: a file-system attributes word; unset: none.
    std::optional<int64_t> attributes;
};

// An extent of 4096 bytes at an offset of its job's archive file, with a backup time and an attributes
// word or neither.
PlayedExtent ExtentAt(int64_t extentId, int64_t offset, std::optional<int64_t> backupTime = std::nullopt,
                      std::optional<int64_t> attributes = std::nullopt);

// The extents a job sends into one component of "EXTENTVIEW", in a stream of their own.
struct PlayedExtentComponent {
    std::string component;
    std::vector<PlayedExtent> extents;
};

// A volume's mount point (a folder, the volume's root) and a block-level backup's metadata file
// (a file), each with the flag the block-level agent gives it.
PlayedItem MountPointItem(const std::string& path);
PlayedItem BlockLevelMetadataFileItem(const std::string& path, int64_t size = 512);
// The "EXTENTVIEW" component of a virtual machine's disk: the object GUID text of the disk's base
// name, as the virtual-machine application names it (case folded, backslash delimiter).
std::string DiskExtentComponent(const std::string& diskBaseName);

struct PlayedJob {
    uint64_t jobId = 1;
    uint32_t backupType = 0x2;  // full
    int64_t backupTime = 1700000000;
    // When the job ends (its image's end time, which decides which restores see it); 0: now.
    int64_t endTime = 0;
    std::string view = "default";
    std::string component = "1";
    std::string subclient;  // the subclient's GUID text: the application GUID of the job's image
    std::vector<PlayedItem> items;       // in this order; "/" only when listed
    std::vector<std::string> deletions;  // paths deleted by this job, after its items
    std::vector<KeskMessageBase> commands;  // further commands as they are, after the deletions
    // Extents sent into "EXTENTVIEW" by streams of the job's own beside its main one, played after it.
    std::vector<PlayedExtentComponent> extentComponents;
    // The job-commit file says whether the job had large files; unset: whether any item has extents.
    int largeFileBackup = -1;
    // The stream's job options (0x1: the job skips its job-end processing).
    int64_t jobOptions = 0;
    // The flags of the job's archive file (0x2: a snapshot, not a copy on media).
    int64_t archiveFileFlags = 0;
};

class PlayedIndex {
public:
    static constexpr const char* kBackupSet = "bs1";
    static constexpr const char* kDbName = "db1";

    explicit PlayedIndex(uint32_t appType = 29, const std::string& tag = "played-index");
    // An index of the database dbName of backupSet instead of kDbName of kBackupSet.
    PlayedIndex(uint32_t appType, const std::string& tag, const std::string& backupSet, const std::string& dbName);
    ~PlayedIndex();
    PlayedIndex(const PlayedIndex&) = delete;
    PlayedIndex& operator=(const PlayedIndex&) = delete;

    // Writes, plays and commits the job; waits until the database pool is idle. An error when a
    // step fails or the job did not commit.
    KeskError Play(const PlayedJob& job);
    // The two halves of Play: the job's logs and job-commit file written as its agent writes them
    // (beside the index home), then played and committed through the playback handler of an
    // application of appType on the index home this process uses now, which may be another
    // process's; server takes the playback sessions. oneAtATime waits for each log's playback before it queues the next.
    KeskError Write(const PlayedJob& job, ActionLogJob& written);
    static KeskError PlayWritten(uint32_t appType, CKeskNetworkServer& server, const PlayedJob& job,
                                 const ActionLogJob& written, bool oneAtATime = false);

    // Changes the played index as no playback of ours does yet (a stub's data location the stub
    // resolver would record, image flags a job's state would set): change runs on an application
    // with the database open for write, inside one unit of work committed when it succeeds.
    KeskError Change(const std::function<KeskError(I2::IdxFSApp&)>& change);

    // The version GUID text the agent gave an item of a played job.
    static std::string VersionGuidOf(const PlayedJob& job, const PlayedItem& item);
    // The same for the item of job at path; empty when job has none there.
    static std::string VersionGuidOf(const PlayedJob& job, const std::string& path);

    // The application with the database open for reading (opened on first use, closed by Play),
    // and its views; null when they cannot be opened.
    I2::IdxFSApp& App();
    I2::FSView* View(const std::string& component = "1");
    I2::CommonView* Common();
    // From now on App() opens the database for writing, for tests that damage or add rows in place
    // through its views: a reader's connection is read-only and refuses them.
    void ChangeInPlace();

    // Creates the database dbName of backupSet in this index home, which must still be the
    // process's: Play, App and the others work on it from now on, so that one home holds several
    // databases (a subclient's index split into one database per cycle).
    KeskError UseDatabase(const std::string& backupSet, const std::string& dbName);

    const std::string& Home() const { return m_home.Path(); }
    uint32_t AppType() const { return m_appType; }
    // Closes the database App() opened, if it is open: for tests whose work waits for the index to
    // have no connection (a compaction's replacement of its file).
    void CloseReader();

private:

    IndexHome m_home;
    uint32_t m_appType;
    std::string m_backupSet = kBackupSet;
    std::string m_dbName = kDbName;
    std::unique_ptr<CKeskNetworkServer> m_server;
    std::unique_ptr<I2::IdxFSApp> m_reader;
    bool m_changeInPlace = false;  // App() opens for writing
    int m_jobsPlayed = 0;
    std::map<std::string, int64_t> m_inodes;  // by path, given as paths are first played
};

}  // namespace IdxTest
