// Find by GUID as a requester sees it, on an index built by playback: the version that holds a
// stub's data, found through the stubs that point to it or by its own GUID, the cycles the recall
// may search, and a container file followed by its extents.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/ConfigLoader.h"
#include "browse/BrowseRoadSuite.h"
#include "core/VersionFilters.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"

namespace I2::BrowseRoad {
namespace {

using databrowse::BrowseData;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using IdxTest::RequestBuilder;

constexpr int64_t kTime1 = 1700000000;
constexpr int64_t kTime2 = kTime1 + 1000;
constexpr const char* kUnknownGuid = "0123456789abcdef0123456789abcdef";

PlayedJob FirstJob() {
    PlayedJob job;
    job.jobId = 1;
    job.backupTime = kTime1;
    job.items = {IdxTest::FileItem("/data1", 11), IdxTest::FileItem("/data2", 22), IdxTest::FileItem("/mig", 33),
                 IdxTest::FileItem("/data3", 55)};
    PlayedItem container = IdxTest::FileItem("/big");
    container.extentCount = 3;
    job.items.push_back(container);
    return job;
}

PlayedJob SecondJob() {
    PlayedJob job;
    job.jobId = 2;
    job.backupType = 0x4;
    job.backupTime = kTime2;
    job.items = {IdxTest::FileItem("/late", 44)};
    return job;
}

std::string GuidOf(const PlayedJob& job, const std::string& path) {
    for (const PlayedItem& item : job.items) {
        if (item.path == path) return IdxTest::PlayedIndex::VersionGuidOf(job, item);
    }
    ADD_FAILURE() << path;
    return {};
}

// Job 3 only holds stubs: /s1 stands for /data1 (a resolved stub, its GUID shown with "trox_"),
// /ls for /data2 (a large file's stub).
PlayedJob StubJob() {
    PlayedJob job;
    job.jobId = 3;
    job.backupType = 0x4;
    job.backupTime = kTime2 + 1000;
    job.items = {IdxTest::StubItem("/s1", GuidOf(FirstJob(), "/data1"), kStubResolved),
                 IdxTest::StubItem("/ls", GuidOf(FirstJob(), "/data2"), kStubLargeFile)};
    job.items[0].extraFlags = VersionFlags::kTroxGuid;
    return job;
}

// Job 4 backs up another component, with a stub of /data3 (of component 1) that has its data
// location.
PlayedJob OtherComponentJob() {
    PlayedJob job;
    job.jobId = 4;
    job.backupType = 0x4;
    job.backupTime = kTime2 + 2000;
    job.component = "2";
    job.items = {IdxTest::StubItem("/c2s", GuidOf(FirstJob(), "/data3"), kStubResolved)};
    return job;
}

class FindByGuidRoadTest : public BrowseRoadSuite {
protected:
    static void SetUpTestSuite() {
        PlayEachAtItsTime("find-by-guid-road", {FirstJob(), SecondJob(), StubJob(), OtherComponentJob()});
        if (HasFatalFailure()) return;
        // What playback does not write yet: the data location the stub resolver records for /s1,
        // and /mig marked as the migrated data of a stub.
        KeskError err = s_index->Change([](IdxFSApp& app) {
            FSView* view = nullptr;
            KeskError opened = app.OpenFsView("default", "1", view);
            if (opened.IsError()) return opened;
            KeskError recorded = RecordStubDataLocation(view, "/s1");
            if (recorded.IsError()) return recorded;
            FSView* other = nullptr;
            opened = app.OpenFsView("default", "2", other);
            if (opened.IsError()) return opened;
            recorded = RecordStubDataLocation(other, "/c2s");
            if (recorded.IsError()) return recorded;
            VersionTableCursor* migrated = NewestOf(view, "/mig");
            migrated->SetIdxFlags(migrated->GetIdxFlags() | VersionFlags::kIdxMigratedStubData);
            if (migrated->UpdateRecord() != 0) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Could not mark /mig");
            return KeskError();
        });
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    }
    void SetUp() override {
        // The newest full image is whole and clean unless a test says otherwise.
        ASSERT_TRUE(SetFullImageFlags(kImageFlagWhole).IsSuccess());
        BrowseRoadSuite::SetUp();
    }
    void TearDown() override {
        BrowseRoadSuite::TearDown();
        Utils::ConfigLoader::ClearOverride("RECALL_CROSS_CYCLE");
    }

    // Sets the flags of every full image.
    static KeskError SetFullImageFlags(uint32_t flags) {
        return s_index->Change([flags](IdxFSApp& app) {
            CommonView* common = nullptr;
            KeskError err = app.OpenCommonView(common);
            if (err.IsError()) return err;
            ImageTable* images = common->GetImageTable();
            std::unique_ptr<ImageTableCursor> image = images->NewCursor();
            for (images->ScanOrder(*image, ImageTable::kById, 0); image->IsOK(); ++*image) {
                if ((image->GetType() & kBackupTypeFullMask) == 0) continue;
                image->SetFlags(flags);
                if (image->UpdateRecord() != 0) {
                    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Could not set image flags");
                }
            }
            return KeskError();
        });
    }

    static std::vector<std::string> Paths(const Received& received) {
        std::vector<std::string> paths;
        for (const BrowseData& item : received.items) paths.push_back(item.get(BrowseData::kPath));
        return paths;
    }
};

TEST_F(FindByGuidRoadTest, EachGuidAnswersTheVersionHoldingItsData) {
    struct Case {
        const char* name;
        std::string guid;
        std::string path;
    };
    const std::vector<Case> cases = {
        // A stub of the GUID with a usable data location answers for it.
        {"stub with a data location", GuidOf(FirstJob(), "/data1"), "/s1"},
        {"the same with trox_", std::string("trox_") + GuidOf(FirstJob(), "/data1"), "/s1"},
        // A large file's stub sends the lookup to the version with the GUID.
        {"large file's stub", GuidOf(FirstJob(), "/data2"), "/data2"},
        {"migrated data version", GuidOf(FirstJob(), "/mig"), "/mig"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Received received = Send(RequestBuilder::FindByGuid(c.guid));
        EXPECT_EQ(received.answers.back(), End());
        EXPECT_EQ(Paths(received), (std::vector<std::string>{c.path}));
        ASSERT_EQ(received.items.size(), 1u);
        EXPECT_EQ(received.itemQueryIds[0], "0");
        // The stub version is answered as the data it holds: not a stub, its GUID without "trox_".
        const auto flags = received.items[0].get(BrowseData::kFlags);
        EXPECT_EQ(flags.get(databrowse::BrowseItemFlags::kFlag10), 0);
        EXPECT_EQ(flags.get(databrowse::BrowseItemFlags::kFile), 1);
    }
}

TEST_F(FindByGuidRoadTest, AGuidFoundNowhereEndsTheRequestAfterTheEarlierAnswers) {
    RequestBuilder builder = RequestBuilder::FindByGuid(GuidOf(FirstJob(), "/data2"));
    builder.GuidPath(kUnknownGuid).GuidPath(GuidOf(FirstJob(), "/mig"));
    Received received = Send(builder);
    EXPECT_EQ(Paths(received), (std::vector<std::string>{"/data2"}));
    ASSERT_FALSE(received.answers.empty());
    const std::string text = std::string("Failed to find guid [") + kUnknownGuid + "] in all open DbViews";
    EXPECT_EQ(received.answers.back(), End());
    EXPECT_EQ(received.answers[received.answers.size() - 2].type, 3);
    EXPECT_NE(received.failure.find(text), std::string::npos) << received.failure;
}

TEST_F(FindByGuidRoadTest, TheRecallSearchesEveryCycleWhenTheNewestFullImageIsNotClean) {
    // /late lies in job 2, after the request's time range: only a recall across cycles finds it.
    struct Case {
        const char* name;
        int recallCrossCycle;
        uint32_t imageFlags;
        bool found;
    };
    const std::vector<Case> cases = {
        {"clean", 0, kImageFlagWhole, false},
        {"committed (0x1)", 0, kImageFlagWhole | 0x1, true},
        {"not whole (0x4 missing)", 0, 0, true},
        {"partial (0x20)", 0, kImageFlagWhole | kImageFlagPartial, true},
        {"clean, crossing asked for", 1, kImageFlagWhole, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SetFullImageFlags(c.imageFlags).IsSuccess());
        Utils::ConfigLoader::SetOverride("RECALL_CROSS_CYCLE", c.recallCrossCycle);
        Received received = Send(RequestBuilder::FindByGuid(GuidOf(SecondJob(), "/late")).Times(0, kTime1 + 100),
                                 m_session + c.name);
        EXPECT_EQ(Paths(received), c.found ? std::vector<std::string>{"/late"} : std::vector<std::string>{});
    }
}

TEST_F(FindByGuidRoadTest, AContainerFileIsFollowedByItsExtents) {
    Received received = Send(RequestBuilder::FindByGuid(GuidOf(FirstJob(), "/big")));
    EXPECT_EQ(received.answers.back(), End());
    ASSERT_EQ(received.items.size(), 4u);
    EXPECT_EQ(received.items[0].get(BrowseData::kPath), "/big");
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(std::string(received.items[i].get(BrowseData::kPath)).rfind("/big/", 0), 0u);
        EXPECT_EQ(received.itemQueryIds[i], "0");
    }

    // The first browse path names the extents wanted.
    RequestBuilder builder;
    builder.OpType(1);
    auto path = builder.Get().edit(databrowse::BrowseRequest::kPaths).add();
    path.set(databrowse::BrowsePath::kPath, "");
    auto details = path.edit(databrowse::BrowsePath::kDetails);
    details.set(databrowse::BrowsePathDetails::kGuid, GuidOf(FirstJob(), "/big"));
    auto range = details.edit(databrowse::BrowsePathDetails::kExtentRanges).add();
    range.set(databrowse::ExtentRange::kFirstId, 1);
    range.set(databrowse::ExtentRange::kCount, 1);
    received = Send(builder);
    EXPECT_EQ(received.items.size(), 2u);
}

TEST_F(FindByGuidRoadTest, ASkippedComponentIsLeftOutOfTheStubPassOnly) {
    IdxFSApp& app = s_index->App();
    std::set<std::string> secondary = app.GetSecondaryViewIds();
    ASSERT_TRUE(app.OpenAllDbViews(secondary).IsSuccess());
    VersionFilters_t filters;  // an empty bitmap admits every archive file
    const BinGuidStr_t guid(GuidOf(FirstJob(), "/data3"));
    VersionTable unattached;
    VersionTableCursor version(&unattached);
    FSView* view = nullptr;

    ASSERT_TRUE(app.SearchForStubDataGuidInAllOpenFSViews(guid, version, view, filters, nullptr).IsSuccess());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->getComponentId(), "2");
    EXPECT_EQ(version.GetFlags() & VersionFlags::kStubMarks, 0u);

    ASSERT_TRUE(app.SearchForStubDataGuidInAllOpenFSViews(guid, version, view, filters, "2").IsSuccess());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->getComponentId(), "1");
    EXPECT_EQ(version.GetVersionGuid().size(), BinGuidStr_t::kSize);
    EXPECT_TRUE(guid == version.GetVersionGuid().data());
}

}  // namespace
}  // namespace I2::BrowseRoad
