// A temporary index database directory with its common view and file-system views open on one
// store, and a helper that adds a file or folder with one version, as playback does.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/GuidKeyBlocks.h"
#include "indexdb/IndexStore.h"
#include "indexdb/VersionGuids.h"
#include "support/ActionLogFixture.h"

namespace IdxTest {

// A fresh scratch directory for one index database.
class TempDir : public ScratchDirectory {
public:
    TempDir() : ScratchDirectory("idxdb") {}
    const std::string& Path() const { return path(); }
};

struct OpenDatabase {
    // Opens (creating when missing) the common view and an FS view per id under dbDir.
    explicit OpenDatabase(const std::string& dbDir, std::initializer_list<const char*> fsViewIds = {"V1"},
                          char delimiter = '/', bool caseSensitive = true) {
        I2::DbViewProps props(caseSensitive, delimiter, false);
        EXPECT_TRUE(common.create(dbDir, props).IsSuccess());
        for (const char* id : fsViewIds) {
            auto view = std::make_unique<I2::FSView>();
            view->SetCommonView(&common);
            KeskError err = view->create(dbDir + "/" + id + "/C1", props);
            EXPECT_TRUE(err.IsSuccess()) << err.AsString();
            view->setComponentViewId("C1", id);
            views.push_back(std::move(view));
        }
    }
    I2::IndexStore& Store() { return *common.GetStore(); }

    I2::CommonView common;
    std::vector<std::unique_ptr<I2::FSView>> views;
};

// A connection of its own on a database made before (by OpenDatabase): its common view and the
// file-system view V1, opened as a browse opens them. With a view cache, the view shares what the
// cache keeps for every open of it (the unmerged GUIDs).
struct OpenedView {
    explicit OpenedView(const std::string& dbDir, I2::DbViewCache* cache = nullptr) {
        const I2::DbViewProps props(true, '/', false);
        EXPECT_TRUE(common.open(dbDir, props, 1, nullptr).IsSuccess());
        view.SetCommonView(&common);
        EXPECT_TRUE(view.open(dbDir + "/V1/C1", props, 1, cache).IsSuccess());
    }
    I2::CommonView common;
    I2::FSView view;
};

// count pairs of GUIDs that differ but share their merged key (GuidKey), each pair a key of its own:
// random GUIDs until their keys meet (some 2^16 of them a pair).
inline std::vector<std::pair<std::string, std::string>> PairsSharingAKey(size_t count, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::unordered_map<int64_t, std::string> byKey;
    std::vector<std::pair<std::string, std::string>> pairs;
    while (pairs.size() < count) {
        std::string guid(16, '\0');
        for (char& byte : guid) byte = static_cast<char>(random());
        auto [at, added] = byKey.emplace(I2::GuidKey(guid.data()), guid);
        if (!added && !at->second.empty() && at->second != guid) {
            pairs.emplace_back(at->second, guid);
            at->second.clear();  // a third GUID of the key makes no second pair of it
        }
    }
    return pairs;
}

// The table beside view's version table that keeps its folders' rewritten sizes.
inline std::string FolderSizesKeptAside(I2::FSView& view) {
    return view.GetVersionTable()->GetTableName() + "_folder_size";
}

// Makes db's first view (under dbDir/V1/C1) one made by older code: sql turns its tables into that
// layout, and the view is opened again to take the tables' layout anew.
inline void ReshapeFirstView(OpenDatabase& db, const std::string& dbDir, const std::string& sql) {
    I2::FSView& view = *db.views[0];
    ASSERT_TRUE(db.Store().Execute(sql).IsSuccess());
    ASSERT_TRUE(view.close().IsSuccess());
    ASSERT_TRUE(view.open(dbDir + "/V1/C1", I2::DbViewProps(true, '/', false), 1, nullptr).IsSuccess());
}

// Makes db's first view one made before folders' sizes were kept aside: its side table dropped.
inline void DropFolderSizesKeptAside(OpenDatabase& db, const std::string& dbDir) {
    ReshapeFirstView(db, dbDir, "DROP TABLE " + FolderSizesKeptAside(*db.views[0]));
}

// Merges the GUIDs of every file-system view of db into their GUID tables, in a transaction of its
// own, as a job's commit does.
inline KeskError MergeGuids(OpenDatabase& db) {
    I2::IndexTransaction unit(db.common.GetStoreShared());
    KeskError err = unit.Begin();
    if (err.IsSuccess()) err = I2::RowGuidSet::MergeAll(db.Store());
    if (err.IsSuccess()) err = unit.Commit();
    return err;
}

// Makes db's views ones made before the merged GUID keys were kept in blocks: their block tables
// dropped, so that merges make a table of a pair per entry, made at the first merge.
// REQUIRES: nothing was searched or written through db's views yet.
inline void DropGuidKeyBlocks(OpenDatabase& db) {
    for (const auto& view : db.views) {
        for (const std::string& table : {view->GetVersionTable()->GetTableName(), view->GetNodeTable()->GetTableName()}) {
            ASSERT_TRUE(db.Store().Execute("DROP TABLE " + I2::GuidKeyBlocks::TableOf(table)).IsSuccess());
        }
    }
}

// The (key, row) pairs merged for table's GUIDs, in key then row order, whichever of the layouts of
// keys the file keeps.
inline std::vector<I2::GuidKeyBlocks::Pair> MergedGuidPairs(OpenDatabase& db, const I2::GuidColumn& column,
                                                            const std::string& table) {
    std::vector<I2::GuidKeyBlocks::Pair> pairs;
    bool blocks = false;
    EXPECT_TRUE(I2::GuidKeyBlocks::Kept(db.Store(), table, blocks).IsSuccess());
    const std::string sql = blocks ? "SELECT first_key, pairs FROM " + I2::GuidKeyBlocks::TableOf(table) + " ORDER BY first_key"
                                   : "SELECT key, " + std::string(column.row) + " FROM " +
                                         I2::RowGuidSet::GuidTableOf(table, false) + " ORDER BY 1, 2";
    sqlite3_stmt* stmt = nullptr;
    EXPECT_TRUE(db.Store().Prepare(sql, stmt).IsSuccess());
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
        const int64_t key = sqlite3_column_int64(stmt, 0);
        if (!blocks) {
            pairs.push_back({key, static_cast<uint64_t>(sqlite3_column_int64(stmt, 1))});
            continue;
        }
        const void* block = sqlite3_column_blob(stmt, 1);
        EXPECT_TRUE(I2::GuidKeyBlocks::Decode(key, block, static_cast<size_t>(sqlite3_column_bytes(stmt, 1)), pairs));
    }
    if (stmt != nullptr) sqlite3_reset(stmt);
    return pairs;
}

// The integer the SQL text answers on db's store, its parameters ?1.. bound from params (-1, and a
// failure, when it cannot be read).
inline int64_t QueryValue(OpenDatabase& db, const std::string& sql, std::vector<int64_t> params = {}) {
    int64_t value = -1;
    KeskError err = db.Store().QueryInt(sql, params, value);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    return value;
}

// From now on SQLite refuses every row added to table, with the message "refused": a temporary
// trigger made behind the store's back, so rows a table holds back stay held. A rollback of the
// open transaction takes it away. With raise "ROLLBACK", SQLite undoes the whole transaction as it
// refuses, as it may on a full disk or a failed write.
inline void RefuseRowsOf(OpenDatabase& db, const std::string& table, const std::string& raise = "ABORT") {
    const std::string sql = "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main." + table + " BEGIN SELECT RAISE(" +
                            raise + ", 'refused'); END";
    ASSERT_EQ(sqlite3_exec(db.Store().Handle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
}

// Adds path with one version born in image at backupTime; returns the version id (0 on failure).
inline uint64_t AddItem(I2::FSView& view, const std::string& path, bool isFolder, uint32_t image = 1,
                        uint64_t backupTime = 100, std::string versionGuid = {}) {
    uint32_t node = 0, parent = 0;
    bool isNew = false;
    KeskError err = view.AddNode(image, 1, backupTime, path, "", "", "", "", view.GetDelimiter(), true, isFolder,
                                 node, parent, isNew);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    I2::FSVersionItem item;
    item.backupTime = backupTime;
    item.flags = isFolder ? 1u : 0u;
    item.versionGuid = std::move(versionGuid);
    uint64_t versionId = 0;
    err = view.AddVersionWithNodeLock(image, 1, node, parent, "", item, false, false, isNew, &versionId);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    return versionId;
}

}  // namespace IdxTest
