// A compaction's copy put in the index's place while a connection of the same process still holds
// the old file: that connection refuses to write, and its close neither copies the new file's
// write-ahead log into the old file nor removes it, so the new file's commits stay.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace I2
