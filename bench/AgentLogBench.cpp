// The agent's part of a backup alone: scans a tree, then writes the full job of it as action logs
// into a folder, as the host's agent writes them but with no index playing them, each a few times.
// Prints the items, the logs and their bytes, the median time of a scan, and that of a job's writing
// in all and per item. The logs of the last run stay in the folder: the same tree gives the same
// bytes, so two builds' logs can be compared file by file.
//
//   AgentLogBench [--tree DIR] [--out DIR] [--runs N]
//
// The tree defaults to /usr/share, the folder to "agent-logs" beside the benchmark in the build tree.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BackupAgent.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
    std::string tree = "/usr/share";
    std::string out = (fs::path(argv[0]).parent_path() / "agent-logs").lexically_normal().string();
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--tree")) tree = argv[i + 1];
        else if (!std::strcmp(argv[i], "--out")) out = argv[i + 1];
        else if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
    }
    tree = fs::canonical(tree).string();

    // The walk alone, as often, the last scan kept for the writing.
    IdxHost::TreeScan scan;
    std::vector<double> scanSeconds;
    KeskError err;
    for (int run = 0; run < runs; ++run) {
        const Clock::time_point start = Clock::now();
        err = IdxHost::ScanTree(tree, scan);
        scanSeconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (err.IsError()) {
            std::fprintf(stderr, "scan failed: %s\n", err.GetText().c_str());
            return 1;
        }
    }

    // Fixed, so that the same tree gives the same bytes.
    IdxHost::BackupJobSpec spec;
    spec.logDirectory = out;
    spec.stream.jobId = 1;
    spec.stream.subclient = tree;
    spec.stream.dbName = "bench";
    spec.stream.clientName = "bench";
    spec.backupTime = 1700000000;

    std::vector<double> seconds;
    IdxHost::WrittenJob job;
    for (int run = 0; run < runs; ++run) {
        std::error_code ec;
        fs::remove_all(out, ec);
        const Clock::time_point start = Clock::now();
        err = IdxHost::WriteJob(spec, IdxHost::ItemMap(), scan.items, job);
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (err.IsError()) {
            std::fprintf(stderr, "writing failed: %s\n", err.GetText().c_str());
            return 1;
        }
    }
    uint64_t bytes = 0;
    for (const std::string& path : job.logPaths) {
        std::error_code ec;
        bytes += fs::file_size(path, ec);
    }
    std::sort(scanSeconds.begin(), scanSeconds.end());
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds[seconds.size() / 2];
    std::printf("%zu items, %zu logs of %llu bytes in %s\n", scan.items.size(), job.logPaths.size(),
                static_cast<unsigned long long>(bytes), out.c_str());
    std::printf("scanning the tree: median %.3f s\n", scanSeconds[scanSeconds.size() / 2]);
    std::printf("writing the job: median %.3f s of %d runs, %.2f us per item\n", median, runs,
                1e6 * median / static_cast<double>(std::max<size_t>(1, scan.items.size())));
    return 0;
}
