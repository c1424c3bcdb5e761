// Compaction of an index of 3,000,000 items with long names (over 400 MB: past the size where a
// copy spills its pages before its header is written) of which a third is pruned (the first of
// two full jobs, whose archive file is aged), beside a bare SQLite "VACUUM INTO" of the same file:
// the copy every compaction starts from. Prints the index's size, both times and their ratio; the
// goal is a ratio within 3. With --home the aged index is made once in DIR and kept (one per item
// count), and each run compacts a copy of it.
//
// With --erase: the erase of a folder of a tenth of the files (100,000 of a 1,000,000-item index)
// through the live-update handler, beside a bare SQLite UPDATE of the same versions' flags in a copy
// of the file. Prints both times and their ratio; the goal is a ratio within 3.
//
// Usage: MaintenanceBench [--items N] [--home DIR] [--keep] [--erase]
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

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
#include "dbmanager/LogManagerOutbox.h"
#include "framework/IndexingJobInfo.h"
#include "framework/MsgHandlerParam.h"
#include "idxclient/VelmarCallHelper.h"
#include "indexdb/IndexStore.h"
#include "messages/BrowseEnums.h"
#include "requests/Requests.h"

using namespace BenchJobs;

namespace {

constexpr uint32_t kFilesPerFolder = 1000;
// The least index the compaction's goal is measured at.
constexpr uint64_t kLeastIndexBytes = 400000000;

// A name as long as those of a user's documents, so that the index reaches the size of theirs.
constexpr const char* kLongName = "a-file-name-as-long-as-those-of-a-users-own-documents-";

// count files under root, kFilesPerFolder to a folder, with their folders; with longNames each
// file's name is long.
std::vector<Item> TreeOf(const std::string& root, uint64_t count, bool longNames = false) {
    std::vector<Item> items;
    items.push_back({root, 0, true});
    for (uint64_t i = 0; i < count; ++i) {
        const std::string folder = root + "/d" + std::to_string(i / kFilesPerFolder);
        if (i % kFilesPerFolder == 0) items.push_back({folder, 0, true});
        items.push_back({folder + "/" + (longNames ? kLongName : "f") + std::to_string(i), 100, false});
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

// Plays two full jobs of count items into a new database bench/db of the index home at dir/home
// and ages the first job's archive file; false on a failure.
bool MakeAgedIndex(const std::string& dir, uint64_t count) {
    Job first, second;
    first.jobId = 1;
    second.jobId = 2;
    second.backupTime = kBackupTime + 86400;
    if (!WriteJob(dir + "/logs1", TreeOf("/old", count / 3, true), 1000, first) ||
        !WriteJob(dir + "/logs2", TreeOf("/new", count - count / 3, true), 1000, second)) {
        std::fprintf(stderr, "cannot write the action logs under %s\n", dir.c_str());
        return false;
    }
    std::unique_ptr<I2::IdxCTreeApp> app(I2::CreateIdxCTreeApp(kAppType));
    if (!app || app->CreateDb("bench", "db").IsError() || app->CloseDb().IsError()) return false;
    if (!PlayAndCommit(*app, first) || !PlayAndCommit(*app, second)) {
        std::fprintf(stderr, "the jobs did not play\n");
        return false;
    }
    const I2::db_params_t params("bench", "db");
    I2::IdxCTreeDbManager* manager = I2::IdxCTreeDbManager::Instance();
    Indexing::DbProps props;
    if (manager->ReadDbProps(params, props).IsError()) return false;
    props.set(Indexing::DbProps::kDbState, 2);
    if (manager->FlushDbProps(params, props).IsError()) return false;
    Indexing::AfileTobackupSetGUID aging;
    aging.set(Indexing::AfileTobackupSetGUID::kGroup, "bench");
    aging.set(Indexing::AfileTobackupSetGUID::kDbName, "db");
    aging.edit(Indexing::AfileTobackupSetGUID::kAfileNumbers) = {1};
    if (app->AgeAfiles(&aging).IsError()) {
        std::fprintf(stderr, "the aging failed\n");
        return false;
    }
    I2::IndexStore::CloseAllIdle();
    manager->Reset();
    std::error_code ec;
    std::filesystem::remove_all(dir + "/logs1", ec);  // played: only the index is kept
    std::filesystem::remove_all(dir + "/logs2", ec);
    return true;
}

// The aged index of count items in the index home dir/home: made there, or, with a kept folder,
// made once in it and copied to dir/home.
bool PrepareAgedIndex(const std::string& dir, const std::string& kept, uint64_t count) {
    if (kept.empty()) return MakeAgedIndex(dir, count);
    const std::string made = kept + "/items-" + std::to_string(count);
    std::error_code ec;
    if (!std::filesystem::exists(made + ".built", ec)) {
        std::filesystem::remove_all(made, ec);
        I2::IndexDirManager::Instance()->SetIndexHome(made + "/home");
        const bool done = MakeAgedIndex(made, count);
        I2::IndexDirManager::Instance()->SetIndexHome(dir + "/home");
        if (!done) return false;
        std::FILE* mark = std::fopen((made + ".built").c_str(), "w");
        if (mark != nullptr) std::fclose(mark);
    }
    std::filesystem::copy(made + "/home", dir + "/home", std::filesystem::copy_options::recursive, ec);
    if (ec) std::fprintf(stderr, "cannot copy the kept index %s: %s\n", made.c_str(), ec.message().c_str());
    return !ec;
}

int Run(const std::string& dir, const std::string& kept, uint64_t count) {
    if (!PrepareAgedIndex(dir, kept, count)) return 1;
    std::unique_ptr<I2::IdxCTreeApp> app(I2::CreateIdxCTreeApp(kAppType));
    if (!app) return 1;
    I2::IdxCTreeDbManager* manager = I2::IdxCTreeDbManager::Instance();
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
    std::printf("items %llu, a third pruned: index %.1f MB -> %.1f MB%s\n", static_cast<unsigned long long>(count),
                static_cast<double>(sizeBefore) / 1e6, static_cast<double>(sizeAfter) / 1e6,
                sizeBefore < kLeastIndexBytes ? " (below the 400 MB the goal is set at: raise --items)" : "");
    std::printf("compaction %.2f s, bare VACUUM INTO %.2f s, ratio %.2f (goal <= 3)\n", compaction, bare,
                compaction / bare);
    return 0;
}

// The processor time of the whole process so far: beside the elapsed time, a figure a loaded
// machine moves less (the pool's idle threads take none).
double ProcessorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The file-system view's version table: the one with the most rows.
std::string LargestVersionTable(sqlite3* db) {
    std::string table;
    int64_t most = -1;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name GLOB 'v[0-9]*_version'", -1,
                       &stmt, nullptr);
    std::vector<std::string> tables;
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    for (const std::string& name : tables) {
        sqlite3_stmt* count = nullptr;
        sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + name).c_str(), -1, &count, nullptr);
        if (count != nullptr && sqlite3_step(count) == SQLITE_ROW && sqlite3_column_int64(count, 0) > most) {
            most = sqlite3_column_int64(count, 0);
            table = name;
        }
        sqlite3_finalize(count);
    }
    return table;
}

// The bare statement's cost: the versions of the erased folder and of everything below it (played
// last, so their ids are one run) flagged erased in one UPDATE of a copy of the file, in the column
// the erase writes. The root folder's version, written at the job's commit after them, is not in
// the folder and not flagged.
double BareFlagUpdate(const std::string& file, const std::string& copy, uint64_t& rows, double& processor) {
    std::error_code ec;
    std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return -1;
    for (const char* side : {"-wal", "-shm"}) {
        if (std::filesystem::exists(file + side)) std::filesystem::copy_file(file + side, copy + side, ec);
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return -1;
    const std::string table = LargestVersionTable(db);
    sqlite3_stmt* stmt = nullptr;
    double took = -1;
    if (!table.empty()) {
        const std::string prefix = table.substr(0, table.size() - std::strlen("version"));
        // The run of ids of the versions of "gone" and of the nodes below it; used only when the
        // run holds their versions and no other.
        int64_t first = 0, last = -1, count = 0;
        sqlite3_prepare_v2(db,
                           ("WITH RECURSIVE below(id) AS (SELECT id FROM " + prefix +
                            "node WHERE name = 'gone' AND parent = 1 UNION ALL SELECT n.id FROM " + prefix +
                            "node AS n JOIN below ON n.parent = below.id) SELECT min(v.id), max(v.id), count(*) FROM " +
                            table + " AS v WHERE v.node IN below")
                               .c_str(),
                           -1, &stmt, nullptr);
        if (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
            first = sqlite3_column_int64(stmt, 0);
            last = sqlite3_column_int64(stmt, 1);
            count = sqlite3_column_int64(stmt, 2);
        }
        sqlite3_finalize(stmt);
        const Clock::time_point start = Clock::now();
        const double startProcessor = ProcessorSeconds();
        const std::string sql = "BEGIN; UPDATE " + table + " SET flags = flags | 131072 WHERE id BETWEEN " +
                                std::to_string(first) + " AND " + std::to_string(last) + "; COMMIT;";
        if (first > 0 && count == last - first + 1 && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
            took = Seconds(start);
            processor = ProcessorSeconds() - startProcessor;
        }
        rows = static_cast<uint64_t>(sqlite3_changes(db));
    }
    sqlite3_close(db);
    for (const char* side : {"", "-wal", "-shm"}) std::filesystem::remove(copy + side, ec);
    return took;
}

// The versions of the index's largest version table whose erased bit is set; -1 when unread.
int64_t CountErasedVersions(const std::string& file) {
    sqlite3* db = nullptr;
    int64_t erased = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        const std::string table = LargestVersionTable(db);
        sqlite3_stmt* stmt = nullptr;
        if (!table.empty()) {
            sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + table + " WHERE flags & 131072 != 0").c_str(), -1, &stmt,
                               nullptr);
        }
        if (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) erased = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return erased;
}

int RunErase(const std::string& dir, uint64_t count) {
    const uint64_t erased = count / 10;
    Job job;
    job.jobId = 1;
    std::vector<Item> items = TreeOf("/keep", count - erased);
    const std::vector<Item> gone = TreeOf("/gone", erased);
    items.insert(items.end(), gone.begin(), gone.end());
    if (!WriteJob(dir + "/logs1", items, 1000, job)) {
        std::fprintf(stderr, "cannot write the action logs under %s\n", dir.c_str());
        return 1;
    }
    std::unique_ptr<I2::IdxCTreeApp> app(I2::CreateIdxCTreeApp(kAppType));
    if (!app || app->CreateDb("bench", "db").IsError() || app->CloseDb().IsError()) return 1;
    if (!PlayAndCommit(*app, job)) {
        std::fprintf(stderr, "the job did not play\n");
        return 1;
    }
    I2::IndexStore::CloseAllIdle();
    const std::string dbDir = dir + "/home/bench/db";
    uint64_t bareRows = 0;
    double bareProcessor = 0;
    const double bare = BareFlagUpdate(dbDir + "/index.db", dir + "/bare.db", bareRows, bareProcessor);

    // The management server takes the usage the erase frees, as it would.
    App::GenericEntityResponse accepted;
    accepted.set(App::GenericEntityResponse::kErrorCode, 0);
    I2::Utils::VelmarCallHelper::Instance(false)->SetStandingAnswer(App::FSBackupSetUsage::kClassHash, accepted);
    auto* request = new Indexing::IdxLiveUpdateReq();
    request->set(Indexing::IdxLiveUpdateReq::kUpdateType, 0);
    request->set(Indexing::IdxLiveUpdateReq::kLastLiveUpdateTransactionId, 1);
    request->set(Indexing::IdxLiveUpdateReq::kAppType, kAppType);
    request->set(Indexing::IdxLiveUpdateReq::kGroup, "bench");
    request->edit(Indexing::IdxLiveUpdateReq::kDatabaseInfo).set(databrowse::DatabaseInfo::kDb, "db");
    IdxTest::RequestBuilder browse;
    browse.OpType(databrowse::BROWSE_OPCODE_LIVE_UPDATE).Database("bench", "db").Times(0, kBackupTime + 86400).Path("/gone");
    request->set(Indexing::IdxLiveUpdateReq::kBrowseRequest, databrowse::BrowseRequest::CRef(browse.Get()));
    const Clock::time_point start = Clock::now();
    const double startProcessor = ProcessorSeconds();
    auto* param = new I2::MsgHandlerParam(request, 0, nullptr);
    if (app->HandleLiveUpdateReq(param).IsError()) {
        delete param;
        std::fprintf(stderr, "the erase was refused\n");
        return 1;
    }
    WaitForIdle();
    const double erase = Seconds(start);
    const double eraseProcessor = ProcessorSeconds() - startProcessor;
    const std::vector<KeskMessageBase> answers = I2::LogManagerOutbox::Instance()->GetMessages();
    const bool done = answers.size() == 1 &&
                      Indexing::IdxLiveUpdateResp::CRef(answers[0]).get(Indexing::IdxLiveUpdateResp::kStatus) == 1;
    if (!done || bare <= 0) {
        std::fprintf(stderr, "the erase did not complete (%zu answers), or the bare update failed (%.2f s)\n",
                     answers.size(), bare);
        return 1;
    }
    I2::IndexStore::CloseAllIdle();
    const int64_t erasedRows = CountErasedVersions(dbDir + "/index.db");
    std::printf("items %llu, erased a folder of %llu files (%lld versions flagged by the erase, %llu by the bare "
                "update)\n",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(erased),
                static_cast<long long>(erasedRows), static_cast<unsigned long long>(bareRows));
    std::printf("erase %.3f s, bare UPDATE %.3f s, ratio %.2f (goal <= 3)\n", erase, bare, erase / bare);
    std::printf("processor time: erase %.3f s, bare UPDATE %.3f s, ratio %.2f\n", eraseProcessor, bareProcessor,
                eraseProcessor / bareProcessor);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t count = 0;  // the default of each kind below
    bool keep = false;
    bool erase = false;
    std::string kept;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--items") == 0 && i + 1 < argc) count = std::strtoull(argv[++i], nullptr, 10);
        if (std::strcmp(argv[i], "--home") == 0 && i + 1 < argc) kept = std::filesystem::absolute(argv[++i]).string();
        if (std::strcmp(argv[i], "--keep") == 0) keep = true;
        if (std::strcmp(argv[i], "--erase") == 0) erase = true;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "idxmaintbench-XXXXXX").string();
    const std::string dir = mkdtemp(pattern.data());
    I2::IndexDirManager::Instance()->SetIndexHome(dir + "/home");
    const int result = erase ? RunErase(dir, count != 0 ? count : 1000000) : Run(dir, kept, count != 0 ? count : 3000000);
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
