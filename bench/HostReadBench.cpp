// What a person waits for when reading back an index the host built: browse of the index's largest
// folder (first and second page), find '*.html', all versions of one file and a restore of one
// folder, each timed in process (the library loaded as the host loads it, each request through
// the browse handler on a new session) and as a whole process (idxhost run from the shell). Prints
// the counts the figures depend on, the medians and the goals beside them.
//
// Then the first page of the largest folder as a whole process beside restic's listing of the same
// folder in the same run, in interleaved pairs (restic's repository of the tree is made once beside
// the benchmark; without restic installed that comparison is skipped and said so).
//
//   HostReadBench [--tree DIR] [--home DIR] [--runs N] [--idxhost PATH] [--million 0|1]
//
// The index of DIR (default /usr/share) is made by a full backup when the home holds none yet. The
// home is by default "bench-idxhome" beside the benchmark in the build tree, so that later runs
// reuse the index and nothing is written where the benchmark is started from.
//
// Then the first page of the largest folder twice over, in process: its order by name made without
// and with the sort cache (interleaved pairs), and the same first page of a 1,000-child folder of a
// 1,000,000-item index against it. That index is of a tree of 1,000 folders of 1,000 empty files,
// made once beside the benchmark ("bench-tree-1m") and backed up into the same home; --million 0
// leaves it out.
//
// With that index, what a restore of one file, of a 16-item folder, and the media of one file cost on
// it beside the same on the tree's index, whole idxhost runs taken in turn: the goal is a cost of the
// answer, not of the index (within 2 times, and within 40 ms). The 1,000,000-item tree holds one
// 16-item folder for it ("small", 15 files), added by an incremental backup where an older tree
// lacks it.
//
// Last, the maintenance of the tree's index as whole idxhost runs: a forced compaction beside a bare
// SQLite "VACUUM INTO" of the index file (goal: within 3 times), and a validation beside SQLite's
// "PRAGMA integrity_check" plus one scan of every table of the file (goal: within 2 times). The
// index has no aged archive file, so the compaction rewrites it whole and leaves it as it was.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "BackupCommand.h"
#include "BenchProcess.h"
#include "GeneratedTree.h"
#include "PeerRepos.h"
#include "BackupState.h"
#include "ReadCommand.h"
#include "base/KeskDirectory.h"
#include "browse/NameOrder.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct TreeFacts {
    size_t items = 0;
    std::string largestFolder;
    size_t largestChildren = 0;
    size_t htmlFiles = 0;
    std::string someFile;  // a regular file of the largest folder
};

TreeFacts Survey(const std::string& root) {
    TreeFacts facts;
    std::error_code ec;
    auto count = [&](const fs::path& folder) {
        size_t children = 0;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            (void)entry;
            ++children;
        }
        if (children > facts.largestChildren) {
            facts.largestChildren = children;
            facts.largestFolder = folder.string();
        }
    };
    count(root);
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        ++facts.items;
        if (it->is_symlink(ec)) continue;
        if (it->is_directory(ec)) count(it->path());
        else if (it->path().extension() == ".html") ++facts.htmlFiles;
    }
    for (const auto& entry : fs::directory_iterator(facts.largestFolder, ec)) {
        if (!entry.is_symlink(ec) && entry.is_regular_file(ec)) {
            facts.someFile = entry.path().string();
            break;
        }
    }
    return facts;
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Measure {
    const char* name;
    IdxHost::ReadOptions options;
    std::vector<std::string> args;  // idxhost's, after --home
    double goalInProcess;           // ms; 0 none
    double goalProcess;             // ms; 0 none
};

// Backs tree up into home unless home holds its index already; false (printed) when it failed.
bool EnsureBackedUp(const std::string& home, const std::string& tree) {
    IdxHost::BackupState state;
    if (state.Load(IdxHost::BackupState::PathFor(home, tree)).IsSuccess() && state.lastJobId != 0) return true;
    std::printf("backing up %s into %s ...\n", tree.c_str(), home.c_str());
    IdxHost::BackupOptions backup;
    backup.home = home;
    backup.directory = tree;
    IdxHost::BackupResult result;
    const KeskError err = IdxHost::RunBackup(backup, result);
    if (err.IsError()) {
        std::fprintf(stderr, "backup failed: %s\n", err.GetText().c_str());
        return false;
    }
    std::printf("%s\n", IdxHost::SummaryLine(result).c_str());
    return true;
}

// The first page of folder, in process, on a new session each time: the median of runs.
double FirstPageMs(const std::string& home, const std::string& folder, int runs, size_t& answered) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        IdxHost::ReadOptions options;
        options.home = home;
        options.kind = IdxHost::ReadKind::kBrowse;
        options.path = folder;
        IdxHost::ReadAnswer answer;
        const Clock::time_point start = Clock::now();
        const KeskError err = IdxHost::RunRead(options, answer);
        times.push_back(Millis(Clock::now() - start));
        answered = answer.items.size();
        if (err.IsError()) std::printf("browse of %s failed: %s\n", folder.c_str(), err.GetText().c_str());
    }
    return Bench::Median(times);
}

// The first page of folder with its name order made without the sort cache (A) and through it (B),
// in turn, in process: medians and the median ratio of the pairs.
void NameOrderPairs(const std::string& home, const std::string& folder, int runs) {
    std::vector<double> byNameOrder, bySortCache, ratios;
    size_t answered = 0;
    const auto firstPage = [&](bool byNameOrder) {
        I2::UseNameOrderForNamePages(byNameOrder);
        return FirstPageMs(home, folder, 1, answered);
    };
    for (int run = 0; run < runs; ++run) {
        // Each goes first in every other pair, so that neither pays alone for what a request leaves.
        double a = 0;
        double b = 0;
        if (run % 2 == 0) {
            a = firstPage(true);
            b = firstPage(false);
        } else {
            b = firstPage(false);
            a = firstPage(true);
        }
        byNameOrder.push_back(a);
        bySortCache.push_back(b);
        ratios.push_back(a / b);
    }
    I2::UseNameOrderForNamePages(true);
    std::printf("\nfirst page of %s in process, %zu answers, medians of %d pairs:\n", folder.c_str(), answered, runs);
    std::printf("  name order without the sort cache %9.1f ms (goal <= 10 ms)\n", Bench::Median(byNameOrder));
    std::printf("  name order through the sort cache %9.1f ms\n", Bench::Median(bySortCache));
    std::printf("  ratio                             %9.2f\n", Bench::Median(ratios));
}

// The first page of a 1,000-child folder of a 1,000,000-item index against the first page of the
// largest folder of the main tree (largestMs), in process.
void MillionItemFolder(const std::string& benchDir, const std::string& home, double largestMs, int runs) {
    const std::string root = fs::absolute(fs::path(benchDir) / "bench-tree-1m").lexically_normal().string();
    if (!Bench::EnsureEmptyFilesTree(root, 1000, 1000) || !EnsureBackedUp(home, root)) return;
    size_t answered = 0;
    const double ms = FirstPageMs(home, root + "/" + Bench::TreeEntryName('d', 500), runs, answered);
    std::printf("\nfirst page of a 1,000-child folder of a 1,000,000-item index, in process: %.1f ms, %zu answers\n",
                ms, answered);
    std::printf("  against the largest folder's %.1f ms: %.2f (goal <= 1.5)\n", largestMs, ms / largestMs);
}

// The 1,000,000-item tree's 16-item folder; its files are made, and the tree backed up again, when
// an older tree lacks it. Its path, empty when it could not be made (said why).
std::string EnsureSmallFolder(const std::string& home, const std::string& root) {
    const fs::path folder = fs::path(root) / "small";
    std::error_code ec;
    if (fs::exists(folder / Bench::TreeEntryName('f', 14), ec)) return folder.string();
    fs::create_directories(folder, ec);
    for (int file = 0; file < 15 && !ec; ++file) std::ofstream(folder / Bench::TreeEntryName('f', file)) << 'x';
    IdxHost::BackupOptions backup;
    backup.home = home;
    backup.directory = root;
    IdxHost::BackupResult result;
    const KeskError err = ec ? KeskError() : IdxHost::RunBackup(backup, result);
    if (ec || err.IsError()) {
        std::printf("cannot add %s: %s\n", folder.c_str(), ec ? ec.message().c_str() : err.GetText().c_str());
        return std::string();
    }
    std::printf("%s\n", IdxHost::SummaryLine(result).c_str());
    return folder.string();
}

// Restores and media on the 1,000,000-item index (A) beside the same on the tree's (B), whole
// process, in turn: medians, the median of the pairs' ratios and the goals.
void RestoreBesideTree(const std::string& idxhost, const std::string& home, const std::string& benchDir,
                       const std::string& treeFile, const std::string& treeFolder, int runs) {
    const std::string root = fs::absolute(fs::path(benchDir) / "bench-tree-1m").lexically_normal().string();
    if (!fs::exists(root)) return;  // MillionItemFolder said why
    const std::string smallFolder = EnsureSmallFolder(home, root);
    if (smallFolder.empty()) return;
    const std::string millionFile = root + "/" + Bench::TreeEntryName('d', 500) + "/" + Bench::TreeEntryName('f', 1);
    const struct {
        const char* name;
        std::vector<std::string> million;
        std::vector<std::string> tree;
    } rows[] = {
        {"restore of one file", {"restore", millionFile}, {"restore", treeFile}},
        {"restore of a 16-item folder", {"restore", smallFolder}, {"restore", treeFolder}},
        {"media of one file", {"restore", millionFile, "--media"}, {"restore", treeFile, "--media"}},
    };
    std::printf("\non the 1,000,000-item index beside the tree's (%s, %s), whole process, %d pairs in turn:\n",
                treeFile.c_str(), treeFolder.c_str(), runs);
    std::printf("  %-28s %10s %10s %10s %8s\n", "request", "1,000,000", "tree", "peak MiB", "ratio");
    for (const auto& row : rows) {
        Bench::Command million{{idxhost, "--home", home}, {}};
        million.argv.insert(million.argv.end(), row.million.begin(), row.million.end());
        Bench::Command tree{{idxhost, "--home", home}, {}};
        tree.argv.insert(tree.argv.end(), row.tree.begin(), row.tree.end());
        const Bench::PairFigures pairs = Bench::RunPairs(million, tree, runs);
        std::printf("  %-28s %7.1f ms %7.1f ms %10.1f %8.2f   goal <= 2 and <= 40 ms%s\n", row.name, pairs.a.wallMs,
                    pairs.b.wallMs, pairs.a.peakMiB, pairs.ratio, pairs.a.ok && pairs.b.ok ? "" : "  (exited non-zero)");
    }
}

// The first page of folder, idxhost's whole process against restic's listing of the folder, A and B
// in turn: the medians, the median of the pairs' ratios and the goals beside them.
void PrintFirstPageBesideRestic(const std::string& tree, const std::string& folder, const std::string& idxhost,
                                const std::string& home, const std::string& peersDir, int runs) {
    const std::optional<Bench::Peer> restic = Bench::Peer::Restic(tree, peersDir);
    if (!restic) return;  // said why
    const Bench::Command page{{idxhost, "--home", home, "browse", folder}, {}};
    const Bench::PairFigures pairs = Bench::RunPairs(page, restic->List(folder, false, false), runs);
    std::printf("\nfirst page of %s, whole process, %d pairs taken in turn:\n", folder.c_str(), runs);
    std::printf("  idxhost browse   %8.1f ms %7.1f MiB   goal <= 40 ms%s\n", pairs.a.wallMs, pairs.a.peakMiB,
                pairs.a.ok ? "" : "  (exited non-zero)");
    std::printf("  restic ls        %8.1f ms %7.1f MiB%s\n", pairs.b.wallMs, pairs.b.peakMiB,
                pairs.b.ok ? "" : "  (exited non-zero)");
    std::printf("  ratio            %8.3f              goal <= 0.05\n", pairs.ratio);
}

// Milliseconds SQLite takes to run each statement of sqls on the file, read-only, one connection;
// -1 when one fails. A statement's rows are stepped through and dropped.
double SqlMs(const std::string& file, const std::vector<std::string>& sqls) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    bool done = true;
    const Clock::time_point start = Clock::now();
    for (const std::string& sql : sqls) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) done = false;
        int step = SQLITE_DONE;
        while (done && (step = sqlite3_step(statement)) == SQLITE_ROW) {
        }
        if (step != SQLITE_DONE) done = false;
        sqlite3_finalize(statement);
    }
    const double ms = Millis(Clock::now() - start);
    sqlite3_close(db);
    return done ? ms : -1;
}

// "SELECT * FROM t" for every table of the file: one scan of each.
std::vector<std::string> ScanEveryTable(const std::string& file) {
    std::vector<std::string> scans;
    sqlite3* db = nullptr;
    sqlite3_stmt* tables = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table'", -1, &tables, nullptr) == SQLITE_OK) {
        while (sqlite3_step(tables) == SQLITE_ROW) {
            scans.push_back("SELECT * FROM \"" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(tables, 0))) + "\"");
        }
    }
    sqlite3_finalize(tables);
    sqlite3_close(db);
    return scans;
}

// A forced compaction and a validation of the tree's index, whole idxhost runs (medians of runs),
// each beside its SQLite reference (median of as many runs) and the goal of their ratio.
void MaintenanceBesideSqlite(const std::string& idxhost, const std::string& home, const std::string& tree, int runs) {
    std::string dbGroup, dbName;
    IdxHost::DatabaseOf(tree, dbGroup, dbName);
    const std::string file = home + "/" + dbGroup + "/" + dbName + "/index.db";
    const std::string copy = home + "/vacuum-into.db";
    std::vector<double> vacuums, checks;
    const std::vector<std::string> scans = ScanEveryTable(file);
    std::vector<std::string> checkAndScan{"PRAGMA integrity_check"};
    checkAndScan.insert(checkAndScan.end(), scans.begin(), scans.end());
    for (int run = 0; run < runs; ++run) {
        fs::remove(copy);
        vacuums.push_back(SqlMs(file, {"VACUUM INTO '" + copy + "'"}));
        checks.push_back(SqlMs(file, checkAndScan));
    }
    fs::remove(copy);
    const Bench::Figures compaction = Bench::RunTimes({{idxhost, "--home", home, "compact", tree, "--force"}, {}}, runs);
    const Bench::Figures validation = Bench::RunTimes({{idxhost, "--home", home, "validate", tree}, {}}, runs);
    const double vacuum = Bench::Median(vacuums);
    const double check = Bench::Median(checks);
    std::printf("\nmaintenance of the index of %s (%.1f MiB), whole process, medians of %d runs:\n", tree.c_str(),
                static_cast<double>(fs::file_size(file)) / 1048576.0, runs);
    std::printf("  idxhost compact --force %9.1f ms   bare VACUUM INTO %9.1f ms   ratio %6.2f   goal <= 3%s\n",
                compaction.wallMs, vacuum, compaction.wallMs / vacuum, compaction.ok ? "" : "  (exited non-zero)");
    std::printf("  idxhost validate        %9.1f ms   integrity_check and a scan of %zu tables %9.1f ms   ratio %6.2f   "
                "goal <= 2%s\n",
                validation.wallMs, scans.size(), check, validation.wallMs / check, validation.ok ? "" : "  (exited non-zero)");
}

}  // namespace

int main(int argc, char** argv) {
    std::string tree = "/usr/share";
    std::string home = (fs::path(argv[0]).parent_path() / "bench-idxhome").lexically_normal().string();
    std::string idxhost = (fs::path(argv[0]).parent_path() / "../host/idxhost").lexically_normal().string();
    int runs = 10;
    bool million = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--tree")) tree = argv[i + 1];
        else if (!std::strcmp(argv[i], "--home")) home = argv[i + 1];
        else if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--idxhost")) idxhost = argv[i + 1];
        else if (!std::strcmp(argv[i], "--million")) million = std::atoi(argv[i + 1]) != 0;
    }
    tree = fs::canonical(tree).string();
    home = fs::absolute(home).string();
    KeskDirectory::Create(home, true);
    I2::IndexDirManager::Instance()->SetIndexHome(home);

    if (!EnsureBackedUp(home, tree)) return 1;
    const TreeFacts facts = Survey(tree);
    std::printf("tree %s: %zu items; largest folder %s with %zu children; %zu '*.html' files\n", tree.c_str(),
                facts.items, facts.largestFolder.c_str(), facts.largestChildren, facts.htmlFiles);

    auto options = [&](IdxHost::ReadKind kind, const std::string& path) {
        IdxHost::ReadOptions o;
        o.home = home;
        o.kind = kind;
        o.path = path;
        return o;
    };
    const std::string restoreFolder = fs::exists(tree + "/doc/bash") ? tree + "/doc/bash" : facts.largestFolder;
    std::vector<Measure> measures;
    measures.push_back({"browse, page 1", options(IdxHost::ReadKind::kBrowse, facts.largestFolder),
                        {"browse", facts.largestFolder}, 10, 40});
    IdxHost::ReadOptions second = options(IdxHost::ReadKind::kBrowse, facts.largestFolder);
    second.page = 2;
    measures.push_back({"browse, page 2", second, {"browse", facts.largestFolder, "--page", "2"}, 10, 40});
    IdxHost::ReadOptions find = options(IdxHost::ReadKind::kFind, tree);
    find.pattern = "*.html";
    measures.push_back({"find '*.html'", find, {"find", "*.html", "--under", tree}, 0, 50});
    measures.push_back({"versions of one file", options(IdxHost::ReadKind::kVersions, facts.someFile),
                        {"versions", facts.someFile}, 0, 20});
    measures.push_back({"restore of one folder", options(IdxHost::ReadKind::kRestore, restoreFolder),
                        {"restore", restoreFolder}, 0, 0});

    std::printf("\n%-24s %8s %12s %10s %14s %10s\n", "request", "answers", "in process", "goal", "whole process",
                "goal");
    for (Measure& m : measures) {
        std::vector<double> inProcess;
        size_t answered = 0;
        std::string failure;
        for (int run = 0; run < runs; ++run) {
            IdxHost::ReadAnswer answer;
            const Clock::time_point start = Clock::now();
            const KeskError err = IdxHost::RunRead(m.options, answer);
            inProcess.push_back(Millis(Clock::now() - start));
            answered = answer.items.size();
            if (err.IsError()) failure = err.GetText();
        }
        Bench::Command command{{idxhost, "--home", home}, {}};
        command.argv.insert(command.argv.end(), m.args.begin(), m.args.end());
        const Bench::Figures whole = Bench::RunTimes(command, runs);
        const bool processOk = whole.ok;
        auto goal = [](double ms) { return ms > 0 ? "<= " + std::to_string(static_cast<int>(ms)) + " ms" : std::string("-"); };
        std::printf("%-24s %8zu %9.1f ms %10s %11.1f ms %10s%s%s\n", m.name, answered, Bench::Median(inProcess),
                    goal(m.goalInProcess).c_str(), whole.wallMs, goal(m.goalProcess).c_str(),
                    failure.empty() ? "" : "  FAILED: ", failure.c_str());
        if (!processOk && failure.empty()) std::printf("%24s idxhost exited non-zero\n", "");
    }
    NameOrderPairs(home, facts.largestFolder, runs);
    if (million) {
        size_t answered = 0;
        const double largestMs = FirstPageMs(home, facts.largestFolder, runs, answered);
        MillionItemFolder(fs::path(argv[0]).parent_path().string(), home, largestMs, runs);
        const std::string treeFile = fs::exists(restoreFolder + "/RBASH") ? restoreFolder + "/RBASH" : facts.someFile;
        RestoreBesideTree(idxhost, home, fs::path(argv[0]).parent_path().string(), treeFile, restoreFolder, runs);
    }
    const std::string peersDir =
        (fs::path(argv[0]).parent_path() / "bench-peers" / "restic").lexically_normal().string();
    PrintFirstPageBesideRestic(tree, facts.largestFolder, idxhost, home, peersDir, runs);
    MaintenanceBesideSqlite(idxhost, home, tree, std::min(runs, 5));
    I2::IdxCTreeDbManager::Instance()->StopPools();
    return 0;
}
