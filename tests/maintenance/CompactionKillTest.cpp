// A compaction killed at any moment, in a process of its own: the index it leaves opens, checks
// sound and answers every read after the aged job as before, and the next compaction completes
// and removes what the killed one left.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/IdxCTreeApp.h"
#include "framework/MsgHandlerParam.h"
#include "maintenance/CompactionMoments.h"
#include "maintenance/MaintenanceRoad.h"

namespace IdxTest {
namespace {

using Indexing::DbProps;

I2::CompactionMoment g_killAt = I2::CompactionMoment::kCopyHalfWritten;

void KillAtMoment(I2::CompactionMoment moment) {
    if (moment == g_killAt) ::raise(SIGKILL);
}

class CompactionKillTest : public MaintenanceRoadTest {
protected:
    // Runs the compaction worker on the request in a child process, killed at the moment; true
    // when the child died of it.
    bool CompactInChildKilledAt(I2::CompactionMoment moment) {
        I2::BrowseRoad::WaitForPools();
        I2::IndexStore::CloseAllIdle();
        g_killAt = moment;
        Indexing::CompactDbReq* request = CompactRequest(true);
        const pid_t child = ::fork();
        if (child == 0) {
            // Only this thread lives on here: the worker runs on it, not on the pools.
            I2::SetCompactionMomentHook(&KillAtMoment);
            I2::IdxCTreeApp::ProcessCompactDb(new I2::MsgHandlerParam(request, kHandle, &m_server));
            ::_exit(0);
        }
        delete request;
        return ReapKilledChild(child);
    }

    std::vector<std::string> LeftCopies() const {
        std::vector<std::string> left;
        const std::string jobDir = s_index->Home() + "/Temp/" + std::to_string(kCompactionJob) + "_cmp";
        if (std::filesystem::exists(jobDir + "/" + PlayedIndex::kDbName)) left.push_back(jobDir);
        for (const auto& entry : std::filesystem::directory_iterator(DbDir())) {
            if (entry.path().filename().string().rfind("index.db.compact.", 0) == 0) left.push_back(entry.path());
        }
        return left;
    }
};

TEST_F(CompactionKillTest, EveryMomentLeavesAWholeIndex) {
    const struct {
        const char* name;
        I2::CompactionMoment moment;
    } cases[] = {
        {"copy half written", I2::CompactionMoment::kCopyHalfWritten},
        {"copy sealed, before the rename", I2::CompactionMoment::kCopySealed},
        {"after the rename", I2::CompactionMoment::kReplaced},
        {"after the properties", I2::CompactionMoment::kPropertiesWritten},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ChangeProps([](DbProps& props) { props.set(DbProps::kDbState, 2); });
        ASSERT_EQ(Age({1}), 0);
        const std::vector<I2::BrowseRoad::Received> before = ReadsAfterJob1();

        ASSERT_TRUE(CompactInChildKilledAt(c.moment));
        EXPECT_EQ(IntegrityOf(), "ok");
        std::vector<I2::BrowseRoad::Received> now = ReadsAfterJob1();
        ASSERT_EQ(now.size(), before.size());
        for (size_t i = 0; i < before.size(); ++i) EXPECT_TRUE(SameReads(before[i], now[i])) << "read " << i;

        Compact(CompactRequest(true));
        EXPECT_EQ(CompactionStatuses(), (std::vector<int64_t>{1}));
        EXPECT_TRUE(LeftCopies().empty()) << testing::PrintToString(LeftCopies());
        // The component that job 1 alone filled is gone, whichever run emptied it.
        EXPECT_EQ(ComponentsOf(PropsOnDisk()), (std::vector<std::string>{"default/1"}));
        EXPECT_FALSE(std::filesystem::exists(DbDir() + "/default/2"));
        EXPECT_EQ(IntegrityOf(), "ok");
        EXPECT_EQ(PropsOnDisk().get(DbProps::kAfilesAgedSinceCompaction), 0);
        now = ReadsAfterJob1();
        for (size_t i = 0; i < before.size(); ++i) EXPECT_TRUE(SameReads(before[i], now[i])) << "read " << i;
    }
}

}  // namespace
}  // namespace IdxTest
