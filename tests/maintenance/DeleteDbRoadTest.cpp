// A delete request through the compaction handler: the database goes, files and cache, unless its
// names could lead out of the index home.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/EvLogSink.h"
#include "core/IdxFSApp.h"
#include "maintenance/MaintenanceRoad.h"

namespace IdxTest {
namespace {

// As the options value of a compaction request, this makes the handler delete the database.
constexpr int64_t kDeleteDatabase = 8;

class DeleteDbRoadTest : public MaintenanceRoadTest {
protected:
    // Starts from an ordinary compaction request and replaces its options, group and database
    // name, so the delete takes the same way through the handler as a compaction.
    Indexing::CompactDbReq* DeleteRequest(const std::string& group, const std::string& name) {
        Indexing::CompactDbReq* request = CompactRequest(false);
        request->set(Indexing::CompactDbReq::kOptions, kDeleteDatabase);
        request->set(Indexing::CompactDbReq::kGroup, group);
        request->set(Indexing::CompactDbReq::kDbName, name);
        return request;
    }
};

TEST_F(DeleteDbRoadTest, NamesThatLeaveTheHomeAreRefused) {
    // "d..b1" is refused although its dots stand inside a name. The last name needs its explicit
    // length of 5: built from the literal alone, the string would end at the null and lose the
    // part under test.
    for (const auto& [group, name] : std::vector<std::pair<std::string, std::string>>{
             {PlayedIndex::kBackupSet, "d..b1"}, {"..", PlayedIndex::kDbName}, {PlayedIndex::kBackupSet, "/"},
             {PlayedIndex::kBackupSet, std::string("db1\0x", 5)}}) {
        SCOPED_TRACE(group + ":" + name);
        // A new capture for each pair, so a message logged for an earlier name cannot satisfy the
        // checks of this one.
        EvLogCapture log;
        Compact(DeleteRequest(group, name));
        EXPECT_TRUE(log.Contains("ProcessDeleteDbReq failed with Error [")) << testing::PrintToString(log.Texts());
        EXPECT_TRUE(log.Contains("Invalid DBGroup:DBName ["));
        EXPECT_TRUE(std::filesystem::exists(DbDir() + "/index.db"));
        EXPECT_TRUE(I2::IdxCTreeDbManager::Instance()->IsDbCached(Params()));
    }
    // The same index went through all the refusals and must still be readable.
    EXPECT_FALSE(PathsOf(Read(RequestBuilder::Browse("/home").View("default", "1"))).empty());
}

TEST_F(DeleteDbRoadTest, ADeleteRemovesTheDirectoryAndTheCache) {
    // Shows that there is something to lose, so the checks after the delete cannot pass on an
    // index that was never readable.
    ASSERT_FALSE(PathsOf(Read(RequestBuilder::Browse("/home").View("default", "1"))).empty());
    Compact(DeleteRequest(PlayedIndex::kBackupSet, PlayedIndex::kDbName));
    EXPECT_FALSE(std::filesystem::exists(DbDir()));
    EXPECT_FALSE(I2::IdxCTreeDbManager::Instance()->IsDbCached(Params()));
    std::unique_ptr<I2::IdxCTreeApp> app(I2::CreateIdxCTreeApp(s_index->AppType()));
    EXPECT_EQ(app->OpenDb(Params(), I2::DBMODE_READ).GetErrNo(), 2);
    // The worker gave back its lock and the database mutex.
    EXPECT_TRUE(I2::IdxCTreeDbManager::Instance()->GetLockKinds(Params(), kCompactionJob).empty());
    // Uses the "group:name" form of the database's name; the call could not succeed if the worker
    // still held the mutex.
    EXPECT_TRUE(I2::IdxCTreeDbManager::Instance()->AcquireDbMutex(std::string(PlayedIndex::kBackupSet) + ":" +
                                                                   PlayedIndex::kDbName));
}

}  // namespace
}  // namespace IdxTest
