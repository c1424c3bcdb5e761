// An erase from the backups through the live-update handler: what it flags, what the folders above
// lose, what it reports, and what reads show afterwards; a failed worker and the transaction sent
// again.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/EvLogSink.h"
#include "core/BrowseRequestView.h"
#include "core/IdxUnixFSApp.h"
#include "core/WorkerAppMaker.h"
#include "maintenance/LiveUpdateRoad.h"

namespace IdxTest {
namespace {

using Indexing::DbProps;

bool Contains(const std::vector<std::string>& paths, const std::string& path) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

bool AnyLogged(const std::vector<std::string>& texts, const std::string& wanted) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& text) { return text.find(wanted) != std::string::npos; });
}

TEST_F(LiveUpdateRoadTest, EraseFlagsOnlyOlderVersionsAndReportsTheFreedSpaceOnce) {
    ChangeProps([](DbProps& props) {
        for (auto view : props.edit(DbProps::kViews)) {
            for (auto component : view.edit(Indexing::DbView::kComponents)) component.set(Indexing::DbComponent::kField3, 9);
        }
    });
    ASSERT_EQ(SizeOf("1", "/data"), static_cast<uint64_t>(kBigSize + kNewSize + kLaterSize));
    ASSERT_EQ(SizeOf("2", "/"), static_cast<uint64_t>(kHalfSize));

    EvLogCapture log;
    Update(LiveRequest(0, 42, {"/data"}));

    // Only versions strictly older than the erase time are flagged.
    EXPECT_TRUE(Erased("1", "/data/big.bin"));
    EXPECT_FALSE(Erased("1", "/data/new.bin"));  // backed up at the erase time
    EXPECT_FALSE(Erased("1", "/data/later.bin"));
    EXPECT_TRUE(Erased("2", "/data/half.bin"));
    EXPECT_TRUE(Erased("2", "/data/zero.txt"));
    EXPECT_TRUE(Erased("2", "/data"));

    // The folders above lose exactly what was freed.
    EXPECT_EQ(SizeOf("1", "/data"), static_cast<uint64_t>(kNewSize + kLaterSize));
    EXPECT_EQ(SizeOf("1", "/"), static_cast<uint64_t>(kNewSize + kLaterSize));
    EXPECT_EQ(SizeOf("2", "/"), 0u);
    EXPECT_TRUE(AnyLogged(log.Texts(), "Total space reclaimed by live update transaction [42] [1.500000 MB]"));
    // Each erased file is logged once, by its whole path; what was not erased is not.
    const auto timesLogged = [&](const std::string& text) {
        const std::vector<std::string> texts = log.Texts();
        return std::count_if(texts.begin(), texts.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_EQ(timesLogged("Erased file: [/data/big.bin]"), 1);
    EXPECT_EQ(timesLogged("Erased file: [/data/half.bin]"), 1);
    EXPECT_EQ(timesLogged("Erased file: [/data/zero.txt]"), 1);
    EXPECT_EQ(timesLogged("Erased file: [/data/new.bin]"), 0);

    EXPECT_EQ(UsageUpdates(), (std::vector<std::pair<int64_t, int64_t>>{{1, -(kBigSize + kHalfSize)}}));
    EXPECT_EQ(LogManagerAnswers(), (std::vector<std::pair<int64_t, int64_t>>{{42, 1}}));
    const DbProps props = PropsOnDisk();
    EXPECT_EQ(props.get(DbProps::kLastLiveUpdateTransactionId), 42);
    int components = 0;
    for (auto view : props.get(DbProps::kViews)) {
        for (auto component : view.get(Indexing::DbView::kComponents)) {
            ++components;
            EXPECT_EQ(component.get(Indexing::DbComponent::kField3), 0);
        }
    }
    EXPECT_EQ(components, 2);
    EXPECT_EQ(ReleasesSinceSetUp(), 1);

    // Reads no longer show what was erased.
    EXPECT_EQ(Browsed("/data", "1"), (std::vector<std::string>{"/data/new.bin", "/data/later.bin"}));
    EXPECT_TRUE(Browsed("/data", "2").empty());
    const std::vector<std::string> found = Found("1");
    EXPECT_FALSE(Contains(found, "/data/big.bin"));
    EXPECT_TRUE(Contains(found, "/data/new.bin"));
    EXPECT_TRUE(Found("2").empty());
    const std::vector<std::string> restored = Restored("/data", "1");
    EXPECT_FALSE(Contains(restored, "/data/big.bin"));
    EXPECT_TRUE(Contains(restored, "/data/later.bin"));
    EXPECT_TRUE(Restored("/data", "2").empty());

    // The same erase again frees nothing and lowers no usage, and is still answered.
    Update(LiveRequest(0, 43, {"/data"}));
    EXPECT_EQ(UsageUpdates().size(), 1u);
    EXPECT_EQ(LogManagerAnswers(), (std::vector<std::pair<int64_t, int64_t>>{{42, 1}, {43, 1}}));
    EXPECT_EQ(PropsOnDisk().get(DbProps::kLastLiveUpdateTransactionId), 43);
    EXPECT_EQ(SizeOf("1", "/data"), static_cast<uint64_t>(kNewSize + kLaterSize));
    EXPECT_EQ(ReleasesSinceSetUp(), 2);
}

TEST_F(LiveUpdateRoadTest, AnEraseRecordedButNotAnsweredStillLowersTheUsageOnce) {
    I2::LogManagerOutbox::Instance()->FailNextSends(1);
    Update(LiveRequest(0, 42, {"/data"}));
    EXPECT_TRUE(LogManagerAnswers().empty());
    EXPECT_EQ(PropsOnDisk().get(DbProps::kLastLiveUpdateTransactionId), 42);
    EXPECT_TRUE(Erased("1", "/data/big.bin"));
    EXPECT_EQ(UsageUpdates(), (std::vector<std::pair<int64_t, int64_t>>{{1, -(kBigSize + kHalfSize)}}));

    // Sent again, the transaction is found done: answered, and the usage lowered no further.
    Update(LiveRequest(0, 42, {"/data"}));
    EXPECT_EQ(LogManagerAnswers(), (std::vector<std::pair<int64_t, int64_t>>{{42, 1}}));
    EXPECT_EQ(UsageUpdates().size(), 1u);
}

// The Unix application whose erase of component 2 fails, until told otherwise.
std::atomic<bool> g_failComponent2{true};

class FailingEraseApp : public I2::IdxUnixFSApp {
public:
    KeskError LiveUpdate(I2::browse_info_t& state, databrowse::BrowseRequest& request, I2::BrowseResponseHandler* handler,
                         I2::VersionFilters_t& filters) override {
        const std::string component = I2::BrowseRequestView::DbInfoOf(request).get(databrowse::DatabaseInfo::kComponent);
        if (g_failComponent2.load() && component == "2") {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The test fails the erase of component 2");
        }
        return IdxUnixFSApp::LiveUpdate(state, request, handler, filters);
    }
};

I2::IdxCTreeApp* MakeFailingEraseApp(unsigned long appType) {
    if (appType != 29) return I2::CreateIdxCTreeApp(appType);
    auto* app = new FailingEraseApp;
    app->setAppType(appType);
    return app;
}

TEST_F(LiveUpdateRoadTest, AFailedWorkerRecordsNothingAndTheSameTransactionSentAgainCompletes) {
    g_failComponent2 = true;
    I2::SetAppMakerForTests(&MakeFailingEraseApp);
    // Twice failed: component 1's erase commits at the first attempt and frees nothing at the second.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        Update(LiveRequest(0, 7, {"/data"}));
        EXPECT_TRUE(LogManagerAnswers().empty());
        EXPECT_TRUE(UsageUpdates().empty());
        EXPECT_EQ(PropsOnDisk().get(DbProps::kLastLiveUpdateTransactionId), 0);
        EXPECT_EQ(ReleasesSinceSetUp(), attempt);  // the job name is free for the transaction to come again
        EXPECT_TRUE(Erased("1", "/data/big.bin"));
        EXPECT_FALSE(Erased("2", "/data/half.bin"));
    }

    g_failComponent2 = false;
    Update(LiveRequest(0, 7, {"/data"}));
    EXPECT_EQ(LogManagerAnswers(), (std::vector<std::pair<int64_t, int64_t>>{{7, 1}}));
    EXPECT_EQ(PropsOnDisk().get(DbProps::kLastLiveUpdateTransactionId), 7);
    EXPECT_TRUE(Erased("2", "/data/half.bin"));
    // The usage goes down by all the transaction erased, component 1's by the first attempt
    // included, once.
    EXPECT_EQ(UsageUpdates(), (std::vector<std::pair<int64_t, int64_t>>{{1, -(kBigSize + kHalfSize)}}));
    EXPECT_EQ(ReleasesSinceSetUp(), 3);

    // The done transaction sent once more is answered again and lowers the usage no further.
    Update(LiveRequest(0, 7, {"/data"}));
    EXPECT_EQ(LogManagerAnswers(), (std::vector<std::pair<int64_t, int64_t>>{{7, 1}, {7, 1}}));
    EXPECT_EQ(UsageUpdates().size(), 1u);
}

// A transaction that launches no worker is let go at once: nothing is answered, its job name is
// released, and the next transaction of the database runs.
TEST_F(LiveUpdateRoadTest, ATransactionWithoutWorkersIsReleasedAtOnce) {
    const struct {
        const char* name;
        int64_t type;
        std::string view;
        std::vector<std::string> paths;
    } cases[] = {
        {"no such view", 0, "nosuchview", {"/data"}},
        {"smart-content path", 0, "", {"/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/Docs"}},
        {"tags of a view that does not exist", 3, "nosuchview", {"/data"}},
        {"extent update without a component", 6, "", {}},
    };
    int64_t transaction = 100;
    int releases = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Indexing::IdxLiveUpdateReq* request = LiveRequest(c.type, ++transaction, c.paths);
        if (!c.view.empty()) {
            request->edit(Indexing::IdxLiveUpdateReq::kDatabaseInfo).set(databrowse::DatabaseInfo::kView, c.view);
            request->edit(Indexing::IdxLiveUpdateReq::kBrowseRequest)
                .edit(databrowse::BrowseRequest::kTarget)
                .edit(databrowse::IndexTargetInfo::kIndexTarget)
                .edit(databrowse::IndexTarget::kIndexDbInfo)
                .edit(databrowse::IndexDBInfo::kDatabaseInfo)
                .set(databrowse::DatabaseInfo::kView, c.view);
        }
        Update(request);
        EXPECT_TRUE(LogManagerAnswers().empty());
        EXPECT_EQ(ReleasesSinceSetUp(), ++releases);
    }
    EXPECT_FALSE(Erased("1", "/data/big.bin"));
    Update(LiveRequest(0, ++transaction, {"/data"}));
    EXPECT_EQ(LogManagerAnswers().size(), 1u);
}

}  // namespace
}  // namespace IdxTest
