// The packing of one database file for the cloud export: one 7-zip archive of its own, in a folder
// of this process and thread below the index temporary folder, under a path inside the archive
// that repeats the index folder's layout below the client's name.
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>

#include "base/FXString.h"
#include "base/KeskThread.h"
#include "core/IdxCTreeApp.h"
#include "indexlogs/ExportFolders.h"
#include "transfer/C7zip.h"
#include "transfer/FXFile.h"
#include "transfer/KeskPlatformInfo.h"

namespace I2 {

namespace {

constexpr int kCompressionLevel = 3;

// The last non-empty part of the index-folder prefix, split at every "/".
std::string IndexFolderLeaf(const std::string& prefix) {
    // Each non-empty part overwrites the one before, so the last one wins: "/data/IdxA/" yields
    // "data", then "IdxA", and the empty part after the final slash leaves "IdxA" standing.
    std::string leaf;
    size_t start = 0;
    while (start <= prefix.size()) {
        size_t end = prefix.find('/', start);
        if (end == std::string::npos) end = prefix.size();
        if (end > start) leaf = prefix.substr(start, end - start);
        start = end + 1;
    }
    // A prefix made only of slashes has no non-empty part and gets the fixed name, so the path
    // inside the archive never lacks this level.
    return leaf.empty() ? "KeskIdxDB" : leaf;
}

}  // namespace

// Returns 0 when packed, 1 when the archiver's error text carries the non-fatal marker, and -1 for
// other failures. archiveFolder and archiveName are outputs, filled before the folder is created,
// so they can be set even when the result is not 0; a prefix mismatch returns before touching
// them.
int IdxCTreeApp::zipDBFile(std::string clientName, std::string folder, std::string indexPrefix, std::string fileName,
                           int64_t volumeSize, std::string indexTempDir, std::string stem, std::string& archiveFolder,
                           std::string& archiveName) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const std::string joined = folder + "/" + fileName;
    const size_t at = joined.find(indexPrefix);
    // An empty prefix would be found at position 0 of any path, so it needs its own test.
    if (indexPrefix.empty() || at == std::string::npos) {
        m_logger.DebugLvl(-1, caller, "Failed to find [%s] in [%s]", indexPrefix.c_str(), joined.c_str());
        return -1;
    }
    std::string below = joined;
    below.erase(at, indexPrefix.size());
    // With client "c1", folder "/idx/CV/g1", prefix "/idx/CV/" and file "a.dat", below is
    // "g1/a.dat" and the result is "c1/Index Cache/CV/g1/a.dat".
    const std::string inArchive = clientName + "/Index Cache/" + IndexFolderLeaf(indexPrefix) + "/" + below;
    archiveName = stem + ".7z";
    archiveFolder = FXString::Format("%s/temp_%u_%u/", indexTempDir.c_str(), static_cast<unsigned>(::getpid()),
                                     static_cast<unsigned>(KeskThread::getCurrentThreadID()));
    const std::string archivePath = archiveFolder + archiveName;

    KeskError err = FXFile::CreateFolder(archiveFolder, nullptr);
    // The folder name depends only on process and thread, so a later call on the same thread may
    // meet its own earlier folder; that is not an error.
    const bool existed = err.IsError() && err.GetErrNo() == EEXIST;
    if (err.IsError() && !existed) {
        m_logger.DebugLvl(-1, caller, "Failed to create temp dir to upload index file, error is [%s]", err.GetText().c_str());
        return -1;
    }
    // Only a folder that was already there can hold an old archive of this name. A failed delete
    // is logged and packing goes on.
    if (existed && std::ifstream(archivePath).good()) {
        KeskError removed = FXFile::RemoveFile(archivePath);
        if (removed.IsError()) {
            m_logger.DebugLvl(-1, caller, "dir [%s] and file [%s] already exist, failed to delete the file with error [%s]",
                              archiveFolder.c_str(), archivePath.c_str(), removed.GetText().c_str());
        }
    }

    C7zip archiver(KESKPI_Base::getHomeDirectory().c_str(), C7zip::FORMAT_7Z);
    archiver.SetCompressionLevel(kCompressionLevel);
    archiver.SetMultiThreading(true);
    archiver.SetCompressSharedFiles(true);
    archiver.SetVolumeSize(volumeSize, C7zip::VOLUME_BYTES);
    err = archiver.Initialize();
    if (err.IsError()) {
        m_logger.DebugLvl(-1, caller, "Failed to init zip operation for cloud uploading, error is [%s]", err.GetText().c_str());
        RemoveExportFolder(m_logger, archiveFolder, indexTempDir);
        return -1;
    }
    // The live index file is packed as its consistent copy, made for this export.
    const auto substitute = m_exportSources.find(joined);
    // Only the file read from disk changes; the path inside the archive still comes from the live
    // file's name.
    const std::string source = substitute != m_exportSources.end() ? substitute->second : joined;
    const std::map<std::wstring, std::wstring> files{{FXString::ToWstring(inArchive), FXString::ToWstring(source)}};
    err = archiver.AddFilesToArchive(archivePath, files, std::map<std::wstring, std::wstring>());
    // On success the folder stays, since the caller needs the archive in it; the failure paths
    // below and above ask for its removal.
    if (err.IsSuccess()) return 0;
    m_logger.DebugLvl(-1, caller, "Error: %s", err.GetText().c_str());
    RemoveExportFolder(m_logger, archiveFolder, indexTempDir);
    return err.GetText().find(C7zip::kNonFatalWarning) != std::string::npos ? 1 : -1;
}

}  // namespace I2
