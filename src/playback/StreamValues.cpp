/*
 * Copies the fields that identify a job and its database out of a stream information into plain
 * values, and builds the backup job's identifier from them.
 */
#include "playback/StreamValues.h"

#include "dbmanager/DbConsistencyCheckItem.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/IndexTables.h"
#include "messages/MessageClasses.h"

namespace I2 {

StreamValues ReadStreamValues(Indexing::StreamInfo::CRef stream) {
    const auto dbInfo = stream.get(Indexing::StreamInfo::kDatabaseInfo);
    StreamValues values;
    values.jobId = static_cast<uint64_t>(stream.get(Indexing::StreamInfo::kJob));
    values.backupType = static_cast<uint32_t>(stream.get(Indexing::StreamInfo::kBackupType));
    values.dbGroup = stream.get(Indexing::StreamInfo::kGroup);
    values.clientName = stream.get(Indexing::StreamInfo::kClientName);
    values.streamId = stream.get(Indexing::StreamInfo::kStreamId);
    values.dbName = dbInfo.get(IdxMetadata::IdxDbInfo::kDb);
    values.viewName = dbInfo.get(IdxMetadata::IdxDbInfo::kView);
    values.componentName = dbInfo.get(IdxMetadata::IdxDbInfo::kComponent);
    return values;
}

std::string BackupJobIdentifier(const StreamValues& values) {
    // The flag is cleared before the type enters the identifier: 0x802 and 0x2 both give 0x2, so a
    // log that carries the bit finds the same job.
    return IndexingJobInfo::JobIdentifier(kJobTypePlayback, values.dbName, values.jobId,
                                          values.backupType & ~kBackupTypeAdmitIntoCommittedImage);
}

}  // namespace I2
