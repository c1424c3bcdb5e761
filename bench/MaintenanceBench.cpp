// Compaction of a 1,000,000-item index of which a third is pruned (the first of two full jobs,
// whose archive file is aged), beside a bare SQLite "VACUUM INTO" of the same file: the copy every
// compaction starts from. Prints both times and their ratio; the goal is a ratio within 3.
//
// Usage: MaintenanceBench [--items N] [--keep]
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchJobs.h"
#include "core/IdxAppFactory.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/IndexStore.h"

using namespace BenchJobs;

namespace {

constexpr uint32_t kFilesPerFolder = 1000;

// count files under root, kFilesPerFolder to a folder, with their folders.
std::vector<Item> TreeOf(const std::string& root, uint64_t count) {
    std::vector<Item> items;
    items.push_back({root, 0, true});
    for (uint64_t i = 0; i < count; ++i) {
        const std::string folder = root + "/d" + std::to_string(i / kFilesPerFolder);
        if (i % kFilesPerFolder == 0) items.push_back({folder, 0, true});
        items.push_back({folder + "/f" + std::to_string(i), 100, false});
    }
    return items;
}

bool PlayAndCommit(I2::IdxCTreeApp& app, const Job& job) {
    for (const std::string& log : job.logs) {
        if (!Queue(app, 0, log, job.stream)) return false;
    }
    WaitForIdle();
    if (!Queue(app, 1, job.commitFile, job.stream)) return false;
    WaitForIdle();
    return true;
}

double BareVacuumInto(const std::string& file, const std::string& dest) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
    const Clock::time_point start = Clock::now();
    const std::string sql = "VACUUM INTO '" + dest + "'";
    const bool done = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    const double took = Seconds(start);
    sqlite3_close(db);
    return done ? took : -1;
}

int Run(const std::string& dir, uint64_t count) {
    Job first, second;
    first.jobId = 1;
    second.jobId = 2;
    second.backupTime = kBackupTime + 86400;
    if (!WriteJob(dir + "/logs1", TreeOf("/old", count / 3), 1000, first) ||
        !WriteJob(dir + "/logs2", TreeOf("/new", count - count / 3), 1000, second)) {
        std::fprintf(stderr, "cannot write the action logs under %s\n", dir.c_str());
        return 1;
    }
    std::unique_ptr<I2::IdxCTreeApp> app(I2::CreateIdxCTreeApp(kAppType));
    if (!app || app->CreateDb("bench", "db").IsError() || app->CloseDb().IsError()) return 1;
    if (!PlayAndCommit(*app, first) || !PlayAndCommit(*app, second)) {
        std::fprintf(stderr, "the jobs did not play\n");
        return 1;
    }
    const I2::db_params_t params("bench", "db");
    I2::IdxCTreeDbManager* manager = I2::IdxCTreeDbManager::Instance();
    Indexing::DbProps props;
    if (manager->ReadDbProps(params, props).IsError()) return 1;
    props.set(Indexing::DbProps::kDbState, 2);
    if (manager->FlushDbProps(params, props).IsError()) return 1;
    Indexing::AfileTobackupSetGUID aging;
    aging.set(Indexing::AfileTobackupSetGUID::kGroup, "bench");
    aging.set(Indexing::AfileTobackupSetGUID::kDbName, "db");
    aging.edit(Indexing::AfileTobackupSetGUID::kAfileNumbers) = {1};
    if (app->AgeAfiles(&aging).IsError()) {
        std::fprintf(stderr, "the aging failed\n");
        return 1;
    }
    I2::IndexStore::CloseAllIdle();

    const std::string dbDir = dir + "/home/bench/db";
    const double bare = BareVacuumInto(dbDir + "/index.db", dir + "/bare.db");
    std::error_code ec;
    const auto sizeBefore = std::filesystem::file_size(dbDir + "/index.db", ec);
    std::filesystem::remove(dir + "/bare.db", ec);

    bool created = false;
    I2::IndexingJobInfo* job = manager->GetJobInfo(1, "bench:db_compaction", "bench", "db", created, 99);
    if (job == nullptr) return 1;
    job->SetDbGroup("bench");
    job->SetDbName("db");
    app->SetJobInfoObject(job);
    const Clock::time_point start = Clock::now();
    const KeskError err = app->CompactDb(-1, -1, 0, true);
    const double compaction = Seconds(start);
    app->SetJobInfoObject(nullptr);
    bool released = false;
    (void)manager->unlock("bench", "db", 99, released, 0);
    if (err.IsError() || bare <= 0) {
        std::fprintf(stderr, "compaction failed: %s\n", err.AsString().c_str());
        return 1;
    }
    const auto sizeAfter = std::filesystem::file_size(dbDir + "/index.db", ec);
    std::printf("items %llu, a third pruned: index %.1f MB -> %.1f MB\n", static_cast<unsigned long long>(count),
                static_cast<double>(sizeBefore) / 1e6, static_cast<double>(sizeAfter) / 1e6);
    std::printf("compaction %.2f s, bare VACUUM INTO %.2f s, ratio %.2f (goal <= 3)\n", compaction, bare,
                compaction / bare);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t count = 1000000;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--items") == 0 && i + 1 < argc) count = std::strtoull(argv[++i], nullptr, 10);
        if (std::strcmp(argv[i], "--keep") == 0) keep = true;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "idxmaintbench-XXXXXX").string();
    const std::string dir = mkdtemp(pattern.data());
    I2::IndexDirManager::Instance()->SetIndexHome(dir + "/home");
    const int result = Run(dir, count);
    I2::IdxCTreeDbManager::Instance()->GetDbPool()->Stop();
    I2::IdxCTreeDbManager::Instance()->GetNonDbPool()->Stop();
    if (keep) {
        std::printf("kept %s\n", dir.c_str());
    } else {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return result;
}
