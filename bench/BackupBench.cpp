// A backup of a large tree as a person runs it: idxhost backing up a tree, by default a generated
// one of 1,000 folders of 1,000 empty files, as a whole process, a full job into a new index and then
// an incremental job that changes one file in every folder of the tree, a few times each. Prints the
// items of the tree (counted as the backup counts them: the tree's folder and everything below it,
// links not followed), the medians of each job's wall time and peak memory (the child's largest
// resident set) beside the goal of 200 MB, and the bytes per item of the agent's state on disk
// beside the goal of 30.
//
//   BackupBench [--tree DIR] [--runs N] [--idxhost PATH]
//
// The default tree is made once, beside the benchmark in the build tree ("million-tree", about a
// minute), and kept for later runs; each run's index home is made afresh beside it. A tree given
// with --tree is changed the same way (a byte appended to one file of each folder): give it one
// that may be. Never run in CI.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "BenchProcess.h"
#include "GeneratedTree.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 1000;
constexpr double kGoalMiB = 200;
constexpr double kGoalStateBytesPerItem = 30;

struct TreeCount {
    uint64_t items = 1;  // the tree's own folder
    std::vector<fs::path> changedFiles;  // one regular file of each folder that has one
};

// Counts the items below root and picks, in each folder, the regular file whose name comes first.
TreeCount CountTree(const std::string& root) {
    TreeCount count;
    std::error_code ec;
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        const fs::path folder = pending.back();
        pending.pop_back();
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder, fs::directory_options::skip_permission_denied, ec)) {
            ++count.items;
            if (entry.is_symlink(ec)) continue;
            if (entry.is_directory(ec)) pending.push_back(entry.path());
            else if (entry.is_regular_file(ec)) files.push_back(entry.path());
        }
        if (!files.empty()) count.changedFiles.push_back(*std::min_element(files.begin(), files.end()));
    }
    return count;
}

// A byte more each time, so that every incremental finds the files changed.
void ChangeFiles(const std::vector<fs::path>& files) {
    for (const fs::path& file : files) std::ofstream(file, std::ios::app) << 'x';
}

// The bytes of the agent's state files in home (one per backed-up tree).
uintmax_t StateBytes(const std::string& home) {
    uintmax_t bytes = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home + "/agent", ec)) {
        if (entry.path().extension() == ".state") bytes += entry.file_size(ec);
    }
    return bytes;
}

void Print(const char* what, const std::vector<Bench::ProcessRun>& runs) {
    std::vector<double> wall;
    std::vector<double> peak;
    bool ok = true;
    for (const Bench::ProcessRun& run : runs) {
        wall.push_back(run.wallMs / 1000.0);
        peak.push_back(run.peakMiB);
        ok = ok && run.ok;
    }
    const double peakMedian = Bench::Median(peak);
    std::printf("%-34s %8.2f s  peak %7.1f MiB (goal <= %.0f MB: %s; largest %.1f)%s\n", what,
                Bench::Median(wall), peakMedian, kGoalMiB,
                peakMedian * 1.048576 <= kGoalMiB ? "met" : "NOT met", *std::max_element(peak.begin(), peak.end()),
                ok ? "" : "  (a run failed)");
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path here = fs::path(argv[0]).parent_path();
    const std::string generated = (here / "million-tree").lexically_normal().string();
    std::string tree = generated;
    std::string idxhost = (here / "../host/idxhost").lexically_normal().string();
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--tree")) tree = argv[i + 1];
        else if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--idxhost")) idxhost = argv[i + 1];
    }
    if (tree == generated && !Bench::EnsureEmptyFilesTree(tree, kFolders, kFilesPerFolder)) {
        std::fprintf(stderr, "cannot make the tree %s\n", tree.c_str());
        return 1;
    }
    std::error_code canonicalError;
    const fs::path canonical = fs::canonical(tree, canonicalError);
    if (canonicalError) {
        std::fprintf(stderr, "no tree at %s\n", tree.c_str());
        return 1;
    }
    tree = canonical.string();
    const TreeCount count = CountTree(tree);
    const uint64_t items = count.items;
    const std::string home = (here / "backup-bench-home").lexically_normal().string();

    std::vector<Bench::ProcessRun> full;
    std::vector<Bench::ProcessRun> incremental;
    std::vector<double> stateBytesPerItem;
    for (int run = 0; run < runs; ++run) {
        std::error_code ec;
        fs::remove_all(home, ec);
        full.push_back(Bench::RunProcess({{idxhost, "--home", home, "backup", tree}, {}}));
        stateBytesPerItem.push_back(static_cast<double>(StateBytes(home)) / static_cast<double>(items));
        ChangeFiles(count.changedFiles);
        incremental.push_back(Bench::RunProcess({{idxhost, "--home", home, "backup", tree}, {}}));
    }
    std::printf("backup of %s: %llu items, %d runs\n", tree.c_str(), static_cast<unsigned long long>(items), runs);
    Print("full job", full);
    const std::string changed = "incremental job (" + std::to_string(count.changedFiles.size()) + " changed)";
    Print(changed.c_str(), incremental);
    const double perItem = Bench::Median(stateBytesPerItem);
    std::printf("%-34s %8.1f bytes per item (goal <= %.0f: %s)\n", "agent state on disk", perItem,
                kGoalStateBytesPerItem, perItem <= kGoalStateBytesPerItem ? "met" : "NOT met");
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
