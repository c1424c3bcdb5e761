// The database manager's locks per job: which kinds are granted beside which, what an unlock ends,
// an open that waits while a database's files are replaced, and the stored version of a database.
#include "base/ConfigLoader.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "support/IndexHome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

using namespace I2;

namespace {

class DbLocksTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_manager->Reset();
        Indexing::DbProps props;
        props.set(Indexing::DbProps::kDbVersion, 12);
        DbCache* cache = nullptr;
        ASSERT_TRUE(m_manager->Create(m_db, props, cache).IsSuccess());
        ASSERT_TRUE(m_manager->DecrDbConnection(m_db, 1).IsSuccess());  // the creator's connection
    }
    void TearDown() override {
        m_manager->Reset();
        Utils::ConfigLoader::ClearOverrides();
    }
    bool Lock(uint64_t job, int kind) {
        bool granted = true;
        EXPECT_TRUE(m_manager->lock(nullptr, m_db, job, kind, granted, 0).IsSuccess());
        return granted;
    }
    bool Unlock(uint64_t job) {
        bool released = false;
        EXPECT_TRUE(m_manager->unlock(m_db.dbGroup, m_db.dbName, job, released, 0).IsSuccess());
        return released;
    }

    IdxTest::IndexHome m_home{"db-locks"};
    IdxCTreeDbManager* m_manager = IdxCTreeDbManager::Instance();
    const db_params_t m_db{"G", "A"};
};

TEST_F(DbLocksTest, KindsBesideEachOther) {
    struct Case {
        const char* name;
        int heldKind;  // held by job 1
        uint64_t job;  // asking
        int kind;
        bool granted;
    };
    const Case cases[] = {
        {"another job's job lock beside a job lock", 0, 2, 0, true},
        {"a lock request beside a job lock", 0, 2, 2, true},
        {"a write lock beside another job's lock", 0, 2, 1, false},
        {"a write lock beside the same job's lock", 0, 1, 1, true},
        {"a job lock beside another job's write lock", 1, 2, 0, false},
        {"a lock request beside another job's write lock", 1, 2, 2, false},
        {"a second write lock of another job", 1, 2, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Lock(1, c.heldKind));
        EXPECT_EQ(Lock(c.job, c.kind), c.granted);
        EXPECT_TRUE(Unlock(1));
        if (c.job != 1) { EXPECT_EQ(Unlock(c.job), c.granted); }
        EXPECT_TRUE(m_manager->GetLockKinds(m_db, 1).empty());
        EXPECT_TRUE(m_manager->GetLockKinds(m_db, c.job).empty());
    }
    bool granted = true;
    EXPECT_EQ(m_manager->lock(nullptr, m_db, 1, 3, granted, 0).GetErrNo(), 22);
    EXPECT_FALSE(granted);
}

// Names no database can have take no lock, and above all not the lock of the database whose
// joined name they share.
TEST_F(DbLocksTest, NamesNoDatabaseCanHaveAreRefused) {
    const db_params_t refused[] = {{"G:A", "B"}, {"..", "A"}, {"G", ""}, {"G", "a/b"}, {"", "A"}};
    for (const db_params_t& names : refused) {
        SCOPED_TRACE(names.dbGroup + "|" + names.dbName);
        bool granted = true;
        EXPECT_EQ(m_manager->lock(nullptr, names, 1, 2, granted, 0).GetErrNo(), 22);
        EXPECT_FALSE(granted);
        EXPECT_TRUE(m_manager->GetLockKinds(names, 1).empty());
    }
    EXPECT_TRUE(m_manager->GetLockKinds({"G", "A:B"}, 1).empty()) << "the database that joins as G:A:B";
}

TEST_F(DbLocksTest, UnlockEndsEveryKindOfItsJobAndNoOtherJobs) {
    ASSERT_TRUE(Lock(1, 0));
    ASSERT_TRUE(Lock(1, 1));
    ASSERT_TRUE(Lock(1, 2));
    EXPECT_EQ(m_manager->GetLockKinds(m_db, 1), (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(Unlock(2));  // holds nothing: harmless, and job 1's locks stay
    EXPECT_EQ(m_manager->GetLockKinds(m_db, 1).size(), 3u);
    EXPECT_TRUE(Unlock(1));
    EXPECT_TRUE(m_manager->GetLockKinds(m_db, 1).empty());
    EXPECT_FALSE(Unlock(1));
    EXPECT_TRUE(Lock(2, 1));  // nothing is held any more
}

TEST_F(DbLocksTest, OpensWaitWhileTheFilesAreReplaced) {
    ASSERT_TRUE(Lock(1, 1));
    // The wait runs out: the open is refused.
    Utils::ConfigLoader::SetOverride("DB_REPLACE_WAIT_SECONDS", 0);
    EXPECT_EQ(m_manager->IncrDbConnection(m_db, 0).GetErrNo(), 1003);
    // An open waiting when the lock ends goes on.
    Utils::ConfigLoader::SetOverride("DB_REPLACE_WAIT_SECONDS", 60);
    std::future<KeskError> open = std::async(std::launch::async, [this] { return m_manager->IncrDbConnection(m_db, 0); });
    EXPECT_EQ(open.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_TRUE(Unlock(1));
    EXPECT_TRUE(open.get().IsSuccess());
    EXPECT_TRUE(m_manager->DecrDbConnection(m_db, 0).IsSuccess());
}

// Any job number may come in a request, the highest too: whoever replaces the files, an open waits.
TEST_F(DbLocksTest, OpensWaitWhateverTheReplacingJobsNumber) {
    Utils::ConfigLoader::SetOverride("DB_REPLACE_WAIT_SECONDS", 0);
    for (const uint64_t job : {uint64_t{0}, uint64_t{1}, UINT64_MAX}) {
        SCOPED_TRACE(job);
        ASSERT_TRUE(Lock(job, 1));
        EXPECT_EQ(m_manager->IncrDbConnection(m_db, 0).GetErrNo(), 1003);
        EXPECT_FALSE(Lock(job + 1, 2)) << "another job's lock request";
        EXPECT_TRUE(Unlock(job));
    }
}

TEST_F(DbLocksTest, TheStoredVersionReachesTheProperties) {
    DbCache* cache = nullptr;
    ASSERT_TRUE(m_manager->GetDbCache(m_db, cache).IsSuccess());
    ASSERT_TRUE(cache->SetDbVersion(10).IsSuccess());
    EXPECT_EQ(cache->GetDbVersion(), 10u);
    Indexing::DbProps props;
    ASSERT_TRUE(Utils::ReadDbPropsFromDisk(cache->GetPath(), props).IsSuccess());
    EXPECT_EQ(props.get(Indexing::DbProps::kDbVersion), 10);
    // A process that loads the database anew reads it back.
    ASSERT_TRUE(m_manager->RemoveDatabase(m_db.dbGroup, m_db.dbName).IsSuccess());
    ASSERT_TRUE(m_manager->GetDbCache(m_db, cache).IsSuccess());
    EXPECT_EQ(cache->GetDbVersion(), 10u);
}

}  // namespace
