// The extents of container files (large files kept as extents) as the roads that meet one answer
// them: restores and media listings handed to HandleBrowseReqMsg on an index where job 1 backs up
// /big (4 extents), /acl (2 extents) and /aclreg (a regular file), and job 2 rewrites extent 1 of
// /big (and sends an extent 7 its count does not hold) and backs up ACL-only versions of /acl,
// /aclreg and /aclnone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <tuple>
#include <vector>

#include "base/EvDebug.h"
#include "base/EvLogSink.h"
#include "base/IdxUtils.h"
#include "browse/BrowseRoadSuite.h"
#include "core/BackupTypes.h"
#include "framework/ActionLogCommands.h"
#include "results/FSAppRestoreResponseFormatter.h"

namespace I2::BrowseRoad {
namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using IdxTest::PlayedIndex;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;

constexpr int64_t kJob1Time = 1700000000;
constexpr int64_t kJob2Time = kJob1Time + 100000;
constexpr int64_t kExtentSize = 4096;
constexpr int64_t kRewriteOffset = 900000;  // job 2's copy of /big's extent 1

PlayedItem Container(const std::string& path, int64_t extents) {
    PlayedItem item = IdxTest::FileItem(path);
    item.extentCount = extents;
    item.extentSize = kExtentSize;
    return item;
}

// An ACL-only version of a container: flagged as holding extents, with none of its own.
PlayedItem AclOnlyContainer(const std::string& path) {
    PlayedItem item = Container(path, 2);
    item.missingExtents = {0, 1};
    item.aclOnly = true;
    return item;
}

KeskMessageBase ExtentOf(const PlayedJob& owner, const std::string& path, int64_t id, int64_t afileNumber, int64_t offset,
                         int64_t backupTime) {
    ActionLogCommands::FSExtentSpec extent;
    extent.extentId = id;
    extent.archiveFileNumber = afileNumber;
    extent.offset = offset;
    extent.size = kExtentSize;
    extent.backupTime = backupTime;
    extent.containerVersionGuid = PlayedIndex::VersionGuidOf(owner, path);
    return ActionLogCommands::MakeAddFSExtent(extent);
}

PlayedJob FirstJob() {
    PlayedJob first;
    first.jobId = 1;
    first.backupTime = kJob1Time;
    first.items = {Container("/big", 4), Container("/acl", 2), IdxTest::FileItem("/aclreg", 777)};
    return first;
}

std::vector<PlayedJob> ContainerJobs() {
    PlayedJob second;
    second.jobId = 2;
    second.backupType = kBackupTypeIncremental;
    second.backupTime = kJob2Time;
    second.items = {AclOnlyContainer("/acl"), AclOnlyContainer("/aclreg"), AclOnlyContainer("/aclnone")};
    second.commands = {ExtentOf(FirstJob(), "/big", 1, 2, kRewriteOffset, kJob2Time),
                       ExtentOf(FirstJob(), "/big", 7, 2, kRewriteOffset + kExtentSize, kJob2Time)};
    return {FirstJob(), second};
}

std::string ExtentPath(const std::string& container, uint64_t id) {
    char buffer[64] = {};
    return container + "/" + Utils::ExtentNameConverter::Extent_dec_to_base32_v2(id, buffer, 8);
}

// An item as compared here: path, archive file, offset, version GUID.
using Place = std::tuple<std::string, int64_t, int64_t, std::string>;

std::vector<Place> PlacesOf(const Received& received) {
    std::vector<Place> places;
    for (const BrowseData& item : received.items) {
        const auto advanced = item.get(BrowseData::kAdvanced);
        places.emplace_back(item.get(BrowseData::kPath), advanced.get(BrowseDataAdvanced::kAfileNumber),
                            advanced.get(BrowseDataAdvanced::kOffset), advanced.get(BrowseDataAdvanced::kVersionGuid));
    }
    std::sort(places.begin(), places.end());
    return places;
}

class ContainerExtentsRoadTest : public BrowseRoadSuite {
protected:
    static void SetUpTestSuite() { PlayEachAtItsTime("container-extents", ContainerJobs()); }
    // The lines of each copy passed over are written at level 7: applications made from now on
    // write them.
    void SetUp() override {
        m_level = EvDebug::GetDefaultDebugLevel();
        EvDebug::SetDefaultDebugLevel(7);
        BrowseRoadSuite::SetUp();
    }
    void TearDown() override {
        BrowseRoadSuite::TearDown();
        EvDebug::SetDefaultDebugLevel(m_level);
    }

    Received Restore(const std::string& path, int64_t toTime = 0xFFFFFFFF) {
        return Send(IdxTest::RequestBuilder::Restore(path).Times(0, toTime));
    }
    static std::string Guid(const PlayedJob& job, const std::string& path) {
        std::string guid = PlayedIndex::VersionGuidOf(job, path);
        std::transform(guid.begin(), guid.end(), guid.begin(), [](unsigned char c) { return std::tolower(c); });
        return guid;
    }
    // Where job 1 put extent id of the container path, the nth container it wrote (each follows
    // the data of the items before it).
    static int64_t FirstJobOffset(int64_t base, int64_t id) { return base + id * kExtentSize; }

    int m_level = 0;
};

TEST_F(ContainerExtentsRoadTest, EachExtentFromItsNewestValidCopy) {
    const std::string big = Guid(FirstJob(), "/big");
    // Job 1's data: /big's four extents from offset 0.
    struct Case {
        const char* name;
        int64_t toTime;
        Place extent1;
    };
    const Case cases[] = {
        {"job 2's copy is newer", 0xFFFFFFFF, {ExtentPath("/big", 1), 2, kRewriteOffset, big}},
        {"before job 2, job 1's", kJob1Time + 10, {ExtentPath("/big", 1), 1, FirstJobOffset(0, 1), big}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EvLogCapture logs;
        const Received received = Restore("/big", c.toTime);
        EXPECT_TRUE(received.failure.empty()) << received.failure;
        std::vector<Place> extents;
        for (const Place& place : PlacesOf(received)) {
            if (std::get<0>(place) != "/big") extents.push_back(place);
        }
        // Extent 7 lies beyond the count of 4: never sent.
        const std::vector<Place> expected = {{ExtentPath("/big", 0), 1, FirstJobOffset(0, 0), big},
                                             c.extent1,
                                             {ExtentPath("/big", 2), 1, FirstJobOffset(0, 2), big},
                                             {ExtentPath("/big", 3), 1, FirstJobOffset(0, 3), big}};
        EXPECT_EQ(extents, expected);
        EXPECT_EQ(logs.Contains("Another version for extent [1]"), c.toTime != kJob1Time + 10);
    }
}

TEST_F(ContainerExtentsRoadTest, AnAclOnlyVersionTakesItsDataFromTheFullVersion) {
    // /acl: the full version's extents, under the full version's GUID.
    Received received = Restore("/acl");
    EXPECT_TRUE(received.failure.empty()) << received.failure;
    std::vector<std::string> paths;
    for (const Place& place : PlacesOf(received)) {
        if (std::get<0>(place) == "/acl") continue;
        paths.push_back(std::get<0>(place));
        EXPECT_EQ(std::get<1>(place), 1);
        EXPECT_EQ(std::get<3>(place), Guid(FirstJob(), "/acl"));
    }
    EXPECT_EQ(paths, (std::vector<std::string>{ExtentPath("/acl", 0), ExtentPath("/acl", 1)}));

    // /aclreg: the full version is a regular file, sent as one whole-file extent with its
    // archive file and offset but the ACL-only version's GUID; the container's item says so.
    received = Restore("/aclreg");
    EXPECT_TRUE(received.failure.empty()) << received.failure;
    int wholeFileExtents = 0;
    for (const BrowseData& item : received.items) {
        const auto advanced = item.get(BrowseData::kAdvanced);
        if (item.get(BrowseData::kPath) == "/aclreg") {
            EXPECT_NE(advanced.get(BrowseDataAdvanced::kRestoreFlags) & kRestoreContainerExtentsSent, 0);
            continue;
        }
        ++wholeFileExtents;
        EXPECT_EQ(item.get(BrowseData::kPath), ExtentPath("/aclreg", 0));
        EXPECT_EQ(advanced.get(BrowseDataAdvanced::kAfileNumber), 1);
        EXPECT_EQ(item.get(BrowseData::kSize), 777);
        std::string guid = advanced.get(BrowseDataAdvanced::kVersionGuid);
        EXPECT_NE(guid, Guid(FirstJob(), "/aclreg"));
    }
    EXPECT_EQ(wholeFileExtents, 1);

    // /aclnone has no full version: the restore fails.
    EvLogCapture logs;
    received = Restore("/aclnone");
    ASSERT_FALSE(received.answers.empty());
    EXPECT_EQ(received.answers.front().type, 3);
    EXPECT_TRUE(logs.Contains("Failed to find matching full version for ACL only container version"));
}

TEST_F(ContainerExtentsRoadTest, AMediaListingNamesTheExtentsMedia) {
    const Received received = Send(IdxTest::RequestBuilder::ListMedia("/big").DataQuery("q", 0, 100, {}, 1));
    EXPECT_TRUE(received.failure.empty()) << received.failure;
    std::vector<int64_t> media;
    for (const databrowse::LogicalMedia& medium : received.media) {
        media.push_back(medium.get(databrowse::LogicalMedia::kMediaAfileId));
    }
    EXPECT_EQ(media, (std::vector<int64_t>{1, 2}));
}

}  // namespace
}  // namespace I2::BrowseRoad
