// The download-index request: the management server asks for one index database. With an
// orbinID in its options the database goes to cloud storage, file by file; otherwise, or when
// that fails, the whole database is packed into one archive that goes to the management server's
// folder (moved there when this server runs on the management server's own host).
//
// The export holds the database mutex, a job lock of the database and the job information
// "<group>:<name>_sendlogs", and gives them back in the opposite order. Playback may go on
// meanwhile: the index file is never packed as it lies, but as a consistent copy made first.
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <system_error>

#include "base/FXString.h"
#include "base/IdxFileLock.h"
#include "base/IdxFileUtils.h"
#include "base/IdxUtils.h"
#include "base/KeskDirectory.h"
#include "base/KeskPath.h"
#include "base/KeskThread.h"
#include "base/WorkFolderOwner.h"
#include "core/BrowseRequestView.h"
#include "core/IdxCTreeApp.h"
#include "indexlogs/ExportFolders.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "indexdb/IndexStore.h"
#include "messages/MessageClasses.h"
#include "transfer/C7zip.h"
#include "transfer/CSimpleFolderTreeIterator.h"
#include "transfer/KeskCopyFile.h"
#include "transfer/KeskPlatformInfo.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;
using databrowse::DownloadIndexOptions;

constexpr uint32_t kExportJobType = 1;
constexpr const char* kExportJobSuffix = "_sendlogs";
constexpr const char* kDestinationMarker = "KeskIdxDB";
constexpr int64_t kDefaultVolumeSizeMB = 512;
constexpr int64_t kBytesPerMB = 1048576;
constexpr int kCompressionLevel = 3;
constexpr uint32_t kCopyTimeoutSeconds = 1800;
constexpr uint32_t kCopyFlags = 8;
constexpr uint32_t kCopyMode = 1;
// The folder of the export's own files inside its temporary folder.
constexpr const char* kConsistentCopyFolder = "consistent";
// An export's temporary folder: <temporary folder>/<group>/<database>/PID<process>/TID<thread>/.
constexpr const char* kProcessFolderPrefix = "PID";
constexpr const char* kThreadFolderPrefix = "TID";

// A number no other export of this process has: the time in its high bits, a counter below.
// Two exports in one second, or with the same job text, never share a lock.
uint64_t NewExportJobNumber() {
    static std::atomic<uint64_t> exports{0};
    const uint64_t count = exports.fetch_add(1) + 1;
    return (static_cast<uint64_t>(std::time(nullptr)) << 20) | (count & 0xFFFFF);
}

// A destination on the management server must be a folder of its index copies: one of its path
// components is "KeskIdxDB", and none leads upwards.
bool IsIndexCopyDestination(const std::string& destination) {
    bool marked = false;
    size_t start = 0;
    while (start <= destination.size()) {
        size_t end = destination.find_first_of("/\\", start);
        if (end == std::string::npos) end = destination.size();
        const std::string component = destination.substr(start, end - start);
        if (component == "..") return false;
        if (component == kDestinationMarker) marked = true;
        start = end + 1;
    }
    return marked;
}

KeskError RefuseDestination(const std::string& destination) {
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The destination dir [%s] on VQ is invalid, ZM won't copy any files",
                                   destination.c_str());
}

std::string LocalTimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    (void)localtime_r(&now, &local);
    return FXString::Format("ZM%04d_%02d_%02d_%02d_%02d_%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                            local.tm_hour, local.tm_min, local.tm_sec);
}

// Copies text into a zero-filled text field of a copy record, cut to fit with its zero.
template <size_t N>
void FillText(char (&field)[N], const std::string& text) {
    const size_t length = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

// Whether a copy record holds text whole: a folder cut to fit would name another folder.
template <size_t N>
bool FitsText(const char (&)[N], const std::string& text) {
    return text.size() < N;
}

// What the names of a request must be before any path is made of them. The cloud archives'
// names hold the orbinID and the job text besides the client name; a copy names its archive
// after the database alone.
KeskError CheckExportNames(const std::string& group, const std::string& name, const std::string& serverClient,
                           const std::string& clientName, const std::string& orbinId, const std::string& jobText,
                           bool cloud) {
    const struct {
        const char* what;
        const std::string& text;
        bool checked;
    } names[] = {{"database group name", group, true},
                 {"database name", name, true},
                 {"index server client name", serverClient, !serverClient.empty()},
                 {"client name", clientName, cloud},
                 {"orbinID", orbinId, cloud},
                 {"download job id", jobText, cloud && !jobText.empty()}};
    for (const auto& named : names) {
        if (!named.checked) continue;
        if (!KeskPath::IsPlainName(named.text)) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Invalid %s [%s] in the download-index request", named.what,
                                           named.text.c_str());
        }
    }
    return KeskError();
}

// The export folders (PID<n>/TID<n>, each a claimed work folder) that killed exports of the
// database whose temporary folder is dbTemp left, and the process folders they leave empty.
void RemoveLeftExports(const std::string& dbTemp) {
    const auto startsWith = [](const std::string& name, const char* prefix) { return name.rfind(prefix, 0) == 0; };
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dbTemp, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!startsWith(name, kProcessFolderPrefix)) continue;
        Utils::WorkFolderOwner::RemoveLeft(it->path().string(), [&startsWith](const std::string& thread) {
            return startsWith(thread, kThreadFolderPrefix);
        });
        (void)::rmdir(it->path().c_str());  // only once empty: a live export's folder stays
    }
}

// Copies the database's properties into copyFolder while no writer changes them (their lock held),
// so that the export packs them as one write left them. copied is false when the database has none.
KeskError CopyPropertiesUnderTheirLock(const std::string& dbFolder, const std::string& copyFolder, bool& copied) {
    copied = false;
    Utils::IdxFileLock lock;
    if (!lock.Lock(Utils::DbPropsLockPath(dbFolder), Utils::kDbPropsLockSeconds)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to lock the properties of [%s]", dbFolder.c_str());
    }
    std::error_code ec;
    if (!std::filesystem::exists(Utils::DbPropsFilePath(dbFolder), ec)) return KeskError();
    std::filesystem::copy_file(Utils::DbPropsFilePath(dbFolder), Utils::DbPropsFilePath(copyFolder), ec);
    if (ec) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, ec.value(), "Failed to copy the properties of [%s]: %s", dbFolder.c_str(),
                                       ec.message().c_str());
    }
    copied = true;
    return KeskError();
}

}  // namespace

bool IdxCTreeApp::isUploadToCloud(databrowse::BrowseRequest* request) {
    if (request == nullptr || !request->has(BrowseRequest::kDownloadIndexOptions)) return false;
    const std::string orbinId = request->get(BrowseRequest::kDownloadIndexOptions).get(DownloadIndexOptions::kOrbinID);
    return !orbinId.empty();
}

KeskError IdxCTreeApp::moveTempIndexFiles(std::string source, std::string target, std::string pattern) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const auto matching = EntriesNamedLike(source, pattern);
    for (const auto& entry : matching) {
        const std::string moved = target + "/" + entry->GetName();
        KeskError err = Utils::safeRename(entry->GetFullPath(), moved);
        if (err.IsError()) {
            m_logger.DebugLvl(-1, caller, "Failed to move file from %s to %s", entry->GetFullPath().c_str(), moved.c_str());
            return err.Push(IDX_HERE);
        }
    }
    if (matching.empty()) m_logger.DebugLvl(0, caller, "nothing found so move nothing");
    return KeskError();
}

KeskError IdxCTreeApp::ProcessDownloadIndexRequest(databrowse::BrowseRequest* request, DownloadIndexProcessResult& result) {
    using namespace BrowseRequestView;
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    result = 1;
    if (request == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");

    // ---- What the request names, all checked before anything is taken or made.
    const bool hasDbInfo = request->has(BrowseRequest::kTarget) && TargetOf(*request).has(databrowse::IndexTarget::kIndexDbInfo);
    const std::string group = IndexDbOf(*request).get(databrowse::IndexDBInfo::kBackupSet);
    const std::string name = DbInfoOf(*request).get(databrowse::DatabaseInfo::kDb);
    if (!hasDbInfo || group.empty() || name.empty()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No database information in the download-index request");
    }
    if (request->get(BrowseRequest::kPaths).empty()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No destination folder in the download-index request");
    }
    const bool cloud = isUploadToCloud(request);
    const auto options = request->get(BrowseRequest::kDownloadIndexOptions);
    const std::string clientName = options.get(DownloadIndexOptions::kClientName);
    const std::string serverClient = request->get(BrowseRequest::kClient).get(KeskEntities::ClientEntity::kClientName);
    KeskError refused = CheckExportNames(group, name, serverClient, clientName, options.get(DownloadIndexOptions::kOrbinID),
                                         options.get(DownloadIndexOptions::kDownloadJobId), cloud);
    if (refused.IsError()) return refused.Push(IDX_HERE);

    const std::string dbKey = Utils::FormBackupSetAndDbName(group, name);
    const std::string jobIdentifier = dbKey + kExportJobSuffix;
    IndexDirManager* dirs = IndexDirManager::Instance();
    std::string managementServerClient;
    (void)dirs->GetVelmarName(serverClient, managementServerClient);  // unknown: never equal, so the copy road
    std::string indexDir;
    std::string indexTempDir;
    KeskError err = dirs->GetIndexDir(serverClient, IndexDirManager::kIndexEngineType, indexDir);
    if (err.IsSuccess()) err = dirs->GetIndexTempDir(serverClient, IndexDirManager::kIndexEngineType, indexTempDir, true);
    if (err.IsError()) return err.Push(IDX_HERE);

    const std::string dbFolder = indexDir + "/" + group + "/" + name;
    const std::string destination = FirstPathOf(*request);
    const std::string exportTemp =
        FXString::Format("%s/%s/%s/%s%u/%s%u/", indexTempDir.c_str(), group.c_str(), name.c_str(), kProcessFolderPrefix,
                         static_cast<unsigned>(::getpid()), kThreadFolderPrefix,
                         static_cast<unsigned>(KeskThread::getCurrentThreadID()));
    std::string archiveFileName = name + ".7z";
    const uint64_t jobNumber = NewExportJobNumber();
    std::string baseName;
    if (cloud) {
        const int32_t clientId = static_cast<int32_t>(request->get(BrowseRequest::kEntity).get(KeskEntities::GenericEntity::kClientId));
        std::string jobText = options.get(DownloadIndexOptions::kDownloadJobId);
        if (jobText.empty()) {
            m_logger.DebugLvl(-1, caller, "Job Id is passed empty. We will still continue to zip files");
            jobText = std::to_string(jobNumber);
        }
        const std::string orbinId = options.get(DownloadIndexOptions::kOrbinID);
        // The database's name keeps apart the archives of two databases exported in one second
        // with one job text; the job text those of one database.
        baseName = "Index_" + orbinId + "_" + clientName + "_" + name + "_" + LocalTimeStamp() + "_" +
                   FXString::Format("%d", clientId) + "_" + jobText;
        archiveFileName = baseName + ".7z";
    }
    const std::string archivePath = exportTemp + archiveFileName;
    m_logger.DebugLvl(0, caller, "Started downloading Db [%s].", name.c_str());

    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    bool mutexHeld = false;
    bool locked = false;
    bool jobCreated = false;
    AccessJobInfo jobInfo;
    Utils::WorkFolderOwner exportOwner;
    err = [&]() -> KeskError {
        mutexHeld = manager->AcquireDbMutex(dbKey);
        if (mutexHeld) {
            KeskError lockErr = manager->lock(this, db_params_t(group, name), jobNumber, IdxCTreeDbManager::kLockJob, locked, 0);
            if (lockErr.IsError()) return lockErr.Push(IDX_HERE);
        }
        if (!mutexHeld || !locked) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to lock DB.");
        jobInfo = manager->HoldJobInfo(kExportJobType, jobIdentifier, group, name, jobCreated, 0);
        if (!jobCreated) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Error while creating JobInfo Object. possibly task in progress.");
        }
        if (!cloud && !IsIndexCopyDestination(destination)) return RefuseDestination(destination);

        // What killed exports of this database left, each a whole copy of the index, goes before
        // this one adds its own.
        RemoveLeftExports(indexTempDir + "/" + group + "/" + name);
        KeskError step = exportOwner.Claim(exportTemp);
        if (step.IsError()) return step.Push(IDX_HERE);
        // The index file as of now, whatever is committed while it is packed.
        const std::string copyFolder = exportTemp + kConsistentCopyFolder;
        step = KeskDirectory::Create(copyFolder, true);
        if (step.IsSuccess()) step = IndexStore::BackupInto(dbFolder, copyFolder + "/" + IndexStore::kFileName);
        bool propsCopied = false;
        if (step.IsSuccess()) step = CopyPropertiesUnderTheirLock(dbFolder, copyFolder, propsCopied);
        if (step.IsError()) return step.Push(IDX_HERE);
        const std::string liveIndex = dbFolder + "/" + IndexStore::kFileName;
        m_exportSources = {{liveIndex, copyFolder + "/" + IndexStore::kFileName},
                           {liveIndex + "-wal", ""},
                           {liveIndex + "-shm", ""},
                           {liveIndex + "-journal", ""}};
        if (propsCopied) m_exportSources[Utils::DbPropsFilePath(dbFolder)] = Utils::DbPropsFilePath(copyFolder);

        if (cloud) {
            int32_t volumeSizeMB = static_cast<int32_t>(options.get(DownloadIndexOptions::kVolumeMb));
            if (!options.has(DownloadIndexOptions::kVolumeMb) || volumeSizeMB < 1) volumeSizeMB = kDefaultVolumeSizeMB;
            int uploaded = 0;
            int files = 0;
            if (zipAndUploadDBFiles(clientName, dbFolder, indexTempDir, indexDir + "/", baseName + "_",
                                    static_cast<int64_t>(volumeSizeMB) * kBytesPerMB, request, uploaded, files) == 0) {
                m_logger.DebugLvl(0, caller, files == 0 ? "Not found any index DB files, so upload nothing"
                                                        : "Succeeded to upload all index db files to cloud");
                result = 0;
                return KeskError();
            }
            m_logger.DebugLvl(-1, caller, "Failed to upload all files to cloud, so upload to VQ.");
            if (!IsIndexCopyDestination(destination)) return RefuseDestination(destination);
        }
        return PackAndSendToManagementServer(dbFolder, name, exportTemp, archivePath, archiveFileName, destination,
                                             serverClient, managementServerClient);
    }();

    // ---- The common tail: what was taken is given back, in the opposite order.
    if (exportTemp.find(indexTempDir) != std::string::npos) {
        KeskError removed = Utils::safeRmDir(exportTemp, true, false);
        if (removed.IsError()) {
            m_logger.DebugLvl(0, caller, "Unable to remove temp Dir [%s] with error [%s]. Will be cleaned when process goes down",
                              exportTemp.c_str(), removed.GetText().c_str());
        }
    } else {
        m_logger.DebugLvl(-1, caller, "[%s] isn't temp dir, we can't delete it", exportTemp.c_str());
    }
    exportOwner.Release();
    m_exportSources.clear();
    jobInfo.reset();
    if (jobCreated) (void)manager->ReleaseJobInfo(jobIdentifier, false, false);  // nothing to do about a failure
    if (locked) {
        bool released = false;
        (void)manager->unlock(group, name, jobNumber, released, 0);  // only this export's own lock
    }
    if (mutexHeld) manager->ReleaseDbMutex(dbKey);
    if (err.IsError()) {
        m_logger.DebugLvl(-1, caller, "Downloading Db [%s] failed.", name.c_str());
        return err.Push(IDX_HERE);
    }
    m_logger.DebugLvl(0, caller, "Downloading Db [%s] success.", name.c_str());
    return KeskError();
}

}  // namespace I2

namespace I2 {

KeskError IdxCTreeApp::PackAndSendToManagementServer(const std::string& dbFolder, const std::string& dbName,
                                                     const std::string& exportTemp, const std::string& archivePath,
                                                     const std::string& archiveFileName, const std::string& destination,
                                                     const std::string& serverClient,
                                                     const std::string& managementServerClient) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    // The database folder under its own name, with the live index file's consistent copy in its
    // place and the live file's log left out.
    std::map<std::wstring, std::wstring> files;
    CSimpleFolderTreeIterator listing;
    KeskError err = listing.Open(dbFolder, boost::shared_ptr<CSimpleFolderItemFilter>());
    if (err.IsError()) return err.Push(IDX_HERE);
    boost::shared_ptr<CSimpleFolderItem> entry;
    while (listing.GetNextItem(entry).IsSuccess()) {
        const auto substitute = m_exportSources.find(entry->GetFullPath());
        if (substitute != m_exportSources.end() && substitute->second.empty()) continue;
        if (Utils::IsDbPropsWorkFile(entry->GetName())) continue;  // a writer's, gone at any moment
        const std::string source = substitute != m_exportSources.end() ? substitute->second : entry->GetFullPath();
        files[FXString::ToWstring(dbName + "/" + entry->GetName())] = FXString::ToWstring(source);
    }
    C7zip archiver(KESKPI_Base::getHomeDirectory().c_str(), C7zip::FORMAT_7Z);
    archiver.SetCompressionLevel(kCompressionLevel);
    archiver.SetMultiThreading(true);
    archiver.SetCompressSharedFiles(true);
    err = archiver.Initialize();
    if (err.IsSuccess()) err = archiver.AddFilesToArchive(archivePath, files, std::map<std::wstring, std::wstring>());
    if (err.IsError()) return err.Push(IDX_HERE);

    if (!serverClient.empty() && strcasecmp(serverClient.c_str(), managementServerClient.c_str()) == 0) {
        (void)KeskDirectory::Create(destination, true);  // a failure shows in the move
        err = moveTempIndexFiles(exportTemp, destination, archiveFileName);
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }
    const _KESKS_FILE_COPY_INFO record{};
    if (!FitsText(record.request.destinationFolder, destination)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "The destination dir [%s] is too long", destination.c_str());
    }
    if (!FitsText(record.sourceFolder, exportTemp)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "The temporary folder [%s] is too long", exportTemp.c_str());
    }
    char host[1024] = {};
    (void)KESKPlatformInfo::findVentrixHostNameMangled(host, sizeof(host));  // an empty name fails the connection
    KeskCopyFile copier;
    err = copier.GetConnection(host, KESKPI_Focus::getFocusClientName(false), false);
    if (err.IsError()) return err.Push(IDX_HERE);
    std::vector<_KESKS_FILE_COPY_INFO> entries;
    for (const auto& archive : EntriesNamedLike(exportTemp, archiveFileName)) {
        _KESKS_FILE_COPY_INFO copy;
        std::memset(&copy, 0, sizeof(copy));
        FillText(copy.sourceFolder, exportTemp);
        copy.timeoutSeconds = kCopyTimeoutSeconds;
        FillText(copy.request.fileName, archive->GetName());
        FillText(copy.request.destinationFolder, destination);
        copy.request.flags = kCopyFlags;
        copy.request.mode = kCopyMode;
        entries.push_back(copy);
    }
    if (entries.empty()) m_logger.DebugLvl(0, caller, "nothing found so copy nothing");
    err = copier.CopyFiles(entries, false, nullptr, "sLEvexternal", "sLEvexternalCallback", KeskCopyFileArgs{});
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
