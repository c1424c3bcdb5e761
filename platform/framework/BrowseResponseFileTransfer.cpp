// The file transfers of a browse response stream: the request goes to the requester first, then
// the file is copied between the requester's folder and the index server's.
#include <filesystem>
#include <system_error>

#include "base/ConfigLoader.h"
#include "base/KeskPath.h"
#include "framework/BrowseResponseHandler.h"
#include "messages/BrowseEnums.h"

namespace I2 {

namespace {

// Directions are seen from this side: 1 brings a file from the remote folder to the local one, 2
// takes it the other way.
constexpr int kDownload = 1;
constexpr int kUpload = 2;

// The file keeps its name, and one already in toDir is overwritten. The target folder must exist,
// since copy_file creates none. The error_code form reports a failed copy as a value, which
// becomes the returned KeskError.
KeskError CopyFile(const std::string& fromDir, const std::string& name, const std::string& toDir) {
    const std::string from = KeskPath::Append(fromDir, name);
    const std::string to = KeskPath::Append(toDir, name);
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        return FXErrorUtil::ErrorSystem(IDX_HERE, ec.value(), "Failed to copy file [%s] to [%s]", from.c_str(),
                                        to.c_str());
    }
    return KeskError();
}

}  // namespace

KeskError BrowseResponseHandler::CheckRequesterFolder(const std::string& folder) {
    // Read again on each call, so an answer always follows what the configuration gives at that
    // moment.
    std::string root;
    (void)Utils::ConfigLoader().GetProperty(kRequesterFolderKey, "", root);  // unset: root stays empty
    if (root.empty()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No folder is configured for the requester's files");
    std::error_code ec;
    // weakly_canonical also accepts a path whose last parts do not exist yet, which plain
    // canonical would refuse.
    const std::filesystem::path rootPath = std::filesystem::weakly_canonical(root, ec);
    // Skipped when the root failed to resolve, because a second call would overwrite ec and hide
    // the first failure.
    const std::filesystem::path path = ec ? std::filesystem::path() : std::filesystem::weakly_canonical(folder, ec);
    // The closing slash keeps sibling folders out: with root /data/req, the folder /data/req/a
    // matches, while /data/req2 does not. The root itself lacks that slash, so it is compared
    // separately.
    const std::string prefix = rootPath.string() + "/";
    // The absolute check looks at the folder as given, since resolving a relative one could
    // silently tie it to the working directory of the process.
    if (ec || !std::filesystem::path(folder).is_absolute() || (path != rootPath && path.string().rfind(prefix, 0) != 0)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "The requester's folder [%s] lies outside its folders [%s]",
                                       folder.c_str(), root.c_str());
    }
    return KeskError();
}

// Goes out through Send, so results buffered earlier reach the requester before the transfer
// request.
KeskError BrowseResponseHandler::SendFileTransferRequest(int direction, const std::string& remoteDir,
                                                         const std::string& name, const std::string& localDir) {
    databrowse::BrowseResponse response = MakeResponse(databrowse::BROWSE_RESPONSE_FILE_TRANSFER);
    auto transfer = response.edit(databrowse::BrowseResponse::kFileTransfer);
    transfer.set(databrowse::FileTransferRequest::kDirection, direction);
    transfer.set(databrowse::FileTransferRequest::kRemoteDir, remoteDir);
    transfer.set(databrowse::FileTransferRequest::kFileName, name);
    transfer.set(databrowse::FileTransferRequest::kLocalDir, localDir);
    KeskError err = Send(response);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError BrowseResponseHandler::SendDownloadFileRequest(const std::string& remoteDir, const std::string& name,
                                                         const std::string& localDir) {
    // Each step runs only if the one before it succeeded, and err keeps the first failure. A
    // refused folder therefore sends nothing, and a failed send copies nothing.
    KeskError err = CheckRequesterFolder(remoteDir);
    if (err.IsSuccess()) err = SendFileTransferRequest(kDownload, remoteDir, name, localDir);
    if (err.IsSuccess()) err = CopyFile(remoteDir, name, localDir);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError BrowseResponseHandler::SendUploadFileRequest(const std::string& localDir, const std::string& name,
                                                       const std::string& remoteDir) {
    // Same chain as the download, but only the copy swaps its folders. The check and the request
    // still take remoteDir as the requester's side.
    KeskError err = CheckRequesterFolder(remoteDir);
    if (err.IsSuccess()) err = SendFileTransferRequest(kUpload, remoteDir, name, localDir);
    if (err.IsSuccess()) err = CopyFile(localDir, name, remoteDir);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
