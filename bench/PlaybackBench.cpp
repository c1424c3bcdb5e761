// What a user waits for when a backup job of N items (default a million) is indexed: its action
// logs played through the playback handler, then its commit, each timed apart (from the first
// queued request until the pools are idle), beside a bare SQLite insert of the same rows (one row
// per item, keyed by path) in one transaction. Prints items per second, the µs per item of each
// tenth of the job (a cost that grows with the index shows here) with its last tenth against its
// first, the commit against the playback, the ratio of playback plus commit to the bare insert,
// and the index file's bytes per version after a checkpoint, with each table's and index's share
// of them and the bytes their pages leave unused. A second job then changes 1% of the files of
// the same index, then a job that changes every file of 1% of its folders; the playback and commit
// of each are printed, also as a share of the first job's, beside a bare SQLite change of the same
// rows.
// With --history N, N earlier jobs change the same files first, each sending their folders again
// (as an agent sends a folder whose entries changed), and so does the job measured: each file and
// folder it touches then has a version per job, the history a commit must not grow with.
//
// While the jobs play, the write-ahead log is copied into the index on a thread beside the player,
// through a connection held open for it, as the host does for the index it serves (HostServer); the
// player then copies the log only past a bound. --copy-beside 0 leaves every copy to the player.
//
// Then the index of a real tree (--tree, default /usr/share; "" for none), made by a full backup
// through idxhost, prints its bytes per version and its parts beside the synthetic job's.
//
//   PlaybackBench [--items N] [--items-per-log N] [--copy-beside 0] [--history N] [--keep 1]
//                 [--tree DIR] [--idxhost PATH]
//   (--keep 1 leaves the index and logs in place)
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "BenchJobs.h"
#include "BenchProcess.h"
#include "base/IdxUtils.h"
#include "core/IdxAppFactory.h"
#include "core/IdxCTreeApp.h"
#include "core/IdxFSApp.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/ActionLogCommands.h"
#include "framework/ActionLogFormat.h"
#include "framework/ActionLogWriter.h"
#include "framework/JobCommitFile.h"
#include "framework/MsgHandlerParam.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/WalCheckpointer.h"
#include "messages/MessageClasses.h"
#include "requests/Requests.h"

namespace {

using namespace BenchJobs;

constexpr uint32_t kFilesPerFolder = 100;
constexpr int kTenths = 10;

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

// 1% of the files of items with a new size: what an incremental job of 1% sends. Spread, every
// hundredth file (one in each folder: the job reaches every folder and most pages of the index);
// else every file of every hundredth folder. With withFolders, each file after its folder.
std::vector<Item> ChangeOnePercent(const std::vector<Item>& items, bool withFolders, bool spread = true) {
    std::vector<Item> changed;
    uint64_t files = 0;
    for (const Item& item : items) {
        if (item.isFolder) continue;
        const uint64_t file = files++;
        if ((spread ? file : file / kFilesPerFolder) % 100 != 0) continue;
        if (withFolders) changed.push_back({item.path.substr(0, item.path.rfind('/')), 0, true});
        changed.push_back({item.path, item.size + 1, false});
    }
    return changed;
}

// The processor seconds of the whole process so far, of all its threads: the player's, the log
// readers', the copy of the write-ahead log beside it and the commit's helpers alike. Beside the
// elapsed time, it shows what a machine busy with other work does to the elapsed figures.
double ProcessorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Timing {
    double played = 0;
    double committed = 0;
    double processorPlayed = 0;
    double processorCommitted = 0;
    std::vector<double> usPerItem;  // of each tenth of the job's logs
};

// Plays the job's logs a tenth at a time (waiting for idle after each, to time it), then its commit.
bool PlayAndCommit(I2::IdxCTreeApp& app, const Job& job, Timing& timing) {
    const size_t logs = job.logs.size();
    size_t next = 0;
    for (int tenth = 0; tenth < kTenths && next < logs; ++tenth) {
        const size_t end = std::max(next + 1, logs * static_cast<size_t>(tenth + 1) / kTenths);
        size_t items = 0;
        const Clock::time_point start = Clock::now();
        const double processorStart = ProcessorSeconds();
        for (; next < end && next < logs; ++next) {
            if (!Queue(app, 0, job.logs[next], job.stream)) return false;
            items += job.itemsInLog[next];
        }
        WaitForIdle();
        const double took = Seconds(start);
        timing.processorPlayed += ProcessorSeconds() - processorStart;
        timing.played += took;
        timing.usPerItem.push_back(items ? took * 1e6 / static_cast<double>(items) : 0);
    }
    const Clock::time_point start = Clock::now();
    const double processorStart = ProcessorSeconds();
    if (!Queue(app, 1, job.commitFile, job.stream)) return false;
    WaitForIdle();
    timing.committed = Seconds(start);
    timing.processorCommitted = ProcessorSeconds() - processorStart;
    for (const auto& note : I2::IdxCTreeDbManager::Instance()->GetNotifications()) {
        if (note.dbName == "db" && note.jobId == job.jobId && note.kind == "JobCommitted") return true;
    }
    return false;
}

// Copies the index's write-ahead log beside the player while a job plays, on a reader's connection
// of its own, the way the host keeps its index open and copied.
class CopyBeside {
public:
    ~CopyBeside() { Stop(); }

    bool Start() {
        m_app.reset(I2::CreateIdxCTreeApp(kAppType));
        auto* fsApp = dynamic_cast<I2::IdxFSApp*>(m_app.get());
        I2::CommonView* common = nullptr;
        if (fsApp == nullptr || fsApp->OpenDb(I2::db_params_t("bench", "db"), I2::DBMODE_READ).IsError() ||
            fsApp->OpenCommonView(common).IsError()) {
            return false;
        }
        m_checkpointer.Start(common->GetStoreShared());
        return true;
    }

    void Stop() {
        m_checkpointer.Stop();
        if (m_app) (void)m_app->CloseDb();  // read only: nothing to lose
        m_app.reset();
    }

private:
    std::unique_ptr<I2::IdxCTreeApp> m_app;
    I2::WalCheckpointer m_checkpointer;
};

// Plays and commits the job with the log copied beside the player when asked.
bool PlayAndCommitCopying(I2::IdxCTreeApp& app, const Job& job, bool copyBeside, Timing& timing) {
    CopyBeside copier;
    if (copyBeside && !copier.Start()) return false;
    return PlayAndCommit(app, job, timing);
}

// The versions the played jobs left in the index: a playback that failed would otherwise look fast.
uint64_t VersionsInIndex() {
    std::unique_ptr<I2::IdxCTreeApp> app(I2::CreateIdxCTreeApp(kAppType));
    auto* fsApp = dynamic_cast<I2::IdxFSApp*>(app.get());
    if (fsApp == nullptr || fsApp->OpenDb(I2::db_params_t("bench", "db"), I2::DBMODE_READ).IsError()) return 0;
    I2::FSView* view = nullptr;
    const uint64_t versions = fsApp->OpenFsView("default", "1", view).IsSuccess() ? view->GetNumVersions() : 0;
    (void)fsApp->CloseDb();
    return versions;
}

// One table or index of the index file: the bytes of its pages, how many of them hold its rows'
// records (payload) and how many nothing; the rest are page and cell headers.
struct FilePart {
    std::string name;
    uint64_t bytes = 0;
    uint64_t unused = 0;
    uint64_t payload = 0;
    uint64_t pages = 0;
};

// The index files under home. The index's own threads may still make and remove files there (a
// write-ahead log, a sort's spill) while the walk reads: an entry gone meanwhile is passed over.
std::vector<std::string> IndexFilesUnder(const std::string& home) {
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == "index.db") files.push_back(it->path().string());
    }
    return files;
}

// The index file's size once its write-ahead log is folded in, and the bytes of each of its tables
// and indexes, largest first (from SQLite's page statistics; empty where SQLite has none).
uint64_t CheckpointedIndexBytes(const std::string& home, std::vector<FilePart>& parts) {
    for (const std::string& path : IndexFilesUnder(home)) {
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
            sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
            sqlite3_stmt* stmt = nullptr;
            const char* sql = "SELECT name, sum(pgsize), sum(unused), sum(payload), count(*) FROM dbstat "
                              "GROUP BY name ORDER BY 2 DESC";
            if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
                while (sqlite3_step(stmt) == SQLITE_ROW) {
                    parts.push_back({reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                                     static_cast<uint64_t>(sqlite3_column_int64(stmt, 1)),
                                     static_cast<uint64_t>(sqlite3_column_int64(stmt, 2)),
                                     static_cast<uint64_t>(sqlite3_column_int64(stmt, 3)),
                                     static_cast<uint64_t>(sqlite3_column_int64(stmt, 4))});
                }
            }
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(path, ec);
        return ec ? 0 : size;
    }
    return 0;
}

// Each table's and index's share of an index file of versions, and the bytes their pages leave unused.
void PrintIndexParts(uint64_t bytes, uint64_t versions, const std::vector<FilePart>& parts) {
    // A part's unused bytes are the room its pages keep free: an index written in key order leaves
    // about an eighth of each page free, where one built whole (CREATE INDEX, VACUUM) fills them.
    std::printf("    of which, per version (unused inside its pages):");
    uint64_t unused = 0;
    uint64_t smallParts = 0;
    uint64_t smallBytes = 0;
    for (const FilePart& part : parts) {
        const double perVersion = static_cast<double>(part.bytes) / static_cast<double>(versions);
        const double unusedPerVersion = static_cast<double>(part.unused) / static_cast<double>(versions);
        unused += part.unused;
        if (perVersion < 0.5) {
            ++smallParts;
            smallBytes += part.bytes;
            continue;
        }
        if (unusedPerVersion >= 0.5) {
            std::printf(" %s %.0f (%.0f),", part.name.c_str(), perVersion, unusedPerVersion);
        } else {
            std::printf(" %s %.0f,", part.name.c_str(), perVersion);
        }
    }
    // Every table and index takes a page at least, however few rows it holds: a small index pays
    // for them with many bytes per version.
    if (smallParts > 0) {
        std::printf(" %llu smaller parts %.0f,", static_cast<unsigned long long>(smallParts),
                    static_cast<double>(smallBytes) / static_cast<double>(versions));
    }
    std::printf(" free and other pages %.0f\n", [&] {
        uint64_t rest = bytes;
        for (const FilePart& part : parts) rest -= std::min(rest, part.bytes);
        return static_cast<double>(rest) / static_cast<double>(versions);
    }());
    // Where the bytes go across all parts: the records themselves, the pages' and cells' headers,
    // the room left free inside pages, and the parts of a page or less (mostly empty tables).
    uint64_t payload = 0;
    uint64_t headers = 0;
    for (const FilePart& part : parts) {
        payload += part.payload;
        headers += part.bytes - std::min(part.bytes, part.payload + part.unused);
    }
    uint64_t onePageParts = 0;
    for (const FilePart& part : parts) onePageParts += part.pages == 1 ? part.bytes : 0;
    const auto perVersion = [versions](uint64_t value) {
        return static_cast<double>(value) / static_cast<double>(versions);
    };
    std::printf("    unused inside the pages of all parts: %.1f bytes per version; records %.1f, page and cell "
                "headers %.1f; parts of one page %.1f\n",
                perVersion(unused), perVersion(payload), perVersion(headers), perVersion(onePageParts));
}

// The bytes of the nodes' names per version: each name is stored in its node's row and again in the
// (parent, name) index.
uint64_t NameBytesOfFile(const std::string& path) {
    sqlite3* db = nullptr;
    uint64_t nameBytes = 0;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        const char* sql = "SELECT name FROM sqlite_schema WHERE type = 'table' AND name GLOB 'v[0-9]*_node'";
        std::vector<std::string> tables;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
            }
        }
        sqlite3_finalize(stmt);
        for (const std::string& table : tables) {
            const std::string sum = "SELECT sum(length(CAST(name AS BLOB))) FROM " + table;
            if (sqlite3_prepare_v2(db, sum.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
                nameBytes += static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
            }
            sqlite3_finalize(stmt);
        }
    }
    sqlite3_close(db);
    return nameBytes;
}

void PrintNameBytes(const std::string& home, uint64_t versions) {
    uint64_t nameBytes = 0;
    for (const std::string& path : IndexFilesUnder(home)) nameBytes += NameBytesOfFile(path);
    if (versions == 0) return;
    std::printf("    node names %.1f bytes per version, stored twice (node row and (parent, name) index)\n",
                static_cast<double>(nameBytes) / static_cast<double>(versions));
}

// The version rows of the index file at path: every file-system view's version table.
uint64_t VersionRowsOfFile(const std::string& path) {
    sqlite3* db = nullptr;
    uint64_t rows = 0;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        std::vector<std::string> tables;
        sqlite3_stmt* stmt = nullptr;
        const char* sql = "SELECT name FROM sqlite_schema WHERE type = 'table' AND name GLOB 'v[0-9]*_version'";
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
            }
        }
        sqlite3_finalize(stmt);
        for (const std::string& table : tables) {
            if (sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + table).c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW) {
                rows += static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
            }
            sqlite3_finalize(stmt);
        }
    }
    sqlite3_close(db);
    return rows;
}

// The bytes per version of a real tree's index beside the synthetic job's: the tree is backed up
// by idxhost (a whole process, as a person runs it) into a home of its own under dir. Real names
// are longer than the synthetic ones, and real items carry metadata (a security text, link
// targets) that the synthetic job's do not.
void PrintTreeIndexBytes(const std::string& idxhost, const std::string& tree, const std::string& dir) {
    if (tree.empty()) return;
    for (const std::string& needed : {idxhost, tree}) {
        if (std::filesystem::exists(needed)) continue;
        std::printf("%s not found: the tree's index bytes are skipped\n", needed.c_str());
        return;
    }
    const std::string home = dir + "/tree-home";
    if (!Bench::RunProcess({{idxhost, "--home", home, "backup", tree}, {}}).ok) {
        std::printf("the backup of %s failed: its index bytes are skipped\n", tree.c_str());
        return;
    }
    std::vector<FilePart> parts;
    const uint64_t bytes = CheckpointedIndexBytes(home, parts);
    uint64_t versions = 0;
    for (const std::string& path : IndexFilesUnder(home)) versions += VersionRowsOfFile(path);
    if (bytes == 0 || versions == 0) {
        std::printf("no index of %s was found under %s\n", tree.c_str(), home.c_str());
        return;
    }
    std::printf("index of %s (a full backup by idxhost) after a checkpoint: %llu bytes, %llu versions, %.0f bytes "
                "per version (goal <= 140)\n",
                tree.c_str(), static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(versions),
                static_cast<double>(bytes) / static_cast<double>(versions));
    PrintIndexParts(bytes, versions, parts);
    PrintNameBytes(home, versions);
}

// Inserts the items into one table keyed by path, in one transaction, each with the GUID the
// agent derives for it; answers the elapsed seconds (0: failed) and sets processor to the
// processor seconds.
double BareSqlite(const std::string& dir, const std::vector<Item>& items, double& processor) {
    sqlite3* db = nullptr;
    if (sqlite3_open((dir + "/bare.db").c_str(), &db) != SQLITE_OK) return 0;
    const Clock::time_point start = Clock::now();
    const double processorStart = ProcessorSeconds();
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
    processor = ProcessorSeconds() - processorStart;
    return Seconds(start);
}

// The floor of a job that changes some files of the bare table: in one transaction, each changed
// file's row takes its new size and time, and each folder above a changed file (the root's path
// included) its size grown by what the files below it grew, as a store that keeps folder sizes
// must do. Run on the table BareSqlite left.
double BareChange(const std::string& dir, const std::vector<Item>& items, const std::vector<Item>& changed) {
    std::unordered_map<std::string_view, int64_t> sizes;
    for (const Item& item : items) sizes.emplace(item.path, item.size);
    std::map<std::string, int64_t> grownFolders;
    for (const Item& item : changed) {
        if (item.isFolder) continue;
        const auto before = sizes.find(item.path);
        const int64_t grown = item.size - (before == sizes.end() ? 0 : before->second);
        for (size_t slash = item.path.rfind('/'); slash != std::string::npos && slash > 0;
             slash = item.path.rfind('/', slash - 1)) {
            grownFolders[item.path.substr(0, slash)] += grown;
        }
    }
    sqlite3* db = nullptr;
    if (sqlite3_open((dir + "/bare.db").c_str(), &db) != SQLITE_OK) return 0;
    const Clock::time_point start = Clock::now();
    // The index's own cache and memory map: a floor that re-read pages through a small cache would
    // flatter the index.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-65536;"
                     " PRAGMA mmap_size=1099511627776;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* file = nullptr;
    sqlite3_stmt* folder = nullptr;
    sqlite3_prepare_v2(db, "UPDATE item SET size = ?, mtime = ? WHERE path = ?", -1, &file, nullptr);
    sqlite3_prepare_v2(db, "UPDATE item SET size = size + ? WHERE path = ?", -1, &folder, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    bool written = file != nullptr && folder != nullptr;
    for (const Item& item : changed) {
        if (!written || item.isFolder) continue;
        sqlite3_bind_int64(file, 1, item.size);
        sqlite3_bind_int64(file, 2, kBackupTime + 86400);
        sqlite3_bind_text(file, 3, item.path.c_str(), -1, SQLITE_TRANSIENT);
        written = sqlite3_step(file) == SQLITE_DONE && sqlite3_changes(db) == 1;
        sqlite3_reset(file);
    }
    for (const auto& [path, grown] : grownFolders) {
        if (!written) break;
        sqlite3_bind_int64(folder, 1, grown);
        sqlite3_bind_text(folder, 2, path.c_str(), -1, SQLITE_TRANSIENT);
        written = sqlite3_step(folder) == SQLITE_DONE;
        sqlite3_reset(folder);
    }
    written = sqlite3_exec(db, written ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && written;
    sqlite3_finalize(file);
    sqlite3_finalize(folder);
    sqlite3_close(db);
    return written ? Seconds(start) : 0;
}

// Plays and commits history incrementals of changed, each a day after the last, the sizes of its
// files grown by the job's number: jobs 2 to history + 1.
bool PlayHistory(I2::IdxCTreeApp& app, const std::string& dir, const std::vector<Item>& changed, uint32_t perLog,
                 bool copyBeside, int history) {
    for (int h = 0; h < history; ++h) {
        Job earlier;
        earlier.jobId = 2 + static_cast<uint64_t>(h);
        earlier.backupType = kIncrementalBackup;
        earlier.backupTime = kBackupTime + 86400 * (h + 1);
        std::vector<Item> again = changed;
        for (Item& item : again) item.size += item.isFolder ? 0 : h + 1;
        Timing ignored;
        if (!WriteJob(dir + "/history" + std::to_string(h + 1), again, perLog, earlier) ||
            !PlayAndCommitCopying(app, earlier, copyBeside, ignored)) {
            return false;
        }
    }
    return true;
}

int Run(const std::string& dir, uint64_t count, uint32_t perLog, bool copyBeside, int history) {
    const std::vector<Item> items = MakeItems(count);
    const std::vector<Item> changed = ChangeOnePercent(items, history > 0);
    const std::vector<Item> clustered = ChangeOnePercent(items, false, false);
    Job full;
    full.jobId = 1;
    Job incremental;
    incremental.jobId = 2 + static_cast<uint64_t>(history);
    incremental.backupType = kIncrementalBackup;
    incremental.backupTime = kBackupTime + 86400 * (history + 1);
    Job local;
    local.jobId = incremental.jobId + 1;
    local.backupType = kIncrementalBackup;
    local.backupTime = incremental.backupTime + 86400;
    if (!WriteJob(dir + "/logs1", items, perLog, full) || !WriteJob(dir + "/logs2", changed, perLog, incremental) ||
        !WriteJob(dir + "/logs3", clustered, perLog, local)) {
        std::fprintf(stderr, "cannot write the action logs under %s\n", dir.c_str());
        return 1;
    }

    std::unique_ptr<I2::IdxCTreeApp> app(I2::CreateIdxCTreeApp(kAppType));
    if (!app || app->CreateDb("bench", "db").IsError() || app->CloseDb().IsError()) return 1;
    Timing first;
    const bool fullDone = PlayAndCommitCopying(*app, full, copyBeside, first);
    const uint64_t versions = VersionsInIndex();
    std::vector<FilePart> parts;
    const uint64_t bytes = CheckpointedIndexBytes(dir + "/home", parts);
    Timing second;
    const bool incrementalDone = fullDone && PlayHistory(*app, dir, changed, perLog, copyBeside, history) &&
                                 PlayAndCommitCopying(*app, incremental, copyBeside, second);
    Timing third;
    const bool localDone = incrementalDone && PlayAndCommitCopying(*app, local, copyBeside, third);
    const uint64_t versionsAfter = VersionsInIndex();
    app.reset();
    double bareProcessor = 0;
    const double bare = BareSqlite(dir, items, bareProcessor);
    const double bareChange = bare > 0 ? BareChange(dir, items, changed) : 0;
    const double bareLocal = bareChange > 0 ? BareChange(dir, items, clustered) : 0;
    if (!fullDone || !localDone || versions < items.size() ||
        versionsAfter < items.size() + changed.size() + clustered.size()) {
        std::fprintf(stderr,
                     "the jobs were not all committed (%llu then %llu versions for %zu + %zu + %zu items; see %s/home)\n",
                     static_cast<unsigned long long>(versions), static_cast<unsigned long long>(versionsAfter),
                     items.size(), changed.size(), clustered.size(), dir.c_str());
        return 1;
    }
    if (bare <= 0 || bareChange <= 0 || bareLocal <= 0) {
        std::fprintf(stderr, "the bare insert or change failed\n");
        return 1;
    }
    const double n = static_cast<double>(items.size());
    const double total = first.played + first.committed;
    std::printf("job of %zu items in %zu logs, %s\n", items.size(), full.logs.size(),
                copyBeside ? "its write-ahead log copied beside the player as in the host"
                           : "every copy of its write-ahead log left to the player");
    std::printf("  playback %.2f s (%.0f items/s), commit %.2f s, together %.2f s (%.0f items/s)\n", first.played,
                n / first.played, first.committed, total, n / total);
    std::printf("  us per item by tenth:");
    for (double us : first.usPerItem) std::printf(" %.1f", us);
    if (!first.usPerItem.empty() && first.usPerItem.front() > 0) {
        std::printf(" (last / first %.2f)", first.usPerItem.back() / first.usPerItem.front());
    }
    std::printf("\n  commit / playback %.2f\n", first.committed / first.played);
    std::printf("  bare SQLite insert %.2f s (%.0f items/s); ratio (playback + commit) / bare %.2f\n", bare,
                n / bare, total / bare);
    const double processorTotal = first.processorPlayed + first.processorCommitted;
    std::printf("  processor time: playback %.2f s, commit %.2f s, bare SQLite insert %.2f s; ratio %.2f\n",
                first.processorPlayed, first.processorCommitted, bareProcessor,
                bareProcessor > 0 ? processorTotal / bareProcessor : 0.0);
    std::printf("  index file after a checkpoint: %llu bytes, %.0f bytes per version\n",
                static_cast<unsigned long long>(bytes), static_cast<double>(bytes) / static_cast<double>(versions));
    PrintIndexParts(bytes, versions, parts);
    PrintNameBytes(dir + "/home", versions);
    // Against the full job's: a job of 1% of the items should cost about 1% of it.
    if (history > 0) std::printf("after %d earlier jobs changing the same files, each with its folder:\n", history);
    // Each beside the bare change of the same rows, what SQLite alone takes for them: spread (a file
    // in each folder), the changes reach every folder and most pages of the tables.
    const auto printOnePercent = [&](const char* which, size_t size, const Job& job, const Timing& timing,
                                     double floor) {
        std::printf("1%% job of %zu items in %zu logs, %s: playback %.3f s (%.1f%% of the full job's), "
                    "commit %.3f s (%.1f%%)\n",
                    size, job.logs.size(), which, timing.played, 100 * timing.played / first.played,
                    timing.committed, 100 * timing.committed / first.committed);
        std::printf("  bare SQLite change of the same files and the folders above them %.3f s; "
                    "ratio (playback + commit) / bare %.2f\n",
                    floor, (timing.played + timing.committed) / floor);
    };
    printOnePercent("a file in every folder", changed.size(), incremental, second, bareChange);
    if (history > 0) std::printf("then, after it:\n");
    printOnePercent("every file of a folder in a hundred", clustered.size(), local, third, bareLocal);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t count = 1000000;
    uint32_t perLog = 5000;
    bool keep = false;
    bool copyBeside = true;
    int history = 0;
    std::string tree = "/usr/share";
    std::string idxhost =
        (std::filesystem::path(argv[0]).parent_path() / "../host/idxhost").lexically_normal().string();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--items") == 0) count = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--items-per-log") == 0) perLog = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        if (std::strcmp(argv[i], "--keep") == 0) keep = std::strcmp(argv[i + 1], "0") != 0;
        if (std::strcmp(argv[i], "--copy-beside") == 0) copyBeside = std::strcmp(argv[i + 1], "0") != 0;
        if (std::strcmp(argv[i], "--history") == 0) history = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--tree") == 0) tree = argv[i + 1];
        if (std::strcmp(argv[i], "--idxhost") == 0) idxhost = argv[i + 1];
    }
    if (count < 100 || perLog < 2 || history < 0) {
        std::fprintf(stderr, "usage: PlaybackBench [--items N (100 or more)] [--items-per-log N (2 or more)] "
                             "[--history N (0 or more)]\n");
        return 2;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "idxplaybench-XXXXXX").string();
    const std::string dir = mkdtemp(pattern.data());
    I2::IndexDirManager::Instance()->SetIndexHome(dir + "/home");
    const int result = Run(dir, count, perLog, copyBeside, history);
    if (result == 0) PrintTreeIndexBytes(idxhost, tree, dir);
    I2::IdxCTreeDbManager::Instance()->GetDbPool()->Stop();
    I2::IdxCTreeDbManager::Instance()->GetNonDbPool()->Stop();
    if (keep) {
        std::printf("kept %s\n", dir.c_str());
    } else if (result == 0) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return result;
}
