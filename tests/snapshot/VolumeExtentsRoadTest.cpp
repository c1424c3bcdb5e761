// The extents of a block-level volume as a requester asks for them: an extent browse (operation
// 11), an extent-bitmap request (operation 24), a volume restore (option 7 -> 4) and a media
// listing, each handed to HandleBrowseReqMsg and run by the browse worker on an index of two
// block-level jobs of one volume, played as the agent writes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/IdxUtils.h"
#include "browse/BrowseRoadSuite.h"
#include "core/BackupTypes.h"
#include "core/VolumeComponent.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/ActionLogCommands.h"
#include "framework/ActionLogFormat.h"

namespace I2::BrowseRoad {
namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using IdxTest::ExtentAt;
using IdxTest::PlayedIndex;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;

// The jobs lie 100000 seconds apart, so a request with the upper time kJob1Time + 10 sees job 1
// and not job 2. The cases that need job 1 alone rely on this gap.
constexpr int64_t kJob1Time = 1700000000;
constexpr int64_t kJob2Time = kJob1Time + 100000;
constexpr int64_t kExtentCount = 10;
// Job 1's offsets run from 100000 to 136864, so this offset and the next can't be mistaken for one
// of them: the offset in an answer tells which job's copy was sent.
constexpr int64_t kRewrittenOffset = 200000;  // job 2's copy of extent 3
constexpr int64_t kHighOffset = 300000;       // job 2's copy of extent 5, in archive file kHighAfile
// An archive-file number above 2^31: it names this file, never a negative one.
constexpr int64_t kHighAfile = (int64_t{1} << 31) + 5;

// Gives each extent an offset of its own, 4096 apart: extent 3 lies at 112288, extent 5 at 120480.
int64_t FirstJobOffset(int64_t id) { return 100000 + 4096 * id; }

// The false asks for a GUID that keeps the case of the path. The check is an EXPECT because
// gtest's fatal assertions can't be used in a function that returns a value.
std::string ComponentOf(const std::string& path) {
    std::string guid;
    EXPECT_EQ(Utils::GetObjectGuid(path, false, '/', guid), 0);
    return guid;
}

// Builds the name by which an extent is asked for and answered. The result is a string of its own,
// so nothing points into the local buffer after the return.
std::string ExtentName(uint64_t id) {
    char buffer[64] = {};
    return Utils::ExtentNameConverter::Extent_dec_to_base32_v2(id, buffer, 8);
}

// A volume backed up block by block: its mount point, flagged as the volume.
PlayedItem Volume(const std::string& path) {
    PlayedItem item = IdxTest::MountPointItem(path);
    // Added to the flags the mount point item already has, which must stay set.
    item.extraFlags |= VersionFlags::kBlockLevelVolume;
    return item;
}

// Job 1 backs up extents 0 to 9 of /vol1; job 2 rewrites extent 3 and sends a copy of extent 5,
// backed up before job 1's (so the first of its id in the table), into archive file kHighAfile.
std::vector<PlayedJob> VolumeJobs() {
    PlayedJob first;
    first.jobId = 1;
    first.backupType = kBackupTypeFull | kBackupTypeBlockLevel;
    first.backupTime = kJob1Time;
    // /bare is flagged as a volume like /vol1 but gets no extent component below: it is the volume
    // without extents of the restore tests.
    first.items = {Volume("/vol1"), Volume("/bare")};
    // The extents hang on the GUID of the volume's path, the same one that Page names as the
    // component of its view. A GUID made by another rule would find no extents.
    IdxTest::PlayedExtentComponent extents{ComponentOf("/vol1"), {}};
    for (int64_t id = 0; id < kExtentCount; ++id) extents.extents.push_back(ExtentAt(id, FirstJobOffset(id)));
    first.extentComponents = {extents};
    PlayedJob second;
    second.jobId = 2;
    second.backupType = kBackupTypeIncremental | kBackupTypeBlockLevel;
    second.backupTime = kJob2Time;
    second.items = {Volume("/vol1")};
    // The copy's own time, 50 seconds before job 1, puts it first among the copies of extent 5. It
    // doesn't make the copy valid earlier: a request up to kJob1Time + 10 must still get job 1's
    // copy, as this one came with job 2.
    IdxTest::PlayedExtent high = ExtentAt(5, kHighOffset, kJob1Time - 50);
    high.archiveFileNumber = kHighAfile;
    // The agent tells of every archive file the job writes to.
    ActionLogCommands::AfileInfoSpec afile;
    afile.archiveFileNumber = kHighAfile;
    afile.jobId = 2;
    afile.time = kJob2Time;
    // One spec serves both commands, so the order matters: the info is made before the valid
    // offset is set, the commit after it.
    second.commands = {ActionLogCommands::MakeAfileInfo(ActionLogFormat::AFILE_INFO, afile)};
    // 300000 + 4096 = 304096, which lies beyond the start of the copy at kHighOffset.
    afile.validOffset = kHighOffset + 4096;
    second.commands.push_back(ActionLogCommands::MakeAfileInfo(ActionLogFormat::AFILE_COMMIT, afile));
    // The rewritten extent 3 is there to be passed over: with both jobs in range the tests still
    // expect it at job 1's offset, 112288. Only extent 5 changes its source.
    second.extentComponents = {{ComponentOf("/vol1"), {ExtentAt(3, kRewrittenOffset), high}}};
    return {first, second};
}

// An item as compared here: path, archive file, offset.
using Place = std::tuple<std::string, int64_t, int64_t>;

std::vector<Place> PlacesOf(const Received& received) {
    std::vector<Place> places;
    for (const BrowseData& item : received.items) {
        const auto advanced = item.get(BrowseData::kAdvanced);
        places.emplace_back(item.get(BrowseData::kPath), advanced.get(BrowseDataAdvanced::kAfileNumber),
                            advanced.get(BrowseDataAdvanced::kOffset));
    }
    // Sorting takes the order of arrival out of the comparison. The expected list isn't sorted, so
    // it must already be in this order, which holds as long as extent names sort like their ids.
    std::sort(places.begin(), places.end());
    return places;
}

// The extents expected of /vol1: job 1's copies, but extent 5 from kHighAfile when job 2 is seen.
std::vector<Place> VolumeExtents(bool job2Seen) {
    std::vector<Place> places;
    for (int64_t id = 0; id < kExtentCount; ++id) {
        const bool high = job2Seen && id == 5;
        // With job 2 seen, extent 5 is expected in archive file 2147483653 at 300000; without it,
        // in archive file 1 at 120480. The other extents are the same either way.
        places.emplace_back("/vol1/" + ExtentName(id), high ? kHighAfile : 1, high ? kHighOffset : FirstJobOffset(id));
    }
    return places;
}

bool ExtentViewExists(const std::string& component) {
    DbCache* cache = nullptr;
    KeskError err =
        IdxCTreeDbManager::Instance()->GetDbCache(db_params_t(PlayedIndex::kBackupSet, PlayedIndex::kDbName), cache);
    // A database that can't be reached also makes this function return false, which is what its
    // callers hope for. This check makes the test fail in that case instead of passing for the
    // wrong reason.
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    return err.IsSuccess() && cache->ViewIdComponentIdExists(Utils::MangleViewComponentId("EXTENTVIEW", component));
}

using Extents = std::vector<std::pair<uint64_t, int64_t>>;  // extent id, offset

// Keeps the order of arrival, unlike PlacesOf, so the paging test also checks that extents come by
// ascending id.
Extents ExtentsOf(const Received& received) {
    Extents extents;
    for (const BrowseData& item : received.items) {
        uint64_t id = 0;
        EXPECT_TRUE(Utils::ExtentNameConverter::Extent_base32_to_dec(item.get(BrowseData::kName), id));
        extents.emplace_back(id, item.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kOffset));
    }
    return extents;
}

class VolumeExtentsRoadTest : public BrowseRoadSuite {
protected:
    // Runs once for the whole suite: the tests share one played index, and a view that one of them
    // makes can be seen by those after it.
    static void SetUpTestSuite() { PlayEachAtItsTime("volume-extents", VolumeJobs()); }

    // A page of count extents of the volume at path from the extent named start, up to toTime.
    static IdxTest::RequestBuilder Page(const std::string& path, const std::string& start, int64_t count,
                                        int64_t toTime = 0xFFFFFFFF) {
        IdxTest::RequestBuilder builder;
        builder.OpType(0).Option(databrowse::BrowseOptions::kExtent, 1).Path("/EXTENTVIEW" + path).Times(0, toTime);
        builder.View("EXTENTVIEW", ComponentOf(path));
        builder.DataQuery("0", 0, count, {}, 1);
        // The start name is set on the queries already in the request, so this loop must come
        // after DataQuery; before it there would be no query to set it on.
        for (auto query : builder.Get().edit(databrowse::BrowseRequest::kQueries)) {
            query.edit(databrowse::Query::kDataParam)
                .edit(databrowse::DataParam::kPaging)
                .set(databrowse::BrowsePaging::kStartName, start);
        }
        return builder;
    }
};

TEST_F(VolumeExtentsRoadTest, PagesOfExtentsEachFromItsFirstValidCopy) {
    struct Case {
        const char* name;
        std::string start;
        int64_t count;
        int64_t toTime;
        Extents expected;
    };
    const int64_t all = 0xFFFFFFFF;
    // The start name is part of its page: from extent 4 with a count of 3 come 4, 5 and 6. From
    // extent 8 with a count of 5 come just 8 and 9, as the volume ends there.
    const Case cases[] = {
        {"empty start name: the first page", "", 4, all,
         {{0, FirstJobOffset(0)}, {1, FirstJobOffset(1)}, {2, FirstJobOffset(2)}, {3, FirstJobOffset(3)}}},
        {"from extent 4", ExtentName(4), 3, all, {{4, FirstJobOffset(4)}, {5, kHighOffset}, {6, FirstJobOffset(6)}}},
        {"the last page is short", ExtentName(8), 5, all, {{8, FirstJobOffset(8)}, {9, FirstJobOffset(9)}}},
        {"past the end", ExtentName(12), 5, all, {}},
        {"page size 0", "", 0, all, {}},
        // Before job 2 its copy of extent 5, first in the table, is not valid: job 1's is answered.
        {"an invalid first copy: the second answered", ExtentName(5), 1, kJob1Time + 10, {{5, FirstJobOffset(5)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Received received = Send(Page("/vol1", c.start, c.count, c.toTime));
        EXPECT_EQ(ExtentsOf(received), c.expected);
        ASSERT_FALSE(received.answers.empty());
        // The closing answer is expected after every page, the empty ones included.
        EXPECT_EQ(received.answers.back(), End());
        EXPECT_TRUE(received.failure.empty()) << received.failure;
    }
}

TEST_F(VolumeExtentsRoadTest, AVolumeWithoutExtentsAnswersNothingAndMakesNoView) {
    // No job has backed up /novol. Its component GUID comes from the path alone, so the request is
    // well formed and simply matches nothing.
    const Received received = Send(Page("/novol", "", 10));
    EXPECT_TRUE(received.items.empty());
    EXPECT_EQ(received.answers, std::vector<Answer>{End()});
    // A browse that finds no extents must not leave an empty view behind in the database.
    EXPECT_FALSE(ExtentViewExists(ComponentOf("/novol")));
}

TEST_F(VolumeExtentsRoadTest, AnInvalidStartNameIsRefused) {
    const Received received = Send(Page("/vol1", "not-a-name", 10));
    EXPECT_TRUE(received.items.empty());
    ASSERT_FALSE(received.answers.empty());
    // The refusal has to be the first answer, not one that follows some items.
    EXPECT_EQ(received.answers.front().type, 3);
}

TEST_F(VolumeExtentsRoadTest, AnExtentBitmapRequestIsRefused) {
    struct Case {
        const char* name;
        std::string component;
        // A part of the expected failure text. Both cases are refused with the same answer type,
        // so this text alone shows that each was refused for its own reason.
        const char* logged;
    };
    const Case cases[] = {
        {"the volume's extents", ComponentOf("/vol1"),
         "Zemlo platform is not supported for running Block Level Backups"},
        {"no extent view", ComponentOf("/novol"), "does not exists."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdxTest::RequestBuilder builder;
        // Both cases send the same path; the component of the view is what selects the volume.
        builder.OpType(databrowse::BROWSE_OPCODE_EXTENT_BITMAP).View("EXTENTVIEW", c.component).Path("/");
        const Received received = Send(builder);
        EXPECT_TRUE(received.items.empty());
        ASSERT_FALSE(received.answers.empty());
        EXPECT_EQ(received.answers.front().type, 3);
        EXPECT_NE(received.failure.find(c.logged), std::string::npos) << received.failure;
    }
    EXPECT_FALSE(ExtentViewExists(ComponentOf("/novol")));
}

TEST_F(VolumeExtentsRoadTest, AVolumeRestoreSendsEachExtentOnceFromItsFirstValidCopy) {
    struct Case {
        const char* name;
        std::string path;
        int64_t toTime;
        std::vector<Place> extents;
        // The archive file of the volume's own item, which comes from the newest job in range that
        // has it: 2 for /vol1 with both jobs, 1 up to kJob1Time + 10, and 1 for /bare, which is in
        // job 1 only.
        int64_t volumeAfile;
    };
    const Case cases[] = {
        {"both jobs", "/vol1", 0xFFFFFFFF, VolumeExtents(true), 2},
        {"job 1 alone", "/vol1", kJob1Time + 10, VolumeExtents(false), 1},
        {"a volume without extents", "/bare", 0xFFFFFFFF, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Received received =
            Send(IdxTest::RequestBuilder::Restore(c.path).Option(databrowse::BrowseOptions::kVolume, 1).Times(0, c.toTime));
        EXPECT_TRUE(received.failure.empty()) << received.failure;
        std::vector<Place> extents;
        std::vector<Place> volumes;
        // The item whose path is the requested one is the volume itself, the others are its
        // extents. Splitting the sorted list keeps both parts sorted, as the comparison needs.
        for (const Place& place : PlacesOf(received)) (std::get<0>(place) == c.path ? volumes : extents).push_back(place);
        EXPECT_EQ(extents, c.extents);
        // Fatal, because the next line reads the first element.
        ASSERT_EQ(volumes.size(), 1u);
        EXPECT_EQ(std::get<1>(volumes[0]), c.volumeAfile);
        for (const BrowseData& item : received.items) {
            // The volume's own item is left out: the flags below are expected of extents only.
            if (item.get(BrowseData::kPath) == c.path) continue;
            // Exactly the two flags of a volume extent, in their order.
            std::vector<std::pair<std::string, std::string>> flags;
            for (auto flag : item.get(BrowseData::kAdvanced)
                                 .get(BrowseDataAdvanced::kAdvancedSettings)
                                 .get(databrowse::BrowseAdvancedSettings::kInstallationSettings)
                                 .get(databrowse::InstallationSettings::kAdditionalFlags)) {
                flags.emplace_back(flag.get(databrowse::AdditionalFlag::kKey), flag.get(databrowse::AdditionalFlag::kValue));
            }
            EXPECT_EQ(flags, (std::vector<std::pair<std::string, std::string>>{{"isVolExtent", "1"},
                                                                                {"volComponentId", ComponentOf(c.path)}}));
        }
    }
}

TEST_F(VolumeExtentsRoadTest, AMediaListingNamesTheExtentsMediaInOrder) {
    const Received received = Send(IdxTest::RequestBuilder::ListMedia("/vol1")
                                       .Option(databrowse::BrowseOptions::kVolume, 1)
                                       .DataQuery("q", 0, 100, {}, 1));
    EXPECT_TRUE(received.failure.empty()) << received.failure;
    std::vector<int64_t> media;
    for (const databrowse::LogicalMedia& medium : received.media) {
        media.push_back(medium.get(databrowse::LogicalMedia::kMediaAfileId));
    }
    // One entry for each archive file, though nine extents share file 1. The second number must
    // come back whole: cut to 32 signed bits it would turn negative.
    EXPECT_EQ(media, (std::vector<int64_t>{1, kHighAfile}));
}

TEST_F(VolumeExtentsRoadTest, AVolumeWithoutExtentsMakesNoView) {
    (void)Send(IdxTest::RequestBuilder::Restore("/bare").Option(databrowse::BrowseOptions::kVolume, 1));
    // /bare is flagged as a block-level volume, so the restore does look for its extents; the flag
    // alone must not create the view.
    EXPECT_FALSE(ExtentViewExists(ComponentOf("/bare")));
}

TEST(VolumeComponentTest, AVirtualMachinesVolumeIgnoresCase) {
    struct Case {
        const char* name;
        int64_t appType;
        bool caseSensitive;
        // Whether the expected GUID is made from the path without regard to case. App type 106
        // gives true even on a case-sensitive index; for type 29 it is the opposite of
        // caseSensitive.
        bool folded;
    };
    const Case cases[] = {
        {"virtual machine, case-sensitive index", 106, true, true},
        {"file system, case-sensitive index", 29, true, false},
        {"file system, index without case", 29, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        databrowse::BrowseRequest request;
        request.edit(databrowse::BrowseRequest::kEntity).set(KeskEntities::GenericEntity::kAppId, c.appType);
        std::string expected;
        ASSERT_EQ(Utils::GetObjectGuid("/Vol1", c.folded, '/', expected), 0);
        EXPECT_EQ(VolumeComponentId("/Vol1", request, c.caseSensitive, '/'), expected);
    }
    std::string folded;
    std::string kept;
    ASSERT_EQ(Utils::GetObjectGuid("/Vol1", true, '/', folded), 0);
    ASSERT_EQ(Utils::GetObjectGuid("/Vol1", false, '/', kept), 0);
    EXPECT_NE(folded, kept);  // the table tells the rules apart
}

}  // namespace
}  // namespace I2::BrowseRoad
