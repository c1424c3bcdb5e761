/*
 * Turns a job's commit fields into a JobCommit message and moves such messages to and from XML
 * files. Make fills the message from a plain spec, Write stores it, and Read parses it back. Write
 * and Read both compare the message's tag with the same class hash, so another kind of message is
 * refused in either direction.
 */
#include "framework/JobCommitFile.h"

#include "base/EvDebug.h"
#include "messages/IndexingMessages.h"

namespace I2 {

constexpr uint32_t kJobCommitClassHash = Indexing::JobCommit::kClassHash;

KeskMessageBase JobCommitFile::Make(const JobCommitSpec& spec) {
    using C = Indexing::JobCommit;
    using S = Indexing::JobCommitStream;
    C jobCommit;
    jobCommit.set(C::kJob, static_cast<int64_t>(spec.jobId));
    jobCommit.set(C::kSynthFullCataloged, spec.synthFullCataloged);
    jobCommit.set(C::kDelayedCatalog, spec.delayedCatalog);
    // A zero here leaves the field out of the message, whereas the two flags above are written
    // even when 0.
    if (spec.largeFileBackup != 0) jobCommit.set(C::kLargeFileBackup, spec.largeFileBackup);
    if (spec.skipLargeFileTrueUp != 0) jobCommit.set(C::kSkipLargeFileTrueUp, spec.skipLargeFileTrueUp);
    for (const JobCommitStreamSpec& stream : spec.streams) {
        S::Ref entry = jobCommit.edit(C::kStreams).add();
        entry.set(S::kStreamId, stream.streamId);
        entry.set(S::kViewId, stream.viewId);
        entry.set(S::kComponentId, stream.componentId);
        entry.set(S::kLastLog, stream.lastLog);
    }
    return jobCommit;
}

KeskError JobCommitFile::Write(const std::string& path, const KeskMessageBase& jobCommit) {
    if (jobCommit.getTagID() != kJobCommitClassHash)
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Not a job commit message [0x%08x]", jobCommit.getTagID());
    KeskError err;
    // The write can fail without filling err; 1001 then stands in, so the failure is not returned
    // as success.
    if (jobCommit.writeXmlToFile(path, &err) != 0)
        return err.IsError() ? err.Push(IDX_HERE)
                             : FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to write job commit file [%s]", path.c_str());
    return {};
}

KeskError JobCommitFile::Read(const std::string& path, KeskMessageBase& jobCommit) {
    // Parsing into a local message leaves the caller's jobCommit untouched when the file is
    // refused. The parse detail goes only to the log.
    KeskMessageBase read(kJobCommitClassHash);
    KeskError detail;
    if (read.readXmlFromFile(path, &detail) != 0 || read.getTagID() != kJobCommitClassHash) {
        EvDebug log;
        log.DebugLvl(0, "", "Invalid job commit file [%s]: %s", path.c_str(), detail.GetText().c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Invalid job commit file [%s]", path.c_str());
    }
    jobCommit = std::move(read);
    return {};
}

}  // namespace I2
