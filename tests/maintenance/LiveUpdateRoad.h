// Live updates asked as the log manager asks them, through HandleLiveUpdateReq, on an index built by
// playback: the "default" view with two components. Component 1 holds /data/big.bin (1 MiB, job 1),
// /data/new.bin (job 3, backed up exactly at the erase time used below) and /data/later.bin (job 4,
// after it); component 2 holds /data/half.bin (512 KiB) and the empty /data/zero.txt (job 2). Job 1
// is the cycle's full, the others incrementals; every job sends /data itself. Each test plays its
// own index; the answers are read from the log manager's outbox, the management server's requests
// and the index itself.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/ConfigLoader.h"
#include "core/WorkerAppMaker.h"
#include "browse/BrowseRoadSuite.h"
#include "dbmanager/LogManagerOutbox.h"
#include "maintenance/MaintenanceRoad.h"
#include "dbmanager/DbPropsFile.h"
#include "framework/MsgHandlerParam.h"
#include "idxclient/VelmarCallHelper.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "messages/MessageClasses.h"

namespace IdxTest {

constexpr int64_t kLiveJob1Time = 1700000000;
constexpr int64_t kLiveJob2Time = kLiveJob1Time + 100000;
constexpr int64_t kEraseTime = kLiveJob2Time + 100000;  // job 3's backup time
constexpr int64_t kLiveJob4Time = kEraseTime + 100000;
constexpr int64_t kBigSize = 1048576;
constexpr int64_t kHalfSize = 524288;
constexpr int64_t kNewSize = 4096;
constexpr int64_t kLaterSize = 8192;

inline std::vector<PlayedJob> LiveUpdateJobs() {
    const auto job = [](uint64_t id, int64_t time, const std::string& component, std::vector<PlayedItem> items) {
        PlayedJob played;
        played.jobId = id;
        played.backupTime = time;
        played.backupType = id == 1 ? 0x2 : 0x4;  // one cycle: folder sizes count every job
        played.component = component;
        played.items = std::move(items);
        played.items.insert(played.items.begin(), FolderItem("/data"));
        return played;
    };
    return {job(1, kLiveJob1Time, "1", {FileItem("/data/big.bin", kBigSize)}),
            job(2, kLiveJob2Time, "2", {FileItem("/data/half.bin", kHalfSize), FileItem("/data/zero.txt", 0)}),
            job(3, kEraseTime, "1", {FileItem("/data/new.bin", kNewSize)}),
            job(4, kLiveJob4Time, "1", {FileItem("/data/later.bin", kLaterSize)})};
}

// The maintenance road's helpers over an index of its own.
class LiveUpdateRoadTest : public MaintenanceRoadTest {
protected:
    void SetUp() override {
        I2::Utils::VelmarCallHelper::Instance(false)->Reset();
        App::GenericEntityResponse accepted;
        accepted.set(App::GenericEntityResponse::kErrorCode, 0);
        I2::Utils::VelmarCallHelper::Instance(false)->SetStandingAnswer(App::FSBackupSetUsage::kClassHash, accepted);
        I2::LogManagerOutbox::Instance()->Reset();
        PlayEachAtItsTime("live-update-road", Jobs());
        if (HasFatalFailure()) return;
        // Not the maintenance road's index: the suite's own set-up is the browse road's.
        BrowseRoadSuite::SetUp();
        s_index->CloseReader();
        m_view = nullptr;
        m_releasesBefore = Releases();
    }
    void TearDown() override {
        I2::SetAppMakerForTests(nullptr);
        MaintenanceRoadTest::TearDown();
    }
    // The jobs the test's index is played from.
    std::vector<PlayedJob> Jobs() const override { return LiveUpdateJobs(); }

    // A live-update request of the index: update type, transaction id; its browse request (an erase's
    // selection, a tag update's items) names paths, and erases what is older than eraseTime.
    Indexing::IdxLiveUpdateReq* LiveRequest(int64_t type, int64_t transactionId, const std::vector<std::string>& paths,
                                            int64_t eraseTime = kEraseTime) const {
        auto* request = new Indexing::IdxLiveUpdateReq();
        request->set(Indexing::IdxLiveUpdateReq::kUpdateType, type);
        request->set(Indexing::IdxLiveUpdateReq::kLastLiveUpdateTransactionId, transactionId);
        request->set(Indexing::IdxLiveUpdateReq::kAppType, s_index->AppType());
        request->set(Indexing::IdxLiveUpdateReq::kGroup, PlayedIndex::kBackupSet);
        request->edit(Indexing::IdxLiveUpdateReq::kDatabaseInfo).set(databrowse::DatabaseInfo::kDb, PlayedIndex::kDbName);
        RequestBuilder browse;
        browse.OpType(databrowse::BROWSE_OPCODE_LIVE_UPDATE).Times(0, eraseTime);
        for (const std::string& path : paths) browse.Path(path);
        request->set(Indexing::IdxLiveUpdateReq::kBrowseRequest, databrowse::BrowseRequest::CRef(browse.Get()));
        return request;
    }
    // Sends the request through the live-update handler and waits for the whole transaction.
    void Update(Indexing::IdxLiveUpdateReq* request) {
        EXPECT_TRUE(m_app->HandleLiveUpdateReq(new I2::MsgHandlerParam(request, kHandle, &m_server)).IsSuccess());
        I2::BrowseRoad::WaitForPools();
        s_index->CloseReader();
        m_view = nullptr;
    }

    // The answers the log manager received: (transaction id, status) each.
    static std::vector<std::pair<int64_t, int64_t>> LogManagerAnswers() {
        std::vector<std::pair<int64_t, int64_t>> answers;
        for (const KeskMessageBase& message : I2::LogManagerOutbox::Instance()->GetMessages()) {
            EXPECT_EQ(message.getTagID(), Indexing::IdxLiveUpdateResp::kClassHash);
            Indexing::IdxLiveUpdateResp::CRef answer(message);
            EXPECT_EQ(std::string(answer.get(Indexing::IdxLiveUpdateResp::kDbName)), PlayedIndex::kDbName);
            EXPECT_EQ(std::string(answer.get(Indexing::IdxLiveUpdateResp::kGroup)), PlayedIndex::kBackupSet);
            EXPECT_EQ(answer.get(Indexing::IdxLiveUpdateResp::kDone), 1);
            answers.emplace_back(answer.get(Indexing::IdxLiveUpdateResp::kTransactionId),
                                 answer.get(Indexing::IdxLiveUpdateResp::kStatus));
        }
        return answers;
    }
    // The usage changes sent to the management server: (kind, bytes) each.
    static std::vector<std::pair<int64_t, int64_t>> UsageUpdates() {
        std::vector<std::pair<int64_t, int64_t>> updates;
        for (const KeskMessageBase& message : I2::Utils::VelmarCallHelper::Instance(false)->GetRequests()) {
            if (message.getTagID() != App::FSBackupSetUsage::kClassHash) continue;
            App::FSBackupSetUsage::CRef usage(message);
            if (usage.get(App::FSBackupSetUsage::kKind) == 0) continue;  // a job commit's absolute usage
            EXPECT_EQ(std::string(usage.get(App::FSBackupSetUsage::kDatabase)), PlayedIndex::kDbName);
            updates.emplace_back(usage.get(App::FSBackupSetUsage::kKind), usage.get(App::FSBackupSetUsage::kBytes));
        }
        return updates;
    }
    // Job releases the database manager recorded since the test's index was played.
    static int Releases() {
        int count = 0;
        for (const auto& note : I2::IdxCTreeDbManager::Instance()->GetNotifications()) {
            if (note.kind == "ReleaseJobInfo") ++count;
        }
        return count;
    }
    int ReleasesSinceSetUp() const { return Releases() - m_releasesBefore; }

    // The newest version of path in the component: whether it is erased, and its size (a folder's
    // is the total of the live files below it).
    bool Erased(const std::string& component, const std::string& path) {
        I2::VersionTableCursor* newest = I2::BrowseRoad::NewestOf(s_index->View(component), path);
        EXPECT_TRUE(newest->IsOK()) << component << path;
        return newest->IsOK() && (newest->GetFlags() & I2::VersionFlags::kErased) != 0;
    }
    uint64_t SizeOf(const std::string& component, const std::string& path) {
        I2::VersionTableCursor* newest = I2::BrowseRoad::NewestOf(s_index->View(component), path);
        EXPECT_TRUE(newest->IsOK()) << component << path;
        return newest->IsOK() ? newest->GetAppSize() : 0;
    }

    // What a read of the component answers its query "q", on a session of its own.
    I2::BrowseRoad::Received ReadComponent(RequestBuilder builder, const std::string& component) {
        builder.View("default", component);
        return Send(std::move(builder.DataQuery("q", 0, 1000, {}, 1)), m_session + "-" + std::to_string(++m_reads));
    }
    std::vector<std::string> Browsed(const std::string& folder, const std::string& component) {
        return I2::BrowseRoad::PathsOf(ReadComponent(RequestBuilder::Browse(folder), component));
    }
    std::vector<std::string> Found(const std::string& component) {
        return I2::BrowseRoad::PathsOf(ReadComponent(RequestBuilder::Find("/data/**/*"), component));
    }
    std::vector<std::string> Restored(const std::string& folder, const std::string& component) {
        RequestBuilder builder = RequestBuilder::Restore(folder);
        builder.View("default", component);
        const I2::BrowseRoad::Received received = Send(std::move(builder), m_session + "-" + std::to_string(++m_reads));
        std::vector<std::string> paths;
        for (const databrowse::BrowseData& item : received.items) paths.push_back(item.get(databrowse::BrowseData::kPath));
        return paths;
    }

    int m_releasesBefore = 0;
};

}  // namespace IdxTest
