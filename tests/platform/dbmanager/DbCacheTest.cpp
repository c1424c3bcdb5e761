// Databases as the manager keeps them: registration, connection counts per mode, removal, names
// that cannot be directory names, the accessible flag and the view bookkeeping that survives on disk.
#include "dbmanager/DbCache.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "indexdb/DbView.h"
#include "support/IndexHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace I2;

namespace {


Indexing::DbProps PropsOfVersion(int64_t version) {
    Indexing::DbProps props;
    props.set(Indexing::DbProps::kDbVersion, version);
    props.set(Indexing::DbProps::kDbId, "db-id");
    return props;
}

class DbCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_home = m_index.Path();
        m_manager = IdxCTreeDbManager::Instance();
    }
    DbCache* CreateDb(const db_params_t& params, int64_t version = 12) {
        DbCache* cache = nullptr;
        KeskError err = m_manager->Create(params, PropsOfVersion(version), cache);
        EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        return cache;
    }

    IdxTest::IndexHome m_index{"dbcache"};
    std::filesystem::path m_home;
    IdxCTreeDbManager* m_manager = nullptr;
    const db_params_t m_params{"bs1", "db1"};
};

}  // namespace

TEST_F(DbCacheTest, CreateRegistersTheDatabaseWithItsPropertiesOnDisk) {
    DbCache* unknown = nullptr;
    EXPECT_EQ(m_manager->GetDbCache(m_params, unknown).GetErrNo(), 2);
    EXPECT_FALSE(m_manager->IsDbCached(m_params));

    DbCache* cache = CreateDb(m_params);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->GetPath(), (m_home / "bs1" / "db1").string());
    EXPECT_TRUE(std::filesystem::exists(m_home / "bs1" / "db1" / "dbprops.xml"));
    EXPECT_EQ(cache->GetDbVersion(), 12u);
    EXPECT_EQ(Indexing::DbProps::CRef(cache->GetDbProps()).get(Indexing::DbProps::kDbId), "db-id");
    EXPECT_EQ(cache->GetConnectionCount(1), 1);  // the creator's write connection
    EXPECT_TRUE(m_manager->IsDbCached(m_params));

    DbCache* again = nullptr;
    EXPECT_EQ(m_manager->Create(m_params, PropsOfVersion(3), again).GetErrNo(), 17);
    EXPECT_EQ(again, cache);
    DbCache* found = nullptr;
    ASSERT_TRUE(m_manager->GetDbCache(m_params, found).IsSuccess());
    EXPECT_EQ(found, cache);
}

TEST_F(DbCacheTest, ConnectionsAreCountedPerModeAndNeverBelowZero) {
    CreateDb(m_params);
    ASSERT_TRUE(m_manager->DecrDbConnection(m_params, 1).IsSuccess());
    struct Step {
        bool open;
        int mode;
        int errNo;  // 0: success
        int reads, writes;
    } steps[] = {
        {true, 0, 0, 1, 0},  {true, 0, 0, 2, 0},  {true, 1, 0, 2, 1},   {false, 0, 0, 1, 1},
        {false, 1, 0, 1, 0}, {false, 1, 22, 1, 0}, {true, 2, 22, 1, 0}, {false, 0, 0, 0, 0},
        {false, 0, 22, 0, 0},
    };
    DbCache* cache = nullptr;
    ASSERT_TRUE(m_manager->GetDbCache(m_params, cache).IsSuccess());
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(index++);
        KeskError err = step.open ? m_manager->IncrDbConnection(m_params, step.mode)
                                  : m_manager->DecrDbConnection(m_params, step.mode);
        EXPECT_EQ(err.GetErrNo(), step.errNo);
        EXPECT_EQ(cache->GetConnectionCount(0), step.reads);
        EXPECT_EQ(cache->GetConnectionCount(1), step.writes);
    }
    EXPECT_EQ(m_manager->IncrDbConnection(db_params_t("bs1", "other"), 0).GetErrNo(), 2);
}

TEST_F(DbCacheTest, RemovalForgetsTheCacheAndDeletesFilesOnlyWhenAsked) {
    DbCache* first = CreateDb(m_params);
    ASSERT_TRUE(first->AddViewIdComponentId("fsview*1", 0).IsSuccess());
    ASSERT_TRUE(first->UpdateDBPropsOnDisk().IsSuccess());
    ASSERT_TRUE(first->CheckAndSetBeingUpgraded());  // an upgrade running through a holder

    ASSERT_TRUE(m_manager->RemoveDatabase("bs1", "db1").IsSuccess());
    EXPECT_FALSE(m_manager->IsDbCached(m_params));
    EXPECT_EQ(first->GetPath(), (m_home / "bs1" / "db1").string());  // a holder's pointer stays valid

    // The files stayed: the database is found again, with what its properties said.
    DbCache* reloaded = nullptr;
    ASSERT_TRUE(m_manager->GetDbCache(m_params, reloaded).IsSuccess());
    // One cache per database: the retired one comes back, so a second upgrade or compaction claim
    // on the database cannot be won while the first holds.
    EXPECT_EQ(reloaded, first);
    EXPECT_FALSE(reloaded->CheckAndSetBeingUpgraded());
    reloaded->ClearBeingUpgraded();
    EXPECT_TRUE(reloaded->ViewIdComponentIdExists("fsview*1"));
    EXPECT_EQ(reloaded->GetDbVersion(), 12u);

    ASSERT_TRUE(m_manager->RemoveDatabase(m_params, true).IsSuccess());
    DbCache* gone = nullptr;
    EXPECT_EQ(m_manager->GetDbCache(m_params, gone).GetErrNo(), 2);
    EXPECT_FALSE(std::filesystem::exists(m_home / "bs1" / "db1"));
    EXPECT_TRUE(m_manager->RemoveDatabase(m_params, true).IsSuccess());  // harmless when unknown
}

TEST_F(DbCacheTest, RemovalOfAnUnusedDatabaseIsRefusedWhileInUse) {
    CreateDb(m_params);  // holds a write connection
    EXPECT_EQ(m_manager->GetDbUsageCount("bs1:db1", 0), 1);
    EXPECT_EQ(m_manager->RemoveDatabaseIfUnused("bs1:db1").GetErrNo(), 16);
    ASSERT_TRUE(m_manager->DecrDbConnection(m_params, 1).IsSuccess());
    m_manager->AtomicIncrLogsToPlay("db1");
    EXPECT_EQ(m_manager->RemoveDatabaseIfUnused("bs1:db1").GetErrNo(), 16);
    m_manager->AtomicDecrLogsToPlay("db1");
    EXPECT_EQ(m_manager->GetDbUsageCount("bs1:db1", 0), 0);
    EXPECT_TRUE(m_manager->RemoveDatabaseIfUnused("bs1:db1").IsSuccess());
    EXPECT_FALSE(m_manager->IsDbCached(m_params));
}

TEST_F(DbCacheTest, NamesThatAreNotDirectoryNamesAreRefused) {
    const std::string withNul("a\0b", 3);
    for (const db_params_t& params : {db_params_t("bs1", "../x"), db_params_t("..", "db"), db_params_t("bs/1", "db"),
                                      db_params_t("bs1", ""), db_params_t("bs1", withNul), db_params_t("bs1", ".")}) {
        DbCache* cache = nullptr;
        EXPECT_EQ(m_manager->Create(params, PropsOfVersion(12), cache).GetErrNo(), 22) << params.dbGroup << "/"
                                                                                      << params.dbName;
        EXPECT_EQ(m_manager->GetDbCache(params, cache).GetErrNo(), 22);
    }
    EXPECT_FALSE(std::filesystem::exists(m_home.parent_path() / "x"));
}

// The home keeps folders of its own beside the backup sets; a backup set of the same name would put
// its database where temporary files, restore vectors and reports are made and removed.
TEST_F(DbCacheTest, ABackupSetNamedAfterAFolderOfTheHomeIsRefused) {
    for (const char* group : {"Temp", "RstVec", "Reports"}) {
        const db_params_t params(group, "7");
        DbCache* cache = nullptr;
        EXPECT_EQ(m_manager->Create(params, PropsOfVersion(12), cache).GetErrNo(), 22) << group;
        EXPECT_EQ(cache, nullptr) << group;
        EXPECT_EQ(m_manager->GetDbCache(params, cache).GetErrNo(), 22) << group;
        EXPECT_FALSE(std::filesystem::exists(m_home / group / "7")) << group;
    }
    // Only the whole name is the home's: a backup set that merely resembles one is an ordinary one.
    for (const char* group : {"Temp2", "temp", "MyReports"}) EXPECT_NE(CreateDb(db_params_t(group, "7")), nullptr);
}

// A database is known by "group:name"; a group holding ':' would share that key with another
// database ("a:b" "c" and "a" "b:c"), and one would be served the other's cache and files.
TEST_F(DbCacheTest, ABackupSetNameWithAColonIsRefusedSoThatNoTwoDatabasesShareAKey) {
    DbCache* cache = nullptr;
    EXPECT_EQ(m_manager->Create(db_params_t("a:b", "c"), PropsOfVersion(12), cache).GetErrNo(), 22);
    EXPECT_FALSE(std::filesystem::exists(m_home / "a:b"));
    ASSERT_NE(CreateDb(db_params_t("a", "b:c")), nullptr);
    EXPECT_TRUE(m_manager->FlushDbCache("a:b:c").IsSuccess());
    EXPECT_TRUE(std::filesystem::exists(m_home / "a" / "b:c" / "dbprops.xml"));
}

TEST_F(DbCacheTest, FlagsAndClaims) {
    DbCache* cache = CreateDb(m_params);
    EXPECT_TRUE(cache->GetAccessible());
    cache->SetAccessible(false);
    EXPECT_FALSE(cache->GetAccessible());
    cache->SetIsValid(false);
    EXPECT_FALSE(cache->GetIsValid());

    EXPECT_TRUE(cache->SetUnderCompaction());
    EXPECT_FALSE(cache->SetUnderCompaction());
    cache->ClearUnderCompaction();
    EXPECT_TRUE(cache->SetUnderCompaction());

    cache->SetDbVersion(9);
    EXPECT_EQ(cache->GetDbVersion(), 9u);

    // The job-end lock is re-entrant: post-commit work takes it again on the same thread.
    RecursiveMutexLock outer(cache->GetJobEndProcessingLock());
    [cache] { RecursiveMutexLock inner(cache->GetJobEndProcessingLock()); }();
}

TEST_F(DbCacheTest, ViewBookkeeping) {
    DbCache* cache = CreateDb(m_params);
    EXPECT_FALSE(cache->ViewIdComponentIdExists("fsview*1"));
    ASSERT_TRUE(cache->AddViewIdComponentId("fsview*1", 0).IsSuccess());
    ASSERT_TRUE(cache->AddViewIdComponentId("fsview*2", 0).IsSuccess());
    ASSERT_TRUE(cache->AddViewIdComponentId("EXTENTVIEW*1", 1).IsSuccess());
    ASSERT_TRUE(cache->AddViewIdComponentId("fsview*1", 0).IsSuccess());  // once only
    EXPECT_EQ(cache->AddViewIdComponentId("no-star", 0).GetErrNo(), 22);

    std::vector<Indexing::DbView> views = cache->GetViews();
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(Indexing::DbView::CRef(views[0]).get(Indexing::DbView::kViewId), "fsview");
    EXPECT_EQ(Indexing::DbView::CRef(views[0]).get(Indexing::DbView::kComponents).size(), 2u);
    EXPECT_EQ(Indexing::DbView::CRef(views[1]).get(Indexing::DbView::kViewType), 1);
    EXPECT_TRUE(cache->ViewIdExists("EXTENTVIEW"));
    EXPECT_FALSE(cache->ViewIdExists("other"));

    // View caches: one per key, owned by the database cache, keeping what the view's said.
    EXPECT_EQ(cache->GetViewCache("fsview*1"), nullptr);
    DbViewCache* registered = nullptr;
    {
        DbViewCache viewsOwn;
        viewsOwn.DisableSizeCalc();
        registered = cache->AddViewCache("fsview*1", &viewsOwn);
    }
    ASSERT_EQ(cache->GetViewCache("fsview*1"), registered);
    EXPECT_TRUE(registered->IsSizeCalcDisabled());
    EXPECT_EQ(cache->AddViewCache("fsview*1", nullptr), registered);

    cache->AddDbViewToUpgradeList("/dir/fsview/1");
    EXPECT_TRUE(cache->IsDbViewBeingUpgraded("/dir/fsview/1"));
    cache->RemoveDbViewFromUpgradeList("/dir/fsview/1");
    EXPECT_FALSE(cache->IsDbViewBeingUpgraded("/dir/fsview/1"));

    cache->RemoveViewIdComponentId("EXTENTVIEW*1");
    cache->RemoveViewIdComponentId("fsview*1");
    EXPECT_FALSE(cache->ViewIdExists("EXTENTVIEW"));
    EXPECT_FALSE(cache->ViewIdComponentIdExists("fsview*1"));
    EXPECT_TRUE(cache->ViewIdComponentIdExists("fsview*2"));
    EXPECT_EQ(cache->GetViewCache("fsview*1"), nullptr);
}

TEST_F(DbCacheTest, IndexDirectoriesStayInsideTheHome) {
    IndexDirManager* dirs = IndexDirManager::Instance();
    std::string out;
    ASSERT_TRUE(dirs->GetRstVecDir("client", 1, 42, "sub1", out).IsSuccess());
    EXPECT_EQ(out, (m_home / "RstVec" / "42" / "sub1").string());
    EXPECT_TRUE(std::filesystem::is_directory(out));
    // A read names the directory and makes none; no key text names the job's own.
    ASSERT_TRUE(dirs->GetRstVecDir("client", 1, 43, "sub2", out, false).IsSuccess());
    EXPECT_EQ(out, (m_home / "RstVec" / "43" / "sub2").string());
    EXPECT_FALSE(std::filesystem::exists(m_home / "RstVec" / "43"));
    ASSERT_TRUE(dirs->GetRstVecDir("client", 1, 43, "", out, false).IsSuccess());
    EXPECT_EQ(out, (m_home / "RstVec" / "43").string());
    EXPECT_EQ(dirs->GetIndexDir("client", 2, out).GetErrNo(), 22);  // only engine type 1
    for (const char* bad : {"..", "a/b", "."}) {
        EXPECT_EQ(dirs->GetRstVecDir("client", 1, 42, bad, out).GetErrNo(), 22) << bad;
    }
    for (const char* bad : {"..", "a/b", "", "."}) {
        EXPECT_EQ(dirs->GetSynthFullReportsDir("client", 2, bad, 42, out).GetErrNo(), 22) << bad;
        EXPECT_EQ(dirs->GetNASInodeStore("/db", 2, 42, bad, out).GetErrNo(), 22) << bad;
    }
    ASSERT_TRUE(dirs->GetNASInodeStore(m_home.string(), 2, 42, "store", out).IsSuccess());
    EXPECT_EQ(out, (m_home / "Runtime_temp" / "2" / "42" / "store").string());
}

// Two processes keep a cache each of one database (a compaction beside a playback): each writes
// its own changes, those it kept in memory until then included, on what the other wrote.
TEST(DbCacheAcrossProcessesTest, EachWriterKeepsWhatTheOtherWroteMeanwhile) {
    using Indexing::DbProps;
    IdxTest::ScratchDirectory dir("dbprops-two-writers");
    DbProps props = PropsOfVersion(12);
    auto views = props.edit(DbProps::kViews);
    auto view = views.add();
    view.set(Indexing::DbView::kViewId, "default");
    view.edit(Indexing::DbView::kComponents).add().set(Indexing::DbComponent::kComponentId, "1");
    view.edit(Indexing::DbView::kComponents).add().set(Indexing::DbComponent::kComponentId, "2");
    ASSERT_TRUE(Utils::DumpDbPropsToDisk(dir.path(), props).IsSuccess());
    DbCache compaction(dir.path(), props);
    DbCache playback(dir.path(), props);

    playback.UpdateDBLoad(7);  // in memory until its next write
    ASSERT_TRUE(compaction.ChangeDbProps([](DbProps& changed) { changed.set(DbProps::kCompactedOnce, 1); }).IsSuccess());
    compaction.RemoveViewIdComponentId("default*2");
    ASSERT_TRUE(compaction.UpdateDBPropsOnDisk().IsSuccess());
    ASSERT_TRUE(playback.ChangeDbProps([](DbProps& changed) {
        changed.edit(DbProps::kPlaybackStats).set(Indexing::DbPlaybackStats::kTotalFilesInIndex, 42);
    }).IsSuccess());
    ASSERT_TRUE(compaction.ChangeDbProps([](DbProps& changed) { changed.set(DbProps::kPruneTime, 5); }).IsSuccess());

    DbProps onDisk;
    ASSERT_TRUE(Utils::ReadDbPropsFromDisk(dir.path(), onDisk).IsSuccess());
    EXPECT_EQ(onDisk.get(DbProps::kCompactedOnce), 1);
    EXPECT_EQ(onDisk.get(DbProps::kPruneTime), 5);
    EXPECT_EQ(onDisk.get(DbProps::kDbLoad), 7);
    EXPECT_EQ(onDisk.get(DbProps::kPlaybackStats).get(Indexing::DbPlaybackStats::kTotalFilesInIndex), 42);
    ASSERT_EQ(onDisk.get(DbProps::kViews).size(), 1u);
    ASSERT_EQ(onDisk.get(DbProps::kViews)[0].get(Indexing::DbView::kComponents).size(), 1u);
    EXPECT_EQ(onDisk.get(DbProps::kViews)[0].get(Indexing::DbView::kComponents)[0].get(Indexing::DbComponent::kComponentId),
              "1");
    // Each cache took what the other wrote before its own last write.
    EXPECT_EQ(playback.GetDbProps().get(DbProps::kCompactedOnce), 1);
    EXPECT_EQ(compaction.GetDbProps().get(DbProps::kPlaybackStats).get(Indexing::DbPlaybackStats::kTotalFilesInIndex), 42);
}
