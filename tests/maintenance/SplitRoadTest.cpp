// A backup-set split end to end: each subclient's index answers exactly its own jobs (block-level
// extents included), the backup-set index is gone, the management server hears the usages and
// status 2 once; a split that fails at any step leaves the backup-set index as it was and reports
// status 3.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

#include "base/Clock.h"
#include "core/BackupTypes.h"
#include "core/IdxCTreeApp.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "indexdb/CommonView.h"
#include "indexdb/ExtentView.h"
#include "maintenance/SplitRoad.h"

namespace IdxTest {
namespace {

using Items = std::vector<std::pair<std::string, int64_t>>;

// What a find of each subclient's components answers at each of its job times, and on restore.
struct ExpectedReads {
    const char* vq;
    const char* component;
    uint64_t job;
    Items items;    // restored
    Items browsed;  // the top folder's children
};

// A restore lists folders without a size; a browse shows a folder with the size of its live files.
const std::vector<ExpectedReads>& SubclientReads() {
    static const std::vector<ExpectedReads> reads = {
        {kSubA.vq, "1", 1, {{"/", 0}, {"/a", 0}, {"/a/f1.txt", 100}, {"/a/f2.txt", 200}}, {{"/a", 150}}},
        {kSubA.vq, "1", 4, {{"/", 0}, {"/a", 0}, {"/a/f1.txt", 150}}, {{"/a", 150}}},
        {kSubB.vq, "1", 2, {{"/", 0}, {"/b", 0}, {"/b/g1.txt", 300}}, {{"/b", 300}}},
        {kSubB.vq, "1", 5, {{"/", 0}, {"/b", 0}, {"/b/g1.txt", 300}}, {{"/b", 300}}},
        {kSubB.vq, "2", 5, {{"/", 0}, {"/b2", 0}, {"/b2/g2.txt", 600}}, {{"/b2", 600}}},
        {kSubC.vq, "2", 3, {{"/", 0}, {"/c", 0}, {"/c/h1.txt", 400}, {"/c/sub", 0}, {"/c/sub/h2.txt", 500}}, {{"/c", 950}}},
        {kSubC.vq, "2", 6, {{"/", 0}, {"/c", 0}, {"/c/h1.txt", 450}, {"/c/sub", 0}, {"/c/sub/h2.txt", 500}}, {{"/c", 950}}},
    };
    return reads;
}

TEST_F(SplitRoadTest, ThreeSubclientsEachGetTheirOwnIndex) {
    Split();
    EXPECT_EQ(DatabasesOfGroup(), (std::vector<std::string>{kSubA.vq, kSubB.vq, kSubC.vq}));
    EXPECT_FALSE(std::filesystem::exists(s_index->Home() + "/Temp/SI/" + PlayedIndex::kBackupSet));

    const struct {
        const char* vq;
        std::vector<std::string> components;
        const char* jobGuid;
    } props[] = {
        {kSubA.vq, {"default/1"}, kSubA.vq},
        {kSubB.vq, {"default/1", "default/2"}, kSubB.vq},
        {kSubC.vq, {"default/2"}, kSubC.vq},
    };
    for (const auto& p : props) {
        SCOPED_TRACE(p.vq);
        Indexing::DbProps read;
        ASSERT_TRUE(I2::Utils::ReadDbPropsFromDisk(DbDir(p.vq), read).IsSuccess());
        EXPECT_EQ(ComponentsOf(read), p.components);
        EXPECT_EQ(read.get(Indexing::DbProps::kLastCompactionTime), 0);
        EXPECT_EQ(read.get(Indexing::DbProps::kCompactionChangeCounter), 0);
        EXPECT_FALSE(read.has(Indexing::DbProps::kResetOnSplitObject));
        EXPECT_EQ(IndexIntegrity(DbDir(p.vq)), "ok");
    }
    for (const ExpectedReads& r : SubclientReads()) {
        SCOPED_TRACE(std::string(r.vq) + " component " + r.component + " job " + std::to_string(r.job));
        EXPECT_EQ(ItemsOf(r.vq, r.component, EndOf(r.job)), r.items);
        EXPECT_EQ(ItemsOf(r.vq, r.component, EndOf(r.job), false), r.browsed);
    }

    const std::vector<PlayedJob> jobs = SplitJobs();
    const struct {
        const char* own;
        const char* other;
        const PlayedJob& job;
        const char* path;
    } guids[] = {
        {kSubA.vq, kSubB.vq, jobs[0], "/a/f1.txt"},
        {kSubB.vq, kSubA.vq, jobs[1], "/b/g1.txt"},
    };
    for (const auto& g : guids) {
        SCOPED_TRACE(g.path);
        const std::string guid = PlayedIndex::VersionGuidOf(g.job, g.path);
        EXPECT_EQ(FoundByGuid(g.own, guid), std::vector<std::string>{g.path});
        EXPECT_TRUE(FoundByGuid(g.other, guid).empty());
    }

    EXPECT_EQ(Statuses(), std::vector<int64_t>{2});
    const std::vector<std::vector<std::pair<std::string, int64_t>>> usages = Usages();
    ASSERT_EQ(usages.size(), 1u);
    EXPECT_EQ(usages[0], (std::vector<std::pair<std::string, int64_t>>{{kSubA.vq, 150}, {kSubB.vq, 900}, {kSubC.vq, 950}}));
}


TEST_F(SplitFailureTest, ARerunReusesCompleteWorkCopiesAndRebuildsALeftover) {
    SplitFailingAtC();
    ASSERT_FALSE(HasFatalFailure());
    const ino_t builtA = InodeOf(WorkCopy(kSubA.vq) + "/index.db");
    ASSERT_NE(builtA, 0u);

    Split();
    EXPECT_EQ(Statuses(), (std::vector<int64_t>{3, 2}));
    EXPECT_EQ(DatabasesOfGroup(), (std::vector<std::string>{kSubA.vq, kSubB.vq, kSubC.vq}));
    EXPECT_EQ(InodeOf(DbDir(kSubA.vq) + "/index.db"), builtA);  // moved, not built again
    for (const ExpectedReads& r : SubclientReads()) {
        SCOPED_TRACE(std::string(r.vq) + " component " + r.component + " job " + std::to_string(r.job));
        EXPECT_EQ(ItemsOf(r.vq, r.component, EndOf(r.job)), r.items);
    }
}

// A complete work copy is only reused while the backup-set index holds nothing it lacks: a job
// played after the failed split reaches the subclient's index, which would otherwise lose it when
// the backup-set index goes.
TEST_F(SplitFailureTest, AJobPlayedAfterAFailedSplitReachesTheSubclientIndex) {
    SplitFailingAtC();
    ASSERT_FALSE(HasFatalFailure());

    PlayJobOfAAfterTheSplit();
    ASSERT_FALSE(HasFatalFailure());

    Split();
    EXPECT_EQ(Statuses(), (std::vector<int64_t>{3, 2}));
    EXPECT_EQ(DatabasesOfGroup(), (std::vector<std::string>{kSubA.vq, kSubB.vq, kSubC.vq}));
    EXPECT_EQ(ItemsOf(kSubA.vq, "1", EndOf(7)), (Items{{"/", 0}, {"/a", 0}, {"/a/f1.txt", 150}, {"/a/f3.txt", 70}}));
    for (const ExpectedReads& r : SubclientReads()) {
        SCOPED_TRACE(std::string(r.vq) + " component " + r.component + " job " + std::to_string(r.job));
        EXPECT_EQ(ItemsOf(r.vq, r.component, EndOf(r.job)), r.items);
    }
}

// ---- Block-level extents: each subclient's index holds the extents of its own jobs, with their
// metadata, and no other.

// An extent row as read: extent id, the number of its archive file, whether it has metadata.
using ExtentRow = std::tuple<int64_t, uint64_t, bool>;

PlayedJob VolumeJob(uint64_t id, uint32_t type, const SplitSubclient& subclient, const std::string& component,
                    std::vector<PlayedExtent> extents) {
    const std::string mountPoint = component == "1" ? "/C" : "/D";
    PlayedItem metadataFile = BlockLevelMetadataFileItem(mountPoint + "/bl" + std::to_string(id));
    metadataFile.dataOffset = 512;  // after the mount point, at offset 0
    PlayedJob job = SplitJob(id, type | I2::kBackupTypeBlockLevel, subclient, component,
                             {MountPointItem(mountPoint), metadataFile});
    job.extentComponents = {{component, std::move(extents)}};
    return job;
}

class ExtentSplitTest : public SplitRoadTest {
protected:
    // A backs up volume 1 (component 1); B its own volume 2, then volume 1 as well: component 1's
    // extents are of both. Each job's extents lie in the archive file numbered as the job.
    std::vector<PlayedJob> Jobs() const override {
        return {
            VolumeJob(1, I2::kBackupTypeFull, kSubA, "1", {ExtentAt(0, 10000, std::nullopt, 0644), ExtentAt(4, 14096)}),
            VolumeJob(2, I2::kBackupTypeFull, kSubB, "2", {ExtentAt(0, 10000, std::nullopt, 0600), ExtentAt(1, 14096)}),
            VolumeJob(3, I2::kBackupTypeIncremental, kSubB, "1", {ExtentAt(4, 10000, std::nullopt, 0640), ExtentAt(1, 14096)}),
        };
    }

    // The extent rows of a component of the database's file, in row order, whether its properties
    // list the component or not.
    std::vector<ExtentRow> ExtentsOf(const std::string& dbName, const std::string& component) {
        std::vector<ExtentRow> rows;
        I2::CommonView common;
        EXPECT_TRUE(common.open(DbDir(dbName), I2::DbViewProps(), I2::kDbViewReadMode, nullptr).IsSuccess());
        I2::ExtentView view;
        view.SetCommonView(&common);
        const KeskError opened = view.open(DbDir(dbName) + "/" + I2::kExtentViewId + "/" + component, I2::DbViewProps(),
                                           I2::kDbViewReadMode, nullptr);
        EXPECT_TRUE(opened.IsSuccess()) << opened.AsString();
        if (opened.IsError()) return rows;
        std::set<uint64_t> withMetadata;
        I2::MetaDataTable& metadata = *view.GetMetaDataTable();
        auto meta = metadata.NewCursor();
        for (metadata.ScanOrder(*meta, 0, 0); meta->IsOK(); ++*meta) withMetadata.insert(meta->GetVersionId());
        for (I2::ExtentTableCursor* row = view.GetExtentTable()->ScanById(0); row->IsOK(); ++*row) {
            I2::ArchiveFileTableCursor* afile = common.GetArchiveFileTable()->SearchByAfileId(row->GetAfileId(), 0);
            rows.emplace_back(row->GetExtentId(), afile->IsOK() ? afile->GetAfileNumber() : 0,
                              withMetadata.erase(row->GetId()) != 0);
        }
        EXPECT_TRUE(withMetadata.empty()) << "metadata rows of no extent: " << withMetadata.size();
        (void)view.close();
        (void)common.close();
        return rows;
    }
};

TEST_F(ExtentSplitTest, EachSubclientIndexKeepsExactlyItsOwnExtentsWithTheirMetadata) {
    ASSERT_EQ(ExtentsOf(PlayedIndex::kDbName, "1"),
              (std::vector<ExtentRow>{{0, 1, true}, {4, 1, false}, {4, 3, true}, {1, 3, false}}));
    Split();
    ASSERT_EQ(DatabasesOfGroup(), (std::vector<std::string>{kSubA.vq, kSubB.vq}));
    const struct {
        const char* vq;
        std::vector<std::string> components;
        std::vector<ExtentRow> volume1;
        std::vector<ExtentRow> volume2;
    } cases[] = {
        {kSubA.vq, {"default/1", "EXTENTVIEW/1"}, {{0, 1, true}, {4, 1, false}}, {}},
        {kSubB.vq,
         {"default/1", "default/2", "EXTENTVIEW/1", "EXTENTVIEW/2"},
         {{4, 3, true}, {1, 3, false}},
         {{0, 2, true}, {1, 2, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vq);
        Indexing::DbProps read;
        ASSERT_TRUE(I2::Utils::ReadDbPropsFromDisk(DbDir(c.vq), read).IsSuccess());
        EXPECT_EQ(ComponentsOf(read), c.components);
        EXPECT_EQ(ExtentsOf(c.vq, "1"), c.volume1);
        EXPECT_EQ(ExtentsOf(c.vq, "2"), c.volume2);
        EXPECT_EQ(IndexIntegrity(DbDir(c.vq)), "ok");
    }
    EXPECT_EQ(Statuses(), std::vector<int64_t>{2});
}

// ---- One subclient: its index is the backup-set index renamed.

class OneSubclientSplitTest : public SplitRoadTest {
protected:
    std::vector<PlayedJob> Jobs() const override {
        const std::vector<PlayedJob> all = SplitJobs();
        return {all[0], all[3]};
    }
};

TEST_F(OneSubclientSplitTest, TheBackupSetIndexIsRenamed) {
    // Every item a browse and a restore answer, as it was sent.
    const auto answered = [this](const std::string& dbName, int64_t to) {
        std::vector<std::string> items;
        for (bool restore : {false, true}) {
            RequestBuilder builder = restore ? RequestBuilder::Restore("/") : RequestBuilder::Browse("/a");
            builder.Database(PlayedIndex::kBackupSet, dbName).View("default", "1").Times(0, to).DataQuery("q", 0, 1000, {}, 1);
            for (const auto& item : Send(std::move(builder), m_session + "-" + std::to_string(++m_reads)).items) {
                items.push_back(item.AsString());
            }
        }
        return items;
    };
    const std::vector<std::string> atFull = answered(PlayedIndex::kDbName, EndOf(1));
    const std::vector<std::string> atIncremental = answered(PlayedIndex::kDbName, EndOf(4));
    const ino_t file = InodeOf(DbDir() + "/index.db");
    Split();
    EXPECT_EQ(DatabasesOfGroup(), std::vector<std::string>{kSubA.vq});
    EXPECT_EQ(InodeOf(DbDir(kSubA.vq) + "/index.db"), file);
    EXPECT_EQ(answered(kSubA.vq, EndOf(1)), atFull);
    EXPECT_EQ(answered(kSubA.vq, EndOf(4)), atIncremental);
    EXPECT_EQ(atFull.size(), 6u);  // /a/f1.txt and /a/f2.txt browsed, "/", /a and both restored
    EXPECT_EQ(ItemsOf(kSubA.vq, "1", EndOf(4)), (Items{{"/", 0}, {"/a", 0}, {"/a/f1.txt", 150}}));
    EXPECT_FALSE(std::filesystem::exists(s_index->Home() + "/Temp/SI"));
    EXPECT_EQ(Statuses(), std::vector<int64_t>{2});
    EXPECT_EQ(Usages(), (std::vector<std::vector<std::pair<std::string, int64_t>>>{{{kSubA.vq, 150}}}));
}

// ---- A subclient bearing the database's own name (as the jobs of rebuilt index logs do): its
// index would be the backup-set index itself, so the split is refused before anything moves.

constexpr SplitSubclient kSubNamedAsDb = {PlayedIndex::kDbName, PlayedIndex::kDbName};

class SubclientNamedAsDbSplitTest : public SplitRoadTest, public ::testing::WithParamInterface<bool> {
protected:
    // With the parameter, subclient A's jobs beside it; else its jobs alone.
    std::vector<PlayedJob> Jobs() const override {
        const std::vector<PlayedJob> all = SplitJobs();
        std::vector<PlayedJob> jobs;
        if (GetParam()) jobs = {all[0], all[3]};
        jobs.push_back(SplitJob(2, 0x2, kSubNamedAsDb, "1", {FolderItem("/d"), FileItem("/d/k1.txt", 700)}));
        return jobs;
    }
};

TEST_P(SubclientNamedAsDbSplitTest, TheSplitIsRefusedAndTheBackupSetIndexStaysWhole) {
    const Items before = ItemsOf(PlayedIndex::kDbName, "1", EndOf(4));
    ASSERT_FALSE(before.empty());
    const ino_t file = InodeOf(DbDir() + "/index.db");
    Split();
    EXPECT_EQ(Statuses(), std::vector<int64_t>{3});
    EXPECT_EQ(DatabasesOfGroup(), std::vector<std::string>{PlayedIndex::kDbName});
    EXPECT_EQ(InodeOf(DbDir() + "/index.db"), file);
    EXPECT_EQ(ItemsOf(PlayedIndex::kDbName, "1", EndOf(4)), before);
}

INSTANTIATE_TEST_SUITE_P(BesideOtherSubclients, SubclientNamedAsDbSplitTest, ::testing::Bool());

}  // namespace
}  // namespace IdxTest
