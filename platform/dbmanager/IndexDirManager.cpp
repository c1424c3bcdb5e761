/*
 * Builds the paths of the index home's directories and, where asked, creates them. Getters that
 * take an engine type check it before any path is made, and all paths end in MakeDir, which fills
 * the output only on success. The home comes from GetIndexHome, where a thread's own home wins
 * over the shared one kept under the mutex. When the program loads, a resolver is also registered
 * with the sort cache, so that its relative directories follow the same choice of home.
 */
#include "dbmanager/IndexDirManager.h"

#include <sys/statvfs.h>

#include <filesystem>
#include <system_error>

#include "base/KeskPath.h"
#include "indexdb/TVarlenSortCache.h"

namespace I2 {

namespace {

KeskError CheckEngine(int engineType) {
    if (engineType != 1) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Unsupported engine type [%d]", engineType);
    return KeskError();
}

// The folders the home keeps for itself beside the backup sets.
constexpr const char* kTempFolder = "Temp";
constexpr const char* kRstVecFolder = "RstVec";
constexpr const char* kReportsFolder = "Reports";
constexpr const char* kSnapshotsFolder = "Snapshots";

// The home of the calling thread inside a ThreadIndexHome scope; empty outside.
thread_local std::string t_threadHome;

// A sort cache told to work in a relative directory ("temp") works below the home's temporary
// directory, not in the process's working directory; a directory already inside the home stays.
std::string ResolveSortCacheDir(const std::string& dir) {
    IndexDirManager* dirs = IndexDirManager::Instance();
    const std::string home = dirs->GetIndexHome();
    if (!dir.empty() && dir.compare(0, home.size(), home) == 0) return dir;
    std::string temp;
    // Only names the directory (engine type 1 is always served): a spill creates it.
    (void)dirs->GetIndexTempDir("", IndexDirManager::kIndexEngineType, temp, false);
    // With the home "./idxhome", "temp" becomes "./idxhome/Temp/temp" and an empty dir becomes
    // "./idxhome/Temp".
    return dir.empty() ? temp : temp + "/" + dir;
}

// The comma expression runs the registration during static initialization, and the bool exists
// only to give it a place to run. The resolver asks for the manager when it is called, not here,
// so the order of static objects does not matter to it.
[[maybe_unused]] const bool g_sortCacheDirsResolved =
    (TVarlenSortCache::SetRelativeDirResolver(&ResolveSortCacheDir), true);

}  // namespace

// The initializer list saves the old home before the body overwrites it. Inside a scope for A, a
// scope for B puts A back when it ends. An empty home counts as no override, so the shared home
// applies. The object must end on the thread that made it, because the destructor writes that
// thread's variable.
IndexDirManager::ThreadIndexHome::ThreadIndexHome(const std::string& home) : m_previous(t_threadHome) {
    t_threadHome = home;
}

IndexDirManager::ThreadIndexHome::~ThreadIndexHome() { t_threadHome = m_previous; }

IndexDirManager* IndexDirManager::Instance() {
    // A function-local static is constructed once, on first use, even when several threads arrive
    // together.
    static IndexDirManager instance;
    return &instance;
}

void IndexDirManager::SetIndexHome(const std::string& home) {
    MutexLock lock(m_mutex);
    m_home = home;
}

std::string IndexDirManager::GetIndexHome() const {
    // The thread's home needs no lock, since no other thread uses this variable. The shared home
    // is returned by value, so the copy is made while the lock is still held.
    if (!t_threadHome.empty()) return t_threadHome;
    MutexLock lock(m_mutex);
    return m_home;
}

KeskError IndexDirManager::CheckPathComponent(const std::string& name) {
    if (!KeskPath::IsPlainName(name)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Invalid name [%s] for a directory", name.c_str());
    }
    return KeskError();
}

std::string IndexDirManager::SnapshotsDir(const std::string& home) { return home + "/" + kSnapshotsFolder; }

KeskError IndexDirManager::CheckBackupSetName(const std::string& name) {
    KeskError err = CheckPathComponent(name);
    if (err.IsError()) return err;
    // A database is known by "group:name", read back up to its first ':'.
    if (name.find(':') != std::string::npos) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Invalid backup set name [%s]: it holds ':'", name.c_str());
    }
    // A folder constant added above must join this list too, or a backup set of that name would
    // share its directory with the home's own files.
    for (const char* kept : {kTempFolder, kRstVecFolder, kReportsFolder, kSnapshotsFolder}) {
        if (name == kept) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22,
                                           "Invalid backup set name [%s]: the index home keeps it for itself",
                                           name.c_str());
        }
    }
    return KeskError();
}

// With create false this only names the path and touches no disk. With create true, missing
// parents are made as well, and a directory that already exists is no error. The error_code
// overload turns file system failures into a returned error instead of an exception, and out then
// keeps its old value.
KeskError IndexDirManager::MakeDir(const std::string& path, bool create, std::string& out) {
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        if (ec) return FXErrorUtil::ErrorSystem(IDX_HERE, ec.value(), "Failed to create directory [%s]", path.c_str());
    }
    out = path;
    return KeskError();
}

KeskError IndexDirManager::Initialize(const std::string& /*clientName*/, int engineType) {
    KeskError err = CheckEngine(engineType);
    if (err.IsError()) return err;
    // MakeDir needs somewhere to put the path; only the creation matters here.
    std::string out;
    return MakeDir(GetIndexHome(), true, out);
}

KeskError IndexDirManager::GetIndexDir(const std::string& /*clientName*/, int engineType, std::string& out) {
    KeskError err = CheckEngine(engineType);
    if (err.IsError()) return err;
    return MakeDir(GetIndexHome(), true, out);
}

KeskError IndexDirManager::GetIndexTempDir(const std::string& /*clientName*/, int engineType, std::string& out,
                                           bool create) {
    KeskError err = CheckEngine(engineType);
    if (err.IsError()) return err;
    return MakeDir(GetIndexHome() + "/" + kTempFolder, create, out);
}

KeskError IndexDirManager::GetRstVecDir(const std::string& /*clientName*/, int engineType, uint64_t jobId,
                                        std::string& out, bool create) {
    KeskError err = CheckEngine(engineType);
    if (err.IsError()) return err;
    // Job 42 gets "<home>/RstVec/42".
    return MakeDir(GetIndexHome() + "/" + kRstVecFolder + "/" + std::to_string(jobId), create, out);
}

KeskError IndexDirManager::GetRstVecDir(const std::string& clientName, int engineType, uint64_t jobId,
                                        const std::string& keyText, std::string& out, bool create) {
    // A request that names no directory of its own has the job's.
    if (keyText.empty()) return GetRstVecDir(clientName, engineType, jobId, out, create);
    // The key text is checked before the job's directory is asked for, so a refused name leaves no
    // directory behind. The engine type is checked by the call below.
    KeskError err = CheckPathComponent(keyText);
    if (err.IsError()) return err;
    std::string jobDir;
    err = GetRstVecDir(clientName, engineType, jobId, jobDir, create);
    if (err.IsError()) return err;
    return MakeDir(jobDir + "/" + keyText, create, out);
}

KeskError IndexDirManager::GetSynthFullReportsDir(const std::string& /*clientName*/, uint32_t orbinId,
                                                  const std::string& backupSetGuid, uint64_t jobId, std::string& out) {
    KeskError err = CheckPathComponent(backupSetGuid);
    if (err.IsError()) return err;
    // Orbin id 7 and job 42 give "<home>/Reports/SynthFull/7/<backupSetGuid>/42", so runs of
    // different jobs do not share a directory.
    return MakeDir(GetIndexHome() + "/" + kReportsFolder + "/SynthFull/" + std::to_string(orbinId) + "/" +
                       backupSetGuid + "/" + std::to_string(jobId),
                   true, out);
}

KeskError IndexDirManager::GetReportsDir(const std::string& /*clientName*/, std::string& out) {
    return MakeDir(GetIndexHome() + "/" + kReportsFolder, true, out);
}

KeskError IndexDirManager::GetNASInodeStore(const std::string& dbPath, uint32_t orbinId, uint64_t jobId,
                                            const std::string& store, std::string& out) {
    if (dbPath.empty()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    KeskError err = CheckPathComponent(store);
    if (err.IsError()) return err;
    // This store lies below the given database path, not the index home, so a ThreadIndexHome
    // scope does not move it.
    return MakeDir(dbPath + "/Runtime_temp/" + std::to_string(orbinId) + "/" + std::to_string(jobId) + "/" + store,
                   true, out);
}

KeskError IndexDirManager::GetVelmarName(const std::string& /*clientName*/, std::string& out) {
    out = "localhost";
    return KeskError();
}

KeskError IndexDirManager::CalculateDiskSpace(bool /*unused*/, const std::string& path, std::string& mountPoint,
                                              uint64_t& freeBytes) {
    const std::string target = path.empty() ? GetIndexHome() : path;
    struct statvfs info {};
    // statvfs needs an existing path and nothing is created here, so asking before the home has
    // been made fails.
    if (statvfs(target.c_str(), &info) != 0) {
        return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Failed to read free space of [%s]", target.c_str());
    }
    mountPoint = target;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000. The cast comes first so that the product is computed in 64 bits.
    freeBytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    return KeskError();
}

}  // namespace I2
