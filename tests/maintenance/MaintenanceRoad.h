// The maintenance requests asked as the management server asks them, on an index built by playback:
// three jobs of the "default" view, the first alone in component 2 (so that aging it empties that
// component), the second a full job and the third an incremental in component 1, each ending ten
// seconds after its backup time. Each test plays its own index; requests go through the real
// handlers and workers, and browses and restores through the browse road.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <vector>

#include "base/ConfigLoader.h"
#include "browse/BrowseRoadSuite.h"
#include "core/ConfigKeys.h"
#include "core/IdxFSApp.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/LogManagerOutbox.h"
#include "idxclient/VelmarCallHelper.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "messages/MessageClasses.h"

namespace IdxTest {

constexpr int64_t kJob1Time = 1700000000;
constexpr int64_t kJob2Time = kJob1Time + 100000;
constexpr int64_t kJob3Time = kJob2Time + 100000;
constexpr int64_t kCompactionJob = 77;

inline std::vector<PlayedJob> MaintenanceJobs() {
    PlayedJob first;
    first.jobId = 1;
    first.backupTime = kJob1Time;
    first.component = "2";
    first.items = {FolderItem("/old"), FileItem("/old/a.txt", 5000), FileItem("/old/deep/b.txt", 7000)};
    PlayedJob second;
    second.jobId = 2;
    second.backupTime = kJob2Time;
    second.items = {FolderItem("/home"), FileItem("/home/x.txt", 100), FileItem("/home/y.txt", 200),
                    FileItem("/home/sub/z.txt", 300)};
    PlayedJob third;
    third.jobId = 3;
    third.backupType = 0x4;  // incremental
    third.backupTime = kJob3Time;
    third.items = {FileItem("/home/x.txt", 150)};
    third.deletions = {"/home/y.txt"};
    return {first, second, third};
}

// SQLite's integrity check of the index file in dir: "ok" when sound.
inline std::string IndexIntegrity(const std::string& dir) {
    std::shared_ptr<I2::IndexStore> store;
    KeskError err = I2::IndexStore::OpenForReading(dir, store);
    if (err.IsError()) return err.AsString();
    std::string result;
    err = store->IntegrityCheck(result);
    return err.IsError() ? err.AsString() : result;
}

class MaintenanceRoadTest : public I2::BrowseRoad::BrowseRoadSuite {
protected:
    static void SetUpTestSuite() {}  // each test plays an index of its own
    void SetUp() override {
        I2::Utils::VelmarCallHelper::Instance(false)->Reset();
        I2::LogManagerOutbox::Instance()->Reset();
        PlayEachAtItsTime("maintenance-road", Jobs(), PlayedAppType());
        if (HasFatalFailure()) return;
        BrowseRoadSuite::SetUp();
        // Nothing of the test's own keeps the index open.
        s_index->CloseReader();
        m_view = nullptr;
    }
    void TearDown() override {
        BrowseRoadSuite::TearDown();
        I2::Utils::ConfigLoader::ClearOverrides();
        TearDownTestSuite();
    }

    // The application type the test's index is played with.
    virtual uint32_t PlayedAppType() const { return I2::BrowseRoad::kUnixAppType; }
    // The jobs the index is played from.
    virtual std::vector<PlayedJob> Jobs() const { return MaintenanceJobs(); }

public:
    std::string DbDir() const { return s_index->Home() + "/" + PlayedIndex::kBackupSet + "/" + PlayedIndex::kDbName; }
    I2::db_params_t Params() const { return I2::db_params_t(PlayedIndex::kBackupSet, PlayedIndex::kDbName); }

protected:
    // Waits for a child process that worked on the index, then loads the database anew from what it
    // left (this process knew it as it stood before); true when the child was killed (SIGKILL).
    bool ReapKilledChild(pid_t child) {
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        I2::IdxCTreeDbManager::Instance()->Reset();
        I2::IndexStore::CloseAllIdle();
        m_app.reset(I2::CreateIdxCTreeApp(s_index->AppType()));
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    // Runs sql on a component of a view, through the store, as an older server or a damage would
    // have left the index.
    void WriteIntoView(const std::string& viewId, const std::string& componentId,
                       const std::function<std::string(I2::FSView&)>& sql) {
        auto* app = dynamic_cast<I2::IdxFSApp*>(m_app.get());
        ASSERT_NE(app, nullptr);
        ASSERT_TRUE(app->OpenDb(Params(), I2::DBMODE_WRITE).IsSuccess());
        I2::FSView* view = nullptr;
        KeskError err = app->OpenFsView(viewId, componentId, view);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        err = view->GetStore()->Execute(sql(*view));
        EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_TRUE(app->CloseDb().IsSuccess());
    }
    Indexing::DbProps PropsOnDisk() const {
        Indexing::DbProps props;
        EXPECT_TRUE(I2::Utils::ReadDbPropsFromDisk(DbDir(), props).IsSuccess());
        return props;
    }
    // Changes the properties as the management server's settings would have them.
    void ChangeProps(const std::function<void(Indexing::DbProps&)>& change) {
        Indexing::DbProps props;
        ASSERT_TRUE(I2::IdxCTreeDbManager::Instance()->ReadDbProps(Params(), props).IsSuccess());
        change(props);
        ASSERT_TRUE(I2::IdxCTreeDbManager::Instance()->FlushDbProps(Params(), props).IsSuccess());
    }

    // The error code the data-aging request of the archive files numbered afiles was answered with.
    int64_t Age(const std::vector<int64_t>& afiles) {
        auto* request = new Indexing::AfileTobackupSetGUID();
        request->set(Indexing::AfileTobackupSetGUID::kGroup, PlayedIndex::kBackupSet);
        request->set(Indexing::AfileTobackupSetGUID::kDbName, PlayedIndex::kDbName);
        request->set(Indexing::AfileTobackupSetGUID::kAppType, s_index->AppType());
        request->edit(Indexing::AfileTobackupSetGUID::kAfileNumbers) = afiles;
        EXPECT_TRUE(m_app->HandleDataAgingReqMsg(new I2::MsgHandlerParam(request, kHandle, &m_server)).IsSuccess());
        I2::BrowseRoad::WaitForPools();
        const std::vector<CKeskNetwork::SentMessage> sent = m_connection->GetSentMessages();
        m_connection->ClearSentMessages();
        EXPECT_EQ(sent.size(), 1u);
        if (sent.size() != 1) return -1;
        return App::GenericResp::CRef(sent[0].message).get(App::GenericResp::kErrorCode);
    }

    // A compaction request of the index, as the management server sends it.
    Indexing::CompactDbReq* CompactRequest(bool force) {
        auto* request = new Indexing::CompactDbReq();
        request->set(Indexing::CompactDbReq::kGroup, PlayedIndex::kBackupSet);
        request->set(Indexing::CompactDbReq::kDbName, PlayedIndex::kDbName);
        request->set(Indexing::CompactDbReq::kAppType, s_index->AppType());
        request->set(Indexing::CompactDbReq::kJob, kCompactionJob);
        request->set(Indexing::CompactDbReq::kClientName, "client1");
        if (force) request->set(Indexing::CompactDbReq::kForce, 1);
        return request;
    }
    // Sends request through the compaction handler and waits for its work; the acknowledgement
    // is read and dropped.
    void Compact(Indexing::CompactDbReq* request) {
        EXPECT_TRUE(m_app->HandleCompactReqMsg(new I2::MsgHandlerParam(request, kHandle, &m_server)).IsSuccess());
        I2::BrowseRoad::WaitForPools();
        const std::vector<CKeskNetwork::SentMessage> sent = m_connection->GetSentMessages();
        m_connection->ClearSentMessages();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].message.getTagID(), Indexing::CompactDbResp::kClassHash);
    }

    // The outcomes the management server heard of compactions: 1 success, 0 failure.
    static std::vector<int64_t> CompactionStatuses() {
        std::vector<int64_t> statuses;
        for (const auto& call : I2::Utils::VelmarCallHelper::Instance(false)->GetCalls()) {
            if (call.kind == I2::Utils::VelmarCallHelper::kCompactionStatus) statuses.push_back(call.value);
        }
        return statuses;
    }
    static int PostCompactionOperations() {
        int count = 0;
        for (const auto& call : I2::Utils::VelmarCallHelper::Instance(false)->GetCalls()) {
            if (call.kind == I2::Utils::VelmarCallHelper::kPostCompactionOperation) ++count;
        }
        return count;
    }

    // SQLite's integrity check of the index file: "ok" when sound.
    std::string IntegrityOf() const { return IndexIntegrity(DbDir()); }

    // What browses and restores of every folder of component 1 answer at times after job 1.
    std::vector<I2::BrowseRoad::Received> ReadsAfterJob1() {
        std::vector<I2::BrowseRoad::Received> reads;
        const std::vector<std::pair<int64_t, int64_t>> times = {
            {kJob1Time + 11, kJob2Time + 10}, {kJob1Time + 11, kJob3Time + 10}, {kJob2Time + 11, kJob3Time + 10}};
        for (const auto& [from, to] : times) {
            for (const char* folder : {"/", "/home", "/home/sub"}) {
                reads.push_back(Read(RequestBuilder::Browse(folder).View("default", "1").Times(from, to)));
                reads.push_back(Read(RequestBuilder::Restore(folder).View("default", "1").Times(from, to)));
            }
        }
        return reads;
    }
    // What the request answers its query "q", on a session of its own: a session keeps the
    // version filters of its first request.
    I2::BrowseRoad::Received Read(RequestBuilder builder) {
        return Send(std::move(builder.DataQuery("q", 0, 1000, {}, 1)), m_session + "-" + std::to_string(++m_reads));
    }
    int m_reads = 0;
};

// The components the properties name, as "<view id>/<component id>", in their order.
inline std::vector<std::string> ComponentsOf(const Indexing::DbProps& props) {
    std::vector<std::string> components;
    for (auto view : props.get(Indexing::DbProps::kViews)) {
        for (auto component : view.get(Indexing::DbView::kComponents)) {
            components.push_back(std::string(view.get(Indexing::DbView::kViewId)) + "/" +
                                 std::string(component.get(Indexing::DbComponent::kComponentId)));
        }
    }
    return components;
}

// Equal when the requester saw the same: the same answers and the same items, in order.
inline bool SameReads(const I2::BrowseRoad::Received& a, const I2::BrowseRoad::Received& b) {
    return a.answers == b.answers && a.items == b.items && a.media == b.media && a.failure == b.failure;
}

}  // namespace IdxTest
