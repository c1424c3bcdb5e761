// Test fixture: writes a whole backup job as an agent would, in one call. The job's files lie
// under a folder tree below rootPath; the action logs go into a directory, named by the index
// utilities' log-file names and numbered from firstLogNumber, followed by the job-commit file.
//
// What a job holds, in order:
//   - archive-file information (command type 3) for the job's archive file;
//   - the root folder, then every folder before the first file in it (folder items, flag 0x1),
//     and each file (size 1000 + i, modification time backupTime - i, consecutive offsets in
//     the archive file, a version GUID);
//   - extraCommands, as given (deletes, copies, anything a test needs);
//   - the archive-file commit (type 4) with the offset up to which the data was written.
// Commands are cut into batches of commandsPerBatch and logs of commandsPerLog.
//
// Thread-safe (no shared state); each call writes its own files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/KeskError.h"
#include "framework/ActionLogCommands.h"
#include "framework/JobCommitFile.h"
#include "messages/KeskMessageBase.h"

namespace IdxTest {

struct ActionLogJobSpec {
    std::string directory;  // created with its parents when missing
    I2::ActionLogCommands::StreamInfoSpec stream;
    uint32_t fileCount = 10;
    uint32_t filesPerFolder = 4;
    uint32_t foldersPerFolder = 3;  // fan-out of the folder tree
    std::string rootPath = "/data";  // empty: no root folder is sent (only fileCount 0 then)
    std::string rootSecurityText;  // the root folder's security text; empty: none
    uint32_t commandsPerBatch = 50;
    uint32_t commandsPerLog = 200;
    uint32_t firstLogNumber = 1;
    int64_t archiveFileNumber = 1;
    int64_t archiveFileFlags = 0;  // the archive file's flags (0x2: a snapshot)
    int64_t backupTime = 1700000000;
    std::vector<KeskMessageBase> extraCommands;
    bool writeJobCommit = true;
    I2::JobCommitSpec jobCommit;  // its jobId is the stream's
};

struct ActionLogJob {
    std::vector<std::string> logPaths;     // in log-number order
    std::string jobCommitPath;             // empty when not written
    std::vector<std::string> folderPaths;  // in the order they were added, the root first
    std::vector<std::string> filePaths;    // in the order they were added
    uint64_t dataBytes = 0;                // sum of the files' sizes
    KeskMessageBase streamInfo;            // the header's stream information
};

// Writes the job; the file names are in job.
KeskError WriteActionLogJob(const ActionLogJobSpec& spec, ActionLogJob& job);

// A job of jobId in stream "1" of the requests' database (kRequestBackupSet:kRequestDbName), cut
// into logCount logs of four commands, two to a batch, written into directory.
ActionLogJobSpec JobOfLogsSpec(const std::string& directory, uint64_t jobId, uint32_t logCount);

// A fresh, empty directory under the system's temporary directory for one test, removed with
// everything in it when the object ends. inMemory puts it on a memory-backed file system where
// there is one (/dev/shm): for tests that write thousands of times, whose flushes to the disk
// would cost seconds without changing what each write does.
class ScratchDirectory {
public:
    explicit ScratchDirectory(const std::string& tag, bool inMemory = false);
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const { return m_path; }
    // path() + "/" + name.
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// The name of a job's commit file in its directory: "JobCommit_<jobId>.xml".
std::string JobCommitFileName(uint64_t jobId);

}  // namespace IdxTest
