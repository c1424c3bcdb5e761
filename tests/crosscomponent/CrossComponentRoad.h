// What the cross-component browse tests share: an index of the Unix file-system application whose
// selected views hold several components, and an application that browses a component as the real
// one does unless a test scripted that component's answer, recording every component browse it ran.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browse/BrowseRoadSuite.h"
#include "core/BrowseRequestView.h"
#include "core/IdxUnixFSApp.h"
#include "messages/BrowseEnums.h"

namespace I2::CrossComponentRoad {

// What a requester is told of a component whose browse failed.
constexpr const char* kWorkerFailed = "Error in Processing Browse Request";

// One browse of one component: the worker id and session id of its request, its component, and
// the thread it ran on.
struct ComponentRun {
    std::string workerId;
    std::string sessionId;
    std::string view;
    std::string component;
    std::thread::id thread;
};

// The answer of one component's browse in place of the real one.
using Script = std::function<KeskError(IdxFSApp& app, databrowse::BrowseRequest& request, BrowseResponseHandler* handler)>;

// A script that counts itself in waiting, then waits (at most 10 s) for its job's quit flag: the
// browse fails as stopped when the flag came, and succeeds otherwise.
inline Script WaitForQuitScript(std::shared_ptr<std::atomic<int>> waiting) {
    return [waiting](IdxFSApp& app, databrowse::BrowseRequest&, BrowseResponseHandler*) -> KeskError {
        ++*waiting;
        for (int i = 0; i < 2000 && !app.GetJobInfoObject()->ShouldQuitJob(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!app.GetJobInfoObject()->ShouldQuitJob()) return KeskError();
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "Browse job stopped");
    };
}

// Process-wide scripts by "view*component" and the record of the browses run; thread-safe.
class Scripts {
public:
    static Scripts& Get() {
        static Scripts scripts;
        return scripts;
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scripts.clear();
        m_runs.clear();
    }
    void Set(const std::string& view, const std::string& component, Script script) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scripts[view + "*" + component] = std::move(script);
    }
    std::vector<ComponentRun> Runs() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_runs;
    }
    // Records the run; the script of its component, or none.
    Script Run(const databrowse::BrowseRequest& request) {
        ComponentRun run;
        run.workerId = BrowseRequestView::TargetOf(request).get(databrowse::IndexTarget::kWorkerId);
        run.sessionId = BrowseRequestView::SessionIdOf(request);
        run.view = BrowseRequestView::DbInfoOf(request).get(databrowse::DatabaseInfo::kView);
        run.component = BrowseRequestView::DbInfoOf(request).get(databrowse::DatabaseInfo::kComponent);
        run.thread = std::this_thread::get_id();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_runs.push_back(run);
        const auto found = m_scripts.find(run.view + "*" + run.component);
        return found == m_scripts.end() ? Script() : found->second;
    }

private:
    std::mutex m_mutex;
    std::map<std::string, Script> m_scripts;
    std::vector<ComponentRun> m_runs;
};

class ScriptedApp : public IdxUnixFSApp {
public:
    KeskError ProcessBrowseRequest(databrowse::BrowseRequest& request, BrowseResponseHandler* handler) override {
        Script script = Scripts::Get().Run(request);
        if (script) return script(*this, request, handler);
        return IdxUnixFSApp::ProcessBrowseRequest(request, handler);
    }
};

inline IdxCTreeApp* MakeScriptedApp(unsigned long appType) {
    if (appType != BrowseRoad::kUnixAppType) return nullptr;
    auto* app = new ScriptedApp();
    app->setAppType(appType);
    return app;
}

// The worker ids of the runs, in the order given.
inline std::vector<std::string> WorkerIdsOf(const std::vector<ComponentRun>& runs) {
    std::vector<std::string> ids;
    for (const ComponentRun& run : runs) ids.push_back(run.workerId);
    return ids;
}

// A request over the views named (none: the request's one view, "default"), without a component.
inline IdxTest::RequestBuilder OverViews(IdxTest::RequestBuilder builder, const std::vector<std::string>& views = {}) {
    builder.View("default", "");
    if (!views.empty()) {
        auto& listed = builder.Get()
                           .edit(databrowse::BrowseRequest::kAdvancedConfig)
                           .edit(databrowse::BrowseAdvancedConfig::kViews);
        listed = views;
    }
    return builder;
}

// A results response of one item named name under queryId, as a worker sends it.
inline databrowse::BrowseResponse ResultsOf(const std::string& queryId, const std::vector<std::string>& names,
                                            int64_t type = databrowse::BROWSE_RESPONSE_RESULTS) {
    databrowse::BrowseResponse response;
    response.set(databrowse::BrowseResponse::kResponseType, type);
    auto result = response.edit(databrowse::BrowseResponse::kResult);
    result.set(databrowse::BrowseResult::kQueryId, queryId);
    auto items = result.edit(databrowse::BrowseResult::kItems);
    for (const std::string& name : names) {
        auto item = items.add();
        item.set(databrowse::BrowseData::kName, name);
        item.set(databrowse::BrowseData::kDisplayName, name);
        item.set(databrowse::BrowseData::kPath, "/s/" + name);
    }
    return response;
}

// The answers that are no results.
inline std::vector<BrowseRoad::Answer> NotResults(const std::vector<BrowseRoad::Answer>& answers) {
    std::vector<BrowseRoad::Answer> others;
    for (const BrowseRoad::Answer& answer : answers) {
        if (answer.type != databrowse::BROWSE_RESPONSE_RESULTS) others.push_back(answer);
    }
    return others;
}
inline std::vector<BrowseRoad::Answer> NotResults(const BrowseRoad::Received& received) {
    return NotResults(received.answers);
}
inline std::vector<BrowseRoad::Answer> NotResults(CKeskNetwork* connection) {
    return NotResults(BrowseRoad::Answers(connection));
}

// The paths of the items of every results answer sent on connection, in the order sent.
inline std::vector<std::string> PathsSent(CKeskNetwork* connection) {
    std::vector<std::string> paths;
    for (const CKeskNetwork::SentMessage& sent : connection->GetSentMessages()) {
        const auto result = databrowse::BrowseResponse::CRef(sent.message).get(databrowse::BrowseResponse::kResult);
        for (auto item : result.get(databrowse::BrowseResult::kItems)) {
            paths.push_back(item.get(databrowse::BrowseData::kPath));
        }
    }
    return paths;
}

// Runs send(0, handles[0]) and send(1, handles[1]) on two threads at once, each the request of
// one session on its own handle of server, waits until the pools are idle and checks what each
// session must show: its expected paths (expectedBySide[side]), one end, last, and its session
// given back once.
inline void ExpectTwoSessionsAnsweredAtOnce(CKeskNetworkServer& server, const std::vector<int64_t>& handles,
                                            const std::vector<CKeskNetwork*>& connections,
                                            const std::function<void(int side, int64_t handle)>& send,
                                            const std::vector<std::vector<std::string>>& expectedBySide) {
    std::vector<int> released;
    for (size_t side = 0; side < handles.size(); ++side) {
        connections[side]->ClearSentMessages();
        released.push_back(server.GetReleaseCount(handles[side]));
    }
    std::thread first([&] { send(0, handles[0]); });
    std::thread second([&] { send(1, handles[1]); });
    first.join();
    second.join();
    BrowseRoad::WaitForPools();
    for (size_t side = 0; side < handles.size(); ++side) {
        EXPECT_EQ(PathsSent(connections[side]), expectedBySide[side]);
        EXPECT_EQ(NotResults(connections[side]), std::vector<BrowseRoad::Answer>{BrowseRoad::End()});
        EXPECT_EQ(BrowseRoad::Answers(connections[side]).back(), BrowseRoad::End());
        EXPECT_EQ(server.GetReleaseCount(handles[side]), released[side] + 1);
        EXPECT_FALSE(server.IsSessionAcquired(handles[side]));
    }
}

// The same where both sessions expect the same paths.
inline void ExpectTwoSessionsAnsweredAtOnce(CKeskNetworkServer& server, const std::vector<int64_t>& handles,
                                            const std::vector<CKeskNetwork*>& connections,
                                            const std::function<void(int side, int64_t handle)>& send,
                                            const std::vector<std::string>& expected) {
    ExpectTwoSessionsAnsweredAtOnce(server, handles, connections, send, std::vector<std::vector<std::string>>{expected, expected});
}

// What every answer must show: one end, last.
inline void ExpectOneEndLast(const BrowseRoad::Received& received) {
    EXPECT_FALSE(received.answers.empty());
    if (!received.answers.empty()) { EXPECT_EQ(received.answers.back(), BrowseRoad::End()); }
    EXPECT_EQ(std::count(received.answers.begin(), received.answers.end(), BrowseRoad::End()), 1);
}

}  // namespace I2::CrossComponentRoad
