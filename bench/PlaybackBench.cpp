// One backup job of N items (default a million) played from prepared action logs through the
// playback handler, timed from the first queued log until the pools are idle, beside a bare SQLite
// insert of the same rows (one row per item, keyed by path) in one transaction. Prints both rates
// and their ratio. The job's commit is not part of the timing: the job is left open.
//
//   PlaybackBench [--items N] [--items-per-log N]
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/IdxUtils.h"
#include "core/IdxAppFactory.h"
#include "core/IdxCTreeApp.h"
#include "core/IdxFSApp.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/ActionLogCommands.h"
#include "framework/ActionLogFormat.h"
#include "framework/ActionLogWriter.h"
#include "framework/MsgHandlerParam.h"
#include "indexdb/FSView.h"
#include "messages/MessageClasses.h"
#include "requests/Requests.h"

namespace {

using namespace I2::ActionLogCommands;
using Clock = std::chrono::steady_clock;

constexpr unsigned long kAppType = 29;
constexpr uint32_t kFilesPerFolder = 100;
constexpr int64_t kBackupTime = 1700000000;

struct Item {
    std::string path;
    int64_t size;
    bool isFolder;
};

// Folders of kFilesPerFolder files each under /bench, every folder before its files.
std::vector<Item> MakeItems(uint64_t count) {
    std::vector<Item> items;
    items.reserve(count + count / kFilesPerFolder + 2);
    items.push_back({"/bench", 0, true});
    for (uint64_t i = 0; i < count; ++i) {
        const std::string folder = "/bench/d" + std::to_string(i / kFilesPerFolder);
        if (i % kFilesPerFolder == 0) items.push_back({folder, 0, true});
        items.push_back({folder + "/f" + std::to_string(i), static_cast<int64_t>(1000 + i % 5000), false});
    }
    return items;
}

bool WriteLogs(const std::string& dir, const KeskMessageBase& stream, const std::vector<Item>& items,
               uint32_t perLog, std::vector<std::string>& logs) {
    AfileInfoSpec afile;
    afile.archiveFileNumber = 1;
    afile.time = kBackupTime;
    afile.jobId = 1;
    std::vector<KeskMessageBase> commands;
    commands.push_back(MakeAfileInfo(I2::ActionLogFormat::AFILE_INFO, afile));
    int64_t offset = 0;
    size_t next = 0;
    while (next < items.size() || !commands.empty()) {
        for (; next < items.size() && commands.size() < perLog; ++next) {
            FSItemSpec spec;
            spec.path = items[next].path;
            spec.appSize = items[next].size;
            spec.modTime = kBackupTime;
            spec.backupTime = kBackupTime;
            spec.flags = items[next].isFolder ? 0x1 : 0;
            spec.archiveFileNumber = 1;
            spec.offset = offset;
            offset += items[next].size;
            I2::Utils::GetVersionGuid(spec.path, "", kBackupTime, 1, static_cast<uint64_t>(spec.appSize),
                                      static_cast<uint64_t>(spec.flags), false, '/', spec.versionGuid, 0);
            commands.push_back(MakeAddItem(spec));
        }
        if (next == items.size() && commands.size() < perLog) {
            afile.validOffset = offset;
            commands.push_back(MakeAfileInfo(I2::ActionLogFormat::AFILE_COMMIT, afile));
        }
        const std::string path = dir + "/" + I2::Utils::makeLogfileName(static_cast<uint32_t>(logs.size() + 1));
        I2::ActionLogWriter writer(path);
        writer.header(stream);
        for (size_t b = 0; b < commands.size(); b += 100)
            writer.batch(std::vector<KeskMessageBase>(commands.begin() + b,
                                                      commands.begin() + std::min(commands.size(), b + 100)));
        writer.end();
        if (writer.status().IsError()) return false;
        logs.push_back(path);
        const bool last = next == items.size() && !commands.empty() &&
                          Indexing::IdxCommand::CRef(commands.back()).get(Indexing::IdxCommand::kCommandType) ==
                              I2::ActionLogFormat::AFILE_COMMIT;
        commands.clear();
        if (last) break;
    }
    return true;
}

double PlayLogs(const KeskMessageBase& stream, const std::vector<std::string>& logs) {
    std::unique_ptr<I2::IdxCTreeApp> app(I2::CreateIdxCTreeApp(kAppType));
    if (!app || app->CreateDb("bench", "db").IsError() || app->CloseDb().IsError()) return 0;
    I2::IdxCTreeDbManager& manager = *I2::IdxCTreeDbManager::Instance();
    const Clock::time_point start = Clock::now();
    for (const std::string& log : logs) {
        auto* param = new I2::MsgHandlerParam(IdxTest::NewPlaybackRequest(log, stream), 0, nullptr);
        if (app->HandlePlayBackReqMsg(param).IsError()) {
            delete param;
            return 0;
        }
    }
    for (int round = 0; round < 3; ++round) {
        manager.GetDbPool()->WaitForIdle();
        manager.GetNonDbPool()->WaitForIdle();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The versions the played job left in the index: a playback that failed would otherwise look fast.
uint64_t VersionsInIndex() {
    std::unique_ptr<I2::IdxCTreeApp> app(I2::CreateIdxCTreeApp(kAppType));
    auto* fsApp = dynamic_cast<I2::IdxFSApp*>(app.get());
    if (fsApp == nullptr || fsApp->OpenDb(I2::db_params_t("bench", "db"), I2::DBMODE_READ).IsError()) return 0;
    I2::FSView* view = nullptr;
    const uint64_t versions = fsApp->OpenFsView("default", "1", view).IsSuccess() ? view->GetNumVersions() : 0;
    (void)fsApp->CloseDb();
    return versions;
}

double BareSqlite(const std::string& dir, const std::vector<Item>& items) {
    sqlite3* db = nullptr;
    if (sqlite3_open((dir + "/bare.db").c_str(), &db) != SQLITE_OK) return 0;
    const Clock::time_point start = Clock::now();
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                     "CREATE TABLE item(path TEXT PRIMARY KEY, size INTEGER, mtime INTEGER, flags INTEGER,"
                     " afile INTEGER, offset INTEGER, guid TEXT);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO item VALUES(?,?,?,?,1,?,?)", -1, &insert, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    int64_t offset = 0;
    for (const Item& item : items) {
        std::string guid;
        I2::Utils::GetVersionGuid(item.path, "", kBackupTime, 1, static_cast<uint64_t>(item.size),
                                  item.isFolder ? 1 : 0, false, '/', guid, 0);
        sqlite3_bind_text(insert, 1, item.path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 2, item.size);
        sqlite3_bind_int64(insert, 3, kBackupTime);
        sqlite3_bind_int64(insert, 4, item.isFolder ? 1 : 0);
        sqlite3_bind_int64(insert, 5, offset);
        sqlite3_bind_text(insert, 6, guid.c_str(), -1, SQLITE_TRANSIENT);
        offset += item.size;
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t count = 1000000;
    uint32_t perLog = 5000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--items") == 0) count = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--items-per-log") == 0) perLog = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    if (count == 0 || perLog < 2) {
        std::fprintf(stderr, "usage: PlaybackBench [--items N] [--items-per-log N (2 or more)]\n");
        return 2;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "idxplaybench-XXXXXX").string();
    const std::string dir = mkdtemp(pattern.data());
    I2::IndexDirManager::Instance()->SetIndexHome(dir + "/home");

    StreamInfoSpec spec;
    spec.jobId = 1;
    spec.appType = kAppType;
    spec.dbGroup = "bench";
    spec.dbName = "db";
    const KeskMessageBase stream = MakeStreamInfo(spec);
    const std::vector<Item> items = MakeItems(count);
    std::vector<std::string> logs;
    std::filesystem::create_directories(dir + "/logs");
    if (!WriteLogs(dir + "/logs", stream, items, perLog, logs)) {
        std::fprintf(stderr, "cannot write the action logs under %s\n", dir.c_str());
        return 1;
    }
    const double played = PlayLogs(stream, logs);
    const uint64_t versions = VersionsInIndex();
    const double bare = BareSqlite(dir, items);
    I2::IdxCTreeDbManager::Instance()->GetDbPool()->Stop();
    I2::IdxCTreeDbManager::Instance()->GetNonDbPool()->Stop();
    if (versions < items.size()) {
        std::fprintf(stderr, "the index holds %llu versions of %zu items: playback failed (see %s/home/logs)\n",
                     static_cast<unsigned long long>(versions), items.size(), dir.c_str());
        return 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (played <= 0 || bare <= 0) {
        std::fprintf(stderr, "the playback or the bare insert failed\n");
        return 1;
    }
    const double n = static_cast<double>(items.size());
    std::printf("playback: %zu items in %zu logs, %.2f s, %.0f items/s\n", items.size(), logs.size(), played,
                n / played);
    std::printf("bare SQLite insert: %.2f s, %.0f items/s\n", bare, n / bare);
    std::printf("ratio (playback time / bare time): %.2f\n", played / bare);
    return 0;
}
