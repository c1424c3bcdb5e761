// A compaction puts its copy in the index's place only when the index is still what the copy was
// taken of: a write that lands after the copy was taken makes it refuse, and the write stays. Nor
// does it put there a copy whose rows break one of the index's rules: the copy is checked first.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/EvLogSink.h"
#include "core/IdxFSApp.h"
#include "indexdb/CommonView.h"
#include "maintenance/CompactionMoments.h"
#include "maintenance/MaintenanceRoad.h"

namespace IdxTest {
namespace {

using Indexing::DbProps;

PlayedIndex* g_index = nullptr;
KeskError g_lateWrite;

// Ages the second job's archive file through the store, as the aging worker does, once the copy
// is sealed.
void AgeTheSecondJobOnceSealed(I2::CompactionMoment moment) {
    if (moment != I2::CompactionMoment::kCopySealed || g_index == nullptr) return;
    g_lateWrite = g_index->Change([](I2::IdxFSApp& app) {
        I2::CommonView* common = nullptr;
        KeskError err = app.OpenCommonView(common);
        if (err.IsError()) return err;
        Indexing::AfileTobackupSetGUID request;
        request.edit(Indexing::AfileTobackupSetGUID::kAfileNumbers) = std::vector<int64_t>{2};
        uint32_t aged = 0;
        std::vector<uint64_t> invalidJobs;
        return common->AgeAfiles(&request, aged, invalidJobs);
    });
    g_index = nullptr;  // once
}

uint64_t InodeOf(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_ino) : 0;
}

class CompactionReplacementRoadTest : public MaintenanceRoadTest {
protected:
    void TearDown() override {
        I2::SetCompactionMomentHook(nullptr);
        g_index = nullptr;
        MaintenanceRoadTest::TearDown();
    }
};

TEST_F(CompactionReplacementRoadTest, AWriteAfterTheCopyWasTakenMakesTheCompactionRefuseAndStays) {
    ChangeProps([](DbProps& props) { props.set(DbProps::kDbState, 2); });
    ASSERT_EQ(Age({1}), 0);
    const std::string indexFile = DbDir() + "/" + I2::IndexStore::kFileName;
    const uint64_t inodeBefore = InodeOf(indexFile);
    auto secondJobsHome = [this] {
        return PathsOf(Read(RequestBuilder::Browse("/home").View("default", "1").Times(kJob1Time + 11, kJob2Time + 10)));
    };
    ASSERT_EQ(secondJobsHome(), (std::vector<std::string>{"/home/x.txt", "/home/y.txt", "/home/sub"}));

    g_index = s_index;
    I2::SetCompactionMomentHook(&AgeTheSecondJobOnceSealed);
    Compact(CompactRequest(true));
    I2::SetCompactionMomentHook(nullptr);
    ASSERT_TRUE(g_lateWrite.IsSuccess()) << g_lateWrite.AsString();

    // Refused and reported as a failure; the index is the file it was, with the late aging in it.
    EXPECT_EQ(CompactionStatuses(), (std::vector<int64_t>{0}));
    EXPECT_EQ(InodeOf(indexFile), inodeBefore);
    EXPECT_EQ(IntegrityOf(), "ok");
    EXPECT_TRUE(secondJobsHome().empty());
    EXPECT_EQ(PropsOnDisk().get(DbProps::kCompactedOnce), 0);

    // The next compaction, with nothing written meanwhile, puts its copy in place.
    Compact(CompactRequest(true));
    EXPECT_EQ(CompactionStatuses(), (std::vector<int64_t>{0, 1}));
    EXPECT_NE(InodeOf(indexFile), inodeBefore);
    EXPECT_TRUE(secondJobsHome().empty());
}

// Rows of the index that break a rule and that the compaction keeps, as a damage would have left
// them: a rule among the view's own tables, and one on the common view's rows.
struct BrokenKeptRow {
    const char* rule;
    std::string (*sql)(I2::FSView& view);
};

const BrokenKeptRow kBrokenKeptRows[] = {
    {"node.parent",
     [](I2::FSView& v) {
         const std::string nodes = v.GetNodeTable()->GetTableName();
         return "UPDATE " + nodes + " SET parent = 900001 WHERE id = (SELECT MAX(id) FROM " + nodes + ")";
     }},
    {"version.image",
     [](I2::FSView& v) {
         const std::string versions = v.GetVersionTable()->GetTableName();
         return "UPDATE " + versions + " SET birth = 900002 WHERE id = (SELECT MAX(id) FROM " + versions + ")";
     }},
};

TEST_F(CompactionReplacementRoadTest, ACopyWhoseRowsBreakARuleIsRefusedAndTheIndexStays) {
    for (const BrokenKeptRow& broken : kBrokenKeptRows) {
        SCOPED_TRACE(broken.rule);
        TearDown();
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ChangeProps([](DbProps& props) { props.set(DbProps::kDbState, 2); });
        ASSERT_EQ(Age({1}), 0);
        WriteIntoView("default", "1", broken.sql);
        const std::string indexFile = DbDir() + "/" + I2::IndexStore::kFileName;
        const uint64_t inodeBefore = InodeOf(indexFile);

        EvLogCapture log;
        Compact(CompactRequest(true));
        EXPECT_EQ(CompactionStatuses(), (std::vector<int64_t>{0}));
        EXPECT_TRUE(log.Contains("breaks rule [" + std::string(broken.rule) + "]"));
        EXPECT_EQ(InodeOf(indexFile), inodeBefore);
        EXPECT_EQ(IntegrityOf(), "ok");
        EXPECT_EQ(PropsOnDisk().get(DbProps::kCompactedOnce), 0);
    }
}

}  // namespace
}  // namespace IdxTest
