// Feeds arbitrary bytes, as a job-commit file, to its reader as playback reads it: the file opened
// within its size bound, its one XML message read and its class checked, then each stream's last
// log taken into the job's information. The reader answers a job-commit message or refuses, never
// crashes; a message it accepts, written back as a file, reads again the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzBytes.h"
#include "base/InputLimits.h"
#include "base/KeskFile.h"
#include "framework/BackupJobInfo.h"
#include "framework/JobCommitFile.h"
#include "messages/IndexingMessages.h"
#include "messages/KeskMessageBase.h"

namespace {

using FuzzBytes::Check;
using FuzzBytes::WorkDir;
using FuzzBytes::WriteFile;

constexpr uint32_t kJobCommit = Indexing::JobCommit::kClassHash;

// The read of playback's job-commit processing.
bool ReadAsPlaybackDoes(const std::string& path, KeskMessageBase& jobCommit) {
    KeskFile file;
    if (file.OpenInput(path, InputLimits::kMaxJobCommitFileBytes).IsError()) return false;
    KeskMessageBase read(kJobCommit);
    KeskError detail;
    if (read.readXmlFromFile(&file, &detail, InputLimits::kMaxJobCommitFileBytes) != 0) return false;
    if (read.getTagID() != kJobCommit) return false;
    jobCommit = std::move(read);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = WorkDir() + "/JobCommit_1.xml";
    WriteFile(path, std::string(reinterpret_cast<const char*>(data), size));

    KeskMessageBase jobCommit;
    const bool accepted = ReadAsPlaybackDoes(path, jobCommit);
    KeskMessageBase platformRead;
    const KeskError err = I2::JobCommitFile::Read(path, platformRead);
    if (err.IsError()) Check(err.GetErrNo() == 1001);
    if (!accepted) return 0;
    Check(jobCommit.getTagID() == kJobCommit);

    I2::BackupJobInfo job("fuzz", "bs1", "db1", 1);
    job.UpdateJobCommitInfo(jobCommit);
    Check(job.IsJobCommitInfoReceived());
    for (const I2::BackupJobInfo::StreamLogs& stream : job.GetStreamLogs()) Check(stream.lastLog != 0);

    const std::string copy = WorkDir() + "/JobCommit_2.xml";
    Check(I2::JobCommitFile::Write(copy, jobCommit).IsSuccess());
    KeskMessageBase again;
    Check(ReadAsPlaybackDoes(copy, again));
    Check(again.AsString() == jobCommit.AsString());
    return 0;
}
