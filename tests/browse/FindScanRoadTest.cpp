// The full scan of a find as a requester sees it, on an index built by playback: the associated
// items that option 60 asks for instead of the page, a quit while the scan skips every version,
// and the failure of the aggregate sends after the scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "browse/BrowseRoadSuite.h"
#include "core/IdxUnixFSApp.h"
#include "core/WorkerAppMaker.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/FSViewSearch.h"
#include "qualify/ValidityRule.h"

namespace I2::BrowseRoad {
namespace {

using databrowse::BrowseData;
using IdxTest::FileItem;
using IdxTest::FolderItem;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using IdxTest::RequestBuilder;
using Paths = std::vector<std::string>;

constexpr int kExtents = 3;
// More versions than the scan walks between two looks at the quit flag.
constexpr int kManyVersions = 1200;

std::vector<PlayedJob> Jobs() {
    PlayedJob job;
    PlayedItem big = FileItem("/vol/big");
    big.extentCount = kExtents;
    job.items = {FolderItem("/vol"), big, FileItem("/vol/plain.txt"), FileItem("/many")};
    return {job};
}

// An application whose version check refuses every version and, at its tenth call, sets the job's
// quit flag: a scan that skips every version must still stop.
class RefusingApp : public IdxUnixFSApp, public ValidityRule {
public:
    using ValidityRule::IsValidVersion;
    static std::atomic<int>& Calls() {
        static std::atomic<int> calls{0};
        return calls;
    }
    bool IsValidVersion(FSView*, VersionTableCursor&, VersionFilters_t&) override {
        if (++Calls() == 10 && GetJobInfoObject() != nullptr) GetJobInfoObject()->SetQuitFlag();
        return false;
    }
};

IdxCTreeApp* MakeRefusingApp(unsigned long appType) {
    IdxCTreeApp* app = new RefusingApp();
    app->setAppType(appType);
    return app;
}

class FindScanRoadTest : public BrowseRoadSuite {
protected:
    static void SetUpTestSuite() {
        PlayEachAtItsTime("find-scan-road", Jobs());
        if (HasFatalFailure()) return;
        KeskError err = s_index->Change([](IdxFSApp& app) {
            FSView* view = nullptr;
            KeskError opened = app.OpenFsView("default", "1", view);
            if (opened.IsError()) return opened;
            return AddVersionsOf(view, "/many", "many", kManyVersions);
        });
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    }
    void TearDown() override {
        BrowseRoadSuite::TearDown();
        SetAppMakerForTests(nullptr);
        RefusingApp::Calls() = 0;
    }

    static RequestBuilder FindWithPage(const std::string& path) {
        RequestBuilder builder = RequestBuilder::Find(path);
        builder.DataQuery("q", 0, 100, {0}, 0);
        return builder;
    }
    static Paths PathsOf(const Received& received) {
        Paths paths;
        for (const BrowseData& item : received.items) paths.push_back(item.get(BrowseData::kPath));
        return paths;
    }
};

TEST_F(FindScanRoadTest, Option60AnswersTheAssociatedItemsAndScansAgainOnTheNextRequest) {
    // A first page sorts what the evaluation found and keeps it for the session.
    uint64_t evaluations = FSViewSearch::EvaluationCount();
    Paths page = PathsOf(Send(FindWithPage("/vol/**/*")));
    std::sort(page.begin(), page.end());
    EXPECT_EQ(page, (Paths{"/vol/big", "/vol/plain.txt"}));
    EXPECT_EQ(FSViewSearch::EvaluationCount() - evaluations, 1u);

    RequestBuilder associated = FindWithPage("/vol/**/*");
    associated.Option(databrowse::BrowseOptions::kAssociatedItems, 1);
    for (int request = 1; request <= 2; ++request) {
        SCOPED_TRACE(::testing::Message() << "request " << request);
        evaluations = FSViewSearch::EvaluationCount();
        const Received received = Send(associated);
        // The extents of the container, not the kept page: the scan runs again, on what the
        // first request evaluated.
        ASSERT_EQ(received.items.size(), static_cast<size_t>(kExtents));
        for (const std::string& path : PathsOf(received)) EXPECT_EQ(path.rfind("/vol/big/", 0), 0u) << path;
        for (const std::string& queryId : received.itemQueryIds) EXPECT_EQ(queryId, "q");
        EXPECT_EQ(received.answers.back(), End());
        EXPECT_EQ(FSViewSearch::EvaluationCount() - evaluations, 0u);
    }
}

TEST_F(FindScanRoadTest, AQuitDuringAScanThatSkipsEveryVersionEndsIt) {
    SetAppMakerForTests(&MakeRefusingApp);
    const Received received = Send(FindWithPage("/many"));
    EXPECT_TRUE(received.items.empty());
    EXPECT_NE(received.failure.find("quit"), std::string::npos) << received.failure;
    // It stopped at the first look after the flag was set, not at the end of the scan.
    EXPECT_LT(RefusingApp::Calls().load(), kManyVersions);
}

TEST_F(FindScanRoadTest, TheFirstFailedAggregateSendIsTheFindsFailure) {
    RequestBuilder builder = FindWithPage("/vol/**/*");
    builder.CountQuery("n1");
    builder.CountQuery("n2");
    const Received normal = Send(builder, m_session + "-normal");
    ASSERT_EQ(normal.aggregates.size(), 2u);
    // The page goes in one response, then each aggregate, then the end.
    ASSERT_EQ(normal.answers.size(), 4u);
    const int before = 1;

    // The first aggregate's send fails; every send after it times out.
    m_connection->FailSendsAfter(before, 1111);
    m_connection->TimeOutSendsAfter(before + 1);
    const Received failed = Send(builder);
    m_connection->FailSendsAfter(-1);
    m_connection->TimeOutSendsAfter(-1);
    EXPECT_NE(failed.failure.find("failed"), std::string::npos) << failed.failure;
    EXPECT_EQ(failed.failure.find("timed out"), std::string::npos) << failed.failure;
}

}  // namespace
}  // namespace I2::BrowseRoad
