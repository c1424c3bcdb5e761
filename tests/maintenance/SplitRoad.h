// The backup-set split asked as the management server asks it: a compaction request with
// splitBackupset 1 through the real handler, on an index built by playback with three
// subclients (A, B, C), each with a full and an incremental job in the "default" view's two
// components. What a subclient index answers is read through the browse road.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/ConfigLoader.h"
#include "browse/BrowseRoadSuite.h"
#include "dbmanager/DbPropsFile.h"
#include "framework/MsgHandlerParam.h"
#include "idxclient/VelmarCallHelper.h"
#include "indexdb/IndexStore.h"
#include "maintenance/MaintenanceRoad.h"
#include "maintenance/SplitMoments.h"
#include "messages/MessageClasses.h"

namespace IdxTest {

constexpr int64_t kSplitJob = 88;
constexpr int64_t kSplitTime = 1700000000;

// The subclients: their GUIDs as the agent writes them and as the management server names them.
struct SplitSubclient {
    const char* guid;
    const char* vq;
};
constexpr SplitSubclient kSubA = {"a0000000000000000000000000000001", "A0000000-0000-0000-0000-000000000001"};
constexpr SplitSubclient kSubB = {"b0000000000000000000000000000002", "B0000000-0000-0000-0000-000000000002"};
constexpr SplitSubclient kSubC = {"c0000000000000000000000000000003", "C0000000-0000-0000-0000-000000000003"};

inline PlayedJob SplitJob(uint64_t id, uint32_t backupType, const SplitSubclient& subclient, const std::string& component,
                          std::vector<PlayedItem> items, std::vector<std::string> deletions = {}) {
    PlayedJob job;
    job.jobId = id;
    job.backupType = backupType;
    job.backupTime = kSplitTime + static_cast<int64_t>(id) * 1000;
    job.component = component;
    job.subclient = subclient.guid;
    job.items = std::move(items);
    job.deletions = std::move(deletions);
    return job;
}

// A in component 1 only, C in component 2 only, B in both.
inline std::vector<PlayedJob> SplitJobs() {
    return {
        SplitJob(1, 0x2, kSubA, "1", {FolderItem("/a"), FileItem("/a/f1.txt", 100), FileItem("/a/f2.txt", 200)}),
        SplitJob(2, 0x2, kSubB, "1", {FolderItem("/b"), FileItem("/b/g1.txt", 300)}),
        SplitJob(3, 0x2, kSubC, "2", {FolderItem("/c"), FileItem("/c/h1.txt", 400), FileItem("/c/sub/h2.txt", 500)}),
        SplitJob(4, 0x4, kSubA, "1", {FileItem("/a/f1.txt", 150)}, {"/a/f2.txt"}),
        SplitJob(5, 0x4, kSubB, "2", {FolderItem("/b2"), FileItem("/b2/g2.txt", 600)}),
        SplitJob(6, 0x4, kSubC, "2", {FileItem("/c/h1.txt", 450)}),
    };
}

// The end of a job's image (BrowseRoadSuite plays each at its time, ending 10 s later).
inline int64_t EndOf(uint64_t jobId) { return kSplitTime + static_cast<int64_t>(jobId) * 1000 + 10; }

// Every file below dir, by its path below dir, with its bytes.
inline std::map<std::string, std::string> FilesBelow(const std::string& dir) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        files[std::filesystem::relative(it->path(), dir).string()] = bytes.str();
    }
    return files;
}

inline ino_t InodeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// What the moment hook saw, in order ("queued <vq> <lane>", "started <vq>", "ended <vq>", ...).
struct SplitEvents {
    std::mutex mutex;
    std::vector<std::string> events;
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    std::vector<std::string> Get() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

class SplitRoadTest : public I2::BrowseRoad::BrowseRoadSuite {
protected:
    static void SetUpTestSuite() {}  // each test plays an index of its own
    // Fewer pool threads than split lanes: the preparation keeps one, the workers share two.
    virtual int PoolThreads() const { return 3; }
    void SetUp() override {
        I2::Utils::ConfigLoader::SetOverride("DB_POOL_THREADS", PoolThreads());
        I2::SplitTimings timings;
        timings.pollMs = 5;
        I2::SetSplitTimingsForTests(timings);
        I2::Utils::VelmarCallHelper* helper = I2::Utils::VelmarCallHelper::Instance(false);
        helper->Reset();
        App::GenericEntityResponse accepted;
        accepted.set(App::GenericEntityResponse::kErrorCode, 0);
        helper->SetStandingAnswer(App::UpdateUsageAfterBackupsetSplit::kClassHash, accepted);
        PlayEachAtItsTime("split-road", Jobs());
        if (HasFatalFailure()) return;
        BrowseRoadSuite::SetUp();
        s_index->CloseReader();
        m_view = nullptr;
        I2::BrowseRoad::WaitForPools();
        I2::IndexStore::CloseAllIdle();
    }
    void TearDown() override {
        I2::SetSplitMomentHook(nullptr);
        I2::SetSplitTimingsForTests(I2::SplitTimings());
        I2::IdxCTreeDbManager::Instance()->SetFreeSpaceProbeForTests(nullptr);
        BrowseRoadSuite::TearDown();
        I2::Utils::ConfigLoader::ClearOverrides();
        TearDownTestSuite();
    }
    virtual std::vector<PlayedJob> Jobs() const { return SplitJobs(); }

public:
    // Plays job 7 of subclient A (/a/f3.txt) into the backup-set index, as a backup that comes
    // after a split that did not end.
    void PlayJobOfAAfterTheSplit() {
        const PlayedJob later = SplitJob(7, 0x4, kSubA, "1", {FileItem("/a/f3.txt", 70)});
        I2::Utils::FakeClock clock(later.backupTime + 10);
        KeskError err = s_index->Play(later);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        I2::IndexStore::CloseAllIdle();
    }
    std::string GroupDir() const { return s_index->Home() + "/" + PlayedIndex::kBackupSet; }
    std::string DbDir(const std::string& name = PlayedIndex::kDbName) const { return GroupDir() + "/" + name; }
    std::string WorkCopy(const std::string& vq) const {
        return s_index->Home() + "/Temp/SI/" + PlayedIndex::kBackupSet + "/" + vq;
    }

protected:
    Indexing::CompactDbReq* SplitRequest() {
        auto* request = new Indexing::CompactDbReq();
        request->set(Indexing::CompactDbReq::kGroup, PlayedIndex::kBackupSet);
        request->set(Indexing::CompactDbReq::kDbName, PlayedIndex::kDbName);
        request->set(Indexing::CompactDbReq::kAppType, s_index->AppType());
        request->set(Indexing::CompactDbReq::kJob, kSplitJob);
        request->set(Indexing::CompactDbReq::kClientName, "client1");
        request->set(Indexing::CompactDbReq::kSplit, 1);
        return request;
    }
    // Sends the split request through the compaction handler and waits for all its work.
    void Split() {
        EXPECT_TRUE(m_app->HandleCompactReqMsg(new I2::MsgHandlerParam(SplitRequest(), kHandle, &m_server)).IsSuccess());
        I2::BrowseRoad::WaitForPools();
        const std::vector<CKeskNetwork::SentMessage> sent = m_connection->GetSentMessages();
        m_connection->ClearSentMessages();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].message.getTagID(), Indexing::CompactDbResp::kClassHash);
        I2::IndexStore::CloseAllIdle();
    }

    // The post-compaction statuses the management server heard, in order.
    static std::vector<int64_t> Statuses() {
        std::vector<int64_t> statuses;
        for (const auto& call : I2::Utils::VelmarCallHelper::Instance(false)->GetCalls()) {
            if (call.kind == I2::Utils::VelmarCallHelper::kPostCompactionOperation) statuses.push_back(call.value);
        }
        return statuses;
    }
    // The usage updates it was sent: for each, (database, bytes) of every entry.
    static std::vector<std::vector<std::pair<std::string, int64_t>>> Usages() {
        std::vector<std::vector<std::pair<std::string, int64_t>>> updates;
        for (const KeskMessageBase& request : I2::Utils::VelmarCallHelper::Instance(false)->GetRequests()) {
            if (request.getTagID() != App::UpdateUsageAfterBackupsetSplit::kClassHash) continue;
            std::vector<std::pair<std::string, int64_t>> entries;
            for (auto usage : App::UpdateUsageAfterBackupsetSplit::CRef(request).get(App::UpdateUsageAfterBackupsetSplit::kUsages)) {
                EXPECT_EQ(usage.get(App::FSBackupSetUsage::kKind), 0);
                entries.emplace_back(usage.get(App::FSBackupSetUsage::kDatabase), usage.get(App::FSBackupSetUsage::kBytes));
            }
            updates.push_back(entries);
        }
        return updates;
    }

    // The (path, size) of every item a restore of the whole component of the database answers at
    // time `to` (or a browse of its top folder), sorted.
    std::vector<std::pair<std::string, int64_t>> ItemsOf(const std::string& dbName, const std::string& component, int64_t to,
                                                         bool restore = true) {
        RequestBuilder builder = restore ? RequestBuilder::Restore("/") : RequestBuilder::Browse("/");
        builder.Database(PlayedIndex::kBackupSet, dbName).View("default", component).Times(0, to).DataQuery("q", 0, 1000, {}, 1);
        const I2::BrowseRoad::Received received = Send(std::move(builder), m_session + "-" + std::to_string(++m_reads));
        std::vector<std::pair<std::string, int64_t>> items;
        for (const databrowse::BrowseData& item : received.items) {
            items.emplace_back(item.get(databrowse::BrowseData::kPath), item.get(databrowse::BrowseData::kSize));
        }
        std::sort(items.begin(), items.end());
        return items;
    }
    // The paths a find by version GUID answers in the database.
    std::vector<std::string> FoundByGuid(const std::string& dbName, const std::string& guid) {
        RequestBuilder builder = RequestBuilder::FindByGuid(guid);
        builder.Database(PlayedIndex::kBackupSet, dbName);
        const I2::BrowseRoad::Received received = Send(std::move(builder), m_session + "-" + std::to_string(++m_reads));
        std::vector<std::string> paths;
        for (const databrowse::BrowseData& item : received.items) paths.push_back(item.get(databrowse::BrowseData::kPath));
        return paths;
    }


    // The database directories of the backup set, sorted.
    std::vector<std::string> DatabasesOfGroup() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(GroupDir(), ec), end; !ec && it != end; it.increment(ec)) {
            names.push_back(it->path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    int m_reads = 0;
};


// ---- Failures: the hook records every worker and fails the step a case names.

inline SplitEvents* g_events = nullptr;
inline I2::SplitMoment g_failAt = I2::SplitMoment::kWorkerQueued;
inline std::string g_failSubject;  // the subclient whose step fails; none: no step fails
inline std::string g_stopAtStart;  // the subclient whose start stops the job
inline std::atomic<int> g_reportsBeforeLastEnd{-1};
// Set once the split gave up its wait for its workers on the stop: the stopping worker runs on
// until then, so that the tail is shown to wait for a worker the stop left running.
inline std::mutex g_stopSeenMutex;
inline std::condition_variable g_stopSeenChanged;
inline bool g_stopSeen = false;

inline int PostCompactionCalls() {
    int count = 0;
    for (const auto& call : I2::Utils::VelmarCallHelper::Instance(false)->GetCalls()) {
        if (call.kind == I2::Utils::VelmarCallHelper::kPostCompactionOperation) ++count;
    }
    return count;
}

inline KeskError RecordingHook(I2::SplitMoment moment, const std::string& subject, int64_t lane) {
    switch (moment) {
        case I2::SplitMoment::kWorkerQueued: g_events->Add("queued " + subject + " " + std::to_string(lane)); break;
        case I2::SplitMoment::kWorkerStarted: g_events->Add("started " + subject); break;
        case I2::SplitMoment::kWorkerEnded:
            g_events->Add("ended " + subject);
            g_reportsBeforeLastEnd = PostCompactionCalls();
            break;
        default: break;
    }
    if (moment == I2::SplitMoment::kStoppedWithWorkersRunning) {
        std::lock_guard<std::mutex> lock(g_stopSeenMutex);
        g_stopSeen = true;
        g_stopSeenChanged.notify_all();
    }
    if (moment == I2::SplitMoment::kWorkerStarted && subject == g_stopAtStart) {
        EXPECT_TRUE(I2::IdxCTreeDbManager::Instance()->StopJob("bs1:db1_SplitBackupset").IsSuccess());
        // The preparation sees the stop while this worker still runs. The bound only keeps a split
        // that never looks from hanging the test.
        std::unique_lock<std::mutex> lock(g_stopSeenMutex);
        EXPECT_TRUE(g_stopSeenChanged.wait_for(lock, std::chrono::seconds(60), [] { return g_stopSeen; }));
    }
    if (moment == g_failAt && subject == g_failSubject) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Injected failure");
    return KeskError();
}

class SplitFailureTest : public SplitRoadTest {
protected:
    void SetUp() override {
        SplitRoadTest::SetUp();
        m_events = std::make_unique<SplitEvents>();
        g_events = m_events.get();
        g_failSubject.clear();
        g_stopAtStart.clear();
        g_reportsBeforeLastEnd = -1;
        g_stopSeen = false;
        I2::SetSplitMomentHook(&RecordingHook);
    }
    // A split that fails while subclient C's work copy is half built: A's work copy is complete,
    // C's a leftover, and the management server heard status 3.
    void SplitFailingAtC() {
        g_failAt = I2::SplitMoment::kWorkCopyHalfBuilt;
        g_failSubject = kSubC.vq;
        Split();
        ASSERT_EQ(Statuses(), std::vector<int64_t>{3});
        Indexing::DbProps props;
        EXPECT_TRUE(I2::Utils::ReadDbPropsFromDisk(WorkCopy(kSubA.vq), props).IsSuccess());
        EXPECT_FALSE(I2::Utils::ReadDbPropsFromDisk(WorkCopy(kSubC.vq), props).IsSuccess());
        g_failSubject.clear();
    }
    int Count(const std::string& prefix) {
        int count = 0;
        for (const std::string& event : m_events->Get()) count += event.rfind(prefix, 0) == 0 ? 1 : 0;
        return count;
    }
    std::unique_ptr<SplitEvents> m_events;
};

}  // namespace IdxTest
