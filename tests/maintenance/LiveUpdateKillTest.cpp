// An erase worker killed in the middle of its walk, in a process of its own: the component it was
// erasing is left as it was, flags and folder sizes alike, and the transaction sent again erases it
// with the folders above holding the sums of the live files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "core/BrowseReqStaticParam.h"
#include "core/IdxCTreeApp.h"
#include "framework/BrowseSession.h"
#include "maintenance/LiveUpdateMoments.h"
#include "maintenance/LiveUpdateRequestHandler.h"
#include "maintenance/LiveUpdateRoad.h"
#include "support/FolderSums.h"

namespace IdxTest {
namespace {

void KillAtFirstFlag(uint64_t count) {
    if (count == 1) ::raise(SIGKILL);
}

class LiveUpdateKillTest : public LiveUpdateRoadTest {
protected:
    // Runs the erase worker of component 1 in a child process killed once it flagged a version;
    // true when the child died of it.
    bool EraseInChildKilledMidWalk() {
        I2::BrowseRoad::WaitForPools();
        I2::IndexStore::CloseAllIdle();
        std::unique_ptr<Indexing::IdxLiveUpdateReq> request(LiveRequest(0, 42, {"/data"}));
        auto param = std::make_unique<I2::BrowseReqStaticParam_t>();
        param->request = databrowse::BrowseRequest(request->get(Indexing::IdxLiveUpdateReq::kBrowseRequest));
        I2::BrowseRoad::Target(param->request).set(databrowse::IndexTarget::kApplicationType, s_index->AppType());
        param->request.edit(databrowse::BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, "killed-erase");
        auto dbInfo = I2::BrowseRoad::Target(param->request)
                          .edit(databrowse::IndexTarget::kIndexDbInfo)
                          .edit(databrowse::IndexDBInfo::kDatabaseInfo);
        dbInfo.set(databrowse::DatabaseInfo::kView, "default");
        dbInfo.set(databrowse::DatabaseInfo::kComponent, "1");
        I2::BrowseSession noSession;
        // No transaction: the worker's answers go nowhere.
        param->SetResponseHandler(std::make_unique<I2::LiveUpdateResponseHandler>(nullptr, noSession, "k", "k"));
        const pid_t child = ::fork();
        if (child == 0) {
            // Only this thread lives on here: the worker runs on it, not on the pools.
            I2::SetEraseFlaggedHook(&KillAtFirstFlag);
            I2::IdxCTreeApp::StartBrowseComponent(param.release());
            ::_exit(0);
        }
        return ReapKilledChild(child);
    }
};

TEST_F(LiveUpdateKillTest, AKilledEraseLeavesItsComponentWholeAndTheTransactionSentAgainCompletes) {
    const uint64_t before = SizeOf("1", "/data");
    ASSERT_TRUE(EraseInChildKilledMidWalk());

    EXPECT_FALSE(Erased("1", "/data/big.bin"));
    EXPECT_EQ(SizeOf("1", "/data"), before);
    EXPECT_EQ(SizeOf("1", "/"), before);

    Update(LiveRequest(0, 42, {"/data"}));
    EXPECT_TRUE(Erased("1", "/data/big.bin"));
    EXPECT_TRUE(Erased("2", "/data/half.bin"));
    const std::map<std::string, uint64_t> live1 = {{"/data/new.bin", kNewSize}, {"/data/later.bin", kLaterSize}};
    for (const char* folder : {"/", "/data"}) {
        EXPECT_EQ(SizeOf("1", folder), SumOfFilesBelow(live1, folder)) << folder;
    }
    EXPECT_EQ(SizeOf("2", "/"), 0u);
    EXPECT_EQ(UsageUpdates(), (std::vector<std::pair<int64_t, int64_t>>{{1, -(kBigSize + kHalfSize)}}));
    EXPECT_EQ(LogManagerAnswers(), (std::vector<std::pair<int64_t, int64_t>>{{42, 1}}));
}

}  // namespace
}  // namespace IdxTest
