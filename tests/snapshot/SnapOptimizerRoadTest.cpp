// The snapshot optimiser as a restore meets it: restores handed to HandleBrowseReqMsg on an index
// whose subclient keeps snapshots of its volume mounted at /m. The history of /m/f: born in job 1,
// replaced in jobs 4 and 6; snapshots of /m by the subclient (jobs 2, 3, 7) and by another
// subclient (job 5); /n, a second mount point, is in job 2's snapshot only.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/ConfigLoader.h"
#include "base/EvDebug.h"
#include "base/EvLogSink.h"
#include "browse/BrowseRoadSuite.h"
#include "core/BackupTypes.h"
#include "indexdb/CommonView.h"
#include "indexdb/CTreeTable.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"

namespace I2::BrowseRoad {
namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using IdxTest::FileItem;
using IdxTest::MountPointItem;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;

// Restores single paths from one shared index and checks which archive file each version is read
// from when the optimiser may point it at a snapshot instead. The jobs are played once for the
// suite, and archive files and versions are then flagged by hand; each test picks its moment in
// that history through the end time of its request. Archive file numbers equal job ids, so 7 means
// job 7's snapshot and 6 the version's own backup. The optimiser's switch and the log level
// outlive a test, so TearDown has to put them back.
constexpr int64_t kTime = 1700000000;
constexpr const char* kOwnSubclient = "11111111111111111111111111111111";
constexpr const char* kOtherSubclient = "22222222222222222222222222222222";
// The jobs whose archive files are snapshots.
const std::vector<uint64_t> kSnapshotJobs = {2, 3, 5, 7};

// The offset is in seconds after kTime. Job 1 alone is a full backup; the others are incremental,
// so /m/g and /h, which no later job contains, are still restored from job 1.
PlayedJob JobAt(uint64_t id, int64_t offset, std::vector<PlayedItem> items, const char* subclient = kOwnSubclient) {
    PlayedJob job;
    job.jobId = id;
    job.backupType = id == 1 ? kBackupTypeFull : kBackupTypeIncremental;
    job.backupTime = kTime + offset;
    job.subclient = subclient;
    job.items = std::move(items);
    return job;
}

// Each file version has its own size, so a restored size tells which version came back, while the
// archive file number tells where it is read from.
std::vector<PlayedJob> SnapshotJobs() {
    return {
        JobAt(1, 1000, {MountPointItem("/m"), FileItem("/m/f", 100), FileItem("/m/g", 110), FileItem("/h", 120)}),
        JobAt(2, 2000, {MountPointItem("/m"), MountPointItem("/n")}),
        JobAt(3, 2500, {MountPointItem("/m")}),
        JobAt(4, 3000, {FileItem("/m/f", 300)}),
        JobAt(5, 4000, {MountPointItem("/m")}, kOtherSubclient),
        JobAt(6, 5000, {FileItem("/m/f", 500), FileItem("/m/new", 510)}),
        JobAt(7, 6000, {MountPointItem("/m")}),
    };
}

// The -1 defaults remain when no item for the path arrives, so a missing item fails the
// comparisons instead of passing as 0.
struct Restored {
    int64_t afileNumber = -1;
    int64_t offset = -1;
    int64_t size = -1;
};

class SnapOptimizerRoadTest : public BrowseRoadSuite {
protected:
    static void SetUpTestSuite() {
        PlayEachAtItsTime("snap-optimizer", SnapshotJobs());
        // A fatal assertion inside the helper leaves only the helper, so without this check the
        // code below would go on with an index that was not fully played.
        if (HasFatalFailure()) return;
        // What the agent and its snapshots would set: the snapshot archive files, and the
        // optimiser's candidates (every version of the files but /m/g).
        KeskError err = s_index->Change([](IdxFSApp& app) -> KeskError {
            // Errors travel out as the return value, because fatal assertions cannot be used in a
            // function that returns something.
            CommonView* common = nullptr;
            KeskError opened = app.OpenCommonView(common);
            if (opened.IsError()) return opened;
            ArchiveFileTable* afiles = common->GetArchiveFileTable();
            for (ArchiveFileTableCursor* afile = afiles->ScanByAfileId(0); afile->IsOK(); ++*afile) {
                const uint64_t number = afile->GetAfileNumber();
                if (std::find(kSnapshotJobs.begin(), kSnapshotJobs.end(), number) == kSnapshotJobs.end()) continue;
                // The flag is added to those already set, so whatever the played job recorded is
                // kept.
                afile->SetFlags(afile->GetFlags() | kAfileFlagSnapshot);
                if (afile->UpdateRecord() != 0) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "afile not updated");
            }
            FSView* view = nullptr;
            opened = app.OpenFsView("default", "1", view);
            if (opened.IsError()) return opened;
            // /h is flagged although it lies under neither /m nor /n: it has to be a candidate to
            // get as far as the search for snapshots, which then fails.
            for (const char* path : {"/m/f", "/m/new", "/h"}) {
                VersionTable* versions = view->GetVersionTable();
                // The search starts from the largest order value, and the node id test ends the
                // loop once the cursor leaves this path's versions. /m/f has three, from jobs 1, 4
                // and 6.
                for (VersionTableCursor* version = versions->SearchByNodeOrderBy(view->PathExists(path), ~0ull, kCompareNextDown);
                     version->IsOK() && version->GetNodeId() == view->PathExists(path); ++*version) {
                    version->SetIdxFlags(version->GetIdxFlags() | VersionFlags::kIdxSnapOptimizerCandidate);
                    if (version->UpdateRecord() != 0) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "version not updated");
                }
            }
            return KeskError();
        });
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    }
    // The optimiser's choice is written at level 6: applications made from now on write it.
    void SetUp() override {
        m_level = EvDebug::GetDefaultDebugLevel();
        EvDebug::SetDefaultDebugLevel(6);
        BrowseRoadSuite::SetUp();
    }
    void TearDown() override {
        // A test may leave this override set, as the second one does, or stop before clearing it;
        // the next test would then run with the optimiser off.
        Utils::ConfigLoader::ClearOverride("DISABLE_SNAP_OPTIMIZER");
        BrowseRoadSuite::TearDown();
        EvDebug::SetDefaultDebugLevel(m_level);
    }
    int m_level = 0;

    Restored Restore(const std::string& path, int64_t toOffset) {
        // The 10 extra seconds put the job at toOffset inside the range without reaching the next
        // one, as jobs are at least 500 seconds apart. With 2500 the range ends at 2510: jobs 1 to
        // 3 are seen, job 4 at 3000 is not.
        const Received received = Send(IdxTest::RequestBuilder::Restore(path).Times(0, kTime + toOffset + 10));
        EXPECT_TRUE(received.failure.empty()) << received.failure;
        Restored restored;
        for (const BrowseData& item : received.items) {
            if (item.get(BrowseData::kPath) != path) continue;
            restored.afileNumber = item.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kAfileNumber);
            restored.offset = item.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kOffset);
            restored.size = item.get(BrowseData::kSize);
        }
        return restored;
    }
};

TEST_F(SnapOptimizerRoadTest, AVersionIsRestoredFromItsSubclientsSnapshotOfItsLifetime) {
    struct Case {
        const char* name;
        std::string path;
        int64_t toOffset;  // the restore sees the jobs up to this one's time
        int64_t afileNumber;
        int64_t size;
        const char* logged;
    };
    // At 2500, /m/f dates from 1000 and the snapshots at 2000 and 2500 both fit, so file 3 wins.
    // At 4000 its version dates from 3000 and only job 5's snapshot follows, from the other
    // subclient, so file 4 stays. At 6000 the version from 5000 gets job 7's snapshot. At 5000,
    // /m/new has just been born and the last own snapshot is from 2500, so file 6 stays.
    const Case cases[] = {
        {"not a candidate", "/m/g", 6000, 1, 110, ""},
        {"two snapshots while it lived: the later", "/m/f", 2500, 3, 100, "Updated Afile Id of Version Id"},
        {"replaced: only another subclient's snapshot while it lived", "/m/f", 4000, 4, 300, ""},
        {"current: up to the newest snapshot", "/m/f", 6000, 7, 500, "Updated Afile Id of Version Id"},
        {"the newest snapshot is older than its birth", "/m/new", 5000, 6, 510, ""},
        {"related to neither mount point", "/h", 6000, 1, 120, "Failed to fetch valid snap afile list for path [/h]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, made before the restore, keeps a message logged by an
        // earlier row from satisfying this one.
        EvLogCapture logs;
        const Restored restored = Restore(c.path, c.toOffset);
        EXPECT_EQ(restored.afileNumber, c.afileNumber);
        EXPECT_EQ(restored.size, c.size);
        if (*c.logged != '\0') EXPECT_TRUE(logs.Contains(c.logged)) << c.logged;
        // An empty text demands that no switch was logged. The /h row is judged by its failure
        // text and by its file number staying 1.
        if (*c.logged == '\0') EXPECT_FALSE(logs.Contains("Updated Afile Id"));
    }
}

TEST_F(SnapOptimizerRoadTest, OnlyTheArchiveFileChanges) {
    // The optimised restore must come first, since the override set next stays in force until
    // TearDown.
    const Restored optimized = Restore("/m/f", 6000);
    Utils::ConfigLoader::SetOverride("DISABLE_SNAP_OPTIMIZER", 1);
    const Restored own = Restore("/m/f", 6000);
    EXPECT_EQ(optimized.afileNumber, 7);
    EXPECT_EQ(own.afileNumber, 6);
    EXPECT_EQ(optimized.offset, own.offset);
    EXPECT_EQ(optimized.size, own.size);
}

TEST_F(SnapOptimizerRoadTest, ACursorThatCannotBePutBackRestoresTheVersionFromItsOwnArchiveFile) {
    const Restored own = [&] {
        Utils::ConfigLoader::SetOverride("DISABLE_SNAP_OPTIMIZER", 1);
        Restored restored = Restore("/m/f", 2500);
        // The override must go before the second restore; with the optimiser still off, the
        // failure armed below would not be tested.
        Utils::ConfigLoader::ClearOverride("DISABLE_SNAP_OPTIMIZER");
        return restored;
    }();
    EvLogCapture logs;
    // Armed only after the comparison restore, so that the single failure is left for the restore
    // under test. Without it this restore would give file 3, as in the first test; with it the
    // version must stay on file 1.
    CTreeTableBase::FailNextRestoreContextForTests();
    const Restored restored = Restore("/m/f", 2500);
    EXPECT_TRUE(logs.Contains("Failed to restore Context of record"));
    EXPECT_EQ(restored.afileNumber, own.afileNumber);
    EXPECT_EQ(restored.offset, own.offset);
    EXPECT_EQ(restored.size, 100);
}

}  // namespace
}  // namespace I2::BrowseRoad
