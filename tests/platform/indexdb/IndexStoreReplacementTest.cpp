// A compaction's copy put in the index's place while a connection of the same process still holds
// the old file: that connection refuses to write, and its close neither copies the new file's
// write-ahead log into the old file nor removes it, so the new file's commits stay. And the sealing
// that comes before: SQLite's whole check of the sealed copy, run in parts side by side, still finds
// what each part alone looks for.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "indexdb/IndexStore.h"
#include "support/IndexDbFixture.h"

namespace I2 {
namespace {

using IdxTest::TempDir;

KeskError CommitPlayed(IndexStore& store, const std::string& logKey) {
    KeskError err = store.Begin();
    if (err.IsSuccess()) err = store.MarkLogPlayed(logKey);
    if (err.IsSuccess()) err = store.Commit();
    return err;
}

bool Played(const std::string& dbDir, const std::string& logKey) {
    std::shared_ptr<IndexStore> reader;
    bool played = false;
    return IndexStore::OpenForReading(dbDir, reader).IsSuccess() && reader->IsLogPlayed(logKey, played).IsSuccess() &&
           played;
}

int64_t LogSize(const std::string& dbDir) {
    struct stat status;
    const std::string log = dbDir + "/" + IndexStore::kFileName + "-wal";
    return ::stat(log.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

TEST(IndexStoreReplacementTest, AConnectionOnTheReplacedFileRefusesToWriteAndLeavesTheNewFilesLogAlone) {
    TempDir dir;
    const std::string dbDir = dir.Path() + "/db";
    const std::string copyDir = dir.Path() + "/copy";
    std::shared_ptr<IndexStore> old;
    ASSERT_TRUE(IndexStore::Open(dbDir, true, old).IsSuccess());
    KeskError err = CommitPlayed(*old, "before");
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();

    ASSERT_TRUE(std::filesystem::create_directories(copyDir));
    err = IndexStore::CopyInto(dbDir, copyDir);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    ASSERT_TRUE(IndexStore::SealCopy(copyDir).IsSuccess());
    err = IndexStore::ReplaceWithCopy(dbDir, copyDir);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();

    err = old->Begin();
    EXPECT_EQ(err.GetErrNo(), 1003) << err.AsString();
    EXPECT_TRUE(old->WasReplaced());

    // The new file's commit lies in the log the two files' names share.
    std::shared_ptr<IndexStore> fresh;
    ASSERT_TRUE(IndexStore::Open(dbDir, false, fresh).IsSuccess());
    ASSERT_TRUE(CommitPlayed(*fresh, "after").IsSuccess());
    ASSERT_GT(LogSize(dbDir), 0);

    old.reset();
    EXPECT_GT(LogSize(dbDir), 0);
    EXPECT_TRUE(Played(dbDir, "after"));
    EXPECT_TRUE(Played(dbDir, "before"));
    fresh.reset();
    IndexStore::CloseIdle(dbDir);
    EXPECT_TRUE(Played(dbDir, "after"));
}

// A damage of the copy's rows that only one part of SQLite's check finds: an index whose entries
// no longer follow its definition (indexes against their tables), and a null where the table now
// forbids one, in a table without an index (the check of every tree's structure and values).
struct CopyDamage {
    const char* what;
    const char* schemaEdit;  // applied to the work copy's schema, as a damage would leave it
    const char* finding;     // what the refusal names
};

const CopyDamage kCopyDamages[] = {
    {"none", nullptr, nullptr},
    {"an index out of step with its table",
     "UPDATE sqlite_master SET sql = 'CREATE INDEX indexed_by_a ON indexed(b)' WHERE name = 'indexed_by_a'",
     "indexed_by_a"},
    {"a null in a column that forbids it",
     "UPDATE sqlite_master SET sql = 'CREATE TABLE plain (a NOT NULL, b)' WHERE name = 'plain'", "plain.a"},
};

TEST(IndexStoreReplacementTest, TheSealedCopyIsCheckedByEveryPartOfSQLitesCheck) {
    for (const CopyDamage& damage : kCopyDamages) {
        SCOPED_TRACE(damage.what);
        TempDir dir;
        const std::string dbDir = dir.Path() + "/db";
        const std::string copyDir = dir.Path() + "/copy";
        {
            std::shared_ptr<IndexStore> store;
            ASSERT_TRUE(IndexStore::Open(dbDir, true, store).IsSuccess());
            KeskError err = store->Execute(
                "CREATE TABLE indexed (a, b); CREATE INDEX indexed_by_a ON indexed(a);"
                "CREATE TABLE plain (a, b);"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                "INSERT INTO indexed SELECT i, 1000 - i FROM n;"
                "INSERT INTO plain VALUES (1, 1), (NULL, 2), (3, 3);");
            ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        }
        IndexStore::CloseIdle(dbDir);
        ASSERT_TRUE(std::filesystem::create_directories(copyDir));
        KeskError err = IndexStore::CopyInto(dbDir, copyDir);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        if (damage.schemaEdit != nullptr) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open((copyDir + "/" + IndexStore::kFileName).c_str(), &db), SQLITE_OK);
            const std::string edit = std::string("PRAGMA writable_schema = ON;") + damage.schemaEdit + ";";
            EXPECT_EQ(sqlite3_exec(db, edit.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
            sqlite3_close(db);
        }

        err = IndexStore::SealCopy(copyDir);
        IndexStore::DropCopySource(copyDir);
        if (damage.finding == nullptr) {
            EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        } else {
            EXPECT_EQ(err.GetErrNo(), 1001);
            EXPECT_NE(err.AsString().find(damage.finding), std::string::npos) << err.AsString();
        }
    }
}

}  // namespace
}  // namespace I2
