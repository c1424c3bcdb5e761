// The host's long answers against restic's listings of the same tree, whole process against whole
// process: the whole listing of a large folder (idxhost browse FOLDER --page-size 100000, against
// restic's ls of the folder) and the restore listing of a folder (idxhost restore FOLDER, against
// restic's ls --long --recursive of it). Runs are taken in pairs, ours then restic's, pinned as the
// caller pins the benchmark; prints the medians of wall time and of the child's peak memory, the
// median ratio of the pairs and the goals beside them. Without restic the peer's figures are
// skipped and said so.
//
//   HostListingBench [--tree DIR] [--list DIR] [--restore DIR] [--home DIR] [--peers DIR] [--runs N]
//                    [--idxhost PATH]
//
// The index of --tree (default /usr/share) is made by a full backup when the home holds none yet;
// the home ("bench-idxhome") and restic's repository ("bench-peers") lie beside the benchmark in the
// build tree and are reused by later runs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "BackupState.h"
#include "BenchProcess.h"
#include "PeerRepos.h"
#include "ReadCommand.h"
#include "base/KeskDirectory.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"

namespace {

namespace fs = std::filesystem;

constexpr double kRatioGoal = 0.5;
constexpr double kListingPeakGoalMiB = 60;

// The index of tree in home, made by a full backup (idxhost's own) when the home has none of it yet.
// The backup runs as a process of its own, so that the benchmark stays small while it takes the
// whole-process figures.
bool EnsureIndex(const std::string& idxhost, const std::string& home, const std::string& tree) {
    IdxHost::BackupState state;
    if (state.Load(IdxHost::BackupState::PathFor(home, tree)).IsSuccess() && state.lastJobId != 0) return true;
    std::printf("backing up %s into %s ...\n", tree.c_str(), home.c_str());
    if (!Bench::RunProcess({{idxhost, "--home", home, "backup", tree}, {}}).ok) {
        std::fprintf(stderr, "backup of %s failed\n", tree.c_str());
        return false;
    }
    return true;
}

// How many items our answer holds, read once in this process after every whole-process figure:
// the figures speak of that many.
size_t ItemsAnswered(const std::string& home, IdxHost::ReadKind kind, const std::string& folder) {
    IdxHost::ReadOptions options;
    options.home = home;
    options.kind = kind;
    options.path = folder;
    options.pageSize = 100000;
    IdxHost::ReadAnswer answer;
    const KeskError err = IdxHost::RunRead(options, answer);
    if (err.IsError()) std::printf("read of %s failed: %s\n", folder.c_str(), err.GetText().c_str());
    return answer.items.size();
}

struct Measure {
    const char* name;
    IdxHost::ReadKind kind;
    std::string folder;
    std::vector<std::string> args;  // idxhost's, after --home
    bool recursive;                  // the peer's listing: every item below the folder, in detail
    double peakGoalMiB;              // 0: none
};

std::string Goal(double ratio, double peakMiB) {
    std::string goal = "ratio <= " + std::to_string(ratio).substr(0, 3);
    if (peakMiB > 0) goal += ", ours <= " + std::to_string(static_cast<int>(peakMiB)) + " MiB";
    return goal;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path here = fs::path(argv[0]).parent_path();
    std::string tree = "/usr/share";
    std::string listFolder = "/usr/share/man/man1";
    std::string restoreFolder = "/usr/share/doc";
    std::string home = (here / "bench-idxhome").lexically_normal().string();
    std::string peers = (here / "bench-peers").lexically_normal().string();
    std::string idxhost = (here / "../host/idxhost").lexically_normal().string();
    int runs = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--tree")) tree = argv[i + 1];
        else if (!std::strcmp(argv[i], "--list")) listFolder = argv[i + 1];
        else if (!std::strcmp(argv[i], "--restore")) restoreFolder = argv[i + 1];
        else if (!std::strcmp(argv[i], "--home")) home = argv[i + 1];
        else if (!std::strcmp(argv[i], "--peers")) peers = argv[i + 1];
        else if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--idxhost")) idxhost = argv[i + 1];
    }
    tree = fs::canonical(tree).string();
    home = fs::absolute(home).string();
    KeskDirectory::Create(home, true);
    if (!EnsureIndex(idxhost, home, tree)) return 1;

    KeskDirectory::Create(peers, true);
    const std::optional<Bench::Peer> restic = Bench::Peer::Restic(tree, peers + "/restic");
    if (!restic) std::printf("restic not installed or its repository not made: peer figures skipped\n");

    const std::vector<Measure> measures = {
        {"whole listing", IdxHost::ReadKind::kBrowse, listFolder,
         {"browse", listFolder, "--page-size", "100000"}, false, kListingPeakGoalMiB},
        {"restore listing", IdxHost::ReadKind::kRestore, restoreFolder, {"restore", restoreFolder}, true, 0},
    };
    std::vector<Bench::PairFigures> figures;
    for (const Measure& m : measures) {
        Bench::Command ours{{idxhost, "--home", home}, {}};
        ours.argv.insert(ours.argv.end(), m.args.begin(), m.args.end());
        if (restic) {
            figures.push_back(Bench::RunPairs(ours, restic->List(m.folder, m.recursive, m.recursive), runs));
        } else {
            figures.push_back({Bench::RunTimes(ours, runs), {}, 0});
        }
    }

    I2::IndexDirManager::Instance()->SetIndexHome(home);
    std::printf("\n%-16s %-22s %7s %10s %9s %10s %9s %7s  %s\n", "answer", "folder", "items", "ours", "peak",
                "restic", "peak", "ratio", "goal");
    for (size_t i = 0; i < measures.size(); ++i) {
        const Measure& m = measures[i];
        const Bench::PairFigures& pair = figures[i];
        const size_t items = ItemsAnswered(home, m.kind, m.folder);
        const bool ok = pair.a.ok && (!restic || pair.b.ok);
        if (restic) {
            std::printf("%-16s %-22s %7zu %7.0f ms %5.1f MiB %7.0f ms %5.1f MiB %7.2f  %s%s\n", m.name,
                        m.folder.c_str(), items, pair.a.wallMs, pair.a.peakMiB, pair.b.wallMs, pair.b.peakMiB,
                        pair.ratio, Goal(kRatioGoal, m.peakGoalMiB).c_str(), ok ? "" : "  (a run exited non-zero)");
        } else {
            std::printf("%-16s %-22s %7zu %7.0f ms %5.1f MiB %10s %9s %7s  %s%s\n", m.name, m.folder.c_str(), items,
                        pair.a.wallMs, pair.a.peakMiB, "-", "-", "-", Goal(kRatioGoal, m.peakGoalMiB).c_str(),
                        ok ? "" : "  (idxhost exited non-zero)");
        }
    }
    I2::IdxCTreeDbManager::Instance()->StopPools();
    return 0;
}
