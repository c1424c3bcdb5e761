// What a user waits for when finding by name in a very large index: an index of N files (ten
// million by default, in folders of 100 under /bench) is played once through the playback handler,
// and so is one of a tenth of them; then a find below /bench by a name pattern goes through the
// browse handler and worker as the host sends it, in a fresh session each time, timed from its
// hand-over until the pools are idle. Two patterns: one that exactly 100 files match at either size
// (a page's worth: its cost should not grow with the index) and one that one file in 160 matches
// (its answer grows with the index, as its cost may). Each find runs several times, the two sizes
// taking turns, each time first on a fresh connection (as a read process that has just started
// meets the index) and then on the connection that one left; the fastest and the median are
// printed, the large index's median beside the small one's and beside the goal of 1 s in process.
//
//   FindBench [--files N (of the large index)] [--runs N] [--home DIR]
// With --home the indexes are kept in DIR, one database per size, and a later run reuses each one
// it finds whole instead of playing it again (at ten million files, many minutes). Never run in CI.
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BenchAnswers.h"
#include "BenchJobs.h"
#include "base/ConfigLoader.h"
#include "core/ConfigKeys.h"
#include "core/IdxAppFactory.h"
#include "dbmanager/IndexDirManager.h"
#include "indexdb/IndexStore.h"
#include "messages/BrowseEnums.h"
#include "session/CKeskNetworkServer.h"

namespace {

using namespace BenchJobs;

constexpr int64_t kHandle = 7;
constexpr uint64_t kFilesPerFolder = 100;
constexpr uint64_t kRareFiles = 100;    // named "rare...": the page's-worth pattern
constexpr uint64_t kNeedleEvery = 160;  // named "needle...": the many-matches pattern
constexpr size_t kPage = 100;
constexpr double kGoalMs = 1000;

// Whether file number i of an index of `files` is one of the rare files: kRareFiles of them, spread
// evenly over the index.
bool IsRare(uint64_t i, uint64_t files) {
    const uint64_t rareEvery = files / kRareFiles;
    return i % rareEvery == rareEvery / 2 && i / rareEvery < kRareFiles;
}

// The pattern's matches among the files of an index, named as MakeItems names them.
uint64_t Matches(const std::string& pattern, uint64_t files) {
    if (pattern == "rare*") return kRareFiles;
    uint64_t needles = 0;
    for (uint64_t i = 0; i < files; i += kNeedleEvery) needles += IsRare(i, files) ? 0 : 1;
    return needles;
}

// Folders of kFilesPerFolder files under /bench, each before its files: kRareFiles files spread
// evenly over the index are named "rare", every kNeedleEvery-th of the others "needle", the rest "g".
std::vector<Item> MakeItems(uint64_t files) {
    std::vector<Item> items;
    items.reserve(files + files / kFilesPerFolder + 2);
    items.push_back({"/bench", 0, true});
    for (uint64_t i = 0; i < files; ++i) {
        const std::string folder = "/bench/d" + std::to_string(i / kFilesPerFolder);
        if (i % kFilesPerFolder == 0) items.push_back({folder, 0, true});
        const char* name = IsRare(i, files) ? "/rare" : i % kNeedleEvery == 0 ? "/needle" : "/g";
        items.push_back({folder + name + std::to_string(i), static_cast<int64_t>(1000 + i % 5000), false});
    }
    return items;
}

// The resident memory the process has peaked at so far, in MiB.
double PeakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024;
}

// The processor time of every thread of the process, in ms: beside the elapsed time, it shows what
// a find costs on a machine other work keeps busy.
double ProcessCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

// One index of the benchmark: its database in the shared home and the files it holds.
struct Index {
    std::string dbName;
    uint64_t files = 0;
};

// The index's mark of being whole, written once its job is committed.
std::string BuiltMark(const std::string& dir, const Index& index) { return dir + "/" + index.dbName + ".built"; }

// Writes the index's job and plays it into a new database; false on a failure.
bool Build(I2::IdxCTreeApp& app, const std::string& dir, const Index& index) {
    Job job;
    job.jobId = 1;
    job.dbName = index.dbName;
    const std::string logs = dir + "/logs-" + index.dbName;
    const Clock::time_point writeStart = Clock::now();
    if (!WriteJob(logs, MakeItems(index.files), 5000, job)) {
        std::fprintf(stderr, "cannot write the action logs under %s\n", logs.c_str());
        return false;
    }
    const double written = Seconds(writeStart);
    if (app.CreateDb("bench", index.dbName).IsError() || app.CloseDb().IsError()) return false;
    const Clock::time_point playStart = Clock::now();
    for (const std::string& log : job.logs) {
        if (!Queue(app, 0, log, job.stream)) return false;
    }
    WaitForIdle();
    const double played = Seconds(playStart);
    const Clock::time_point commitStart = Clock::now();
    if (!Queue(app, 1, job.commitFile, job.stream)) return false;
    WaitForIdle();
    bool committed = false;
    for (const auto& note : I2::IdxCTreeDbManager::Instance()->GetNotifications()) {
        committed = committed || (note.dbName == index.dbName && note.kind == "JobCommitted");
    }
    if (!committed) {
        std::fprintf(stderr, "the job of %s was not committed (see %s/home)\n", index.dbName.c_str(), dir.c_str());
        return false;
    }
    std::printf("index of %llu files: logs written in %.1f s, played in %.1f s, committed in %.1f s; "
                "process peak so far %.0f MiB\n",
                static_cast<unsigned long long>(index.files), written, played, Seconds(commitStart), PeakMiB());
    std::error_code ec;
    std::filesystem::remove_all(logs, ec);  // played: only the index is kept
    std::FILE* mark = std::fopen(BuiltMark(dir, index).c_str(), "w");
    if (mark != nullptr) std::fclose(mark);
    return true;
}

databrowse::BrowseRequest FindRequest(const Index& index, const std::string& session, const std::string& pattern) {
    IdxTest::RequestBuilder builder = IdxTest::RequestBuilder::Find("/bench/**/*");
    builder.Database("bench", index.dbName).View("default", "1").Times(0, 0xFFFFFFFFll);
    builder.DataQuery("q", 0, kPage, {databrowse::FBF_NAME}, 1).Criterion(databrowse::FBF_NAME, 5, {pattern});
    databrowse::BrowseRequest request = builder.Get();
    request.edit(databrowse::BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, session);
    request.edit(databrowse::BrowseRequest::kTarget)
        .edit(databrowse::IndexTargetInfo::kIndexTarget)
        .set(databrowse::IndexTarget::kApplicationType, static_cast<int64_t>(kAppType));
    return request;
}

struct Run {
    double ms = 0;
    double cpuMs = 0;
};

// Runs one find; false when it did not end with a page of `expected` items.
bool TimedFind(I2::IdxCTreeApp& app, CKeskNetworkServer& server, CKeskNetwork* connection,
               const databrowse::BrowseRequest& request, size_t expected, Run& run) {
    Bench::AnswerCount answers;
    answers.Attach(connection);
    const double cpuStart = ProcessCpuMs();
    const Clock::time_point start = Clock::now();
    auto* param = new I2::MsgHandlerParam(new databrowse::BrowseRequest(request), kHandle, &server);
    const bool handed = app.HandleBrowseReqMsg(param).IsSuccess();
    if (handed) WaitForIdle();
    run.ms = Seconds(start) * 1000;
    run.cpuMs = ProcessCpuMs() - cpuStart;
    connection->SetReceiver(nullptr);
    return handed && answers.EndedWith(expected);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Timings {
    std::vector<double> ms;
    std::vector<double> cpuMs;
};

void Print(const std::string& what, const Timings& timings) {
    std::printf("  %-70s fastest %8.1f ms, median %8.1f ms; processor time median %8.1f ms\n", what.c_str(),
                *std::min_element(timings.ms.begin(), timings.ms.end()), Median(timings.ms), Median(timings.cpuMs));
}

int RunFinds(const std::string& dir, const Index (&indexes)[2], int runs) {
    std::unique_ptr<I2::IdxCTreeApp> app(I2::CreateIdxCTreeApp(kAppType));
    if (!app) return 1;
    for (const Index& index : indexes) {
        if (std::filesystem::exists(BuiltMark(dir, index))) {
            std::printf("index of %llu files reused from %s\n", static_cast<unsigned long long>(index.files),
                        dir.c_str());
        } else if (!Build(*app, dir, index)) {
            return 1;
        }
    }
    CKeskNetworkServer server;
    CKeskNetwork* connection = server.OpenSession(kHandle);
    const std::string patterns[2] = {"rare*", "needle*"};
    // [pattern][index][fresh]: each find once on a fresh connection (every idle one closed first,
    // as a read process that has just started meets the index) and once on the connection it left.
    Timings timings[2][2][2];
    for (int run = 0; run < runs; ++run) {
        for (int p = 0; p < 2; ++p) {
            for (int i = 0; i < 2; ++i) {
                for (int fresh = 1; fresh >= 0; --fresh) {
                    const std::string session = "find" + std::to_string(run) + "-" + std::to_string(p) +
                                                std::to_string(i) + std::to_string(fresh);
                    const size_t expected = std::min<uint64_t>(Matches(patterns[p], indexes[i].files), kPage);
                    if (fresh != 0) I2::IndexStore::CloseAllIdle();
                    Run timed;
                    if (!TimedFind(*app, server, connection, FindRequest(indexes[i], session, patterns[p]), expected,
                                   timed)) {
                        std::fprintf(stderr, "the find of %s in the index of %llu files did not answer its page\n",
                                     patterns[p].c_str(), static_cast<unsigned long long>(indexes[i].files));
                        return 1;
                    }
                    timings[p][i][fresh].ms.push_back(timed.ms);
                    timings[p][i][fresh].cpuMs.push_back(timed.cpuMs);
                }
            }
        }
    }
    std::printf("find below /bench, first page of %zu sorted by name, a fresh session each, %d runs:\n", kPage, runs);
    for (int p = 0; p < 2; ++p) {
        for (int fresh = 1; fresh >= 0; --fresh) {
            for (int i = 0; i < 2; ++i) {
                char what[128];
                std::snprintf(what, sizeof(what), "%s over %llu files (%llu hits)%s", patterns[p].c_str(),
                              static_cast<unsigned long long>(indexes[i].files),
                              static_cast<unsigned long long>(Matches(patterns[p], indexes[i].files)),
                              fresh != 0 ? ", fresh connection" : "");
                Print(what, timings[p][i][fresh]);
            }
            const double large = Median(timings[p][0][fresh].ms);
            std::printf("    median %.2f times the index of a tenth's, %.2f of the goal (%.0f ms in process)\n",
                        large / Median(timings[p][1][fresh].ms), large / kGoalMs, kGoalMs);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t files = 10000000;
    int runs = 7;
    std::string home;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--files") == 0) files = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--home") == 0) home = argv[i + 1];
    }
    // The index of a tenth must still hold the rare files apart from one another and from the needles.
    if (files < 10 * kRareFiles * kNeedleEvery || runs < 1) {
        std::fprintf(stderr, "usage: FindBench [--files N (160000 or more)] [--runs N] [--home DIR]\n");
        return 2;
    }
    std::string dir;
    if (!home.empty()) {
        dir = std::filesystem::absolute(home).string();
        std::filesystem::create_directories(dir);
    } else {
        std::string pattern = (std::filesystem::temp_directory_path() / "idxfindbench-XXXXXX").string();
        dir = mkdtemp(pattern.data());
    }
    const Index indexes[2] = {{"files" + std::to_string(files), files},
                              {"files" + std::to_string(files / 10), files / 10}};
    for (const Index& index : indexes) {
        if (std::filesystem::exists(BuiltMark(dir, index))) continue;
        // A run stopped while building leaves a half-built index: start it afresh.
        std::error_code ec;
        std::filesystem::remove_all(dir + "/home/bench/" + index.dbName, ec);
        std::filesystem::remove_all(dir + "/logs-" + index.dbName, ec);
    }
    I2::IndexDirManager::Instance()->SetIndexHome(dir + "/home");
    // A find's matches stay in its session's result set: a clean-up pass dropping an idle set while
    // a run is timed would add its work to the run.
    I2::Utils::ConfigLoader::SetOverride(CONFIGID_RESULT_CACHE_IDLE_TIME, 3600);
    const int result = RunFinds(dir, indexes, runs);
    I2::IdxCTreeDbManager::Instance()->StopPools();
    if (result == 0 && home.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return result;
}
