// What the cross-server browse tests share: three subclient indexes a, b and c of one backup set,
// each played into an index home of its own that is registered as an index server of its own, and
// named by its subclient's GUID; a requester's request over them as the management server sends
// it; scripted servers; and a suite that hands requests to HandleBrowseReqMsg and reads back the
// requester's connection and the index client's record of the requests it routed.
//
// Each index holds two components of its "default" view: component "1" the folder /data with two
// files (a and b both hold /data/common.txt), component "2" one file of /data of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/CExtendedOptions.h"
#include "base/EvLogSink.h"
#include "core/BrowseRoadSupport.h"
#include "core/IdxAppFactory.h"
#include "crosscomponent/CrossComponentRoad.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/MsgHandlerParam.h"
#include "idxclient/IdxSrvClient.h"
#include "results/SessionCacheManager.h"
#include "support/PlayedIndex.h"

namespace I2::CrossServerRoad {

using BrowseRoad::Answer;
using IdxTest::RequestBuilder;
using Names = std::vector<std::string>;

constexpr const char* kBackupSet = "bs1";
// The backup set's own database, the one the requester's request is addressed to.
constexpr const char* kAddressedDb = "bsindex";

// One subclient index: its server, its database (the subclient's GUID), the subclient's id and
// client, and what its two jobs wrote.
struct SubclientIndex {
    std::string server;
    std::string guid;
    int64_t subclientId;
    std::string client;
    uint64_t firstJob;
    int64_t backupTime;
    std::vector<std::pair<std::string, int64_t>> firstComponentFiles;   // under /data
    std::pair<std::string, int64_t> secondComponentFile;               // under /data
};

inline const std::vector<SubclientIndex>& Indexes() {
    static const std::vector<SubclientIndex> indexes = {
        {"srv-a", "5ca0000000000000000000000000000a", 11, "c1", 1, 1700000000,
         {{"/data/a1.txt", 10}, {"/data/common.txt", 100}}, {"/data/a2.bin", 1001}},
        {"srv-b", "5ca0000000000000000000000000000b", 12, "c2", 3, 1700001000,
         {{"/data/b1.txt", 20}, {"/data/common.txt", 200}}, {"/data/b2.bin", 1002}},
        {"srv-c", "5ca0000000000000000000000000000c", 13, "c3", 5, 1700002000,
         {{"/data/c1.txt", 30}, {"/data/c2.txt", 5}}, {"/data/c3.bin", 1003}},
    };
    return indexes;
}

inline const SubclientIndex& IndexNamed(const std::string& server) {
    for (const SubclientIndex& index : Indexes()) {
        if (index.server == server) return index;
    }
    return Indexes().front();
}

inline std::vector<IdxTest::PlayedJob> JobsOf(const SubclientIndex& index) {
    IdxTest::PlayedJob first;
    first.jobId = index.firstJob;
    first.backupTime = index.backupTime;
    first.endTime = index.backupTime + 10;
    first.subclient = index.guid;
    first.items.push_back(IdxTest::FolderItem("/data"));
    for (const auto& [path, size] : index.firstComponentFiles) first.items.push_back(IdxTest::FileItem(path, size));
    IdxTest::PlayedJob second = first;
    second.jobId = index.firstJob + 1;
    second.backupTime = index.backupTime + 500;
    second.endTime = second.backupTime + 10;
    second.component = "2";
    second.items = {IdxTest::FileItem(index.secondComponentFile.first, index.secondComponentFile.second)};
    return {first, second};
}

// The index database entry of the header's list for a subclient index.
inline databrowse::IndexDBInfo DatabaseOf(const std::string& server, const std::string& dbName,
                                          const std::string& backupSet = kBackupSet) {
    databrowse::IndexDBInfo database;
    database.set(databrowse::IndexDBInfo::kBackupSet, backupSet);
    database.edit(databrowse::IndexDBInfo::kDatabaseInfo).set(databrowse::DatabaseInfo::kDb, dbName);
    database.set(databrowse::IndexDBInfo::kIndexServer, server);
    database.set(databrowse::IndexDBInfo::kAppType, BrowseRoad::kUnixAppType);
    return database;
}

inline databrowse::SubclientInfo SubclientOf(const SubclientIndex& index) {
    databrowse::SubclientInfo subclient;
    subclient.set(databrowse::SubclientInfo::kGuid, index.guid);
    subclient.set(databrowse::SubclientInfo::kField3, 1);
    subclient.set(databrowse::SubclientInfo::kSubclientId, index.subclientId);
    subclient.set(databrowse::SubclientInfo::kClient, index.client);
    subclient.set(databrowse::SubclientInfo::kBackupSet, kBackupSet);
    subclient.set(databrowse::SubclientInfo::kOwnIndex, 1);
    return subclient;
}

// The request of builder under session, addressed to the backup set's database, served through
// the subclient indexes: the header lists the databases given and the subclients given.
inline databrowse::BrowseRequest Across(RequestBuilder builder, const std::string& session,
                                        const std::vector<databrowse::IndexDBInfo>& databases,
                                        const std::vector<databrowse::SubclientInfo>& subclients) {
    builder.Database(kBackupSet, kAddressedDb);
    databrowse::BrowseRequest request = BrowseRoad::Stamp(std::move(builder), session);
    auto target = BrowseRoad::Target(request);
    for (const databrowse::IndexDBInfo& database : databases) target.edit(databrowse::IndexTarget::kIndexDbInfos).add(database);
    for (const databrowse::SubclientInfo& subclient : subclients) {
        target.edit(databrowse::IndexTarget::kIndexDbInfo).edit(databrowse::IndexDBInfo::kSubclients).add(subclient);
    }
    CExtendedOptions options;
    options.setOption("SubClientIndex", 1u);
    target.set(databrowse::IndexTarget::kExtendedOptions, options.toString());
    request.edit(databrowse::BrowseRequest::kTimeRange).set(databrowse::BrowseTimeRange::kToTime, 0xFFFFFFFFll);
    return request;
}

// The same over the three subclient indexes a, b and c.
inline databrowse::BrowseRequest AcrossAll(RequestBuilder builder, const std::string& session) {
    std::vector<databrowse::IndexDBInfo> databases;
    std::vector<databrowse::SubclientInfo> subclients;
    for (const SubclientIndex& index : Indexes()) {
        databases.push_back(DatabaseOf(index.server, index.guid));
        subclients.push_back(SubclientOf(index));
    }
    return Across(std::move(builder), session, databases, subclients);
}

// A response of a scripted server.
inline databrowse::BrowseResponse ResponseOf(int64_t type, const std::string& errorText = "") {
    databrowse::BrowseResponse response;
    response.set(databrowse::BrowseResponse::kResponseType, type);
    if (!errorText.empty()) {
        auto error = response.edit(databrowse::BrowseResponse::kErrors).add();
        error.set(databrowse::BrowseError::kErrorNumber, 1);
        error.set(databrowse::BrowseError::kErrorText, errorText);
    }
    return response;
}

// A scripted server's road: it answers every request but a stop with the responses given, under
// the request's worker id unless a response names its own, until a send is refused; with failAt > 0 it fails (22) instead of
// sending the failAt-th response; with progressUntilStopped it sends progress until a send is
// refused or it is stopped; beforeAnswer runs first. A stop request only counts in stops.
struct ScriptedServer {
    std::vector<databrowse::BrowseResponse> responses = {ResponseOf(databrowse::BROWSE_RESPONSE_END)};
    int failAt = 0;
    bool progressUntilStopped = false;
    std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> progressSent = std::make_shared<std::atomic<int>>(0);
    std::function<void()> beforeAnswer;  // runs before the server answers; null: none

    ServerRoad Road() const {
        ScriptedServer script = *this;
        return [script](MsgHandlerParam* given) -> KeskError {
            std::unique_ptr<MsgHandlerParam> param(given);
            const databrowse::BrowseRequest::CRef request(*param->GetRequest());
            if (request.get(databrowse::BrowseRequest::kOpType) == databrowse::BROWSE_OPCODE_STOP) {
                ++*script.stops;
                return KeskError();
            }
            CKeskNetwork* connection = nullptr;
            KeskError err = param->GetNetworkServer()->AcquireSession(param->GetSessionHandle(), connection);
            if (err.IsError()) return err;
            const std::string workerId = BrowseRequestView::TargetOf(request).get(databrowse::IndexTarget::kWorkerId);
            auto send = [&](databrowse::BrowseResponse response) {
                if (!response.has(databrowse::BrowseResponse::kWorkerId)) response.set(databrowse::BrowseResponse::kWorkerId, workerId);
                bool timedOut = false;
                return connection->SendXMLMessage(response, 0, 20, timedOut);
            };
            KeskError result;
            if (script.beforeAnswer) script.beforeAnswer();
            if (script.progressUntilStopped) {
                // Bounded, so that a quit test that never comes fails the test instead of hanging it.
                for (int i = 0; i < 20000 && script.stops->load() == 0; ++i) {
                    if (send(ResponseOf(databrowse::BROWSE_RESPONSE_PROGRESS)).IsError()) break;
                    ++*script.progressSent;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            } else {
                for (size_t i = 0; i < script.responses.size(); ++i) {
                    if (script.failAt == static_cast<int>(i) + 1) {
                        result = FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Scripted failure");
                        break;
                    }
                    if (send(script.responses[i]).IsError()) break;
                }
            }
            (void)param->GetNetworkServer()->ReleaseSession(param->GetSessionHandle());
            return result;
        };
    }
};

// The requests the index client routed (stops left out), in the order they began.
inline std::vector<RoutedRequest> RoutedRequestsOnly() {
    std::vector<RoutedRequest> routed;
    for (const RoutedRequest& one : IdxSrvClient::RoutedRequests()) {
        if (!one.stop) routed.push_back(one);
    }
    return routed;
}

inline std::string SessionIdOf(const RoutedRequest& routed) { return BrowseRequestView::SessionIdOf(routed.request); }
inline std::string WorkerIdOf(const RoutedRequest& routed) {
    return BrowseRequestView::TargetOf(routed.request).get(databrowse::IndexTarget::kWorkerId);
}

// The values of the type-9 flags of a list of additional flags.
inline Names JobFlagsOf(KeskCRef<databrowse::BrowseAdvancedConfig> advanced) {
    Names values;
    for (auto flag : advanced.get(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                         .get(databrowse::BrowseAdvancedSettings::kJobSelection)
                         .get(databrowse::BrowseJobSelection::kAdditionalFlags)) {
        values.push_back(std::to_string(flag.get(databrowse::AdditionalFlag::kFlagType)) + ":" +
                         std::string(flag.get(databrowse::AdditionalFlag::kValue)));
    }
    return values;
}

// A serialized job list of (job, subclient id) pairs, as a type-9 flag carries it.
inline std::string JobListText(const std::vector<std::pair<int64_t, int64_t>>& jobs) {
    databrowse::JobInfoList list;
    for (const auto& [job, subclient] : jobs) {
        auto info = list.edit(databrowse::JobInfoList::kDbJobInfos).add();
        info.set(databrowse::JobInfo::kJob, job);
        info.set(databrowse::JobInfo::kSubclientId, subclient);
    }
    std::string text;
    EXPECT_EQ(list.serialize(text, false), 0);
    return text;
}

inline void AddFlag(KeskRef<databrowse::BrowseAdvancedConfig> advanced, int64_t type, const std::string& value) {
    auto flag = advanced.edit(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                    .edit(databrowse::BrowseAdvancedSettings::kJobSelection)
                    .edit(databrowse::BrowseJobSelection::kAdditionalFlags)
                    .add();
    flag.set(databrowse::AdditionalFlag::kFlagType, type);
    flag.set(databrowse::AdditionalFlag::kValue, value);
}

// A requester on two session handles of one server, whose requests go to HandleBrowseReqMsg; what
// each test routed, scripted and cached is forgotten after it. The index homes are the derived
// suite's.
class RoutedBrowseSuite : public ::testing::Test {
protected:
    static constexpr int64_t kHandle = 51;
    static constexpr int64_t kOtherHandle = 52;

    void SetUp() override {
        m_connection = m_server.OpenSession(kHandle);
        m_other = m_server.OpenSession(kOtherHandle);
        m_app.reset(CreateIdxCTreeApp(BrowseRoad::kUnixAppType));
        m_session = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        IdxSrvClient::ClearRoutedRequests();
        RestoreResultProcessor::ResetForTests();
    }
    void TearDown() override {
        BrowseRoad::WaitForPools();
        std::set<std::string> sessions = m_sessions;
        for (const RoutedRequest& routed : IdxSrvClient::RoutedRequests()) sessions.insert(SessionIdOf(routed));
        for (const std::string& session : sessions) (void)CloseCacheForSession(session);
        for (const std::string& server : m_scripted) IdxSrvClient::UnregisterServer(server);
        IdxSrvClient::ClearRoutedRequests();
        RestoreResultProcessor::ResetForTests();
    }

    // A scripted server under name, for this test.
    void Script(const std::string& name, const ScriptedServer& script) {
        IdxSrvClient::RegisterServer(name, IndexDirManager::Instance()->GetIndexHome(), script.Road());
        m_scripted.push_back(name);
    }

    // Hands the request to the handler on handle, without waiting for its answer. Safe from
    // several threads at once.
    void Queue(const databrowse::BrowseRequest& request, int64_t handle = kHandle) {
        {
            std::lock_guard<std::mutex> lock(m_sessionsMutex);
            m_sessions.insert(BrowseRequestView::SessionIdOf(request));
        }
        databrowse::BrowseRequest copy = request;
        auto target = BrowseRoad::Target(copy);
        // A restore keeps its finished result under its restore-vector directory: one of its own.
        if (std::string(target.get(databrowse::IndexTarget::kRestoreVectorDir)).empty()) {
            target.set(databrowse::IndexTarget::kRestoreVectorDir, "rv-" + BrowseRequestView::SessionIdOf(request));
        }
        auto* param = new MsgHandlerParam(new databrowse::BrowseRequest(copy), handle, &m_server);
        if (m_secured) param->SetSecuredBrowseRequest(new databrowse::SecuredBrowseRequest(*m_secured));
        EXPECT_TRUE(m_app->HandleBrowseReqMsg(param).IsSuccess());
    }

    // Sends the request and waits for its whole answer; what the requester received is read from
    // the connection, which is cleared for the next request.
    BrowseRoad::Received Send(const databrowse::BrowseRequest& request) {
        const int released = m_server.GetReleaseCount(kHandle);
        Queue(request);
        BrowseRoad::WaitForPools();
        BrowseRoad::Received received;
        received.answers = BrowseRoad::Answers(m_connection);
        for (const CKeskNetwork::SentMessage& sent : m_connection->GetSentMessages()) {
            const auto result = databrowse::BrowseResponse::CRef(sent.message).get(databrowse::BrowseResponse::kResult);
            for (auto item : result.get(databrowse::BrowseResult::kItems)) {
                received.items.emplace_back(item);
                received.itemQueryIds.push_back(result.get(databrowse::BrowseResult::kQueryId));
            }
            for (auto aggregate : result.get(databrowse::BrowseResult::kAggregateResults)) {
                received.aggregateResults.emplace_back(aggregate);
                received.aggregateQueryIds.push_back(result.get(databrowse::BrowseResult::kQueryId));
            }
        }
        m_connection->ClearSentMessages();
        // Whatever the answer, the requester's session is given back once, after it.
        EXPECT_EQ(m_server.GetReleaseCount(kHandle), released + 1);
        EXPECT_FALSE(m_server.IsSessionAcquired(kHandle));
        return received;
    }

    // The requester's session stays a fan-out's until its end: queues first, whose request to the
    // server named waitingServer (scripted here) waits before it is answered; meanwhile again, a
    // second request on the same session, must be told to wait, and the session is given back
    // once, after first's end.
    void ExpectSessionHeldWhileServerAnswers(const std::string& waitingServer, const databrowse::BrowseRequest& first,
                                             const databrowse::BrowseRequest& again) {
        auto proceed = std::make_shared<std::promise<void>>();
        std::shared_future<void> go = proceed->get_future().share();
        auto started = std::make_shared<std::promise<void>>();
        std::future<void> answering = started->get_future();
        auto firstToArrive = std::make_shared<std::atomic<bool>>(true);
        ScriptedServer waiting;
        // A second request that reached the server (its session not held) fails the test instead
        // of ending it.
        waiting.beforeAnswer = [go, started, firstToArrive]() {
            if (firstToArrive->exchange(false)) started->set_value();
            go.wait();
        };
        Script(waitingServer, waiting);
        Queue(first);
        answering.wait();
        // The entry that acquired the session has returned long since: the fan-out holds it.
        Queue(again);
        for (int i = 0; i < 2000 && BrowseRoad::Answers(m_connection).empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(BrowseRoad::Answers(m_connection),
                  std::vector<Answer>{BrowseRoad::Error(1, "Please wait while your previous request is being processed")});
        EXPECT_TRUE(m_server.IsSessionAcquired(kHandle));
        EXPECT_EQ(m_server.GetReleaseCount(kHandle), 0);
        proceed->set_value();
        BrowseRoad::WaitForPools();
        EXPECT_EQ(BrowseRoad::Answers(m_connection).back(), BrowseRoad::End());
        EXPECT_EQ(m_server.GetReleaseCount(kHandle), 1);
        EXPECT_FALSE(m_server.IsSessionAcquired(kHandle));
    }

    CKeskNetworkServer m_server;
    CKeskNetwork* m_connection = nullptr;
    CKeskNetwork* m_other = nullptr;
    std::unique_ptr<IdxCTreeApp> m_app;
    std::string m_session;
    std::mutex m_sessionsMutex;
    std::set<std::string> m_sessions;  // guarded by m_sessionsMutex
    std::vector<std::string> m_scripted;
    std::unique_ptr<databrowse::SecuredBrowseRequest> m_secured;  // sent with every request when set
};

class CrossServerSuite : public RoutedBrowseSuite {
protected:
    // Each subclient index in a home of its own, registered under its server's name. The last
    // home made stays this process's own.
    static void SetUpTestSuite() {
        for (const SubclientIndex& index : Indexes()) {
            auto played = std::make_unique<IdxTest::PlayedIndex>(BrowseRoad::kUnixAppType, "cross-server-" + index.server,
                                                                 kBackupSet, index.guid);
            for (const IdxTest::PlayedJob& job : JobsOf(index)) {
                KeskError err = played->Play(job);
                ASSERT_TRUE(err.IsSuccess()) << err.AsString();
            }
            played->CloseReader();
            IdxSrvClient::RegisterServer(index.server, played->Home());
            Indexes_().push_back(std::move(played));
        }
    }
    static void TearDownTestSuite() {
        for (const SubclientIndex& index : Indexes()) IdxSrvClient::UnregisterServer(index.server);
        while (!Indexes_().empty()) Indexes_().pop_back();  // the home made last goes first
    }

    static std::vector<std::unique_ptr<IdxTest::PlayedIndex>>& Indexes_() {
        static std::vector<std::unique_ptr<IdxTest::PlayedIndex>> played;
        return played;
    }
};

// The paths of the items received, whatever their query, in the order they came.
inline Names AllPathsOf(const BrowseRoad::Received& received) {
    Names paths;
    for (const databrowse::BrowseData& item : received.items) paths.push_back(item.get(databrowse::BrowseData::kPath));
    return paths;
}

}  // namespace I2::CrossServerRoad
