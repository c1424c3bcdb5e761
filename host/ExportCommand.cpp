#include "ExportCommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "HostServer.h"
#include "ReadCommand.h"
#include "base/Clock.h"
#include "base/ConfigLoader.h"
#include "base/EvLogSink.h"
#include "messages/BrowseEnums.h"
#include "messages/MessageClasses.h"
#include "requests/MaintenanceRequests.h"
#include "transfer/KeskCopyFile.h"
#include "transfer/UrlCredentials.h"

namespace IdxHost {

namespace {

namespace fs = std::filesystem;

// The index server's client name in the request: the one that exports its own index.
constexpr const char* kServerClientName = "idxhost";
// The folder of index copies below the management server's folder: a download-index request
// copies only into a folder of that name.
constexpr const char* kCopyFolder = "KeskIdxDB";
// A browse response that says the index went to cloud storage.
constexpr int64_t kUploadedToCloudResponse = databrowse::BROWSE_RESPONSE_PASS_ON_9;

// What the answers of an export said.
struct ExportAnswer {
    KeskError failure;
    bool uploaded = false;
};

ExportAnswer Export(HostServer& server, IdxTest::RequestBuilder builder) {
    ExportAnswer answer;
    server.SetPeerIsManagementServer(true);
    answer.failure = server.SendRequest(std::make_unique<databrowse::BrowseRequest>(builder.Get()));
    HostServer::WaitForWorkers();
    const std::vector<KeskMessageBase> sent = server.SentMessages();
    int64_t code = 0;
    std::string text;
    if (answer.failure.IsSuccess() && FirstErrorAnswer(sent, code, text)) {
        answer.failure = FXErrorUtil::ErrorErrNo(IDX_HERE, static_cast<int>(code), "%s", text.c_str());
    }
    bool ended = false;
    for (const KeskMessageBase& message : sent) {
        if (message.getTagID() != databrowse::BrowseResponse::kClassHash) continue;
        const int64_t type = databrowse::BrowseResponse::CRef(message).get(databrowse::BrowseResponse::kResponseType);
        if (type == kUploadedToCloudResponse) answer.uploaded = true;
        if (type == databrowse::BROWSE_RESPONSE_END) ended = true;
    }
    if (answer.failure.IsSuccess() && !ended) {
        answer.failure = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The export's answer ended before its end response");
    }
    return answer;
}

// Splits "http://HOST:PORT/PATH" into the server ("http://HOST:PORT") and the path ("/PATH", "/"
// when none).
void SplitUrl(const std::string& url, std::string& server, std::string& path) {
    const size_t authority = url.find("://") + 3;
    const size_t slash = url.find('/', authority);
    server = slash == std::string::npos ? url : url.substr(0, slash);
    path = slash == std::string::npos ? "/" : url.substr(slash);
}

// Why the archive may not take the place of `to`, or success. An export makes a new regular file or
// replaces one the caller may write; it never replaces a device, a FIFO, a folder or a link, nor
// any file of the index home (a name inside it, or another name of one of its files).
KeskError CheckExportTarget(const std::string& to, const std::string& home) {
    std::error_code error;
    const fs::path canonicalHome = fs::weakly_canonical(home, error);
    const fs::path canonicalTo = fs::weakly_canonical(fs::absolute(to, error).parent_path(), error) /
                                 fs::path(to).filename();
    const std::string homePrefix = canonicalHome.string() + "/";
    if (canonicalTo.string().rfind(homePrefix, 0) == 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "[%s] lies in the index home [%s]; an export never writes there",
                                       to.c_str(), canonicalHome.c_str());
    }
    struct stat existing {};
    if (::lstat(to.c_str(), &existing) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return KeskError();  // nothing stands there to be replaced
        return FXErrorUtil::ErrorErrNo(IDX_HERE, errno, "Cannot look at [%s]: %s", to.c_str(), std::strerror(errno));
    }
    if (!S_ISREG(existing.st_mode)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "[%s] is not a regular file; an export replaces only a regular file",
                                       to.c_str());
    }
    if (::access(to.c_str(), W_OK) != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 13, "[%s] may not be written; an export does not replace it", to.c_str());
    }
    if (existing.st_nlink > 1) {
        for (auto it = fs::recursive_directory_iterator(canonicalHome, error); !error && it != fs::end(it);
             it.increment(error)) {
            struct stat held {};
            if (::lstat(it->path().c_str(), &held) == 0 && held.st_dev == existing.st_dev &&
                held.st_ino == existing.st_ino) {
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "[%s] is another name of [%s] of the index home", to.c_str(),
                                               it->path().c_str());
            }
        }
    }
    return KeskError();
}

// A folder of this export's own beside the file it writes, for the management server's folder of
// the copy road: the copy's work files and archive never take the name of a file the export did
// not make, and the archive moves into place by a rename within one file system. Removed with
// everything in it when the export ends.
class ExportWorkFolder {
public:
    ExportWorkFolder() = default;
    ExportWorkFolder(const ExportWorkFolder&) = delete;
    ExportWorkFolder& operator=(const ExportWorkFolder&) = delete;
    ~ExportWorkFolder() {
        std::error_code error;
        if (!m_path.empty()) fs::remove_all(m_path, error);  // nothing to do about a failure but leave it
    }

    KeskError Make(const std::string& besideFolder) {
        // The target's folder is made as the copy makes its destination: a user may export into a
        // folder that does not exist yet.
        std::error_code made;
        fs::create_directories(besideFolder, made);
        if (made) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, made.value(), "Cannot make a work folder in [%s]: %s",
                                           besideFolder.c_str(), made.message().c_str());
        }
        std::string pattern = besideFolder + "/.idxhost-export-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, errno, "Cannot make a work folder in [%s]: %s", besideFolder.c_str(),
                                           std::strerror(errno));
        }
        m_path = pattern;
        return KeskError();
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

int Failed(const KeskError& failure, const EvLogCapture& capture, std::FILE* err) {
    std::fprintf(err, "idxhost: export failed: error %d: %s\n", failure.GetErrNo(), failure.GetText().c_str());
    for (const std::string& line : ErrorLinesOf(capture)) std::fprintf(err, "index server: %s\n", line.c_str());
    return 1;
}

}  // namespace

bool IsCloudDestination(const std::string& to) { return to.rfind("http://", 0) == 0 || to.rfind("ftp://", 0) == 0; }

int RunExport(const ExportOptions& options, std::FILE* out, std::FILE* err) {
    ReadTarget target;
    const KeskError found = FindIndexTarget(options.home, options.directory, target, options.appType);
    if (found.IsError()) {
        std::fprintf(err, "idxhost: export failed: error %d: %s\n", found.GetErrNo(), found.GetText().c_str());
        return 1;
    }
    HostServer server(options.appType);
    if (!server.IsUsable()) {
        std::fprintf(err, "idxhost: export failed: no index application for application type [%lu]\n", options.appType);
        return 1;
    }
    EvLogCapture capture;
    const bool cloud = IsCloudDestination(options.to);
    ExportWorkFolder work;
    if (!cloud) {
        KeskError refused = CheckExportTarget(options.to, options.home);
        if (refused.IsSuccess()) refused = work.Make(fs::absolute(options.to).lexically_normal().parent_path().string());
        if (refused.IsError()) return Failed(refused, capture, err);
    }
    // The management server's folder: the export's own work folder on the copy road, the home's
    // exports folder for the copy a failed cloud export falls back to.
    const std::string managementFolder = cloud ? options.home + "/exports" : work.Path();
    I2::Utils::ConfigLoader::SetOverride(KeskCopyFile::kManagementServerFolderKey, managementFolder);
    const std::string copyFolder = managementFolder + "/" + kCopyFolder;
    std::error_code error;

    IdxTest::RequestBuilder builder =
        IdxTest::DownloadIndexRequest(target.dbGroup, target.dbName, std::string("/") + kCopyFolder, kServerClientName,
                                      static_cast<int64_t>(options.appType));
    if (cloud) {
        IdxTest::CloudExport destination;
        // Credentials in the URL are its credentials; the request carries them apart from it.
        const UrlCredentials carried = SplitUrlCredentials(options.to);
        destination.transferType = options.to.rfind("ftp://", 0) == 0 ? 1 : 0;
        if (destination.transferType == 0) {
            SplitUrl(carried.url, destination.url, destination.handler);
        } else {
            destination.url = carried.url;
        }
        destination.user = options.user.empty() ? carried.user : options.user;
        destination.password = options.password.empty() ? carried.password : options.password;
        // The archives' names carry the job text: two exports started in one second, by two
        // processes, each have their own.
        destination.jobId = std::to_string(I2::Utils::Clock::Now()) + "-" + std::to_string(::getpid());
        destination.clientName = kServerClientName;
        IdxTest::SetCloudExport(builder, destination);
    }
    const ExportAnswer answer = Export(server, std::move(builder));
    if (answer.failure.IsError()) return Failed(answer.failure, capture, err);
    if (cloud && answer.uploaded) {
        std::fprintf(out, "exported [%s] to %s\n", options.directory.c_str(), UrlWithoutPassword(options.to).c_str());
        return 0;
    }
    // The copy road's archive is named after the database; a cloud export's fallback copy after
    // the upload.
    std::string archive;
    for (const auto& entry : fs::directory_iterator(copyFolder, error)) {
        const std::string name = entry.path().filename().string();
        if (cloud ? name.find("_" + std::string(kServerClientName) + "_") != std::string::npos
                  : name == target.dbName + ".7z") {
            archive = entry.path().string();
        }
    }
    if (archive.empty()) {
        return Failed(FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No archive of [%s] in [%s]", target.dbName.c_str(),
                                              copyFolder.c_str()),
                      capture, err);
    }
    if (cloud) {
        std::fprintf(err, "idxhost: export to %s failed: the index was copied to %s instead\n",
                     UrlWithoutPassword(options.to).c_str(),
                     archive.c_str());
        for (const std::string& line : ErrorLinesOf(capture)) std::fprintf(err, "index server: %s\n", line.c_str());
        return 1;
    }
    // Checked again just before the rename: what stands there now is what gets replaced.
    KeskError placed = CheckExportTarget(options.to, options.home);
    std::error_code moved;
    if (placed.IsSuccess()) fs::rename(archive, options.to, moved);
    if (placed.IsSuccess() && moved) {
        placed = FXErrorUtil::ErrorErrNo(IDX_HERE, moved.value(), "Cannot move [%s] to [%s]: %s", archive.c_str(),
                                         options.to.c_str(), moved.message().c_str());
    }
    if (placed.IsError()) return Failed(placed, capture, err);
    std::fprintf(out, "exported [%s] to %s: %llu bytes\n", options.directory.c_str(), options.to.c_str(),
                 static_cast<unsigned long long>(fs::file_size(options.to, error)));
    return 0;
}

}  // namespace IdxHost
