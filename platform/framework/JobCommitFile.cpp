#include "framework/JobCommitFile.h"

#include "base/EvDebug.h"
#include "framework/ActionLogCommands.h"
#include "framework/ActionLogFormat.h"
#include "messages/MessageRegistry.h"

namespace I2 {

using ActionLogFormat::kJobCommitClassHash;

KeskMessageBase JobCommitFile::Make(const JobCommitSpec& spec) {
    KeskMessageBase jobCommit(kJobCommitClassHash);
    // The job id travels along when the job-commit class carries one.
    if (jobCommit.getClassInfo() && jobCommit.getClassInfo()->FieldByNumber(1))
        ActionLogCommands::SetInt(jobCommit, 1, static_cast<int64_t>(spec.jobId));
    ActionLogCommands::SetIntByIndex(jobCommit, 10, spec.synthFullCataloged);
    ActionLogCommands::SetIntByIndex(jobCommit, 11, spec.delayedCatalog);
    if (spec.largeFileBackup != 0) ActionLogCommands::SetIntByIndex(jobCommit, 12, spec.largeFileBackup);
    if (spec.skipLargeFileTrueUp != 0) ActionLogCommands::SetIntByIndex(jobCommit, 13, spec.skipLargeFileTrueUp);
    for (const JobCommitStreamSpec& stream : spec.streams) {
        KeskMessageBase& entry =
            jobCommit.getlistobject(20, 20, true, kJobCommitClassHash, ActionLogFormat::kJobCommitStreamsFieldHash).add();
        entry.setstring(1, 1, stream.streamId, ActionLogFormat::kJobCommitStreamClassHash, 0xbf78bb);
        entry.setstring(2, 2, stream.viewId, ActionLogFormat::kJobCommitStreamClassHash, 0x532ea0);
        entry.setstring(3, 3, stream.componentId, ActionLogFormat::kJobCommitStreamClassHash, 0x3bdaf8);
        entry.setint64(4, 4, stream.lastLog, ActionLogFormat::kJobCommitStreamClassHash, 0x2f94a1);
    }
    return jobCommit;
}

KeskError JobCommitFile::Write(const std::string& path, const KeskMessageBase& jobCommit) {
    if (jobCommit.getTagID() != kJobCommitClassHash)
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Not a job commit message [0x%08x]", jobCommit.getTagID());
    KeskError err;
    if (jobCommit.writeXmlToFile(path, &err) != 0)
        return err.IsError() ? err.Push(IDX_HERE)
                             : FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to write job commit file [%s]", path.c_str());
    return {};
}

KeskError JobCommitFile::Read(const std::string& path, KeskMessageBase& jobCommit) {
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
