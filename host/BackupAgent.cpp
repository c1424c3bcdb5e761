#include "BackupAgent.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "base/IdxUtils.h"
#include "framework/ActionLogFormat.h"
#include "framework/ActionLogWriter.h"
#include "framework/JobCommitFile.h"
#include "indexdb/IndexTables.h"

namespace IdxHost {

namespace {

using namespace I2::ActionLogCommands;

constexpr int64_t kFolderFlag = 0x1;
constexpr uint64_t kProgressEvery = 4096;

ItemState StateOf(const struct stat& st) {
    ItemState item;
    if (S_ISDIR(st.st_mode)) {
        item.kind = ItemState::kFolder;
    } else if (S_ISREG(st.st_mode)) {
        item.kind = ItemState::kFile;
        item.size = static_cast<int64_t>(st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
        item.kind = ItemState::kLink;
        item.size = static_cast<int64_t>(st.st_size);
    } else {
        item.kind = ItemState::kOther;
    }
    item.modTime = static_cast<int64_t>(st.st_mtime);
    item.changeTime = static_cast<int64_t>(st.st_ctime);
    item.inode = static_cast<int64_t>(st.st_ino);
    item.mode = static_cast<uint32_t>(st.st_mode);
    item.uid = static_cast<uint32_t>(st.st_uid);
    item.gid = static_cast<uint32_t>(st.st_gid);
    return item;
}

std::string Problem(const char* what, const std::string& path, int errNo) {
    return std::string(what) + " [" + path + "]: " + std::strerror(errNo);
}

// A backup reads every file it sends: one that cannot be opened would fail the agent's read.
bool CanReadFile(int folderFd, const char* name, int& errNo) {
    const int fd = ::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        errNo = errno;
        return false;
    }
    ::close(fd);
    return true;
}

// What the previous job saw of one folder's children, asked for in name order (the walk sorts a
// folder's entries): each answer is a few steps on from the last instead of a search of the whole
// map, whose keys share long prefixes. Between two children lie the previous job's items below the
// first; past a few of them a search is cheaper again.
class PreviousChildren {
public:
    PreviousChildren(const ItemMap& previous, const std::string& folder)
        : m_previous(previous), m_at(previous.lower_bound(folder)) {}

    // True when the previous job saw the item at path as it is now: the job will not send it, so
    // it is not read. REQUIRES: path follows the paths asked for before.
    bool SeenAsItIs(const std::string& path, const ItemState& item) {
        for (int step = 0; m_at != m_previous.end() && m_at->first < path; ++step) {
            if (step == kStepsBeforeSearch) {
                m_at = m_previous.lower_bound(path);
                break;
            }
            ++m_at;
        }
        return m_at != m_previous.end() && m_at->first == path && !m_at->second.DiffersFrom(item);
    }

private:
    static constexpr int kStepsBeforeSearch = 8;
    const ItemMap& m_previous;
    ItemMap::const_iterator m_at;
};

// An open folder: its entries are read and stated through its descriptor, so that the kernel
// does not resolve the folder's whole path again for every item in it.
class OpenFolder {
public:
    explicit OpenFolder(const std::string& path)
        : m_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
        if (m_fd < 0) m_errNo = errno;
    }
    ~OpenFolder() {
        if (m_fd >= 0) ::close(m_fd);
    }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    int Fd() const { return m_fd; }
    // 0, or why the folder could not be opened or listed.
    int ErrNo() const { return m_errNo; }

    // Reads the folder's entries into children; false (see ErrNo) when it cannot be listed.
    bool List(std::vector<std::string>& children) {
        children.clear();
        if (m_fd < 0) return false;
        // The listing reads through a descriptor of its own, so that closing it leaves m_fd open.
        const int listFd = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
        if (dir == nullptr) {
            m_errNo = errno;
            if (listFd >= 0) ::close(listFd);
            return false;
        }
        errno = 0;
        while (struct dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            children.emplace_back(name);
        }
        m_errNo = errno;
        ::closedir(dir);
        return m_errNo == 0;
    }

private:
    int m_fd = -1;
    int m_errNo = 0;
};

std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash == std::string::npos ? 0 : slash);
}

std::string PermissionBits(uint32_t mode, int shift) {
    std::string bits;
    for (int bit = 2; bit >= 0; --bit) bits += (mode >> (shift + bit)) & 1 ? '1' : '0';
    return bits;
}

// The owner's, the group's and (when it has any) everyone's permissions as the security entries
// "<SID>:A:<rwx>", the owner and group as the SIDs of Unix identities.
std::string SecurityText(const ItemState& item) {
    std::string text = I2::Utils::UnixUserSid(item.uid) + ":A:" + PermissionBits(item.mode, 6) + ";" +
                       I2::Utils::UnixGroupSid(item.gid) + ":A:" + PermissionBits(item.mode, 3);
    if ((item.mode & 07) != 0) text += ";" + std::string(I2::Utils::kEveryoneSid) + ":A:" + PermissionBits(item.mode, 0);
    return text;
}

// Cuts the job's commands into batches and logs as they come, so that a job of millions of items
// never holds more than one batch in memory.
class JobLogStream {
public:
    JobLogStream(const BackupJobSpec& spec, WrittenJob& job, const LogWritten& written)
        : m_spec(spec), m_job(job), m_written(written), m_stream(MakeStreamInfo(spec.stream)) {}

    KeskError Add(KeskMessageBase command) {
        if (!m_writer) {
            KeskError err = OpenNextLog();
            if (err.IsError()) return err;
        }
        m_batch.push_back(std::move(command));
        ++m_commandsInLog;
        if (m_batch.size() >= std::max(1u, m_spec.commandsPerBatch) || m_commandsInLog >= LogSize()) {
            KeskError err = FlushBatch();
            if (err.IsError()) return err;
        }
        if (m_commandsInLog >= LogSize()) return CloseLog();
        return KeskError();
    }

    KeskError Finish() {
        if (!m_writer) return KeskError();
        KeskError err = FlushBatch();
        if (err.IsError()) return err;
        return CloseLog();
    }

private:
    uint32_t LogSize() const { return std::max(1u, m_spec.itemsPerLog); }

    KeskError OpenNextLog() {
        const std::string path =
            m_spec.logDirectory + "/" + I2::Utils::makeLogfileName(static_cast<uint32_t>(m_job.logPaths.size() + 1));
        m_writer = std::make_unique<I2::ActionLogWriter>();
        KeskError err = m_writer->Open(path);
        if (err.IsSuccess()) err = m_writer->WriteHeader(m_stream);
        if (err.IsError()) return err.Push(IDX_HERE);
        m_job.logPaths.push_back(path);
        m_commandsInLog = 0;
        return KeskError();
    }

    KeskError FlushBatch() {
        if (m_batch.empty()) return KeskError();
        KeskError err = m_writer->WriteBatch(std::move(m_batch));  // leaves m_batch empty
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }

    KeskError CloseLog() {
        KeskError err = m_writer->WriteEnd();
        bool closed = false;
        KeskError closeErr = m_writer->CloseLog(closed);
        m_writer.reset();
        if (err.IsError()) return err.Push(IDX_HERE);
        if (closeErr.IsError()) return closeErr.Push(IDX_HERE);
        if (m_written) {
            err = m_written(m_job.logPaths.back());
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        return KeskError();
    }

    const BackupJobSpec& m_spec;
    WrittenJob& m_job;
    const LogWritten& m_written;
    KeskMessageBase m_stream;
    std::unique_ptr<I2::ActionLogWriter> m_writer;
    std::vector<KeskMessageBase> m_batch;
    uint32_t m_commandsInLog = 0;
};

AfileInfoSpec ArchiveFileOf(const BackupJobSpec& spec) {
    AfileInfoSpec afile;
    afile.orbinNumber = spec.stream.orbinNumber;
    afile.archiveFileNumber = spec.archiveFileNumber;
    afile.time = spec.backupTime;
    afile.jobId = static_cast<int64_t>(spec.stream.jobId);
    return afile;
}

// True when path lies under a folder that is gone as well: that folder's delete covers it.
bool ParentIsDeletedToo(const std::string& path, const ItemMap& previous, const ItemMap& current) {
    const std::string parent = ParentOf(path);
    return previous.count(parent) != 0 && current.count(parent) == 0;
}

}  // namespace

KeskError ScanTree(const std::string& root, TreeScan& scan, const ScanProgress& progress, const ItemMap& previous) {
    scan = TreeScan();
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0)
        return FXErrorUtil::ErrorErrNo(IDX_HERE, errno, "Cannot read [%s]: %s", root.c_str(), std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "[%s] is not a folder", root.c_str());

    // Folders to list, each with the device of its parent folder (the root's own: it is never a
    // mount point of this backup).
    std::vector<std::pair<std::string, dev_t>> pending{{root, st.st_dev}};
    std::vector<std::string> children;
    uint64_t seen = 0;
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back().first);
        const dev_t parentDevice = pending.back().second;
        pending.pop_back();
        OpenFolder open(folder);
        if (!open.List(children)) {
            scan.problems.push_back(Problem("cannot list folder", folder, open.ErrNo()));
            scan.skipped.push_back(folder);
            continue;
        }
        if (::fstat(open.Fd(), &st) != 0) {
            scan.problems.push_back(Problem("cannot read folder", folder, errno));
            scan.skipped.push_back(folder);
            continue;
        }
        ItemState folderState = StateOf(st);
        folderState.mountPoint = st.st_dev != parentDevice;
        const dev_t folderDevice = st.st_dev;
        // In name order, each child's place in the map is the one after its sibling's: an insert
        // there needs no search.
        std::sort(children.begin(), children.end());
        auto next = std::next(scan.items.insert_or_assign(folder, folderState).first);
        PreviousChildren seenBefore(previous, folder);
        for (const std::string& name : children) {
            const std::string path = folder == "/" ? "/" + name : folder + "/" + name;
            if (::fstatat(open.Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                scan.problems.push_back(Problem("cannot read", path, errno));
                scan.skipped.push_back(path);
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                pending.emplace_back(path, folderDevice);  // recorded once it could be listed
                continue;
            }
            ItemState item = StateOf(st);
            int errNo = 0;
            if (item.kind == ItemState::kFile && !seenBefore.SeenAsItIs(path, item) &&
                !CanReadFile(open.Fd(), name.c_str(), errNo)) {
                scan.problems.push_back(Problem("cannot read file", path, errNo));
                scan.skipped.push_back(path);
                continue;
            }
            if (item.kind == ItemState::kLink) {
                std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
                const ssize_t length = ::readlinkat(open.Fd(), name.c_str(), target.data(), target.size());
                if (length < 0) {
                    scan.problems.push_back(Problem("cannot read link", path, errno));
                    scan.skipped.push_back(path);
                    continue;
                }
                target.resize(static_cast<size_t>(length));
                item.linkTarget = target;
            }
            next = std::next(scan.items.insert_or_assign(next, path, std::move(item)));
            if (progress && ++seen % kProgressEvery == 0) progress(scan.items.size());
        }
    }
    if (progress) progress(scan.items.size());
    return KeskError();
}

void KeepSkippedItems(const ItemMap& previous, TreeScan& scan) {
    for (const std::string& path : scan.skipped) {
        auto self = previous.find(path);
        if (self != previous.end()) scan.items.insert(*self);
        const std::string below = path + "/";
        for (auto it = previous.lower_bound(below); it != previous.end() && it->first.compare(0, below.size(), below) == 0; ++it) scan.items.insert(*it);
    }
}

KeskMessageBase MakeItemCommand(const std::string& path, const ItemState& item, const BackupJobSpec& spec,
                                int64_t offset) {
    FSItemSpec fsItem;
    fsItem.path = path;
    fsItem.appSize = item.IsFolder() ? 0 : item.size;
    fsItem.inode = item.inode;
    fsItem.modTime = item.modTime;
    fsItem.backupTime = spec.backupTime;
    fsItem.flags = item.IsFolder() ? kFolderFlag : 0;
    if (item.mountPoint) fsItem.flags |= I2::VersionFlags::kMountPoint;
    fsItem.archiveFileNumber = spec.archiveFileNumber;
    fsItem.changeTime = item.changeTime;
    if (!item.IsFolder()) fsItem.offset = offset;
    I2::Utils::GetVersionGuid(path, "", static_cast<uint64_t>(item.modTime), spec.stream.jobId,
                              static_cast<uint64_t>(fsItem.appSize), static_cast<uint64_t>(fsItem.flags), false, '/',
                              fsItem.versionGuid, 0);

    MetadataSpec metadataSpec;
    metadataSpec.fileChangeTime = item.changeTime;
    metadataSpec.linkTarget = item.linkTarget;
    metadataSpec.securityText = SecurityText(item);
    metadataSpec.fileAttributes = item.mode;
    return MakeAddItem(fsItem, &metadataSpec);
}

KeskError WriteJob(const BackupJobSpec& spec, const ItemMap& previous, const ItemMap& current, WrittenJob& job,
                   const LogWritten& written) {
    job = WrittenJob();
    std::error_code ec;
    std::filesystem::create_directories(spec.logDirectory, ec);
    if (ec) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, ec.value(), "Cannot create log folder [%s]",
                                       spec.logDirectory.c_str());
    }

    JobLogStream logs(spec, job, written);
    AfileInfoSpec afile = ArchiveFileOf(spec);
    KeskError err = logs.Add(MakeAfileInfo(I2::ActionLogFormat::AFILE_INFO, afile));

    // The map's order puts every folder before what it holds. Both maps are in path order: what
    // the previous job saw of an item is met walking them side by side.
    auto before = previous.begin();
    for (auto it = current.begin(); err.IsSuccess() && it != current.end(); ++it) {
        const auto& [path, item] = *it;
        while (before != previous.end() && before->first < path) ++before;
        if (before != previous.end() && before->first == path && !item.DiffersFrom(before->second)) continue;
        err = logs.Add(MakeItemCommand(path, item, spec, static_cast<int64_t>(job.dataBytes)));
        ++job.itemsAdded;
        if (!item.IsFolder()) {
            ++job.filesAdded;
            job.dataBytes += static_cast<uint64_t>(item.size);
        }
    }
    auto now = current.begin();
    for (auto it = previous.begin(); err.IsSuccess() && it != previous.end(); ++it) {
        const std::string& path = it->first;
        while (now != current.end() && now->first < path) ++now;
        if ((now != current.end() && now->first == path) || ParentIsDeletedToo(path, previous, current)) continue;
        err = logs.Add(MakeDeleteByPath(path, spec.backupTime, it->second.IsFolder() ? kFolderFlag : 0));
        ++job.itemsDeleted;
    }
    if (err.IsSuccess()) {
        afile.validOffset = static_cast<int64_t>(job.dataBytes);
        err = logs.Add(MakeAfileInfo(I2::ActionLogFormat::AFILE_COMMIT, afile));
    }
    if (err.IsSuccess()) err = logs.Finish();
    if (err.IsError()) return err.Push(IDX_HERE);

    I2::JobCommitSpec commit;
    commit.jobId = spec.stream.jobId;
    // The job's one stream with its last log: the job commits once that log is played, in
    // whichever order the logs and this file arrive.
    commit.streams.push_back({spec.stream.streamId, spec.stream.viewName, spec.stream.componentName,
                              static_cast<uint32_t>(job.logPaths.size())});
    job.jobCommitPath = spec.logDirectory + "/JobCommit_" + std::to_string(spec.stream.jobId) + ".xml";
    err = I2::JobCommitFile::Write(job.jobCommitPath, I2::JobCommitFile::Make(commit));
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace IdxHost
