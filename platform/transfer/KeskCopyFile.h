// KeskCopyFile copies files to the management server. There is no second host here: the
// management server's folders are kept below one local directory, the one the configuration key
// kManagementServerFolderKey names (section "~Indexing"), and a copy to destination folder D lands
// in "<that directory>/<D>". A file is copied under a temporary name, synced, then renamed into
// place, so that the destination never shows half a file.
//
// The copy records are plain, zero-filled structures that the caller fills; each text field holds
// at most 1023 characters and its terminating zero.
//
// Ownership: none beyond the connection's names. Threads: one thread at a time per object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/KeskError.h"

struct kesksFilexferRequest {
    char fileName[1024];           // the file, inside the copy record's source folder
    char destinationFolder[1024];  // the folder on the management server
    uint64_t offset;
    uint32_t flags;
    uint32_t option;
    uint32_t mode;
    char text[1024];
    uint64_t reserved1;
    uint64_t reserved2;
    uint32_t reserved3;
};

struct _KESKS_FILE_COPY_INFO {
    char sourceFolder[1024];
    uint32_t timeoutSeconds;
    kesksFilexferRequest request;
};

struct KeskCopyFileArgs {
    std::string first;
    std::string second;
    std::string third;
};

// Told of each file copied; unused by this system's callers, which pass none.
typedef void (*KeskCopyFileCallback)(const _KESKS_FILE_COPY_INFO& entry, const KeskError& result);

class KeskCopyFile {
public:
    static constexpr const char* kManagementServerFolderKey = "MANAGEMENT_SERVER_FOLDER";

    KeskCopyFile() = default;
    KeskCopyFile(const KeskCopyFile&) = delete;
    KeskCopyFile& operator=(const KeskCopyFile&) = delete;

    // Names the host to copy to and this machine's client name. 2 when no folder is configured
    // for the management server.
    KeskError GetConnection(const std::string& hostName, const std::string& localClientName, bool unused);
    // Copies every entry, in order; the first failure ends the copy and is returned.
    // REQUIRES: GetConnection succeeded.
    KeskError CopyFiles(const std::vector<_KESKS_FILE_COPY_INFO>& entries, bool unused, KeskCopyFileCallback callback,
                        const char* logName, const char* callbackName, const KeskCopyFileArgs& args);

private:
    KeskError CopyOne(const _KESKS_FILE_COPY_INFO& entry);

    std::string m_root;  // the management server's folders; empty until connected
    std::string m_hostName;
    std::string m_localClientName;
};
