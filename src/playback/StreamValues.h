// What playback reads of a stream information (Indexing::StreamInfo) to find the job and the
// database of an action log or a job-commit file, read the same way by the driver and by the
// job-commit processing.
#pragma once

#include <cstdint>
#include <string>

#include "messages/IndexingMessages.h"

class KeskMessageBase;

namespace I2 {

struct StreamValues {
    uint64_t jobId = 0;
    uint32_t backupType = 0;
    std::string dbGroup, dbName, clientName, streamId, viewName, componentName;
};

// REQUIRES: stream is an Indexing::StreamInfo.
StreamValues ReadStreamValues(Indexing::StreamInfo::CRef stream);

// The identifier of the backup job the stream belongs to. Bit 0x800 of the backup type only admits
// a log into a committed image, so a job is the same job with or without it.
std::string BackupJobIdentifier(const StreamValues& values);

}  // namespace I2
