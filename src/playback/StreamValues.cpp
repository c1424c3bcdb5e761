#include "playback/StreamValues.h"

#include "framework/IndexingJobInfo.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

constexpr uint32_t kStream = Indexing::StreamInfo::kClassHash;
constexpr uint32_t kDbInfo = IdxMetadata::IdxDbInfo::kClassHash;
constexpr uint32_t kJobTypeBackup = 1;
constexpr uint32_t kAdmitIntoCommittedImage = 0x800;

}  // namespace

StreamValues ReadStreamValues(const KeskMessageBase& stream) {
    const KeskMessageBase& dbInfo = stream.getObjectAccessor(7, 13, IdxMetadata::IdxDbInfo::kModule,
                                                             IdxMetadata::IdxDbInfo::kType, kStream, 0x2c764c);
    StreamValues values;
    values.jobId = static_cast<uint64_t>(stream.getint64(1, kStream, 0x9a9b8));
    values.backupType = static_cast<uint32_t>(stream.getint64(3, kStream, 0xb8521));
    values.dbGroup = stream.getstring(6, 9, kStream, 0xe8cdc9);
    values.clientName = stream.getstring(11, 20, kStream, 0xb304f6);
    values.streamId = stream.getstring(8, 14, kStream, 0xbf78bb);
    values.dbName = dbInfo.getstring(1, 1, kDbInfo, 0x74597c);
    values.viewName = dbInfo.getstring(2, 5, kDbInfo, 0xb81ac0);
    values.componentName = dbInfo.getstring(3, 9, kDbInfo, 0xa582d8);
    return values;
}

std::string BackupJobIdentifier(const StreamValues& values) {
    return IndexingJobInfo::JobIdentifier(kJobTypeBackup, values.dbName, values.jobId,
                                          values.backupType & ~kAdmitIntoCommittedImage);
}

}  // namespace I2
