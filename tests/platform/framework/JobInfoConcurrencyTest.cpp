// The registry's job information held by one stream while another stream's commit releases it:
// a hold taken from the registry always holds a live job information, whoever releases it and
// when (AddressSanitizer sees any use of one already freed).
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/IndexingJobInfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace I2;

TEST(JobInfoConcurrencyTest, AHoldFromTheRegistryNeverHoldsAJobBeingFreed) {
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    manager->Reset();
    constexpr int kRounds = 20000;
    std::atomic<bool> holding{true};
    std::atomic<int> errorsSeen{0};
    std::thread releaser([&] {
        while (holding.load()) (void)manager->ReleaseJobInfo("job", true, false);  // harmless when none
    });
    for (int round = 0; round < kRounds; ++round) {
        bool created = false;
        AccessJobInfo hold = manager->HoldJobInfo(1, "job", "bs", "db", created, 1);
        ASSERT_NE(hold.get(), nullptr);
        hold.get()->UpdateLastAccessTime();
        if (hold.get()->GetError().IsError()) ++errorsSeen;
    }
    holding.store(false);
    releaser.join();
    EXPECT_EQ(errorsSeen.load(), 0);
    manager->Reset();
}
