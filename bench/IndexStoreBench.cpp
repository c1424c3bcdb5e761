// One million version rows inserted through the FS view's version table in one transaction, beside
// a bare SQLite insert of the same rows into a table with the same indexes. Prints both rates and
// their ratio; the goal is a ratio within 1.5.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"

namespace {

constexpr uint64_t kRows = 1000000;

// mkdtemp overwrites the XXXXXX in place, so the pattern has to be a writable string. The caller
// removes the directory.
std::string MakeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "idxbench-XXXXXX").string();
    return mkdtemp(pattern.data());
}

// Bytes 0-7 hold i times an odd constant modulo 2^64, low byte first, so successive rows land far
// apart in the guid index. Bytes 8-15 hold i itself, which keeps each guid distinct. For i = 1 the
// guid starts 15 7C 4A and its second half is 01 followed by seven zeros.
std::string GuidOf(uint64_t i) {
    std::string guid(16, '\0');
    for (int b = 0; b < 8; ++b) guid[b] = static_cast<char>((i * 0x9E3779B97F4A7C15ull) >> (b * 8));
    for (int b = 0; b < 8; ++b) guid[8 + b] = static_cast<char>(i >> (b * 8));
    return guid;
}

// Returns the seconds from before Begin to after Commit, or 0 when a create or an insert fails.
// Creating the views is not timed.
double ThroughViews(const std::string& dir) {
    I2::CommonView common;
    I2::FSView view;
    view.SetCommonView(&common);
    if (common.create(dir, I2::DbViewProps()).IsError() || view.create(dir + "/V1/C1", I2::DbViewProps()).IsError()) {
        return 0;
    }
    I2::VersionTable* versions = view.GetVersionTable();
    auto start = std::chrono::steady_clock::now();
    (void)common.GetStore()->Begin();
    // Three consecutive rows share a node and 300 share a parent: rows 3 to 5 go to node 2, rows
    // 300 to 599 to parent 2. Counting from 1 leaves the first groups one row short. BareSqlite
    // must use the same formulas for the ratio to mean anything.
    for (uint64_t i = 1; i <= kRows; ++i) {
        I2::VersionTableCursor* record = versions->NewRecord();
        record->SetNodeId(static_cast<uint32_t>(i / 3 + 1));
        record->SetParentId(static_cast<uint32_t>(i / 300 + 1));
        record->SetAfileId(1);
        record->SetOffset(i * 4096);
        record->SetAppSize(i);
        record->SetOrderBy(1700000000 + i);
        record->SetBirthImage(1);
        record->SetVersionGuid(GuidOf(i));
        if (versions->AddRecord() != I2::kAddRecordAdded) return 0;
    }
    (void)common.GetStore()->Commit();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double BareSqlite(const std::string& dir) {
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/bare.db").c_str(), &db);
    // The table must exist before the INSERT is prepared, since SQLite resolves it at that point.
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE v (id INTEGER PRIMARY KEY, node INTEGER, parent INTEGER, name_id INTEGER,"
                 " afile INTEGER, offset INTEGER, app_size INTEGER, disk_size INTEGER, mtime INTEGER, ctime INTEGER,"
                 " flags INTEGER, idx_flags INTEGER, order_by INTEGER, birth INTEGER, death INTEGER, guid BLOB);"
                 "CREATE INDEX v1 ON v(guid); CREATE INDEX v2 ON v(node, order_by); CREATE INDEX v3 ON v(parent);"
                 "CREATE INDEX v4 ON v(afile); CREATE INDEX v5 ON v(birth);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    // The NULL id lets SQLite assign the row id. The six parameters are node, parent, offset,
    // app_size, order_by and guid.
    sqlite3_prepare_v2(db,
                       "INSERT INTO v VALUES (NULL, ?, ?, 0, 1, ?, ?, 0, 0, 0, 0, 0, ?, 1, 0, ?)", -1, &insert,
                       nullptr);
    auto start = std::chrono::steady_clock::now();
    // Without an explicit transaction each step would commit on its own.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (uint64_t i = 1; i <= kRows; ++i) {
        std::string guid = GuidOf(i);
        sqlite3_bind_int64(insert, 1, static_cast<int64_t>(i / 3 + 1));
        sqlite3_bind_int64(insert, 2, static_cast<int64_t>(i / 300 + 1));
        sqlite3_bind_int64(insert, 3, static_cast<int64_t>(i * 4096));
        sqlite3_bind_int64(insert, 4, static_cast<int64_t>(i));
        sqlite3_bind_int64(insert, 5, static_cast<int64_t>(1700000000 + i));
        // The length is explicit because a guid contains zero bytes.
        sqlite3_bind_blob(insert, 6, guid.data(), 16, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        // A stepped statement must be reset before it can be bound again.
        sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // Read before the close, whose WAL checkpoint would otherwise be counted.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return seconds;
}

void BM_MillionVersionsThroughViewsVsBareSqlite(benchmark::State& state) {
    for (auto _ : state) {
        const std::string viewsDir = MakeTempDir();
        const std::string bareDir = MakeTempDir();
        const double views = ThroughViews(viewsDir);
        const double bare = BareSqlite(bareDir);
        // Both directories go before the failure check, so a failed run leaves none behind.
        std::filesystem::remove_all(viewsDir);
        std::filesystem::remove_all(bareDir);
        if (views <= 0 || bare <= 0) {
            state.SkipWithError("insert failed");
            return;
        }
        state.counters["views_rows_per_s"] = kRows / views;
        state.counters["bare_rows_per_s"] = kRows / bare;
        // Time over time: 12 s against 8 s gives 1.5.
        state.counters["ratio"] = views / bare;
        std::printf("views: %.0f rows/s, bare SQLite: %.0f rows/s, ratio %.2f (goal <= 1.5)\n", kRows / views,
                    kRows / bare, views / bare);
    }
}
// One iteration, as each fills two databases from scratch.
BENCHMARK(BM_MillionVersionsThroughViewsVsBareSqlite)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
