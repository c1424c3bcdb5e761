/*
 * Turns described backup jobs into action logs, plays them through the real playback handler into
 * an index database under a test home, and opens that index for checks. Each item of a job becomes
 * an add command plus any extent commands; Write gathers these into log files and a job commit
 * file, and PlayWritten queues the logs, then the commit, and looks for the commit's notification.
 * Reads go through one application opened on first use. Writing a job, changing the index or
 * switching database closes it first, so references and views must be fetched again afterwards.
 */
#include "support/PlayedIndex.h"

#include <algorithm>

#include "base/Clock.h"
#include "base/IdxUtils.h"
#include "core/IdxAppFactory.h"
#include "core/IdxFSApp.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/ActionLogCommands.h"
#include "framework/MsgHandlerParam.h"
#include "framework/UnixAgentItem.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "messages/DaxMessages.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/IndexingMessages.h"
#include "requests/Requests.h"
#include "session/CKeskNetworkServer.h"

namespace IdxTest {

namespace {

using namespace I2::ActionLogCommands;

// The session opened on the server in the constructors and again in PlayWritten, which also takes
// servers other than the fixture's own.
constexpr int64_t kSession = 11;
// Request types given to NewPlaybackRequest: a log file and a job commit file go through the same
// handler and differ only in this value and their path.
constexpr int64_t kPlaybackOfLog = 0;
constexpr int64_t kPlaybackOfJobCommit = 1;
// Inodes are handed out as the map's size plus this: the first path seen gets 100, the second 101,
// and a path already in the map keeps its number.
constexpr int64_t kFirstInode = 100;

// Each job writes its data into an archive file of its own, unless an item names another.
int64_t ArchiveFileOf(const PlayedJob& job) { return static_cast<int64_t>(job.jobId); }
// Zero means the item names no archive file: in job 7 such an item goes to archive file 7, while
// one naming 3 goes to 3.
int64_t ArchiveFileOf(const PlayedJob& job, const PlayedItem& item) {
    return item.archiveFileNumber != 0 ? item.archiveFileNumber : ArchiveFileOf(job);
}

// What the agent saw of the item, as lstat would give it: a folder, a link or a file, with its own
// (or default) mode, owner and group; inode the node the item's path was given.
UnixItem UnixItemOf(const PlayedJob& job, const PlayedItem& item, int64_t inode) {
    // The fallbacks chain, so the order matters: modTime falls back to the job's backup time, and
    // changeTime to the modTime just settled. With backupTime 500 and neither time given, both are
    // 500; with only modTime 300 given, both are 300.
    UnixItem seen;
    seen.kind = item.folder ? UnixItem::kFolder : item.IsLink() ? UnixItem::kLink : UnixItem::kFile;
    seen.size = item.folder ? 0 : item.size;
    seen.modTime = item.modTime != 0 ? item.modTime : job.backupTime;
    seen.changeTime = item.changeTime != 0 ? item.changeTime : seen.modTime;
    seen.inode = inode;
    constexpr uint32_t kFolderMode = 040755, kLinkMode = 0120777, kFileMode = 0100644;
    // The defaults hold the file type bits as well as the permissions. A mode given by the item
    // replaces the default whole, so it must bring its own type bits. As for the kind above,
    // folder is tested before link.
    seen.mode = item.mode != 0 ? item.mode : item.folder ? kFolderMode : item.IsLink() ? kLinkMode : kFileMode;
    seen.uid = item.uid;
    seen.gid = item.gid;
    seen.linkTarget = item.linkTarget;
    return seen;
}

// The flags other agents add to the Unix agent's (stubs, containers, a test's own).
int64_t FurtherFlagsOf(const PlayedItem& item) {
    // Stub and container are derived from the item's data, a stub GUID or a positive extent count,
    // so a test need not set them in extraFlags; the flags are joined by OR, so setting them twice
    // does no harm.
    int64_t flags = 0;
    if (!item.stubDataGuid.empty()) flags |= I2::VersionFlags::kStub;
    if (item.extentCount > 0) flags |= I2::VersionFlags::kContainer;
    return flags | item.extraFlags;
}

// Every announced extent of a large file, as the bitmap of extent ids.
std::string AllExtents(int64_t count) {
    // One bit per extent id, lowest bit first, with the byte count rounded up. For 10 extents, (10
    // + 7) / 8 gives 2 bytes: ids 0 to 7 fill the first (0xFF), ids 8 and 9 set the two low bits
    // of the second (0x03).
    std::string bitmap(static_cast<size_t>((count + 7) / 8), '\0');
    for (int64_t id = 0; id < count; ++id) bitmap[static_cast<size_t>(id / 8)] |= static_cast<char>(1 << (id % 8));
    return bitmap;
}

// The item's add command as its agent writes it, whose data lies at offset unless the item names
// its own: the Unix agent's command, with what other agents add (stub, further flags), or, for an
// item of another agent, the item's own fields alone. Returns whether the command carries metadata.
bool FillItemSpecs(const PlayedJob& job, const PlayedItem& item, int64_t inode, int64_t offset, FSItemSpec& spec,
                   MetadataSpec& metadata) {
    // A negative dataOffset means the item names none; 0 is a real offset and is taken as given.
    const int64_t dataOffset = item.dataOffset >= 0 ? item.dataOffset : offset;
    if (item.otherAgent) {
        spec.path = item.path;
        spec.appSize = item.folder ? 0 : item.size;
        spec.modTime = item.modTime != 0 ? item.modTime : job.backupTime;
        spec.backupTime = job.backupTime;
        spec.flags = (item.folder ? I2::VersionFlags::kFolder : 0) | (item.IsLink() ? I2::VersionFlags::kSymbolicLink : 0) |
                     FurtherFlagsOf(item);
        spec.archiveFileNumber = ArchiveFileOf(job, item);
        spec.offset = item.folder ? 0 : dataOffset;
        // Size, time and flags go into the call that makes the GUID, so they must be final by now.
        // The further flags are among them here, unlike in the Unix branch below.
        I2::Utils::GetVersionGuid(item.path, "", static_cast<uint64_t>(spec.modTime), job.jobId,
                                  static_cast<uint64_t>(spec.appSize), static_cast<uint64_t>(spec.flags), false, '/',
                                  spec.versionGuid, 0);
        metadata.securityText = item.securityText;
        metadata.linkTarget = item.linkTarget;
        // With neither text there is no metadata, and ItemCommands then adds the item without any,
        // unless extents call for it.
        return !metadata.securityText.empty() || !metadata.linkTarget.empty();
    }
    // For the Unix agent the GUID comes from what was seen of the item and the job id, and must be
    // made first, since the specs are filled with it. Without a security text of its own, the item
    // gets one derived from its mode, owner and group as seen.
    const UnixItem seen = UnixItemOf(job, item, inode);
    std::string versionGuid;
    UnixItemVersionGuid(item.path, seen, job.jobId, versionGuid);
    FillUnixItemSpecs(item.path, seen, UnixItemJob{job.jobId, job.backupTime, ArchiveFileOf(job, item)}, dataOffset,
                      item.securityText.empty() ? UnixItemSecurityText(seen) : item.securityText, versionGuid, spec,
                      metadata);
    // Joined after the GUID is made, so stub, container and extra flags leave a Unix item's GUID
    // unchanged.
    spec.flags |= FurtherFlagsOf(item);
    return true;
}

// The item's add command, with the further metadata it names, and the commands of its extents.
std::vector<KeskMessageBase> ItemCommands(const PlayedJob& job, const PlayedItem& item, int64_t inode,
                                          int64_t& offset) {
    FSItemSpec spec;
    MetadataSpec metadata;
    // Both kinds of agent pass through here; stub data, extents and the further metadata are then
    // laid over the filled specs.
    bool hasMetadata = FillItemSpecs(job, item, inode, offset, spec, metadata);
    spec.dataGuid = item.stubDataGuid;
    spec.stubType = item.stubType;
    spec.aclOnly = item.aclOnly;
    if (item.extentCount > 0) {
        // The container announces all its extents, even those in missingExtents, whose commands
        // are left out below; this is how a test gets a large file with gaps. The flag must be
        // raised because an item of another agent may carry no metadata so far, and the extent
        // information would then not be passed on.
        metadata.extents = ExtentInfoSpec{item.extentCount, item.extentSize, AllExtents(item.extentCount)};
        hasMetadata = true;
    }

    std::vector<KeskMessageBase> commands{MakeAddItem(spec, hasMetadata ? &metadata : nullptr)};
    // The command's metadata is opened for editing only when one of these fields is given. The
    // list must match the blocks inside: a new field needs both its block and its place here, or
    // it goes unwritten when given alone. The query name, filters and snapshot time are not
    // listed, as they are written only along with the where clause or the snapshot name.
    if (!item.displayName.empty() || !item.viewLinkText.empty() || !item.viewLinkWhereClause.empty() ||
        item.blockDeviceSectors > 0 ||
        !item.attributeText1.empty() || !item.attributeText2.empty() || !item.longPath.empty() ||
        !item.linkedBackupSet.empty() || !item.linkedPath.empty() || item.linkDisk != 0 ||
        !item.originalAppGuid.empty() || !item.snapshotName.empty()) {
        // The add command is still the only one in the vector, so back() is that command. This
        // editor goes out of scope before extent commands are pushed, which may move the vector's
        // elements.
        auto shown = Indexing::IdxCommand::Ref(commands.back()).edit(Indexing::IdxCommand::kItem).edit(Indexing::IdxItem::kMetadata);
        if (!item.originalAppGuid.empty()) {
            shown.edit(IdxMetadata::IdxMetaData::kVersionInfo)
                .set(IdxMetadata::VersionMetadata::kOriginalAppGuid, item.originalAppGuid);
        }
        if (!item.displayName.empty()) {
            shown.edit(IdxMetadata::IdxMetaData::kIndexing).set(IdxMetadata::IndexingMetadata::kDisplayName, item.displayName);
        }
        if (!item.viewLinkText.empty()) {
            shown.edit(IdxMetadata::IdxMetaData::kLink).set(IdxMetadata::LinkMetadata::kLinkTarget, item.viewLinkText);
        }
        if (!item.viewLinkWhereClause.empty()) {
            auto link = shown.edit(IdxMetadata::IdxMetaData::kLink);
            link.set(IdxMetadata::LinkMetadata::kWhereClause, item.viewLinkWhereClause);
            link.set(IdxMetadata::LinkMetadata::kQueryName, item.viewLinkQueryName);
            link.edit(IdxMetadata::LinkMetadata::kFilterNames) = item.viewLinkFilters;
        }
        if (!item.attributeText1.empty() || !item.attributeText2.empty()) {
            auto attributes = shown.edit(IdxMetadata::IdxMetaData::kFsMetadata).edit(IdxMetadata::FsMetadata::kAttributes);
            if (!item.attributeText1.empty()) attributes.set(IdxMetadata::FsAttributes::kText1, item.attributeText1);
            if (!item.attributeText2.empty()) attributes.set(IdxMetadata::FsAttributes::kText2, item.attributeText2);
        }
        if (!item.longPath.empty()) {
            shown.edit(IdxMetadata::IdxMetaData::kLongPath).set(IdxMetadata::LongPathMetadata::kLongPath, item.longPath);
        }
        // Either field is enough to write both, so the one not given is written as an empty
        // string.
        if (!item.linkedBackupSet.empty() || !item.linkedPath.empty()) {
            auto linked = shown.edit(IdxMetadata::IdxMetaData::kBackupSetPath);
            linked.set(IdxMetadata::BackupSetPath::kBackupSet, item.linkedBackupSet);
            linked.set(IdxMetadata::BackupSetPath::kPath, item.linkedPath);
        }
        if (!item.snapshotName.empty()) {
            auto snapshot = shown.edit(IdxMetadata::IdxMetaData::kMountSnapInfo);
            snapshot.set(IdxMetadata::MountSnapInfo::kSnapshotName, item.snapshotName);
            snapshot.set(IdxMetadata::MountSnapInfo::kSnapshotTime, item.snapshotTime);
        }
        if (item.linkDisk != 0) shown.edit(IdxMetadata::IdxMetaData::kVmInfo).set(IdxMetadata::VmMetadata::kDisk, item.linkDisk);
        // The device is a message of its own, carried as serialized bytes in a field of the
        // block-level metadata.
        if (item.blockDeviceSectors > 0) {
            Dax::BlockBackupDevice device;
            device.set(Dax::BlockBackupDevice::kSectorCount, item.blockDeviceSectors);
            std::string serialized;
            (void)device.SerializeBinary(serialized);
            auto block = shown.edit(IdxMetadata::IdxMetaData::kBlockLevel);
            block.set(IdxMetadata::BlockLevelMetadata::kBlockBackupDevice, serialized);
            block.set(IdxMetadata::BlockLevelMetadata::kDevice, 1);
        }
    }
    // An extent's place follows from its id alone, so a missing one leaves a hole instead of
    // shifting the rest: from offset 1000 with extents of 4096, id 2 lies at 1000 + 2 * 4096 =
    // 9192 whether or not id 1 is there.
    for (int64_t id = 0; id < item.extentCount; ++id) {
        if (std::find(item.missingExtents.begin(), item.missingExtents.end(), id) != item.missingExtents.end()) continue;
        FSExtentSpec extent;
        extent.extentId = id;
        extent.archiveFileNumber = ArchiveFileOf(job);
        extent.offset = offset + id * item.extentSize;
        extent.size = item.extentSize;
        extent.backupTime = job.backupTime;
        // Ties the extent to its file by the version GUID settled in FillItemSpecs.
        extent.containerVersionGuid = spec.versionGuid;
        commands.push_back(MakeAddFSExtent(extent));
    }
    // Moves the running offset past this item's data for the next one: a 100-byte file at 0 puts
    // the next at 100. A large file takes its full announced length, holes included, so three
    // extents of 4096 take 12288. Folders and items that name their own offset take no room.
    if (!item.folder && item.dataOffset < 0) offset += item.extentCount > 0 ? item.extentCount * item.extentSize : item.size;
    return commands;
}

}  // namespace

PlayedItem FileItem(const std::string& path, int64_t size) {
    PlayedItem item;
    item.path = path;
    item.size = size;
    return item;
}

// Write sends a folder with size 0 whatever its size field says, and it does not move the running
// data offset.
PlayedItem FolderItem(const std::string& path) {
    PlayedItem item = FileItem(path, 0);
    item.folder = true;
    return item;
}

// The GUID is what makes the item a stub: FurtherFlagsOf sets the stub flag only when it is not
// empty.
PlayedItem StubItem(const std::string& path, const std::string& dataGuid, int64_t stubType) {
    PlayedItem item = FileItem(path);
    item.stubDataGuid = dataGuid;
    item.stubType = stubType;
    return item;
}

PlayedItem MountPointItem(const std::string& path) {
    PlayedItem item = FolderItem(path);
    item.extraFlags = I2::VersionFlags::kMountPoint;
    return item;
}

// An empty backupTime lets Write use the job's; empty attributes make the extent's command go out
// without metadata. Size and archive file keep their defaults and can be set on the result.
PlayedExtent ExtentAt(int64_t extentId, int64_t offset, std::optional<int64_t> backupTime,
                      std::optional<int64_t> attributes) {
    PlayedExtent extent;
    extent.extentId = extentId;
    extent.offset = offset;
    extent.backupTime = backupTime;
    extent.attributes = attributes;
    return extent;
}

PlayedItem BlockLevelMetadataFileItem(const std::string& path, int64_t size) {
    PlayedItem item = FileItem(path, size);
    item.extraFlags = I2::VersionFlags::kBlockLevelMetadataFile;
    return item;
}

// Gives the name to use as the component of a PlayedExtentComponent for that disk, made with a
// backslash as delimiter.
std::string DiskExtentComponent(const std::string& diskBaseName) {
    std::string guid;
    (void)I2::Utils::GetObjectGuid(diskBaseName, true, '\\', guid);  // always made
    return guid;
}

// Takes the short branch of FillItemSpecs, so the command has the symbolic link flag but no mode,
// owner or inode. With an empty text, and no security text set later, it carries no metadata at
// all.
PlayedItem OtherAgentsLinkItem(const std::string& path, const std::string& text) {
    PlayedItem item = FileItem(path);
    item.linkTarget = text;
    item.link = true;  // whatever the text
    item.otherAgent = true;
    return item;
}

PlayedIndex::PlayedIndex(uint32_t appType, const std::string& tag)
    : m_home(tag), m_appType(appType), m_server(std::make_unique<CKeskNetworkServer>()) {
    (void)m_server->OpenSession(kSession);
    (void)m_home.CreateDatabase(kBackupSet, kDbName, appType);  // a failure shows in the first Play
}

// The names are kept because each job written and each reader or writer opened later addresses the
// database by them.
PlayedIndex::PlayedIndex(uint32_t appType, const std::string& tag, const std::string& backupSet,
                         const std::string& dbName)
    : m_home(tag), m_appType(appType), m_backupSet(backupSet), m_dbName(dbName),
      m_server(std::make_unique<CKeskNetworkServer>()) {
    (void)m_server->OpenSession(kSession);
    (void)m_home.CreateDatabase(m_backupSet, m_dbName, appType);  // a failure shows in the first Play
}

// The reader closes its database while the home and the server are still there; members are
// destroyed only after this body.
PlayedIndex::~PlayedIndex() { CloseReader(); }

// Runs the same code that fills the logged command, so the result matches the GUID Write puts in
// the log, as long as job and item are passed unchanged. The job need not have been played.
std::string PlayedIndex::VersionGuidOf(const PlayedJob& job, const PlayedItem& item) {
    FSItemSpec spec;
    MetadataSpec metadata;
    (void)FillItemSpecs(job, item, 0, 0, spec, metadata);  // the GUID is made of neither inode nor offset
    return spec.versionGuid;
}

// The first item with the path wins if the job holds it twice; an empty string means no item has
// it.
std::string PlayedIndex::VersionGuidOf(const PlayedJob& job, const std::string& path) {
    for (const PlayedItem& item : job.items) {
        if (item.path == path) return VersionGuidOf(job, item);
    }
    return std::string();
}

// Nothing is played when writing fails. Success means the commit was reported as well, not merely
// that the logs were queued.
KeskError PlayedIndex::Play(const PlayedJob& job) {
    ActionLogJob written;
    KeskError err = Write(job, written);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = PlayWritten(m_appType, *m_server, job, written);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Writes the logs and the commit file without playing them, so a test can play them itself through
// PlayWritten. A reference from App() held across this call is left dangling, since the reader is
// destroyed.
KeskError PlayedIndex::Write(const PlayedJob& job, ActionLogJob& written) {
    CloseReader();
    ActionLogJobSpec spec;
    // The counter, not the job id, names the folder (logs1, logs2), so writing the same job id
    // twice does not overwrite the earlier logs.
    spec.directory = m_home.file("logs" + std::to_string(++m_jobsPlayed));
    spec.stream.jobId = job.jobId;
    spec.stream.backupType = job.backupType;
    spec.stream.appType = m_appType;
    spec.stream.dbGroup = m_backupSet;
    spec.stream.dbName = m_dbName;
    spec.stream.viewName = job.view;
    spec.stream.componentName = job.component;
    spec.stream.clientName = "client1";
    spec.stream.subclient = job.subclient;
    spec.stream.jobOptions = job.jobOptions;
    spec.fileCount = 0;
    spec.rootPath.clear();  // the job's items are the tree: the folders above them are left unsent
    spec.archiveFileNumber = ArchiveFileOf(job);
    spec.archiveFileFlags = job.archiveFileFlags;
    spec.backupTime = job.backupTime;
    spec.commandsPerBatch = 20;
    spec.commandsPerLog = 60;
    // Shared by all items of the job, since ItemCommands takes it by reference and advances it;
    // each job starts again at 0.
    int64_t offset = 0;
    bool largeFiles = false;
    for (const PlayedItem& item : job.items) {
        // An item keeps its inode from job to job, as a file does on disk.
        const int64_t inode = m_inodes.emplace(item.path, static_cast<int64_t>(m_inodes.size()) + kFirstInode).first->second;
        for (KeskMessageBase& command : ItemCommands(job, item, inode, offset)) spec.extraCommands.push_back(command);
        largeFiles = largeFiles || item.extentCount > 0;
    }
    // Deletions follow the items' commands, and the job's ready-made commands come last, so a path
    // that is both an item and a deletion of one job is written as added, then deleted.
    for (const std::string& path : job.deletions) spec.extraCommands.push_back(MakeDeleteByPath(path, job.backupTime));
    for (const KeskMessageBase& command : job.commands) spec.extraCommands.push_back(command);
    // A negative value derives the setting: 1 when some item has extents, otherwise 0. Zero or
    // above is passed on as it stands, even against the items.
    spec.jobCommit.largeFileBackup = job.largeFileBackup < 0 ? (largeFiles ? 1 : 0) : job.largeFileBackup;
    if (job.extentComponents.empty()) {
        KeskError err = WriteActionLogJob(spec, written);
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }

    // The main stream, then a stream of each extent component; the job commits once the last log
    // of every stream is played.
    spec.writeJobCommit = false;
    KeskError err = WriteActionLogJob(spec, written);
    if (err.IsError()) return err.Push(IDX_HERE);
    I2::JobCommitSpec commit = spec.jobCommit;
    commit.jobId = job.jobId;
    // The count must be taken before the extent logs join logPaths below. With 2 main logs and 1
    // extent log, the streams are entered with 2 and 1, while logPaths ends with 3.
    commit.streams.push_back({spec.stream.streamId, spec.stream.viewName, spec.stream.componentName,
                              static_cast<uint32_t>(written.logPaths.size())});
    for (size_t i = 0; i < job.extentComponents.size(); ++i) {
        const PlayedExtentComponent& component = job.extentComponents[i];
        // Copied after writeJobCommit was cleared, so no extent stream writes a commit of its own;
        // job, database and batch limits carry over.
        ActionLogJobSpec extents = spec;
        extents.directory = spec.directory + "/extents" + std::to_string(i);
        extents.stream.viewName = "EXTENTVIEW";
        extents.stream.componentName = component.component;
        // The first component gets stream id 2, the next 3; the main stream keeps the id its spec
        // came with.
        extents.stream.streamId = std::to_string(i + 2);
        // The copy still holds the main stream's commands, which would otherwise be repeated in
        // each extent stream.
        extents.extraCommands.clear();
        for (const PlayedExtent& extent : component.extents) {
            ExtentItemSpec item;
            item.extentId = extent.extentId;
            item.size = extent.size;
            item.archiveFileNumber = extent.archiveFileNumber != 0 ? extent.archiveFileNumber : ArchiveFileOf(job);
            item.offset = extent.offset;
            item.backupTime = extent.backupTime.value_or(job.backupTime);
            MetadataSpec metadata;
            metadata.fileAttributes = extent.attributes;
            extents.extraCommands.push_back(MakeAddExtentItem(item, extent.attributes ? &metadata : nullptr));
        }
        ActionLogJob extentLogs;
        err = WriteActionLogJob(extents, extentLogs);
        if (err.IsError()) return err.Push(IDX_HERE);
        // Appended after the main stream's logs, which is the order PlayWritten queues them in.
        written.logPaths.insert(written.logPaths.end(), extentLogs.logPaths.begin(), extentLogs.logPaths.end());
        commit.streams.push_back({extents.stream.streamId, extents.stream.viewName, extents.stream.componentName,
                                  static_cast<uint32_t>(extentLogs.logPaths.size())});
    }
    // One commit file covers all the streams, so it is written last, when each stream's log count
    // is known.
    written.jobCommitPath = spec.directory + "/" + JobCommitFileName(job.jobId);
    err = I2::JobCommitFile::Write(written.jobCommitPath, I2::JobCommitFile::Make(commit));
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Uses no state of the fixture: application type and server come from the caller. With oneAtATime
// the pool is drained after each file, so a log is done before the next is queued; otherwise logs
// may still be in progress when the commit is queued.
KeskError PlayedIndex::PlayWritten(uint32_t appType, CKeskNetworkServer& server, const PlayedJob& job,
                                   const ActionLogJob& written, bool oneAtATime) {
    I2::IdxCTreeDbManager* manager = I2::IdxCTreeDbManager::Instance();
    std::unique_ptr<I2::IdxCTreeApp> handler(I2::CreateIdxCTreeApp(appType));
    if (!handler) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No application of type [%u]", appType);
    (void)server.OpenSession(kSession);
    // The request parameter is handed over to the handler and not touched here again. An error
    // returned at this point concerns the handing over, not what the pool does with the file
    // later.
    auto queue = [&](const std::string& path, int64_t type) {
        auto* param = new I2::MsgHandlerParam(NewPlaybackRequest(path, written.streamInfo, type), kSession, &server,
                                              server.OpenSession(kSession));
        KeskError queued = handler->HandlePlayBackReqMsg(param);
        if (queued.IsSuccess() && oneAtATime) manager->GetDbPool()->WaitForIdle();
        return queued;
    };
    KeskError err;
    for (const std::string& path : written.logPaths) {
        err = queue(path, kPlaybackOfLog);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    {
        // The job ends at its end time: the clock stands there while the job commits.
        std::unique_ptr<I2::Utils::FakeClock> clock;
        if (job.endTime != 0) clock = std::make_unique<I2::Utils::FakeClock>(static_cast<time_t>(job.endTime));
        err = queue(written.jobCommitPath, kPlaybackOfJobCommit);
        // The commit runs in the pool, so the wait must end before the fake clock goes, or the job
        // could end at the real time. An endTime of 0 leaves the real clock in place.
        if (err.IsSuccess()) manager->GetDbPool()->WaitForIdle();
        clock.reset();
        if (err.IsError()) return err.Push(IDX_HERE);
    }

    // Queuing and draining without an error do not show that the job committed; only its
    // notification does, and a job whose logs failed on the way ends in the error below.
    for (const auto& note : manager->GetNotifications()) {
        if (note.kind == "JobCommitted" && note.jobId == job.jobId) return KeskError();
    }
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Job [%llu] was not committed",
                                   static_cast<unsigned long long>(job.jobId));
}

// The names change only once the new database exists; after a failure the next read opens the
// former one again. Inodes and the log folder counter carry on across databases.
KeskError PlayedIndex::UseDatabase(const std::string& backupSet, const std::string& dbName) {
    CloseReader();
    KeskError err = m_home.CreateDatabase(backupSet, dbName, m_appType);
    if (err.IsError()) return err.Push(IDX_HERE);
    m_backupSet = backupSet;
    m_dbName = dbName;
    return KeskError();
}

// Runs change inside one transaction of a separate application opened for writing, and commits
// only if it succeeds. The caller must not commit or close the database itself.
KeskError PlayedIndex::Change(const std::function<KeskError(I2::IdxFSApp&)>& change) {
    CloseReader();
    std::unique_ptr<I2::IdxFSApp> writer(dynamic_cast<I2::IdxFSApp*>(I2::CreateIdxCTreeApp(m_appType)));
    if (!writer) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No application of type [%u]", m_appType);
    KeskError err = writer->OpenDb(I2::db_params_t(m_backupSet, m_dbName), I2::DBMODE_WRITE);
    if (err.IsError()) return err.Push(IDX_HERE);
    {
        // This block ends the transaction and lets go of the store before CloseDb below.
        std::shared_ptr<I2::IndexStore> store;
        err = writer->OpenIndexStore(store);
        if (err.IsSuccess()) {
            I2::IndexTransaction unit(store);
            err = unit.Begin();
            if (err.IsSuccess()) err = change(*writer);
            if (err.IsSuccess()) err = unit.Commit();
        }
    }
    // The database is closed after a failure too; the earlier error is the one returned, and an
    // error of closing shows only when all else went well.
    KeskError closeErr = writer->CloseDb();
    if (err.IsError()) return err.Push(IDX_HERE);
    return closeErr;
}

// Opens the reader on first use and keeps it, so repeated reads share it. The mode is fixed at
// opening, which is why ChangeInPlace closes it first.
I2::IdxFSApp& PlayedIndex::App() {
    if (!m_reader) {
        m_reader.reset(dynamic_cast<I2::IdxFSApp*>(I2::CreateIdxCTreeApp(m_appType)));
        (void)m_reader->OpenDb(I2::db_params_t(m_backupSet, m_dbName), m_changeInPlace ? I2::DBMODE_WRITE : I2::DBMODE_READ);  // a failure shows in the reads
    }
    return *m_reader;
}

// Null when the view cannot be opened. Ask again after a Play or Change, since the view comes from
// a reader those calls destroy.
I2::FSView* PlayedIndex::View(const std::string& component) {
    I2::FSView* view = nullptr;
    if (App().OpenFsView("default", component, view).IsError()) return nullptr;
    return view;
}

I2::CommonView* PlayedIndex::Common() {
    I2::CommonView* common = nullptr;
    if (App().OpenCommonView(common).IsError()) return nullptr;
    return common;
}

// Nothing here clears the flag, so later readers are opened for writing too.
void PlayedIndex::ChangeInPlace() {
    CloseReader();
    m_changeInPlace = true;
}

// Does nothing when no reader is open, so callers need not check first.
void PlayedIndex::CloseReader() {
    if (m_reader) (void)m_reader->CloseDb();
    m_reader.reset();
}

}  // namespace IdxTest
