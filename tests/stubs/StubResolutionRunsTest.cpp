// When the stub resolution runs and on what, through the playback handler: a database without
// stubs is recognised once and left alone until a job adds a stub; a commit with nothing
// unresolved changes nothing; orphaned data of a synthetic full makes its stubs potentially
// dangling again, in its own component or in every component of its view, and the job's commit
// resolves them again; a job that skips its job-end processing, or quits before the resolution,
// leaves its stubs to the next commit; and the migration of an upgrade re-examines every stub.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ConfigLoader.h"
#include "base/EvDebug.h"
#include "base/EvLogSink.h"
#include "core/IdxAppFactory.h"
#include "core/IdxUnixFSApp.h"
#include "core/WorkerAppMaker.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/ActionLogCommands.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "stubs/StubRows.h"
#include "support/PlayedIndex.h"

namespace I2 {
namespace {

using IdxTest::PlayedIndex;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using IdxTest::Position;
using IdxTest::StubState;

constexpr uint32_t kUnixAppType = 29;
constexpr const char* kSkipLine = "Skip Stub Resolver for non-Trelis backupset";
constexpr const char* kNothingUnresolvedLine = "No un-resolved stubs detected. Skip the rest of the processing.";
constexpr const char* kLoadingLine = "Loading stubs started";

PlayedJob Job(uint64_t jobId, std::vector<PlayedItem> items, const std::string& component = "1") {
    PlayedJob job;
    job.jobId = jobId;
    job.backupTime = 1700000000 + static_cast<int64_t>(jobId) * 100;
    job.component = component;
    job.items = std::move(items);
    return job;
}

PlayedJob DataJob() { return Job(10, {IdxTest::FileItem("/data/a"), IdxTest::FileItem("/data/b")}); }

std::string DataGuid(const std::string& path) { return PlayedIndex::VersionGuidOf(DataJob(), path); }

PlayedJob StubJob(uint64_t jobId, const std::string& component = "1") {
    return Job(jobId, {IdxTest::StubItem("/stubs/s" + std::to_string(jobId), DataGuid("/data/a"), 0)}, component);
}

std::string StubPath(uint64_t jobId) { return "/stubs/s" + std::to_string(jobId); }

int StubPresentStatus() {
    DbCache* cache = nullptr;
    const KeskError err =
        IdxCTreeDbManager::Instance()->GetDbCache(db_params_t(PlayedIndex::kBackupSet, PlayedIndex::kDbName), cache);
    return err.IsSuccess() ? cache->GetStubPresentStatus() : -1;
}

class StubResolutionRunsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Utils::ConfigLoader::ClearOverrides();
        m_level = EvDebug().getDebugLevel();
        EvDebug::SetDefaultDebugLevel(2);  // the resolution's summary lines
    }
    void TearDown() override {
        SetAppMakerForTests(nullptr);
        EvDebug::SetDefaultDebugLevel(m_level);
        Utils::ConfigLoader::ClearOverrides();
    }

    void Play(PlayedIndex& index, const PlayedJob& job) {
        const KeskError err = index.Play(job);
        ASSERT_TRUE(err.IsSuccess()) << "job " << job.jobId << ": " << err.GetText();
    }

    StubState StateOf(PlayedIndex& index, const std::string& path, const std::string& component = "1") {
        FSView* view = index.View(component);
        return view != nullptr ? IdxTest::StubStateOf(*view, path) : StubState{};
    }

    Position DataAt(PlayedIndex& index, const std::string& path) {
        FSView* view = index.View("1");
        return view != nullptr ? IdxTest::DataPositionOf(*view, path) : Position{};
    }

    int m_level = 1;
};

TEST_F(StubResolutionRunsTest, ADatabaseWithoutStubsIsSkippedUntilAJobAddsOne) {
    PlayedIndex index;
    {
        EvLogCapture log;
        ASSERT_NO_FATAL_FAILURE(Play(index, DataJob()));
        EXPECT_EQ(StubPresentStatus(), 2);
        EXPECT_TRUE(log.Contains(kSkipLine));
        EXPECT_FALSE(log.Contains(kLoadingLine));
    }
    {
        EvLogCapture log;
        ASSERT_NO_FATAL_FAILURE(Play(index, Job(11, {IdxTest::FileItem("/more/c")})));
        EXPECT_EQ(StubPresentStatus(), 2);
        EXPECT_TRUE(log.Contains(kSkipLine));
        EXPECT_FALSE(log.Contains(kLoadingLine));
    }
    {
        EvLogCapture log;
        ASSERT_NO_FATAL_FAILURE(Play(index, StubJob(12)));
        EXPECT_EQ(StubPresentStatus(), 1);
        EXPECT_FALSE(log.Contains(kSkipLine));
        EXPECT_TRUE(log.Contains("Read 1 stubs. Added 1 stubs"));
    }
    const StubState resolved = StateOf(index, StubPath(12));
    EXPECT_EQ(resolved.type, kStubResolved);
    EXPECT_EQ(resolved.dataLocations, std::vector<Position>{DataAt(index, "/data/a")});

    // Only resolved stubs left: the next commit loads none and writes nothing.
    {
        EvLogCapture log;
        ASSERT_NO_FATAL_FAILURE(Play(index, Job(13, {IdxTest::FileItem("/more/d")})));
        EXPECT_TRUE(log.Contains(kNothingUnresolvedLine));
        EXPECT_FALSE(log.Contains("location records"));
    }
    EXPECT_EQ(StateOf(index, StubPath(12)), resolved);
}

TEST_F(StubResolutionRunsTest, AJobThatSkipsItsJobEndProcessingLeavesItsStubsToTheNextCommit) {
    PlayedIndex index;
    ASSERT_NO_FATAL_FAILURE(Play(index, DataJob()));
    PlayedJob skipping = StubJob(11);
    skipping.jobOptions = 0x1;
    ASSERT_NO_FATAL_FAILURE(Play(index, skipping));
    EXPECT_EQ(StateOf(index, StubPath(11)), (StubState{kStubPotentiallyDangling, {}, {}, false}));

    ASSERT_NO_FATAL_FAILURE(Play(index, Job(12, {IdxTest::FileItem("/more/c")})));
    EXPECT_EQ(StateOf(index, StubPath(11)), (StubState{kStubResolved, {DataAt(index, "/data/a")}, {}, true}));
}

// The Unix application whose large-file validation, which runs before the resolution, leaves
// the job to quit once the commit is durable: a quit that arrives between the job's commit and
// the resolution of its stubs.
class QuitBeforeResolutionApp : public IdxUnixFSApp {
public:
    KeskError DoLargeFileValidation(BackupJobInfo* job, DbCache* cache, unsigned int imageId, int& incomplete) override {
        KeskError err = IdxUnixFSApp::DoLargeFileValidation(job, cache, imageId, incomplete);
        if (err.IsError()) return err;
        IndexingJobInfo* quitting = GetJobInfoObject();
        return AfterIndexCommit([quitting] {
            quitting->SetQuitFlag();
            return KeskError();
        });
    }
};

IdxCTreeApp* MakeQuitBeforeResolutionApp(unsigned long appType) {
    return appType == kUnixAppType ? new QuitBeforeResolutionApp : CreateIdxCTreeApp(appType);
}

TEST_F(StubResolutionRunsTest, AJobThatQuitsBeforeTheResolutionStaysCommittedAndTheNextCommitResolves) {
    PlayedIndex index(kUnixAppType);
    ASSERT_NO_FATAL_FAILURE(Play(index, DataJob()));
    SetAppMakerForTests(&MakeQuitBeforeResolutionApp);
    {
        EvLogCapture log;
        ASSERT_NO_FATAL_FAILURE(Play(index, StubJob(11)));  // committed
        EXPECT_TRUE(log.Contains("Processing stubs interrupted"));
    }
    SetAppMakerForTests(nullptr);
    EXPECT_EQ(StateOf(index, StubPath(11)), (StubState{kStubPotentiallyDangling, {}, {}, false}));

    ASSERT_NO_FATAL_FAILURE(Play(index, Job(12, {IdxTest::FileItem("/more/c")})));
    EXPECT_EQ(StateOf(index, StubPath(11)), (StubState{kStubResolved, {DataAt(index, "/data/a")}, {}, true}));
}

struct OrphanCase {
    const char* name;
    std::optional<int> crossComponentKey;
    bool otherComponentResolvedAgain;
};

void PrintTo(const OrphanCase& c, std::ostream* out) { *out << c.name; }

class OrphanedDataTest : public StubResolutionRunsTest, public ::testing::WithParamInterface<OrphanCase> {};

// Stubs of /data/a in components 1 and 2, resolved; then a synthetic full of component 2 plays
// orphaned data for /data/a's GUID. The stubs it makes potentially dangling are resolved again at
// its commit and gain the orphaned data's position; the others keep their one location.
TEST_P(OrphanedDataTest, OrphanedDataUnresolvesItsStubsAndTheJobsCommitResolvesThemAgain) {
    if (GetParam().crossComponentKey) {
        Utils::ConfigLoader::SetOverride("CROSSCOMPONENT_UNRESOLVE_STUBS", *GetParam().crossComponentKey);
    }
    PlayedIndex index;
    ASSERT_NO_FATAL_FAILURE(Play(index, DataJob()));
    ASSERT_NO_FATAL_FAILURE(Play(index, StubJob(11, "1")));
    ASSERT_NO_FATAL_FAILURE(Play(index, StubJob(12, "2")));
    const Position data = DataAt(index, "/data/a");
    ASSERT_EQ(StateOf(index, StubPath(11), "1").dataLocations, std::vector<Position>{data});
    ASSERT_EQ(StateOf(index, StubPath(12), "2").dataLocations, std::vector<Position>{data});

    PlayedJob synthetic = Job(13, {}, "2");
    synthetic.backupType = kBackupTypeSyntheticFull;
    ActionLogCommands::FSItemSpec orphan;
    orphan.path = "/orphans/a";
    orphan.appSize = 1000;
    orphan.modTime = synthetic.backupTime;
    orphan.backupTime = synthetic.backupTime;
    orphan.archiveFileNumber = 13;
    orphan.offset = 512;
    orphan.versionGuid = DataGuid("/data/a");
    ActionLogCommands::MetadataSpec orphaned;
    orphaned.orphan = true;
    synthetic.commands.push_back(ActionLogCommands::MakeAddItem(orphan, &orphaned));
    {
        EvLogCapture log;
        ASSERT_NO_FATAL_FAILURE(Play(index, synthetic));
        EXPECT_TRUE(log.Contains(GetParam().otherComponentResolvedAgain ? "Added 2 stubs" : "Added 1 stubs"));
    }
    FSView* component2 = index.View("2");
    ASSERT_NE(component2, nullptr);
    const Position orphanData = IdxTest::DataPositionOf(*component2, "/orphans/a");
    const StubState own = StateOf(index, StubPath(12), "2");
    EXPECT_EQ(own.type, kStubResolved);
    EXPECT_EQ(own.dataLocations.size(), 2u);
    EXPECT_NE(std::find(own.dataLocations.begin(), own.dataLocations.end(), orphanData), own.dataLocations.end());
    const StubState other = StateOf(index, StubPath(11), "1");
    EXPECT_EQ(other.type, kStubResolved);
    EXPECT_EQ(other.dataLocations.size(), GetParam().otherComponentResolvedAgain ? 2u : 1u);
}

const OrphanCase kOrphanCases[] = {
    {"key unset: every component of the view", std::nullopt, true},
    {"key 0: the item's own component", 0, false},
    {"key 1: every component of the view", 1, true},
};

INSTANTIATE_TEST_SUITE_P(CrossComponentKey, OrphanedDataTest, ::testing::ValuesIn(kOrphanCases));

// The migration of an upgrade: every stub row is examined whatever its type, no stub is foreign,
// and each ends with the type its data gives it.
TEST_F(StubResolutionRunsTest, TheMigrationReexaminesEveryStubWithoutTheForeignRule) {
    PlayedIndex index(kUnixAppType);
    ASSERT_NO_FATAL_FAILURE(Play(index, DataJob()));
    PlayedJob stubs = Job(11, {IdxTest::StubItem("/stubs/resolved", DataGuid("/data/a"), 0),
                               IdxTest::StubItem("/stubs/dangling", DataGuid("/data/b"), 0),
                               IdxTest::StubItem("/stubs/nodata", "00112233445566778899aabbccddeeff", 0)});
    ASSERT_NO_FATAL_FAILURE(Play(index, stubs));
    // Types no resolution would give: data found for a DANGLING stub, none for a RESOLVED one, a
    // large-file type over an ordinary file; and the stubs' image committed for catalog alone,
    // which after a commit would make them foreign.
    const KeskError changed = index.Change([](IdxFSApp& app) -> KeskError {
        FSView* view = nullptr;
        CommonView* common = nullptr;
        KeskError err = app.OpenFsView("default", "1", view);
        if (err.IsSuccess()) err = app.OpenCommonView(common);
        if (err.IsError()) return err;
        const std::pair<const char*, uint16_t> types[] = {
            {"/stubs/resolved", kStubLargeFile}, {"/stubs/dangling", kStubDangling}, {"/stubs/nodata", kStubResolved}};
        for (const auto& [path, type] : types) {
            err = IdxTest::SetStubTypeOf(*view, path, type);
            if (err.IsError()) return err;
        }
        return IdxTest::SetImageFlagsOfJob(*common, 11, kImageFlagCommittedForCatalog);
    });
    ASSERT_TRUE(changed.IsSuccess()) << changed.GetText();
    const Position a = DataAt(index, "/data/a");
    const Position b = DataAt(index, "/data/b");

    {
        std::unique_ptr<IdxFSApp> app(dynamic_cast<IdxFSApp*>(CreateIdxCTreeApp(kUnixAppType)));
        ASSERT_TRUE(app->OpenDb(db_params_t(PlayedIndex::kBackupSet, PlayedIndex::kDbName), DBMODE_WRITE).IsSuccess());
        EvLogCapture log;
        const KeskError err = app->MigrateStubsIntoNewSchema();
        EXPECT_TRUE(err.IsSuccess()) << err.GetText();
        EXPECT_TRUE(log.Contains("Read 3 stubs. Added 3 stubs"));
        EXPECT_TRUE(log.Contains("scanned 3 stubs and saved 3 stubs"));
        EXPECT_FALSE(log.Contains("Unable to flush of the accelerators"));
        ASSERT_TRUE(app->CloseDb().IsSuccess());
    }
    EXPECT_EQ(StateOf(index, "/stubs/resolved"), (StubState{kStubResolved, {a}, {}, true}));
    EXPECT_EQ(StateOf(index, "/stubs/dangling"), (StubState{kStubResolved, {b}, {}, true}));
    EXPECT_EQ(StateOf(index, "/stubs/nodata"), (StubState{kStubDangling, {}, {}, true}));
}

}  // namespace
}  // namespace I2
