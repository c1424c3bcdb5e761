// The replacement of a backup-set index by its subclient indexes once a split built them: each
// work copy is moved into the index directory, and only once all are there is the backup-set
// index renamed aside and removed. A failure before that puts back what was moved, so the
// backup-set index is never lost: a process killed at any moment leaves the backup-set index
// whole, or every subclient index in place, and the next split finishes the work.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/IdxFileUtils.h"
#include "base/KeskDirectory.h"
#include "base/KeskPath.h"
#include "core/IdxCTreeApp.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/IndexingJobInfo.h"
#include "maintenance/SplitMoments.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSplitWorkArea = "SI";
// The backup-set index's name while it is removed: never taken for an index by a reader.
constexpr const char* kRemovedSuffix = ".split-removed";
// A work copy's name in the index directory while it is copied from another file system.
constexpr const char* kCopyingSuffix = ".split-copying";

bool SameFileSystem(const std::string& a, const std::string& b) {
    struct stat first, second;
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev;
}

bool HasProps(const std::string& dir) {
    Indexing::DbProps props;
    return Utils::ReadDbPropsFromDisk(dir, props).IsSuccess();
}

KeskError SyncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FXErrorUtil::ErrorErrNo(IDX_HERE, errno, "Failed to open [%s]: %s", path.c_str(), std::strerror(errno));
    const int rc = ::fsync(fd);
    const int syncErrno = errno;
    ::close(fd);
    if (rc != 0) return FXErrorUtil::ErrorErrNo(IDX_HERE, syncErrno, "Failed to sync [%s]: %s", path.c_str(), std::strerror(syncErrno));
    return KeskError();
}

// Copies the tree from into to (which must not exist) and syncs every file and folder of it.
KeskError CopyTreeSynced(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive, ec);
    if (ec) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, ec.value(), "Failed to copy [%s] to [%s]: %s", from.c_str(), to.c_str(),
                                       ec.message().c_str());
    }
    for (fs::recursive_directory_iterator it(to, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) {
            KeskError err = SyncFile(it->path().string());
            if (err.IsError()) return err.Push(IDX_HERE);
        } else if (it->is_directory()) {
            KeskDirectory::Sync(it->path().string());
        }
    }
    if (ec) return FXErrorUtil::ErrorErrNo(IDX_HERE, ec.value(), "Failed to read [%s]: %s", to.c_str(), ec.message().c_str());
    KeskDirectory::Sync(to);
    return KeskError();
}

// One work copy moved into the index directory: renamed, or copied when the work area lies on
// another file system (its source then stays until the work area goes).
struct MovedCopy {
    std::string from, to;
    bool copied = false;
};

KeskError MoveWorkCopy(const std::string& from, const std::string& to, bool sameFileSystem, MovedCopy& moved) {
    moved = MovedCopy{from, to, !sameFileSystem};
    if (HasProps(to)) {
        // Put in place by an earlier run that copied it and was stopped before it was done.
        moved.copied = true;
        return KeskError();
    }
    KeskError err = Utils::safeRmDir(to, true, false);  // a leftover without properties is no index
    if (err.IsError()) return err.Push(IDX_HERE);
    if (sameFileSystem) {
        if (::rename(from.c_str(), to.c_str()) != 0) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, errno, "Failed to move [%s] to [%s]: %s", from.c_str(), to.c_str(),
                                           std::strerror(errno));
        }
        return KeskError();
    }
    const std::string copying = to + kCopyingSuffix;
    err = Utils::safeRmDir(copying, true, false);
    if (err.IsSuccess()) err = CopyTreeSynced(from, copying);
    if (err.IsSuccess()) err = Utils::safeRename(copying, to);
    if (err.IsError()) {
        (void)Utils::safeRmDir(copying, true, false);  // a leftover is removed by the next run
        return err.Push(IDX_HERE);
    }
    return KeskError();
}

// Puts back what MoveWorkCopy moved, the last first.
void PutBack(const std::vector<MovedCopy>& moved, EvDebug& log) {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        const KeskError err = it->copied ? Utils::safeRmDir(it->to, true, false) : Utils::safeRename(it->to, it->from);
        if (err.IsError()) {
            log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Unable to move subclient index [%s] back. Error [%s].",
                         it->to.c_str(), err.GetText().c_str());
        }
    }
}

// Takes the write lock (kind 1) on the backup-set index, retried until the give-up time passed.
bool TakeWriteLock(const IndexingJobInfo& job, EvDebug& log) {
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    const SplitTimings timings = GetSplitTimings();
    const time_t start = Utils::Clock::Now();
    bool granted = false;
    bool told = false;
    for (;;) {
        const db_params_t params(job.GetDbGroup(), job.GetDbName());
        (void)manager->lock(nullptr, params, job.GetJobId(), IdxCTreeDbManager::kLockWrite, granted, 0);  // granted tells
        if (granted || Utils::Clock::Now() - start > timings.lockGiveUpSeconds) return granted;
        if (!told) {
            log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__),
                         "Unable to get write lock on DB [%s]. Will keep retrying for 30 minutes", params.dbName.c_str());
            told = true;
        }
        Utils::Clock::SleepMs(timings.lockRetryMs);
    }
}

}  // namespace

KeskError IdxCTreeApp::PostSplitBackupsetProcess(IndexingJobInfo* job, std::string temporaryRoot) {
    if (job == nullptr || !job->IsSplitBackupsetSuccess() || job->GetNumOfSubclient() <= 1) return KeskError();
    EvDebug log;
    const db_params_t params(job->GetDbGroup(), job->GetDbName());
    const std::string clientName = job->GetClientName();
    IndexDirManager* dirs = IndexDirManager::Instance();
    std::string indexDir;
    KeskError err = dirs->GetIndexDir(clientName, IndexDirManager::kIndexEngineType, indexDir);
    if (err.IsError()) {
        job->SetSplitBackupsetStatus(false);
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__),
                     "Error fetching index DB path for client name [%s], dbGroup [%s]. Error [%s].", clientName.c_str(),
                     params.dbGroup.c_str(), err.GetText().c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Error fetching index DB path for ");
    }
    const std::string destination = KeskPath::Append(indexDir, params.dbGroup);
    const std::string backupSetPath = KeskPath::Append(destination, params.dbName);
    const bool rootGiven = !temporaryRoot.empty();
    if (!rootGiven) {
        // A relative work area would be looked for wherever the process happens to run.
        err = dirs->GetIndexTempDir(clientName, IndexDirManager::kIndexEngineType, temporaryRoot, true);
        if (err.IsError()) {
            job->SetSplitBackupsetStatus(false);
            return err.Push(IDX_HERE);
        }
    }
    const std::string newData = KeskPath::Append(KeskPath::Append(temporaryRoot, kSplitWorkArea), params.dbGroup);
    const bool sameFileSystem = SameFileSystem(newData, destination);
    if (rootGiven && !sameFileSystem) {
        // The backup-set index goes only once the copies are in: their whole size must be free.
        uint64_t newSize = 0, freeBytes = 0;
        std::string mountPoint;
        (void)Utils::GetDirectorySize(newData, newSize);                        // 0 when unreadable
        (void)dirs->CalculateDiskSpace(false, destination, mountPoint, freeBytes);  // 0 when unreadable
        if (freeBytes < newSize) {
            job->SetSplitBackupsetStatus(false);
            log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Not enough space availabe for copying data from [%s] to [%s].",
                         newData.c_str(), backupSetPath.c_str());
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Not enough space availabe for copying data ");
        }
    }
    if (!TakeWriteLock(*job, log)) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Unable to get write lock on DB [%s].", params.dbName.c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to get lock while replacing DB ");
    }

    std::vector<MovedCopy> moved;
    if (job->WasDbSplit()) {
        std::vector<std::string> names;
        (void)KeskDirectory::SortedNames(newData, names);  // none: nothing to move
        err = ReachSplitMoment(SplitMoment::kWorkCopiesBuilt, std::string());
        for (size_t i = 0; err.IsSuccess() && i < names.size(); ++i) {
            const std::string from = KeskPath::Append(newData, names[i]);
            if (!HasProps(from)) continue;  // not a work copy this split completed
            err = ReachSplitMoment(SplitMoment::kBeforeMove, names[i]);
            MovedCopy one;
            if (err.IsSuccess()) err = MoveWorkCopy(from, KeskPath::Append(destination, names[i]), sameFileSystem, one);
            if (err.IsSuccess()) {
                moved.push_back(one);
                KeskDirectory::Sync(destination);
            }
        }
        if (err.IsSuccess()) err = ReachSplitMoment(SplitMoment::kMoved, std::string());
        if (err.IsError()) {
            PutBack(moved, log);
            KeskDirectory::Sync(destination);
            job->SetSplitBackupsetStatus(false);
            log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__),
                         "Unable to replace tables for db [%s] from srcPath[%s] to destPath[%s]. Error [%s].",
                         params.dbName.c_str(), newData.c_str(), destination.c_str(), err.GetText().c_str());
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001,
                                           "Unable to move subclient index from temp location to index cache location ");
        }
    }

    // Every subclient index is in place: the backup-set index goes, first out of readers' sight.
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    (void)manager->CloseIdleConnections(params);  // a database the manager no longer knows has none
    const std::string removed = backupSetPath + kRemovedSuffix;
    err = Utils::safeRmDir(removed, true, false);
    if (err.IsSuccess()) err = Utils::safeRename(backupSetPath, removed);
    if (err.IsError()) {
        PutBack(moved, log);
        KeskDirectory::Sync(destination);
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Error while removing original backupset index [%s]. Error [%s].",
                     indexDir.c_str(), err.GetText().c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Error while removing original backupset index ");
    }
    KeskDirectory::Sync(destination);
    (void)manager->RemoveDatabase(params.dbGroup, params.dbName);  // its files are gone
    // From here the split stands; what is left behind only takes room.
    err = Utils::safeRmDir(removed, true, false);
    if (err.IsSuccess()) err = Utils::safeRmDir(newData, true, false);
    if (err.IsError()) {
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Unable to remove what the split of DB [%s] left. Error [%s].",
                     params.dbName.c_str(), err.GetText().c_str());
    }
    return KeskError();
}

}  // namespace I2
