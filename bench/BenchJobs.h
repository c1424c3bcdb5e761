// What the benchmarks share: the action logs and job-commit file of one job written as an agent
// writes them, and their playback through the playback handler of an application.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/IdxUtils.h"
#include "core/IdxCTreeApp.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/ActionLogCommands.h"
#include "framework/ActionLogFormat.h"
#include "framework/ActionLogWriter.h"
#include "framework/JobCommitFile.h"
#include "framework/MsgHandlerParam.h"
#include "messages/MessageClasses.h"
#include "requests/Requests.h"

namespace BenchJobs {

using namespace I2::ActionLogCommands;
using Clock = std::chrono::steady_clock;

constexpr unsigned long kAppType = 29;
// Fixed rather than read from the clock, so item times and the inputs of the version GUIDs are the
// same on every run.
constexpr int64_t kBackupTime = 1700000000;
constexpr uint32_t kFullBackup = 0x2;
constexpr uint32_t kIncrementalBackup = 0x4;

// WriteJob adds the size to the running offset for folders too, so callers give folders 0.
struct Item {
    std::string path;
    int64_t size;
    bool isFolder;
    int64_t modTime = 0;  // 0: the job's backup time
};

// One job's action logs and job-commit file.
struct Job {
    // The caller sets the id, type, time, dbName and component before WriteJob, which reads them
    // and fills in the stream, logs, itemsInLog and commitFile.
    uint64_t jobId = 0;
    uint32_t backupType = kFullBackup;
    int64_t backupTime = kBackupTime;
    KeskMessageBase stream;
    std::vector<std::string> logs;
    // Parallel to logs: counts the items alone, without the archive file commands that share a log
    // with them.
    std::vector<size_t> itemsInLog;
    std::string commitFile;
    // Where the job's items go: the database of the backup set "bench" and the component of "default".
    std::string dbName = "db";
    std::string component = "1";
};

// Leaves the component name at the spec's default; WriteJob sets it from the job.
inline StreamInfoSpec StreamOf(uint64_t jobId, uint32_t backupType, const std::string& dbName = "db") {
    StreamInfoSpec spec;
    spec.jobId = jobId;
    spec.backupType = backupType;
    spec.appType = kAppType;
    spec.dbGroup = "bench";
    spec.dbName = dbName;
    return spec;
}

// Cuts the items into logs of at most perLog commands, then writes the commit file. The opening
// archive file command takes a place in the first log: with perLog 5000, 66,482 items give a log
// of 4,999, twelve of 5,000 and a last one of 1,483.
inline bool WriteJob(const std::string& dir, const std::vector<Item>& items, uint32_t perLog, Job& job) {
    std::filesystem::create_directories(dir);
    StreamInfoSpec streamSpec = StreamOf(job.jobId, job.backupType, job.dbName);
    streamSpec.componentName = job.component;
    // Built once the component is set, and kept because each log's header and the playback
    // requests carry the same stream.
    job.stream = MakeStreamInfo(streamSpec);
    AfileInfoSpec afile;
    afile.archiveFileNumber = static_cast<int64_t>(job.jobId);
    afile.time = job.backupTime;
    afile.jobId = static_cast<int64_t>(job.jobId);
    std::vector<KeskMessageBase> commands;
    commands.push_back(MakeAfileInfo(I2::ActionLogFormat::AFILE_INFO, afile));
    // The sum of the sizes before an item: sizes 1000 and 1001 give offsets 0 and 1000, and a
    // valid offset of 2001.
    int64_t offset = 0;
    size_t next = 0;
    while (next < items.size() || !commands.empty()) {
        size_t added = 0;
        for (; next < items.size() && commands.size() < perLog; ++next, ++added) {
            FSItemSpec spec;
            spec.path = items[next].path;
            spec.appSize = items[next].size;
            spec.modTime = items[next].modTime != 0 ? items[next].modTime : job.backupTime;
            spec.backupTime = job.backupTime;
            spec.flags = items[next].isFolder ? 0x1 : 0;
            spec.archiveFileNumber = afile.archiveFileNumber;
            spec.offset = offset;
            offset += items[next].size;
            // Reads the size and flags from spec, so it must follow their assignment.
            I2::Utils::GetVersionGuid(spec.path, "", job.backupTime, afile.archiveFileNumber,
                                      static_cast<uint64_t>(spec.appSize), static_cast<uint64_t>(spec.flags), false,
                                      '/', spec.versionGuid, 0);
            commands.push_back(MakeAddItem(spec));
        }
        bool last = false;
        if (next == items.size() && commands.size() < perLog) {
            // The total is known only after the last item.
            afile.validOffset = offset;
            commands.push_back(MakeAfileInfo(I2::ActionLogFormat::AFILE_COMMIT, afile));
            last = true;
        }
        const std::string path = dir + "/" + I2::Utils::makeLogfileName(static_cast<uint32_t>(job.logs.size() + 1));
        I2::ActionLogWriter writer(path);
        writer.header(job.stream);
        // Batches of 100 commands, the last one shorter: 1,484 commands make 14 full batches and
        // one of 84.
        for (size_t b = 0; b < commands.size(); b += 100)
            writer.batch(std::vector<KeskMessageBase>(commands.begin() + b,
                                                      commands.begin() + std::min(commands.size(), b + 100)));
        writer.end();
        // A log that failed is not listed in the job, but those written before it stay listed and
        // on disk.
        if (writer.status().IsError()) return false;
        job.logs.push_back(path);
        job.itemsInLog.push_back(added);
        commands.clear();
        if (last) break;
    }
    I2::JobCommitSpec commit;
    commit.jobId = job.jobId;
    // Carries the number of logs, so it has to come after the loop.
    commit.streams.push_back({streamSpec.streamId, streamSpec.viewName, streamSpec.componentName,
                              static_cast<uint32_t>(job.logs.size())});
    job.commitFile = dir + "/JobCommit_" + std::to_string(job.jobId) + ".xml";
    return I2::JobCommitFile::Write(job.commitFile, I2::JobCommitFile::Make(commit)).IsSuccess();
}

// True means only that the request was handed over; WaitForIdle waits for the playing. BrowseBench
// passes type 0 for a log and 1 for the commit file, which it queues once the logs have played.
inline bool Queue(I2::IdxCTreeApp& app, int64_t type, const std::string& path, const KeskMessageBase& stream) {
    auto* param = new I2::MsgHandlerParam(IdxTest::NewPlaybackRequest(path, stream, type), 0, nullptr);
    if (app.HandlePlayBackReqMsg(param).IsError()) {
        // The handler takes over param only on success; after an error it is still ours to free.
        delete param;
        return false;
    }
    return true;
}

// Blocks the caller. A single pass would miss work the second pool hands to the first after that
// one was found idle, so both are waited for three times.
inline void WaitForIdle() {
    I2::IdxCTreeDbManager& manager = *I2::IdxCTreeDbManager::Instance();
    for (int round = 0; round < 3; ++round) {
        manager.GetDbPool()->WaitForIdle();
        manager.GetNonDbPool()->WaitForIdle();
    }
}

// A steady clock, so setting the system time during a run does not distort the result.
inline double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

}  // namespace BenchJobs
