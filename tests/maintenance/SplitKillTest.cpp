// A backup-set split killed at any moment, in a process of its own: the backup-set group then
// holds the whole backup-set index or every subclient index, each sound, and the next split
// request completes the work.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/IdxAppFactory.h"
#include "core/IdxCTreeApp.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "maintenance/SplitRoad.h"

namespace IdxTest {
namespace {

I2::SplitMoment g_killAt = I2::SplitMoment::kWorkCopyHalfBuilt;
std::string g_killSubject;  // empty: the first to reach the moment

KeskError KillAtMoment(I2::SplitMoment moment, const std::string& subject, int64_t) {
    if (moment == g_killAt && (g_killSubject.empty() || subject == g_killSubject)) ::raise(SIGKILL);
    return KeskError();
}

class SplitKillTest : public SplitRoadTest {
protected:
    // Runs the split's preparation on the request in a child process, killed at the moment; true
    // when the child died of it.
    bool SplitInChildKilledAt(I2::SplitMoment moment, const std::string& subject) {
        I2::BrowseRoad::WaitForPools();
        // The child makes its own pools: the parent's threads do not live on in it.
        I2::IdxCTreeDbManager::Instance()->Reset();
        I2::IndexStore::CloseAllIdle();
        g_killAt = moment;
        g_killSubject = subject;
        Indexing::CompactDbReq* request = SplitRequest();
        const pid_t child = ::fork();
        if (child == 0) {
            I2::SetSplitMomentHook(&KillAtMoment);
            I2::IdxCTreeApp::PrepareSplitBackupsetReq(new I2::MsgHandlerParam(request, kHandle, &m_server));
            ::_exit(0);
        }
        delete request;
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        I2::IdxCTreeDbManager::Instance()->Reset();
        I2::IndexStore::CloseAllIdle();
        m_app.reset(I2::CreateIdxCTreeApp(s_index->AppType()));
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
};

TEST_F(SplitKillTest, EveryMomentLeavesWholeIndexes) {
    const struct {
        const char* name;
        I2::SplitMoment moment;
        const char* subject;
    } cases[] = {
        {"while a work copy is built", I2::SplitMoment::kWorkCopyHalfBuilt, ""},
        {"after the work copies, before the first move", I2::SplitMoment::kWorkCopiesBuilt, ""},
        {"between two moves", I2::SplitMoment::kBeforeMove, kSubB.vq},
        {"after the moves, before the backup-set index goes", I2::SplitMoment::kMoved, ""},
    };
    const std::vector<std::string> subclients = {kSubA.vq, kSubB.vq, kSubC.vq};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_TRUE(SplitInChildKilledAt(c.moment, c.subject));

        const std::vector<std::string> left = DatabasesOfGroup();
        const bool backupSetStands = std::find(left.begin(), left.end(), PlayedIndex::kDbName) != left.end();
        if (!backupSetStands) { EXPECT_EQ(left, subclients); }
        for (const std::string& name : left) {
            SCOPED_TRACE(name);
            Indexing::DbProps props;
            EXPECT_TRUE(I2::Utils::ReadDbPropsFromDisk(DbDir(name), props).IsSuccess());
            EXPECT_EQ(IndexIntegrity(DbDir(name)), "ok");
        }
        if (backupSetStands) {
            EXPECT_EQ(ItemsOf(PlayedIndex::kDbName, "2", EndOf(6), false),
                      (std::vector<std::pair<std::string, int64_t>>{{"/b2", 600}, {"/c", 950}}));
        }

        Split();
        EXPECT_EQ(Statuses(), std::vector<int64_t>{2});
        EXPECT_EQ(DatabasesOfGroup(), subclients);
        EXPECT_EQ(ItemsOf(kSubA.vq, "1", EndOf(4)), (std::vector<std::pair<std::string, int64_t>>{{"/", 0}, {"/a", 0}, {"/a/f1.txt", 150}}));
        EXPECT_EQ(ItemsOf(kSubB.vq, "2", EndOf(5), false), (std::vector<std::pair<std::string, int64_t>>{{"/b2", 600}}));
        EXPECT_EQ(ItemsOf(kSubC.vq, "2", EndOf(6), false), (std::vector<std::pair<std::string, int64_t>>{{"/c", 950}}));
    }
}

// A subclient index that a killed split moved into place before the backup-set index went is
// only kept while the backup-set index is as it was: a job played after the kill reaches it.
TEST_F(SplitKillTest, AJobPlayedAfterAKilledSplitReachesTheSubclientIndexItMoved) {
    ASSERT_TRUE(SplitInChildKilledAt(I2::SplitMoment::kBeforeMove, kSubB.vq));
    const std::vector<std::string> left = DatabasesOfGroup();
    ASSERT_NE(std::find(left.begin(), left.end(), kSubA.vq), left.end());
    ASSERT_NE(std::find(left.begin(), left.end(), PlayedIndex::kDbName), left.end());

    PlayJobOfAAfterTheSplit();
    ASSERT_FALSE(HasFatalFailure());

    Split();
    EXPECT_EQ(Statuses(), std::vector<int64_t>{2});
    EXPECT_EQ(DatabasesOfGroup(), (std::vector<std::string>{kSubA.vq, kSubB.vq, kSubC.vq}));
    EXPECT_EQ(ItemsOf(kSubA.vq, "1", EndOf(7)),
              (std::vector<std::pair<std::string, int64_t>>{{"/", 0}, {"/a", 0}, {"/a/f1.txt", 150}, {"/a/f3.txt", 70}}));
    EXPECT_EQ(ItemsOf(kSubB.vq, "2", EndOf(5), false), (std::vector<std::pair<std::string, int64_t>>{{"/b2", 600}}));
}

}  // namespace
}  // namespace IdxTest
