// All versions of an item as a requester sees them, on an index built by playback: the numbered
// items of operation 4, the restore items of operation 5 with a stub's data location fixed up,
// and the media prediction of operation 13.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <string>
#include <vector>

#include "browse/BrowseRoadSuite.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "results/FSAppRestoreResponseFormatter.h"

namespace I2::BrowseRoad {
namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using IdxTest::RequestBuilder;

constexpr int64_t kTime0 = 1700000000;
constexpr int kJobs = 5;
constexpr int kManyVersions = 300;
constexpr const char* kLostDataGuid = "0123456789abcdef0123456789abcdef";

int64_t TimeOfJob(int job) { return kTime0 + 1000 * job; }

// Job k (1 to 5) is played at its own time, in archive file k, and its image ends then.
std::vector<PlayedJob> Jobs() {
    std::vector<PlayedJob> jobs;
    for (int k = 1; k <= kJobs; ++k) {
        PlayedJob job;
        job.jobId = static_cast<uint64_t>(k);
        job.backupType = k == 1 ? 0x2 : 0x4;
        job.backupTime = TimeOfJob(k);
        if (k % 2 == 1) job.items.push_back(IdxTest::FileItem("/f", 100 * k));
        job.items.push_back(IdxTest::FileItem("/g", k));
        jobs.push_back(job);
    }
    jobs[1].items.push_back(IdxTest::FileItem("/data", 7777));
    const std::string dataGuid = IdxTest::PlayedIndex::VersionGuidOf(jobs[1], jobs[1].items.back());
    jobs[0].items.push_back(IdxTest::FileItem("/many"));
    jobs[0].items.push_back(IdxTest::StubItem("/stub", dataGuid, kStubResolved));
    jobs[0].items.push_back(IdxTest::StubItem("/lstub", dataGuid, kStubLargeFile));
    jobs[0].items.push_back(IdxTest::StubItem("/lstub-lost", kLostDataGuid, kStubLargeFile));
    PlayedItem container = IdxTest::FileItem("/big");
    container.extentCount = 2;
    jobs[0].items.push_back(container);
    return jobs;
}

class AllVersionsRoadTest : public BrowseRoadSuite {
protected:
    static void SetUpTestSuite() {
        PlayEachAtItsTime("all-versions-road", Jobs());
        if (HasFatalFailure()) return;
        // What playback does not write yet: /many's further versions, and the data location the
        // stub resolver records for /stub.
        KeskError err = s_index->Change([](IdxFSApp& app) {
            FSView* view = nullptr;
            KeskError opened = app.OpenFsView("default", "1", view);
            if (opened.IsError()) return opened;
            KeskError added = AddVersionsOf(view, "/many", "many", kManyVersions);
            if (added.IsError()) return added;
            return RecordStubDataLocation(view, "/stub");
        });
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    }

    static std::vector<int64_t> Numbers(const Received& received) {
        std::vector<int64_t> numbers;
        for (const BrowseData& item : received.items) {
            numbers.push_back(item.has(BrowseData::kVersion) ? item.get(BrowseData::kVersion) : -1);
        }
        return numbers;
    }
    static std::vector<int64_t> Sizes(const Received& received) {
        std::vector<int64_t> sizes;
        for (const BrowseData& item : received.items) sizes.push_back(item.get(BrowseData::kSize));
        return sizes;
    }
};

TEST_F(AllVersionsRoadTest, EachVersionANumberedItemWithItsOwnTimeAndSize) {
    Received received = Send(RequestBuilder::AllVersions("/f"));
    EXPECT_EQ(received.answers.back(), End());
    EXPECT_EQ(Numbers(received), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(Sizes(received), (std::vector<int64_t>{100, 300, 500}));
    ASSERT_EQ(received.items.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(received.items[i].get(BrowseData::kMtime), TimeOfJob(1 + 2 * static_cast<int>(i)));
        EXPECT_EQ(received.itemQueryIds[i], "0");
    }

    // Up to a time between jobs 3 and 5, the version of job 5 is not there yet.
    received = Send(RequestBuilder::AllVersions("/f").Times(0, TimeOfJob(4)), m_session + "-to-job-4");
    EXPECT_EQ(Sizes(received), (std::vector<int64_t>{100, 300}));
}

TEST_F(AllVersionsRoadTest, AVersionsPathSelectsByNumberWhereverItStands) {
    struct Case {
        const char* name;
        std::vector<std::string> paths;
    };
    for (const Case& c : {Case{"after the path", {"/g", "versions:2,5"}}, Case{"before the path", {"versions:2,5", "/g"}}}) {
        SCOPED_TRACE(c.name);
        RequestBuilder builder = RequestBuilder::AllVersions(c.paths[0]);
        builder.Path(c.paths[1]);
        Received received = Send(builder);
        EXPECT_EQ(received.answers.back(), End());
        EXPECT_EQ(Numbers(received), (std::vector<int64_t>{2, 5}));
        EXPECT_EQ(Sizes(received), (std::vector<int64_t>{2, 5}));
    }

    RequestBuilder builder = RequestBuilder::AllVersions("/g");
    builder.Get()
        .edit(databrowse::BrowseRequest::kTarget)
        .edit(databrowse::IndexTargetInfo::kIndexTarget)
        .set(databrowse::IndexTarget::kExtendedOptions, "SkipAppendingVersion=1");
    EXPECT_EQ(Numbers(Send(builder)), (std::vector<int64_t>(kJobs, -1)));
}

TEST_F(AllVersionsRoadTest, AtMost255VersionsAreHandedOnAndTheRequestSucceeds) {
    Received received = Send(RequestBuilder::AllVersions("/many"));
    EXPECT_EQ(received.answers.back(), End());
    for (const Answer& answer : received.answers) EXPECT_NE(answer.type, 3);
    std::vector<int64_t> expected;
    for (int64_t n = 1; n <= 255; ++n) expected.push_back(n);
    EXPECT_EQ(Numbers(received), expected);
}

TEST_F(AllVersionsRoadTest, PagesReachEveryVersionAndTheCountSaysHowManyThereAre) {
    struct Case {
        int64_t start;
        int64_t count;
        int64_t order;  // set: oldest first
        int64_t first;  // the version numbers the page holds, first to last
        int64_t last;
    };
    const std::vector<Case> cases = {
        {0, 100, 0, 300, 201}, {200, 100, 0, 100, 1}, {0, 1000, 1, 1, 255},  // no page holds more than 255
        {255, 255, 1, 256, 300}, {0, 0, 0, 300, 46},                          // no size: the largest page
        {300, 10, 0, 0, 0},      {4294967300, 10, 1, 0, 0},                   // past the end, in 32 bits too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.start) + ", count " + std::to_string(c.count));
        RequestBuilder builder = RequestBuilder::AllVersions("/many");
        builder.DataQuery("q", c.start, c.count, {}, c.order).CountQuery("count");
        Received received = Send(builder, m_session + "-" + std::to_string(c.start) + "-" + std::to_string(c.count));
        EXPECT_EQ(received.answers.back(), End());
        std::vector<int64_t> expected;
        for (int64_t n = c.first; n != 0 && (c.first <= c.last ? n <= c.last : n >= c.last); n += c.first <= c.last ? 1 : -1) {
            expected.push_back(n);
        }
        EXPECT_EQ(Numbers(received), expected);
        EXPECT_EQ(received.aggregates["count"], kManyVersions);
    }

    // A versions path reaches a version past the first 255.
    RequestBuilder builder = RequestBuilder::AllVersions("/many");
    builder.Path("versions:300");
    EXPECT_EQ(Numbers(Send(builder, m_session + "-300")), (std::vector<int64_t>{300}));
}

TEST_F(AllVersionsRoadTest, RestoreOfAStubTakesTheDataLocationItHas) {
    VersionTableCursor& data = Newest("/data");
    const int64_t dataOffset = static_cast<int64_t>(data.GetOffset());
    VersionTableCursor& stub = Newest("/stub");
    const int64_t stubOffset = static_cast<int64_t>(stub.GetOffset());
    const uint64_t lostStubId = Newest("/lstub-lost").GetVersionId();

    // A stub with a recorded data location: its own archive file, and no longer marked a stub.
    Received received = Send(RequestBuilder::AllVersions("/stub").RestoreMarker(1));
    ASSERT_EQ(received.items.size(), 1u) << received.failure;
    auto advanced = received.items[0].get(BrowseData::kAdvanced);
    EXPECT_EQ(advanced.get(BrowseDataAdvanced::kAfileNumber), 1);
    EXPECT_EQ(advanced.get(BrowseDataAdvanced::kOffset), stubOffset);
    EXPECT_EQ(advanced.get(BrowseDataAdvanced::kRestoreFlags) & kRestoreStub, 0);

    // A large file's stub without one: where its data version lies (job 2's archive file).
    received = Send(RequestBuilder::AllVersions("/lstub").RestoreMarker(1));
    ASSERT_EQ(received.items.size(), 1u);
    advanced = received.items[0].get(BrowseData::kAdvanced);
    EXPECT_EQ(advanced.get(BrowseDataAdvanced::kAfileNumber), 2);
    EXPECT_EQ(advanced.get(BrowseDataAdvanced::kOffset), dataOffset);

    // A large file's stub whose data version is nowhere fails the request.
    received = Send(RequestBuilder::AllVersions("/lstub-lost").RestoreMarker(1));
    EXPECT_TRUE(received.items.empty());
    EXPECT_EQ(received.answers.front().type, 3);
    EXPECT_NE(received.failure.find("Failed to find data version for large file stub [" + std::to_string(lostStubId) + "]"),
              std::string::npos)
        << received.failure;

    // A container file is followed by its two extents, each carrying the version's rank.
    received = Send(RequestBuilder::AllVersions("/big").RestoreMarker(1));
    EXPECT_TRUE(received.failure.empty()) << received.failure;
    std::vector<std::string> paths;
    for (const BrowseData& item : received.items) {
        paths.push_back(item.get(BrowseData::kPath));
        if (paths.back() != "/big") EXPECT_EQ(item.get(BrowseData::kVersion), 1);
    }
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/big", "/big/00000000", "/big/00000001"}));
}

TEST_F(AllVersionsRoadTest, APredictionNamesTheMediaOfTheSelectedVersionsOnly) {
    Received received = Send(RequestBuilder().OpType(6).Path("/f").Query(0, "q1", {}));
    EXPECT_EQ(received.answers.back(), End());
    std::vector<int64_t> afiles;
    for (const databrowse::LogicalMedia& medium : received.media) {
        afiles.push_back(medium.get(databrowse::LogicalMedia::kMediaAfileId));
    }
    EXPECT_EQ(afiles, (std::vector<int64_t>{1, 3, 5}));
    EXPECT_EQ(received.mediaQueryIds, (std::vector<std::string>(3, "q1")));

    received = Send(RequestBuilder().OpType(6).Path("/nowhere").Query(0, "q1", {}));
    EXPECT_TRUE(received.media.empty());
    EXPECT_EQ(received.answers, (std::vector<Answer>{End()}));
}

}  // namespace
}  // namespace I2::BrowseRoad
