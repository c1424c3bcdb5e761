// What a synthetic full costs per record: an index of 100,000 items (folders of 100 files) is built
// by playback, then synthetic-full requests go through the browse handler and worker as a backup job
// sends them, each for a job of its own (so that none is answered from an earlier vector), timed
// from the hand-over until the pools are idle. Printed: the fastest and median run, the records the
// vector holds and records per second, and the share of the run the sort of the kept records took
// (from the qualifier's own line).
//
//   SynthFullBench [--folders N (folders of 100 files)] [--runs N]
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchJobs.h"
#include "base/EvLogSink.h"
#include "core/IdxAppFactory.h"
#include "core/RestoreVector.h"
#include "dbmanager/IndexDirManager.h"
#include "messages/MessageClasses.h"
#include "requests/SyntheticFullRequest.h"
#include "session/CKeskNetworkServer.h"

namespace {

using namespace BenchJobs;

constexpr int64_t kHandle = 9;
constexpr uint32_t kFilesPerFolder = 100;
constexpr const char* kClient = "benchclient";
constexpr const char* kSortLine = "Time taken to Sort the results qualified for synthetic full [";

std::vector<Item> MakeItems(uint64_t folders) {
    std::vector<Item> items;
    items.push_back({"/bench", 0, true});
    for (uint64_t d = 0; d < folders; ++d) {
        const std::string folder = "/bench/d" + std::to_string(d);
        items.push_back({folder, 0, true});
        for (uint32_t i = 0; i < kFilesPerFolder; ++i) items.push_back({folder + "/f" + std::to_string(i), 1000, false});
    }
    return items;
}

bool Build(I2::IdxCTreeApp& app, const std::string& dir, const std::vector<Item>& items) {
    Job job;
    job.jobId = 1;
    if (!WriteJob(dir + "/logs", items, 5000, job)) return false;
    if (app.CreateDb("bench", "db").IsError() || app.CloseDb().IsError()) return false;
    const Clock::time_point start = Clock::now();
    for (const std::string& log : job.logs) {
        if (!Queue(app, 0, log, job.stream)) return false;
    }
    WaitForIdle();
    if (!Queue(app, 1, job.commitFile, job.stream)) return false;
    WaitForIdle();
    std::printf("index of %zu items played and committed in %.1f s\n", items.size(), Seconds(start));
    return true;
}

databrowse::BrowseRequest Request(int64_t jobId) {
    IdxTest::SyntheticFullSettings settings;
    settings.jobId = jobId;
    settings.clientName = kClient;
    IdxTest::RequestBuilder builder = IdxTest::SyntheticFullRequest(settings);
    builder.Database("bench", "db").View("default", "1");
    databrowse::BrowseRequest request = builder.Get();
    request.edit(databrowse::BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, "synth" + std::to_string(jobId));
    request.edit(databrowse::BrowseRequest::kTarget)
        .edit(databrowse::IndexTargetInfo::kIndexTarget)
        .set(databrowse::IndexTarget::kApplicationType, static_cast<int64_t>(kAppType));
    return request;
}

// The seconds of the sort the run logged; -1 when it logged none.
double SortSeconds(const EvLogCapture& log) {
    for (const std::string& text : log.Texts()) {
        const size_t at = text.find(kSortLine);
        if (at != std::string::npos) return std::atof(text.c_str() + at + std::strlen(kSortLine));
    }
    return -1;
}

// The records of the job's vector; -1 when it has none.
int64_t RecordsOf(int64_t jobId) {
    std::string dir;
    if (I2::IndexDirManager::Instance()->GetRstVecDir(kClient, 1, static_cast<uint64_t>(jobId), dir).IsError()) return -1;
    Indexing::RestoreVectorInfo info;
    if (I2::RestoreVector(dir).ReadHeaderFile(info).IsError()) return -1;
    return info.get(Indexing::RestoreVectorInfo::kRecordCount);
}

int Run(const std::string& dir, uint64_t folders, int runs) {
    std::unique_ptr<I2::IdxCTreeApp> app(I2::CreateIdxCTreeApp(kAppType));
    if (!app || !Build(*app, dir, MakeItems(folders))) return 1;
    CKeskNetworkServer server;
    (void)server.OpenSession(kHandle);
    std::vector<double> ms;
    std::vector<double> sortShare;
    int64_t records = 0;
    for (int run = 0; run < runs; ++run) {
        const int64_t jobId = 100 + run;
        EvLogCapture log;
        const Clock::time_point start = Clock::now();
        auto* param = new I2::MsgHandlerParam(new databrowse::BrowseRequest(Request(jobId)), kHandle, &server);
        if (app->HandleBrowseReqMsg(param).IsError()) return 1;
        WaitForIdle();
        const double seconds = Seconds(start);
        records = RecordsOf(jobId);
        const double sorted = SortSeconds(log);
        if (records <= 0 || sorted < 0) {
            std::fprintf(stderr, "run %d wrote no vector\n", run);
            return 1;
        }
        ms.push_back(seconds * 1000);
        sortShare.push_back(sorted / seconds);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(sortShare.begin(), sortShare.end());
    const double median = ms[ms.size() / 2];
    std::printf("  synthetic full, %lld records: fastest %.1f ms, median %.1f ms, %.0f records/s (median), "
                "%.2f us per record; the sort %.0f%% of the run (median)\n",
                static_cast<long long>(records), ms.front(), median, static_cast<double>(records) / (median / 1000),
                median * 1000 / static_cast<double>(records), sortShare[sortShare.size() / 2] * 100);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t folders = 1000;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--folders") == 0) folders = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    }
    if (folders < 1 || runs < 1) {
        std::fprintf(stderr, "usage: SynthFullBench [--folders N] [--runs N]\n");
        return 2;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "idxsynthbench-XXXXXX").string();
    const std::string dir = mkdtemp(pattern.data());
    I2::IndexDirManager::Instance()->SetIndexHome(dir + "/home");
    const int result = Run(dir, folders, runs);
    I2::IdxCTreeDbManager::Instance()->StopPools();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return result;
}
