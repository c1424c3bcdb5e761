// The cloud export of an index database: a walk of its folder that packs every file into an
// archive of its own and uploads it over HTTP or FTP, three tries per archive file, with the
// archive's folder removed after each upload.
#include <boost/shared_ptr.hpp>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/KeskPath.h"
#include "core/IdxCTreeApp.h"
#include "dbmanager/DbPropsFile.h"
#include "indexlogs/ExportFolders.h"
#include "messages/MessageClasses.h"
#include "transfer/CSimpleFolderTreeIterator.h"
#include "transfer/FXFile.h"
#include "transfer/KeskInternetGateway.h"
#include "transfer/UrlCredentials.h"
#include "transfer/VasqSleep.h"

namespace I2 {

namespace {

using databrowse::DownloadIndexOptions;

// Tries per archive file, not per export: uploadToCloud counts anew for each matching entry.
constexpr int kUploadAttempts = 3;
// 10 * 1000 = 10000 ms, slept after each failed try, the last one included.
constexpr unsigned kPauseAfterFailedUploadMs = 10 * 1000;
// Looked for in the gateway's error text after a failed HTTP upload; 407 is HTTP's status for a
// proxy that wants authentication. It decides only the wording of the log line.
constexpr const char* kProxyRefused = "Response code from server: [407]";

// "above N" in the system's logs: written when the logger's level is higher than N.
constexpr int Above(int level) { return level + 1; }

// Pairs an argument with the line to log when it is null. Both pointers are borrowed, so a pair
// must not outlive the call whose arguments it lists.
struct RequiredArgument {
    const char* value;
    const char* textWhenAbsent;
};

// Logs the text of the first absent (null) argument, in the order given; an empty text is present.
bool AllPresent(EvDebug& logger, const char* caller, std::initializer_list<RequiredArgument> arguments) {
    // Stops at the first null, so a call logs at most one line and the order of the list decides
    // which: with url and user both null, uploadWithFtp names the url and uploadWithHttp the user.
    for (const RequiredArgument& argument : arguments) {
        if (argument.value == nullptr) {
            logger.DebugLvl(-1, caller, "%s", argument.textWhenAbsent);
            return false;
        }
    }
    return true;
}

// A user and password the URL carries are taken where the request gives none of its own, and the
// URL goes on without them: every log line that names it then shows no password.
void TakeUrlCredentials(std::string& url, std::string& user, std::string& password) {
    UrlCredentials carried = SplitUrlCredentials(url);
    url = std::move(carried.url);
    // User and password are decided apart from each other: a request with a user but no password
    // keeps its user and takes the URL's password.
    if (user.empty()) user = std::move(carried.user);
    if (password.empty()) password = std::move(carried.password);
}

}  // namespace

// Calls itself for each subfolder. uploaded and files are handed down by reference and count over
// the whole tree, so the caller starts them at 0. A folder without files answers 0. A file that
// cannot be packed sets result to -1 and the walk goes on, whereas a failed upload ends the walk
// of its folder at once; the folder above then notes the -1 and continues with its next entry. On
// -1 ProcessDownloadIndexRequest turns to the management server's folder instead.
int IdxCTreeApp::zipAndUploadDBFiles(std::string clientName, std::string folder, std::string indexTempDir,
                                     std::string indexPrefix, std::string stem, int64_t volumeSize,
                                     databrowse::BrowseRequest* request, int& uploaded, int& files) {
    if (request == nullptr || folder.empty()) return -1;
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    CSimpleFolderTreeIterator listing;
    (void)listing.Open(folder, boost::shared_ptr<CSimpleFolderItemFilter>());  // a folder that cannot be read lists nothing
    listing.SetOption(0);
    int result = 0;
    boost::shared_ptr<CSimpleFolderItem> entry;
    while (listing.GetNextItem(entry).IsSuccess()) {
        // Also the key looked up in m_exportSources, whose keys are built as database folder,
        // slash, file name. Joined in another way, it would miss them and let the live index's
        // -wal, -shm and -journal files through.
        const std::string joined = folder + "/" + entry->GetName();
        // A link to a folder is not walked: it may lead anywhere, and only the index is exported.
        if (entry->IsSymbolicLink() && KeskPath::IsDirectory(joined)) {
            // Passed over without touching files or result, so a link does not make the export
            // fail.
            m_logger.DebugLvl(0, caller, "[%s] is a link to a folder, not exported", joined.c_str());
            continue;
        }
        if (entry->IsFolder()) {
            if (zipAndUploadDBFiles(clientName, joined, indexTempDir, indexPrefix, stem, volumeSize, request, uploaded,
                                    files) == -1) {
                // Kept rather than returned: the remaining entries are still exported, and a later
                // success does not set it back to 0.
                result = -1;
            }
            continue;
        }
        const auto substitute = m_exportSources.find(joined);
        // An empty substitute marks a file to leave out. A file with a non-empty one goes on to
        // zipDBFile under its live name.
        if (substitute != m_exportSources.end() && substitute->second.empty()) continue;
        if (Utils::IsDbPropsWorkFile(entry->GetName())) continue;  // a writer's, gone at any moment
        // Counted before packing, so a failed file uses up its number too and no two files of one
        // export share a stem. The caller's stem already ends in an underscore: with job text 4711
        // the third file gets "..._4711__3". A count still at 0 after the walk tells the caller
        // that there was nothing to export.
        ++files;
        std::string archiveFolder;
        std::string archiveName;
        // archiveFolder and archiveName are declared inside the loop, so nothing of the previous
        // file can reach this one's upload or removal.
        const int zipped = zipDBFile(clientName, folder, indexPrefix, entry->GetName(), volumeSize, indexTempDir,
                                     stem + "_" + std::to_string(files), archiveFolder, archiveName);
        if (zipped == -1) {
            m_logger.DebugLvl(-1, caller, "Failed to zip file %s", joined.c_str());
            result = -1;
            continue;
        }
        if (zipped != 0) {
            m_logger.DebugLvl(Above(5), caller, "7z got an warning when zipppin file %s, just ignore it and continue",
                              joined.c_str());
            continue;
        }
        // Stays -1 when the test below refuses the archive, so a refusal ends the walk of this
        // folder just as a failed upload does.
        int uploadResult = -1;
        // What passes is sent out and its folder then deleted with its content, hence the test
        // before both. The name is searched for ".7z" anywhere, so one with a further suffix
        // passes too.
        if (archiveFolder.find(indexTempDir) == std::string::npos || archiveName.find(".7z") == std::string::npos) {
            m_logger.DebugLvl(-1, caller,
                              "[%s] can't be uploaded because of security reason, we only upload file in temp dir or 7z archive",
                              (archiveFolder + archiveName).c_str());
        } else {
            uploadResult = uploadToCloud(*request, archiveFolder, archiveName);
            // Runs after a failed upload as well, before the return below, so that archives do not
            // pile up in the temporary folder. A failed removal is only logged and leaves
            // uploadResult as it was.
            KeskError removed = FXFile::RemoveFolder(archiveFolder, FXFile::kRemoveFolderAndContent);
            if (removed.IsSuccess()) {
                m_logger.DebugLvl(Above(5), caller, "Succeeded to remove folder %s", archiveFolder.c_str());
            } else {
                m_logger.DebugLvl(-1, caller, "Failed to remove folder %s, error message is %s", archiveFolder.c_str(),
                                  removed.GetText().c_str());
            }
        }
        if (uploadResult != 0) {
            m_logger.DebugLvl(-1, caller, "Failed to upload file %s", joined.c_str());
            return -1;
        }
        m_logger.DebugLvl(0, caller, "Succeeded to upload local file [%s] to cloud as [%s]", joined.c_str(),
                          archiveName.c_str());
        ++uploaded;
    }
    return result;
}

// Answers 0 only when at least one entry's name contains pattern and all such entries went
// through. The first entry to use up its tries ends the call with -1; those sent before it are not
// taken back. zipAndUploadDBFiles deletes folder as soon as this returns, so repeated tries have
// to happen in here.
int IdxCTreeApp::uploadToCloud(databrowse::BrowseRequest& request, std::string folder, std::string pattern) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const auto matching = EntriesNamedLike(folder, pattern);
    for (const auto& entry : matching) {
        const std::string joined = folder + "/" + entry->GetName();
        int uploadResult = -1;
        // A success leaves by the break without a pause. A file that fails each time costs 3
        // pauses of 10 s, about 30 s on top of the tries themselves, while
        // ProcessDownloadIndexRequest holds the database mutex and lock.
        for (int attempt = 0; attempt < kUploadAttempts; ++attempt) {
            // Read again before every attempt.
            const auto options = request.get(databrowse::BrowseRequest::kDownloadIndexOptions);
            const std::string orbinId = options.get(DownloadIndexOptions::kOrbinID);
            // 0 selects HTTP, every other value FTP; each reads option fields of its own.
            if (options.get(DownloadIndexOptions::kTransferType) == 0) {
                std::string url = options.get(DownloadIndexOptions::kHttpUrl);
                std::string user = options.get(DownloadIndexOptions::kHttpUser);
                std::string password = options.get(DownloadIndexOptions::kHttpPassword);
                // Works on this try's copies, so the request keeps its URL as sent. It has to come
                // before the upload call, which writes the URL it is given to the log.
                TakeUrlCredentials(url, user, password);
                const std::string handler = options.get(DownloadIndexOptions::kHttpHandler);
                // c_str() is never null, so an empty option passes the null checks in
                // uploadWithHttp and reaches the gateway as empty text.
                uploadResult = uploadWithHttp(url.c_str(), user.c_str(), password.c_str(), handler.c_str(), orbinId.c_str(),
                                              options.get(DownloadIndexOptions::kSecured) != 0 ? 1 : 0, joined.c_str());
            } else {
                std::string url = options.get(DownloadIndexOptions::kFtpUrl);
                std::string user = options.get(DownloadIndexOptions::kFtpUser);
                std::string password = options.get(DownloadIndexOptions::kFtpPassword);
                TakeUrlCredentials(url, user, password);
                uploadResult = uploadWithFtp(url.c_str(), user.c_str(), password.c_str(),
                                             options.get(DownloadIndexOptions::kFtpPassive) != 0 ? 1 : 0, orbinId.c_str(),
                                             joined.c_str());
            }
            if (uploadResult == 0) break;
            VASQSLEEP_InTeRnAl(kPauseAfterFailedUploadMs, IDX_HERE);
        }
        if (uploadResult != 0) {
            m_logger.DebugLvl(-1, caller, "Failed to upload [%s] with retcode [%d]", joined.c_str(), uploadResult);
            return -1;
        }
    }
    // Finding nothing counts as a failure here, unlike in moveTempIndexFiles: the caller has just
    // packed a file, and answering 0 would report it as uploaded.
    if (matching.empty()) {
        m_logger.DebugLvl(-1, caller, "Nothing found so upload nothing");
        return -1;
    }
    return 0;
}

// Sends one local file in a session of its own and answers 0 or -1. It does not try again itself:
// uploadToCloud calls it anew, and each call builds a fresh gateway.
int IdxCTreeApp::uploadWithFtp(const char* url, const char* user, const char* password, int passive,
                               const char* orbinId, const char* localPath) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    if (!AllPresent(m_logger, caller,
                    {{url, "ftpUploadUrl isn't set"},
                     {user, "ftpUploadUrlUser isn't set"},
                     {password, "ftpUploadUrlPassword isn't set"},
                     {orbinId, "orbinID isn't set"},
                     {localPath, "ftp upload path isn't set"}})) {
        return -1;
    }
    // Locals are destroyed in reverse order, so declaring the log first keeps it alive until the
    // gateway that was given its address is gone.
    EvDebug gatewayLog;
    auto gateway = std::make_unique<LIBCURL::KeskInternetGateway>(&gatewayLog);
    int code = 0;
    std::string text;
    if (gateway->initialize(LIBCURL::PROTOCOL_FTP, LIBCURL::JOB_UPLOAD) != 0) {
        // After each failure code and text are fetched before any disConnet, so the log describes
        // the step that failed.
        gateway->getLastCurlErrorCodeAndErrorMsg(code, text);
        m_logger.DebugLvl(-1, caller, "Lib curl wrapper initialization failed. Error Code [%d], Error Message [%s]", code,
                          text.c_str());
        return -1;
    }
    m_logger.DebugLvl(Above(0), caller, "Lib curl wrapper initialized successfully");
    gateway->setURL(url);
    gateway->setURLUserName(user);
    gateway->setURLPassword(password);
    gateway->setOBID(orbinId);
    // The mode is chosen before connect. A failure in either branch returns without disConnet, as
    // no connection has been opened yet.
    if (passive != 0) {
        if (gateway->disableActiveMode() != 0) {
            gateway->getLastCurlErrorCodeAndErrorMsg(code, text);
            m_logger.DebugLvl(-1, caller, "FTP passive mode failed to initialize. Error Code [%d], Error Message [%s]", code,
                              text.c_str());
            return -1;
        }
    } else if (gateway->setActiveMode("", "") != 0) {
        gateway->getLastCurlErrorCodeAndErrorMsg(code, text);
        m_logger.DebugLvl(-1, caller, "FTP Active mode failed to initialize. Error Code [%d], Error Message [%s]", code,
                          text.c_str());
        return -1;
    }
    if (gateway->connect() != 0) {
        gateway->getLastCurlErrorCodeAndErrorMsg(code, text);
        m_logger.DebugLvl(-1, caller, "Failed to establish ftp connection. Error Code [%d], Error Message [%s]", code,
                          text.c_str());
        (void)gateway->disConnet();
        return -1;
    }
    m_logger.DebugLvl(Above(0), caller, "FTP Connection established successfully.");
    // The second argument is the orbinID here, where uploadWithHttp passes the URL.
    if (gateway->uploadFile(localPath, orbinId, std::vector<KeskCURL::commandInfo>()) == 0) {
        m_logger.DebugLvl(Above(0), caller, "File [%s] uploaded successfully to [%s].", localPath, url);
        (void)gateway->disConnet();
        return 0;
    }
    gateway->getLastCurlErrorCodeAndErrorMsg(code, text);
    m_logger.DebugLvl(-1, caller, "Failed to upload file [%s] to [%s]. Error Code [%d], Error Message [%s]", localPath, url,
                      code, text.c_str());
    (void)gateway->disConnet();
    return -1;
}

// Takes the same course as uploadWithFtp, with a server handler and a secured flag instead of the
// transfer mode. Gateway failures are logged at Above(0), which is 1, where the FTP side uses -1;
// at a low log level only uploadToCloud's line after the last try shows them.
int IdxCTreeApp::uploadWithHttp(const char* url, const char* user, const char* password, const char* handler,
                                const char* orbinId, int secured, const char* localPath) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    if (!AllPresent(m_logger, caller,
                    {{localPath, "upload file path isn't set"},
                     {orbinId, "orbinID isn't set"},
                     {handler, "httpUploadUrlHandler isn't set"},
                     {password, "httpUploadUrlPassword isn't set"},
                     {user, "httpUploadUrlUser isn't set"},
                     {url, "httpUploadUrl isn't set"}})) {
        return -1;
    }
    EvDebug gatewayLog;
    auto gateway = std::make_unique<LIBCURL::KeskInternetGateway>(&gatewayLog);
    const std::vector<KeskCURL::commandInfo> commands;
    int code = 0;
    std::string text;
    if (gateway->initialize(LIBCURL::PROTOCOL_HTTP, LIBCURL::JOB_UPLOAD) != 0) {
        gateway->getLastCurlErrorCodeAndErrorMsg(code, text);
        m_logger.DebugLvl(Above(0), caller, "Lib curl wrapper initialization failed. Error Code [%d], Error Message [%s]",
                          code, text.c_str());
        return -1;
    }
    m_logger.DebugLvl(Above(0), caller, "Lib curl wrapper initialized successfully");
    gateway->setURL(url);
    gateway->setURLUserName(user);
    gateway->setURLPassword(password);
    gateway->setServerHandler(handler);
    gateway->setOBID(orbinId);
    gateway->setSecured(secured != 0);
    if (gateway->connect() != 0) {
        gateway->getLastCurlErrorCodeAndErrorMsg(code, text);
        m_logger.DebugLvl(Above(0), caller, "Failed to establish http connection. Error Code [%d], Error Message [%s]", code,
                          text.c_str());
        return -1;
    }
    m_logger.DebugLvl(Above(0), caller, "HTTP Connection established successfully.");
    if (gateway->uploadFile(localPath, url, commands) == 0) {
        m_logger.DebugLvl(Above(0), caller, "File [%s] uploaded successfully to [%s].", localPath, url);
        (void)gateway->disConnet();
        return 0;
    }
    gateway->getLastCurlErrorCodeAndErrorMsg(code, text);
    // Both branches go on to disconnect and answer -1, so an upload refused by the proxy is tried
    // again like other failures.
    if (gateway->getErrorMsg().find(kProxyRefused) != std::string::npos) {
        m_logger.DebugLvl(Above(0), caller, "Failed to upload file[%s] to[%s].Error[Proxy Authentication Required / Incorrect]",
                          localPath, url);
    } else {
        m_logger.DebugLvl(Above(0), caller, "Failed to upload file [%s] to [%s]. Error Code [%d], Error Message [%s]",
                          localPath, url, code, text.c_str());
    }
    (void)gateway->disConnet();
    return -1;
}

}  // namespace I2
