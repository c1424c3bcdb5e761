// The host's read of search-accelerator statistics, through an application made by the factory,
// on an index whose spread the test knows: 100 folders holding 1 to 100 files.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "core/AcceleratorStatistics.h"
#include "core/IdxAppFactory.h"
#include "core/IdxCTreeApp.h"
#include "support/PlayedIndexSuite.h"

namespace IdxTest {
namespace {

constexpr int kFolders = 100;

// Folders /d1 to /d100, folder k holding the files f1 to fk.
PlayedJob SpreadJob() {
    PlayedJob job;
    for (int folder = 1; folder <= kFolders; ++folder) {
        const std::string path = "/d" + std::to_string(folder);
        job.items.push_back(FolderItem(path));
        for (int file = 1; file <= folder; ++file) {
            job.items.push_back(FileItem(path + "/f" + std::to_string(file)));
        }
    }
    return job;
}

class AcceleratorStatisticsTest : public PlayedIndexSuite {
protected:
    static void SetUpTestSuite() { PlaySuiteIndex(29, "accelerator-statistics", {SpreadJob()}); }

    KeskError Read(int setting, const std::vector<std::string>& names, I2::AcceleratorStatisticsMap& statistics,
                   bool byNodes = false) {
        std::unique_ptr<I2::IdxCTreeApp> app(I2::CreateIdxCTreeApp(s_index->AppType()));
        EXPECT_NE(app, nullptr);
        if (!app) return KeskError();
        return app->GetAcceleratorStatistics(I2::db_params_t(PlayedIndex::kBackupSet, PlayedIndex::kDbName), setting,
                                             names, statistics, byNodes);
    }
};

TEST_F(AcceleratorStatisticsTest, ParentAcceleratorGivesTheFixturesSpread) {
    // The root holds the 100 folders, folder k holds k files: 101 keys, 100 + 5050 versions, whose
    // mean per key is 50 (truncated); 100 is the only count two keys share (the root and /d100).
    const uint64_t keys = 101;
    const uint64_t sum = 100 + 5050;
    const uint64_t least = 1;
    const uint64_t most = 100;
    const uint64_t mode = 100;

    for (bool byNodes : {false, true}) {
        SCOPED_TRACE(byNodes ? "by nodes" : "all versions");
        I2::AcceleratorStatisticsMap statistics;
        KeskError err = Read(4, {"parent"}, statistics, byNodes);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        ASSERT_EQ(statistics.size(), 1u);
        ASSERT_EQ(statistics["1"].size(), 1u);
        const I2::AcceleratorStatistics& record = statistics["1"][0];
        EXPECT_EQ(record.acceleratorName, "parent");
        EXPECT_EQ(record.numberOfKeys, keys);
        EXPECT_EQ(record.frequencySum, sum);
        EXPECT_EQ(record.mean, 50u);
        EXPECT_EQ(record.mode, mode);
        EXPECT_EQ(record.minimum.frequency, least);
        EXPECT_EQ(record.maximum.frequency, most);
        EXPECT_EQ(record.amplitude, most - least);
        EXPECT_NE(record.minimum.key, record.maximum.key);
        ASSERT_EQ(record.buckets.size(), 4u);
        uint64_t bucketKeys = 0;
        uint64_t bucketSum = 0;
        for (const auto& bucket : record.buckets) {
            bucketKeys += bucket.firstValue;
            bucketSum += bucket.secondValue;
        }
        EXPECT_EQ(bucketKeys, keys);
        EXPECT_EQ(bucketSum, sum);
    }
}

TEST_F(AcceleratorStatisticsTest, BucketSettingIsReadAsEightBits) {
    for (const auto& [setting, buckets] : std::vector<std::pair<int, size_t>>{{256, 0}, {258, 2}, {0, 0}}) {
        SCOPED_TRACE(setting);
        I2::AcceleratorStatisticsMap statistics;
        ASSERT_TRUE(Read(setting, {"parent"}, statistics).IsSuccess());
        EXPECT_EQ(statistics["1"].at(0).buckets.size(), buckets);
    }
}

TEST_F(AcceleratorStatisticsTest, UnknownNameFailsAndKeepsWhatCameBefore) {
    I2::AcceleratorStatisticsMap statistics;
    statistics["1"].push_back(I2::AcceleratorStatistics{});
    statistics["1"].back().acceleratorName = "earlier";
    const KeskError err = Read(0, {"parent", "modifiedTime", "noSuchAccelerator", "parent"}, statistics);
    EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22);
    EXPECT_NE(err.GetText().find("Unknown search accelerator [noSuchAccelerator]"), std::string::npos) << err.GetText();
    ASSERT_EQ(statistics["1"].size(), 3u);
    EXPECT_EQ(statistics["1"][0].acceleratorName, "earlier");
    EXPECT_EQ(statistics["1"][1].acceleratorName, "parent");
    EXPECT_EQ(statistics["1"][2].acceleratorName, "modifiedTime");
    // Every version has a modification time, the root's own included (it has no parent).
    EXPECT_EQ(statistics["1"][2].frequencySum, 1u + 100u + 5050u);
}

}  // namespace
}  // namespace IdxTest
