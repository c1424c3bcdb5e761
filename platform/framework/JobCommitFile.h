// JobCommitFile writes and reads a job-commit file: the one Indexing::JobCommit message in its XML
// form that tells the index server a backup job is finished and with which flags to commit it.
// Writing replaces the file atomically, so a reader never sees half a file. Reading accepts only
// a file whose single message is a JobCommit; anything else is 1001
// "Invalid job commit file [%s]".
//
// Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/KeskError.h"
#include "messages/KeskMessageBase.h"

namespace I2 {

// The fields of a job-commit message that playback acts on, for building one.
// The last action log of one stream of the job (its number, as makeLogfileNumber reads it).
struct JobCommitStreamSpec {
    std::string streamId;
    std::string viewId;
    std::string componentId;
    uint32_t lastLog = 0;
};

struct JobCommitSpec {
    uint64_t jobId = 0;
    int64_t synthFullCataloged = 0;
    int64_t delayedCatalog = 0;
    int64_t largeFileBackup = 0;
    int64_t skipLargeFileTrueUp = 0;
    // Every stream of the job with its last log: the job commits once all of them are played.
    std::vector<JobCommitStreamSpec> streams;
};

class JobCommitFile {
public:
    // A JobCommit message from spec.
    static KeskMessageBase Make(const JobCommitSpec& spec);
    // REQUIRES: jobCommit is an Indexing::JobCommit.
    static KeskError Write(const std::string& path, const KeskMessageBase& jobCommit);
    static KeskError Read(const std::string& path, KeskMessageBase& jobCommit);
};

}  // namespace I2
