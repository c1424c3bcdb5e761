// Restores over several components whose workers answer on the pool's threads at once: tapzo
// restores from two sessions together, whose second pass starts from the first pass's completion
// while the first pass's threads still unwind; a restore stopped while its workers run; a
// reference copy of which one component fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browse/QueryConverters.h"
#include "core/BrowseRoad.h"
#include "core/IdxUnixFSApp.h"
#include "core/WorkerAppMaker.h"
#include "crosscomponent/CrossComponentRoad.h"
#include "framework/MsgHandlerParam.h"
#include "framework/RestoreResultProcessor.h"

namespace I2::CrossComponentRoad {
namespace {

using BrowseRoad::Answer;
using BrowseRoad::End;
using BrowseRoad::Error;
using databrowse::BrowseOptions;
using IdxTest::RequestBuilder;
using Names = std::vector<std::string>;

constexpr int64_t kOtherHandle = 43;
constexpr int kComponents = 4;

// Component c's subclient: those of components 1 and 2 back up at block level.
std::string GuidOf(int component) { return "b" + std::to_string(component) + std::string(30, '0'); }
bool IsBlockLevel(int component) { return component <= 2; }

std::vector<IdxTest::PlayedJob> Jobs() {
    std::vector<IdxTest::PlayedJob> jobs;
    for (int component = 1; component <= kComponents; ++component) {
        IdxTest::PlayedJob job;
        job.jobId = static_cast<uint64_t>(component);
        job.backupType = IsBlockLevel(component) ? 0x42 : 0x2;
        job.backupTime = 1700000000 + 1000 * component;
        job.endTime = job.backupTime + 10;
        job.component = std::to_string(component);
        job.subclient = GuidOf(component);
        job.items.push_back(IdxTest::FileItem("/d" + std::to_string(component) + "/f", 10));
        jobs.push_back(job);
    }
    return jobs;
}

// A volume-level restore's item for a subclient on a component.
std::string VolumeItemOf(const std::string& component, const std::string& guid) {
    return "/volume-" + component + "-" + guid.substr(0, 2);
}

// What a tapzo restore of "/" answers: each component's volumes of the block-level subclients,
// then the regular restore, which hands over every file the jobs wrote, its folder, and each
// component's root.
Names ExpectedTapzo() {
    Names paths;
    for (int component = 1; component <= kComponents; ++component) {
        const std::string name = std::to_string(component);
        for (int block = 1; block <= kComponents; ++block) {
            if (IsBlockLevel(block)) paths.push_back(VolumeItemOf(name, GuidOf(block)));
        }
        paths.push_back("/");
        paths.push_back("/d" + name);
        paths.push_back("/d" + name + "/f");
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Answers a volume-level restore with an item for each subclient the request lists; any other
// request as the real application does.
KeskError VolumeScript(IdxFSApp& app, databrowse::BrowseRequest& request, BrowseResponseHandler* handler) {
    if (request.get(databrowse::BrowseRequest::kOptions).get(BrowseOptions::kVolume) == 0) {
        return static_cast<IdxUnixFSApp&>(app).IdxUnixFSApp::ProcessBrowseRequest(request, handler);
    }
    const std::string component = BrowseRequestView::DbInfoOf(request).get(databrowse::DatabaseInfo::kComponent);
    for (auto subclient : BrowseRequestView::IndexDbOf(request).get(databrowse::IndexDBInfo::kSubclients)) {
        databrowse::BrowseData item;
        item.set(databrowse::BrowseData::kPath, VolumeItemOf(component, subclient.get(databrowse::SubclientInfo::kGuid)));
        KeskError err = handler->HandleDataQueryResult(RestoreResultProcessor::kQueryId, std::move(item));
        if (err.IsError()) return err;
    }
    return handler->FlushAll();
}

// The paths restored on connection, in order.
Names SortedPathsSent(CKeskNetwork* connection) {
    Names paths = PathsSent(connection);
    std::sort(paths.begin(), paths.end());
    return paths;
}

class CrossComponentRestoreConcurrencyTest : public BrowseRoad::BrowseRoadSuite {
protected:
    static void SetUpTestSuite() {
        PlaySuiteIndex(BrowseRoad::kUnixAppType, "cross-component-restore-concurrency", Jobs());
    }
    void SetUp() override {
        BrowseRoadSuite::SetUp();
        Scripts::Get().Reset();
        SetAppMakerForTests(&MakeScriptedApp);
        m_other = m_server.OpenSession(kOtherHandle);
        for (int component = 1; component <= kComponents; ++component) {
            Scripts::Get().Set("default", std::to_string(component), &VolumeScript);
        }
    }
    void TearDown() override {
        BrowseRoadSuite::TearDown();
        SetAppMakerForTests(nullptr);
        Scripts::Get().Reset();
        for (const std::string& session : m_ownSessions) (void)CloseCacheForSession(session);
    }

    // The request under session, of every time, its restore-vector directory its own.
    databrowse::BrowseRequest Stamped(RequestBuilder builder, const std::string& session) {
        m_ownSessions.push_back(session);
        builder.Get().edit(databrowse::BrowseRequest::kEntity).set(KeskEntities::GenericEntity::kAppId,
                                                                   BrowseRoad::kUnixAppType);
        databrowse::BrowseRequest request = BrowseRoad::Stamp(std::move(builder), session);
        request.edit(databrowse::BrowseRequest::kTimeRange).set(databrowse::BrowseTimeRange::kToTime, 0xFFFFFFFFll);
        BrowseRoad::Target(request).set(databrowse::IndexTarget::kRestoreVectorDir, "rv-" + session);
        return request;
    }
    databrowse::BrowseRequest Tapzo(const std::string& session) {
        RequestBuilder builder = OverViews(RequestBuilder::Restore("/"), {"default"});
        builder.Option(BrowseOptions::kVolumeRestore, 1);
        for (int component = 1; component <= kComponents; ++component) builder.Subclient(GuidOf(component), 0, component);
        return Stamped(std::move(builder), session);
    }
    // Hands the request to the handler on handle, without waiting for its answer.
    void Queue(const databrowse::BrowseRequest& request, int64_t handle) {
        EXPECT_TRUE(m_app->HandleBrowseReqMsg(new MsgHandlerParam(new databrowse::BrowseRequest(request), handle, &m_server))
                        .IsSuccess());
    }

    CKeskNetwork* m_other = nullptr;
    std::vector<std::string> m_ownSessions;  // the test thread's only
};

// Two sessions ask at once, round after round: the first pass's last worker launches the second
// pass from its completion while the other first-pass workers still end; each session gets its
// whole answer once, ended once, and gives its session back once.
TEST_F(CrossComponentRestoreConcurrencyTest, TapzoRestoresOfTwoSessionsEachAnswerBothPassesOnce) {
    const Names expected = ExpectedTapzo();
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const int releasesBefore = m_server.GetReleaseCount(kHandle);
        const int otherReleasesBefore = m_server.GetReleaseCount(kOtherHandle);
        const databrowse::BrowseRequest first = Tapzo(m_session + "-a" + std::to_string(round));
        const databrowse::BrowseRequest second = Tapzo(m_session + "-b" + std::to_string(round));
        std::thread other([&] { Queue(second, kOtherHandle); });
        Queue(first, kHandle);
        other.join();
        BrowseRoad::WaitForPools();
        for (CKeskNetwork* connection : {m_connection, m_other}) {
            EXPECT_EQ(SortedPathsSent(connection), expected);
            EXPECT_EQ(NotResults(connection), std::vector<Answer>{End()});
            connection->ClearSentMessages();
        }
        EXPECT_EQ(m_server.GetReleaseCount(kHandle), releasesBefore + 1);
        EXPECT_EQ(m_server.GetReleaseCount(kOtherHandle), otherReleasesBefore + 1);
    }
}

// A stop of the session's job while two of the restore's workers wait for its quit flag: the
// shared processor is never finalised, nothing of the restore reaches the requester but one error
// and one end.
TEST_F(CrossComponentRestoreConcurrencyTest, ARestoreStoppedWhileItsWorkersRunAnswersOneErrorAndNothingElse) {
    auto waiting = std::make_shared<std::atomic<int>>(0);
    const Script waitForQuit = WaitForQuitScript(waiting);
    Scripts::Get().Set("default", "1", waitForQuit);
    Scripts::Get().Set("default", "3", waitForQuit);
    RestoreResultProcessor::ResetForTests();
    Queue(Stamped(OverViews(RequestBuilder::Restore("/"), {"default"}), m_session), kHandle);
    for (int i = 0; i < 2000 && waiting->load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(waiting->load(), 2);
    // A restore's job is the restore job's: the stop names it as a restore does.
    RequestBuilder stop = RequestBuilder::Stop();
    stop.RestoreMarker(1);
    Queue(BrowseRoad::Stamp(std::move(stop), m_session), kOtherHandle);
    BrowseRoad::WaitForPools();
    EXPECT_EQ(BrowseRoad::Answers(m_connection), (std::vector<Answer>{Error(1, kWorkerFailed), End()}));
    EXPECT_TRUE(BrowseRoad::Answers(m_other).empty());  // a stop answers nothing
    EXPECT_EQ(m_server.GetReleaseCount(kHandle), 1);
    // The shared processor, initialised first, is never finalised (the other workers may or may
    // not have finished their own restores before the stop reached them): the items of the
    // components that did not fail never reach the requester, as the answers above show.
    const std::vector<std::string> calls = RestoreResultProcessor::GetCallsForTests();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().rfind("Initialize ", 0), 0u);
    const auto initialized = std::count_if(calls.begin(), calls.end(),
                                           [](const std::string& call) { return call.rfind("Initialize ", 0) == 0; });
    EXPECT_LT(std::count(calls.begin(), calls.end(), "Finalize"), initialized);
}

// A reference copy of which one component fails: no vector is written, and the requester gets
// one error and one end.
TEST_F(CrossComponentRestoreConcurrencyTest, AReferenceCopyWithAFailingComponentWritesNoVector) {
    Scripts::Get().Set("default", "2", [](IdxFSApp&, databrowse::BrowseRequest&, BrowseResponseHandler*) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Component told to fail");
    });
    RequestBuilder copy = OverViews(RequestBuilder(), {"default"});
    copy.OpType(1).Option(BrowseOptions::kReferenceCopy, 1).Path("/");
    copy.DataQuery("copy", 0, -1, {}, 0).Criterion(CriterionId::kName, CriterionOperator::kIs, {"*"});
    Queue(Stamped(std::move(copy), m_session), kHandle);
    BrowseRoad::WaitForPools();
    EXPECT_EQ(NotResults(m_connection), (std::vector<Answer>{Error(1, kWorkerFailed), End()}));
    EXPECT_TRUE(PathsSent(m_connection).empty());
    std::error_code ec;
    size_t vectors = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(s_index->Home(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        vectors += it->path().filename().string().rfind("RestoreVector", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(vectors, 0u);
    EXPECT_EQ(m_server.GetReleaseCount(kHandle), 1);
}

}  // namespace
}  // namespace I2::CrossComponentRoad
