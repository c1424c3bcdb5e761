// A fan-out's workers answer on the pool's threads at once and merge under one lock; these tests
// run fan-outs of eight components, from two sessions at the same time, and the races around their
// end: the last worker ending before the launch returns, a failing component, a stop while workers
// wait, and a second request of the session while the fan-out still answers it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/BrowseRoad.h"
#include "core/WorkerAppMaker.h"
#include "crosscomponent/CrossComponentRoad.h"
#include "framework/MsgHandlerParam.h"

namespace I2::CrossComponentRoad {
namespace {

using BrowseRoad::Answer;
using BrowseRoad::End;
using BrowseRoad::Error;
using IdxTest::RequestBuilder;
using Names = std::vector<std::string>;

constexpr const char* kBusySession = "Please wait while your previous request is being processed";
constexpr int64_t kOtherHandle = 42;
constexpr int kComponents = 4;  // per view

// The file j of component c of the view with the given offset: its size tells the components apart.
std::string PathOf(int view, int component, int file) {
    return "/c/f" + std::to_string(view) + "_" + std::to_string(component) + "_" + std::to_string(file);
}
int64_t SizeOf(int view, int component, int file) { return 1000 * view + 100 * component + 10 * (3 - file); }

std::vector<IdxTest::PlayedJob> Jobs() {
    std::vector<IdxTest::PlayedJob> jobs;
    uint64_t id = 1;
    for (int view = 0; view < 2; ++view) {
        for (int component = 1; component <= kComponents; ++component) {
            IdxTest::PlayedJob job;
            job.jobId = id;
            job.backupTime = 1700000000 + 100 * static_cast<int64_t>(id);
            ++id;
            job.view = view == 0 ? "default" : "w";
            job.component = std::to_string(component);
            job.items.push_back(IdxTest::FolderItem("/c"));
            for (int file = 0; file < 3; ++file) {
                job.items.push_back(IdxTest::FileItem(PathOf(view, component, file), SizeOf(view, component, file)));
            }
            jobs.push_back(job);
        }
    }
    return jobs;
}

// Every file of the eight components by size, as the test wrote them.
Names BySize() {
    std::vector<std::pair<int64_t, std::string>> files;
    for (int view = 0; view < 2; ++view) {
        for (int component = 1; component <= kComponents; ++component) {
            for (int file = 0; file < 3; ++file) files.emplace_back(SizeOf(view, component, file), PathOf(view, component, file));
        }
    }
    std::sort(files.begin(), files.end());
    Names paths;
    for (const auto& file : files) paths.push_back(file.second);
    return paths;
}

databrowse::BrowseRequest SortedFind(const std::string& session) {
    RequestBuilder builder = RequestBuilder::Find("/c/**/*");
    builder.DataQuery("q", 0, 100, {2}, 1);
    databrowse::BrowseRequest request = BrowseRoad::Stamp(OverViews(std::move(builder), {"default", "w"}), session);
    request.edit(databrowse::BrowseRequest::kTimeRange).set(databrowse::BrowseTimeRange::kToTime, 0xFFFFFFFFll);
    return request;
}

class CrossComponentConcurrencyTest : public BrowseRoad::BrowseRoadSuite {
protected:
    static void SetUpTestSuite() { PlaySuiteIndex(BrowseRoad::kUnixAppType, "cross-component-concurrency", Jobs()); }
    void SetUp() override {
        BrowseRoadSuite::SetUp();
        Scripts::Get().Reset();
        SetAppMakerForTests(&MakeScriptedApp);
        m_other = m_server.OpenSession(kOtherHandle);
    }
    void TearDown() override {
        BrowseRoadSuite::TearDown();
        SetAppMakerForTests(nullptr);
        Scripts::Get().Reset();
        for (const std::string& session : m_ownSessions) (void)CloseCacheForSession(session);
    }

    // Hands the request to the handler on handle, without waiting for its answer.
    // Called from several threads at once.
    void Queue(const databrowse::BrowseRequest& request, int64_t handle) {
        {
            std::lock_guard<std::mutex> lock(m_sessionsMutex);
            m_ownSessions.push_back(BrowseRequestView::SessionIdOf(request));
        }
        EXPECT_TRUE(m_app->HandleBrowseReqMsg(new MsgHandlerParam(new databrowse::BrowseRequest(request), handle, &m_server))
                        .IsSuccess());
    }

    CKeskNetwork* m_other = nullptr;
    std::mutex m_sessionsMutex;
    std::vector<std::string> m_ownSessions;  // guarded by m_sessionsMutex
};

// Two sessions ask at once, round after round: each gets its own whole answer, sorted over the
// eight components, ended once and nothing after it, and gives its session back once.
TEST_F(CrossComponentConcurrencyTest, TwoSessionsFanOutAtOnceAndEachGetsItsOwnAnswer) {
    const Names expected = BySize();
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        ExpectTwoSessionsAnsweredAtOnce(
            m_server, {kHandle, kOtherHandle}, {m_connection, m_other},
            [&](int side, int64_t handle) {
                Queue(SortedFind(m_session + (side == 0 ? "A" : "B") + std::to_string(round)), handle);
            },
            expected);
    }
}

// Run inline, every worker ends before the launch returns: the last one answers and frees the
// shared handler while the launch still runs, which touches nothing of it afterwards.
TEST_F(CrossComponentConcurrencyTest, TheLastWorkerMayEndBeforeTheLaunchReturns) {
    const databrowse::BrowseRequest request = SortedFind(m_session);
    m_ownSessions.push_back(m_session);
    ASSERT_TRUE(RunBrowseInline(new MsgHandlerParam(new databrowse::BrowseRequest(request), kHandle, &m_server)).IsSuccess());
    EXPECT_EQ(PathsSent(m_connection), BySize());
    EXPECT_EQ(NotResults(m_connection), std::vector<Answer>{End()});
    EXPECT_EQ(m_server.GetReleaseCount(kHandle), 1);
    EXPECT_FALSE(m_server.IsSessionAcquired(kHandle));
    for (const ComponentRun& run : Scripts::Get().Runs()) EXPECT_EQ(run.thread, std::this_thread::get_id());
}

// One component failing in two fan-outs at once: each answer is that failure, once, then its end.
TEST_F(CrossComponentConcurrencyTest, AFailingComponentFailsEachAnswerOnce) {
    Scripts::Get().Set("w", "3", [](IdxFSApp&, databrowse::BrowseRequest&, BrowseResponseHandler*) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No such view");
    });
    Queue(SortedFind(m_session + "A"), kHandle);
    Queue(SortedFind(m_session + "B"), kOtherHandle);
    BrowseRoad::WaitForPools();
    for (CKeskNetwork* connection : {m_connection, m_other}) {
        EXPECT_EQ(BrowseRoad::Answers(connection), (std::vector<Answer>{Error(1, kWorkerFailed), End()}));
    }
    EXPECT_EQ(m_server.GetReleaseCount(kHandle), 1);
    EXPECT_EQ(m_server.GetReleaseCount(kOtherHandle), 1);
}

// A stop of the session's job while two workers wait for its quit flag: both fail, and the
// requester gets one error and one end.
TEST_F(CrossComponentConcurrencyTest, AStopWhileWorkersWaitEndsTheAnswerWithOneError) {
    auto waiting = std::make_shared<std::atomic<int>>(0);
    const Script waitForQuit = WaitForQuitScript(waiting);
    Scripts::Get().Set("default", "1", waitForQuit);
    Scripts::Get().Set("w", "1", waitForQuit);
    Queue(SortedFind(m_session), kHandle);
    for (int i = 0; i < 2000 && waiting->load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(waiting->load(), 2);
    databrowse::BrowseRequest stop = BrowseRoad::Stamp(RequestBuilder::Stop(), m_session);
    Queue(stop, kOtherHandle);
    BrowseRoad::WaitForPools();
    EXPECT_EQ(BrowseRoad::Answers(m_connection), (std::vector<Answer>{Error(1, kWorkerFailed), End()}));
    EXPECT_TRUE(BrowseRoad::Answers(m_other).empty());  // a stop answers nothing
    EXPECT_EQ(m_server.GetReleaseCount(kHandle), 1);
}

// The session stays the fan-out's until its end: a second request on it meanwhile is told to
// wait, and the session is given back once, by the fan-out, after its end.
TEST_F(CrossComponentConcurrencyTest, ASecondRequestOfTheSessionDuringAFanOutIsToldToWait) {
    auto proceed = std::make_shared<std::promise<void>>();
    std::shared_future<void> go = proceed->get_future().share();
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> running = started->get_future();
    Scripts::Get().Set("w", "2", [go, started](IdxFSApp& app, databrowse::BrowseRequest& request,
                                                BrowseResponseHandler* handler) {
        started->set_value();
        go.wait();
        return static_cast<ScriptedApp&>(app).IdxUnixFSApp::ProcessBrowseRequest(request, handler);
    });
    Queue(SortedFind(m_session), kHandle);
    running.wait();
    // The browse worker that acquired the session has returned long since: the fan-out holds it.
    Queue(SortedFind(m_session + "again"), kHandle);
    for (int i = 0; i < 2000 && BrowseRoad::Answers(m_connection).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(BrowseRoad::Answers(m_connection), (std::vector<Answer>{Error(1, kBusySession)}));
    EXPECT_TRUE(m_server.IsSessionAcquired(kHandle));
    EXPECT_EQ(m_server.GetReleaseCount(kHandle), 0);
    proceed->set_value();
    BrowseRoad::WaitForPools();
    EXPECT_EQ(PathsSent(m_connection), BySize());
    EXPECT_EQ(NotResults(m_connection), (std::vector<Answer>{Error(1, kBusySession), End()}));
    EXPECT_EQ(m_server.GetReleaseCount(kHandle), 1);
    EXPECT_FALSE(m_server.IsSessionAcquired(kHandle));
}

}  // namespace
}  // namespace I2::CrossComponentRoad
