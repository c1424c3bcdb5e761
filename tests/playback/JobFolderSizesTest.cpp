// Folder sizes and the count of current items kept at each job's commit from what the job changed:
// after every job of a sequence, played and committed the product's way, each folder holds the sum
// of the live files below it, summed independently here, and the database's file total counts
// every live file and folder below the root; an incremental takes the job's road, a new full cycle
// the full one.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/EvDebug.h"
#include "base/EvLogSink.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "indexdb/FSView.h"
#include "messages/MessageClasses.h"
#include "support/FolderSums.h"
#include "support/PlayedIndex.h"

namespace I2 {
namespace {

using IdxTest::PlayedIndex;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;

constexpr const char* kByJob = "updated from the job's changes";
constexpr const char* kFull = "Doing Full Computation";
constexpr const char* kScanAhead = "Folder scan of the full size computation begun ahead";

PlayedItem Folder(const std::string& path) {
    PlayedItem item;
    item.path = path;
    item.folder = true;
    item.size = 0;
    return item;
}

PlayedItem File(const std::string& path, int64_t size) {
    PlayedItem item;
    item.path = path;
    item.size = size;
    return item;
}

// A folder under /data/many with one file of size in it, for each of count folders (more than one
// write of folder sizes holds), the folders too when withFolders.
std::vector<PlayedItem> FileInEachFolder(int count, int64_t size, bool withFolders) {
    std::vector<PlayedItem> items;
    if (withFolders) items.push_back(Folder("/data/many"));
    for (int i = 0; i < count; ++i) {
        const std::string folder = "/data/many/d" + std::to_string(i);
        if (withFolders) items.push_back(Folder(folder));
        items.push_back(File(folder + "/f", size + i));
    }
    return items;
}

struct Step {
    std::vector<PlayedItem> items;
    std::vector<std::string> deletions;
    bool full = false;
    // Folders the items lie in that the job does not send: the commit gives each a version.
    std::vector<std::string> foldersNotSent = {};
    // The job's backup time after the last job's: a job timed before it (a clock set back) gives
    // its versions an earlier time than those they replace.
    int64_t secondsAfterLast = 3600;
};

struct SequenceCase {
    const char* name;
    std::vector<Step> steps;  // incrementals unless marked full, after the first full job
};

// The lines that tell which road a commit took are written at level 4 and 5.
class DebugLevel {
public:
    explicit DebugLevel(int level) : m_previous(EvDebug::GetDefaultDebugLevel()) {
        EvDebug::SetDefaultDebugLevel(level);
    }
    ~DebugLevel() { EvDebug::SetDefaultDebugLevel(m_previous); }

private:
    int m_previous;
};

void PrintTo(const SequenceCase& sequence, std::ostream* out) { *out << sequence.name; }

class JobFolderSizesTest : public ::testing::TestWithParam<SequenceCase> {
protected:
    static PlayedJob FirstJob() {
        PlayedJob job;
        job.jobId = 1;
        job.items = {Folder("/data"),         Folder("/data/a"),         File("/data/a/f1", 100),
                     File("/data/a/f2", 200), Folder("/data/b"),         File("/data/b/g1", 300),
                     Folder("/data/b/c"),     File("/data/b/c/h1", 400), File("/top.txt", 50)};
        return job;
    }

    void Record(const PlayedJob& job) {
        for (const PlayedItem& item : job.items) {
            if (item.folder) {
                m_folders.insert(item.path);
                m_notSent.erase(item.path);
            } else {
                m_live[item.path] = static_cast<uint64_t>(item.size);
            }
        }
        for (const std::string& path : job.deletions) m_live.erase(path);
    }
    void Record(const PlayedJob& job, const Step& step) {
        Record(job);
        m_folders.insert(step.foldersNotSent.begin(), step.foldersNotSent.end());
        m_notSent.insert(step.foldersNotSent.begin(), step.foldersNotSent.end());
    }

    // Plays the job with the root folder sent first, as these sequences always did. Left unsent, as
    // the Unix agent leaves it, the root keeps a new cycle's full-job size through the incremental
    // after it (that job's added and deleted files do not reach it): not yet mended.
    KeskError PlayWithRoot(PlayedJob job) {
        job.items.insert(job.items.begin(), Folder("/"));
        return m_index.Play(job);
    }

    uint64_t ExpectedSize(const std::string& folder) const { return IdxTest::SumOfFilesBelow(m_live, folder); }

    void ExpectEveryFolderRight(const std::string& when) {
        FSView* view = m_index.View();
        ASSERT_NE(view, nullptr);
        for (const std::string& folder : m_folders) {
            const uint32_t node = view->DirectoryExists(folder);
            ASSERT_NE(node, 0u) << folder;
            VersionTableCursor* newest =
                view->GetVersionTable()->SearchByNodeOrderBy(node, UINT64_MAX, kCompareNextDown);
            ASSERT_TRUE(newest->IsOK()) << folder;
            EXPECT_EQ(newest->GetAppSize(), ExpectedSize(folder)) << folder << " after " << when;
        }
        DbCache* cache = nullptr;
        ASSERT_TRUE(IdxCTreeDbManager::Instance()
                        ->GetDbCache(db_params_t(PlayedIndex::kBackupSet, PlayedIndex::kDbName), cache)
                        .IsSuccess());
        const int64_t total = cache->GetDbProps()
                                  .get(Indexing::DbProps::kPlaybackStats)
                                  .get(Indexing::DbPlaybackStats::kTotalFilesInIndex);
        // The folders no job sent hold sizes, but are no items of the backup; nor is the root.
        EXPECT_EQ(total, static_cast<int64_t>(m_live.size() + m_folders.size() - m_notSent.size() - 1))
            << "items after " << when;
    }

    DebugLevel m_level{5};
    // A commit in the same second as the last full computation is not due for one.
    Utils::FakeClock m_clock{1700000000};
    PlayedIndex m_index;
    std::map<std::string, uint64_t> m_live;
    std::set<std::string> m_folders{"/"};
    std::set<std::string> m_notSent;  // folders only a commit made a version of
};

TEST_P(JobFolderSizesTest, SizesAndFileTotalMatchTheLiveFilesAfterEachJob) {
    const SequenceCase& sequence = GetParam();
    PlayedJob job = FirstJob();
    KeskError err = PlayWithRoot(job);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    Record(job);
    ExpectEveryFolderRight("the first full job");

    for (size_t i = 0; i < sequence.steps.size(); ++i) {
        const Step& step = sequence.steps[i];
        PlayedJob next;
        next.jobId = job.jobId + 1;
        next.backupTime = job.backupTime + step.secondsAfterLast;
        next.backupType = step.full ? 0x2 : 0x4;
        next.items = step.items;
        next.deletions = step.deletions;
        if (step.full) {
            // A full job sends everything that is there, each folder before what is in it.
            for (const std::string& folder : m_folders) {
                if (folder != "/") next.items.push_back(Folder(folder));
            }
            for (const auto& [path, size] : m_live) next.items.push_back(File(path, static_cast<int64_t>(size)));
        }
        m_clock.Advance(3600);
        EvLogCapture log;
        err = PlayWithRoot(next);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        Record(next, step);
        job = next;
        const std::string when = "step " + std::to_string(i + 1);
        ExpectEveryFolderRight(when);
        // A new cycle counts other archive files: only the full computation knows them all.
        EXPECT_EQ(log.Count(kByJob), step.full ? 0u : 1u) << when;
        EXPECT_EQ(log.Count(kFull), step.full ? 1u : 0u) << when;
    }
}

// The versions are read ahead, beside the commit's first steps, only where the sizes are not to be
// brought up to date from the job's changes: a first full job, a new cycle's full job; never an
// incremental whose sizes' basis holds, which reads no more than the job's changes.
TEST_F(JobFolderSizesTest, OnlyACommitThatComputesEveryFolderReadsTheVersionsAhead) {
    struct Case {
        const char* name;
        bool full;  // and so read ahead
    };
    const Case cases[] = {
        {"the first full job", true},
        {"an incremental", false},
        {"a full job of a new cycle", true},
        {"an incremental of that cycle", false},
    };
    uint64_t jobId = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayedJob job = jobId == 0 ? FirstJob() : PlayedJob();
        job.jobId = ++jobId;
        job.backupTime = FirstJob().backupTime + static_cast<int64_t>(jobId - 1) * 3600;
        job.backupType = c.full ? 0x2 : 0x4;
        if (jobId > 1 && c.full) {
            for (const std::string& folder : m_folders) {
                if (folder != "/") job.items.push_back(Folder(folder));
            }
            for (const auto& [path, size] : m_live) job.items.push_back(File(path, static_cast<int64_t>(size)));
        }
        if (!c.full) job.items = {File("/data/a/f1", 100 + static_cast<int64_t>(jobId))};
        m_clock.Advance(3600);
        EvLogCapture log;
        KeskError err = PlayWithRoot(job);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        Record(job);
        EXPECT_EQ(log.Count(kScanAhead), c.full ? 1u : 0u);
        ExpectEveryFolderRight(c.name);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, JobFolderSizesTest,
    ::testing::Values(
        SequenceCase{"AChangedFile", {{{File("/data/a/f1", 150)}, {}}}},
        SequenceCase{"NewFilesInNewFolders",
                     {{{Folder("/data/d"), File("/data/d/n1", 70), Folder("/data/d/e"), File("/data/d/e/n2", 30)},
                       {}}}},
        SequenceCase{"ADeletedFile", {{{}, {"/data/b/c/h1"}}}},
        // The delete ends the changed file's newer version; its older one is left unended.
        SequenceCase{"AChangedFileDeletedLater", {{{File("/data/a/f1", 150)}, {}}, {{}, {"/data/a/f1"}}}},
        // The folder's new version holds its size, counted on from what its old version held.
        SequenceCase{"AFolderSentAgainWithANewFile",
                     {{{Folder("/data/a"), File("/data/a/f3", 60)}, {}},
                      {{Folder("/data/b/c"), File("/data/b/c/h1", 410)}, {}}}},
        SequenceCase{"NothingChanged", {{{}, {}}}},
        SequenceCase{"AFileChangedInEachOfManyFolders",
                     {{FileInEachFolder(300, 10, true), {}}, {FileInEachFolder(300, 1000, false), {}}}},
        // A folder that had no version gets one at the commit, and it holds the size below it.
        SequenceCase{"NewFilesInFoldersNotSent",
                     {{{File("/data/n/x1", 40), File("/data/n/m/x2", 5), File("/data/a/f4", 8)},
                       {},
                       false,
                       {"/data/n", "/data/n/m"}}}},
        SequenceCase{"DeletedThenBackAgain",
                     {{{File("/data/a/f2", 250)}, {"/data/b/g1"}},
                      {{File("/data/b/g1", 310)}, {}},
                      {{}, {"/top.txt", "/data/a/f1"}}}},
        SequenceCase{"JobsTimedBeforeTheLast",
                     {{{File("/data/a/f1", 170), File("/data/b/c/n1", 9)}, {"/data/b/g1"}, false, {}, -7200},
                      {{File("/data/a/f1", 180), File("/data/b/g1", 33)}, {"/top.txt"}, false, {}, -60}}},
        // Each job sends the folders again: a folder's newest versions hold what its size needs,
        // and the folders beside and above it are read whole.
        SequenceCase{"FoldersSentAgainByEveryJob",
                     {{{Folder("/data/a"), File("/data/a/f1", 101), Folder("/data/b/c"), File("/data/b/c/h1", 401)}, {}},
                      {{Folder("/data/a"), File("/data/a/f2", 202), Folder("/data/b/c"), File("/data/b/g1", 303)}, {}},
                      {{Folder("/data/a"), Folder("/data/b/c"), File("/data/b/c/h2", 7)}, {"/top.txt"}},
                      {{Folder("/data/a"), File("/data/a/f3", 9), Folder("/data/b"), Folder("/data/b/c")}, {}}}},
        // Files and folders changed by every job keep a version per job, read only as far as their
        // sizes need; a job timed before the last makes a version of higher id older in time.
        SequenceCase{"ManyFilesAndFoldersChangedByEveryJob",
                     {{FileInEachFolder(100, 10, true), {}},
                      {FileInEachFolder(100, 1000, true), {}},
                      {FileInEachFolder(100, 2000, true), {}, false, {}, -7200},
                      {FileInEachFolder(100, 3000, true), {}},
                      {FileInEachFolder(100, 4000, true), {}}}},
        // The job's later version of the path is the one counted, once.
        SequenceCase{"AFileChangedTwiceInOneJob",
                     {{{File("/data/a/f1", 130), File("/data/b/c/h1", 5), File("/data/a/f1", 1100)}, {}}}},
        // Its old folder loses the size and the new one gains it, up to where their paths meet.
        SequenceCase{"AFileMovedBetweenFolders",
                     {{{File("/data/b/c/f1", 100)}, {"/data/a/f1"}},
                      {{File("/data/a/f1", 100)}, {"/data/b/c/f1"}}}},
        // A size of 0 is a change like any other: the old size leaves every folder above it.
        SequenceCase{"FilesWhoseSizeDropsToZero",
                     {{{File("/data/b/c/h1", 0), File("/top.txt", 0)}, {}},
                      {{File("/data/b/c/h1", 7)}, {}}}},
        SequenceCase{"ANewFullCycleThenAnIncremental",
                     {{{File("/data/a/f1", 120)}, {}},
                      {{}, {}, true},
                      {{File("/data/b/c/h2", 5)}, {"/data/a/f2"}}}}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace I2
