// What a user waits for when browsing a large index: an index of about 66,000 items (one folder of
// 18,000 files, the rest in folders of 100) is built by playback, then requests go through the
// browse handler and worker as the host sends them, each timed from its hand-over until the pools
// are idle: the first page of 100 items of the large folder sorted by name, its second page (cut
// from the kept sorted set), a find by name pattern below the root that matches about 300 files,
// and the first page of the large folder in a filtered browse (plain and with folder sizes). Beside
// the first page, the same page of a folder of as many files split over two components of a
// database of its own, answered by one worker per component and merged. Each
// request runs several times, a first page and the find in a fresh session each time; the fastest
// and the median are printed beside the goals.
//
//   BrowseBench [--big N (files of the large folder)] [--folders N (folders of 100 files)]
//               [--runs N] [--filtered 0 (leave out the filtered browses)] [--home DIR]
//               [--only page|find (time one kind of request alone, for a profile)]
// A scaled index (about 10 million versions) is built with --folders 100000; never run in CI. With
// --home the index is kept in DIR (one subdirectory per size) and a later run of the same size
// reuses it instead of building it again, which at that scale takes many minutes.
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
#include "messages/BrowseEnums.h"
#include "session/CKeskNetworkServer.h"

namespace {

using namespace BenchJobs;

constexpr int64_t kHandle = 7;
constexpr uint32_t kFilesPerFolder = 100;
constexpr uint32_t kNeedleEvery = 160;  // of the files in the folders of 100: the find's matches

std::vector<Item> MakeItems(uint64_t bigFiles, uint64_t folders, uint64_t& needles) {
    std::vector<Item> items;
    items.push_back({"/bench", 0, true});
    items.push_back({"/bench/big", 0, true});
    for (uint64_t i = 0; i < bigFiles; ++i) {
        // Names out of order, so that the sort by name has work to do.
        const uint64_t n = (i * 7919) % bigFiles;
        items.push_back({"/bench/big/f" + std::to_string(n), static_cast<int64_t>(1000 + i % 5000), false,
                         kBackupTime - static_cast<int64_t>(i)});
    }
    needles = 0;
    uint64_t file = 0;
    for (uint64_t d = 0; d < folders; ++d) {
        const std::string folder = "/bench/d" + std::to_string(d);
        items.push_back({folder, 0, true});
        for (uint32_t i = 0; i < kFilesPerFolder; ++i, ++file) {
            const bool needle = file % kNeedleEvery == 0;
            needles += needle ? 1 : 0;
            items.push_back({folder + (needle ? "/needle" : "/g") + std::to_string(file),
                             static_cast<int64_t>(1000 + file % 5000), false});
        }
    }
    return items;
}

constexpr const char* kSplitDb = "split";

// The files of the folder split over two components: component 1 (part 0) holds the first half.
std::vector<Item> MakeSplitItems(uint64_t bigFiles, int part) {
    std::vector<Item> items;
    items.push_back({"/bench", 0, true});
    items.push_back({"/bench/big", 0, true});
    for (uint64_t i = 0; i < bigFiles; ++i) {
        const uint64_t n = (i * 7919) % bigFiles;
        if ((n < bigFiles / 2) != (part == 0)) continue;
        items.push_back({"/bench/big/f" + std::to_string(n), static_cast<int64_t>(1000 + i % 5000), false,
                         kBackupTime - static_cast<int64_t>(i)});
    }
    return items;
}

// component: the request's ("" for the components of its views, one worker each).
databrowse::BrowseRequest Request(bool find, const std::string& path, const std::string& session, int64_t start,
                                  const std::string& namePattern, const std::string& db = "db",
                                  const std::string& component = "1") {
    IdxTest::RequestBuilder builder = find ? IdxTest::RequestBuilder::Find(path) : IdxTest::RequestBuilder::Browse(path);
    builder.Database("bench", db).View("default", component).Times(0, 0xFFFFFFFFll);
    databrowse::BrowseRequest request = builder.Get();
    request.edit(databrowse::BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, session);
    request.edit(databrowse::BrowseRequest::kTarget)
        .edit(databrowse::IndexTargetInfo::kIndexTarget)
        .set(databrowse::IndexTarget::kApplicationType, static_cast<int64_t>(kAppType));
    auto query = request.edit(databrowse::BrowseRequest::kQueries).add();
    query.set(databrowse::Query::kKind, databrowse::QUERY_KIND_DATA);
    query.set(databrowse::Query::kQueryId, "q");
    auto data = query.edit(databrowse::Query::kDataParam);
    data.edit(databrowse::DataParam::kPaging).set(databrowse::BrowsePaging::kStart, start);
    data.edit(databrowse::DataParam::kPaging).set(databrowse::BrowsePaging::kCount, 100);
    data.edit(databrowse::DataParam::kSortParam).edit(databrowse::SortParam::kSortFields).push_back(0);
    data.edit(databrowse::DataParam::kSortParam).set(databrowse::SortParam::kOrder, 1);
    if (!namePattern.empty()) {
        auto value = query.edit(databrowse::Query::kCriteria).add().edit(databrowse::Criteria::kValue);
        value.set(databrowse::FilteredBrowseCriteriaValue::kField, 0);
        value.set(databrowse::FilteredBrowseCriteriaValue::kDataOperator, 5);
        value.edit(databrowse::FilteredBrowseCriteriaValue::kValues).push_back(namePattern);
    }
    return request;
}

// A filtered browse of path: the files named "f*" (those of the large folder), with folder sizes
// asked for when sizes is true.
databrowse::BrowseRequest FilteredRequest(const std::string& path, const std::string& session, bool sizes) {
    databrowse::BrowseRequest request = Request(false, path, session, 0, "f*");
    if (sizes) request.edit(databrowse::BrowseRequest::kOptions).set(databrowse::BrowseOptions::kFiltered, 1);
    return request;
}

// The processor time of every thread of the process, in ms: beside the elapsed time, it shows what a
// request costs on a machine other work keeps busy.
double ProcessCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The page faults of the process so far (minor and major): memory a request touches for the first
// time costs one per page, in the kernel, which instruction counts do not show.
double ProcessPageFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

// What a request cost beside its elapsed time, one entry per run.
struct Costs {
    std::vector<double> cpuMs;
    std::vector<double> pageFaults;
};

// Runs one request; its time in ms, or -1 when it did not end with a page of `expected` items.
// costs, when given, receives the processor time and the page faults the request took.
double Timed(I2::IdxCTreeApp& app, CKeskNetworkServer& server, CKeskNetwork* connection,
             const databrowse::BrowseRequest& request, size_t expected, Costs* costs = nullptr) {
    Bench::AnswerCount answers;
    answers.Attach(connection);
    const double faultsStart = ProcessPageFaults();
    const double cpuStart = ProcessCpuMs();
    const Clock::time_point start = Clock::now();
    auto* param = new I2::MsgHandlerParam(new databrowse::BrowseRequest(request), kHandle, &server);
    const bool handed = app.HandleBrowseReqMsg(param).IsSuccess();
    if (handed) WaitForIdle();
    const double ms = Seconds(start) * 1000;
    connection->SetReceiver(nullptr);
    if (!handed) return -1;
    if (costs != nullptr) {
        costs->cpuMs.push_back(ProcessCpuMs() - cpuStart);
        costs->pageFaults.push_back(ProcessPageFaults() - faultsStart);
    }
    return answers.EndedWith(expected) ? ms : -1;
}

// goal < 0: none is set. costs, when given: the processor times and page faults of the same runs.
void Print(const char* what, std::vector<double> ms, double goal, Costs costs = {}) {
    std::sort(ms.begin(), ms.end());
    std::printf("  %-44s fastest %8.2f ms, median %8.2f ms", what, ms.front(), ms[ms.size() / 2]);
    if (goal >= 0) std::printf(" (goal %.0f ms in process)", goal);
    if (!costs.cpuMs.empty()) {
        std::sort(costs.cpuMs.begin(), costs.cpuMs.end());
        std::sort(costs.pageFaults.begin(), costs.pageFaults.end());
        std::printf("; processor time least %.2f ms, median %.2f ms; page faults least %.0f, median %.0f",
                    costs.cpuMs.front(), costs.cpuMs[costs.cpuMs.size() / 2], costs.pageFaults.front(),
                    costs.pageFaults[costs.pageFaults.size() / 2]);
    }
    std::printf("\n");
}

// Writes the job of the benchmark's index and plays it into a new database; false on a failure.
bool Build(I2::IdxCTreeApp& app, const std::string& dir, const std::vector<Item>& items, uint64_t bigFiles,
           uint64_t folders) {
    Job job;
    job.jobId = 1;
    if (!WriteJob(dir + "/logs", items, 5000, job)) {
        std::fprintf(stderr, "cannot write the action logs under %s\n", dir.c_str());
        return false;
    }
    if (app.CreateDb("bench", "db").IsError() || app.CloseDb().IsError()) return false;
    const Clock::time_point playStart = Clock::now();
    for (const std::string& log : job.logs) {
        if (!Queue(app, 0, log, job.stream)) return false;
    }
    WaitForIdle();
    if (!Queue(app, 1, job.commitFile, job.stream)) return false;
    WaitForIdle();
    std::printf("index of %zu items (a folder of %llu files, %llu folders of %u) played and committed in %.1f s\n",
                items.size(), static_cast<unsigned long long>(bigFiles), static_cast<unsigned long long>(folders),
                kFilesPerFolder, Seconds(playStart));
    // The same folder split over the two components of a database of its own.
    if (app.CreateDb("bench", kSplitDb).IsError() || app.CloseDb().IsError()) return false;
    for (int part = 0; part < 2; ++part) {
        Job half;
        half.jobId = 2 + static_cast<uint64_t>(part);
        half.dbName = kSplitDb;
        half.component = std::to_string(part + 1);
        if (!WriteJob(dir + "/logs/split" + std::to_string(part), MakeSplitItems(bigFiles, part), 5000, half)) {
            return false;
        }
        for (const std::string& log : half.logs) {
            if (!Queue(app, 0, log, half.stream)) return false;
        }
        WaitForIdle();
        if (!Queue(app, 1, half.commitFile, half.stream)) return false;
        WaitForIdle();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir + "/logs", ec);  // played: only the index is kept
    // Marks the index whole, for a run that keeps it (see main).
    std::FILE* mark = std::fopen((dir + "/built").c_str(), "w");
    if (mark != nullptr) std::fclose(mark);
    return true;
}

// reuse: the index home already holds the index of this size.
// only: "page" or "find" runs that kind of request alone; empty runs them all.
int Run(const std::string& dir, uint64_t bigFiles, uint64_t folders, int runs, bool withFiltered, bool reuse,
        const std::string& only) {
    std::unique_ptr<I2::IdxCTreeApp> app(I2::CreateIdxCTreeApp(kAppType));
    if (!app) return 1;
    uint64_t needles = 0;
    if (reuse) {
        // Every kNeedleEvery-th file of the folders of 100, from the first.
        needles = (folders * kFilesPerFolder + kNeedleEvery - 1) / kNeedleEvery;
        std::printf("index of a folder of %llu files and %llu folders of %u reused from %s\n",
                    static_cast<unsigned long long>(bigFiles), static_cast<unsigned long long>(folders),
                    kFilesPerFolder, dir.c_str());
    } else if (!Build(*app, dir, MakeItems(bigFiles, folders, needles), bigFiles, folders)) {
        return 1;
    }

    CKeskNetworkServer server;
    CKeskNetwork* connection = server.OpenSession(kHandle);
    const size_t findPage = std::min<uint64_t>(needles, 100);
    std::vector<double> first, second, find, split;
    Costs costs[4];
    // The first page of the large folder in a filtered browse, plain and with folder sizes: as the
    // first request of a session (which builds the session's structure) and as a later one (the
    // structure built by a browse of the level above).
    std::vector<double> filtered[2][2];
    Costs filteredCosts[2][2];
    for (int run = 0; withFiltered && run < runs; ++run) {
        for (const bool sizes : {false, true}) {
            const std::string session = std::string(sizes ? "sizes" : "plain") + std::to_string(run);
            const double built = Timed(*app, server, connection, FilteredRequest("/bench/big", session, sizes), 100,
                                       &filteredCosts[sizes][0]);
            const double above = Timed(*app, server, connection, FilteredRequest("/bench", session + "b", sizes), 1);
            const double later = Timed(*app, server, connection, FilteredRequest("/bench/big", session + "b", sizes),
                                       100, &filteredCosts[sizes][1]);
            if (built < 0 || above < 0 || later < 0) {
                std::fprintf(stderr, "a filtered browse did not answer its page (run %d: %.2f %.2f %.2f)\n", run,
                             built, above, later);
                return 1;
            }
            filtered[sizes][0].push_back(built);
            filtered[sizes][1].push_back(later);
        }
    }
    for (int run = 0; run < runs; ++run) {
        const std::string session = "bench" + std::to_string(run);
        const bool pages = only.empty() || only == "page";
        const bool finds = only.empty() || only == "find";
        // A request left out counts as taking no time.
        const double page1 =
            pages ? Timed(*app, server, connection, Request(false, "/bench/big", session, 0, ""), 100, &costs[0]) : 0;
        const double page2 =
            pages ? Timed(*app, server, connection, Request(false, "/bench/big", session, 100, ""), 100, &costs[1]) : 0;
        const double found =
            finds ? Timed(*app, server, connection, Request(true, "/**/*", session + "find", 0, "needle*"), findPage,
                          &costs[2])
                  : 0;
        const double splitPage =
            pages ? Timed(*app, server, connection, Request(false, "/bench/big", session + "split", 0, "", kSplitDb, ""),
                          100, &costs[3])
                  : 0;
        if (page1 < 0 || page2 < 0 || found < 0 || splitPage < 0) {
            std::fprintf(stderr, "a request did not answer its page (run %d: %.2f %.2f %.2f %.2f)\n", run, page1, page2,
                         found, splitPage);
            return 1;
        }
        split.push_back(splitPage);
        first.push_back(page1);
        second.push_back(page2);
        find.push_back(found);
    }
    if (only != "find") {
        Print("first page of 100, large folder, by name", first, 10, costs[0]);
        Print("second page", second, 10, costs[1]);
        Print("first page, the folder split over two components", split, -1, costs[3]);
    }
    char what[64];
    std::snprintf(what, sizeof(what), "find needle* below the root (%llu hits)", static_cast<unsigned long long>(needles));
    if (only != "page") Print(what, find, 50, costs[2]);
    if (!withFiltered) return 0;
    // Beside the plain first page of the same folder, the floor of a filtered one: the filtered
    // page does that page's work over the folder's matches, and a session's first request also
    // searches the whole view once.
    const auto median = [](std::vector<double> ms) {
        std::sort(ms.begin(), ms.end());
        return ms[ms.size() / 2];
    };
    const char* names[2][2] = {{"filtered, plain, first request of a session", "filtered, plain, a later request"},
                               {"filtered, folder sizes, first request", "filtered, folder sizes, a later request"}};
    for (const bool sizes : {false, true}) {
        for (const int later : {0, 1}) {
            Print(names[sizes][later], filtered[sizes][later], later != 0 ? 20 : 100, filteredCosts[sizes][later]);
            if (only.empty()) {
                std::printf("    median %.1f times the plain first page's\n",
                            median(filtered[sizes][later]) / median(first));
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t bigFiles = 18000;
    uint64_t folders = 480;
    int runs = 7;
    bool withFiltered = true;
    std::string home;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--big") == 0) bigFiles = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--folders") == 0) folders = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--filtered") == 0) withFiltered = std::atoi(argv[i + 1]) != 0;
        if (std::strcmp(argv[i], "--home") == 0) home = argv[i + 1];
        if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    }
    if (bigFiles < 200 || folders < 2 || runs < 1 || (!only.empty() && only != "page" && only != "find")) {
        std::fprintf(stderr, "usage: BrowseBench [--big N (200 or more)] [--folders N (2 or more)] [--runs N] [--filtered 0] [--home DIR] [--only page|find]\n");
        return 2;
    }
    // The index home: kept under --home, one per size, or a temporary one removed after the run.
    std::string dir;
    if (!home.empty()) {
        dir = (std::filesystem::absolute(home) /
               ("big" + std::to_string(bigFiles) + "-folders" + std::to_string(folders)))
                  .string();
        std::filesystem::create_directories(dir);
    } else {
        std::string pattern = (std::filesystem::temp_directory_path() / "idxbrowsebench-XXXXXX").string();
        dir = mkdtemp(pattern.data());
    }
    const bool reuse = !home.empty() && std::filesystem::exists(dir + "/built");
    if (!home.empty() && !reuse) {
        // A run stopped while building leaves a half-built index: start it afresh.
        std::error_code ec;
        std::filesystem::remove_all(dir + "/home", ec);
    }
    I2::IndexDirManager::Instance()->SetIndexHome(dir + "/home");
    // The second page is read from the first page's result set: with no idle time set, the
    // clean-up pass drops a released set once a whole second has passed, and a run that crossed
    // one would evaluate the folder again and time that instead.
    I2::Utils::ConfigLoader::SetOverride(CONFIGID_RESULT_CACHE_IDLE_TIME, 3600);
    const int result = Run(dir, bigFiles, folders, runs, withFiltered, reuse, only);
    I2::IdxCTreeDbManager::Instance()->StopPools();
    if (result == 0 && home.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return result;
}
