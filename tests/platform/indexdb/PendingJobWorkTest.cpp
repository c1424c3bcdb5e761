// What a job keeps in the index for its commit follows the unit that kept it, comes back in the
// order kept, per job, and goes only when cleared (by its key or by a key prefix).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/IndexDbFixture.h"
#include "indexdb/IndexStore.h"
#include "indexdb/PendingJobWork.h"

namespace I2 {
namespace {

using IdxTest::TempDir;

std::vector<std::string> Commands(IndexStore& store, const std::string& job) {
    std::vector<std::string> commands;
    EXPECT_TRUE(PendingJobWork::ReadCommands(store, job, commands).IsSuccess());
    return commands;
}

std::string CommitInfo(IndexStore& store, const std::string& job) {
    std::string info;
    bool found = false;
    EXPECT_TRUE(PendingJobWork::ReadCommitInfo(store, job, info, found).IsSuccess());
    return found ? info : "<none>";
}

TEST(PendingJobWorkTest, KeptWorkFollowsItsUnitAndIsReadPerJobInOrder) {
    TempDir dir;
    std::shared_ptr<IndexStore> store;
    ASSERT_TRUE(IndexStore::Open(dir.Path(), true, store).IsSuccess());
    {
        IndexTransaction failedLog(store);
        ASSERT_TRUE(failedLog.Begin().IsSuccess());
        ASSERT_TRUE(PendingJobWork::AddCommand(*store, "job-a", "lost").IsSuccess());
        ASSERT_TRUE(PendingJobWork::SetCommitInfo(*store, "job-a", "lost info").IsSuccess());
    }  // rolled back, as a log that fails or a process killed before its commit
    EXPECT_TRUE(Commands(*store, "job-a").empty());
    EXPECT_EQ(CommitInfo(*store, "job-a"), "<none>");

    for (const char* command : {"copy 1", "copy 2", "copy 3"}) {
        IndexTransaction log(store);
        ASSERT_TRUE(log.Begin().IsSuccess());
        ASSERT_TRUE(PendingJobWork::AddCommand(*store, "job-a", command).IsSuccess());
        ASSERT_TRUE(log.Commit().IsSuccess());
    }
    const std::string withZero("bytes\0kept", 10);
    ASSERT_TRUE(PendingJobWork::AddCommand(*store, "job-a", withZero).IsSuccess());
    ASSERT_TRUE(PendingJobWork::AddCommand(*store, "job-b", "other job").IsSuccess());
    ASSERT_TRUE(PendingJobWork::SetCommitInfo(*store, "job-a", "first").IsSuccess());
    ASSERT_TRUE(PendingJobWork::SetCommitInfo(*store, "job-a", "sent again").IsSuccess());

    // Read again on a connection of its own, as after a restart.
    std::shared_ptr<IndexStore> reopened;
    ASSERT_TRUE(IndexStore::Open(dir.Path(), false, reopened).IsSuccess());
    EXPECT_EQ(Commands(*reopened, "job-a"), (std::vector<std::string>{"copy 1", "copy 2", "copy 3", withZero}));
    EXPECT_EQ(CommitInfo(*reopened, "job-a"), "sent again");
    EXPECT_EQ(Commands(*reopened, "job-b"), std::vector<std::string>{"other job"});

    ASSERT_TRUE(PendingJobWork::Clear(*reopened, "job-a").IsSuccess());
    EXPECT_TRUE(Commands(*reopened, "job-a").empty());
    EXPECT_EQ(CommitInfo(*reopened, "job-a"), "<none>");
    EXPECT_EQ(Commands(*reopened, "job-b"), std::vector<std::string>{"other job"});
    EXPECT_TRUE(PendingJobWork::Clear(*reopened, "no such job").IsSuccess());

    // Cleared by prefix, the key's characters are its own: no pattern, no neighbouring job id.
    for (const char* key : {"1:db_a:5:2", "1:db_a:5:4", "1:dbXa:5:2", "1:db_a:55:2"}) {
        ASSERT_TRUE(PendingJobWork::AddCommand(*reopened, key, "copy").IsSuccess());
    }
    ASSERT_TRUE(PendingJobWork::ClearKeysStartingWith(*reopened, "1:db_a:5:").IsSuccess());
    for (const auto& [key, left] : {std::pair{"1:db_a:5:2", 0u}, std::pair{"1:db_a:5:4", 0u},
                                    std::pair{"1:dbXa:5:2", 1u}, std::pair{"1:db_a:55:2", 1u}}) {
        EXPECT_EQ(Commands(*reopened, key).size(), left) << key;
    }
}

int64_t SchemaVersion(IndexStore& store) {
    int64_t version = -1;
    EXPECT_TRUE(store.QueryInt("PRAGMA schema_version", {}, version).IsSuccess());
    return version;
}

// A job keeps its first work in the middle of its playback: a file made now has the table from its
// birth, so that keeping it changes no schema (which would make every statement prepared on the
// file prepare again); a file made before the table gets it at its first use, and keeps work as well.
TEST(PendingJobWorkTest, NewFilesHoldTheTableFromBirthAndOlderFilesGetItAtFirstUse) {
    for (const bool madeBefore : {false, true}) {
        SCOPED_TRACE(madeBefore ? "file made before the table" : "file made now");
        TempDir dir;
        std::shared_ptr<IndexStore> store;
        ASSERT_TRUE(IndexStore::Open(dir.Path(), true, store).IsSuccess());
        if (madeBefore) {
            ASSERT_TRUE(store->Execute("DROP TABLE pending_job_work").IsSuccess());
        }
        const int64_t schemaBefore = SchemaVersion(*store);
        {
            IndexTransaction log(store);
            ASSERT_TRUE(log.Begin().IsSuccess());
            ASSERT_TRUE(PendingJobWork::SetCommitInfo(*store, "job-a", "info").IsSuccess());
            ASSERT_TRUE(PendingJobWork::AddCommand(*store, "job-a", "copy").IsSuccess());
            ASSERT_TRUE(log.Commit().IsSuccess());
        }
        EXPECT_EQ(SchemaVersion(*store) != schemaBefore, madeBefore);
        std::shared_ptr<IndexStore> reopened;
        ASSERT_TRUE(IndexStore::Open(dir.Path(), false, reopened).IsSuccess());
        EXPECT_EQ(CommitInfo(*reopened, "job-a"), "info");
        EXPECT_EQ(Commands(*reopened, "job-a"), std::vector<std::string>{"copy"});
    }
}

}  // namespace
}  // namespace I2
