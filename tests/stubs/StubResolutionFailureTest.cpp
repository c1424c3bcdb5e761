// A stub resolution that fails or is killed half way never costs the job its commit: a location
// row that cannot be written leaves the job committed, its error logged and the stubs of the
// failed unit potentially dangling for the next commit; a process killed inside the resolution
// leaves the index whole, and the next commit resolves.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/ConfigLoader.h"
#include "base/EvLogSink.h"
#include "core/IdxAppFactory.h"
#include "core/IdxFSApp.h"
#include "core/IdxUnixFSApp.h"
#include "core/WorkerAppMaker.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/CTreeTable.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "stubs/StubRows.h"
#include "support/PlaybackFixture.h"
#include "support/PlayedIndex.h"

namespace I2 {
namespace {

using IdxTest::PlayedIndex;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using IdxTest::Position;
using IdxTest::StubState;

constexpr uint32_t kUnixAppType = 29;
const char* const kStubPaths[] = {"/stubs/one", "/stubs/two", "/stubs/three"};

bool IsLocationTable(const std::string& table) {
    const std::string suffix = "_location";
    return table.size() > suffix.size() && table.compare(table.size() - suffix.size(), suffix.size(), suffix) == 0;
}

PlayedJob DataJob() {
    PlayedJob job;
    job.jobId = 10;
    job.items = {IdxTest::FileItem("/data/a")};
    return job;
}

// Three stubs of /data/a.
PlayedJob StubJob() {
    PlayedJob job;
    job.jobId = 11;
    job.backupTime = 1700000100;
    const std::string guid = PlayedIndex::VersionGuidOf(DataJob(), DataJob().items[0]);
    for (const char* path : kStubPaths) job.items.push_back(IdxTest::StubItem(path, guid, 0));
    return job;
}

PlayedJob LaterJob() {
    PlayedJob job;
    job.jobId = 12;
    job.backupTime = 1700000200;
    job.items = {IdxTest::FileItem("/later/file")};
    return job;
}

class StubResolutionFailureTest : public ::testing::Test {
protected:
    void SetUp() override { Utils::ConfigLoader::ClearOverrides(); }
    void TearDown() override {
        SetRowWriteFaultForTests(nullptr);
        SetAppMakerForTests(nullptr);
        Utils::ConfigLoader::ClearOverrides();
    }

    void Play(PlayedIndex& index, const PlayedJob& job) {
        const KeskError err = index.Play(job);
        ASSERT_TRUE(err.IsSuccess()) << "job " << job.jobId << ": " << err.GetText();
    }

    // A later job's commit resolves every stub of the stub job.
    void ExpectTheNextCommitResolves(PlayedIndex& index) {
        ASSERT_NO_FATAL_FAILURE(Play(index, LaterJob()));
        FSView* view = index.View("1");
        ASSERT_NE(view, nullptr);
        const Position data = IdxTest::DataPositionOf(*view, "/data/a");
        ExpectStubs(index, StubState{kStubResolved, {data}, {}, true});
    }

    // Every stub of the stub job in the given state, the job's items in the index.
    void ExpectStubs(PlayedIndex& index, const StubState& expected) {
        FSView* view = index.View("1");
        ASSERT_NE(view, nullptr);
        for (const char* path : kStubPaths) {
            EXPECT_NE(view->PathExists(path), 0u) << path;
            EXPECT_EQ(IdxTest::StubStateOf(*view, path), expected) << path;
        }
    }
};

TEST_F(StubResolutionFailureTest, AFailedLocationRowLeavesTheJobCommittedAndItsStubsToTheNextCommit) {
    PlayedIndex index(kUnixAppType);
    ASSERT_NO_FATAL_FAILURE(Play(index, DataJob()));
    std::atomic<int> locationWrites{0};
    SetRowWriteFaultForTests([&locationWrites](const std::string& table) {
        return IsLocationTable(table) && locationWrites.fetch_add(1) == 1;  // the second stub's row
    });
    {
        EvLogCapture log;
        ASSERT_NO_FATAL_FAILURE(Play(index, StubJob()));  // committed
        EXPECT_TRUE(log.Contains("Work after the commit failed")) << "the resolution's error is logged";
        EXPECT_TRUE(log.Contains("the row write failed"));
    }
    SetRowWriteFaultForTests(nullptr);
    EXPECT_EQ(locationWrites.load(), 2);
    // The unit of the failed row is undone whole: the first stub's row with it.
    ASSERT_NO_FATAL_FAILURE(ExpectStubs(index, StubState{kStubPotentiallyDangling, {}, {}, true}));

    ASSERT_NO_FATAL_FAILURE(ExpectTheNextCommitResolves(index));
}

TEST_F(StubResolutionFailureTest, AProcessKilledInsideTheResolutionLeavesTheIndexWholeAndTheNextCommitResolves) {
    PlayedIndex index(kUnixAppType);
    ASSERT_NO_FATAL_FAILURE(Play(index, DataJob()));
    PlayedJob stubs = StubJob();
    stubs.jobOptions = 0x1;  // its commit leaves the stubs unresolved
    ASSERT_NO_FATAL_FAILURE(Play(index, stubs));
    IndexStore::CloseAllIdle();

    // The resolution that a commit runs, on an application of a process of its own, killed as it
    // writes its second location row.
    ASSERT_NO_FATAL_FAILURE(IdxTest::RunInAChildKilledOnTheWay([] {
        int locationWrites = 0;
        SetRowWriteFaultForTests([&locationWrites](const std::string& table) {
            if (IsLocationTable(table) && ++locationWrites == 2) IdxTest::DieHere();
            return false;
        });
        std::unique_ptr<IdxFSApp> app(dynamic_cast<IdxFSApp*>(CreateIdxCTreeApp(kUnixAppType)));
        if (app->OpenDb(db_params_t(PlayedIndex::kBackupSet, PlayedIndex::kDbName), DBMODE_WRITE).IsError()) return;
        (void)app->ResolvePotentiallyDanglingStubs(false, {});
    }));

    {
        std::shared_ptr<IndexStore> store;
        ASSERT_TRUE(index.App().OpenIndexStore(store).IsSuccess());
        std::string result;
        ASSERT_TRUE(store->IntegrityCheck(result).IsSuccess()) << result;
        EXPECT_EQ(result, "ok");
    }
    ASSERT_NO_FATAL_FAILURE(ExpectStubs(index, StubState{kStubPotentiallyDangling, {}, {}, true}));

    ASSERT_NO_FATAL_FAILURE(ExpectTheNextCommitResolves(index));
}

// The job whose commit the application below runs, for a fault that raises its quit flag.
std::atomic<IndexingJobInfo*> g_committingJob{nullptr};

class JobKeepingApp : public IdxUnixFSApp {
public:
    KeskError DoLargeFileValidation(BackupJobInfo* job, DbCache* cache, unsigned int imageId, int& incomplete) override {
        g_committingJob.store(GetJobInfoObject());
        return IdxUnixFSApp::DoLargeFileValidation(job, cache, imageId, incomplete);
    }
};

IdxCTreeApp* MakeJobKeepingApp(unsigned long appType) {
    return appType == kUnixAppType ? new JobKeepingApp : CreateIdxCTreeApp(appType);
}

// The job quits while the resolution writes its location rows: it notices at its 1000th stub, and
// the rows written until then stay; the stubs keep their types, and the next commit resolves them
// from the rows kept.
TEST_F(StubResolutionFailureTest, AQuitWhileLocationRowsAreWrittenKeepsTheRowsWritten) {
    constexpr int kStubs = 1001;
    PlayedIndex index(kUnixAppType);
    ASSERT_NO_FATAL_FAILURE(Play(index, DataJob()));
    PlayedJob stubs = StubJob();
    stubs.items.clear();
    const std::string guid = PlayedIndex::VersionGuidOf(DataJob(), DataJob().items[0]);
    for (int i = 0; i < kStubs; ++i) stubs.items.push_back(IdxTest::StubItem("/many/s" + std::to_string(i), guid, 0));
    SetAppMakerForTests(&MakeJobKeepingApp);
    SetRowWriteFaultForTests([](const std::string& table) {
        IndexingJobInfo* job = g_committingJob.load();
        if (IsLocationTable(table) && job != nullptr) job->SetQuitFlag();
        return false;
    });
    {
        EvLogCapture log;
        ASSERT_NO_FATAL_FAILURE(Play(index, stubs));
        EXPECT_TRUE(log.Contains("Processing stubs interrupted"));
    }
    SetRowWriteFaultForTests(nullptr);
    SetAppMakerForTests(nullptr);
    g_committingJob.store(nullptr);

    FSView* view = index.View("1");
    ASSERT_NE(view, nullptr);
    const Position data = IdxTest::DataPositionOf(*view, "/data/a");
    size_t withRow = 0;
    for (int i = 0; i < kStubs; ++i) {
        const StubState state = IdxTest::StubStateOf(*view, "/many/s" + std::to_string(i));
        EXPECT_EQ(state.type, kStubPotentiallyDangling);
        if (state.dataLocations == std::vector<Position>{data}) ++withRow;
    }
    EXPECT_EQ(withRow, 1000u);

    ASSERT_NO_FATAL_FAILURE(Play(index, LaterJob()));
    view = index.View("1");
    ASSERT_NE(view, nullptr);
    for (int i = 0; i < kStubs; ++i) {
        EXPECT_EQ(IdxTest::StubStateOf(*view, "/many/s" + std::to_string(i)), (StubState{kStubResolved, {data}, {}, true}));
    }
}

}  // namespace
}  // namespace I2
