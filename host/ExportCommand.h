// The host's export of an index: the download-index request of the index of a directory, handed
// to HandleBrowseReqMsg on a session of the management server's, as the management server asks
// for a copy of an index. To a file (FILE.7z), the copy road: the management server's folder is
// FILE's folder, the archive lands there and takes FILE's name. To a URL (http://HOST:PORT/PATH
// or ftp://...), the cloud road: each file of the index is packed and uploaded on its own; when
// the uploads fail, the index server falls back to the copy, into the home's "exports" folder.
//
// REQUIRES: the index home is set (IndexDirManager) and is options.home. Runs on the caller's
// thread; prints to out and err and returns the exit status: 0 exported, 1 refused or failed.
#pragma once

#include <cstdio>
#include <string>

namespace IdxHost {

struct ExportOptions {
    std::string home;
    unsigned long appType = 29;
    std::string directory;  // a directory of the backed-up tree whose index goes
    std::string to;         // FILE.7z, or an http:// or ftp:// URL
    std::string user;       // the cloud's credentials
    std::string password;
};

// Whether to names a cloud destination (http:// or ftp://) rather than a file.
bool IsCloudDestination(const std::string& to);

int RunExport(const ExportOptions& options, std::FILE* out, std::FILE* err);

}  // namespace IdxHost
