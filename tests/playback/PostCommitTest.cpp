// Post-commit processing of a backup job over a real index database: the steps in their order,
// versions for the parent folders the job's items created, the quota summed over components, the
// usage and statistics messages the management server receives, and the job-statistics row; a
// damaged component that does not stop the others; a quit between components; and the block-level
// synthetic-full check.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/ActionLogFixture.h"
#include "support/IndexHome.h"
#include "base/ConfigLoader.h"
#include "base/EvDebug.h"
#include "base/EvLogSink.h"
#include "core/CoreRecords.h"
#include "core/IdxUnixFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/BackupJobInfo.h"
#include "idxclient/VelmarCallHelper.h"
#include "indexdb/CommonView.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSView.h"
#include "indexdb/JobCommitViewUpdates.h"
#include "messages/MessageClasses.h"
#include "playback/ManagementServerRequests.h"
#include "playback/PlayBackJobTotals.h"

using namespace I2;

namespace {

// Together these two form the key for every open of the index and for its cache, and they are also
// the directory levels under the home where ReportText looks for the statistics file.
const char* kGroup = "bs1";
const char* kDbName = "db1";
constexpr uint64_t kJobId = 7;
// Other times are taken from this one: the job starts 100 seconds earlier and the older image lies
// 1000 seconds back. The value fits a signed 32-bit integer, so the cast in the mtime checks loses
// nothing.
constexpr uint32_t kEndTime = 1700000500;
constexpr uint32_t kOrbin = 2;

// Records the calls of the operations other parts provide, as log lines, so the captured log
// shows every step in order. Folder sizes can be made to fail or to ask the job to quit.
class PostCommitApp : public IdxUnixFSApp {
public:
    // The count goes back through the reference argument while the call itself succeeds, so a test
    // picks the outcome with incompleteLargeFiles alone; zero stands for a job with nothing left
    // to validate.
    KeskError DoLargeFileValidation(BackupJobInfo*, DbCache*, unsigned int, int& incomplete) override {
        m_logger.DebugLvl(0, "", "test: large files");
        incomplete = incompleteLargeFiles;
        return KeskError();
    }
    // Logs and leaves the sizes as they are, so the root sizes a test stores are the ones the
    // quota adds up. The quit flag is raised from inside a component's work, which lets a test see
    // how far the commit still goes with that component.
    KeskError DoFullFolderSizeComputation(unsigned int, FSView* view, const std::set<unsigned int>&) override {
        m_logger.DebugLvl(0, "", "test: folder sizes %s", view->getComponentId().c_str());
        if (quitDuringFolderSizes && m_jobInfo != nullptr) m_jobInfo->SetQuitFlag();
        return KeskError();
    }
    // Set these after SetUp, which builds a new app and so brings both back to their defaults.
    int incompleteLargeFiles = 0;
    bool quitDuringFolderSizes = false;
};

// Records the application GUIDs whose last backup time is reset; fails them all when told to.
class RecordingRequests : public ManagementServerRequests {
public:
    // GUID and job id are joined into one string, so a single comparison checks both: sixteen 'A'
    // characters and job 7 give "AAAAAAAAAAAAAAAA/7".
    KeskError SetValidateLargeFilesProperty(const std::string& appGuid, uint64_t jobId) override {
        largeFileProperties.push_back(appGuid + "/" + std::to_string(jobId));
        return KeskError();
    }
    // The GUID is recorded before the failure is returned, so an attempt that failed still shows
    // in resets. The failed-reset case depends on this order.
    KeskError ResetLastBackupTime(const std::string& vqGuid) override {
        resets.push_back(vqGuid);
        if (failResets) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "server down");
        return KeskError();
    }
    // The fixture holds this object by value and SetUp does not rebuild it, so a test that loops
    // over cases has to clear what it compares and set failResets anew each time.
    std::vector<std::string> largeFileProperties;
    std::vector<std::string> resets;
    bool failResets = false;
};

App::GenericEntityResponse Accepted() {
    App::GenericEntityResponse answer;
    answer.set(App::GenericEntityResponse::kErrorCode, 0);
    return answer;
}

// A final newline adds no empty line, so a header and one row give two entries. Empty text gives
// an empty vector, on which at(1) throws.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Splits at every comma and knows no quoting. Empty columns in the middle are kept, but one after
// a final comma is lost: "a,,b" gives three columns and "a,b," gives two.
std::vector<std::string> SplitColumns(const std::string& line) {
    std::vector<std::string> columns;
    std::istringstream in(line);
    for (std::string column; std::getline(in, column, ',');) columns.push_back(column);
    return columns;
}

// Holds one open index with two images, one of an earlier job and one of the job being committed.
// Tests add versions under either image, call Run and then read the log, the recorded requests,
// the tables and the statistics file. Tests with case tables call TearDown and SetUp themselves,
// in that order, to get a new index for each case.
class PostCommitTest : public ::testing::Test {
protected:
    // Every run starts from an empty index home and log, so the tables of cases can set up anew.
    void SetUp() override {
        m_home.emplace("post-commit");
        m_log.Clear();
        // The call helper, the configuration overrides and the installed requests object belong to
        // the process, not to the fixture. They are put in a known state here and again in
        // TearDown, so one test's answers do not reach the next.
        Utils::VelmarCallHelper::Instance(false)->Reset();
        Utils::ConfigLoader::ClearOverrides();
        ManagementServerRequests::Install(&m_requests);
        // The level must be saved before it is raised. A second SetUp without a TearDown between
        // would save 5 as the previous level, and the process would then stay at 5.
        m_previousLevel = EvDebug::GetDefaultDebugLevel();
        EvDebug::SetDefaultDebugLevel(5);
        m_app = std::make_unique<PostCommitApp>();
        m_app->setAppType(17);
        ASSERT_TRUE(m_app->CreateDb(kGroup, kDbName).IsSuccess());
        ASSERT_TRUE(m_app->CloseDb().IsSuccess());
        ASSERT_TRUE(m_app->OpenDb(db_params_t(kGroup, kDbName), DBMODE_WRITE).IsSuccess());
        ASSERT_TRUE(IdxCTreeDbManager::Instance()->GetDbCache(db_params_t(kGroup, kDbName), m_cache).IsSuccess());

        // The token "job-7" is also the key under which PrepareTwoComponents stores the playback
        // counters and TearDown forgets them; the three places have to agree.
        m_job = std::make_unique<BackupJobInfo>("job-7", kGroup, kDbName, kJobId);
        m_job->SetClientName("client1");
        m_job->SetBkpType(0x4);
        m_job->SetAppType(17);
        m_job->SetStartTime(kEndTime - 100);
        m_job->SetEndTime(kEndTime);
        // Both images below carry the same sixteen bytes, so they belong to the same application
        // as the job.
        m_job->SetAppGUID(std::string(16, 'A'));
        // The app gets a plain pointer while the fixture keeps ownership, so the job has to stay
        // alive as long as the app may use it. TearDown destroys the app and leaves the job in
        // place.
        m_app->SetJobInfoObject(m_job.get());

        ASSERT_TRUE(m_app->OpenCommonView(m_common).IsSuccess());
        // The earlier image stands for history: versions born in it must come through the commit
        // unchanged, while those born in m_image are the ones the commit works on.
        ASSERT_TRUE(m_common->GetOrCreateImage(1, kOrbin, 0x2, kEndTime - 1000, std::string(16, 'A'), m_oldImage)
                        .IsSuccess());
        ASSERT_TRUE(m_common->GetOrCreateImage(kJobId, kOrbin, 0x4, kEndTime - 100, std::string(16, 'A'), m_image)
                        .IsSuccess());
        ASSERT_TRUE(m_common->GetOrCreateAfileId(100, kOrbin, m_image, m_afile).IsSuccess());
    }
    // Can run twice in a row, because tests call it themselves and the framework calls it again at
    // the end. Each step therefore has to do no harm when there is nothing left to undo.
    void TearDown() override {
        // The app goes first and the index home last, so the app is gone before its directory is.
        m_app.reset();
        PlayBackJobTotals::Forget("job-7");
        // The installed pointer refers to a member of this fixture and would dangle once the test
        // object is destroyed.
        ManagementServerRequests::Install(nullptr);
        Utils::VelmarCallHelper::Instance(false)->Reset();
        Utils::ConfigLoader::ClearOverrides();
        EvDebug::SetDefaultDebugLevel(m_previousLevel);
        m_home.reset();
    }

    // Uses EXPECT because ASSERT macros cannot be used in a function that returns a value; after a
    // failed open the caller may get null. Opening also brings a new component into being, which
    // the missing-root test uses for C3.
    FSView* Component(const std::string& componentId) {
        FSView* view = nullptr;
        EXPECT_TRUE(m_app->OpenFsView("default", componentId, view).IsSuccess());
        return view;
    }

    // A version of path born in image; folders get flag 0x1.
    void AddVersion(FSView* view, const std::string& path, uint32_t image, uint64_t appSize, bool isFolder) {
        // AddNode has to come first: it fills in the node, its parent and whether the node is new,
        // and the version call needs all three.
        uint32_t node = 0, parent = 0;
        bool isNew = false;
        ASSERT_TRUE(view->AddNode(image, m_afile, kEndTime, path, "", "", "", "", '/', true, isFolder, node, parent,
                                  isNew)
                        .IsSuccess());
        FSVersionItem item;
        item.appSize = appSize;
        item.flags = isFolder ? 0x1 : 0;
        // A fixed small mtime marks versions written by the test. Folder versions made by the
        // commit carry kEndTime instead, so the two can be told apart.
        item.mtime = 1000;
        item.backupTime = image == m_image ? kEndTime : kEndTime - 1000;
        ASSERT_TRUE(view->AddVersionWithNodeLock(image, m_afile, node, parent, "", item, false, false, isNew)
                        .IsSuccess());
    }

    // Two components: each has a root folder with its size from an earlier full job, and one file
    // of this job below folders that only the file's path created.
    void PrepareTwoComponents() {
        // The root sizes 1000 and 234 are what the quota adds up to 1234. The file sizes 10 and 20
        // do not count towards it, since the folder-size step is replaced by one that only logs.
        AddVersion(Component("C1"), "/", m_oldImage, 1000, true);
        AddVersion(Component("C1"), "/docs/a.txt", m_image, 10, false);
        AddVersion(Component("C2"), "/", m_oldImage, 234, true);
        AddVersion(Component("C2"), "/x/y/z.bin", m_image, 20, false);

        // The properties are edited in a local copy, so they must be set back on the cache before
        // they are written to disk. The 42 comes back in the statistics message as the total
        // number of files.
        Indexing::DbProps props = m_cache->GetDbProps();
        props.edit(Indexing::DbProps::kPlaybackStats).set(Indexing::DbPlaybackStats::kTotalFilesInIndex, 42);
        m_cache->SetDbProps(props);
        ASSERT_TRUE(m_cache->UpdateDBPropsOnDisk().IsSuccess());

        PlayBackDebugInfo counters;
        counters.commandsPlayed = 9;
        counters.addedFiles = 0x80000001u;  // past 2^31: must not turn negative
        counters.deletedFiles = 3;
        counters.deletedFolders = 4;
        counters.modifiedFiles = 5;
        PlayBackJobTotals::UpdatePlayBackDebugInfo("job-7", counters);

        // Both message classes get a standing answer with error code 0, so the server side of the
        // commit succeeds however often it is called.
        Utils::VelmarCallHelper::Instance(false)->SetStandingAnswer(App::FSBackupSetUsage::kClassHash, Accepted());
        Utils::VelmarCallHelper::Instance(false)->SetStandingAnswer(App::IndexPlaybackStats::kClassHash, Accepted());
    }

    KeskError Run() {
        std::vector<unsigned int> afiles{m_afile};
        return m_app->PostCommitJobProcessing(m_image, afiles, m_cache);
    }

    // The captured lines that mark a step, in order.
    std::vector<std::string> Steps() const {
        // Lines are picked by these prefixes and keep their logged order. "Error [" is among them
        // so that an unexpected error breaks the comparison with the expected steps instead of
        // passing unseen.
        const char* markers[] = {"START",      "test: ",   "Performing computation", "Flushing accelerators",
                                 "Quota size", "END",      "Error ["};
        std::vector<std::string> steps;
        for (const std::string& text : m_log.Texts()) {
            for (const char* marker : markers) {
                // Searching backwards from position 0 can match only at the start of the text, so
                // a marker in the middle of a line does not count. The break keeps a line from
                // being added twice.
                if (text.rfind(marker, 0) == 0) {
                    steps.push_back(text);
                    break;
                }
            }
        }
        return steps;
    }

    // The live folder version of path in a component: its birth image and mtime; false when none.
    bool FolderVersion(const std::string& componentId, const std::string& path, uint32_t& birth, int32_t& mtime) {
        FSView* view = Component(componentId);
        const uint32_t node = view->PathExists(path);
        if (node == 0) return false;
        // Searching downwards from the largest order value lands on the newest version of the
        // node. If the node has none, the cursor can stop on another node's row, hence the
        // comparison of node ids below. On false the output arguments keep their old values.
        VersionTableCursor* version = view->GetVersionTable()->SearchByNodeOrderBy(node, UINT64_MAX, kCompareNextDown);
        if (!version->IsOK() || version->GetNodeId() != node) return false;
        birth = version->GetBirthImage();
        mtime = version->GetMtime();
        return true;
    }

    // A file that does not exist gives an empty string rather than a failure; the quit test uses
    // this to show that no row was written.
    std::string ReportText() const {
        std::ifstream in(m_home->Path() + "/" + kGroup + "/" + kDbName + "/JobStats.csv");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Optional, so that the home can be destroyed and built again within one test.
    std::optional<IdxTest::IndexHome> m_home;
    RecordingRequests m_requests;
    EvLogCapture m_log;
    int m_previousLevel = 1;
    std::unique_ptr<PostCommitApp> m_app;
    std::unique_ptr<BackupJobInfo> m_job;
    // The cache and the common view are borrowed pointers that each SetUp fetches anew; do not
    // keep copies of them across a TearDown.
    DbCache* m_cache = nullptr;
    CommonView* m_common = nullptr;
    uint32_t m_oldImage = 0;
    uint32_t m_image = 0;
    uint32_t m_afile = 0;
};

TEST_F(PostCommitTest, FullCommitOverTwoComponents) {
    PrepareTwoComponents();
    // Setting up the components may log too, so the log is cleared to leave just the lines of the
    // commit.
    m_log.Clear();
    ASSERT_TRUE(Run().IsSuccess());

    const std::vector<std::string> expected{
        "START",
        "test: large files",
        "Performing computation for component [C1], view [default].",
        "test: folder sizes C1",
        "Flushing accelerators for component [C1], view [default]",
        "Performing computation for component [C2], view [default].",
        "test: folder sizes C2",
        "Flushing accelerators for component [C2], view [default]",
        "Quota size calculated as [1234] bytes.",
        "END",
    };
    // The whole sequence is compared, so an extra, missing or swapped step fails. Large files are
    // checked once, before any component, and each component is flushed before the next one
    // starts.
    EXPECT_EQ(Steps(), expected);

    // Folders that only the job's paths created got versions of this job; the roots kept theirs.
    uint32_t birth = 0;
    int32_t mtime = 0;
    // None of these folders was added by the test itself: "/docs" comes from the path
    // "/docs/a.txt", and "/x" and "/x/y" come from "/x/y/z.bin".
    for (const auto& [component, path] : std::vector<std::pair<std::string, std::string>>{
             {"C1", "/docs"}, {"C2", "/x"}, {"C2", "/x/y"}}) {
        ASSERT_TRUE(FolderVersion(component, path, birth, mtime)) << component << path;
        EXPECT_EQ(birth, m_image) << component << path;
        EXPECT_EQ(mtime, static_cast<int32_t>(kEndTime)) << component << path;
    }
    ASSERT_TRUE(FolderVersion("C1", "/", birth, mtime));
    EXPECT_EQ(birth, m_oldImage);
    EXPECT_EQ(mtime, 1000);

    const std::vector<KeskMessageBase> sent = Utils::VelmarCallHelper::Instance(false)->GetRequests();
    // The order matters as well: the usage message has to go out before the statistics message.
    ASSERT_EQ(sent.size(), 2u);
    App::FSBackupSetUsage usage;
    usage.set(App::FSBackupSetUsage::kKind, 0);
    usage.set(App::FSBackupSetUsage::kDatabase, kDbName);
    usage.set(App::FSBackupSetUsage::kBytes, 1234);
    EXPECT_TRUE(sent[0] == usage) << sent[0].AsString();
    App::IndexPlaybackStats stats;
    // The field called kDatabase holds the group name here and the index name goes in kIndexDb,
    // whereas in the usage message above kDatabase holds the index name.
    stats.set(App::IndexPlaybackStats::kDatabase, kGroup);
    stats.set(App::IndexPlaybackStats::kIndexDb, kDbName);
    stats.set(App::IndexPlaybackStats::kJob, kJobId);
    stats.set(App::IndexPlaybackStats::kRootSize, 1234);
    stats.set(App::IndexPlaybackStats::kTotalFilesInIndex, 42);
    stats.set(App::IndexPlaybackStats::kFilesAdded, 0x80000001LL);
    stats.set(App::IndexPlaybackStats::kFilesDeleted, 3);
    stats.set(App::IndexPlaybackStats::kFoldersDeleted, 4);
    stats.set(App::IndexPlaybackStats::kFilesModified, 5);
    EXPECT_TRUE(sent[1] == stats) << sent[1].AsString();

    const std::vector<std::string> lines = SplitLines(ReportText());
    // One header line and one row for this job.
    ASSERT_EQ(lines.size(), 2u);
    const std::vector<std::string> row = SplitColumns(lines[1]);
    ASSERT_EQ(row.size(), 16u) << lines[1];
    EXPECT_EQ(row[1], "7");
    EXPECT_EQ(row[13], "0");     // status: usage computed
    EXPECT_EQ(row[14], "1234");  // root size
    EXPECT_TRUE(m_requests.largeFileProperties.empty());
}

TEST_F(PostCommitTest, DamagedComponentIsFlushedAndTheNextOneStillProcessed) {
    PrepareTwoComponents();
    // C1's index names a folder row whose node is gone, under a version of this job.
    FSView* c1 = Component("C1");
    // The record is filled between NewRecord and AddRecord. No node 9999 is ever added, so this
    // folder row points at nothing.
    DirectoryTableCursor* ghost = c1->GetDirectoryTable()->NewRecord();
    ghost->SetNodeId(9999);
    ghost->SetParentId(0);
    ghost->SetPath("/ghost");
    ASSERT_EQ(c1->GetDirectoryTable()->AddRecord(), kAddRecordAdded);
    // This version is born in the job's image and names 9999 as its parent, so the commit meets
    // the broken folder when it updates the parents of the job's items.
    VersionTableCursor* orphan = c1->GetVersionTable()->NewRecord();
    orphan->SetNodeId(9998);
    orphan->SetParentId(9999);
    orphan->SetBirthImage(m_image);
    ASSERT_EQ(c1->GetVersionTable()->AddRecord(), kAddRecordAdded);
    m_log.Clear();

    // Damage in one component does not make the commit as a whole fail; it shows in the log and in
    // the sum.
    ASSERT_TRUE(Run().IsSuccess());

    const std::vector<std::string> steps = Steps();
    // Entries 0 and 1 are the start and the large-file check. In C1 the flush at 4 directly
    // follows the error at 3, so its folder sizes were not computed.
    ASSERT_GE(steps.size(), 6u);
    EXPECT_EQ(steps[2], "Performing computation for component [C1], view [default].");
    EXPECT_EQ(steps[3].rfind("Error [", 0), 0u);
    EXPECT_NE(steps[3].find("occurred while updating Parent properties."), std::string::npos);
    EXPECT_EQ(steps[4], "Flushing accelerators for component [C1], view [default]");
    EXPECT_EQ(steps[5], "Performing computation for component [C2], view [default].");
    uint32_t birth = 0;
    int32_t mtime = 0;
    EXPECT_TRUE(FolderVersion("C2", "/x/y", birth, mtime));
    // C1 skipped its remaining steps, its size included: the quota holds C2's alone.
    EXPECT_TRUE(m_log.Contains("Quota size calculated as [234] bytes."));
    const std::vector<std::string> row = SplitColumns(SplitLines(ReportText()).at(1));
    // The status stays 0 because a quota was still computed, though from C2 alone.
    EXPECT_EQ(row.at(13), "0");
    EXPECT_EQ(row.at(14), "234");
}

TEST_F(PostCommitTest, QuitAfterFirstComponentStopsWithoutStatisticsOrRow) {
    PrepareTwoComponents();
    // The flag is raised while C1 is in its folder-size step. C1 is still flushed, and the quit
    // takes effect before C2 begins.
    m_app->quitDuringFolderSizes = true;
    m_log.Clear();

    KeskError err = Run();
    EXPECT_EQ(err.GetErrNo(), 1003);
    // The spelling in the searched text has to match the logged message exactly, so do not correct
    // it on this side alone.
    EXPECT_NE(err.GetText().find("Service shutdown or quit recived"), std::string::npos);
    EXPECT_TRUE(m_log.Contains("Flushing accelerators for component [C1], view [default]"));
    EXPECT_FALSE(m_log.Contains("component [C2]"));
    EXPECT_TRUE(Utils::VelmarCallHelper::Instance(false)->GetRequests().empty());
    EXPECT_EQ(ReportText(), "");
}

TEST_F(PostCommitTest, IncompleteLargeFilesAskTheServerToValidateUnlessTheJobSaysNot) {
    struct Case {
        bool skipTrueUp;
        const char* line;
        std::vector<std::string> requests;
    };
    // The count of three is the same in both cases; the job's skip option alone decides whether a
    // request for "AAAAAAAAAAAAAAAA/7" is recorded.
    const Case cases[] = {
        {false, "[3] large files are marked as incomplete.We will set property to validate large files in VQ.",
         {std::string(16, 'A') + "/7"}},
        {true, "[3] large files are marked as incomplete.Option to skip updating VQ is present.", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TearDown();  // what the last set-up changed of the process (the debug level) is put back first
        SetUp();
        PrepareTwoComponents();
        // App and job are new after SetUp, so both settings have to be made after it.
        m_app->incompleteLargeFiles = 3;
        m_job->SetSkipLargeFileTrueUp(c.skipTrueUp);
        m_requests.largeFileProperties.clear();
        ASSERT_TRUE(Run().IsSuccess());
        EXPECT_TRUE(m_log.Contains(c.line));
        EXPECT_EQ(m_requests.largeFileProperties, c.requests);
        TearDown();
    }
}

TEST_F(PostCommitTest, MissingRootSizeGivesUpQuotaAndWritesStatusTwo) {
    AddVersion(Component("C1"), "/", m_oldImage, 1000, true);
    AddVersion(Component("C1"), "/f", m_image, 1, false);
    // C2's root folder has no version of its own before this job: this job gives it one of size 0...
    AddVersion(Component("C2"), "/g", m_image, 1, false);
    // ...so the view size is found; a third component whose view never got a version is not.
    Component("C3");
    Utils::VelmarCallHelper::Instance(false)->SetStandingAnswer(App::FSBackupSetUsage::kClassHash, Accepted());
    ASSERT_TRUE(Run().IsSuccess());
    EXPECT_TRUE(m_log.Contains("Root node is not found in the version table for component index [C3]. Quota size "
                               "will not be updated into Velmar database."));
    EXPECT_FALSE(m_log.Contains("Quota size calculated"));
    EXPECT_TRUE(Utils::VelmarCallHelper::Instance(false)->GetRequests().empty());
    const std::vector<std::string> row = SplitColumns(SplitLines(ReportText()).at(1));
    EXPECT_EQ(row.at(13), "2");
    // C1 adds 1000, C2 adds 0 and C3 has no root version, so the sum stops at 1000 with status 2
    // and no message is sent.
    EXPECT_EQ(row.at(14), "1000");  // the partial sum up to the component without a size
}

TEST_F(PostCommitTest, ExtentSizeBecomesTheVolumeSizeAndDelayedCatalogIsMarked) {
    PrepareTwoComponents();
    ExtentView* extents = nullptr;
    ASSERT_TRUE(m_app->OpenExtentView("EXTENTVIEW", "C1", extents, true).IsSuccess());
    // Extent 1 twice (the newer row counts), extent 2 once.
    for (const auto& [extentId, size, order] : std::vector<std::tuple<uint32_t, uint64_t, uint64_t>>{
             {1, 10, 100}, {1, 30, 200}, {2, 5, 100}}) {
        ExtentNodeItem item;
        item.extentId = extentId;
        item.size = size;
        item.afileNumber = 100;
        item.orbinNumber = kOrbin;
        // The third number of each tuple serves as the backup time, which decides which of the two
        // rows for extent 1 is the newer.
        item.backupTime = order;
        ASSERT_TRUE(extents->AddExtentNode(item).IsSuccess());
    }
    FSView* c1 = Component("C1");
    uint32_t node = 0, parent = 0;
    bool isNew = false;
    ASSERT_TRUE(c1->AddNode(m_image, m_afile, kEndTime, "/vol", "", "", "", "", '/', true, false, node, parent, isNew)
                    .IsSuccess());
    FSVersionItem volume;
    // The container flag marks this version as the volume. Its size of 1 is a placeholder that the
    // commit has to replace.
    volume.flags = VersionFlags::kContainer;
    volume.appSize = 1;
    ASSERT_TRUE(c1->AddVersionWithNodeLock(m_image, m_afile, node, parent, "", volume, false, false, isNew).IsSuccess());
    m_job->setContainsDelayedCatalogFlag(true);

    ASSERT_TRUE(Run().IsSuccess());

    EXPECT_TRUE(m_log.Contains("view [EXTENTVIEW] is skipped"));
    // The view and, below, the common view are opened again after the commit, so the checks do not
    // rely on pointers from before it.
    c1 = Component("C1");
    VersionTableCursor* version =
        c1->GetVersionTable()->SearchByNodeOrderBy(c1->PathExists("/vol"), UINT64_MAX, kCompareNextDown);
    ASSERT_TRUE(version->IsOK());
    // Extent 1 counts with its newer size 30 and extent 2 with 5, which makes 35; adding the older
    // row as well would give 45.
    EXPECT_EQ(version->GetAppSize(), 35u);
    ASSERT_TRUE(m_app->OpenCommonView(m_common).IsSuccess());
    ImageTableCursor* image = m_common->GetImageTable()->SearchByImageId(m_image, kCompareExact);
    ASSERT_TRUE(image->IsOK());
    EXPECT_NE(image->GetFlags() & kImageFlagCommittedForCatalog, 0u);
}

// ---- The block-level synthetic-full check.

struct ImageRow {
    // Within a pair, rows share job and application and differ in type or orbin. The types in the
    // block-level cases have bit 0x40 set: 0x44 is 0x4 with that bit, and the case called not
    // block level uses plain 0x4 and 0x8.
    uint64_t job;
    uint32_t orbin;
    uint32_t type;
    char app;  // a hexadecimal digit: every digit of the application GUID
};

// One run of the check: whether it was requested, the images in the index, whether resets fail,
// the applications expected to be reset in order, and whether the request is still stored
// afterwards.
struct BlockLevelCase {
    const char* name;
    bool requested;
    std::vector<ImageRow> images;
    bool failResets;
    std::vector<char> expectedResets;
    bool stillRequested;
};

// The subclient GUID text of application app, as playback keeps it in the image.
std::string AppGuidText(char app) { return std::string(8, app) + "-" + std::string(4, app) + "-" +
                                           std::string(4, app) + "-" + std::string(4, app) + "-" + std::string(12, app); }

// The server form is upper case, so 'a' becomes "AAAAAAAA-AAAA-AAAA-AAAA-AAAAAAAAAAAA". The cast
// to unsigned char is needed because toupper is undefined for negative values.
std::string VqGuidOf(char app) {
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(app)));
    return AppGuidText(upper);
}

TEST_F(PostCommitTest, BlockLevelSynthFullCheck) {
    // An application with three matching rows is still reset once. When resets fail, 'a' is
    // recorded, 'b' is not tried and the request stays stored for a later run. 'x' is not a
    // hexadecimal digit, so its text is no GUID and the check moves on to 'b'.
    const BlockLevelCase cases[] = {
        {"not requested", false, {{5, 2, 0x44, 'a'}, {5, 2, 0x48, 'a'}}, false, {}, false},
        {"pair with a synthetic full", true, {{5, 2, 0x44, 'a'}, {5, 2, 0x48, 'a'}}, false, {'a'}, false},
        {"third row of a handled application", true,
         {{5, 2, 0x44, 'a'}, {5, 2, 0x48, 'a'}, {5, 2, 0x4c, 'a'}}, false, {'a'}, false},
        {"two applications", true,
         {{5, 2, 0x44, 'a'}, {5, 2, 0x48, 'a'}, {6, 2, 0x42, 'b'}, {6, 2, 0x48, 'b'}}, false, {'a', 'b'}, false},
        {"pair without a synthetic full", true, {{5, 2, 0x44, 'a'}, {5, 2, 0x50, 'a'}}, false, {}, false},
        {"other installation", true, {{5, 2, 0x44, 'a'}, {5, 3, 0x48, 'a'}}, false, {}, false},
        {"not block level", true, {{5, 2, 0x4, 'a'}, {5, 2, 0x8, 'a'}}, false, {}, false},
        {"an application named by no GUID is skipped", true,
         {{5, 2, 0x44, 'x'}, {5, 2, 0x48, 'x'}, {6, 2, 0x42, 'b'}, {6, 2, 0x48, 'b'}}, false, {'b'}, false},
        {"failed reset keeps the request", true, {{5, 2, 0x44, 'a'}, {5, 2, 0x48, 'a'}, {6, 2, 0x42, 'b'},
         {6, 2, 0x48, 'b'}}, true, {'a'}, true},
    };
    for (const BlockLevelCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        for (const ImageRow& row : c.images) {
            uint32_t image = 0;
            // The images made in SetUp are in the table too. They have different jobs and no 0x40
            // bit, and no case expects a reset for them.
            ASSERT_TRUE(m_common->GetOrCreateImage(row.job, row.orbin, row.type, 1, AppGuidText(row.app), image)
                            .IsSuccess());
        }
        ASSERT_TRUE(m_cache->UpdateCheckForBlockLevelSynthFullDataDrop(c.requested).IsSuccess());
        m_requests.resets.clear();
        m_requests.failResets = c.failResets;

        // The call reports success even when a reset fails; the failure shows only in the request
        // that is kept.
        ASSERT_TRUE(m_app->CheckForBlockLevelSynthFullDataDrop(m_cache).IsSuccess());

        std::vector<std::string> expected;
        for (char app : c.expectedResets) expected.push_back(VqGuidOf(app));
        EXPECT_EQ(m_requests.resets, expected);
        const Indexing::DbProps props = m_cache->GetDbProps();
        EXPECT_EQ(props.get(Indexing::DbProps::kCheckForBlockLevelSynthFullDataDrop) != 0, c.stillRequested);
    }
}

TEST_F(PostCommitTest, BlockLevelCheckRunsOnlyForBlockLevelJobsOfOtherApplications) {
    struct Gate {
        uint32_t backupType;
        uint32_t appType;
        bool runs;
    };
    // Every blocked gate differs from the first one in a single value, either the backup type or
    // the application type, so each row tests one condition.
    const Gate gates[] = {{0x44, 17, true}, {0x4, 17, false}, {0x44, 106, false}, {0x44, 200107, false},
                          {0x44, 200108, false}};
    for (const Gate& gate : gates) {
        SCOPED_TRACE(std::to_string(gate.backupType) + "/" + std::to_string(gate.appType));
        TearDown();
        SetUp();
        m_job->SetBkpType(gate.backupType);
        m_job->SetAppType(gate.appType);
        // The check is requested for every gate, so a missing log line can come only from the
        // job's types and not from an unset request.
        ASSERT_TRUE(m_cache->UpdateCheckForBlockLevelSynthFullDataDrop(true).IsSuccess());
        ASSERT_TRUE(Run().IsSuccess());
        EXPECT_EQ(m_log.Contains("Processing check for jobtype mismatch for block level synthfull"), gate.runs);
    }
}

TEST(ManagementServerGuid, TextAndServerForms) {
    // The length 16 is given explicitly, since the function expects exactly the raw bytes of a
    // GUID. Input of another length gives an empty string, while ConvertIndexingToVQGuid hands
    // back text it cannot convert unchanged.
    EXPECT_EQ(getGuidAsStr(std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16)),
              "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(ConvertIndexingToVQGuid("0123456789abcdef0123456789abcdef"), "01234567-89AB-CDEF-0123-456789ABCDEF");
    EXPECT_EQ(getGuidAsStr("short"), "");
    EXPECT_EQ(ConvertIndexingToVQGuid("not a guid"), "not a guid");
}

}  // namespace
